// ListingClient: one client lists one folder of the running service a number
// of times, one call after the other over one kept-alive connection, through
// the real client module on the sealed channel, as a peer does: "logon"
// (empty password), then "list" CALLS times. Every answer must be an array of
// the same length.
//
//   ListingClient --port P --folder LOCALPATH [--calls N (8)]
//
// The channel key is the one of the settings folder (run it with the
// service's HYFS_SHARED_FOLDER). Prints the entries and the time per call;
// the last line is "RESULT entries=<n> ms=<median ms per call>". Run by hand
// (bench/listing.sh, which reads the service's memory around it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchLogon.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "settings/ServiceKeys.h"

using namespace hyfs;

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string folder;
  int calls = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
  }
  if (port == 0 || folder.empty() || calls < 1) {
    std::fprintf(stderr, "usage: ListingClient --port P --folder LOCALPATH [--calls N]\n");
    return 2;
  }
  try {
    TRtcClientModuleSettings settings;
    settings.Port = port;
    settings.SecureKey = ReadServiceKeys().TransferKey;
    settings.Compress = true;
    TRtcClientModule client(settings);
    BenchLogOn(client);

    std::vector<double> times;
    size_t entries = 0;
    for (int call = 0; call < calls; ++call) {
      TRtcFunctionInfo list("list");
      list.Field("path").SetText(EncodeFileName(folder));
      const auto start = std::chrono::steady_clock::now();
      const TRtcValue result = client.Call(list);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (result.Type() != TRtcValueType::rtc_Array) throw std::runtime_error("list did not answer an array");
      if (call > 0 && result.asArray().Count() != entries) throw std::runtime_error("list answers differ");
      entries = result.asArray().Count();
    }
    std::sort(times.begin(), times.end());
    std::printf("%d calls of \"list\", %zu entries each\n", calls, entries);
    std::printf("RESULT entries=%zu ms=%.1f\n", entries, times[times.size() / 2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ListingClient: %s\n", e.what());
    return 1;
  }
  return 0;
}
