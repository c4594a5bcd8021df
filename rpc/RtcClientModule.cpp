/*
 * Sends RTC function calls and raw transfer requests over HTTP and reads their answers. Without a
 * SecureKey, the session id travels in plain "sid" headers. With one, each request carries a
 * "seal" stamp (time, session id, sequence) and an encrypted body, and the answer's seal is opened
 * against the request's stamp nonce, which ties each answer to its request. Call runs SealCall,
 * the HTTP send and OpenCallAnswerInPlace in that order; SendSealed runs SealRequest, the send and
 * OpenAnswer for requests with their own bodies and chosen covered headers. Only the call-answer
 * paths replace the held session id.
 */
#include "rpc/RtcClientModule.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <type_traits>

#include "rpc/RtcPayload.h"
#include "rpc/RtcServerModule.h"

namespace hyfs {

namespace {

TRtcHttpClientSettings HttpSettings(const TRtcClientModuleSettings& aSettings) {
  // Only host, port and the two timeouts are copied; other HTTP client settings keep their
  // defaults.
  TRtcHttpClientSettings http;
  http.Host = aSettings.Host;
  http.Port = aSettings.Port;
  http.ConnectTimeout = aSettings.ConnectTimeout;
  http.SocketTimeout = aSettings.SocketTimeout;
  return http;
}

// The first line of a plain-text answer, for error messages.
std::string FirstLine(const RtcByteArray& aBody) {
  auto end = std::find(aBody.begin(), aBody.end(), '\n');
  // The line stops at the first newline or after 200 bytes, whichever comes first. A 500-byte body
  // without a newline gives its first 200 bytes, and "Bad\r\nx" gives "Bad\r".
  std::string line(aBody.begin(), std::min(end, aBody.begin() + std::min<size_t>(aBody.size(), 200)));
  return line;
}

}  // namespace

TRtcClientModule::TRtcClientModule(TRtcClientModuleSettings aSettings)
    : FSettings(std::move(aSettings)), FHttp(HttpSettings(FSettings)) {
  // An empty SecureKey leaves FKey unset, which selects the plain path in every method below.
  if (!FSettings.SecureKey.empty()) FKey.emplace(FSettings.SecureKey);
}

namespace {

// This counter is shared by every module in the process and is atomic, so sequence numbers never
// repeat across modules or threads. Pre-increment makes the first one 1.
std::atomic<uint64_t> gSequence{0};

ERtcExecuteError StatusError(const TRtcHttpResponse& aResponse) {
  return ERtcExecuteError("The server answered " + std::to_string(aResponse.Status) + ": " + FirstLine(aResponse.Body));
}

}  // namespace

TRtcStamp TRtcClientModule::NextStamp() {
  TRtcStamp stamp;
  // A WallClock set in the settings replaces the system clock's milliseconds since the epoch.
  stamp.Time = FSettings.WallClock ? FSettings.WallClock()
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
  stamp.SessionID = FSessionID;
  // A sequence number is drawn only once a session exists.
  if (!FSessionID.empty()) stamp.Sequence = ++gSequence;
  return stamp;
}

TRtcHttpRequest TRtcClientModule::SealCall(const TRtcFunctionInfo& aCall, TRtcNonce& aStampNonce) {
  TRtcValue callValue;
  callValue.NewFunction(aCall.FunctionName()) = aCall;
  const RtcByteArray payload = EncodePayload(callValue, FSettings.Compress);
  const std::string& path = FSettings.ModulePath;

  TRtcHttpRequest request;
  request.Method = "POST";
  request.Target = path;
  // When sealed, the stamp covers the module path and the body is sealed with associated data
  // derived from the stamp's nonce, so the body cannot be paired with another request's stamp.
  request.Headers.Set("Content-Type", FKey ? kRtcSealedMediaType : kRtcPlainMediaType);
  aStampNonce = TRtcNonce{};
  if (FKey) {
    request.Headers.Set("seal", RtcSealStamp(*FKey, RtcRequestAad(path), NextStamp(), aStampNonce));
    request.Body = RtcSeal(*FKey, RtcBodyAad(aStampNonce), payload.data(), payload.size());
  } else {
    if (!FSessionID.empty()) request.Headers.Set("sid", FSessionID);
    request.Body = payload;
  }
  return request;
}

namespace {

// The plain payload of an answer's body: opened in its buffer, or in a copy.
template <class Response>
TRtcValue OpenAnswerBody(const TRtcSealKey* aKey, const std::string& aModulePath, Response& aResponse,
                         const TRtcNonce& aStampNonce, std::string& aSid) {
  // A non-200 status throws with the status and the answer's first line before the body is read.
  if (aResponse.Status != 200) throw StatusError(aResponse);
  try {
    if (aKey == nullptr) {
      aSid = aResponse.Headers.Get("sid");
      return DecodePayload(aResponse.Body.data(), aResponse.Body.size());
    }
    TRtcNonce answerNonce;
    const TRtcStamp answer = RtcOpenStamp(*aKey, RtcResponseAad(aModulePath, aStampNonce),
                                          aResponse.Headers.Get("seal"), answerNonce);
    aSid = answer.SessionID;
    // A const response is opened into a copy; a mutable one is opened in its own buffer, which
    // avoids copying large answers.
    if constexpr (std::is_const_v<Response>) {
      const RtcByteArray opened = RtcOpen(*aKey, RtcBodyAad(answerNonce), aResponse.Body.data(), aResponse.Body.size());
      return DecodePayload(opened.data(), opened.size());
    } else {
      const std::span<const uint8_t> opened = RtcOpenInPlace(*aKey, RtcBodyAad(answerNonce), aResponse.Body);
      return DecodePayload(opened.data(), opened.size());
    }
  } catch (const ERtcExecuteError&) {
    throw;
  } catch (const Exception& e) {
    throw ERtcExecuteError("The answer could not be read: " + e.Message());
  }
}

}  // namespace

TRtcValue TRtcClientModule::OpenCallAnswer(const TRtcHttpResponse& aResponse, const TRtcNonce& aStampNonce) {
  std::string sid;
  TRtcValue result = OpenAnswerBody(Key(), FSettings.ModulePath, aResponse, aStampNonce, sid);
  // The session id is replaced only after the answer has opened, and it takes whatever the answer
  // gave, even an empty one.
  FSessionID = sid;
  return result;
}

TRtcValue TRtcClientModule::OpenCallAnswerInPlace(TRtcHttpResponse& aResponse, const TRtcNonce& aStampNonce) {
  std::string sid;
  TRtcValue result = OpenAnswerBody(Key(), FSettings.ModulePath, aResponse, aStampNonce, sid);
  FSessionID = sid;
  return result;
}

TRtcValue TRtcClientModule::Call(const TRtcFunctionInfo& aCall) {
  TRtcNonce stampNonce;
  const TRtcHttpRequest request = SealCall(aCall, stampNonce);
  // The answer lands in the FAnswer member, reused across calls, and is opened in place there.
  FHttp.Send(request, FAnswer);
  return OpenCallAnswerInPlace(FAnswer, stampNonce);
}

TRtcNonce TRtcClientModule::SealRequest(TRtcHttpRequest& aRequest, std::span<const std::string_view> aRequestFields) {
  TRtcNonce stampNonce{};
  if (!FKey) {
    if (!FSessionID.empty()) aRequest.Headers.Set("sid", FSessionID);
    return stampNonce;
  }
  // Any "sid" header is removed, so the session id travels only inside the stamp. The stamp covers
  // the path and the picked header fields.
  aRequest.Headers.Remove("sid");
  const std::string path = RtcTargetPath(aRequest.Target);
  aRequest.Headers.Set("seal", RtcSealStamp(*FKey, RtcRequestAad(path, RtcPickFields(aRequest.Headers, aRequestFields)),
                                            NextStamp(), stampNonce));
  if (!aRequest.Body.empty()) {
    // The body is encrypted in place with a fresh nonce. The nonce and tag travel as hex headers,
    // and the associated data binds the body to this request's stamp.
    const TRtcNonce bodyNonce = RtcNewNonce();
    const TRtcTag tag = RtcEncryptBytes(aRequest.Body, *FKey, RtcBodyAad(stampNonce), bodyNonce);
    aRequest.Headers.Set("bodyiv", RtcHexText(bodyNonce.data(), bodyNonce.size()));
    aRequest.Headers.Set("bodytag", RtcHexText(tag.data(), tag.size()));
  }
  return stampNonce;
}

void TRtcClientModule::OpenAnswer(TRtcHttpResponse& aResponse, std::string_view aPath, const TRtcNonce& aStampNonce,
                                  std::span<const std::string_view> aAnswerFields) {
  if (!FKey || (!aResponse.Headers.Has("seal") && aResponse.Headers.Has("exception"))) return;
  // A non-200 status throws before any seal is checked.
  if (aResponse.Status != 200) throw StatusError(aResponse);
  try {
    TRtcNonce answerNonce;
    (void)RtcOpenStamp(*FKey, RtcResponseAad(aPath, aStampNonce, RtcPickFields(aResponse.Headers, aAnswerFields)),
                       aResponse.Headers.Get("seal"), answerNonce);
    if (!aResponse.Body.empty()) {
      TRtcNonce bodyNonce;
      TRtcTag tag;
      // Both headers must decode to their exact sizes before the body is decrypted in place.
      if (!RtcFromHexText(aResponse.Headers.Get("bodyiv"), bodyNonce.data(), bodyNonce.size()) ||
          !RtcFromHexText(aResponse.Headers.Get("bodytag"), tag.data(), tag.size())) {
        throw ERtcExecuteError("The answer's body has no valid \"bodyiv\" and \"bodytag\" headers");
      }
      RtcDecryptBytes(aResponse.Body, *FKey, RtcBodyAad(answerNonce), bodyNonce, tag);
    }
  } catch (const ERtcExecuteError&) {
    throw;
  } catch (const Exception& e) {
    throw ERtcExecuteError("The answer could not be read: " + e.Message());
  }
}

TRtcHttpResponse TRtcClientModule::SendSealed(TRtcHttpRequest aRequest,
                                              std::span<const std::string_view> aRequestFields,
                                              std::span<const std::string_view> aAnswerFields) {
  // The request is taken by value because sealing rewrites its headers and encrypts its body. The
  // path is derived again from the target for checking the answer.
  const TRtcNonce stampNonce = SealRequest(aRequest, aRequestFields);
  TRtcHttpResponse response = FHttp.Send(aRequest);
  OpenAnswer(response, RtcTargetPath(aRequest.Target), stampNonce, aAnswerFields);
  return response;
}

}  // namespace hyfs
