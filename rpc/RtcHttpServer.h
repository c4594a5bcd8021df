// The HTTP/1.1 server of the remote-function layer.
//
// The pool runs one event loop (an io_context) per processor, at most half
// of Threads (at least one), each on a thread of its own from Listen to
// Stop. Each accepted connection is given to the next loop in turn, and is
// served by that loop's threads asynchronously, so an idle keep-alive
// connection holds no thread. A loop's thread waits for its sockets and runs
// what they bring itself: a request is read, handed to its provider and
// answered on that thread, with no other thread woken. The provider may
// block; while it does, the other connections of its loop wait. A watcher
// thread looks every 10 ms while providers' code runs: when a provider has
// held a thread of a loop since its last look with none coming out, it wakes
// a free thread of that loop or, when every thread of the loop is held, adds
// one to the loop while fewer than Threads threads are held in providers, so
// a blocked provider holds up the others of its loop for 10 to 20 ms, and
// every loop keeps a thread for its sockets until Threads providers block at
// once. The pool thus has at most Threads threads and one more per loop.
// A thread so added ends once its loop has
// had two threads to spare for 200 ms, or once it has had nothing to do for
// 100 ms while the pool has all its threads. When no provider's code has
// run for 100 ms and no thread is added, the watcher sleeps until a
// provider starts, so an idle server does not wake the processor. With
// Threads at 1 there is no watcher and no thread added, and a blocked
// provider holds up every connection until it returns. One more thread
// accepts the connections and runs the sweep below; it runs no provider.
// Every read has a size limit and a time-out set before it:
//   - request head at most MaxHeaderSize bytes (431 when larger),
//   - body at most the smaller of MaxBodySize and the provider's
//     MaxRequestBody for that head (413 when larger, before the body is read),
//   - all bodies being read at once at most BodyBudget bytes together, and
//     those from one source at most BodyBudget / 4 (and BodyBudget /
//     kRtcHttpSourceSlackShare more): body bytes are
//     counted as they arrive (not as announced), and so are the bytes a
//     provider holds for the request beyond its body (an inflated payload,
//     through TRtcHttpRequest::ChargeMemory); a request whose bytes would
//     pass either bound answers 503 (closing its connection), and the
//     requests of other addresses go on; its bytes go back to the budget
//     when the request has been handled or the connection ends,
//   - a source is an IPv4 address or an IPv6 /64 (RtcSourceOf); a request
//     whose body is larger than kRtcHttpSmallBody (announced, or arrived)
//     may not take the last BodyBudget / kRtcHttpBodyReserveShare bytes,
//     kept for small requests such as logons,
//   - the read buffer holds at most MaxHeaderSize + 72 KiB; to receive a
//     body it grows by what the body still lacks (up to 64 KiB beyond its
//     8 KiB), and that growth is charged to the budget with the body,
//   - a chunk size line (with its extensions), and the last chunk's line
//     with the trailer, at most MaxHeaderSize bytes each (400 beyond),
//   - a body whose length is not certain is refused before the path is
//     looked at, closing the connection (RFC 9112 6.1, 6.3): Content-Length
//     with Transfer-Encoding, Content-Length twice or not one number, or
//     Transfer-Encoding in HTTP/1.0 or whose codings do not end in one
//     "chunked" answer 400; another coding before "chunked" answers 501,
//   - a request head complete within HeadTimeout (or IdleTimeout, when
//     shorter) of the connection's start; on a kept-alive connection,
//     IdleTimeout without a request closes it,
//     and once the next request's first byte has come its head must be
//     complete within HeadTimeout,
//   - a request body at BodyMinRate bytes a second or faster, averaged from
//     the end of its head (or of the 100 Continue sent for it): once
//     BodyMinRateGrace has passed since then, a body that has brought fewer
//     bytes than that rate gives is cut off,
//   - a request the provider does not place in a logged-on session
//     (TRtcHttpRequest::InSession, set in MaxRequestBody) complete, head
//     and body, within
//     PreLogonTimeout of its first byte (of the connection's start, for the
//     connection's first request),
//   - SocketTimeout bounds every single receive and send,
//   - after an answer that closes the connection, what the client still
//     sends is read and dropped for 2 seconds at most.
// At most MaxConnections connections are open at once (by default the
// open-files limit at Listen less a quarter, so the process keeps
// descriptors for files and its other sockets), and at most
// MaxConnectionsPerSource from one source (RtcSourceOf: an IPv4 address, an
// IPv6 /64; by default an eighth of the cap): one more from that source is
// closed at once, without an answer. A connection beyond the cap closes an
// open one that waits and takes its place. A connection waits while it has
// no request head complete (none yet, or idle between requests) and while
// it receives the body of a request not in a logged-on session; of those,
// the one closed is the one whose wait began first (its start, or the end
// of its last answer), each BodyMinRate bytes of body it has received
// counting as a second later: the one that has waited longest or moves
// slowest. A connection whose request is in a logged-on session, or is
// complete and being handled or answered, is never closed for another.
// When every connection is such, the new one is closed at once, without an
// answer.
// Each connection keeps one deadline, set as an operation starts; a sweep on
// the pool every second (every quarter of the shortest time-out, grace
// included, when that is shorter) closes the connections whose deadline has
// passed, without an answer, so a time-out ends within that period after it
// runs out. A provider's own time is not
// bounded.
// A request no provider accepts answers 404; when it has a body, that body is
// not read and the connection closes. Malformed HTTP answers 400 and closes
// the connection.
//
// The server listens on all local addresses (IPv6 and IPv4 where the system
// has both). When the listening socket fails after a successful start it is
// opened again (after a short pause when the system is out of descriptors);
// OnListenStop and OnListenStart report the loss and the return. An accept
// that fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) pauses accepting for 100 ms, and accepting goes on; the
// connections meanwhile wait in the listener's queue. Each event loop makes
// what it needs of the system (descriptors) at construction, so serving a
// connection takes only the connection's own.
//
// Events run on pool threads, several at once; the handlers must be
// thread-safe. Set them and add providers before Listen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "rpc/RtcHttp.h"
#include "rpc/RtcPayload.h"

namespace hyfs {

// The bytes of request bodies (and what they inflate to) one server holds at
// once, all connections together: enough for three bodies of the largest
// size at once beside the reserve below, and a bound on what a flood of
// large or stalled uploads can make the process hold. One source may hold a
// quarter of it and a 4096th more (for a largest body, its read buffer and
// what its value holds beside it).
constexpr uint64_t kRtcHttpBodyBudget = uint64_t{1} << 30;
constexpr uint64_t kRtcHttpSourceSlackShare = 4096;
// The last eighth of the budget is kept for requests whose body is at most
// kRtcHttpSmallBody bytes (every logon, most calls).
constexpr uint64_t kRtcHttpBodyReserveShare = 8;
constexpr uint64_t kRtcHttpSmallBody = 64 * 1024;

struct TRtcHttpServerSettings {
  uint16_t Port = 0;        // 0: a free port the system picks (see LocalPort)
  std::string BindAddress;  // empty: all local addresses
  // The most providers' calls the pool makes room for at once; it has at
  // most one more thread per loop.
  int Threads = 64;
  std::chrono::seconds IdleTimeout{300};    // 0: none
  std::chrono::seconds HeadTimeout{20};     // 0: none
  std::chrono::seconds SocketTimeout{120};  // 0: none
  // 0: the open-files soft limit (RLIMIT_NOFILE) at Listen less a quarter of
  // it, and at least 1.
  size_t MaxConnections = 0;
  size_t MaxHeaderSize = 16000;
  size_t MaxBodySize = kRtcMaxBodySize;
  uint64_t BodyBudget = kRtcHttpBodyBudget;
  // A request body arrives at BodyMinRate bytes a second or faster, averaged
  // from when the server starts reading it; checked from BodyMinRateGrace
  // on. 0: no minimum.
  uint64_t BodyMinRate = 1024;
  std::chrono::seconds BodyMinRateGrace{10};
  // A request not in a logged-on session (TRtcHttpRequest::InSession) is
  // complete, head and body, within this of its first byte (of the
  // connection's start, for a connection's first request). 0: none.
  std::chrono::seconds PreLogonTimeout{30};
  // Connections one source (an IPv4 address, an IPv6 /64) holds at once.
  // 0: an eighth of the connection cap, and at least 1.
  size_t MaxConnectionsPerSource = 0;
};

class TRtcHttpServer {
 public:
  explicit TRtcHttpServer(TRtcHttpServerSettings aSettings);
  ~TRtcHttpServer();  // stops first
  TRtcHttpServer(const TRtcHttpServer&) = delete;
  TRtcHttpServer& operator=(const TRtcHttpServer&) = delete;

  // Not owned; each must outlive the server.
  void AddProvider(IRtcHttpProvider* aProvider);

  std::function<void(TRtcHttpServer&)> OnListenStart;
  std::function<void(TRtcHttpServer&)> OnListenStop;
  // When unset, a failed Listen throws the error instead.
  std::function<void(TRtcHttpServer&, const Exception&)> OnListenError;
  std::function<void(TRtcHttpServer&)> OnClientConnect;
  std::function<void(TRtcHttpServer&)> OnClientDisconnect;

  // Starts the pool and listening. A failure to listen (the port is taken)
  // raises EInOutError through OnListenError; the pool then stays idle.
  void Listen();
  // Stops listening, closes every connection (OnClientDisconnect for each)
  // and joins the pool. Safe to call more than once, and from no pool thread.
  void Stop();

  bool isListening() const;
  // The port the server listens on (the chosen one when Settings.Port is 0).
  uint16_t LocalPort() const;
  const TRtcHttpServerSettings& Settings() const;
  // The connection cap in force: MaxConnections, or the one derived at
  // Listen; 0 before the first Listen.
  size_t MaxConnections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace hyfs
