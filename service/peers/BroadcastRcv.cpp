#include "service/peers/BroadcastRcv.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/Exceptions.h"
#include "base/Utf8.h"
#include "settings/HostInfo.h"
#include "settings/IniFile.h"

namespace hyfs {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::udp;

namespace {

constexpr uint16_t kDiscoveryPort = 24671;
constexpr uint8_t kRequest = 0x3F;  // "?"

}  // namespace

uint16_t DiscoveryPort() {
  const char* text = std::getenv("HYFS_DISCOVERY_PORT");
  if (text == nullptr) return kDiscoveryPort;
  const std::string_view value(text);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535)
    throw EConvertError("HYFS_DISCOVERY_PORT is not a port number: \"" + std::string(value) + "\"");
  return static_cast<uint16_t>(port);
}

std::string DiscoveryAnswer(const std::string& aComputerName, int32_t aServerPort) {
  // One byte per character: a character outside the 7-bit range, be it one
  // UTF-16 unit or a surrogate pair, is one "?"; so is every byte that starts
  // no valid UTF-8 sequence.
  std::u16string units;
  Utf8ToUtf16(aComputerName, units, /*aLenient=*/true);
  std::string answer;
  answer.reserve(units.size() + 7);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit < 0x80) {
      answer += static_cast<char>(unit);
      continue;
    }
    if (IsHighSurrogate(unit) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) ++i;
    answer += '?';
  }
  answer += '\r';
  answer += std::to_string(aServerPort);
  return answer;
}

// The socket and its listener thread. Everything but construction and
// destruction runs on the listener thread.
class TBroadcastRcv::TUDPServer {
 public:
  TUDPServer(const TBroadcastRcv& aOwner, uint16_t aPort, THostNameSource aHostName)
      : FOwner(aOwner), FHostName(std::move(aHostName)), FSocket(FIo) {
    error_code ec;
    FSocket.open(udp::v4(), ec);
    if (!ec) FSocket.set_option(net::socket_base::broadcast(true), ec);
    // No SO_REUSEADDR: a port another socket holds must fail the bind, so
    // that a second service cannot answer in the first one's name.
    if (!ec) FSocket.bind(udp::endpoint(net::ip::address_v4::any(), aPort), ec);
    if (!ec) FPort = FSocket.local_endpoint(ec).port();
    if (ec) {
      throw EInOutError("Could not bind the discovery responder to UDP port " + std::to_string(aPort) + ": " +
                        ec.message());
    }
    Receive();
    FThread = std::thread([this] { FIo.run(); });
  }

  ~TUDPServer() {
    // Ends run() after the handler in progress, if any; the pending receive
    // is dropped with the io_context, after the thread has gone.
    FIo.stop();
    if (FThread.joinable()) FThread.join();
  }

  TUDPServer(const TUDPServer&) = delete;
  TUDPServer& operator=(const TUDPServer&) = delete;

  uint16_t Port() const { return FPort; }

 private:
  void Receive() {
    FSocket.async_receive_from(net::buffer(FBuffer), FSender, [this](const error_code& aError, size_t aSize) {
      if (aError == net::error::operation_aborted) return;
      // Other receive errors on a UDP socket concern a single datagram
      // (an ICMP report of an earlier answer, say): the listener goes on.
      if (!aError) HandleDiscoveryRequest(aSize);
      Receive();
    });
  }

  // A datagram longer than the buffer arrives cut to the buffer's size,
  // which is still more than the one byte of a request.
  void HandleDiscoveryRequest(size_t aSize) {
    if (aSize != 1 || FBuffer[0] != kRequest) return;
    std::string name;
    try {
      name = FHostName ? FHostName() : GetHostComputerName();
    } catch (...) {
      return;  // no name, no answer; the client asks again
    }
    const std::string answer = DiscoveryAnswer(name, FOwner.FServerPort);
    error_code ignored;
    // A lost answer is as good as a lost request: the client asks again.
    FSocket.send_to(net::buffer(answer), FSender, 0, ignored);
  }

  const TBroadcastRcv& FOwner;
  const THostNameSource FHostName;
  net::io_context FIo{1};
  udp::socket FSocket;
  uint16_t FPort = 0;
  std::array<uint8_t, 64> FBuffer{};
  udp::endpoint FSender;
  std::thread FThread;  // last: runs FIo, which uses everything above
};

TBroadcastRcv::TBroadcastRcv(int32_t aServerPort) : TBroadcastRcv(aServerPort, DiscoveryPort(), nullptr) {}

TBroadcastRcv::TBroadcastRcv(int32_t aServerPort, uint16_t aListenPort, THostNameSource aHostName)
    : FServerPort(aServerPort), FUDPServer(std::make_unique<TUDPServer>(*this, aListenPort, std::move(aHostName))) {}

TBroadcastRcv::~TBroadcastRcv() = default;

uint16_t TBroadcastRcv::LocalPort() const { return FUDPServer->Port(); }

}  // namespace hyfs
