#include "rpc/RtcClientModule.h"

#include <algorithm>

#include "rpc/RtcPayload.h"
#include "rpc/RtcServerModule.h"

namespace hyfs {

namespace {

TRtcHttpClientSettings HttpSettings(const TRtcClientModuleSettings& aSettings) {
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
  std::string line(aBody.begin(), std::min(end, aBody.begin() + std::min<size_t>(aBody.size(), 200)));
  return line;
}

}  // namespace

TRtcClientModule::TRtcClientModule(TRtcClientModuleSettings aSettings)
    : FSettings(std::move(aSettings)), FHttp(HttpSettings(FSettings)) {
  if (!FSettings.SecureKey.empty()) FKey.emplace(FSettings.SecureKey);
}

TRtcValue TRtcClientModule::Call(const TRtcFunctionInfo& aCall) {
  TRtcValue callValue;
  callValue.NewFunction(aCall.FunctionName()) = aCall;
  const RtcByteArray payload = EncodePayload(callValue, FSettings.Compress);

  TRtcHttpRequest request;
  request.Method = "POST";
  request.Target = FSettings.ModulePath;
  request.Headers.Set("Content-Type", FKey ? kRtcSealedMediaType : kRtcPlainMediaType);
  if (!FSessionID.empty()) request.Headers.Set("sid", FSessionID);
  if (FKey) {
    request.Body =
        RtcSeal(*FKey, RtcRequestAad(FSettings.ModulePath, FSessionID), payload.data(), payload.size());
  } else {
    request.Body = payload;
  }

  const TRtcHttpResponse response = FHttp.Send(request);
  if (response.Status != 200) {
    throw ERtcExecuteError("The server answered " + std::to_string(response.Status) + ": " +
                           FirstLine(response.Body));
  }
  const std::string sid = response.Headers.Get("sid");
  try {
    TRtcValue result;
    if (FKey) {
      uint8_t nonce[kRtcNonceSize];
      std::copy_n(request.Body.data(), kRtcNonceSize, nonce);
      const RtcByteArray opened = RtcOpen(*FKey, RtcResponseAad(FSettings.ModulePath, sid, nonce),
                                          response.Body.data(), response.Body.size());
      result = DecodePayload(opened.data(), opened.size());
    } else {
      result = DecodePayload(response.Body.data(), response.Body.size());
    }
    FSessionID = sid;
    return result;
  } catch (const ERtcExecuteError&) {
    throw;
  } catch (const Exception& e) {
    throw ERtcExecuteError("The answer could not be read: " + e.Message());
  }
}

}  // namespace hyfs
