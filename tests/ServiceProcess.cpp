#include "tests/ServiceProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace hyfs::test {

namespace {

// Binds a socket of aType to aPort (0: any) on all IPv4 addresses, as the
// service will, and answers the bound port, or 0 when the port is taken.
uint16_t BindPort(int aType, uint16_t aPort) {
  const int fd = ::socket(AF_INET, aType | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(aPort);
  uint16_t port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The first port the system hands out to sockets bound to port 0, among them
// every outgoing connection of every process on this machine.
int FirstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low ? low : 32768;
}

// Claims aPort of aType for this sandbox against every other sandbox on the
// machine, in whatever test process: a free port is not yet a bound one, and
// a service starting under a sanitizer binds its ports seconds after they
// were picked, long enough for another test to pick the same ones. The claim
// is an advisory lock on a file named after the port, which the system drops
// when the process ends, however it ends. Answers the open file, or -1 when
// another sandbox holds the port. The files stay behind: removing one could
// let two sandboxes lock different files of the same name.
TFileDescriptor ClaimPort(int aType, uint16_t aPort) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "hyfs-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string name = (aType == SOCK_DGRAM ? "udp-" : "tcp-") + std::to_string(aPort);
  TFileDescriptor fd(::open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.Valid() && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) fd.Reset();
  return fd;
}

// A free port of aType, and with aAndNext the one after it free as well,
// claimed (ClaimPort) into aClaims. Taken from below the ephemeral range, so
// that no outgoing socket (of another test, say) can occupy it before the
// service binds it; the bind check guards against other listeners.
uint16_t PickPort(int aType, bool aAndNext, std::vector<TFileDescriptor>& aClaims) {
  const auto claim = [&](uint16_t aPort) {
    if (aPort == 0 || aPort >= 65535) return false;
    TFileDescriptor first = ClaimPort(aType, aPort);
    if (!first.Valid()) return false;
    if (!aAndNext) {
      aClaims.push_back(std::move(first));
      return true;
    }
    TFileDescriptor second = ClaimPort(aType, aPort + 1);
    if (!second.Valid() || BindPort(aType, aPort + 1) == 0) return false;
    aClaims.push_back(std::move(first));
    aClaims.push_back(std::move(second));
    return true;
  };
  const int high = FirstEphemeralPort() - 2;
  const int low = 10000;
  if (high - low >= 1000) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const uint16_t port = BindPort(aType, static_cast<uint16_t>(pick(random)));
      if (claim(port)) return port;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint16_t port = BindPort(aType, 0);
    if (claim(port)) return port;
  }
  return 0;
}

}  // namespace

TServiceSandbox::TServiceSandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hyfs-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FShared = pattern;
  std::filesystem::create_directories(SettingsFolder());

  FPort = PickPort(SOCK_STREAM, /*aAndNext=*/true, FPortClaims);
  FDiscoveryPort = PickPort(SOCK_DGRAM, /*aAndNext=*/false, FPortClaims);
  if (FPort == 0 || FDiscoveryPort == 0) {
    ReleasePorts();
    throw std::runtime_error("no free ports");
  }
  WriteSettings();
}

TServiceSandbox::~TServiceSandbox() {
  std::error_code ignored;
  std::filesystem::remove_all(FShared, ignored);
  ReleasePorts();
}

void TServiceSandbox::ReleasePorts() { FPortClaims.clear(); }

void TServiceSandbox::WriteSettings(const std::string& aMore, bool aTestKeys) {
  std::string keys;
  for (const TTestKey& key : kTestKeys)
    if (aTestKeys && aMore.find(std::string(key.Name) + "=") == std::string::npos)
      keys += std::string(key.Name) + "=" + key.Value + "\n";
  std::ofstream out(SettingsFolder() + "HYFS.ini", std::ios::binary | std::ios::trunc);
  out << "[HYFS]\nHYFS_Port=" << FPort << "\n" << aMore;
  if (!keys.empty()) out << "\n[Keys]\n" << keys;
  if (!out) throw std::runtime_error("cannot write HYFS.ini");
}

TServiceProcess::TServiceProcess(const TServiceSandbox& aSandbox, std::vector<std::string> aLauncher) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("HYFS_SHARED_FOLDER=") || text.starts_with("HYFS_DISCOVERY_PORT=")) continue;
    env.push_back(text);
  }
  env.push_back("HYFS_SHARED_FOLDER=" + aSandbox.SharedFolder());
  env.push_back("HYFS_DISCOVERY_PORT=" + std::to_string(aSandbox.DiscoveryPort()));
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  aLauncher.push_back(HYFS_SERVICE_BINARY);
  std::vector<char*> argv;
  for (std::string& word : aLauncher) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    FReaped = true;
    throw std::runtime_error(std::string("cannot start the service: ") + std::strerror(error));
  }
  FReader = std::thread([this, fd = out[0]] { ReadOutput(fd, &FOutput, &FEnded); });
  FErrorReader = std::thread([this, fd = err[0]] { ReadOutput(fd, &FErrorOutput, &FErrorEnded); });
}

TServiceProcess::~TServiceProcess() {
  Kill();
  if (FReader.joinable()) FReader.join();
  if (FErrorReader.joinable()) FErrorReader.join();
}

void TServiceProcess::ReadOutput(int aFd, std::string* aText, bool* aEnded) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(aFd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    {
      TMutexLock guard(FLock);
      aText->append(buffer, static_cast<size_t>(count));
    }
    FChanged.notify_all();
  }
  ::close(aFd);
  {
    TMutexLock guard(FLock);
    *aEnded = true;
  }
  FChanged.notify_all();
}

std::string TServiceProcess::Output() const {
  TMutexLock guard(FLock);
  return FOutput;
}

std::string TServiceProcess::ErrorOutput() const {
  TMutexLock guard(FLock);
  return FErrorOutput;
}

bool TServiceProcess::WaitFor(const std::string& aText, std::chrono::milliseconds aTimeout) const {
  TMutexLock lock(FLock);
  return lock.WaitFor(FChanged, aTimeout, [&]() REQUIRES(FLock) {
    return FEnded || FOutput.find(aText) != std::string::npos;
  }) && FOutput.find(aText) != std::string::npos;
}

bool TServiceProcess::Running() {
  if (FReaped) return false;
  int status = 0;
  const pid_t ended = ::waitpid(FPid, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == FPid) FStatus = status;
  FReaped = true;
  return false;
}

int TServiceProcess::WaitForExit(std::chrono::milliseconds aTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return FStatus >= 0 && WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

int TServiceProcess::Stop(int aSignal) {
  if (FReaped) return -1;
  ::kill(FPid, aSignal);
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
  FStatus = status;
  return status;
}

void TServiceProcess::Kill() { Stop(SIGKILL); }

bool HasSanitizerReport(const std::string& aErrors) {
  return aErrors.find("Sanitizer") != std::string::npos || aErrors.find("runtime error") != std::string::npos;
}

bool LockHeldElsewhere(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + aPath);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool taken = ::fcntl(fd, F_SETLK, &lock) == 0;
  const int error = errno;
  ::close(fd);
  if (taken) return false;
  if (error == EAGAIN || error == EACCES) return true;
  throw std::runtime_error("lock probe failed: " + std::string(std::strerror(error)));
}

}  // namespace hyfs::test
