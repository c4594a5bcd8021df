// Plain sockets for end-to-end tests that misbehave on purpose: a TCP
// connection to 127.0.0.1 (from another loopback address if asked) that
// sends raw bytes, cuts writes short and abandons exchanges, and a reader of
// the service's thread count.
//
// Every send and receive waits at most the given time-out. One thread per
// object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace hyfs::test {

class TRawSocket {
 public:
  // aSource, when given, is the loopback address (any of 127/8) to connect
  // from, so that one test can be several clients.
  explicit TRawSocket(uint16_t aPort, std::chrono::milliseconds aTimeout = std::chrono::seconds(5),
                      const char* aSource = nullptr)
      : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (aSource != nullptr && FFd >= 0) {
      sockaddr_in source = {};
      source.sin_family = AF_INET;
      if (::inet_pton(AF_INET, aSource, &source.sin_addr) != 1 ||
          ::bind(FFd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
        const int error = errno;
        ::close(FFd);
        throw std::runtime_error(std::string("cannot bind to ") + aSource + ": " + std::strerror(error));
      }
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(aPort);
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      const int error = errno;
      if (FFd >= 0) ::close(FFd);
      throw std::runtime_error("cannot connect to port " + std::to_string(aPort) + ": " + std::strerror(error));
    }
    timeval timeout = {static_cast<time_t>(aTimeout.count() / 1000),
                       static_cast<suseconds_t>(aTimeout.count() % 1000 * 1000)};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  ~TRawSocket() { Close(); }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;

  // Sends what the service takes; false once it refuses more (closed, reset
  // or not reading within the time-out).
  bool Send(const std::string& aBytes) {
    size_t at = 0;
    while (at < aBytes.size()) {
      const ssize_t put = ::send(FFd, aBytes.data() + at, aBytes.size() - at, MSG_NOSIGNAL);
      if (put <= 0) return false;
      at += static_cast<size_t>(put);
    }
    return true;
  }
  // What arrives within aWait (at most aMax bytes), "" when nothing does or
  // the service closed.
  std::string Receive(std::chrono::milliseconds aWait, size_t aMax = 65536) {
    pollfd entry = {FFd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(aWait.count())) <= 0) return "";
    std::string bytes(aMax, '\0');
    const ssize_t got = ::recv(FFd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  // Waits up to aWait for bytes and answers them; aClosed is set when the
  // service closed (or reset) the connection instead. Nothing is dropped.
  std::string Receive(std::chrono::milliseconds aWait, bool& aClosed) {
    pollfd entry = {FFd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(aWait.count())) <= 0) return "";
    std::string bytes(65536, '\0');
    const ssize_t got = ::recv(FFd, bytes.data(), bytes.size(), 0);
    aClosed = got <= 0;
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  // Reads until aText has arrived, the connection closed or the time-out
  // passed; everything read.
  std::string ReceiveUntil(const std::string& aText, std::chrono::milliseconds aWait) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + aWait;
    bool closed = false;
    while (in.find(aText) == std::string::npos && !closed && std::chrono::steady_clock::now() < deadline) {
      in += Receive(std::chrono::milliseconds(50), closed);
    }
    return in;
  }
  // True when the service closed (or reset) the connection within aWait;
  // whatever arrives first is dropped.
  bool Closed(std::chrono::milliseconds aWait) {
    const auto deadline = std::chrono::steady_clock::now() + aWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd entry = {FFd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::recv(FFd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int Fd() const { return FFd; }

 private:
  int FFd;
};

inline std::string RandomBytes(uint32_t aSeed, size_t aSize) {
  std::mt19937 random(aSeed);
  std::string bytes(aSize, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The "Threads:" line of /proc/<pid>/status, or -1.
inline long ThreadCount(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// Waits (bounded) until the thread count of aPid is at most aCount; answers
// the last count read.
inline long SettleThreads(pid_t aPid, long aCount, std::chrono::milliseconds aWait = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + aWait;
  long count = ThreadCount(aPid);
  while (count > aCount && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = ThreadCount(aPid);
  }
  return count;
}

}  // namespace hyfs::test
