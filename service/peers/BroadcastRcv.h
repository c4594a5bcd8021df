// The discovery responder: clients on the local network broadcast the single
// byte "?" to UDP port 24671, and the responder answers each of them, to the
// asking address and port, with this computer's name, a carriage return and
// the service port in decimal. Any other datagram goes unanswered.
//
// Wire form of the answer: one byte per character of the name, characters
// from U+0080 up (and bytes that are not valid UTF-8) as "?" (0x3F), then
// 0x0D, then the port's decimal digits; no terminator. Only IPv4 is served.
//
// Ownership and threads: the worker thread of the service creates and frees
// the responder. The responder owns one IPv4 UDP socket and one listener
// thread that receives and answers datagrams one at a time; the destructor
// ends that thread and closes the socket before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hyfs {

// The UDP port the service answers discovery on: 24671, or the value of the
// environment variable HYFS_DISCOVERY_PORT when that is set, so that tests can
// run several services side by side. Throws EConvertError when the variable
// is set but is not a port number from 1 to 65535.
uint16_t DiscoveryPort();

// The answer to a discovery request for a computer of that name (UTF-8) and
// that service port, as it goes on the wire.
std::string DiscoveryAnswer(const std::string& aComputerName, int32_t aServerPort);

class TBroadcastRcv {
 public:
  // Where the name in each answer comes from; called on the listener thread
  // for every request. A throw leaves that request unanswered.
  using THostNameSource = std::function<std::string()>;

  // Answers on DiscoveryPort() on every local IPv4 address with the name
  // that GetHostComputerName gives. Throws EInOutError, naming the port and
  // the system's reason, when the port cannot be bound.
  explicit TBroadcastRcv(int32_t aServerPort);
  // aListenPort 0 lets the system pick a free port (see LocalPort); an
  // empty aHostName means GetHostComputerName.
  TBroadcastRcv(int32_t aServerPort, uint16_t aListenPort, THostNameSource aHostName);
  // Stops the listener thread and closes the socket.
  ~TBroadcastRcv();
  TBroadcastRcv(const TBroadcastRcv&) = delete;
  TBroadcastRcv& operator=(const TBroadcastRcv&) = delete;

  // The UDP port the responder is bound to.
  uint16_t LocalPort() const;
  int32_t ServerPort() const { return FServerPort; }

 private:
  class TUDPServer;

  const int32_t FServerPort;  // announced in every answer; fixed at creation
  std::unique_ptr<TUDPServer> FUDPServer;
};

}  // namespace hyfs
