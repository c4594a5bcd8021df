// The file service: writes its start lines, starts the worker thread and
// waits for a stop. SIGTERM (the service manager's stop) and SIGINT (Ctrl-C)
// stop it in order: the worker thread stops the servers, which deletes the
// unfinished safe copies, and releases the lock file; the process then ends
// with status 0. A failed start (the worker thread has written the reason
// and freed what it started) ends the process the same way with status 1,
// so that a service manager sees the failure instead of an idle process.
//
// The two signals are blocked in every thread (the mask is set before the
// first thread starts, and threads inherit it) and taken by sigwait on the
// main thread, so no code runs in a signal handler.

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <memory>

#include "platform/PlatformMemory.h"
#include "service/host/ConsoleUnit.h"
#include "service/storage/SafeFilesList.h"
#include "settings/HostInfo.h"

namespace {

// Every client connection, transfer and open file takes a descriptor; the
// usual soft limit of 1024 is far below what 64 busy pool threads can need.
void RaiseOpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

int main() {
  // Before any thread: the mask is inherited, and the allocator's settings
  // are process-wide.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  hyfs::PlatformTuneAllocator();
  RaiseOpenFilesLimit();
  // A peer that goes away mid-answer must cost one connection, not the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  hyfs::ConsoleWrite("Halcyra File Server v" + hyfs::GetProgramVersion() + " for macOS\n");
  hyfs::ConsoleWrite("Press 'Ctrl-C' to terminate\n");
  // The worker's word that the start failed: the flag, then SIGTERM to this
  // thread, which waits for it below like for any stop.
  static std::atomic<bool> startFailed{false};
  const pthread_t mainThread = pthread_self();
  auto workerThread = std::make_unique<hyfs::TWorkerThread>([mainThread] {
    startFailed = true;
    pthread_kill(mainThread, SIGTERM);
  });

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // Terminate's path: servers stopped and freed (their teardown deletes the
  // safe copies), lock file released.
  workerThread.reset();
  // The program's own last word on the safe copies; nothing is left when the
  // server module went first.
  hyfs::DeleteSafeFiles(true);
  return startFailed ? 1 : 0;
}
