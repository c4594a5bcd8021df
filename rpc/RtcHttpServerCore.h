// The register of the HTTP server's connections (rpc/RtcHttpServer.h): the
// connection cap, each source's share and the order in which waiting
// connections are closed to make room, beside the providers and the body
// budget every connection shares. The server owns its TServerCore and
// outlives its connections; the accept strand makes room and registers,
// each connection ranks, ends and removes its own entry, and the sweep and
// Stop read the register, all under Lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "rpc/RtcHttpServer.h"
#include "rpc/RtcHttpServerBudget.h"
#include "rpc/RtcHttpServerParts.h"

namespace hyfs::http_server {

// An answer with aStatus and the text aReason that closes the connection.
TRtcHttpResponse ErrorResponse(unsigned aStatus, std::string_view aReason);

// The providers in the order they were added. Fixed once the server serves,
// so it is read without a lock.
class TDispatcher {
 public:
  void Add(IRtcHttpProvider* aProvider) { FProviders.push_back(aProvider); }

  // The first provider that accepts the head, or nullptr. A provider that
  // throws counts as the one that answers, with a 500.
  IRtcHttpProvider* Find(const TRtcHttpRequest& aHead, std::optional<TRtcHttpResponse>& aFailure) const {
    for (IRtcHttpProvider* provider : FProviders) {
      try {
        if (provider->CheckRequest(aHead)) return provider;
      } catch (const std::exception& e) {
        aFailure = ErrorResponse(500, e.what());
        return nullptr;
      } catch (...) {
        aFailure = ErrorResponse(500, "Internal server error");
        return nullptr;
      }
    }
    return nullptr;
  }

  static TRtcHttpResponse Handle(IRtcHttpProvider& aProvider, const TRtcHttpRequest& aRequest) {
    TRtcHttpResponse response;
    try {
      aProvider.HandleRequest(aRequest, response);
    } catch (const std::exception& e) {
      return ErrorResponse(500, e.what());
    } catch (...) {
      return ErrorResponse(500, "Internal server error");
    }
    return response;
  }

 private:
  std::vector<IRtcHttpProvider*> FProviders;
};

class TConnection;

// What every connection of one server shares. Outlives the connections: the
// server joins its pool, which holds the last references to them, before
// this goes.
struct TServerCore {
  TServerCore(TRtcHttpServer& aServer, const TRtcHttpServerSettings& aSettings)
      : Server(aServer), Settings(aSettings), Budget(aSettings.BodyBudget) {}

  TRtcHttpServer& Server;
  const TRtcHttpServerSettings& Settings;
  TDispatcher Dispatcher;
  TBodyBudget Budget;
  std::atomic<uint16_t> Port{0};

  // A registered connection. Waiting: it may be closed to make room for
  // another (it waits for a request head, or reads the body of a request
  // not in a logged-on session), and At is its place in WaitingOrder.
  struct TEntry {
    std::weak_ptr<TConnection> Connection;
    std::string Source;  // RtcSourceOf its peer's address
    bool Waiting = false;
    std::multimap<int64_t, TConnection*>::iterator At;
  };

  TMutex Lock;
  std::unordered_map<TConnection*, TEntry> Connections GUARDED_BY(Lock);
  // The waiting connections by rank, the first to be closed first: the
  // TClock ticks at which its wait began (its start, or the end of its last
  // answer), later by a second for each BodyMinRate bytes of body it has
  // brought. So the one that has waited longest or moves slowest goes first.
  std::multimap<int64_t, TConnection*> WaitingOrder GUARDED_BY(Lock);
  // The registered connections of each source; no entry: none.
  std::unordered_map<std::string, size_t> PerSource GUARDED_BY(Lock);
  size_t MaxConnections GUARDED_BY(Lock) = 0;
  size_t MaxPerSource GUARDED_BY(Lock) = 0;
  bool Stopping GUARDED_BY(Lock) = false;

  enum class TRoom { Made, Full, SourceFull };

  // Makes room for one more connection from aSource: when the cap is
  // reached, drops the first waiting connection from the register and
  // answers it in aEvicted, for the caller to close. Full when there is no
  // room and none can be dropped; SourceFull when aSource holds its share.
  TRoom MakeRoom(const std::string& aSource, std::shared_ptr<TConnection>& aEvicted) EXCLUDES(Lock) {
    TMutexLock guard(Lock);
    const auto own = PerSource.find(aSource);
    if (own != PerSource.end() && own->second >= MaxPerSource) return TRoom::SourceFull;
    if (Connections.size() < MaxConnections) return TRoom::Made;
    if (WaitingOrder.empty()) return TRoom::Full;
    auto it = Connections.find(WaitingOrder.begin()->second);
    aEvicted = it->second.Connection.lock();
    Erase(it);
    return TRoom::Made;
  }

  // Registers aConnection from aSource; false when the server is stopping.
  bool Register(TConnection* aConnection, std::weak_ptr<TConnection> aWeak, const std::string& aSource)
      EXCLUDES(Lock) {
    TMutexLock guard(Lock);
    if (Stopping) return false;
    TEntry& entry = Connections[aConnection];
    entry.Connection = std::move(aWeak);
    entry.Source = aSource;
    ++PerSource[aSource];
    return true;
  }

  // aConnection waits from now on, ranked aRank (a waiting one is ranked
  // anew); false when it has been evicted.
  bool BeginWait(TConnection* aConnection, int64_t aRank) EXCLUDES(Lock) {
    TMutexLock guard(Lock);
    auto it = Connections.find(aConnection);
    if (it == Connections.end()) return false;
    if (it->second.Waiting) WaitingOrder.erase(it->second.At);
    it->second.Waiting = true;
    it->second.At = WaitingOrder.emplace(aRank, aConnection);
    return true;
  }

  // aConnection serves a request that is never closed for another (a
  // complete head, or a body in a logged-on session); false when it had
  // been evicted first.
  bool EndWait(TConnection* aConnection) EXCLUDES(Lock) {
    TMutexLock guard(Lock);
    auto it = Connections.find(aConnection);
    if (it == Connections.end()) return false;
    if (it->second.Waiting) {
      WaitingOrder.erase(it->second.At);
      it->second.Waiting = false;
    }
    return true;
  }

  void Remove(TConnection* aConnection) EXCLUDES(Lock) {
    TMutexLock guard(Lock);
    auto it = Connections.find(aConnection);
    if (it != Connections.end()) Erase(it);
  }

 private:
  void Erase(std::unordered_map<TConnection*, TEntry>::iterator aAt) REQUIRES(Lock) {
    if (aAt->second.Waiting) WaitingOrder.erase(aAt->second.At);
    auto source = PerSource.find(aAt->second.Source);
    if (source != PerSource.end() && --source->second == 0) PerSource.erase(source);
    Connections.erase(aAt);
  }
};

}  // namespace hyfs::http_server
