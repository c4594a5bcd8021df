// What every part of the HTTP server (rpc/RtcHttpServer.h) shares: the
// names of the networking library's parts, the socket type of a connection,
// the clock of the connections' deadlines and the call of an event handler.
// Internal to the server's sources; nothing here owns anything, and any
// thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>

namespace hyfs::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// A connection's socket runs its handlers on its own strand, named by type
// rather than behind the type-erased any_io_executor: each operation then
// carries the strand without a heap copy of it.
using TStrand = net::strand<net::io_context::executor_type>;
using TSocket = tcp::socket::rebind_executor<TStrand>::other;
using error_code = boost::system::error_code;

template <class Callback, class... Args>
void Notify(const Callback& aCallback, Args&&... aArgs) {
  if (!aCallback) return;
  try {
    aCallback(std::forward<Args>(aArgs)...);
  } catch (...) {
    // An event handler's failure must not take a pool thread or a connection
    // down with it.
  }
}

using TClock = std::chrono::steady_clock;
// A connection's deadline in TClock ticks; kNoDeadline while it waits for
// nothing (no operation pending, or the handler is running).
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

inline int64_t TicksAfter(std::chrono::nanoseconds aTimeout) {
  return std::chrono::duration_cast<TClock::duration>(TClock::now().time_since_epoch() + aTimeout).count();
}
inline int64_t TicksNow() { return TClock::now().time_since_epoch().count(); }

}  // namespace hyfs::http_server
