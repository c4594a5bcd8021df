// HTTP messages as the remote-function layer's server, providers and client
// see them: whole requests and answers with their headers and bodies, and no
// socket in them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/RtcValue.h"

namespace hyfs {

// Header fields in the order they were set; names compare without regard to
// ASCII case.
class TRtcHttpHeaders {
 public:
  // The first field of that name, or nullptr.
  const std::string* Find(std::string_view aName) const;
  // The first field's value, or aDefault.
  std::string Get(std::string_view aName, std::string_view aDefault = {}) const;
  bool Has(std::string_view aName) const { return Find(aName) != nullptr; }
  // Replaces the first field of that name, or appends one.
  void Set(std::string_view aName, std::string_view aValue);
  // Appends a field even when one of that name exists, as a received message
  // may repeat a field.
  void Add(std::string_view aName, std::string_view aValue);
  // Removes every field of that name.
  void Remove(std::string_view aName);
  // Removes every field, keeping the room they took for the next ones.
  void Clear() { FFields.clear(); }
  size_t Count() const { return FFields.size(); }
  const std::pair<std::string, std::string>& operator[](size_t aIndex) const { return FFields.at(aIndex); }

 private:
  std::vector<std::pair<std::string, std::string>> FFields;
};

// A provider's own note on a request (TRtcHttpRequest::ProviderNote); each
// provider derives its own and reads only those it recognises.
struct TRtcProviderNote {
  virtual ~TRtcProviderNote() = default;
};

struct TRtcHttpRequest {
  std::string Method;
  std::string Target;  // as the request line has it
  std::string Path;    // Target without "scheme://host" in front and without the query
  std::string Query;   // the part after "?", without it
  TRtcHttpHeaders Headers;
  RtcByteArray Body;
  std::string PeerAddress;  // the client's address, as text
  uint16_t LocalPort = 0;   // the server port the request came in on
  // Set by the server while a provider handles the request: takes aBytes
  // the provider is about to hold for it beyond its body (an inflated
  // payload) from the server's body budget, under the same bounds as the
  // body (all requests, and this source address); false, taking nothing,
  // when they do not fit. What was taken goes back once the request has
  // been answered. Called on the handling thread only.
  std::function<bool(uint64_t)> ChargeMemory;
  // What the provider learned from the head while it sized the body
  // (MaxRequestBody), left for its own HandleRequest of the same request so
  // the work is not done twice; the server drops it with the request. Only
  // the provider that set it reads it, on the request's own strand.
  mutable std::shared_ptr<const TRtcProviderNote> ProviderNote;
  // Set by the provider while it sizes the body (MaxRequestBody) when the
  // request belongs to a session in which someone is logged on. Until then
  // the server holds the request to the bounds of one that does not: a
  // total time, and it may be closed to make room for another connection.
  mutable bool InSession = false;
};

struct TRtcHttpResponse {
  unsigned Status = 200;
  TRtcHttpHeaders Headers;  // the server sets Content-Length itself
  RtcByteArray Body;
  // A body sent in chunks instead of Body: the server sends ContentLength
  // bytes, calling BodySource for each chunk with a buffer and its size; the
  // source answers how many bytes it wrote, and 0 before the end closes the
  // connection. Runs on a pool thread and may block.
  std::function<size_t(uint8_t*, size_t)> BodySource;
  uint64_t ContentLength = 0;
  // Close the connection after this answer.
  bool CloseConnection = false;
};

// A handler of plain HTTP requests, chosen by the server per request.
// Providers are shared by all connections: they must be thread-safe.
class IRtcHttpProvider {
 public:
  virtual ~IRtcHttpProvider() = default;
  // Whether this provider answers a request with this head; Body is still
  // empty. The first provider (in the order they were added) that accepts
  // answers the request.
  virtual bool CheckRequest(const TRtcHttpRequest& aHead) = 0;
  // The largest body the provider takes for a request with this head, asked
  // after CheckRequest accepted it and before any body byte is read; the
  // server reads at most the smaller of this and its own MaxBodySize, and
  // answers 413 to a larger body. So a provider can hold requests it cannot
  // yet trust (no logged-on session) to a small body. A provider that places
  // the request in a logged-on session sets aHead.InSession here.
  virtual uint64_t MaxRequestBody(const TRtcHttpRequest& /*aHead*/) { return UINT64_MAX; }
  // Answers the complete request. Runs on a pool thread and may block.
  virtual void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) = 0;
};

// The process-wide counters of the HTTP layer, for status pages.
struct TRtcCounters {
  std::atomic<int64_t> TotalConnectionCount{0};        // open connections, both sides
  std::atomic<int64_t> TotalServerConnectionCount{0};  // open connections accepted by servers
  std::atomic<int64_t> TotalClientConnectionCount{0};  // open connections made by clients
  std::atomic<int64_t> TotalSessionsCount{0};          // live remote-function sessions
  std::atomic<int64_t> TotalSessionsLocked{0};         // sessions a call is using now
  std::atomic<int64_t> TotalSessionsUnlocked{0};       // sessions no call is using
};
TRtcCounters& RtcCounters();

// The path of a request target: a leading "scheme://host[:port]" is dropped,
// then everything from "?" on. "http://h:1/TEST?x" gives "/TEST".
std::string RtcTargetPath(std::string_view aTarget, std::string* aQuery = nullptr);

}  // namespace hyfs
