// NonceJournalBench: what keeping a logon across restarts costs. Appends
// COUNT records through TRtcNonceJournal (each written and on the disk,
// fdatasync, before Append returns, as a logon that makes a session does)
// to a file in FOLDER, and prints the median, 99th percentile and mean time
// of one append, and the time to open the file again with them all in force
// (what a start does).
//
//   NonceJournalBench [--count N] [--folder PATH]    (default: 2000, $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "rpc/RtcReplay.h"
#include "rpc/RtcSeal.h"

namespace hyfs {
namespace {

int Run(int argc, char** argv) {
  size_t count = 2000;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--count" && std::atoll(argv[i + 1]) > 0) {
      count = static_cast<size_t>(std::atoll(argv[i + 1]));
    } else if (name == "--folder") {
      folder = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: NonceJournalBench [--count N] [--folder PATH]\n");
      return 2;
    }
  }
  const TFileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) {
    std::fprintf(stderr, "NonceJournalBench: cannot open %s\n", folder.c_str());
    return 1;
  }
  const std::string name = "NonceJournalBench-" + std::to_string(::getpid()) + ".dat";
  const int64_t now = 1765432100000;
  std::vector<double> micros;
  micros.reserve(count);
  {
    TRtcNonceJournal journal(dir.Get(), name, now);
    for (size_t i = 0; i < count; ++i) {
      const auto started = std::chrono::steady_clock::now();
      journal.Append(RtcNewNonce(), now + 600000, now);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
  }
  const auto opening = std::chrono::steady_clock::now();
  const size_t loaded = TRtcNonceJournal(dir.Get(), name, now).Loaded().size();
  const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opening).count();
  ::unlinkat(dir.Get(), name.c_str(), 0);
  double sum = 0;
  for (const double m : micros) sum += m;
  std::sort(micros.begin(), micros.end());
  std::printf("%zu appends to %s: median %.0f us, p99 %.0f us, mean %.0f us; opened again with %zu in force in %.1f ms\n",
              count, folder.c_str(), micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / count, loaded,
              openMs);
  return loaded == count ? 0 : 1;
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) { return hyfs::Run(argc, argv); }
