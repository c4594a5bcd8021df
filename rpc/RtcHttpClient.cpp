#include "rpc/RtcHttpClient.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

namespace hyfs {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Far above any head a server of ours sends; it only bounds a broken peer.
constexpr uint32_t kMaxResponseHeaderSize = 64 * 1024;
// Beast receives at most the free space of the read buffer, so this sets the
// bytes per receive of a large answer.
constexpr size_t kReadSize = 64 * 1024;

using TRequestMessage = http::request<http::span_body<const uint8_t>>;
using TResponseParser = http::response_parser<http::vector_body<uint8_t, RtcByteArray::allocator_type>>;

beast::string_view AsBeast(std::string_view aText) { return {aText.data(), aText.size()}; }
std::string_view AsStd(beast::string_view aText) { return {aText.data(), aText.size()}; }

// The errors by which a kept-alive connection shows that the server closed it
// while it was idle.
bool IsClosedByPeer(const error_code& aError) {
  return aError == http::error::end_of_stream || aError == net::error::eof || aError == net::error::connection_reset ||
         aError == net::error::broken_pipe || aError == net::error::connection_aborted;
}

std::string Reason(const error_code& aError) {
  if (aError == beast::error::timeout) return "timed out";
  return aError.message();
}

}  // namespace

// Runs Beast's asynchronous operations on a private io_context, one at a
// time, so that tcp_stream's time-outs bound every connect, send and receive
// of this blocking client.
class TRtcHttpClient::Impl {
 public:
  explicit Impl(TRtcHttpClientSettings aSettings) : FSettings(std::move(aSettings)) {
    FServerName = FSettings.Host + ":" + std::to_string(FSettings.Port);
    FHostHeader = FSettings.Host.find(':') != std::string::npos && FSettings.Host.front() != '['
                      ? "[" + FSettings.Host + "]:" + std::to_string(FSettings.Port)
                      : FServerName;
  }

  ~Impl() { Disconnect(); }

  void Send(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    TRequestMessage message = MakeMessage(aRequest);
    const bool head = aRequest.Method == "HEAD";
    RtcByteArray body = std::move(aResponse.Body);
    for (int attempt = 0;; ++attempt) {
      const bool reused = isConnected();
      if (!reused) Connect();

      error_code ec = Write(message);
      const char* stage = "send the request to";
      bool answered = false;
      aResponse = TRtcHttpResponse();
      if (!ec) {
        stage = "read the response from";
        ec = Read(aResponse, head, answered, body);
      }
      if (!ec) return;

      Disconnect();
      if (reused && attempt == 0 && !answered && IsClosedByPeer(ec)) continue;
      if (ec == http::error::body_limit) {
        throw EInOutError("The response from " + FServerName + " is larger than " +
                          std::to_string(FSettings.MaxBodySize) + " bytes");
      }
      throw EInOutError(std::string("Could not ") + stage + " " + FServerName + ": " + Reason(ec));
    }
  }

  void Disconnect() {
    error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    FStream.close();
    FBuffer.clear();
    if (FCounted) {
      FCounted = false;
      RtcCounters().TotalConnectionCount--;
      RtcCounters().TotalClientConnectionCount--;
    }
  }

  bool isConnected() const { return FStream.socket().is_open(); }

  void Connect() {
    Disconnect();
    error_code ec;
    tcp::resolver resolver(FIo);
    // Resolution is not bounded by ConnectTimeout; the peers are on the
    // local network and usually named by address.
    const auto endpoints = resolver.resolve(FSettings.Host, std::to_string(FSettings.Port), ec);
    if (ec) throw EInOutError("Could not resolve " + FSettings.Host + ": " + ec.message());

    ec = Run(FSettings.ConnectTimeout, [&](auto aHandler) { FStream.async_connect(endpoints, std::move(aHandler)); });
    if (ec) {
      FStream.close();
      throw EInOutError("Could not connect to " + FServerName + ": " + Reason(ec));
    }
    error_code ignored;
    FStream.socket().set_option(tcp::no_delay(true), ignored);
    FBuffer.reserve(kReadSize);
    FCounted = true;
    RtcCounters().TotalConnectionCount++;
    RtcCounters().TotalClientConnectionCount++;
  }

 private:
  TRequestMessage MakeMessage(const TRtcHttpRequest& aRequest) const {
    TRequestMessage message;
    message.method_string(AsBeast(aRequest.Method.empty() ? std::string_view("GET") : aRequest.Method));
    message.target(AsBeast(aRequest.Target.empty() ? std::string_view("/") : aRequest.Target));
    message.version(11);
    for (size_t i = 0; i < aRequest.Headers.Count(); ++i) {
      const auto& [name, value] = aRequest.Headers[i];
      const http::field known = http::string_to_field(AsBeast(name));
      // The client owns the framing of the message.
      if (known == http::field::content_length || known == http::field::transfer_encoding) continue;
      message.insert(AsBeast(name), AsBeast(value));
    }
    if (!aRequest.Headers.Has("Host")) message.set(http::field::host, FHostHeader);
    message.body() = beast::span<const uint8_t>(aRequest.Body.data(), aRequest.Body.size());
    if (!aRequest.Body.empty() || (message.method() != http::verb::get && message.method() != http::verb::head)) {
      message.content_length(aRequest.Body.size());
    }
    return message;
  }

  error_code Write(TRequestMessage& aMessage) {
    http::request_serializer<http::span_body<const uint8_t>> serializer(aMessage);
    while (!serializer.is_done()) {
      error_code ec = Run(FSettings.SocketTimeout,
                          [&](auto aHandler) { http::async_write_some(FStream, serializer, std::move(aHandler)); });
      if (ec) return ec;
    }
    return {};
  }

  // aAnswered tells whether any byte of an answer came.
  // The body is read into aBody's memory, which the response takes; on an
  // error aBody keeps it for the next attempt.
  error_code Read(TRtcHttpResponse& aResponse, bool aHead, bool& aAnswered, RtcByteArray& aBody) {
    for (;;) {
      TResponseParser parser;
      aBody.clear();
      parser.get().body() = std::move(aBody);
      parser.header_limit(kMaxResponseHeaderSize);
      parser.body_limit(FSettings.MaxBodySize);
      if (aHead) parser.skip(true);
      // Reads until aDone(); on an error the body's memory goes back to aBody.
      const auto readUntil = [&](auto aDone) -> error_code {
        while (!aDone()) {
          error_code ec = Run(FSettings.SocketTimeout, [&](auto aHandler) {
            http::async_read_some(FStream, FBuffer, parser, std::move(aHandler));
          });
          aAnswered = aAnswered || parser.got_some();
          if (ec) {
            aBody = std::move(parser.get().body());
            return ec;
          }
        }
        return {};
      };
      if (error_code ec = readUntil([&] { return parser.is_header_done(); })) return ec;
      if (ReadsBodyDirectly(parser)) {
        error_code ec = ReadBody(parser, aBody);
        if (ec) return ec;
        return TakeResponse(parser.get(), aBody, aResponse);
      }
      if (error_code ec = readUntil([&] { return parser.is_done(); })) return ec;
      auto& message = parser.get();
      // An interim answer (100 Continue) precedes the real one.
      if (IsInterim(message.result_int())) {
        aBody = std::move(message.body());
        continue;
      }
      RtcByteArray body = std::move(message.body());
      return TakeResponse(message, body, aResponse);
    }
  }

  static bool IsInterim(unsigned aStatus) { return aStatus >= 100 && aStatus < 200 && aStatus != 101; }

  // A final answer whose body has a length and is not done yet: its bytes
  // go from the socket straight into the body's memory, not through the
  // read buffer and the parser, which would copy each byte once more.
  static bool ReadsBodyDirectly(TResponseParser& aParser) {
    return !aParser.is_done() && !aParser.chunked() && static_cast<bool>(aParser.content_length()) &&
           !IsInterim(aParser.get().result_int());
  }

  // Reads the body of aParser's answer into aBody: what the read buffer holds
  // already, then the rest, each receive bounded by SocketTimeout.
  error_code ReadBody(TResponseParser& aParser, RtcByteArray& aBody) {
    aBody = std::move(aParser.get().body());
    const uint64_t length = *aParser.content_length();
    if (length > FSettings.MaxBodySize) return http::error::body_limit;
    const size_t size = static_cast<size_t>(length);
    aBody.resize(size);
    const size_t buffered = std::min(size, FBuffer.size());
    net::buffer_copy(net::buffer(aBody.data(), buffered), FBuffer.data());
    FBuffer.consume(buffered);
    for (size_t done = buffered; done < size;) {
      size_t got = 0;
      error_code ec = Run(FSettings.SocketTimeout, [&](auto aHandler) {
        FStream.async_read_some(net::buffer(aBody.data() + done, size - done),
                                [&got, handler = std::move(aHandler)](error_code aError, size_t aCount) mutable {
                                  got = aCount;
                                  handler(aError);
                                });
      });
      done += got;
      if (ec) return ec == net::error::eof ? http::error::partial_message : ec;
    }
    return {};
  }

  // Fills aResponse from a complete answer whose body is aBody.
  error_code TakeResponse(const TResponseParser::value_type& aHead, RtcByteArray& aBody, TRtcHttpResponse& aResponse) {
    aResponse.Status = aHead.result_int();
    for (const auto& field : aHead) aResponse.Headers.Add(AsStd(field.name_string()), AsStd(field.value()));
    aResponse.Body = std::move(aBody);
    aResponse.CloseConnection = !aHead.keep_alive();
    if (aResponse.CloseConnection) Disconnect();
    return {};
  }

  // Starts one operation and runs it to completion; the stream's expiry,
  // set here, closes the socket when the time is up.
  template <class Start>
  error_code Run(std::chrono::seconds aTimeout, Start&& aStart) {
    if (aTimeout.count() > 0) {
      FStream.expires_after(aTimeout);
    } else {
      FStream.expires_never();
    }
    error_code result = net::error::operation_aborted;
    aStart([&result](error_code aError, auto&&...) { result = aError; });
    FIo.restart();
    FIo.run();
    return result;
  }

  const TRtcHttpClientSettings FSettings;
  std::string FServerName;  // "host:port", for messages
  std::string FHostHeader;
  net::io_context FIo{1};
  beast::tcp_stream FStream{FIo};
  beast::flat_buffer FBuffer;
  bool FCounted = false;  // this connection is in the counters
};

TRtcHttpClient::TRtcHttpClient(TRtcHttpClientSettings aSettings)
    : FImpl(std::make_unique<Impl>(std::move(aSettings))) {}

TRtcHttpClient::~TRtcHttpClient() = default;

TRtcHttpResponse TRtcHttpClient::Send(const TRtcHttpRequest& aRequest) {
  TRtcHttpResponse response;
  FImpl->Send(aRequest, response);
  return response;
}
void TRtcHttpClient::Send(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
  FImpl->Send(aRequest, aResponse);
}
void TRtcHttpClient::Connect() {
  if (!FImpl->isConnected()) FImpl->Connect();
}
void TRtcHttpClient::Disconnect() { FImpl->Disconnect(); }
bool TRtcHttpClient::isConnected() const { return FImpl->isConnected(); }

}  // namespace hyfs
