// A blocking HTTP/1.1 client over one kept-alive connection, for the
// remote-function client, the management-server client, tests and
// benchmarks.
//
// Not thread-safe: one thread at a time per client. Use one client per
// concurrent caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "rpc/RtcHttp.h"

namespace hyfs {

struct TRtcHttpClientSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = 80;
  std::chrono::seconds ConnectTimeout{10};
  std::chrono::seconds SocketTimeout{120};  // each send and receive
  size_t MaxBodySize = 256u * 1024 * 1024;
};

class TRtcHttpClient {
 public:
  explicit TRtcHttpClient(TRtcHttpClientSettings aSettings);
  ~TRtcHttpClient();
  TRtcHttpClient(const TRtcHttpClient&) = delete;
  TRtcHttpClient& operator=(const TRtcHttpClient&) = delete;

  // Sends the request (Method, Target, Headers, Body; Host and
  // Content-Length are added) and answers the response with its whole body.
  // Connects when not connected; when a kept-alive connection turns out to be
  // closed by the server before any answer byte, reconnects once and resends.
  // Throws EInOutError when the server cannot be reached or the exchange
  // fails or times out (the message says which: "connect", "timed out", ...).
  TRtcHttpResponse Send(const TRtcHttpRequest& aRequest);
  // The same into aResponse, whose body's memory is reused for the answer's
  // body: a caller that sends request after request with one response keeps
  // one buffer for all their bodies, instead of a fresh one (faulted in page
  // by page) for each. The rest of aResponse is replaced.
  void Send(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse);
  // Opens the connection now, within ConnectTimeout, when it is not open.
  // Throws EInOutError as Send does when the server cannot be reached.
  void Connect();
  void Disconnect();
  bool isConnected() const;

 private:
  class Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace hyfs
