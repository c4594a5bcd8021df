#include "service/host/ConsoleUnit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "base/Exceptions.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/FileJournal.h"
#include "settings/HostInfo.h"
#include "settings/LockFile.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

void ConsoleWrite(std::string_view aText) {
  // Never destroyed: pool threads may still report while static objects are
  // being destroyed at exit.
  static std::mutex* const lock = new std::mutex;
  std::lock_guard<std::mutex> guard(*lock);
  std::fwrite(aText.data(), 1, aText.size(), stdout);
  std::fflush(stdout);
}

TWorkerThread::TWorkerThread() {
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
  try {
    CreateLockFile();
    // Only the lock's holder may remove what a killed process of the service left.
    if (FLockFile.Valid()) StartFileJournal(FileJournalPath());
    StartServers();
    std::unique_lock<std::mutex> lock(FWakeLock);
    while (!Terminated()) FWake.wait_for(lock, std::chrono::milliseconds(1000));
  } catch (...) {
    // A failed start ends the thread (with a console line where one was
    // written on the way); the process stays up and idle until it is
    // stopped.
  }
  try {
    StopServers();
  } catch (...) {
  }
  FreeLockFile();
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
    // Anyone may put a link there (the folder is writable by all); the
    // service must not lock, empty or open up what it points to.
    const std::string message = "Cannot use the lock file " + path + ": it is a symbolic link or not a regular file";
    ConsoleWrite(message + "\n");
    throw EFOpenError(message);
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

  const THYFSConfigRecord config = ReadSettings();
  TServerChannelSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Port = config.HYFS_Port;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Threads = 64;

  try {
    ServiceKeys();
  } catch (const EConvertError& e) {
    // The message names the malformed key, never its value.
    ConsoleWrite(e.Message() + "\n");
    throw;
  }

  FAppServer = std::make_unique<TAppSrv_Module>(settings, this, std::make_shared<TAppSrvFunctions>());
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

void TWorkerThread::WriteCount(int32_t aCount) { ConsoleWrite(" " + std::to_string(aCount) + " connections  \r"); }

}  // namespace hyfs
