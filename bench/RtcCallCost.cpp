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

// A call's stamp and body, as the client module seals them.
struct TSealedCall {
  std::string Seal;
  TRtcNonce StampNonce;
  RtcByteArray Body;
};

TSealedCall SealCall() {
  TSealedCall call;
  TRtcStamp stamp;
  stamp.Time = 1765432100000;
  stamp.Sequence = 1;
  stamp.SessionID = kSid;
  call.Seal = RtcSealStamp(Key(), RtcRequestAad(kPath), stamp, call.StampNonce);
  const RtcByteArray payload = EncodePayload(LogonCall(), true);
  call.Body = RtcSeal(Key(), RtcBodyAad(call.StampNonce), payload.data(), payload.size());
  return call;
}

TSealedCall SealAnswer(const TRtcNonce& aCallNonce) {
  TSealedCall answer;
  TRtcStamp stamp;
  stamp.SessionID = kSid;
  answer.Seal = RtcSealStamp(Key(), RtcResponseAad(kPath, aCallNonce), stamp, answer.StampNonce);
  TRtcValue result;
  result.SetBoolean(true);
  // In pieces, as the server module seals its answers.
  const TRtcEncodedPieces payload = EncodePayloadPieces(result, true);
  answer.Body = RtcSealPieces(Key(), RtcBodyAad(answer.StampNonce), payload.Pieces);
  return answer;
}

void BM_ClientSealCall(benchmark::State& state) {
  for (auto _ : state) {
    TSealedCall call = SealCall();
    benchmark::DoNotOptimize(call.Body.data());
  }
}
BENCHMARK(BM_ClientSealCall);

void BM_ServerOpenCall(benchmark::State& state) {
  const TSealedCall sealed = SealCall();
  for (auto _ : state) {
    TRtcNonce nonce;
    const TRtcStamp stamp = RtcOpenStamp(Key(), RtcRequestAad(kPath), sealed.Seal, nonce);
    const RtcByteArray payload = RtcOpen(Key(), RtcBodyAad(nonce), sealed.Body.data(), sealed.Body.size());
    TRtcValue call = DecodePayload(payload.data(), payload.size());
    benchmark::DoNotOptimize(&call);
    benchmark::DoNotOptimize(&stamp);
  }
}
BENCHMARK(BM_ServerOpenCall);

void BM_ServerSealAnswer(benchmark::State& state) {
  const TSealedCall call = SealCall();
  for (auto _ : state) {
    TSealedCall answer = SealAnswer(call.StampNonce);
    benchmark::DoNotOptimize(answer.Body.data());
  }
}
BENCHMARK(BM_ServerSealAnswer);

void BM_ClientOpenAnswer(benchmark::State& state) {
  const TSealedCall call = SealCall();
  const TSealedCall answer = SealAnswer(call.StampNonce);
  for (auto _ : state) {
    TRtcNonce nonce;
    const TRtcStamp stamp = RtcOpenStamp(Key(), RtcResponseAad(kPath, call.StampNonce), answer.Seal, nonce);
    const RtcByteArray payload = RtcOpen(Key(), RtcBodyAad(nonce), answer.Body.data(), answer.Body.size());
    TRtcValue result = DecodePayload(payload.data(), payload.size());
    benchmark::DoNotOptimize(&result);
    benchmark::DoNotOptimize(&stamp);
  }
}
BENCHMARK(BM_ClientOpenAnswer);

}  // namespace
}  // namespace hyfs

BENCHMARK_MAIN();
