// The client side of remote functions: posts calls to a module path and
// answers their results, keeping the session the server names.
//
// With a key, every request carries a sealed stamp (rpc/RtcSeal.h): the
// clock time and, in a session, a sequence number. Sequence numbers come from
// one counter of the process, so clients that share a session (SetSessionID)
// never send the same number twice.
//
// Not thread-safe: one thread at a time per client module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/RtcHttpClient.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcValue.h"

namespace hyfs {

struct TRtcClientModuleSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = 8080;
  std::string ModulePath = "/TEST";
  std::string SecureKey;  // sealing key text; empty sends plain bodies
  bool Compress = true;
  std::chrono::seconds ConnectTimeout{10};
  std::chrono::seconds SocketTimeout{120};
  // Milliseconds since 1970 UTC for the stamps; the system clock when unset.
  std::function<int64_t()> WallClock;
};

class TRtcClientModule {
 public:
  explicit TRtcClientModule(TRtcClientModuleSettings aSettings);

  // Calls a remote function and answers its result; an error value comes back
  // as a value of kind Exception. Throws EInOutError when the server cannot be
  // reached, and ERtcExecuteError when it answers anything but a result
  // (a status other than 200, or a body that does not open or decode).
  TRtcValue Call(const TRtcFunctionInfo& aCall);
  // Call's two halves: the sealed request of a call in this client's
  // session (aStampNonce receives its stamp's nonce), and the result of the
  // answer to it, which also takes the session the answer names.
  TRtcHttpRequest SealCall(const TRtcFunctionInfo& aCall, TRtcNonce& aStampNonce);
  TRtcValue OpenCallAnswer(const TRtcHttpResponse& aResponse, const TRtcNonce& aStampNonce);
  // The same, opening the sealed body in its own buffer instead of a copy:
  // aResponse.Body holds the plain payload afterwards (or, when it did not
  // authenticate, wiped bytes).
  TRtcValue OpenCallAnswerInPlace(TRtcHttpResponse& aResponse, const TRtcNonce& aStampNonce);

  // Sends a plain HTTP request to a provider's path in this client's session,
  // sealed as "HTTP file transfer" in docs/protocol.md says: a stamp over the
  // headers named in aRequestFields, the body enciphered ("bodyiv",
  // "bodytag"). Answers the response with its body deciphered, after checking
  // that its stamp covers the headers named in aAnswerFields and answers this
  // request. Throws EInOutError when the server cannot be reached and
  // ERtcExecuteError when the answer does not authenticate (an answer with no
  // "seal" but an "exception" header comes back as it is: the service could
  // not open the request). Without a key, sends the session in "sid" and the
  // body plain.
  TRtcHttpResponse SendSealed(TRtcHttpRequest aRequest, std::span<const std::string_view> aRequestFields,
                              std::span<const std::string_view> aAnswerFields);
  // SendSealed's two halves: sealing a request in place, which answers its
  // stamp's nonce, and checking and deciphering the answer to it.
  TRtcNonce SealRequest(TRtcHttpRequest& aRequest, std::span<const std::string_view> aRequestFields);
  void OpenAnswer(TRtcHttpResponse& aResponse, std::string_view aPath, const TRtcNonce& aStampNonce,
                  std::span<const std::string_view> aAnswerFields);

  // The stamp the next request carries (a new sequence number in a session).
  TRtcStamp NextStamp();
  const TRtcSealKey* Key() const { return FKey ? &*FKey : nullptr; }

  // The session the last answer named; empty before the first call.
  const std::string& SessionID() const { return FSessionID; }
  void SetSessionID(std::string aID) { FSessionID = std::move(aID); }
  TRtcHttpClient& Http() { return FHttp; }

 private:
  const TRtcClientModuleSettings FSettings;
  std::optional<TRtcSealKey> FKey;
  TRtcHttpClient FHttp;
  std::string FSessionID;
  // The answer of the last Call: its body's buffer receives the next one.
  TRtcHttpResponse FAnswer;
};

}  // namespace hyfs
