/*
 * Builds the file service's remote-function server and carries each call through it. The
 * constructor turns the channel settings into HTTP and module settings and registers the handlers
 * in FFuncGroup. It builds the remote-function module, with a logon-nonce journal in the settings
 * folder when encrypting, and puts it and the HTTP transfer provider on one HTTP server, with the
 * TCP file server beside them. Before a function runs, FuncGroupBeforeExecute lets only
 * getversioninfo and logon through without a session user. Most handlers then go through
 * RunGuarded, which reads the operations pointer and turns an exception into the error result.
 * Teardown clears the callback and operations pointers before the servers stop.
 */
#include "service/servers/AppServer_Module.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "base/SystemError.h"
#include "protocol/HYFSCommon.h"
#include "service/peers/HYMSClientModule.h"
#include "service/storage/HashThread.h"
#include "service/storage/SafeFilesList.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "settings/SettingsAccess.h"

namespace hyfs {

namespace {

// The session's "user" after a logon checked against the local password, where there is no
// management server user name to record.
constexpr const char* kLocalUserName = "$HYTLocalUser$";
// In the settings folder: the nonces of the logons that made a session.
constexpr const char* kLogonJournalName = "LogonNonces.dat";

// Parameter reads by the kinds of the remote-function table; an absent or
// null parameter reads as the kind's default.
std::string Text(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asString(); }
// Every path parameter goes through MakeFilename here, so the operations only ever see local
// paths.
std::string Path(const TRtcFunctionInfo& aParam, const char* aName) {
  return TAppSrv_Module::MakeFilename(aParam.Value(aName).asString());
}
int32_t Int32(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asInteger(); }
int64_t Int64(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asLargeInt(); }
bool Bool(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asBoolean(); }
double Date(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asDateTime(); }
RtcByteArray Bytes(const TRtcFunctionInfo& aParam, const char* aName) { return aParam.Value(aName).asByteArray(); }
// An enumeration travels as an integer; its low 8 bits are the ordinal.
template <typename E>
E Enum(const TRtcFunctionInfo& aParam, const char* aName) {
  // Only the low byte counts: an integer of 257 reads as ordinal 1, and -1 reads as 255.
  return static_cast<E>(static_cast<uint8_t>(aParam.Value(aName).asInteger()));
}

// "secret" and "cryptokey" go into the session for the TCP transfer.
void StoreTransferSecrets(TRtcConnection& Sender, const TRtcFunctionInfo& Param) {
  // Both are read before being stored, so a parameter that fails to read as text throws before
  // "secret" is written and leaves the session unchanged.
  Sender.Session()->SetString("secret", Text(Param, "secret"));
  Sender.Session()->SetString("cryptokey", Text(Param, "cryptokey"));
}

}  // namespace

// FLogonDelay is built from FClock, so FClock must be declared before it. The operations are held
// in FFunctionsOwner, and FAppSrvFunctions is the plain copy that the handlers read.
TAppSrv_Module::TAppSrv_Module(const TServerChannelSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                               std::shared_ptr<IHYFSSrvFunctions> aFunctions, TRtcServerModule::Clock aClock)
    : FAppSrvCallbacks(aCallbacks),
      FFunctionsOwner(std::move(aFunctions)),
      FAppSrvFunctions(FFunctionsOwner.get()),
      FClock(std::move(aClock)),
      FLogonDelay(FClock) {
  // Runs before the server module exists, because TRtcServerModule is built from the
  // FModuleSettings filled here.
  ApplySettings(aSettings);
  // 100 empty slots must exist before RegisterFunctions, which fills the first empty one for each
  // name, in order.
  FFunctions.assign(kFunctionSlots, std::string());
  // Installed on the group before any function is registered or served, so no call can bypass the
  // session check.
  FFuncGroup.OnBeforeExecute = [this](TRtcConnection& s, const TRtcFunctionInfo& p, TRtcValue& r) {
    FuncGroupBeforeExecute(s, p, r);
  };
  FAsyncHasher = std::make_shared<TAsyncHasher>();
  RegisterFunctions();

  // A logon that made a session must not make another after a restart.
  TFileDescriptor settingsFolder;
  // An empty SecureKey means no encryption, and then no journal is opened. A settings folder that
  // cannot be opened fails the constructor with the folder's path and the error code.
  if (!FModuleSettings.SecureKey.empty()) {
    int error = 0;
    if (OpenSettingsFolder(GetSettingsFolder(), settingsFolder, &error) != TSettingsFolder::Opened) {
      throw EInOutError(PathReason(GetSettingsFolder(), error));
    }
    // The server module reads the journal through this folder descriptor while it is being
    // constructed on the next line.
    FModuleSettings.JournalFolder = settingsFolder.Get();
    FModuleSettings.JournalName = kLogonJournalName;
  }
  FServerModule = std::make_unique<TRtcServerModule>(FModuleSettings, FFuncGroup, FClock);
  // settingsFolder is local to this constructor, so the kept settings must not go on naming its
  // descriptor once the module holds what it needs.
  FModuleSettings.JournalFolder = -1;

  // FHttpSettings was filled by ApplySettings; the server is created without listening, and Start
  // does the listening.
  FDataServer = std::make_unique<TRtcHttpServer>(FHttpSettings);
  FDataServer->AddProvider(FServerModule.get());
  FTransferHost.LookupSession = [this](const std::string& aID) { return LookupSession(aID); };
  FTransferHost.Functions = [this] {
    // Transfers get the shared operations only while FAppSrvFunctions is set. After the destructor
    // clears it they get null, as handlers do.
    return FAppSrvFunctions.load() != nullptr ? FFunctionsOwner : std::shared_ptr<IHYFSSrvFunctions>();
  };
  FTransferHost.Module = FServerModule.get();
  FFileDataProvider = std::make_unique<TFileDataProvider>(FTransferHost);
  // Created inactive here; ActivateFileTCPServer decides on each Start whether it runs.
  FFileTCPServer = std::make_unique<TFileTCPServer>(FTransferHost, FTCPServerPort);
  FDataServer->AddProvider(FFileDataProvider.get());
  // Each event reads the callback pointer afresh, so once the destructor has stored null, events
  // raised during teardown reach no host.
  FDataServer->OnListenStart = [this](TRtcHttpServer& s) {
    if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnListenStart(s);
  };
  FDataServer->OnListenStop = [this](TRtcHttpServer& s) {
    if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnListenStop(s);
  };
  FDataServer->OnListenError = [this](TRtcHttpServer& s, const Exception& e) {
    if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnListenError(s, e);
  };
  FDataServer->OnClientConnect = [this](TRtcHttpServer& s) {
    if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnClientConnect(s);
  };
  FDataServer->OnClientDisconnect = [this](TRtcHttpServer& s) {
    if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnClientDisconnect(s);
  };
  // Published last, so a constructor that fails leaves no hasher behind.
  AsyncHasher.store(FAsyncHasher);
}

// The steps run in this order so that nothing reaches a released object: pointers are cleared
// first, then listening stops, then the servers go.
TAppSrv_Module::~TAppSrv_Module() {
  // Teardown reports nothing to the host, and calls still running answer null.
  FAppSrvCallbacks.store(nullptr);
  // From here on RunGuarded returns at once and leaves each result untouched.
  FAppSrvFunctions.store(nullptr);
  Stop();
  // The HTTP server goes before the server module because it holds the module as a provider.
  FDataServer.reset();
  FServerModule.reset();
  // No request can reach the safe-copy list any more: delete the unfinished
  // uploads' temporary files and release it.
  DeleteSafeFiles(true);
  // Withdrawn only if no later module has published its own; the hasher
  // itself goes with FAsyncHasher.
  std::shared_ptr<TAsyncHasher> own = FAsyncHasher;
  // compare_exchange_strong swaps in null only while AsyncHasher still holds this module's hasher.
  // A module published later keeps its own.
  AsyncHasher.compare_exchange_strong(own, nullptr);
}

void TAppSrv_Module::ApplySettings(const TServerChannelSettings& aSettings) {
  // The remote-function module answers under "/TEST" on the HTTP server.
  FModuleSettings.ModulePath = kModulePath;
  // The key and ForceEncryption both follow aSettings.Encrypt, so an unencrypted channel has an
  // empty key and, through it, no logon journal.
  FModuleSettings.SecureKey = aSettings.Encrypt ? TransferKeyString() : std::string();
  FModuleSettings.ForceEncryption = aSettings.Encrypt;
  FModuleSettings.Compress = aSettings.Compress;
  // Logged on as the access check and the transfers see it: a session
  // after a logoff has the limits of a caller without one.
  FModuleSettings.LoggedOn = [](const TRtcSession& aSession) { return TFileTransferHost::LoggedOn(&aSession); };
  // Before logon only "getversioninfo" and "logon" run (FuncGroupBeforeExecute):
  // of them only a logon that logs on does anything a replay could misuse,
  // and it takes its nonce itself, once it knows whether it is checked.
  FModuleSettings.SessionlessNonce = [](const TRtcFunctionInfo& aCall) {
    // Every function other than "logon" runs without taking a nonce before logon. A logon takes
    // one only when its action is LOGIN, compared without regard to letter case.
    if (aCall.FunctionName() != "logon") return TRtcNonceUse::Never;
    try {
      // Any other action is a logoff, which HandleLogon handles without looking at the password.
      return UpperCaseAscii(Text(aCall, "action")) == "LOGIN" ? TRtcNonceUse::InCall : TRtcNonceUse::Never;
    } catch (const std::exception&) {
      return TRtcNonceUse::InCall;  // the logon fails reading it, and does nothing
    }
  };
  // Each time-out is 300 or 120 seconds when its flag is set, and 0 when it is switched off.
  FHttpSettings.IdleTimeout = std::chrono::seconds(aSettings.RTCTimeouts ? 300 : 0);
  FHttpSettings.SocketTimeout = std::chrono::seconds(aSettings.SocketTimeouts ? 120 : 0);
  // Only the low 16 bits count, with at least one thread. 64 gives 64, 0 gives 1, 0x10005 gives 5
  // and -1 gives 65535.
  FHttpSettings.Threads = std::max(1, aSettings.Threads & 0xFFFF);
  // Kept as given, so the error in Start can quote an out-of-range port such as 70000 as it was.
  FPortText = std::to_string(aSettings.Port);
  FHttpSettings.Port = static_cast<uint16_t>(aSettings.Port);
  const uint16_t low = static_cast<uint16_t>(aSettings.Port & 0xFFFF);
  // The TCP file server takes the next port: 8080 gives 8081. Port 65535 has no next port and
  // gives 65534. A low part of 0 gives 0, and the system then picks a free port.
  FTCPServerPort = low == 65535 ? 65534 : static_cast<uint16_t>(low + 1);
  if (low == 0) FTCPServerPort = 0;  // a free port, as for the HTTP server
  // Only 0 to 65535 is valid. For 70000 the port fields above hold truncated values that Start
  // never listens on.
  FPortValid = aSettings.Port >= 0 && aSettings.Port <= 65535;
}

void TAppSrv_Module::Start() {
  // Calling Start while already listening leaves the HTTP server alone but still re-checks the TCP
  // server.
  if (!FDataServer->isListening()) {
    if (!FPortValid) {
      // An invalid port is reported to the host as a listen error rather than thrown, just as a
      // failed listen is.
      const EInOutError error("Could not listen on port " + FPortText + ": not a valid port number");
      if (IAppSrvCallbacks* cb = FAppSrvCallbacks.load()) cb->OnListenError(*FDataServer, error);
    } else {
      FDataServer->Listen();
    }
  }
  // Runs whether or not the HTTP server listens.
  ActivateFileTCPServer();
}

// The TCP file server runs when this service's own version supports it; a
// port that cannot be bound fails the start.
void TAppSrv_Module::ActivateFileTCPServer() {
  IHYFSSrvFunctions* const functions = FAppSrvFunctions.load();
  // Null only after teardown began; the TCP server then stays as it is.
  if (functions == nullptr) return;
  TRtcValue result;
  // The TCP server's current port is passed on, so the version record describes this server.
  functions->GetVersionInfo(FFileTCPServer->LocalPort(), result);
  THYFSVersionInfo version;
  version.PopulateFieldsFromRTC(result);
  // Turning the server on is skipped when it is already active, so repeated Starts do not bind
  // twice.
  if (version.SupportsTCPTransfers() && !FFileTCPServer->Active()) FFileTCPServer->SetActive(true);
}

// Also called from the destructor, so it must not throw. A failure to deactivate the TCP server is
// swallowed.
void TAppSrv_Module::Stop() {
  if (FDataServer) FDataServer->Stop();
  try {
    if (FFileTCPServer) FFileTCPServer->SetActive(false);
  } catch (...) {
  }
}

// Before the TCP server exists this is the port derived from the settings. After that it is the
// server's own port, the bound one when it serves.
uint16_t TAppSrv_Module::TCPServerPort() const { return FFileTCPServer ? FFileTCPServer->LocalPort() : FTCPServerPort; }

bool TAppSrv_Module::Listening() const { return FDataServer->isListening(); }

uint16_t TAppSrv_Module::HttpPort() const { return FDataServer->LocalPort(); }

// The name goes into the group and into the first free slot. A full list grows by 50: the 101st
// name goes to index 100 of a 150-slot list.
void TAppSrv_Module::RegisterFunction(const std::string& aName, TRtcFunctionEvent aHandler) {
  FFuncGroup.RegisterFunction(aName, std::move(aHandler));
  auto slot = std::find(FFunctions.begin(), FFunctions.end(), std::string());
  if (slot == FFunctions.end()) {
    FFunctions.resize(FFunctions.size() + kFunctionSlotsGrowth);
    slot = FFunctions.end() - kFunctionSlotsGrowth;
  }
  *slot = aName;
}

// ---- sessions ----

std::shared_ptr<TRtcSession> TAppSrv_Module::LookupSession(const std::string& aID) {
  // A transfer in the session is a use of it, like a call.
  FServerModule->TouchSession(aID);
  // Touched before it is found, so a transfer keeps its session alive just as a call would.
  return FServerModule->FindSession(aID);
}

void TAppSrv_Module::FuncGroupBeforeExecute(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue&) {
  const std::string& name = Param.FunctionName();
  // Only these two run without a logged-on session user. Every other function must first pass
  // CheckSessionUser on the calling session.
  if (name == "getversioninfo" || name == "logon") return;
  TFileTransferHost::CheckSessionUser(Sender.Session());
}

// Every handler error goes through this, so clients get one error form.
void TAppSrv_Module::SetResultException(TRtcValue& Result, const std::exception& E) {
  RtcSetResultException(Result, E);
}

// 8 running plus 4 queued is 12 management-server logons in flight. The bound must stay under the
// delay's per-second limit, or busy refusals would turn into delay refusals.
static_assert(TAppSrv_Module::kHYMSLogonsRunning + TAppSrv_Module::kHYMSLogonsQueued <
              TRtcLogonDelay::kMaxFailuresPerSecond);

// Called from the "logon" handler, which turns any exception thrown here into the error result.
void TAppSrv_Module::HandleLogon(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result) {
  const std::string userName = Text(Param, "username");
  const std::string password = Text(Param, "password");
  const std::string action = Text(Param, "action");
  TRtcSession& session = *Sender.Session();
  // A non-LOGIN action logs off: the answer is true, and the user is cleared.
  if (UpperCaseAscii(action) != "LOGIN") {
    Result.SetBoolean(true);
    session.SetString("user", "");
    return;
  }
  // A source in its delay after failed logons is refused as a wrong
  // password is, without a look at the password; the answer comes at once,
  // so a guesser holds no pool thread while it waits.
  const std::string source = RtcSourceOf(Sender.PeerAddress());
  // Begin says whether this attempt may be checked now. When false, the source is still inside the
  // delay earned by earlier failures.
  const bool checked = FLogonDelay.Begin(source);
  // The nonce first: a logon refused unchecked may hold the right password,
  // and must not be taken once the delay is over. Only a checked one may
  // use the reserve, so floods of refused logons leave it to the owner.
  if (!Sender.TakeNonce(checked)) {
    if (checked) FLogonDelay.Cancel(source);
    return;
  }
  // Refused without reading the password, and without calling End, since nothing was tried.
  if (!checked) {
    Result.SetBoolean(false);
    session.SetString("user", "");
    return;
  }
  std::string user;
  bool success = false;
  bool isAdmin = false;
  // Any exception from reading settings or from the check itself ends the attempt as a failure
  // before it propagates.
  try {
    const THYFSConfigRecord settings = ReadSettings();
    if (!settings.HYMS_Address.empty()) {
      // Holding place takes a running or queued slot in FHYMSLogons for the whole check, and
      // releases it when the scope ends.
      TAdmission::TPlace place(FHYMSLogons);
      if (!place.Admitted()) {
        // Not checked, so nothing was learnt of the password: it counts
        // neither way. A guesser gains no try by it, and an honest user
        // earns no delay for a busy management server.
        FLogonDelay.Cancel(source);
        SetResultException(Result, Exception(kHYMSLogonsBusy));
        return;
      }
      user = userName;
      // The management server decides success and may set isAdmin; the session keeps the user name
      // as typed.
      success = THYMSClientDM::LoginOnHYMS(settings.HYMS_Address, settings.HYMS_Port, userName, password, isAdmin);
    } else {
      user = kLocalUserName;
      // With no management server, the stored hash of the local password is compared, and that
      // user is always an admin.
      success = settings.LocalPassword == HashPassword(password);
      isAdmin = true;
    }
  } catch (...) {
    FLogonDelay.End(source, false);
    throw;
  }
  // Success or failure is reported to the delay only after a real check, so failures from one
  // source are what lengthen its delay.
  FLogonDelay.End(source, success);
  Result.SetBoolean(success);
  if (success) {
    session.SetString("user", user);
    session.SetBoolean("isadmin", isAdmin);
    // A session lives only from a successful logon on.
    Sender.KeepSession();
  } else {
    session.SetString("user", "");
  }
}

// Always answers ESC_Never with an empty user, whatever "shadowcopymode" the session holds.
EShadowCopyMode TAppSrv_Module::GetSessionShadowCopyMode(TRtcConnection&, std::string& aSessionUser) {
  aSessionUser.clear();
  return ESC_Never;
}

// ---- handlers ----

void TAppSrv_Module::RunGuarded(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result,
                                const THandlerBody& aBody) {
  IHYFSSrvFunctions* const functions = FAppSrvFunctions.load();
  // After teardown has begun the body never runs, and the result stays as the caller made it.
  if (functions == nullptr) return;
  try {
    aBody(Sender, Param, Result, *functions);
  } catch (const std::exception& e) {
    SetResultException(Result, e);
  }
}

TRtcFunctionEvent TAppSrv_Module::Guarded(THandlerBody aBody) {
  // The body is moved into the handler, and each call runs it through RunGuarded.
  return [this, body = std::move(aBody)](TRtcConnection& s, const TRtcFunctionInfo& p, TRtcValue& r) {
    RunGuarded(s, p, r, body);
  };
}

void TAppSrv_Module::RegisterFunctions() {
  using C = TRtcConnection;
  using P = const TRtcFunctionInfo;
  using R = TRtcValue;
  using F = IHYFSSrvFunctions;

  RegisterFunction("list", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     f.List(path, Int32(p, "ntfssectype"), r);
                   }));
  RegisterFunction("listex", Guarded([](C& s, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     const int32_t secType = Int32(p, "ntfssectype");
                     std::string user;
                     const EShadowCopyMode mode = GetSessionShadowCopyMode(s, user);
                     f.ListEx(path, secType, mode, user, r);
                   }));
  RegisterFunction("delete", Guarded([](C&, P& p, R& r, F& f) { f.Delete(Path(p, "filename"), r); }));
  RegisterFunction("rename", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string oldName = Path(p, "oldfilename");
                     const std::string newName = Path(p, "newfilename");
                     f.Rename(oldName, newName, r);
                   }));
  RegisterFunction("getattrs", Guarded([](C&, P& p, R& r, F& f) { f.GetAttrs(Path(p, "filename"), r); }));
  RegisterFunction("getntfssecurity", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "filenameorpath");
                     f.GetNTFSSecurity(path, Int32(p, "ntfssectype"), r);
                   }));
  RegisterFunction("setntfssecurity", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "filenameorpath");
                     const std::string security = Text(p, "ntfssecurity");
                     f.SetNTFSSecurity(path, security, Int32(p, "ntfssectype"), r);
                   }));
  RegisterFunction("getdirattrs", Guarded([](C&, P& p, R& r, F& f) { f.GetDirAttrs(Path(p, "path"), r); }));
  RegisterFunction("setattrs", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     f.SetAttrs(name, Int64(p, "attrs"), r);
                   }));
  RegisterFunction("setdirattrs", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     f.SetDirAttrs(path, Int64(p, "attrs"), r);
                   }));

  // The upload starts keep the transfer secrets before anything else, outside
  // the error guard.
  const auto uploadStart = [this](bool aWithQuery) {
    return [this, aWithQuery](C& s, P& p, R& r) {
      // The secrets are stored outside RunGuarded, so they are kept even when the operations are
      // gone or the body throws.
      StoreTransferSecrets(s, p);
      RunGuarded(s, p, r, [aWithQuery](C& s, P& p, R& r, F& f) {
        const std::string name = Path(p, "filename");
        const bool safeCopy = Bool(p, "safecopy");
        const EDeltaMethod delta = Enum<EDeltaMethod>(p, "deltamethod");
        const std::string modifiedHash = Text(p, "modifiedhashvalue");
        const int64_t maxPatch = Int64(p, "maxpatchfilesize");
        std::string user;
        const EShadowCopyMode mode = GetSessionShadowCopyMode(s, user);
        if (aWithQuery) {
          f.UploadStartWithQuery(name, safeCopy, delta, modifiedHash, user, mode, maxPatch, r);
        } else {
          f.UploadStart(name, safeCopy, delta, modifiedHash, user, mode, maxPatch, r);
        }
      });
    };
  };
  RegisterFunction("uploadstart", uploadStart(false));
  RegisterFunction("uploadstartwithquery", uploadStart(true));
  RegisterFunction("uploadpart", Guarded([](C&, P& p, R& r, F& f) {
                     // A missing position is passed as -1.
                     const int64_t pos = p.isNull("pos") ? -1 : Int64(p, "pos");
                     const std::string name = Path(p, "filename");
                     const RtcByteArray data = Bytes(p, "data");
                     const std::string hash = Text(p, "hash");
                     f.UploadPart(name, data, pos, hash, Enum<EHashMethod>(p, "hashmethod"), r);
                   }));
  RegisterFunction("uploadfinish", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string safeName = Path(p, "safefilename");
                     const std::string name = Path(p, "filename");
                     const std::string security = Text(p, "ntfssecurity");
                     const int64_t attrs = Int64(p, "attrs");
                     const double mod = Date(p, "mod");
                     const double create = Date(p, "create");
                     const double access = Date(p, "access");
                     f.UploadFinish(safeName, name, security, attrs, mod, create, access, Int32(p, "ntfssectype"), r);
                   }));
  RegisterFunction("uploadabort", Guarded([](C&, P& p, R& r, F& f) { f.UploadAbort(Path(p, "filename"), r); }));
  RegisterFunction("download", Guarded([](C& s, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     const int64_t part = Int64(p, "part");
                     const int64_t size = Int64(p, "size");
                     const EHashMethod method = Enum<EHashMethod>(p, "hash");
                     const int32_t secType = Int32(p, "ntfssectype");
                     std::string user;
                     const EShadowCopyMode mode = GetSessionShadowCopyMode(s, user);
                     f.Download(name, part, size, method, mode, user, secType, false, r);
                   }));
  // Unlike the upload starts, a failure to store the secrets here becomes an error result and
  // skips the body.
  RegisterFunction("downloadstart", [this](C& s, P& p, R& r) {
    try {
      StoreTransferSecrets(s, p);
    } catch (const std::exception& e) {
      SetResultException(r, e);
      return;
    }
    RunGuarded(s, p, r, [](C& s, P& p, R& r, F& f) {
      const std::string name = Path(p, "filename");
      const int32_t secType = Int32(p, "ntfssectype");
      std::string user;
      const EShadowCopyMode mode = GetSessionShadowCopyMode(s, user);
      f.DownloadStart(name, mode, user, secType, r);
    });
  });
  RegisterFunction("downloaddeltafinish",
                   Guarded([](C&, P& p, R& r, F& f) { f.DownloadDeltaFinish(Path(p, "filename"), r); }));
  RegisterFunction("getdates", Guarded([](C&, P& p, R& r, F& f) { f.GetDates(Path(p, "filename"), r); }));
  RegisterFunction("setdates", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     const double mod = Date(p, "mod");
                     const double create = Date(p, "create");
                     f.SetDates(name, mod, create, Date(p, "access"), r);
                   }));
  RegisterFunction("commondirs",
                   Guarded([](C&, P& p, R& r, F& f) { f.CommonDirs(Enum<ECommonDirectories>(p, "dir"), r); }));
  RegisterFunction("evalvariable", Guarded([](C&, P& p, R& r, F& f) { f.EvalVariable(Text(p, "variable"), r); }));
  RegisterFunction("makedir", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     const double mod = Date(p, "mod");
                     const double create = Date(p, "create");
                     const double access = Date(p, "access");
                     const int64_t attrs = Int64(p, "attrs");
                     const std::string security = Text(p, "ntfssecurity");
                     f.MakeDir(path, mod, create, access, attrs, security, Int32(p, "ntfssectype"), r);
                   }));
  RegisterFunction("rmdir", Guarded([](C&, P& p, R& r, F& f) { f.RmDir(Path(p, "path"), r); }));
  RegisterFunction("movedir", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string oldPath = Path(p, "oldpath");
                     const std::string newPath = Path(p, "newpath");
                     f.MoveDir(oldPath, newPath, r);
                   }));
  RegisterFunction("fileexists", Guarded([](C&, P& p, R& r, F& f) { f.FileExists(Path(p, "filename"), r); }));
  RegisterFunction("direxists", Guarded([](C&, P& p, R& r, F& f) { f.DirExists(Path(p, "path"), r); }));
  RegisterFunction("getdirdates", Guarded([](C&, P& p, R& r, F& f) { f.GetDirDates(Path(p, "path"), r); }));
  RegisterFunction("setdirdates", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     const double mod = Date(p, "mod");
                     const double create = Date(p, "create");
                     f.SetDirDates(path, mod, create, Date(p, "access"), r);
                   }));
  RegisterFunction("fsdetails", Guarded([](C&, P&, R& r, F& f) { f.FSDetails(r); }));
  RegisterFunction("hash", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     f.Hash(name, Enum<EHashMethod>(p, "hash"), r);
                   }));
  RegisterFunction("hashasync", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     const EHashMethod method = Enum<EHashMethod>(p, "hash");
                     f.HashAsync(name, method, Int64(p, "filesize"), r);
                   }));
  RegisterFunction("logon", [this](C& s, P& p, R& r) {
    try {
      // Not guarded: a logon runs without the operations pointer, and it catches its own
      // exceptions.
      HandleLogon(s, p, r);
    } catch (const std::exception& e) {
      SetResultException(r, e);
    }
  });
  RegisterFunction("getsettings", Guarded([](C&, P&, R& r, F& f) {
                     f.GetSettings(r);
                     // Only a record result is changed; "impersonation" is always reported as
                     // false.
                     if (r.Type() == TRtcValueType::rtc_Record) r.asRecord().Field("impersonation").SetBoolean(false);
                   }));
  RegisterFunction("setsettings", [this](C& s, P& p, R& r) {
    // The admin check comes before RunGuarded, so a non-admin gets this error even during
    // teardown.
    if (!s.Session()->asBoolean("isadmin")) {
      SetResultException(r, Exception("You are not authorized to perform this operation!"));
      return;
    }
    RunGuarded(s, p, r, [](C&, P& p, R& r, F& f) {
      const std::string address = Text(p, "HYMSaddress");
      const std::string password = Text(p, "password");
      const bool reset = Bool(p, "resetpasswordtoblank");
      const int32_t hymsPort = Int32(p, "HYMSport");
      const int32_t hyfsPort = Int32(p, "HYFSport");
      f.SetSettings(address, password, reset, hymsPort, hyfsPort, Int64(p, "cachesize"), r);
    });
  });
  RegisterFunction("setshadowcopymode", [this](C& s, P& p, R& r) {
    const EShadowCopyMode mode = Enum<EShadowCopyMode>(p, "mode");
    // The mode is stored in the session before the operations are called, so it stays even if the
    // call fails or is skipped.
    s.Session()->SetInteger("shadowcopymode", static_cast<int8_t>(mode));
    RunGuarded(s, p, r, [mode](C& s, P&, R& r, F& f) { f.SetShadowCopyMode(mode, s.Session()->asString("user"), r); });
  });
  RegisterFunction("getshadowcopystate",
                   Guarded([](C& s, P&, R& r, F& f) { f.GetShadowCopyState(s.Session()->asString("user"), r); }));
  RegisterFunction(
      "getversioninfo", Guarded([this](C&, P&, R& r, F& f) {
        // The TCP port given is the live one when the server runs, which lets a client choose TCP
        // transfers.
        f.GetVersionInfo(TCPServerPort(), r);
        const THYFSConfigRecord settings = ReadSettings();
        if (r.Type() == TRtcValueType::rtc_Record) {
          // The login method follows the settings at the moment of the call: ELM_HYMS with a
          // management server address, otherwise ELM_Password.
          r.asRecord().Field("loginmethod").SetInteger(settings.HYMS_Address.empty() ? ELM_Password : ELM_HYMS);
        }
      }));
  // Answers null without touching the operations.
  RegisterFunction("shutdownrequest", [](C&, P&, R& r) { r.SetNull(); });
  RegisterFunction("querydelta", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     f.QueryDelta(name, Bool(p, "abort"), r);
                   }));
  RegisterFunction("requestdeltahash", Guarded([](C& s, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     std::string user;
                     const EShadowCopyMode mode = GetSessionShadowCopyMode(s, user);
                     f.RequestDeltaHash(name, user, mode, r);
                   }));
  RegisterFunction("requestransomdetectstate", Guarded([](C&, P&, R& r, F& f) { f.RequestRansomDetectState(r); }));
  RegisterFunction("initransomdetection", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string name = Path(p, "filename");
                     const std::string hash = Text(p, "md5hash");
                     f.InitRansomDetection(name, hash, Bytes(p, "data"), r);
                   }));
  RegisterFunction("doesdriveexist", Guarded([](C&, P& p, R& r, F& f) {
                     const std::string path = Path(p, "path");
                     f.DoesDriveExist(path, Bool(p, "flushdrive"), r);
                   }));
}

}  // namespace hyfs
