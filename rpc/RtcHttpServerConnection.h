// A connection of the HTTP server (rpc/RtcHttpServer.h): its head, its
// body and its answer, with the size limits, framing checks and time-outs
// the server's contract sets for each. The connection is shared: its
// pending operations, and the register's weak entry, refer to it; it ends
// when the last operation has gone. Every member runs on the connection's
// strand, on a thread of its loop, except those marked for any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "rpc/RtcHttpServer.h"
#include "rpc/RtcHttpServerCore.h"
#include "rpc/RtcHttpServerLoop.h"
#include "rpc/RtcHttpServerParts.h"

namespace hyfs::http_server {

// After an answer that closes the connection, what the client still sends is
// read and dropped for a while: closing a socket with unread bytes resets it,
// and the reset can destroy the answer before the client has read it.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 1024 * 1024;

// The most a connection's read buffer holds: a head, or a chunk's size line
// or trailer, each at most the head limit, and one receive beside it.
size_t ReadBufferLimit(const TRtcHttpServerSettings& aSettings);

using TRequestBody = http::vector_body<uint8_t, RtcByteArray::allocator_type>;
using TRequestParser = http::request_parser<TRequestBody>;
using TBodyResponse = http::response<http::vector_body<uint8_t, RtcByteArray::allocator_type>>;
using TStreamResponse = http::response<http::buffer_body>;

// One accepted socket, serving its requests one after another. Every member
// runs on the connection's strand; the request handler runs there too, so a
// blocking provider holds up only its own connection.
//
// Each read and write sets the connection's deadline before it starts (the
// time-out it is bound by, from now); the server's sweep closes the
// connections whose deadline has passed. While the provider's code runs
// there is no deadline.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(TServerCore& aCore, TLoop& aLoop, TSocket&& aSocket);

  ~TConnection();

  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Registers the connection, reports it and starts reading. False when the
  // server is stopping; the connection then goes without a word.
  bool Start();

  // The source its peer's address counts as (RtcSourceOf). Any thread.
  const std::string& Source() const;

  // Closes the socket on the connection's strand; any thread may call it.
  void Close();

  // True when the deadline had passed at aNow. Any thread; the server's lock
  // keeps a registered connection alive while it is asked.
  bool isExpired(int64_t aNow) const;

  // Closes the socket on the connection's strand when its deadline has still
  // passed there (an operation that finished in the meantime set a new one).
  void Expire();

 private:
  const TRtcHttpServerSettings& Settings() const;

  // The completion handler of an operation this connection starts: the
  // member to run, with the connection kept alive until it has run. It is
  // the continuation of the handler that starts the operation, so an
  // operation that completes at once (a receive that finds its bytes
  // waiting, a send that fits) queues its completion on this same thread,
  // to run after the current handler, instead of waking another thread.
  template <class... Args>
  struct THandler {
    void (TConnection::*Member)(Args...);
    std::shared_ptr<TConnection> Self;
    template <class... Values>
    void operator()(Values&&... aValues) {
      ((*Self).*Member)(std::forward<Values>(aValues)...);
    }
    friend bool asio_handler_is_continuation(THandler*) { return true; }
  };
  template <class... Args>
  THandler<Args...> Then(void (TConnection::*aMember)(Args...)) {
    return {aMember, shared_from_this()};
  }

  // Bounds the operation about to start by aTimeout (0: no bound).
  void ExpireAfter(std::chrono::seconds aTimeout);
  // The same, ending at aLatest (TClock ticks) when that comes first.
  void ExpireAfter(std::chrono::seconds aTimeout, int64_t aLatest);
  // When the request being read must be complete unless it is in a
  // logged-on session: PreLogonTimeout after its first byte.
  int64_t PreLogonEnd() const;
  // The latest end of the body's next receive: where the bytes it has
  // brought fall behind BodyMinRate (from BodyMinRateGrace on), and, for a
  // request not in a logged-on session, PreLogonEnd.
  int64_t BodyDeadline() const;
  // Ranks a waiting body anew once it has brought another BodyMinRate bytes
  // (a second later for each); false when the connection has been evicted.
  bool RankBody();

  // No operation is pending: the provider's code is about to run.
  void ClearDeadline();

  // Gives the bytes the last request held back to the server's budget.
  void ReturnBudget();

  // Takes aBytes more from the budget for the request being read or
  // handled; false, and the refusal kept for the answer, when they do not fit.
  bool Charge(uint64_t aBytes);

  // Charges the body bytes that arrived since the last charge.
  bool ChargeArrived();

  // The first bytes of a request on a kept-alive connection may be a long
  // time coming (up to IdleTimeout); a new connection, or one whose next
  // request has begun to arrive, must complete its head within HeadTimeout.
  // Either wait holds no thread.
  void ReadHead();

  // The next request's first bytes have come: its head is now bound by
  // HeadTimeout.
  void OnIdleReceived(error_code aError, size_t aReceived);

  // Parses the head from the bytes received so far, and receives more while
  // it is incomplete. The parsing is done here rather than by Beast's read,
  // which posts its completion (waking another thread) when the head was
  // already in the buffer, as it is on most requests.
  void ParseHead();

  void OnHeadReceived(error_code aError, size_t aReceived);

  void OnHead(error_code aError, size_t aHeadSize);

  // Holds the body to the smaller of the server's and the provider's limit,
  // and takes a body of known length from the budget; answers the refusal
  // when the body may not be read.
  std::optional<TRtcHttpResponse> LimitBody();

  // Refuses a request whose body's length is not certain (RFC 9112 6.1,
  // 6.3): Content-Length and Transfer-Encoding together, Content-Length
  // given twice or as anything but one number, Transfer-Encoding in
  // HTTP/1.0, or codings that do not end in one "chunked". The answer
  // closes the connection, so no byte of such a body is ever read as a
  // request. The parser has refused some of these already.
  std::optional<TRtcHttpResponse> CheckFraming() const;

  TRtcHttpResponse BusyResponse() const;

  void OnContinue(error_code aError, size_t);

  void ReadBody();

  void OnBody(error_code aError, size_t aReceived);

  void OnReadError(const error_code& aError);

  void OnRequest();

  // Starts writing aResponse; for a request the server could not read, the
  // parser holds no complete message and the answer closes the connection.
  void Respond(TRtcHttpResponse aResponse);

  void WriteResponse();

  void OnResponseWritten(error_code aError, size_t);

  // Fills the next piece of a streamed body; the source may block, which is
  // why this runs on the connection's own strand.
  void OnStreamWritten(error_code aError, size_t);

  void Next();

  void Linger();

  void DrainSome();

  void OnDrained(error_code aError, size_t aSize);

  void Shutdown();

  TServerCore& FCore;
  TLoop& FLoop;  // the loop whose threads run this connection
  TSocket FSocket;
  std::atomic<int64_t> FDeadline{kNoDeadline};
  beast::flat_buffer FBuffer{ReadBufferLimit(FCore.Settings)};
  const std::string FPeer;
  // The source (RtcSourceOf(FPeer)) that the share of the connections and
  // the budget count this connection under.
  const std::string FPeerSource;
  bool FAnnounced = false;
  // TClock ticks: when the connection's wait for its request began (its
  // start, or the last send of its last answer), when that request's first byte
  // came (its start, for its first request), and when its body began to be
  // read.
  int64_t FWaitStart = 0;
  int64_t FRequestStart = 0;
  int64_t FBodyStart = 0;
  // The body being read is waiting (may be closed to make room), and the
  // body bytes it had when it was last ranked.
  bool FBodyWaiting = false;
  uint64_t FRankedBytes = 0;

  std::optional<TRequestParser> FParser;
  TRtcHttpRequest FRequest;
  IRtcHttpProvider* FProvider = nullptr;
  bool FKeepAlive = false;
  size_t FHeadSize = 0;  // bytes of the head being parsed
  int64_t FServed = 0;   // requests whose head was complete
  // The bytes this connection holds of the server's budget (body bytes that
  // arrived and what the provider charged), and of them the body's.
  uint64_t FBudgetHeld = 0;
  uint64_t FBodyCharged = 0;
  TBodyBudget::TRefusal FRefusal = TBodyBudget::TRefusal::None;  // of the last charge
  // The request's body is at most kRtcHttpSmallBody bytes (as far as is
  // known yet): its charges may take the budget's reserve.
  bool FSmall = true;

  std::optional<TBodyResponse> FResponse;
  std::optional<http::response_serializer<http::vector_body<uint8_t, RtcByteArray::allocator_type>>> FSerializer;

  std::optional<TStreamResponse> FStreamResponse;
  std::optional<http::response_serializer<http::buffer_body>> FStreamSerializer;
  std::function<size_t(uint8_t*, size_t)> FSource;
  uint64_t FStreamLeft = 0;
  std::vector<uint8_t> FChunk;

  size_t FLingerLeft = 0;
};

}  // namespace hyfs::http_server
