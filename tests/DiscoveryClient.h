// A discovery client for tests: one UDP socket on 127.0.0.1 (or ::1) that
// sends datagrams to a port and waits, for a bounded time, for datagrams
// coming back. One test thread per object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace hyfs::test {

class TDiscoveryClient {
 public:
  struct TDatagram {
    std::string Bytes;
    uint16_t FromPort = 0;
  };

  explicit TDiscoveryClient(bool aIPv6 = false) : FIPv6(aIPv6) {
    FFd = ::socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) throw std::runtime_error("no UDP socket");
    sockaddr_storage address = Address(0);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&address), Length()) != 0) {
      ::close(FFd);
      throw std::runtime_error("cannot bind a UDP socket on the loopback address");
    }
  }
  ~TDiscoveryClient() { ::close(FFd); }
  TDiscoveryClient(const TDiscoveryClient&) = delete;
  TDiscoveryClient& operator=(const TDiscoveryClient&) = delete;

  uint16_t Port() const {
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    return FIPv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

  void Send(uint16_t aPort, const std::string& aBytes) {
    sockaddr_storage address = Address(aPort);
    if (::sendto(FFd, aBytes.data(), aBytes.size(), 0, reinterpret_cast<sockaddr*>(&address), Length()) !=
        static_cast<ssize_t>(aBytes.size()))
      throw std::runtime_error("sendto failed");
  }

  // The next datagram, or nothing after aTimeout.
  std::optional<TDatagram> Receive(std::chrono::milliseconds aTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd entry = {FFd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0) {
        char buffer[2048];
        sockaddr_storage from = {};
        socklen_t length = sizeof(from);
        const ssize_t count = ::recvfrom(FFd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        // An ICMP report of a closed port arrives as an error; wait on.
        if (count >= 0) {
          TDatagram datagram;
          datagram.Bytes.assign(buffer, static_cast<size_t>(count));
          datagram.FromPort = FIPv6 ? ntohs(reinterpret_cast<sockaddr_in6&>(from).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port);
          return datagram;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

  // Asks "?" every 100 ms until an answer comes, for at most aTimeout: for a
  // responder that may not be bound yet.
  std::optional<TDatagram> Ask(uint16_t aPort, std::chrono::milliseconds aTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    do {
      Send(aPort, "?");
      if (auto answer = Receive(std::chrono::milliseconds(100))) return answer;
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  sockaddr_storage Address(uint16_t aPort) const {
    sockaddr_storage address = {};
    if (FIPv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      v6.sin6_port = htons(aPort);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4.sin_port = htons(aPort);
    }
    return address;
  }
  socklen_t Length() const { return FIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  bool FIPv6;
  int FFd = -1;
};

// Binds a UDP socket to aPort on all IPv4 addresses, as the responder does,
// and keeps it until destroyed; aPort 0 takes a free port.
class TUdpPortHolder {
 public:
  explicit TUdpPortHolder(uint16_t aPort = 0) : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(aPort);
    socklen_t length = sizeof(address);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (FFd >= 0) ::close(FFd);
      throw std::runtime_error("cannot hold UDP port " + std::to_string(aPort));
    }
    FPort = ntohs(address.sin_port);
  }
  ~TUdpPortHolder() { ::close(FFd); }
  TUdpPortHolder(const TUdpPortHolder&) = delete;
  TUdpPortHolder& operator=(const TUdpPortHolder&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  int FFd;
  uint16_t FPort = 0;
};

}  // namespace hyfs::test
