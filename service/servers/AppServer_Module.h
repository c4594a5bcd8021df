// The file service's server: one HTTP server on the service port carrying the
// remote-function module at "/TEST" (and the HTTP transfer provider), the
// access check before every function, the logon (slowed after failures from
// one address, TRtcLogonDelay), and the 44 remote functions that hand their
// calls to IHYFSSrvFunctions. The sessions are the remote-function module's;
// this module keeps no table of its own.
//
// Ownership: the module owns its servers and function group; it shares the
// operations object and does not own the callbacks (its host outlives it).
// Construction, Start, Stop and destruction run on the host's thread; the
// handlers run on the HTTP server's pool threads, many at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Admission.h"
#include "base/Exceptions.h"
#include "rpc/RtcHttpServer.h"
#include "rpc/RtcServerModule.h"
#include "service/operations/HYFSFunctions.h"
#include "service/servers/AppServer_Transfers.h"

namespace hyfs {

// The channel settings the host hands to the module.
struct TServerChannelSettings {
  bool Encrypt = true;
  bool Compress = true;
  bool RTCTimeouts = true;     // connection time-outs of the HTTP server
  bool SocketTimeouts = true;  // send and receive time-outs
  int32_t Port = 8080;
  bool Blocking = true;
  bool MultiThreaded = true;
  int32_t Threads = 64;  // pool threads; the low 16 bits are used
};

// What the module reports to its host. Not owned by the module.
class IAppSrvCallbacks {
 public:
  virtual void OnListenStart(TRtcHttpServer& Sender) = 0;
  virtual void OnListenStop(TRtcHttpServer& Sender) = 0;
  virtual void OnListenError(TRtcHttpServer& Sender, const Exception& E) = 0;
  virtual void OnClientConnect(TRtcHttpServer& Sender) = 0;
  virtual void OnClientDisconnect(TRtcHttpServer& Sender) = 0;

 protected:
  ~IAppSrvCallbacks() = default;
};

class TWebDataModule;
class TAsyncHasher;

class TAppSrv_Module {
 public:
  static constexpr const char* kModulePath = "/TEST";
  static constexpr size_t kFunctionSlots = 100;
  static constexpr size_t kFunctionSlotsGrowth = 50;
  // Logons checked by the management server at once, and those that may
  // wait for their turn; together under the logon delay's bound on logons
  // checked at once (TRtcLogonDelay::kMaxFailuresPerSecond), so that while
  // the management server is slow a logon meets this refusal, which says
  // so, rather than the delay's False, which reads as a wrong password.
  static constexpr size_t kHYMSLogonsRunning = 8;
  static constexpr size_t kHYMSLogonsQueued = 4;
  static constexpr char kHYMSLogonsBusy[] = "Too many logons are waiting for the management server; try again later";

  // Reads the channel key (section "Keys" of the settings) when aSettings
  // asks for encryption; throws when it is malformed.
  TAppSrv_Module(const TServerChannelSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                 std::shared_ptr<IHYFSSrvFunctions> aFunctions, TRtcServerModule::Clock aClock = nullptr);
  ~TAppSrv_Module();
  TAppSrv_Module(const TAppSrv_Module&) = delete;
  TAppSrv_Module& operator=(const TAppSrv_Module&) = delete;

  // Starts listening; a listen failure is reported through OnListenError,
  // not thrown.
  void Start();
  void Stop();
  bool Listening() const;

  // A path in the peers' form as a local path (hyfs::MakeFilename).
  static std::string MakeFilename(const std::string& aFilename) { return hyfs::MakeFilename(aFilename); }

  // The live session of that ID (any letter case) with its values, or null;
  // a lookup counts as a use of the session, as a call does.
  std::shared_ptr<TRtcSession> LookupSession(const std::string& aID);

  // The port of the HTTP server (the bound one when the settings say 0) and
  // of the TCP file server (the bound one while it serves; a settings port
  // of 0 makes it pick a free port too).
  uint16_t HttpPort() const;
  uint16_t TCPServerPort() const;
  // The registered functions' slots: every name in registration order, then
  // empty slots.
  const std::vector<std::string>& FunctionSlots() const { return FFunctions; }
  TRtcServerModule& ServerModule() { return *FServerModule; }
  TFileTCPServer& FileTCPServer() { return *FFileTCPServer; }

 private:
  void ApplySettings(const TServerChannelSettings& aSettings);
  void ActivateFileTCPServer();
  void RegisterFunction(const std::string& aName, TRtcFunctionEvent aHandler);
  void RegisterFunctions();
  void HandleLogon(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result);
  static void SetResultException(TRtcValue& Result, const std::exception& E);
  void FuncGroupBeforeExecute(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result);
  static EShadowCopyMode GetSessionShadowCopyMode(TRtcConnection& Sender, std::string& aSessionUser);

  using THandlerBody = std::function<void(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result,
                                          IHYFSSrvFunctions& F)>;
  // The convention every handler follows: without the operations the result
  // stays null; otherwise the body runs inside an error guard that turns an
  // exception into the error value.
  void RunGuarded(TRtcConnection& Sender, const TRtcFunctionInfo& Param, TRtcValue& Result, const THandlerBody& aBody);
  TRtcFunctionEvent Guarded(THandlerBody aBody);

  TWebDataModule* FWebDM = nullptr;  // never created by the service
  // Cleared at destruction while pool threads may still read them.
  std::atomic<IAppSrvCallbacks*> FAppSrvCallbacks;
  // The operations, held for the module's life; handlers read them through
  // the plain pointer, which teardown clears (a shared pointer read at once
  // by every pool thread would contend on its count).
  const std::shared_ptr<IHYFSSrvFunctions> FFunctionsOwner;
  std::atomic<IHYFSSrvFunctions*> FAppSrvFunctions;
  std::vector<std::string> FFunctions;  // names; empty strings are free slots
  // The background hasher this module published as AsyncHasher; made in the
  // constructor's body.
  std::shared_ptr<TAsyncHasher> FAsyncHasher;

  TRtcHttpServerSettings FHttpSettings;
  TRtcServerModuleSettings FModuleSettings;
  uint16_t FTCPServerPort = 0;
  std::string FPortText;    // the service port as the settings gave it
  bool FPortValid = false;  // whether it names a TCP port at all
  TRtcFunctionGroup FFuncGroup;
  // The two file transfers, and what they use of this module; stopped before
  // the servers go.
  TFileTransferHost FTransferHost;
  std::unique_ptr<TFileDataProvider> FFileDataProvider;
  std::unique_ptr<TFileTCPServer> FFileTCPServer;
  std::unique_ptr<TRtcServerModule> FServerModule;
  std::unique_ptr<TRtcHttpServer> FDataServer;
  const TRtcServerModule::Clock FClock;
  // Failed logons per source address, and the delay they earn.
  TRtcLogonDelay FLogonDelay;
  // The logons that wait for the management server, each on a pool thread:
  // bounded so that one that does not answer holds only a few threads.
  TAdmission FHYMSLogons{kHYMSLogonsRunning, kHYMSLogonsQueued};
};

}  // namespace hyfs
