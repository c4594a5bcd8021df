// The client side of remote functions: posts calls to a module path and
// answers their results, keeping the session the server names.
//
// Not thread-safe: one thread at a time per client module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/RtcHttpClient.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcValue.h"

namespace hyfs {

struct TRtcClientModuleSettings {
  std::string Host = "127.0.0.1";
  uint16_t Port = 8080;
  std::string ModulePath = "/TEST";
  std::string SecureKey;   // sealing key text; empty sends plain bodies
  bool Compress = true;
  std::chrono::seconds ConnectTimeout{10};
  std::chrono::seconds SocketTimeout{120};
};

class TRtcClientModule {
 public:
  explicit TRtcClientModule(TRtcClientModuleSettings aSettings);

  // Calls a remote function and answers its result; an error value comes back
  // as a value of kind Exception. Throws EInOutError when the server cannot be
  // reached, and ERtcExecuteError when it answers anything but a result
  // (a status other than 200, or a body that does not open or decode).
  TRtcValue Call(const TRtcFunctionInfo& aCall);

  // The session the last answer named; empty before the first call.
  const std::string& SessionID() const { return FSessionID; }
  void SetSessionID(std::string aID) { FSessionID = std::move(aID); }
  TRtcHttpClient& Http() { return FHttp; }

 private:
  const TRtcClientModuleSettings FSettings;
  std::optional<TRtcSealKey> FKey;
  TRtcHttpClient FHttp;
  std::string FSessionID;
};

}  // namespace hyfs
