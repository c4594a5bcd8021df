#include "service/host/ConsoleUnit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "base/Exceptions.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/FileJournal.h"
#include "settings/HostInfo.h"
#include "settings/IniFile.h"
#include "settings/LockFile.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

std::string SettingsFilePath() { return GetSettingsFolder() + "HYFS.ini"; }

// The console's text for a settings file that cannot be read: aMessage (the
// store's fixed one) and what reading the file again tells: its path and the
// reason, for text that is not UTF-8 the line of the first bad byte.
std::string SettingsReadFailure(const std::string& aMessage) {
  try {
    const TIniFile ini(SettingsFilePath());
  } catch (const std::exception& e) {
    return aMessage + " " + e.what();
  }
  return aMessage;
}

}  // namespace

void ConsoleWrite(std::string_view aText) {
  // Never destroyed: pool threads may still report while static objects are
  // being destroyed at exit.
  static std::mutex* const lock = new std::mutex;
  std::lock_guard<std::mutex> guard(*lock);
  std::fwrite(aText.data(), 1, aText.size(), stdout);
  std::fflush(stdout);
}

TWorkerThread::TWorkerThread(std::function<void()> aOnStartFailed) : FOnStartFailed(std::move(aOnStartFailed)) {
  FThread = std::thread([this] { Execute(); });
}

TWorkerThread::~TWorkerThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TWorkerThread::Terminate() {
  {
    std::lock_guard<std::mutex> guard(FWakeLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TWorkerThread::Execute() {
  bool startFailed = false;
  try {
    CreateLockFile();
    // Only the lock's holder may remove what a killed process of the service left.
    if (FLockFile.Valid()) StartFileJournal(FileJournalPath());
    StartServers();
    std::unique_lock<std::mutex> lock(FWakeLock);
    while (!Terminated()) FWake.wait_for(lock, std::chrono::milliseconds(1000));
  } catch (const std::exception& e) {
    // A failed start: one line that tells why. Every step's exception
    // carries a message fit for the console (a key's name, never its value).
    startFailed = true;
    ConsoleWrite(std::string(e.what()) + "\n");
  } catch (...) {
    startFailed = true;
    ConsoleWrite("The start failed\n");
  }
  try {
    StopServers();
  } catch (...) {
  }
  FreeLockFile();
  // Told once everything it started is freed: the process may end at once.
  if (startFailed && FOnStartFailed) FOnStartFailed();
}

void TWorkerThread::CreateLockFile() {
  FLockFile.Reset();
  std::string path;
  try {
    path = LockFilePath();
  } catch (const std::exception&) {
    return;
  }
  TLockFileOpen lock = OpenLockFile(path);
  if (lock.NotRegular) {
    // Nothing there is followed, emptied or opened up, and nothing there
    // keeps the service from serving: it serves without the lock (the
    // control app then shows it as not running).
    ConsoleWrite("Cannot use the lock file " + path +
                 ": it is a symbolic link or not a regular file; serving without the lock\n");
    return;
  }
  // None when held elsewhere (another service process, or the control app
  // probing at this very moment): the service then runs without the lock.
  FLockFile = std::move(lock.Fd);
}

void TWorkerThread::FreeLockFile() {
  FLockFile.Reset();  // drops the lock; the file stays
}

void TWorkerThread::StartServers() {
  FAppServer.reset();
  FBroadcast.reset();

  THYFSConfigRecord config;
  bool keysMade = false;
  try {
    // The settings read comes first: it makes the settings folder that new
    // keys are stored in.
    config = ReadSettings();
    keysMade = LoadServiceKeys();
  } catch (const EConvertError&) {
    throw;  // a malformed key, named
  } catch (const EFCreateError&) {
    throw;  // new keys that could not be stored, with the file named
  } catch (const Exception& e) {
    throw Exception(SettingsReadFailure(e.Message()));
  }
  if (keysMade)
    ConsoleWrite("New service keys were made and stored in section \"Keys\" of " + SettingsFilePath() + "\n");

  TServerChannelSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Port = config.HYFS_Port;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Threads = 64;

  FAppServer = std::make_unique<TAppSrv_Module>(settings, this, std::make_shared<TAppSrvFunctions>());
  // Raises when the TCP file server's port is taken, which fails the start.
  FAppServer->Start();

  // Raises when its port is taken, which fails the start.
  FBroadcast = std::make_unique<TBroadcastRcv>(settings.Port);
}

void TWorkerThread::StopServers() {
  if (FAppServer) {
    FAppServer->Stop();
    FAppServer.reset();
  }
  FBroadcast.reset();
}

void TWorkerThread::OnListenStart(TRtcHttpServer& Sender) {
  std::string address;
  try {
    address = GetLocalIPv4Address();
  } catch (const std::exception&) {
    // The line still tells the port; the address stays empty.
  }
  ConsoleWrite("\nListening on " + address + " at port " + std::to_string(Sender.LocalPort()) + "\n");
}

void TWorkerThread::OnListenStop(TRtcHttpServer&) {}

void TWorkerThread::OnListenError(TRtcHttpServer&, const Exception& E) {
  ConsoleWrite("\nListening Error: " + E.Message() + "\n");
}

void TWorkerThread::OnClientConnect(TRtcHttpServer&) { WriteCount(FCnt.fetch_add(1) + 1); }

void TWorkerThread::OnClientDisconnect(TRtcHttpServer&) { WriteCount(FCnt.fetch_sub(1) - 1); }

void TWorkerThread::WriteCount(int32_t aCount) {
  // Built by appending: GCC 12 at -O2 warns falsely (-Wrestrict) about the
  // same text built with operator+ from a literal.
  std::string text = " ";
  text += std::to_string(aCount);
  text += " connections  \r";
  ConsoleWrite(text);
}

}  // namespace hyfs
