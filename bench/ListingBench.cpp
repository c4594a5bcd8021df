// Folder listing cost per entry: TAppSrvFunctions::List over folders of 1000,
// 10000 and 100000 empty files against C loops over the same folder, with
// warm caches. The loops:
//   - "readdir+fstatat": readdir(3) and fstatat(2) without following links
//     of each entry, the least any listing of names, kinds, sizes and dates
//     must do;
//   - "+faccessat": the same and, as the listing does for each entry, the
//     write test faccessat(W_OK, AT_EACCESS) (and for a link the target's
//     fstatat and readlinkat, none here).
// All take turns, RUNS times each; the medians per entry and the ratios of
// List to each loop are printed (goal: at most 1.3 against the second, whose
// write test the listing's read-only bit is defined by). Times are the
// processor time of the calling thread (user and system), so that a machine
// busy with other work adds its waits for a processor to none. List's time
// takes in letting its answer go, as the service does once it is sent; the
// answer's encoded bytes per entry are printed too.
//
// Usage: ListingBench [RUNS (7)] [SIZES... (1000 10000 100000)]
//        ListingBench --once list|loop|loop-access FOLDER
// The second form lists FOLDER once after one warming turn (for
// valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*ListOnce*' or '*LoopOnce*'), and prints nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "rpc/RtcCodec.h"
#include "rpc/RtcValue.h"
#include "service/operations/FuncInterface.h"

namespace {

double ThreadSeconds() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

// Lists aFolder; answers the answer's encoded size (which does not read the
// answer as values, as counting its entries would).
[[gnu::noinline]] size_t ListOnce(hyfs::TAppSrvFunctions& aFunctions, const std::string& aFolder) {
  hyfs::TRtcValue result;
  aFunctions.List(aFolder, 0, result);
  return result.Type() == hyfs::TRtcValueType::rtc_Array ? hyfs::EncodedValueSize(result) : 0;
}

size_t CountListed(hyfs::TAppSrvFunctions& aFunctions, const std::string& aFolder) {
  hyfs::TRtcValue result;
  aFunctions.List(aFolder, 0, result);
  return result.Type() == hyfs::TRtcValueType::rtc_Array ? result.asArray().Count() : 0;
}

// The C loop; with aAccess also the listing's write test of each entry.
[[gnu::noinline]] size_t LoopOnce(const std::string& aFolder, bool aAccess) {
  DIR* dir = ::opendir(aFolder.c_str());
  if (dir == nullptr) {
    std::perror("opendir");
    std::exit(1);
  }
  const int fd = ::dirfd(dir);
  size_t entries = 0;
  volatile int64_t sink = 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      sink = sink + st.st_size + st.st_mtime + st.st_mode;
      if (aAccess) {
        sink = sink + ::faccessat(fd, entry->d_name, W_OK, AT_EACCESS);
        if (S_ISLNK(st.st_mode)) {
          char target[4096];
          struct stat followed;
          sink = sink + ::fstatat(fd, entry->d_name, &followed, 0);
          sink = sink + ::readlinkat(fd, entry->d_name, target, sizeof(target));
        }
      }
    }
    ++entries;
  }
  ::closedir(dir);
  return entries;
}

template <typename F>
double Time(F aWork, size_t& aEntries) {
  const double start = ThreadSeconds();
  aEntries = aWork();
  return ThreadSeconds() - start;
}

std::string MakeFolder(long aFiles) {
  char pattern[] = "/tmp/hyfs-listing-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::exit(1);
  const std::string folder = pattern;
  for (long i = 0; i < aFiles; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/file-%07ld.dat", i);
    const int fd = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) std::exit(1);
    ::close(fd);
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  hyfs::TAppSrvFunctions functions;
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    const std::string what = argv[2], folder = argv[3];
    auto once = [&] {
      if (what == "list") return ListOnce(functions, folder);
      return LoopOnce(folder, what == "loop-access");
    };
    (void)once();
    return once() > 0 ? 0 : 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  std::printf("%d runs each, medians, thread CPU us per entry (goal: List at most 1.3x +faccessat)\n", runs);
  std::printf("%8s %8s %17s %12s %8s %8s %14s\n", "entries", "List", "readdir+fstatat", "+faccessat", "ratio",
              "ratio+a", "bytes/entry");
  for (const long files : sizes) {
    const std::string folder = MakeFolder(files);
    size_t answerBytes = 0, looped = 0, accessed = 0;
    // Warm the caches for all.
    (void)ListOnce(functions, folder);
    (void)LoopOnce(folder, false);
    (void)LoopOnce(folder, true);
    std::vector<double> ours, loop, loopAccess;
    for (int run = 0; run < runs; ++run) {
      ours.push_back(Time([&] { return ListOnce(functions, folder); }, answerBytes));
      loop.push_back(Time([&] { return LoopOnce(folder, false); }, looped));
      loopAccess.push_back(Time([&] { return LoopOnce(folder, true); }, accessed));
    }
    const size_t listed = CountListed(functions, folder);
    if (listed != looped || listed != accessed) {
      std::fprintf(stderr, "entry counts differ: %zu, %zu, %zu\n", listed, looped, accessed);
      return 1;
    }
    const double n = static_cast<double>(listed);
    const double ourUs = Median(ours) * 1e6 / n, loopUs = Median(loop) * 1e6 / n;
    const double accessUs = Median(loopAccess) * 1e6 / n;
    std::printf("%8zu %8.3f %17.3f %12.3f %8.2f %8.2f %14.1f\n", listed, ourUs, loopUs, accessUs, ourUs / loopUs,
                ourUs / accessUs, static_cast<double>(answerBytes) / n);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
