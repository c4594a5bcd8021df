// RtcCallCost: what one small sealed remote call costs in the channel's own
// work, without HTTP or sockets: the client encoding and sealing the call
// "logon" (action "x"), the server opening and decoding it, the server
// encoding and sealing the answer True, the client opening and decoding that.
// Read beside LoadGen's rpc figures: the gap between these and a whole call
// is the HTTP layer, the threads and the system calls.

#include <algorithm>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcValue.h"

namespace hyfs {
namespace {

const char kPath[] = "/TEST";
const char kSid[] = "0123456789ABCDEF0123456789ABCDEF";

const TRtcSealKey& Key() {
  static const TRtcSealKey key("0123456789ABCDEF0123456789ABCDEF");
  return key;
}

TRtcValue LogonCall() {
  TRtcValue call;
  TRtcFunctionInfo& info = call.NewFunction("logon");
  info.Field("username").SetText("");
  info.Field("password").SetText("");
  info.Field("action").SetText("x");
  return call;
}

RtcByteArray SealedCall() {
  const RtcByteArray payload = EncodePayload(LogonCall(), true);
  return RtcSeal(Key(), RtcRequestAad(kPath, kSid), payload.data(), payload.size());
}

RtcByteArray SealedAnswer(const RtcByteArray& aCall) {
  TRtcValue answer;
  answer.SetBoolean(true);
  const RtcByteArray payload = EncodePayload(answer, true);
  uint8_t nonce[kRtcNonceSize];
  std::copy_n(aCall.data(), kRtcNonceSize, nonce);
  return RtcSeal(Key(), RtcResponseAad(kPath, kSid, nonce), payload.data(), payload.size());
}

void BM_ClientSealCall(benchmark::State& state) {
  for (auto _ : state) {
    TRtcValue call = LogonCall();
    const RtcByteArray payload = EncodePayload(call, true);
    RtcByteArray sealed = RtcSeal(Key(), RtcRequestAad(kPath, kSid), payload.data(), payload.size());
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_ClientSealCall);

void BM_ServerOpenCall(benchmark::State& state) {
  const RtcByteArray sealed = SealedCall();
  for (auto _ : state) {
    const RtcByteArray payload = RtcOpen(Key(), RtcRequestAad(kPath, kSid), sealed.data(), sealed.size());
    TRtcValue call = DecodePayload(payload.data(), payload.size());
    benchmark::DoNotOptimize(&call);
  }
}
BENCHMARK(BM_ServerOpenCall);

void BM_ServerSealAnswer(benchmark::State& state) {
  const RtcByteArray call = SealedCall();
  for (auto _ : state) {
    RtcByteArray sealed = SealedAnswer(call);
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_ServerSealAnswer);

void BM_ClientOpenAnswer(benchmark::State& state) {
  const RtcByteArray call = SealedCall();
  const RtcByteArray answer = SealedAnswer(call);
  uint8_t nonce[kRtcNonceSize];
  std::copy_n(call.data(), kRtcNonceSize, nonce);
  for (auto _ : state) {
    const RtcByteArray payload =
        RtcOpen(Key(), RtcResponseAad(kPath, kSid, nonce), answer.data(), answer.size());
    TRtcValue result = DecodePayload(payload.data(), payload.size());
    benchmark::DoNotOptimize(&result);
  }
}
BENCHMARK(BM_ClientOpenAnswer);

}  // namespace
}  // namespace hyfs

BENCHMARK_MAIN();
