// The file service's host: the worker thread that holds the lock file, starts
// the servers and owns them, and the console lines the servers report
// through IAppSrvCallbacks.
//
// Ownership: main owns the one TWorkerThread and frees it when the process is
// asked to stop (SIGTERM, SIGINT) or the start failed. The thread alone
// creates, uses and frees the server module, the discovery responder and the
// lock file.
//
// A failed start (settings that cannot be read, a malformed key, new keys
// that cannot be stored, a port of the TCP file server or of the discovery
// responder that is taken) writes one console line with the reason, frees
// what was started, releases the lock file and then calls the start-failed
// callback on the worker thread. The
// callbacks run on the HTTP server's pool threads, several at once; they
// touch only FCnt (atomic) and the console (serialised by ConsoleWrite).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/FileDescriptor.h"
#include "service/peers/BroadcastRcv.h"
#include "service/servers/AppServer_Module.h"

namespace hyfs {

// Writes aText to standard output as one piece, never interleaved with
// another thread's text, and flushes it so that a reader of a pipe sees it
// at once. Output failures are ignored: the service has no one to tell.
void ConsoleWrite(std::string_view aText);

class TWorkerThread final : public IAppSrvCallbacks {
 public:
  // Starts the thread at once. aOnStartFailed, when set, is called on the
  // worker thread after a failed start has freed everything; it must only
  // tell the owner (it must not free this object).
  explicit TWorkerThread(std::function<void()> aOnStartFailed = {});
  // Asks the thread to leave its idle loop and waits for it: the servers are
  // stopped and freed (which deletes the unfinished safe copies) and the lock
  // file is released. The service's orderly stop.
  ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  void Terminate();
  bool Terminated() const { return FTerminated.load(); }

  void OnListenStart(TRtcHttpServer& Sender) override;
  void OnListenStop(TRtcHttpServer& Sender) override;
  void OnListenError(TRtcHttpServer& Sender, const Exception& E) override;
  void OnClientConnect(TRtcHttpServer& Sender) override;
  void OnClientDisconnect(TRtcHttpServer& Sender) override;

 private:
  void Execute();
  // Leaves FLockFile empty when the lock file cannot be opened or locked;
  // throws, naming the file, when its name holds a symbolic link or another
  // non-regular file, which fails the start.
  void CreateLockFile();
  // Reads the settings, loads the keys (making and storing the missing ones,
  // with one console line saying so) and starts the servers. Throws, with a
  // message fit for the console, when any of it fails.
  void StartServers();
  void StopServers();
  void FreeLockFile();
  void WriteCount(int32_t aCount);

  std::atomic<int32_t> FCnt{0};
  std::unique_ptr<TAppSrv_Module> FAppServer;
  std::unique_ptr<TBroadcastRcv> FBroadcast;  // the discovery responder
  TFileDescriptor FLockFile;                  // the locked lock file; none when not held

  const std::function<void()> FOnStartFailed;
  std::atomic<bool> FTerminated{false};
  std::mutex FWakeLock;
  std::condition_variable FWake;
  std::thread FThread;  // last: runs Execute, which uses every field above
};

}  // namespace hyfs
