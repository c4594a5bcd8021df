// The file service: writes its start lines, starts the worker thread and
// keeps the process alive. Ctrl-C and termination end it with the system's
// default action; the worker thread's lock file is released by the system.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "foundation/HostInfo.h"
#include "platform/PlatformMemory.h"
#include "service/ConsoleUnit.h"

namespace {

// Kept for the life of the process and never freed: nothing orders its end.
hyfs::TWorkerThread* gWorkerThread = nullptr;

// Every client connection, transfer and open file takes a descriptor; the
// usual soft limit of 1024 is far below what 64 busy pool threads can need.
void RaiseOpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  // Before any thread: the allocator's settings are process-wide.
  hyfs::PlatformTuneAllocator();
  RaiseOpenFilesLimit();
  // A peer that goes away mid-answer must cost one connection, not the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  hyfs::ConsoleWrite("Halcyra File Server v" + hyfs::GetProgramVersion() + " for macOS\n");
  hyfs::ConsoleWrite("Press 'Ctrl-C' to terminate\n");
  gWorkerThread = new hyfs::TWorkerThread;

  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}
