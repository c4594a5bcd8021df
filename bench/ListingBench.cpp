// Folder listing cost: TAppSrvFunctions::List over one folder of many files
// against `ls -f -l` of the same folder into /dev/null, with warm caches.
// Both take turns, RUNS times each; the medians and their ratio are printed.
//
// Usage: ListingBench [FILES (100000)] [RUNS (5)] [FOLDER]
// Without FOLDER a temporary folder is filled with FILES empty files and
// removed at the end; with FOLDER that folder is listed as it is.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "rpc/RtcValue.h"
#include "service/operations/FuncInterface.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration aDuration) { return std::chrono::duration<double>(aDuration).count(); }

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

double TimeList(hyfs::TAppSrvFunctions& aFunctions, const std::string& aFolder, size_t& aEntries) {
  const Clock::time_point start = Clock::now();
  hyfs::TRtcValue result;
  aFunctions.List(aFolder, 0, result);
  const double seconds = Seconds(Clock::now() - start);
  aEntries = result.Type() == hyfs::TRtcValueType::rtc_Array ? result.asArray().Count() : 0;
  return seconds;
}

double TimeLs(const std::string& aFolder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string folder = aFolder;
  char* argv[] = {const_cast<char*>("ls"), const_cast<char*>("-f"), const_cast<char*>("-l"), folder.data(), nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start ls\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ls failed\n");
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string folder = argc > 3 ? argv[3] : std::string();
  const bool own = folder.empty();
  if (own) {
    char pattern[] = "/tmp/hyfs-listing-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    folder = pattern;
    for (long i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof(name), "/file-%07ld.dat", i);
      const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return 1;
      ::close(fd);
    }
  }

  hyfs::TAppSrvFunctions functions;
  size_t entries = 0;
  // Warm the caches for both.
  (void)TimeList(functions, folder, entries);
  (void)TimeLs(folder);
  std::vector<double> ours, peer;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(TimeList(functions, folder, entries));
    peer.push_back(TimeLs(folder));
  }
  const double ourMedian = Median(ours), peerMedian = Median(peer);
  std::printf("folder: %s, %zu entries, %d runs each, medians\n", folder.c_str(), entries, runs);
  std::printf("List:     %8.1f ms  (%.0f entries/s)\n", ourMedian * 1e3, entries / ourMedian);
  std::printf("ls -f -l: %8.1f ms\n", peerMedian * 1e3);
  std::printf("ratio List / ls: %.2f (goal: at most 3)\n", ourMedian / peerMedian);
  if (own) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
