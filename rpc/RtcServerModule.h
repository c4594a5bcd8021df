// The remote-function module: answers sealed function calls posted to its
// path, keeps the callers' sessions and runs the functions of a group.
//
// A call is one POST to the module path whose body is a FunctionCall value
// (docs/protocol.md). The module opens the body (AES-256-GCM when a secure key
// is set), decodes it, finds or makes the caller's session, runs the group's
// before-execute event, the function and the after-execute event on the
// calling pool thread, and answers the result sealed the same way. An
// exception that leaves any of the three becomes the error value
// "<message> (<class name>)".
//
// Sessions are made for a call that authenticated and named no session, or
// one that has expired; they expire SessionTimeout after their last use. The
// clock is injectable for tests.
//
// Thread-safety: HandleRequest runs on many pool threads at once. Sessions
// and the session table are internally locked; the function group must not
// change once the module serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Exceptions.h"
#include "rpc/RtcHttp.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcValue.h"

namespace hyfs {

// The named values of one caller's session. All members are thread-safe.
class TRtcSession {
 public:
  explicit TRtcSession(std::string aID) : FID(std::move(aID)) {}
  TRtcSession(const TRtcSession&) = delete;
  TRtcSession& operator=(const TRtcSession&) = delete;

  const std::string& ID() const { return FID; }

  // A copy of the value; null when absent.
  TRtcValue Value(std::string_view aName) const;
  void SetValue(std::string_view aName, TRtcValue aValue);
  std::string asString(std::string_view aName) const { return Value(aName).asString(); }
  bool asBoolean(std::string_view aName) const { return Value(aName).asBoolean(); }
  void SetString(std::string_view aName, std::string aValue);
  void SetBoolean(std::string_view aName, bool aValue);
  void SetInteger(std::string_view aName, int32_t aValue);

 private:
  const std::string FID;
  mutable std::mutex FLock;
  TRtcRecord FValues;  // GUARDED_BY(FLock)
};

// What a remote function sees of its call.
class TRtcConnection {
 public:
  TRtcConnection(const TRtcHttpRequest& aRequest, std::shared_ptr<TRtcSession> aSession)
      : FRequest(aRequest), FSession(std::move(aSession)) {}

  // The caller's session; never null during a call.
  TRtcSession* Session() const { return FSession.get(); }
  const TRtcHttpRequest& Request() const { return FRequest; }
  uint16_t LocalPort() const { return FRequest.LocalPort; }
  const std::string& PeerAddress() const { return FRequest.PeerAddress; }

 private:
  const TRtcHttpRequest& FRequest;
  std::shared_ptr<TRtcSession> FSession;
};

using TRtcFunctionEvent =
    std::function<void(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result)>;

// The functions a module offers, found by name without regard to ASCII case.
class TRtcFunctionGroup {
 public:
  // Run before every function; an exception fails the call and the function
  // does not run.
  TRtcFunctionEvent OnBeforeExecute;
  TRtcFunctionEvent OnAfterExecute;

  // Adds a function; a name already registered (in any case) is replaced.
  void RegisterFunction(std::string aName, TRtcFunctionEvent aHandler);
  bool HasFunction(std::string_view aName) const;
  size_t Count() const { return FFunctions.size(); }

  // Runs one call: before-execute, the function, after-execute. Any
  // exception, an unknown function included, leaves Result as the error value
  // "<message> (<class name>)".
  void Execute(TRtcConnection& aSender, const TRtcFunctionInfo& aCall, TRtcValue& aResult) const;

 private:
  std::vector<std::pair<std::string, TRtcFunctionEvent>> FFunctions;
};

// Result := the error value "<message> (<class name>)" of aError.
void RtcSetResultException(TRtcValue& aResult, const std::exception& aError);

constexpr std::string_view kRtcSealedMediaType = "application/x-hyfs-rpc";
constexpr std::string_view kRtcPlainMediaType = "application/x-hyfs-rpc-plain";

struct TRtcServerModuleSettings {
  std::string ModulePath = "/TEST";
  std::string SecureKey;          // empty: bodies travel plain
  bool ForceEncryption = false;   // refuse plain calls with 403
  bool Compress = false;
  std::chrono::seconds SessionTimeout{600};
};

class TRtcServerModule : public IRtcHttpProvider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // aGroup is not owned and must outlive the module.
  TRtcServerModule(TRtcServerModuleSettings aSettings, const TRtcFunctionGroup& aGroup,
                   Clock aClock = nullptr);
  // Closes every session (OnSessionClose for each).
  ~TRtcServerModule() override;
  TRtcServerModule(const TRtcServerModule&) = delete;
  TRtcServerModule& operator=(const TRtcServerModule&) = delete;

  // Session events, on the thread of the call that opens the session, or of
  // the sweep that closes it. Set before serving.
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionOpen;
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionClose;

  bool CheckRequest(const TRtcHttpRequest& aHead) override;
  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override;

  // A live session by ID (compared without regard to case), or null.
  std::shared_ptr<TRtcSession> FindSession(std::string_view aID);
  // Counts a use of the live session aID now, as a call does: the plain HTTP
  // requests that work in a caller's session keep it alive too.
  void TouchSession(std::string_view aID);
  // Closes the sessions unused for SessionTimeout. Calls run it too, at most
  // once a second.
  void ExpireSessions();
  size_t SessionCount() const;
  const TRtcServerModuleSettings& Settings() const { return FSettings; }

 private:
  struct TSessionEntry {
    std::shared_ptr<TRtcSession> Session;
    std::chrono::steady_clock::time_point LastUse;
    int ActiveCalls = 0;  // calls running in the session; such a session never expires
  };
  // The live session aID names, or a new one; marks it in use until
  // ReleaseSession. Fires the open and close events outside the lock.
  std::shared_ptr<TRtcSession> AcquireSession(const std::string& aID);
  void ReleaseSession(const TRtcSession& aSession);
  // REQUIRES: FSessionsLock held. Removes and answers the expired sessions.
  std::vector<TSessionEntry> TakeExpired(std::chrono::steady_clock::time_point aNow);
  // Counts a removed session out and fires OnSessionClose.
  void CloseSession(TSessionEntry& aEntry);
  std::chrono::steady_clock::time_point Now() const;

  const TRtcServerModuleSettings FSettings;
  const TRtcFunctionGroup& FGroup;
  const Clock FClock;
  std::optional<TRtcSealKey> FKey;

  mutable std::mutex FSessionsLock;
  std::map<std::string, TSessionEntry> FSessions;  // GUARDED_BY(FSessionsLock); keys upper-case
  std::chrono::steady_clock::time_point FLastSweep;  // GUARDED_BY(FSessionsLock)
};

}  // namespace hyfs
