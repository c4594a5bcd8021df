// The pool of the HTTP server (rpc/RtcHttpServerImpl.h): its loops, their
// threads and the watcher that adds and retires threads; see
// rpc/RtcHttpServer.h for when it grows and shrinks.
#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/Mutex.h"
#include "rpc/RtcHttpServerImpl.h"

namespace hyfs {

using namespace http_server;

namespace {

// How often the pool's watcher looks at its threads, how many looks in a row
// with threads to spare end an extra one, and how often an extra thread
// looks up from the queue to see whether it is to end.
constexpr auto kPoolWatch = std::chrono::milliseconds(10);
constexpr int kPoolSpareLooks = 20;
constexpr auto kPoolLookUp = std::chrono::milliseconds(100);
// How many looks in a row with no provider's code run and no thread added
// send the watcher to sleep until a provider starts.
constexpr int kPoolQuietLooks = 10;

// How many of the watcher's wake-ups the calling pool thread has run: a
// wake-up is not work, so it does not keep a spare thread in its loop.
thread_local int tWatcherNudges = 0;

}  // namespace

std::vector<std::unique_ptr<TLoop>> TRtcHttpServer::Impl::MakeLoops(const TRtcHttpServerSettings& aSettings,
                                                                    TWatcherBell& aBell) {
  const int processors = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int count = std::clamp(aSettings.Threads / 2, 1, processors);
  std::vector<std::unique_ptr<TLoop>> loops(static_cast<size_t>(count));
  for (auto& loop : loops) loop = std::make_unique<TLoop>(aBell);
  return loops;
}

int TRtcHttpServer::Impl::MaxRunners() const {
  return std::max(1, FSettings.Threads) + static_cast<int>(FLoops.size());
}

void TRtcHttpServer::Impl::StartPool() {
  for (auto& loop : FLoops) loop->Retire = 0;
  for (auto& loop : FLoops) AddRunner(*loop, false);
  if (FSettings.Threads > 1) {
    FBell.Stop(false);
    FWatcher = std::thread([this] { WatchPool(); });
  }
}

void TRtcHttpServer::Impl::StopPool() {
  if (FWatcher.joinable()) {
    FBell.Stop(true);
    FWatcher.join();
  }
  std::list<TRunner> runners;
  {
    TMutexLock guard(FPoolLock);
    runners.swap(FRunners);
  }
  for (TRunner& runner : runners) runner.Thread.join();
  for (auto& loop : FLoops) loop->Runners = 0;
  FRunnerCount = 0;
}

bool TRtcHttpServer::Impl::AddRunner(TLoop& aLoop, bool aAdded) {
  TMutexLock guard(FPoolLock);
  TRunner& runner = FRunners.emplace_back();
  try {
    runner.Thread = std::thread([this, &runner, &aLoop, aAdded] {
      RunPool(aLoop, aAdded);
      runner.Ended = true;
    });
  } catch (const std::system_error&) {
    FRunners.pop_back();
    if (FRunnerCount == 0) throw;  // no pool at all: the start fails
    return false;
  }
  aLoop.Runners++;
  FRunnerCount++;
  return true;
}

void TRtcHttpServer::Impl::RunPool(TLoop& aLoop, bool aAdded) {
  for (;;) {
    try {
      if (!aAdded) {
        aLoop.Io.run();
        return;
      }
      while (!aLoop.Io.stopped()) {
        const int nudges = tWatcherNudges;
        const size_t handled = aLoop.Io.run_one_for(kPoolLookUp);
        const bool idle = handled == 0 || (handled == 1 && tWatcherNudges != nudges);
        if (Leave(aLoop, idle)) return;
      }
      return;
    } catch (...) {
      // Handlers catch their own failures; this keeps the pool at full
      // size should one slip through.
    }
  }
}

bool TRtcHttpServer::Impl::Leave(TLoop& aLoop, bool aIdle) {
  int asked = aLoop.Retire.load();
  bool leave = false;
  while (!leave && asked > 0) leave = aLoop.Retire.compare_exchange_weak(asked, asked - 1);
  if (!leave && !(aIdle && FRunnerCount.load() >= MaxRunners())) return false;
  aLoop.Runners--;
  FRunnerCount--;
  // This thread may have been the one waiting for the loop's sockets; the
  // loop's threads do not wake one another, so a post from outside the
  // loop wakes one to take its place.
  net::post(aLoop.Io, [] {});
  return true;
}

void TRtcHttpServer::Impl::WatchPool() {
  struct TLook {
    uint64_t Ended = 0;
    int SpareLooks = 0;
  };
  std::vector<TLook> looks(FLoops.size());
  for (size_t i = 0; i < FLoops.size(); ++i) looks[i].Ended = FLoops[i]->ProviderCallsEnded.load();
  // The loops whose threads are all held, to be given one: those with the
  // fewest threads first, the rest in an order drawn afresh at each look,
  // so that with the pool full the threads given back reach every loop.
  std::vector<std::pair<int, size_t>> wanting;  // the loop's threads, its index
  std::minstd_rand draw(static_cast<unsigned>(TicksNow()));
  int quietLooks = 0;
  for (;;) {
    if (quietLooks >= kPoolQuietLooks) {
      quietLooks = 0;
      JoinEndedRunners();
      FBell.WillSleep();
      if (!isPoolBusy()) {
        if (FBell.Sleep()) return;
        for (size_t i = 0; i < FLoops.size(); ++i) looks[i].Ended = FLoops[i]->ProviderCallsEnded.load();
      }
    }
    if (FBell.Rest(kPoolWatch)) return;
    wanting.clear();
    bool quiet = true;
    int held = 0;
    for (size_t i = 0; i < FLoops.size(); ++i) {
      TLoop& loop = *FLoops[i];
      TLook& look = looks[i];
      const uint64_t ended = loop.ProviderCallsEnded.load();
      const int inProvider = loop.InProvider.load();
      const int runners = loop.Runners.load() - loop.Retire.load();
      held += inProvider;
      if (inProvider > 0 || ended != look.Ended || loop.Runners.load() > 1) quiet = false;
      if (inProvider > 0 && ended == look.Ended) {
        if (inProvider < runners) {
          net::post(loop.Io, [] { ++tWatcherNudges; });
        } else {
          wanting.emplace_back(runners, i);
        }
        look.SpareLooks = 0;
      } else if (runners > 1 && inProvider + 2 <= runners) {
        if (++look.SpareLooks >= kPoolSpareLooks) {
          loop.Retire++;
          look.SpareLooks = 0;
        }
      } else {
        look.SpareLooks = 0;
      }
      look.Ended = ended;
    }
    quietLooks = quiet ? quietLooks + 1 : 0;
    std::shuffle(wanting.begin(), wanting.end(), draw);
    std::stable_sort(wanting.begin(), wanting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [runners, i] : wanting) {
      if (held >= FSettings.Threads || FRunnerCount.load() >= MaxRunners()) break;
      AddRunner(*FLoops[i], true);
    }
    JoinEndedRunners();
  }
}

bool TRtcHttpServer::Impl::isPoolBusy() const {
  for (const auto& loop : FLoops) {
    if (loop->InProvider.load() > 0 || loop->Runners.load() > 1) return true;
  }
  return false;
}

void TRtcHttpServer::Impl::JoinEndedRunners() {
  std::list<TRunner> ended;
  {
    TMutexLock guard(FPoolLock);
    for (auto it = FRunners.begin(); it != FRunners.end();) {
      auto next = std::next(it);
      if (it->Ended) ended.splice(ended.end(), FRunners, it);
      it = next;
    }
  }
  for (TRunner& runner : ended) runner.Thread.join();
}

}  // namespace hyfs
