// HashBench: whole-file digests through the "hash" operation against
// `openssl dgst` on the same file in the same run.
//
// For each method (MD5, SHA-1, SHA-256) it times TAppSrvFunctions::Hash, the
// operation behind the remote function "hash" (open in read mode, digest the
// whole stream, close), and `openssl dgst -<method>` as a child process, the
// two taking turns, after one warm-up read that puts the file in the page
// cache. Prints the median MB/s (MB = 10^6 bytes) of each and the ratio;
// the goal is a ratio of at least 0.9. The two results must agree.
//
//   HashBench [--size BYTES] [--runs N] [--file PATH]
//
// Without --file it writes a file of random bytes (default 1 GiB) in
// $TMPDIR and removes it afterwards. Run by hand; not part of the tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "service/operations/FuncInterface.h"

extern char** environ;

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point aStart) { return std::chrono::duration<double>(Clock::now() - aStart).count(); }

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  return n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

bool WriteRandomFile(const std::string& aPath, uint64_t aSize) {
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t left = aSize; left > 0;) {
    for (uint64_t& word : block) word = random();
    const size_t count = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
    if (::write(fd, block.data(), count) != static_cast<ssize_t>(count)) {
      ::close(fd);
      return false;
    }
    left -= count;
  }
  return ::close(fd) == 0;
}

void WarmCache(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

// Runs `openssl dgst -<name> -r <path>`; answers its digest in upper case,
// empty on failure.
std::string OpenSslDigest(const std::string& aName, const std::string& aPath) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  const std::string option = "-" + aName;
  std::vector<char*> argv = {const_cast<char*>("openssl"),      const_cast<char*>("dgst"),
                             const_cast<char*>(option.c_str()), const_cast<char*>("-r"),
                             const_cast<char*>(aPath.c_str()),  nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  ::close(pipeFds[0]);
  if (spawned != 0) return "";
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  output = output.substr(0, output.find(' '));
  for (char& c : output) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return output;
}

int Run(int argc, char** argv) {
  uint64_t size = uint64_t{1} << 30;
  int runs = 5;
  std::string path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--size") size = std::strtoull(argv[i + 1], nullptr, 10);
    else if (name == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--file") path = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: HashBench [--size BYTES] [--runs N] [--file PATH]\n");
      return 2;
    }
  }
  bool own = false;
  if (path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/hyfs-hashbench-" + std::to_string(::getpid());
    std::printf("writing %llu random bytes to %s\n", static_cast<unsigned long long>(size), path.c_str());
    if (!WriteRandomFile(path, size)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    own = true;
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY);
    size = fd >= 0 ? static_cast<uint64_t>(::lseek(fd, 0, SEEK_END)) : 0;
    if (fd >= 0) ::close(fd);
  }
  WarmCache(path);

  static const struct {
    EHashMethod Method;
    const char* OpenSsl;
  } kMethods[] = {{EHM_MD5, "md5"}, {EHM_SHA1, "sha1"}, {EHM_SHA256, "sha256"}};
  std::printf("whole-file digest of %llu bytes in the page cache, median of %d runs, taking turns\n",
              static_cast<unsigned long long>(size), runs);
  std::printf("%-8s %14s %14s %7s\n", "method", "hash MB/s", "openssl MB/s", "ratio");
  TAppSrvFunctions functions;
  int status = 0;
  double worst = 1e9;
  for (const auto& m : kMethods) {
    std::vector<double> ours, peer;
    std::string ourDigest, peerDigest;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      TRtcValue result;
      functions.Hash(path, m.Method, result);
      ours.push_back(static_cast<double>(size) / 1e6 / Seconds(start));
      ourDigest = result.asText();
      start = Clock::now();
      peerDigest = OpenSslDigest(m.OpenSsl, path);
      peer.push_back(static_cast<double>(size) / 1e6 / Seconds(start));
    }
    const double ratio = Median(ours) / Median(peer);
    worst = std::min(worst, ratio);
    std::printf("%-8s %14.0f %14.0f %7.2f%s\n", m.OpenSsl, Median(ours), Median(peer), ratio,
                ourDigest == peerDigest ? "" : "  DIGESTS DIFFER");
    if (ourDigest != peerDigest) status = 1;
  }
  std::printf("goal: at least 0.90 of openssl dgst for every method: %s\n", worst >= 0.9 ? "met" : "NOT met");
  if (own) ::unlink(path.c_str());
  return status;
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) { return hyfs::Run(argc, argv); }
