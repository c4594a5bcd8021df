/*
 * Runs the HTTP server's listener lifecycle: TRtcHttpServer forwards each call to its Impl, which
 * owns the settings, the accept machinery, the event loops and the shared TServerCore. Listen and
 * Stop both hold FControlLock, so neither overlaps the other. Listen opens the listener, derives
 * the connection caps, restarts every io_context with a work guard and starts the pool and the
 * accept thread. Stop reverses this: it closes the acceptor, closes every connection, drops the
 * work guards and joins the pool and the accept thread. The listen events are raised outside the
 * control lock.
 */
#include "rpc/RtcHttpServer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/Mutex.h"
#include "rpc/RtcHttpServerImpl.h"

namespace hyfs {

using namespace http_server;

TRtcHttpServer::Impl::Impl(TRtcHttpServer& aServer, TRtcHttpServerSettings aSettings)
    : FServer(aServer), FSettings(std::move(aSettings)), FCore(aServer, FSettings) {}

TRtcHttpServer::Impl::~Impl() { Stop(); }

void TRtcHttpServer::Impl::AddProvider(IRtcHttpProvider* aProvider) { FCore.Dispatcher.Add(aProvider); }

void TRtcHttpServer::Impl::Listen() {
  {
    TMutexLock guard(FControlLock);
    // A second Listen while running does nothing.
    if (FRunning) return;
    error_code ec = OpenListener();
    if (ec) {
      EInOutError error(ListenErrorText(ec));
      // With no OnListenError handler the error is thrown; with one, Listen returns and the pool
      // is never started.
      if (!FServer.OnListenError) throw error;
      Notify(FServer.OnListenError, FServer, error);
      return;
    }
    FEndpoint = FAcceptor.local_endpoint();
    FCore.Port = FEndpoint.port();
    {
      TMutexLock coreGuard(FCore.Lock);
      FCore.Stopping = false;
      // Without a configured cap, the derived one applies; the per-source default below is an
      // eighth of it, at least 1. For example, a cap of 1000 gives 125, and a cap of 5 gives 1.
      FCore.MaxConnections = FSettings.MaxConnections > 0 ? FSettings.MaxConnections : DescriptorCap();
      FCore.MaxPerSource = FSettings.MaxConnectionsPerSource > 0 ? FSettings.MaxConnectionsPerSource
                                                                 : std::max<size_t>(1, FCore.MaxConnections / 8);
    }
    FAcceptStopping = false;
    FListening = true;
    FRunning = true;
    for (auto& loop : FLoops) {
      // A stopped io_context must be restarted before it runs again, or a Listen after a Stop
      // would return from run at once.
      loop->Io.restart();
      loop->Work.emplace(net::make_work_guard(loop->Io));
    }
    FAcceptIo.restart();
    FAcceptWork.emplace(net::make_work_guard(FAcceptIo));
    // The acceptor and both timers are used only on the accept strand, which the accept thread
    // runs.
    net::post(FAcceptStrand, [this] {
      Accept();
      ScheduleSweep();
    });
    StartPool();
    FAcceptThread = std::thread([this] { RunAccepts(); });
  }
  Notify(FServer.OnListenStart, FServer);
}

void TRtcHttpServer::Impl::Stop() {
  {
    TMutexLock guard(FControlLock);
    if (!FRunning) return;
    // Weak pointers are collected under the core lock and closed after it is released; a
    // connection already gone fails lock() and is skipped.
    std::vector<std::weak_ptr<TConnection>> open;
    {
      TMutexLock coreGuard(FCore.Lock);
      FCore.Stopping = true;
      open.reserve(FCore.Connections.size());
      for (auto& entry : FCore.Connections) open.push_back(entry.second.Connection);
    }
    net::post(FAcceptStrand, [this] {
      FAcceptStopping = true;
      FRelistenTimer.cancel();
      FSweepTimer.cancel();
      error_code ignored;
      FAcceptor.close(ignored);
    });
    for (auto& weak : open) {
      if (auto connection = weak.lock()) connection->Close();
    }
    open.clear();
    // The pool ends once every connection has finished its handler and
    // gone; a provider still blocked holds Stop here.
    for (auto& loop : FLoops) loop->Work.reset();
    StopPool();
    FAcceptWork.reset();
    if (FAcceptThread.joinable()) FAcceptThread.join();
    // FRunning is cleared only after every thread is joined, so a later Listen starts from an idle
    // pool.
    FRunning = false;
  }
  // The exchange makes sure OnListenStop is raised only when the server was listening.
  if (FListening.exchange(false)) Notify(FServer.OnListenStop, FServer);
}

bool TRtcHttpServer::Impl::isListening() const { return FListening.load(); }

uint16_t TRtcHttpServer::Impl::LocalPort() const { return FCore.Port.load(); }

size_t TRtcHttpServer::Impl::MaxConnections() {
  TMutexLock guard(FCore.Lock);
  return FCore.MaxConnections;
}

const TRtcHttpServerSettings& TRtcHttpServer::Impl::Settings() const { return FSettings; }

std::string TRtcHttpServer::Impl::ListenErrorText(const error_code& aError) const {
  std::string text = "Could not listen on ";
  if (!FSettings.BindAddress.empty()) text += FSettings.BindAddress + " ";
  text += "port " + std::to_string(FSettings.Port) + ": " + aError.message();
  return text;
}

TRtcHttpServer::TRtcHttpServer(TRtcHttpServerSettings aSettings)
    : FImpl(std::make_unique<Impl>(*this, std::move(aSettings))) {}

// Stopping here, while FImpl still exists, makes the Impl destructor's own Stop return at once.
TRtcHttpServer::~TRtcHttpServer() { FImpl->Stop(); }

void TRtcHttpServer::AddProvider(IRtcHttpProvider* aProvider) { FImpl->AddProvider(aProvider); }
void TRtcHttpServer::Listen() { FImpl->Listen(); }
void TRtcHttpServer::Stop() { FImpl->Stop(); }
bool TRtcHttpServer::isListening() const { return FImpl->isListening(); }
uint16_t TRtcHttpServer::LocalPort() const { return FImpl->LocalPort(); }
const TRtcHttpServerSettings& TRtcHttpServer::Settings() const { return FImpl->Settings(); }
size_t TRtcHttpServer::MaxConnections() const { return FImpl->MaxConnections(); }

}  // namespace hyfs
