// The event loops of the HTTP server's pool (rpc/RtcHttpServer.h) and the
// bell that wakes their watcher. The server owns its loops and its bell
// (TRtcHttpServer::Impl, whose pool members are in RtcHttpServerPool.cpp);
// a connection keeps a reference to its loop. A loop's counters are atomic:
// its threads change them, the watcher reads them; the bell is rung from any
// pool thread and waited on by the watcher alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/Mutex.h"
#include "rpc/RtcHttpServerParts.h"

namespace hyfs::http_server {

// Wakes the pool's watcher when a provider's code starts while the watcher
// sleeps. The watcher looks at the loops only while providers run, so an idle
// server does not wake the processor; the bell is rung at most once a sleep.
class TWatcherBell {
 public:
  // The watcher, before it sleeps: from here on a provider that starts rings.
  void WillSleep() { FAsleep.store(true); }
  // The watcher: waits until rung or stopped; true when stopped.
  bool Sleep() EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    lock.Wait(FWake, [this]() REQUIRES(FLock) { return FRung || FStopping; });
    FRung = false;
    FAsleep.store(false);
    return FStopping;
  }
  // The watcher, between looks: waits aPeriod; true when stopped.
  bool Rest(std::chrono::milliseconds aPeriod) EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    FAsleep.store(false);
    return lock.WaitFor(FWake, aPeriod, [this]() REQUIRES(FLock) { return FStopping; });
  }
  // A provider's code starts (after its loop counted it: the watcher counts
  // providers after WillSleep, so one of the two sees the other).
  void ProviderStarts() {
    if (FAsleep.load()) Ring();
  }
  void Stop(bool aStopping) EXCLUDES(FLock) {
    {
      TMutexLock lock(FLock);
      FStopping = aStopping;
    }
    FWake.notify_all();
  }

 private:
  void Ring() EXCLUDES(FLock) {
    {
      TMutexLock lock(FLock);
      if (FRung) return;
      FRung = true;
    }
    FWake.notify_all();
  }

  std::atomic<bool> FAsleep{false};
  TMutex FLock;
  std::condition_variable FWake;
  bool FRung GUARDED_BY(FLock) = false;
  bool FStopping GUARDED_BY(FLock) = false;
};

// One event loop of the pool: an io_context for one thread, with the
// connections it was given at accept. A loop's thread waits for its sockets
// itself and runs what they bring on the same thread, with no other thread
// woken. Extra threads join a loop whose threads are all held in providers.
struct TLoop {
  explicit TLoop(TWatcherBell& aBell) : Bell(aBell) {}
  TWatcherBell& Bell;
  // Hint 1: the loop's threads wake one another only on posts from outside.
  net::io_context Io{1};
  // Makes the loop's reactor now: it takes descriptors of its own (three),
  // and made on the loop's first connection instead, at a time the process
  // has none to spare, its failure would be thrown out of the accept.
  net::steady_timer Reactor{Io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;
  std::atomic<int> Runners{0};  // threads serving the loop
  std::atomic<int> Retire{0};   // extra threads asked to end, not ended yet
  // Threads of the loop inside a provider's code (a handler, or a streamed
  // body's source), and how many such calls have ended.
  std::atomic<int> InProvider{0};
  std::atomic<uint64_t> ProviderCallsEnded{0};
};

// Counts the calling thread as inside a provider while it lives.
class TProviderCall {
 public:
  explicit TProviderCall(TLoop& aLoop) : FLoop(aLoop) {
    FLoop.InProvider.fetch_add(1);
    FLoop.Bell.ProviderStarts();
  }
  ~TProviderCall() {
    FLoop.InProvider.fetch_sub(1, std::memory_order_relaxed);
    FLoop.ProviderCallsEnded.fetch_add(1, std::memory_order_relaxed);
  }
  TProviderCall(const TProviderCall&) = delete;
  TProviderCall& operator=(const TProviderCall&) = delete;

 private:
  TLoop& FLoop;
};

}  // namespace hyfs::http_server
