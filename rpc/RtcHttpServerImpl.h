// The server behind TRtcHttpServer (rpc/RtcHttpServer.h): its settings, the
// register its connections share, its event loops with their watcher, and
// the accept thread. TRtcHttpServer owns it; it owns the loops, the threads
// and, through the loops, the connections, and joins them all in Stop.
// Its members are defined by concern: Listen, Stop and the accessors in
// RtcHttpServer.cpp (Listen and Stop from any thread but a pool thread, one
// at a time under FControlLock; the accessors from any thread), the pool in RtcHttpServerPool.cpp (the watcher and the pool
// threads), and the listener with accept, sweep and return in
// RtcHttpServerListener.cpp (on the accept thread, on FAcceptStrand, but
// for OpenListener, which Listen calls).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/Mutex.h"
#include "rpc/RtcHttpServer.h"
#include "rpc/RtcHttpServerConnection.h"
#include "rpc/RtcHttpServerCore.h"
#include "rpc/RtcHttpServerLoop.h"
#include "rpc/RtcHttpServerParts.h"

namespace hyfs {

namespace http_server {

// The open-files soft limit less a quarter: the connection cap when the
// settings name none.
size_t DescriptorCap();

// Listens through the shared routine (ListenTcp); aAddress empty:
// every local address.
error_code OpenAcceptor(tcp::acceptor& aAcceptor, const std::string& aAddress, uint16_t aPort);
error_code OpenAcceptor(tcp::acceptor& aAcceptor, const tcp::endpoint& aEndpoint);

// How often the server looks for connections past their deadline.
std::chrono::milliseconds SweepPeriod(const TRtcHttpServerSettings& aSettings);

}  // namespace http_server

class TRtcHttpServer::Impl {
 public:
  Impl(TRtcHttpServer& aServer, TRtcHttpServerSettings aSettings);

  ~Impl();

  void AddProvider(IRtcHttpProvider* aProvider);

  void Listen();

  void Stop();

  bool isListening() const;
  uint16_t LocalPort() const;
  size_t MaxConnections();
  const TRtcHttpServerSettings& Settings() const;

 private:
  http_server::error_code OpenListener();

  std::string ListenErrorText(const http_server::error_code& aError) const;

  // ---- The pool: see the header for when it grows and shrinks.

  struct TRunner {
    std::thread Thread;
    std::atomic<bool> Ended{false};
  };

  // A loop per pool thread that runs from Listen to Stop: one per processor,
  // at most half of Threads (at least one), so that the pool has threads to
  // add to a loop whose thread a provider holds.
  static std::vector<std::unique_ptr<http_server::TLoop>> MakeLoops(const TRtcHttpServerSettings& aSettings,
                                                                    http_server::TWatcherBell& aBell);

  // The most threads the pool has at once: Threads held in providers, and one
  // more per loop to wait for its sockets.
  int MaxRunners() const;

  void StartPool();

  void StopPool();

  // Starts a thread on aLoop: its first, or one the watcher adds (aAdded; see
  // RunPool for when it leaves). A thread the system refuses leaves the pool
  // as it is.
  bool AddRunner(http_server::TLoop& aLoop, bool aAdded);

  // Serves aLoop until the pool stops. The loop's first thread waits for the
  // sockets without a time limit (a wait with one costs a timer set and
  // cleared in the kernel at every wait). A thread the watcher added looks up
  // now and then to leave the loop: when the watcher has asked one of the
  // loop's threads to, or when it had nothing to do for a whole look while
  // the pool is full (the watcher adds threads to a loop whose threads are
  // all held without knowing whether more work waits there, and a thread
  // another loop needs is given back this way).
  void RunPool(http_server::TLoop& aLoop, bool aAdded);

  // Whether the calling thread, one the watcher added to aLoop, leaves it
  // now; when it does, it is no longer counted, and the loop is woken for the
  // threads that stay (its first always does).
  bool Leave(http_server::TLoop& aLoop, bool aIdle);

  // For each loop where a provider has held a thread since the last look
  // with none coming out: wakes a thread of the loop that is free (its
  // threads do not wake one another), or, when every thread of the loop is
  // held, adds one while fewer than Threads threads are held in providers,
  // so every loop keeps a thread for its sockets until Threads providers
  // block at once. Asks a thread of a loop to leave when the loop has had two
  // threads to spare for a while. Joins the threads that ended. Sleeps
  // while no provider runs and no thread was added.
  void WatchPool();

  // Whether any loop has a provider's code running or a thread added to it.
  bool isPoolBusy() const;

  void JoinEndedRunners();

  // The accept thread: accepts, the sweep and the listener's return, none of
  // which waits for a provider.
  void RunAccepts();

  // Everything below runs on FAcceptStrand.

  // Each connection goes to the next loop in turn that has a thread (the
  // system may have refused a loop its thread at the start; at least one has).
  void Accept();

  void OnAccept(http_server::error_code aError, http_server::TSocket aSocket);

  void ScheduleSweep();

  // Closes the connections whose deadline has passed.
  void Sweep();

  void PauseAccept();

  // Accepts again (after the pause) unless an accept or its pause is under
  // way, or the listener is lost (its return accepts).
  void ResumeAccept();

  void ListenerLost();

  // Opens the listener again on the address and port it had.
  void Relisten();

  TRtcHttpServer& FServer;
  const TRtcHttpServerSettings FSettings;
  http_server::TServerCore FCore;

  TMutex FControlLock;  // serialises Listen and Stop
  bool FRunning GUARDED_BY(FControlLock) = false;
  std::atomic<bool> FListening{false};

  http_server::TWatcherBell FBell;
  const std::vector<std::unique_ptr<http_server::TLoop>> FLoops = MakeLoops(FSettings, FBell);
  http_server::net::io_context FAcceptIo{1};
  std::optional<http_server::net::executor_work_guard<http_server::net::io_context::executor_type>> FAcceptWork;
  std::thread FAcceptThread;

  TMutex FPoolLock;
  std::list<TRunner> FRunners GUARDED_BY(FPoolLock);  // a list: a running thread keeps its entry's address
  std::atomic<int> FRunnerCount{0};                   // pool threads serving, all loops together
  std::thread FWatcher;

  http_server::net::strand<http_server::net::io_context::executor_type> FAcceptStrand{FAcceptIo.get_executor()};
  http_server::tcp::acceptor FAcceptor{FAcceptStrand};
  http_server::net::steady_timer FRelistenTimer{FAcceptStrand};
  const std::chrono::milliseconds FSweepPeriod = http_server::SweepPeriod(FSettings);
  http_server::net::steady_timer FSweepTimer{FAcceptStrand};
  http_server::tcp::endpoint FEndpoint;
  bool FAcceptStopping = false;               // on FAcceptStrand once the pool runs
  bool FAcceptArmed = false;                  // on FAcceptStrand: an accept or its pause is under way
  size_t FNextLoop = 0;                       // on FAcceptStrand
  http_server::TLoop* FAcceptLoop = nullptr;  // on FAcceptStrand: the loop of the accept under way
};

}  // namespace hyfs
