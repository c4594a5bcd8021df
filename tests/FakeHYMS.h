// A management server for tests: answers the remote function "Verify" (and
// the installer functions "UploadHYFSInstaller" and "CheckHYFSVersion") at
// module path "/rtc" on 127.0.0.1, sealed with a given client key, and
// records every call it receives.
//
// What a function answers is set per function name with SetAnswer (a fixed
// value) or SetHandler (any behaviour, an exception included, which the
// module turns into an error value "<message> (<class name>)"). A function
// without either answers null.
//
// Usage:
//   test::TFakeHYMS hyms(ServiceKeys().HYMSClientKey);
//   hyms.SetAnswer("Verify", test::TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
//   ... LoginOnHYMS("127.0.0.1", hyms.Port(), ...) ...
//   hyms.Calls("Verify")[0].Value("username")
//
// The server runs on pool threads of its own; every member may be called from
// any thread while it serves. Stop (or destruction) closes the port.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "rpc/RtcHttpServer.h"
#include "rpc/RtcServerModule.h"
#include "rpc/RtcValue.h"

namespace hyfs::test {

class TFakeHYMS {
 public:
  explicit TFakeHYMS(std::string aClientKey, uint16_t aPort = 0)
      : FModule(ModuleSettings(std::move(aClientKey)), FGroup), FServer(ServerSettings(aPort)) {
    for (const char* name : {"Verify", "UploadHYFSInstaller", "CheckHYFSVersion"}) {
      FGroup.RegisterFunction(name, [this, name = std::string(name)](TRtcConnection& Sender,
                                                                     const TRtcFunctionInfo& Param, TRtcValue& Result) {
        TRtcFunctionEvent handler;
        {
          TMutexLock lock(FLock);
          FCalls[name].push_back(Param);
          handler = FHandlers[name];
        }
        if (handler) handler(Sender, Param, Result);
      });
    }
    FServer.AddProvider(&FModule);
    FServer.Listen();
  }
  ~TFakeHYMS() { Stop(); }
  TFakeHYMS(const TFakeHYMS&) = delete;
  TFakeHYMS& operator=(const TFakeHYMS&) = delete;

  uint16_t Port() const { return FServer.LocalPort(); }
  void Stop() { FServer.Stop(); }

  // aName answers aAnswer to every call.
  void SetAnswer(const std::string& aName, TRtcValue aAnswer) {
    SetHandler(aName, [aAnswer = std::move(aAnswer)](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& Result) {
      Result = aAnswer;
    });
  }
  void SetHandler(const std::string& aName, TRtcFunctionEvent aHandler) {
    TMutexLock lock(FLock);
    FHandlers[aName] = std::move(aHandler);
  }

  // The parameters of every call of aName so far, in order of arrival.
  std::vector<TRtcFunctionInfo> Calls(const std::string& aName) const {
    TMutexLock lock(FLock);
    const auto found = FCalls.find(aName);
    return found == FCalls.end() ? std::vector<TRtcFunctionInfo>() : found->second;
  }

  // The answer form of the management server: JSON text as a wide-text value.
  static TRtcValue Json(const std::string& aText) {
    TRtcValue value;
    value.SetWideString(aText);
    return value;
  }

 private:
  static TRtcServerModuleSettings ModuleSettings(std::string aClientKey) {
    TRtcServerModuleSettings settings;
    settings.ModulePath = "/rtc";
    settings.SecureKey = std::move(aClientKey);
    settings.ForceEncryption = true;
    settings.Compress = true;
    return settings;
  }
  static TRtcHttpServerSettings ServerSettings(uint16_t aPort) {
    TRtcHttpServerSettings settings;
    settings.Port = aPort;
    settings.BindAddress = "127.0.0.1";
    settings.Threads = 2;
    return settings;
  }

  mutable TMutex FLock;
  std::map<std::string, TRtcFunctionEvent> FHandlers GUARDED_BY(FLock);
  std::map<std::string, std::vector<TRtcFunctionInfo>> FCalls GUARDED_BY(FLock);
  TRtcFunctionGroup FGroup;  // filled before the server serves
  TRtcServerModule FModule;
  TRtcHttpServer FServer;
};

}  // namespace hyfs::test
