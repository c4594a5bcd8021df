#include "rpc/RtcHttpServerConnection.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/AsciiText.h"
#include "rpc/RtcReplay.h"

namespace hyfs::http_server {

namespace {

// A streamed body goes out in pieces of this size, so a large download holds
// one small buffer per connection.
constexpr size_t kStreamChunkSize = 64 * 1024;
// Beast reads at most the free space of the read buffer (at least 512
// bytes), so the buffer's size sets the bytes per receive: a head fits the
// first, a body is read in pieces of the second.
constexpr size_t kHeadReadSize = 8 * 1024;
constexpr size_t kBodyReadSize = 64 * 1024;

beast::string_view AsBeast(std::string_view aText) { return {aText.data(), aText.size()}; }
std::string_view AsStd(beast::string_view aText) { return {aText.data(), aText.size()}; }

std::string PeerText(const TSocket& aSocket) {
  error_code ec;
  net::ip::address address = aSocket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

bool IsHttpParseError(const error_code& aError) {
  return aError.category() == http::make_error_code(http::error::bad_method).category();
}

void CopyHead(const http::request_header<>& aHead, TRtcHttpRequest& aRequest) {
  aRequest.Method.assign(AsStd(aHead.method_string()));
  aRequest.Target.assign(AsStd(aHead.target()));
  aRequest.Path = RtcTargetPath(aRequest.Target, &aRequest.Query);
  for (const auto& field : aHead) aRequest.Headers.Add(AsStd(field.name_string()), AsStd(field.value()));
}

}  // namespace

size_t ReadBufferLimit(const TRtcHttpServerSettings& aSettings) {
  return std::min<size_t>(aSettings.MaxHeaderSize, std::numeric_limits<uint32_t>::max()) + kHeadReadSize +
         kBodyReadSize;
}

// ---------------------------------------------------------------------------
// Request handling: from a request to a response, no socket in it.

TRtcHttpResponse ErrorResponse(unsigned aStatus, std::string_view aReason) {
  TRtcHttpResponse response;
  response.Status = aStatus;
  response.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.Body.assign(aReason.begin(), aReason.end());
  response.Body.push_back('\n');
  response.CloseConnection = true;
  return response;
}

// ---------------------------------------------------------------------------
// Connections.

TConnection::TConnection(TServerCore& aCore, TLoop& aLoop, TSocket&& aSocket)
    : FCore(aCore),
      FLoop(aLoop),
      FSocket(std::move(aSocket)),
      FPeer(PeerText(FSocket)),
      FPeerSource(RtcSourceOf(FPeer)) {
  error_code ignored;
  FSocket.non_blocking(true, ignored);  // see WriteResponse
  RtcCounters().TotalConnectionCount++;
  RtcCounters().TotalServerConnectionCount++;
}

TConnection::~TConnection() {
  ReturnBudget();
  FCore.Remove(this);
  error_code ignored;
  FSocket.close(ignored);
  RtcCounters().TotalConnectionCount--;
  RtcCounters().TotalServerConnectionCount--;
  if (FAnnounced) Notify(FCore.Server.OnClientDisconnect, FCore.Server);
}

bool TConnection::Start() {
  if (!FCore.Register(this, weak_from_this(), FPeerSource)) return false;
  // Waiting for its first head from now on, in the order of the accepts;
  // its loop's thread starts the reading later.
  FWaitStart = TicksNow();
  FCore.BeginWait(this, FWaitStart);
  FAnnounced = true;
  Notify(FCore.Server.OnClientConnect, FCore.Server);
  FBuffer.reserve(kHeadReadSize);
  net::dispatch(FSocket.get_executor(), beast::bind_front_handler(&TConnection::ReadHead, shared_from_this()));
  return true;
}

const std::string& TConnection::Source() const { return FPeerSource; }

void TConnection::Close() {
  net::post(FSocket.get_executor(), beast::bind_front_handler(&TConnection::Shutdown, shared_from_this()));
}

bool TConnection::isExpired(int64_t aNow) const { return FDeadline.load(std::memory_order_relaxed) <= aNow; }

void TConnection::Expire() {
  net::post(FSocket.get_executor(), [self = shared_from_this()] {
    if (self->isExpired(TicksNow())) self->Shutdown();
  });
}

const TRtcHttpServerSettings& TConnection::Settings() const { return FCore.Settings; }

void TConnection::ExpireAfter(std::chrono::seconds aTimeout) {
  FDeadline.store(aTimeout.count() > 0 ? TicksAfter(aTimeout) : kNoDeadline, std::memory_order_relaxed);
}

void TConnection::ExpireAfter(std::chrono::seconds aTimeout, int64_t aLatest) {
  const int64_t after = aTimeout.count() > 0 ? TicksAfter(aTimeout) : kNoDeadline;
  FDeadline.store(std::min(after, aLatest), std::memory_order_relaxed);
}

int64_t TConnection::PreLogonEnd() const {
  const std::chrono::seconds timeout = Settings().PreLogonTimeout;
  if (timeout.count() <= 0) return kNoDeadline;
  return FRequestStart + std::chrono::duration_cast<TClock::duration>(timeout).count();
}

int64_t TConnection::BodyDeadline() const {
  int64_t latest = FRequest.InSession ? kNoDeadline : PreLogonEnd();
  const uint64_t rate = Settings().BodyMinRate;
  if (rate > 0) {
    const auto due = std::max<std::chrono::duration<double>>(
        Settings().BodyMinRateGrace,
        std::chrono::duration<double>(static_cast<double>(FParser->get().body().size()) / static_cast<double>(rate)));
    latest = std::min(latest, FBodyStart + std::chrono::duration_cast<TClock::duration>(due).count());
  }
  return latest;
}

bool TConnection::RankBody() {
  const uint64_t rate = Settings().BodyMinRate;
  const uint64_t arrived = FParser->get().body().size();
  if (!FBodyWaiting || rate == 0 || arrived - FRankedBytes < rate) return true;
  FRankedBytes = arrived;
  const auto credit = std::chrono::duration<double>(static_cast<double>(arrived) / static_cast<double>(rate));
  return FCore.BeginWait(this, FWaitStart + std::chrono::duration_cast<TClock::duration>(credit).count());
}

void TConnection::ClearDeadline() { FDeadline.store(kNoDeadline, std::memory_order_relaxed); }

void TConnection::ReturnBudget() {
  if (FBudgetHeld == 0) return;
  FCore.Budget.Give(FPeerSource, FBudgetHeld);
  FBudgetHeld = 0;
}

bool TConnection::Charge(uint64_t aBytes) {
  if (aBytes == 0) return true;
  FRefusal = FCore.Budget.Take(FPeerSource, aBytes, FSmall);
  if (FRefusal != TBodyBudget::TRefusal::None) return false;
  FBudgetHeld += aBytes;
  return true;
}

bool TConnection::ChargeArrived() {
  const uint64_t arrived = FParser->get().body().size();
  if (arrived > kRtcHttpSmallBody) FSmall = false;
  return arrived <= FBodyCharged || Charge(arrived - std::exchange(FBodyCharged, arrived));
}

void TConnection::ReadHead() {
  ReturnBudget();
  FBodyCharged = 0;
  FSmall = true;
  // The room a body's receives took (charged to its request) goes with it.
  if (FBuffer.size() == 0 && FBuffer.capacity() > kHeadReadSize) FBuffer.shrink_to_fit();
  FParser.emplace();
  FParser->header_limit(
      static_cast<uint32_t>(std::min<size_t>(Settings().MaxHeaderSize, std::numeric_limits<uint32_t>::max())));
  FParser->body_limit(Settings().MaxBodySize);
  // Emptied field by field: the strings and the header list keep their
  // room for the next request on this connection.
  FRequest.Method.clear();
  FRequest.Target.clear();
  FRequest.Path.clear();
  FRequest.Query.clear();
  FRequest.Headers.Clear();
  FRequest.Body = RtcByteArray();
  FRequest.PeerAddress.clear();
  FRequest.LocalPort = 0;
  FRequest.ChargeMemory = nullptr;
  FRequest.ProviderNote = nullptr;
  FRequest.InSession = false;
  FBodyWaiting = false;
  // Registered as waiting, so a connection beyond the cap may take its place.
  if (!FCore.BeginWait(this, FWaitStart)) return Shutdown();
  FHeadSize = 0;
  if (FServed > 0 && FBuffer.size() == 0) {
    ExpireAfter(Settings().IdleTimeout);
    // A receive, not a wait for readability: a receive first tries the
    // socket, so a request that came before it was started (the client
    // answered quickly) is taken at once. A wait would miss that request's
    // readiness, which the reactor reports only once, and leave the
    // connection stalled until the idle time-out.
    FSocket.async_read_some(FBuffer.prepare(kHeadReadSize), Then(&TConnection::OnIdleReceived));
    return;
  }
  std::chrono::seconds timeout = Settings().HeadTimeout;
  const std::chrono::seconds idle = Settings().IdleTimeout;
  // A new connection that sends nothing is idle too.
  if (FServed == 0 && idle.count() > 0 && (timeout.count() == 0 || idle < timeout)) timeout = idle;
  FRequestStart = FWaitStart;
  ExpireAfter(timeout, PreLogonEnd());
  ParseHead();
}

void TConnection::OnIdleReceived(error_code aError, size_t aReceived) {
  if (aError) return OnHead(aError, 0);
  FBuffer.commit(aReceived);
  FRequestStart = TicksNow();
  ExpireAfter(Settings().HeadTimeout, PreLogonEnd());
  ParseHead();
}

void TConnection::ParseHead() {
  while (FBuffer.size() > 0) {
    error_code error;
    const size_t used = FParser->put(FBuffer.data(), error);
    FBuffer.consume(used);
    FHeadSize += used;
    if (error == http::error::need_more) break;
    if (error || FParser->is_header_done()) return OnHead(error, FHeadSize);
    if (used == 0) break;
  }
  FSocket.async_read_some(FBuffer.prepare(kHeadReadSize), Then(&TConnection::OnHeadReceived));
}

void TConnection::OnHeadReceived(error_code aError, size_t aReceived) {
  if (aError) return OnHead(aError, 0);
  FBuffer.commit(aReceived);
  ParseHead();
}

void TConnection::OnHead(error_code aError, size_t aHeadSize) {
  ClearDeadline();
  // A connection closed to make room for another serves no request, even
  // one whose head has just come.
  if (!FCore.EndWait(this)) return Shutdown();
  if (aError) return OnReadError(aError);
  ++FServed;
  // The parser's own limit leaves the request line out; the head as a
  // whole is what is promised.
  if (aHeadSize > Settings().MaxHeaderSize) return OnReadError(http::error::header_limit);
  if (std::optional<TRtcHttpResponse> refusal = CheckFraming()) return Respond(std::move(*refusal));

  CopyHead(FParser->get().base(), FRequest);
  FRequest.PeerAddress = FPeer;
  FRequest.LocalPort = FCore.Port.load();

  std::optional<TRtcHttpResponse> failure;
  FProvider = FCore.Dispatcher.Find(FRequest, failure);
  if (failure) return Respond(std::move(*failure));
  if (FProvider == nullptr) {
    // The body of a request nobody wants is not read: answering and
    // closing costs less than reading up to MaxBodySize bytes.
    TRtcHttpResponse notFound = ErrorResponse(404, "Not found");
    notFound.CloseConnection = !FParser->is_done();
    return Respond(std::move(notFound));
  }
  if (!FParser->is_done()) {
    if (std::optional<TRtcHttpResponse> refusal = LimitBody()) return Respond(std::move(*refusal));
    // The body of a request in no logged-on session may be closed to make
    // room, as a wait for a head may, and keeps that wait's rank.
    FBodyWaiting = !FRequest.InSession;
    FRankedBytes = 0;
    if (FBodyWaiting && !FCore.BeginWait(this, FWaitStart)) return Shutdown();
    FBodyStart = TicksNow();
  }
  if (!FParser->is_done() && beast::iequals(FParser->get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ExpireAfter(Settings().SocketTimeout);
    net::async_write(FSocket, net::buffer(kContinue.data(), kContinue.size()), Then(&TConnection::OnContinue));
    return;
  }
  ReadBody();
}

std::optional<TRtcHttpResponse> TConnection::LimitBody() {
  uint64_t limit = Settings().MaxBodySize;
  try {
    limit = std::min(limit, FProvider->MaxRequestBody(FRequest));
  } catch (const std::exception& e) {
    return ErrorResponse(500, e.what());
  } catch (...) {
    return ErrorResponse(500, "Internal server error");
  }
  if (const boost::optional<uint64_t> length = FParser->content_length()) {
    if (*length > limit) return ErrorResponse(413, "Request body too large");
    FSmall = *length <= kRtcHttpSmallBody;
  }
  // A chunked body: the parser checks each chunk against what is left.
  FParser->body_limit(limit);
  return std::nullopt;
}

std::optional<TRtcHttpResponse> TConnection::CheckFraming() const {
  const auto& head = FParser->get();
  const auto [lengthAt, lengthEnd] = head.equal_range(http::field::content_length);
  const auto [codingAt, codingEnd] = head.equal_range(http::field::transfer_encoding);
  if (codingAt == codingEnd) {
    if (lengthAt == lengthEnd) return std::nullopt;
    const std::string_view length = AsStd(lengthAt->value());
    if (std::next(lengthAt) != lengthEnd || length.empty() ||
        length.find_first_not_of("0123456789") != std::string_view::npos) {
      return ErrorResponse(400, "Bad request: Content-Length must be one decimal number, given once");
    }
    return std::nullopt;
  }
  if (lengthAt != lengthEnd) return ErrorResponse(400, "Bad request: Content-Length and Transfer-Encoding together");
  if (head.version() < 11) return ErrorResponse(400, "Bad request: Transfer-Encoding in an HTTP/1.0 request");
  // The codings of every Transfer-Encoding line in order, the empty
  // elements of a list left out.
  std::vector<std::string_view> codings;
  for (auto it = codingAt; it != codingEnd; ++it) {
    std::string_view list = AsStd(it->value());
    while (!list.empty()) {
      const size_t comma = std::min(list.find(','), list.size());
      std::string_view coding = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      const size_t first = coding.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
      codings.push_back(coding);
    }
  }
  if (codings.empty() || !SameTextAscii(codings.back(), "chunked")) {
    return ErrorResponse(400, "Bad request: the last transfer coding is not chunked");
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (SameTextAscii(codings[i], "chunked")) return ErrorResponse(400, "Bad request: chunked more than once");
  }
  if (codings.size() > 1) return ErrorResponse(501, "Transfer coding not implemented");
  return std::nullopt;
}

TRtcHttpResponse TConnection::BusyResponse() const {
  if (FRefusal == TBodyBudget::TRefusal::Address) {
    return ErrorResponse(503, "Server busy: too many request bodies are being received from this address at once");
  }
  return ErrorResponse(503, "Server busy: too many request bodies are being received at once");
}

void TConnection::OnContinue(error_code aError, size_t) {
  if (aError) return Shutdown();
  FBodyStart = TicksNow();
  ReadBody();
}

void TConnection::ReadBody() {
  // What the last receive brought past the head (often the whole body of a
  // small request) is parsed here: handing it to Beast's read would post
  // its completion, and so wake another thread, although nothing is read.
  while (!FParser->is_done() && FBuffer.size() > 0) {
    error_code error;
    const size_t used = FParser->put(FBuffer.data(), error);
    FBuffer.consume(used);
    if (error == http::error::need_more || (!error && used == 0)) break;
    if (error) return OnReadError(error);
  }
  // Bytes are counted once they have arrived, not as announced: a stalled
  // body holds only what it sent.
  if (!ChargeArrived()) return Respond(BusyResponse());
  if (FParser->is_done()) return OnRequest();
  if (!RankBody()) return Shutdown();
  // A chunk's size line (with its extensions), and the last one with the
  // trailer, are held until they end: each is bounded as a head is.
  if (FParser->chunked() && FBuffer.size() > Settings().MaxHeaderSize + 2) {
    return Respond(ErrorResponse(400, "Bad request: a chunk size line or trailer is longer than " +
                                          std::to_string(Settings().MaxHeaderSize) + " bytes"));
  }
  // The room for the next receive: what the body still lacks, up to
  // kBodyReadSize; a buffer grown for it is charged with the body.
  const boost::optional<uint64_t> left = FParser->content_length_remaining();
  const size_t want = left ? static_cast<size_t>(std::clamp<uint64_t>(*left, 1, kBodyReadSize)) : kBodyReadSize;
  if (FBuffer.capacity() - FBuffer.size() < want) {
    if (!Charge(FBuffer.size() + want - FBuffer.capacity())) return Respond(BusyResponse());
    FBuffer.reserve(FBuffer.size() + want);
  }
  ExpireAfter(Settings().SocketTimeout, BodyDeadline());
  // Received here and parsed by the loop above, not by Beast's read, which
  // would go on receiving into the buffer while a chunk line has not ended.
  FSocket.async_read_some(FBuffer.prepare(want), Then(&TConnection::OnBody));
}

void TConnection::OnBody(error_code aError, size_t aReceived) {
  if (aError) return OnReadError(aError);
  FBuffer.commit(aReceived);
  ReadBody();
}

void TConnection::OnReadError(const error_code& aError) {
  if (aError == http::error::header_limit) return Respond(ErrorResponse(431, "Request header fields too large"));
  if (aError == http::error::body_limit) return Respond(ErrorResponse(413, "Request body too large"));
  if (aError != http::error::end_of_stream && aError != http::error::partial_message && IsHttpParseError(aError)) {
    return Respond(ErrorResponse(400, "Bad request"));
  }
  // The peer went, was idle too long, or the server is stopping.
  Shutdown();
}

void TConnection::OnRequest() {
  ClearDeadline();
  // A connection closed to make room serves no request, even one whose
  // body has just come.
  if (FBodyWaiting && !FCore.EndWait(this)) return Shutdown();
  FBodyWaiting = false;
  FRequest.Body = std::move(FParser->get().body());
  FRequest.ChargeMemory = [this](uint64_t aBytes) { return Charge(aBytes); };
  TRtcHttpResponse response;
  {
    TProviderCall call(FLoop);
    response = TDispatcher::Handle(*FProvider, FRequest);
  }
  if (FRefusal != TBodyBudget::TRefusal::None) response.CloseConnection = true;
  Respond(std::move(response));
}

void TConnection::Respond(TRtcHttpResponse aResponse) {
  const auto& head = FParser->get();
  const bool canKeep = FParser->is_header_done() && head.keep_alive();
  if (aResponse.Status < 100 || aResponse.Status > 999) aResponse = ErrorResponse(500, "Invalid response status");
  FKeepAlive = canKeep && !aResponse.CloseConnection;
  // An answer to HEAD tells the length of the body it does not carry.
  const bool headOnly = FParser->is_header_done() && head.method() == http::verb::head;
  FRequest.Body = RtcByteArray();  // freed before a large answer is held
  FRequest.ChargeMemory = nullptr;
  FRequest.ProviderNote = nullptr;
  FParser->get().body() = RtcByteArray();
  ReturnBudget();
  FRefusal = TBodyBudget::TRefusal::None;

  auto fill = [&](auto& message) {
    message.version(FParser->is_header_done() ? head.version() : 11);
    message.result(aResponse.Status);
    for (size_t i = 0; i < aResponse.Headers.Count(); ++i) {
      const auto& [name, value] = aResponse.Headers[i];
      const http::field known = http::string_to_field(AsBeast(name));
      // The server owns the framing of the message.
      if (known == http::field::content_length || known == http::field::transfer_encoding ||
          known == http::field::connection) {
        continue;
      }
      message.insert(AsBeast(name), AsBeast(value));
    }
    message.keep_alive(FKeepAlive);
  };

  if (aResponse.BodySource) {
    FSource = std::move(aResponse.BodySource);
    FStreamLeft = headOnly ? 0 : aResponse.ContentLength;
    FStreamResponse.emplace();
    fill(*FStreamResponse);
    FStreamResponse->content_length(aResponse.ContentLength);
    FStreamResponse->body().data = nullptr;
    FStreamResponse->body().more = FStreamLeft > 0;
    FStreamSerializer.emplace(*FStreamResponse);
    ExpireAfter(Settings().SocketTimeout);
    http::async_write_header(FSocket, *FStreamSerializer, Then(&TConnection::OnStreamWritten));
    return;
  }

  FResponse.emplace();
  fill(*FResponse);
  FResponse->content_length(aResponse.Body.size());
  if (!headOnly) FResponse->body() = std::move(aResponse.Body);
  FSerializer.emplace(*FResponse);
  WriteResponse();
}

void TConnection::WriteResponse() {
  // Most answers fit in the socket's buffer: sent here at once, they need
  // no completion handler, nor another pool thread woken to run it. The
  // socket is non-blocking, so what does not fit waits for the async send.
  // The next wait for a request counts from the answer's last send, which
  // comes before the client can have read it.
  FWaitStart = TicksNow();
  error_code error;
  while (!FSerializer->is_done()) {
    http::write_some(FSocket, *FSerializer, error);
    if (error) break;
  }
  if (error == net::error::would_block || error == net::error::try_again) {
    ExpireAfter(Settings().SocketTimeout);
    http::async_write_some(FSocket, *FSerializer, Then(&TConnection::OnResponseWritten));
    return;
  }
  OnResponseWritten(error, 0);
}

void TConnection::OnResponseWritten(error_code aError, size_t) {
  if (aError) return Shutdown();
  if (!FSerializer->is_done()) return WriteResponse();
  FSerializer.reset();
  FResponse.reset();
  Next();
}

void TConnection::OnStreamWritten(error_code aError, size_t) {
  ClearDeadline();
  if (aError == http::error::need_buffer) aError = {};
  if (aError) return Shutdown();
  if (FStreamSerializer->is_done()) {
    FStreamSerializer.reset();
    FStreamResponse.reset();
    FSource = nullptr;
    return Next();
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(FStreamLeft, kStreamChunkSize));
  auto& body = FStreamResponse->body();
  body.data = nullptr;
  body.size = 0;
  body.more = false;
  if (want > 0) {
    if (FChunk.size() < want) FChunk.resize(kStreamChunkSize);
    size_t got = 0;
    try {
      TProviderCall call(FLoop);
      got = std::min(FSource(FChunk.data(), want), want);
    } catch (...) {
      got = 0;
    }
    // A source that ends early leaves the client a short body; closing
    // tells it so.
    if (got == 0) return Shutdown();
    FStreamLeft -= got;
    body.data = FChunk.data();
    body.size = got;
    body.more = FStreamLeft > 0;
  }
  ExpireAfter(Settings().SocketTimeout);
  FWaitStart = TicksNow();  // as in WriteResponse
  http::async_write(FSocket, *FStreamSerializer, Then(&TConnection::OnStreamWritten));
}

void TConnection::Next() {
  if (FKeepAlive) return ReadHead();
  Linger();
}

void TConnection::Linger() {
  FBuffer.consume(FBuffer.size());
  error_code ec;
  FSocket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Shutdown();
  FLingerLeft = kLingerLimit;
  // One deadline for the whole drain, not one per read.
  FDeadline.store(TicksAfter(kLingerTimeout), std::memory_order_relaxed);
  DrainSome();
}

void TConnection::DrainSome() {
  FSocket.async_read_some(FBuffer.prepare(std::min<size_t>(FLingerLeft, kStreamChunkSize)),
                          Then(&TConnection::OnDrained));
}

void TConnection::OnDrained(error_code aError, size_t aSize) {
  if (aError || aSize >= FLingerLeft) return Shutdown();
  FLingerLeft -= aSize;
  DrainSome();
}

void TConnection::Shutdown() {
  error_code ignored;
  FSocket.shutdown(tcp::socket::shutdown_both, ignored);
  FSocket.close(ignored);
}
}  // namespace hyfs::http_server
