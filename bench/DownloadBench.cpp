// DownloadBench: one client downloads one file from the running service in
// numbered parts over one kept-alive connection, through the real client
// module on the sealed channel, as a peer does: "logon" (empty password),
// "downloadstart", then "download" part 1, 2, ... until "remaining" is 0 or
// less. Every answer is opened, decoded and its part's size checked.
//
//   DownloadBench --port P --file LOCALPATH [--part-size BYTES] [--method M]
//                 [--runs N] [--compress 0|1] [--verify 0|1] [--warmup 0|1]
//
// The channel key is the one of the settings folder (run it with the
// service's HYFS_SHARED_FOLDER). Before the measured runs, one unmeasured run
// checks every part's digest (method 3) and the whole file's SHA-256 against
// the local file (--verify 0: a plain unmeasured run instead, or none with
// --warmup 0: the client's buffers are reused from the first part on, so a
// fresh client runs at its full speed at once). Prints MB/s (MB = 10^6 bytes) per run and the median; the last
// line is "RESULT mbps=<median>". Run by hand (bench/download.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchLogon.h"
#include "platform/PlatformMemory.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "service/storage/FileStreams.h"
#include "service/storage/HashingAlg.h"
#include "settings/ServiceKeys.h"

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;

struct TOptions {
  uint16_t Port = 0;
  std::string File;
  int64_t PartSize = 4 << 20;
  int Method = EHM_None;
  int Runs = 5;
  bool Compress = true;
  bool Verify = true;
  bool Warmup = true;
};

TRtcValue Checked(TRtcClientModule& aClient, const TRtcFunctionInfo& aCall) {
  TRtcValue result = aClient.Call(aCall);
  if (result.Type() == TRtcValueType::rtc_Exception)
    throw std::runtime_error(aCall.FunctionName() + ": " + result.asException());
  return result;
}

// Downloads the whole file; answers the bytes received. With aVerify, checks
// each part's digest and feeds aWhole with the parts.
int64_t DownloadOnce(TRtcClientModule& aClient, const TOptions& aOptions, bool aVerify, TBytesStream* aWhole) {
  const std::string name = EncodeFileName(aOptions.File);
  TRtcFunctionInfo start("downloadstart");
  start.Field("filename").SetText(name);
  Checked(aClient, start);
  const int method = aVerify ? EHM_SHA256 : aOptions.Method;
  int64_t received = 0;
  for (int64_t part = 1;; ++part) {
    TRtcFunctionInfo call("download");
    call.Field("filename").SetText(name);
    call.Field("part").SetLargeInt(part);
    call.Field("size").SetLargeInt(aOptions.PartSize);
    call.Field("hash").SetInteger(method);
    TRtcValue reply = Checked(aClient, call);
    const TRtcRecord& record = reply.asRecord();
    // The bytes themselves, as a client keeps them, not a copy.
    const RtcByteArray bytes = reply.asRecord().Field("data").TakeByteArray();
    if (static_cast<int64_t>(bytes.size()) != record.Value("partsize").asLargeInt())
      throw std::runtime_error("part " + std::to_string(part) + ": size differs from \"partsize\"");
    if (aVerify) {
      if (!SameHash(record.Value("hash").asText(), TSHA256Hash::Hash(bytes)))
        throw std::runtime_error("part " + std::to_string(part) + ": digest differs");
      aWhole->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    received += static_cast<int64_t>(bytes.size());
    if (record.Value("remaining").asLargeInt() <= 0) break;
  }
  return received;
}

int Run(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port") options.Port = static_cast<uint16_t>(std::atoi(value));
    else if (name == "--file") options.File = value;
    else if (name == "--part-size") options.PartSize = std::atoll(value);
    else if (name == "--method") options.Method = std::atoi(value);
    else if (name == "--runs") options.Runs = std::max(1, std::atoi(value));
    else if (name == "--compress") options.Compress = std::atoi(value) != 0;
    else if (name == "--verify") options.Verify = std::atoi(value) != 0;
    else if (name == "--warmup") options.Warmup = std::atoi(value) != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (options.Port == 0 || options.File.empty()) {
    std::fprintf(stderr,
                 "usage: DownloadBench --port P --file LOCALPATH [--part-size BYTES] [--method M] [--runs N] "
                 "[--compress 0|1] [--verify 0|1] [--warmup 0|1]\n");
    return 2;
  }
  TRtcClientModuleSettings settings;
  settings.Port = options.Port;
  settings.SecureKey = ReadServiceKeys().TransferKey;
  settings.Compress = options.Compress;
  TRtcClientModule client(settings);
  BenchLogOn(client);

  // The checking run doubles as the warm-up; without it, one plain run warms.
  if (!options.Verify) {
    if (options.Warmup) DownloadOnce(client, options, false, nullptr);
  } else {
    TBytesStream whole;
    DownloadOnce(client, options, true, &whole);
    TFileStream local(options.File, TFileStream::fmRead);
    if (TSHA256Hash::Hash(whole.Bytes()) != TSHA256Hash::Hash(local, -1, true))
      throw std::runtime_error("the downloaded file differs from the local one");
  }
  std::vector<double> rates;
  for (int run = 1; run <= options.Runs; ++run) {
    const auto start = Clock::now();
    const int64_t bytes = DownloadOnce(client, options, false, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(bytes) / 1e6 / seconds);
    std::printf("run %d: %lld bytes in %.3f s, %.0f MB/s\n", run, static_cast<long long>(bytes), seconds, rates.back());
  }
  std::sort(rates.begin(), rates.end());
  const size_t n = rates.size();
  const double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
  std::printf("RESULT mbps=%.0f\n", median);
  return 0;
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) {
  // Part buffers from the allocator's heaps, reused from part to part as the
  // service's are, so the first part runs at the speed of the last.
  hyfs::PlatformTuneAllocator();
  try {
    return hyfs::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DownloadBench: %s\n", e.what());
    return 1;
  }
}
