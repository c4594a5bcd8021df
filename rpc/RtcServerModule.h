// The remote-function module: answers sealed function calls posted to its
// path, keeps the callers' sessions and runs the functions of a group.
//
// A call is one POST to the module path whose body is a FunctionCall value
// (docs/protocol.md). With a secure key set, the module opens the call's
// "seal" header (its time, sequence number and session), refuses it when its
// time is more than 300 s off or it was taken before (rpc/RtcReplay.h),
// opens and decodes the body, runs the group's before-execute event, the
// function and the after-execute event on the calling pool thread, and
// answers the result sealed the same way. An exception that leaves any of the
// three becomes the error value "<message> (<class name>)".
//
// Sessions: a call that names no live session runs in a provisional session
// that ends with it, unless the function keeps it (TRtcConnection::
// KeepSession, what a successful logon does). So only a kept session takes
// room: at most MaxSessions live at once; they expire SessionTimeout after
// their last use, removed by a sweep once a second; a lookup is one hash
// probe. A request that names no live session in which someone is logged on
// (TRtcServerModuleSettings::LoggedOn) is held to MaxUntrustedBody bytes of
// body, MaxUntrustedValue bytes of inflated value and as many of decoded
// values.
//
// Replay (rpc/RtcReplay.h): a request that names no live session is refused
// when it is stamped before the module started, and its nonce is counted to
// the request's source address, which may hold a sixteenth of the nonces.
// Which calls keep their nonce, and when, the settings may say
// (TRtcServerModuleSettings::SessionlessNonce); the nonces of the calls that
// made a session are also kept in a file (TRtcNonceJournal) and restored at
// the next start.
//
// The provider of another path (the HTTP file transfer) seals its requests
// and answers with the same stamps, sessions and replay rules through
// OpenRequest, TakeRequest and SealAnswer.
//
// Clocks are injectable for tests. Thread-safety: HandleRequest runs on many
// pool threads at once. Sessions and the session table are internally
// locked; the function group must not change once the module serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Exceptions.h"
#include "base/Mutex.h"
#include "rpc/RtcHttp.h"
#include "rpc/RtcReplay.h"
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

  // The sequence numbers of the messages taken in this session (RFC 4303's
  // window): whether aSequence is still new, and taking it (false, changing
  // nothing, when it is not new).
  bool IsNewSequence(uint64_t aSequence) const;
  bool AcceptSequence(uint64_t aSequence);

 private:
  const std::string FID;
  mutable TMutex FLock;
  TRtcRecord FValues GUARDED_BY(FLock);
  TRtcSequenceWindow FSequence GUARDED_BY(FLock);
};

// What a remote function sees of its call.
class TRtcConnection {
 public:
  // Takes the call's nonce, from the reserve when asked (TRtcReplayGuard::
  // AcceptNonce); throws as that does.
  using TNonceTaker = std::function<void(bool aReserve)>;

  TRtcConnection(const TRtcHttpRequest& aRequest, std::shared_ptr<TRtcSession> aSession, bool aProvisional = false,
                 TNonceTaker aNonceTaker = nullptr)
      : FRequest(aRequest),
        FSession(std::move(aSession)),
        FProvisional(aProvisional),
        FNonceTaker(std::move(aNonceTaker)) {}

  // The caller's session; never null during a call. A call that named no
  // live session runs in a provisional one, which ends with the call.
  TRtcSession* Session() const { return FSession.get(); }
  bool Provisional() const { return FProvisional; }
  // Keeps a provisional session after the call: the answer names it and
  // later calls may. What a successful logon does; no effect otherwise.
  void KeepSession() { FKeep = true; }
  bool KeepRequested() const { return FKeep; }
  const TRtcHttpRequest& Request() const { return FRequest; }
  uint16_t LocalPort() const { return FRequest.LocalPort; }
  const std::string& PeerAddress() const { return FRequest.PeerAddress; }

  // For a call that takes its own nonce (TRtcNonceUse::InCall): takes it,
  // from the reserve of the nonce memory with aReserve. False when it cannot
  // be taken (a replay, the memory full): the call is then answered with
  // that refusal (400, 503) in place of its result, and the function must
  // act no further. True at once for any other call.
  bool TakeNonce(bool aReserve);
  // The refusal TakeNonce met: its HTTP status, or 0.
  unsigned RefusalStatus() const { return FRefusalStatus; }
  const std::string& RefusalReason() const { return FRefusalReason; }

 private:
  const TRtcHttpRequest& FRequest;
  std::shared_ptr<TRtcSession> FSession;
  const bool FProvisional;
  bool FKeep = false;
  TNonceTaker FNonceTaker;
  unsigned FRefusalStatus = 0;
  std::string FRefusalReason;
};

using TRtcFunctionEvent = std::function<void(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result)>;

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

// When the nonce of a sealed call that names no live session is taken.
enum class TRtcNonceUse {
  Before,  // before the call runs
  InCall,  // by the function, before it acts (TRtcConnection::TakeNonce)
  Never,   // never: the call changes nothing and answers nothing a replay
           // could misuse, so it may run again
};

constexpr std::string_view kRtcSealedMediaType = "application/x-hyfs-rpc";
constexpr std::string_view kRtcPlainMediaType = "application/x-hyfs-rpc-plain";

struct TRtcServerModuleSettings {
  std::string ModulePath = "/TEST";
  std::string SecureKey;         // empty: bodies travel plain
  bool ForceEncryption = false;  // refuse plain calls with 403
  bool Compress = false;
  std::chrono::seconds SessionTimeout{600};
  // Live sessions at most; a logon beyond answers an error value.
  size_t MaxSessions = 100000;
  // A request that names no live session, or one in which nobody is logged
  // on: at most this much body, and a value that inflates to at most
  // MaxUntrustedValue bytes and decodes to values that hold at most as many
  // (TRtcDecodeLimit).
  uint64_t MaxUntrustedBody = 64 * 1024;
  size_t MaxUntrustedValue = 1024 * 1024;
  // Whether someone is logged on in a live session, which its requests'
  // limits depend on; null: in every live session (one is made only by a
  // logon). Called on pool threads; must be thread-safe.
  std::function<bool(const TRtcSession&)> LoggedOn;
  // Nonces of session-less requests remembered at once (rpc/RtcReplay.h).
  size_t MaxRememberedNonces = kRtcMaxRememberedNonces;
  // When the nonce of a sealed call that names no live session is taken;
  // null: Before, for every call. Called on pool threads; must not throw.
  std::function<TRtcNonceUse(const TRtcFunctionInfo&)> SessionlessNonce;
  // The folder (a descriptor the module duplicates) and name of the file
  // that keeps the nonces of the calls that made a session
  // (TRtcNonceJournal); -1: none is kept.
  int JournalFolder = -1;
  std::string JournalName;
};

// A sealed request whose stamp opened (TRtcServerModule::OpenRequest).
struct TRtcOpenedRequest {
  TRtcStamp Stamp;
  TRtcNonce Nonce{};                     // the stamp's nonce
  std::shared_ptr<TRtcSession> Session;  // the live session it names, or null
};

class TRtcServerModule : public IRtcHttpProvider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // aGroup is not owned and must outlive the module. aWallClock (milliseconds
  // since 1970 UTC) is what stamps are checked against. Throws as
  // TRtcNonceJournal does when the settings name a journal it cannot open.
  TRtcServerModule(TRtcServerModuleSettings aSettings, const TRtcFunctionGroup& aGroup, Clock aClock = nullptr,
                   TRtcReplayGuard::WallClock aWallClock = nullptr);
  // Stops the sweep and closes every session (OnSessionClose for each).
  ~TRtcServerModule() override;
  TRtcServerModule(const TRtcServerModule&) = delete;
  TRtcServerModule& operator=(const TRtcServerModule&) = delete;

  // Session events, on the thread of the call that opens the session, or of
  // the sweep that closes it. Set before serving.
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionOpen;
  std::function<void(const std::shared_ptr<TRtcSession>&)> OnSessionClose;

  bool CheckRequest(const TRtcHttpRequest& aHead) override;
  uint64_t MaxRequestBody(const TRtcHttpRequest& aHead) override;
  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override;

  // The sealing key, or null when bodies travel plain.
  const TRtcSealKey* Key() const { return FKey ? &*FKey : nullptr; }
  // Opens the "seal" header aSeal of a request to aPath that covers aFields
  // and checks it: its time, and that it was not taken before. Throws
  // ERtcSealError (does not open) or ERtcReplayError (clock, replay). Only
  // with a key.
  // With aNoteOn, the opened stamp is left on that request (its
  // ProviderNote) or taken from it, when an earlier open of the same "seal"
  // text to the same path and fields left it there: a stamp opens to the same
  // time, sequence, session and nonce every time, so only the checks are done
  // again.
  TRtcOpenedRequest OpenRequest(std::string_view aPath, const TRtcSealedFields& aFields, std::string_view aSeal,
                                const TRtcHttpRequest* aNoteOn = nullptr);
  // Takes an opened request once the rest of it (its body) authenticated:
  // the session's sequence number, or, naming no live session, its nonce,
  // counted to the source of aPeerAddress (TRtcHttpRequest::PeerAddress).
  // Throws ERtcReplayError when it was taken meanwhile, ERtcBusyError when
  // no more nonces can be remembered now, in all or for that source.
  void TakeRequest(const TRtcOpenedRequest& aRequest, std::string_view aPeerAddress);
  // The "seal" header of an answer covering aFields in session aSid (empty:
  // none) to the request whose stamp nonce is aRequestNonce; aNonce receives
  // the answer stamp's nonce, which its body is bound to.
  std::string SealAnswer(std::string_view aPath, const TRtcNonce& aRequestNonce, const TRtcSealedFields& aFields,
                         const std::string& aSid, TRtcNonce& aNonce);
  // The same with the answer stamp's nonce drawn by the caller (RtcNewNonce),
  // for a body enciphered, bound to it, before the stamp is sealed.
  std::string SealAnswerWithNonce(std::string_view aPath, const TRtcNonce& aRequestNonce,
                                  const TRtcSealedFields& aFields, const std::string& aSid, const TRtcNonce& aNonce);
  // The body limit of a request that names a live session in which someone
  // is logged on through its seal (or, without a key, its "sid" header) and
  // is new: none of the module's; any other: MaxUntrustedBody. Marks aHead
  // InSession accordingly.
  uint64_t BodyLimit(std::string_view aPath, const TRtcSealedFields& aFields, const TRtcHttpRequest& aHead);

  // Whether aSession (may be null) is one in which someone is logged on
  // (TRtcServerModuleSettings::LoggedOn): its requests have the full limits.
  bool LoggedOn(const TRtcSession* aSession) const;
  // A live session by ID (compared without regard to case), or null.
  std::shared_ptr<TRtcSession> FindSession(std::string_view aID);
  // Counts a use of the live session aID now, as a call does: the plain HTTP
  // requests that work in a caller's session keep it alive too.
  void TouchSession(std::string_view aID);
  // Closes the sessions unused for SessionTimeout. The sweep runs it once a
  // second.
  void ExpireSessions();
  size_t SessionCount() const;
  const TRtcServerModuleSettings& Settings() const { return FSettings; }
  TRtcReplayGuard& ReplayGuard() { return FReplay; }

 private:
  // A stamp MaxRequestBody opened, noted on its request for HandleRequest.
  struct TOpenedStamp : TRtcProviderNote {
    TOpenedStamp(const TRtcServerModule* aModule, std::string aAad, std::string aSeal, TRtcStamp aStamp,
                 const TRtcNonce& aNonce)
        : Module(aModule), Aad(std::move(aAad)), Seal(std::move(aSeal)), Stamp(std::move(aStamp)), Nonce(aNonce) {}
    const TRtcServerModule* Module;
    std::string Aad;
    std::string Seal;
    TRtcStamp Stamp;
    TRtcNonce Nonce;
  };
  uint64_t Limit(std::string_view aPath, const TRtcSealedFields& aFields, const TRtcHttpRequest& aHead, bool aNote);

  struct TSessionEntry {
    std::shared_ptr<TRtcSession> Session;
    std::chrono::steady_clock::time_point LastUse;
    int ActiveCalls = 0;  // calls running in the session; such a session never expires
  };
  // Whether the entry has passed its time.
  bool Expired(const TSessionEntry& aEntry, std::chrono::steady_clock::time_point aNow) const REQUIRES(FSessionsLock);
  // Marks the live session in use until ReleaseSession; null when it is not
  // live any more.
  std::shared_ptr<TRtcSession> AcquireSession(const std::string& aID);
  void ReleaseSession(const TRtcSession& aSession);
  // Adds a provisional session that its call kept; throws ERtcExecuteError
  // when MaxSessions are live.
  void KeepSession(const std::shared_ptr<TRtcSession>& aSession);
  // Counts a removed session out and fires OnSessionClose.
  void CloseSession(TSessionEntry& aEntry);
  void SweepLoop();
  std::chrono::steady_clock::time_point Now() const;

  const TRtcServerModuleSettings FSettings;
  const TRtcFunctionGroup& FGroup;
  const Clock FClock;
  std::optional<TRtcSealKey> FKey;
  TRtcReplayGuard FReplay;
  std::unique_ptr<TRtcNonceJournal> FJournal;  // null: none is kept

  mutable TMutex FSessionsLock;
  // Looked up by a string_view, so a key needs no string of its own.
  struct TIDHash {
    using is_transparent = void;
    size_t operator()(std::string_view aID) const { return std::hash<std::string_view>{}(aID); }
  };
  std::unordered_map<std::string, TSessionEntry, TIDHash, std::equal_to<>> FSessions
      GUARDED_BY(FSessionsLock);  // keys upper-case

  TMutex FSweepLock;
  std::condition_variable FSweepWake;
  bool FStopping GUARDED_BY(FSweepLock) = false;
  std::thread FSweeper;
};

}  // namespace hyfs
