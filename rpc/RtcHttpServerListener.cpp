// The listener of the HTTP server (rpc/RtcHttpServerImpl.h): the listening
// socket and its return, the accepts with the connection cap, each source's
// share and eviction (TServerCore), and the sweep of the connections'
// deadlines. OpenListener runs in Listen, under FControlLock; the rest on
// the accept thread, on FAcceptStrand.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "base/ListenSocket.h"
#include "base/Mutex.h"
#include "rpc/RtcHttpServerImpl.h"

namespace hyfs {

namespace http_server {

namespace {

// How long the accept loop rests when the process is out of descriptors or
// memory, so it does not spin until a connection closes.
constexpr auto kAcceptResourcePause = std::chrono::milliseconds(100);
// How long between attempts to open a listener that was lost.
constexpr auto kRelistenPause = std::chrono::milliseconds(500);
// The longest time between two sweeps of the connections' deadlines; shorter
// when a time-out is short, so no time-out runs over by more than a quarter.
constexpr auto kSweepPeriod = std::chrono::milliseconds(1000);

void SetCloseOnExec(int aHandle) {
  const int flags = ::fcntl(aHandle, F_GETFD);
  if (flags >= 0) ::fcntl(aHandle, F_SETFD, flags | FD_CLOEXEC);
}

// The accept errors that concern one incoming connection only, not the
// listener; accepting again is the remedy.
bool IsTransientAcceptError(const error_code& aError) {
  if (aError.category() != boost::system::system_category()) return false;
  switch (aError.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool IsResourceAcceptError(const error_code& aError) {
  if (aError.category() != boost::system::system_category()) return false;
  switch (aError.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The open-files soft limit less a quarter: the connection cap when the
// settings name none.
size_t DescriptorCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const uint64_t soft = limit.rlim_cur;
  return static_cast<size_t>(std::max<uint64_t>(1, soft - soft / 4));
}

// Listens through the shared routine (ListenTcp); aAddress empty:
// every local address.
error_code OpenAcceptor(tcp::acceptor& aAcceptor, const std::string& aAddress, uint16_t aPort) {
  int fd = -1;
  int error = 0;
  if (!ListenTcp(aAddress, aPort, fd, &error)) return error_code(error, boost::system::system_category());
  sockaddr_storage bound = {};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  error_code ec;
  aAcceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// How often the server looks for connections past their deadline.
std::chrono::milliseconds SweepPeriod(const TRtcHttpServerSettings& aSettings) {
  std::chrono::milliseconds shortest = kLingerTimeout;
  for (const std::chrono::seconds timeout : {aSettings.IdleTimeout, aSettings.HeadTimeout, aSettings.SocketTimeout,
                                             aSettings.BodyMinRateGrace, aSettings.PreLogonTimeout}) {
    if (timeout.count() > 0) shortest = std::min<std::chrono::milliseconds>(shortest, timeout);
  }
  return std::min<std::chrono::milliseconds>(kSweepPeriod, shortest / 4);
}

error_code OpenAcceptor(tcp::acceptor& aAcceptor, const tcp::endpoint& aEndpoint) {
  const net::ip::address& address = aEndpoint.address();
  return OpenAcceptor(aAcceptor, address.is_unspecified() ? std::string() : address.to_string(), aEndpoint.port());
}

}  // namespace http_server

using namespace http_server;

error_code TRtcHttpServer::Impl::OpenListener() {
  error_code ec;
  if (!FSettings.BindAddress.empty()) {
    net::ip::make_address(FSettings.BindAddress, ec);
    if (ec) return ec;
  }
  return OpenAcceptor(FAcceptor, FSettings.BindAddress, FSettings.Port);
}

void TRtcHttpServer::Impl::RunAccepts() {
  for (;;) {
    try {
      FAcceptIo.run();
      return;
    } catch (...) {
      // As in RunPool. What threw may have been an accept's completion
      // (one that needed descriptors the process did not have), which then
      // calls no handler: accepting goes on after a pause.
      net::post(FAcceptStrand, [this] { ResumeAccept(); });
    }
  }
}

void TRtcHttpServer::Impl::Accept() {
  for (size_t tried = 0; tried < FLoops.size(); ++tried) {
    TLoop* const loop = FLoops[FNextLoop++ % FLoops.size()].get();
    if (loop->Runners.load() > 0) {
      FAcceptLoop = loop;
      break;
    }
  }
  if (FAcceptLoop == nullptr) FAcceptLoop = FLoops.front().get();
  FAcceptArmed = true;
  FAcceptor.async_accept(TStrand(FAcceptLoop->Io.get_executor()), beast::bind_front_handler(&Impl::OnAccept, this));
}

void TRtcHttpServer::Impl::OnAccept(error_code aError, TSocket aSocket) {
  FAcceptArmed = false;
  if (FAcceptStopping) return;
  if (aError == net::error::operation_aborted) return;
  if (aError) {
    if (IsTransientAcceptError(aError)) return Accept();
    if (IsResourceAcceptError(aError)) return PauseAccept();
    return ListenerLost();
  }
  error_code ignored;
  SetCloseOnExec(aSocket.native_handle());
  aSocket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<TConnection>(FCore, *FAcceptLoop, std::move(aSocket));
  // Accepts run one at a time on this strand, so the room made here is
  // still there when the connection registers. One refused goes with its
  // last reference, closed without an answer.
  std::shared_ptr<TConnection> evicted;
  if (FCore.MakeRoom(connection->Source(), evicted) != TServerCore::TRoom::Made) return Accept();
  if (evicted) evicted->Close();
  connection->Start();
  Accept();
}

void TRtcHttpServer::Impl::ScheduleSweep() {
  FSweepTimer.expires_after(FSweepPeriod);
  FSweepTimer.async_wait(net::bind_executor(FAcceptStrand, [this](error_code aError) {
    if (!aError && !FAcceptStopping) Sweep();
  }));
}

void TRtcHttpServer::Impl::Sweep() {
  const int64_t now = TicksNow();
  std::vector<std::shared_ptr<TConnection>> expired;
  {
    TMutexLock guard(FCore.Lock);
    for (const auto& [connection, entry] : FCore.Connections) {
      if (!connection->isExpired(now)) continue;
      if (std::shared_ptr<TConnection> held = entry.Connection.lock()) expired.push_back(std::move(held));
    }
  }
  for (const auto& connection : expired) connection->Expire();
  ScheduleSweep();
}

void TRtcHttpServer::Impl::PauseAccept() {
  FAcceptArmed = true;
  FRelistenTimer.expires_after(kAcceptResourcePause);
  FRelistenTimer.async_wait(net::bind_executor(FAcceptStrand, [this](error_code aError) {
    FAcceptArmed = false;
    if (!aError && !FAcceptStopping) Accept();
  }));
}

void TRtcHttpServer::Impl::ResumeAccept() {
  if (!FAcceptStopping && FListening && !FAcceptArmed) PauseAccept();
}

void TRtcHttpServer::Impl::ListenerLost() {
  error_code ignored;
  FAcceptor.close(ignored);
  if (FListening.exchange(false)) Notify(FServer.OnListenStop, FServer);
  Relisten();
}

void TRtcHttpServer::Impl::Relisten() {
  if (FAcceptStopping) return;
  if (OpenAcceptor(FAcceptor, FEndpoint)) {
    FRelistenTimer.expires_after(kRelistenPause);
    FRelistenTimer.async_wait(net::bind_executor(FAcceptStrand, [this](error_code aError) {
      if (!aError) Relisten();
    }));
    return;
  }
  FListening = true;
  Notify(FServer.OnListenStart, FServer);
  Accept();
}
}  // namespace hyfs
