// ListingClient: CLIENTS clients list one folder of the running service at
// once, each over a kept-alive connection of its own, through the real client
// module on the sealed channel, as peers do: "logon" (empty password), then
// "list" CALLS times, one call after the other. Every answer must be an array
// of the same length, or the error value of an answer larger than the largest
// body.
//
//   ListingClient --port P --folder LOCALPATH [--calls N (8)] [--clients N (1)]
//
// The channel key is the one of the settings folder (run it with the
// service's HYFS_SHARED_FOLDER). Prints the entries and the time per call;
// the last line is "RESULT entries=<n> ms=<median ms per call>
// answers=<answers> answer_bytes=<one answer's encoded value>
// body_bytes=<one answer's sealed body>", the body as the service sends it
// (compressed, as its channel is), or "RESULT refused=<answers>" when the
// service answered the error value. Run by hand (bench/listing.sh, which
// reads the service's memory around it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchLogon.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcCodec.h"
#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "settings/ServiceKeys.h"

using namespace hyfs;

namespace {

// What the clients saw, behind a lock.
struct TAnswers {
  std::mutex Lock;
  std::vector<double> Times;
  size_t Entries = 0;
  size_t AnswerBytes = 0;
  size_t BodyBytes = 0;
  size_t Refused = 0;
  std::string Refusal;
  std::string Error;
};

void Client(const TRtcClientModuleSettings& aSettings, const std::string& aFolder, int aCalls, std::latch& aReady,
            TAnswers& aAnswers) {
  bool arrived = false;
  try {
    TRtcClientModule client(aSettings);
    BenchLogOn(client);
    arrived = true;
    aReady.arrive_and_wait();
    for (int call = 0; call < aCalls; ++call) {
      TRtcFunctionInfo list("list");
      list.Field("path").SetText(EncodeFileName(aFolder));
      const auto start = std::chrono::steady_clock::now();
      const TRtcValue result = client.Call(list);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::lock_guard<std::mutex> guard(aAnswers.Lock);
      aAnswers.Times.push_back(ms);
      if (result.Type() == TRtcValueType::rtc_Exception) {
        ++aAnswers.Refused;
        aAnswers.Refusal = result.asException();
        continue;
      }
      if (result.Type() != TRtcValueType::rtc_Array) throw std::runtime_error("list did not answer an array");
      const size_t entries = result.asArray().Count();
      if (aAnswers.Entries != 0 && entries != aAnswers.Entries) throw std::runtime_error("list answers differ");
      if (aAnswers.Entries == 0) {
        aAnswers.Entries = entries;
        aAnswers.AnswerBytes = EncodedValueSize(result);
        aAnswers.BodyBytes = EncodePayload(result, true).size() + kRtcSealOverhead;
      }
    }
  } catch (const std::exception& e) {
    if (!arrived) aReady.count_down();  // the others start without this one
    std::lock_guard<std::mutex> guard(aAnswers.Lock);
    aAnswers.Error = e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string folder;
  int calls = 8;
  int clients = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  if (port == 0 || folder.empty() || calls < 1 || clients < 1) {
    std::fprintf(stderr, "usage: ListingClient --port P --folder LOCALPATH [--calls N] [--clients N]\n");
    return 2;
  }
  TRtcClientModuleSettings settings;
  try {
    settings.Port = port;
    settings.SecureKey = ReadServiceKeys().TransferKey;
    settings.Compress = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ListingClient: %s\n", e.what());
    return 1;
  }
  TAnswers answers;
  std::latch ready(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(Client, std::cref(settings), std::cref(folder), calls, std::ref(ready), std::ref(answers));
  }
  for (std::thread& thread : threads) thread.join();
  if (!answers.Error.empty()) {
    std::fprintf(stderr, "ListingClient: %s\n", answers.Error.c_str());
    return 1;
  }
  std::sort(answers.Times.begin(), answers.Times.end());
  const double median = answers.Times[answers.Times.size() / 2];
  if (answers.Refused > 0) {
    std::printf("%zu of %zu answers refused: %s\n", answers.Refused, answers.Times.size(), answers.Refusal.c_str());
    std::printf("RESULT refused=%zu ms=%.1f\n", answers.Refused, median);
    return 0;
  }
  std::printf("%d clients at once, %d calls of \"list\" each, %zu entries, %zu answer bytes (%zu on the wire) each\n",
              clients, calls, answers.Entries, answers.AnswerBytes, answers.BodyBytes);
  std::printf("RESULT entries=%zu ms=%.1f answers=%zu answer_bytes=%zu body_bytes=%zu\n", answers.Entries, median,
              answers.Times.size(), answers.AnswerBytes, answers.BodyBytes);
  return 0;
}
