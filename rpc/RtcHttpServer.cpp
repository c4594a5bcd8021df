#include "rpc/RtcHttpServer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <list>
#include <map>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/AsciiText.h"
#include "base/ListenSocket.h"
#include "base/Mutex.h"
#include "rpc/RtcReplay.h"

namespace hyfs {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// A connection's socket runs its handlers on its own strand, named by type
// rather than behind the type-erased any_io_executor: each operation then
// carries the strand without a heap copy of it.
using TStrand = net::strand<net::io_context::executor_type>;
using TSocket = tcp::socket::rebind_executor<TStrand>::other;
using error_code = boost::system::error_code;

// A streamed body goes out in pieces of this size, so a large download holds
// one small buffer per connection.
constexpr size_t kStreamChunkSize = 64 * 1024;
// How long the accept loop rests when the process is out of descriptors or
// memory, so it does not spin until a connection closes.
constexpr auto kAcceptResourcePause = std::chrono::milliseconds(100);
// How long between attempts to open a listener that was lost.
constexpr auto kRelistenPause = std::chrono::milliseconds(500);
// After an answer that closes the connection, what the client still sends is
// read and dropped for a while: closing a socket with unread bytes resets it,
// and the reset can destroy the answer before the client has read it.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr size_t kLingerLimit = 1024 * 1024;
// The longest time between two sweeps of the connections' deadlines; shorter
// when a time-out is short, so no time-out runs over by more than a quarter.
constexpr auto kSweepPeriod = std::chrono::milliseconds(1000);
// How often the pool's watcher looks at its threads, how many looks in a row
// with threads to spare end an extra one, and how often an extra thread
// looks up from the queue to see whether it is to end.
constexpr auto kPoolWatch = std::chrono::milliseconds(10);
constexpr int kPoolSpareLooks = 20;
constexpr auto kPoolLookUp = std::chrono::milliseconds(100);
// How many looks in a row with no provider's code run and no thread added
// send the watcher to sleep until a provider starts.
constexpr int kPoolQuietLooks = 10;
// Beast reads at most the free space of the read buffer (at least 512
// bytes), so the buffer's size sets the bytes per receive: a head fits the
// first, a body is read in pieces of the second.
constexpr size_t kHeadReadSize = 8 * 1024;
constexpr size_t kBodyReadSize = 64 * 1024;

// The most a connection's read buffer holds: a head, or a chunk's size line
// or trailer, each at most the head limit, and one receive beside it.
size_t ReadBufferLimit(const TRtcHttpServerSettings& aSettings) {
  return std::min<size_t>(aSettings.MaxHeaderSize, std::numeric_limits<uint32_t>::max()) + kHeadReadSize +
         kBodyReadSize;
}

using TRequestBody = http::vector_body<uint8_t, RtcByteArray::allocator_type>;
using TRequestParser = http::request_parser<TRequestBody>;
using TBodyResponse = http::response<http::vector_body<uint8_t, RtcByteArray::allocator_type>>;
using TStreamResponse = http::response<http::buffer_body>;

beast::string_view AsBeast(std::string_view aText) { return {aText.data(), aText.size()}; }
std::string_view AsStd(beast::string_view aText) { return {aText.data(), aText.size()}; }

void SetCloseOnExec(int aHandle) {
  const int flags = ::fcntl(aHandle, F_GETFD);
  if (flags >= 0) ::fcntl(aHandle, F_SETFD, flags | FD_CLOEXEC);
}

std::string PeerText(const TSocket& aSocket) {
  error_code ec;
  net::ip::address address = aSocket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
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

bool IsHttpParseError(const error_code& aError) {
  return aError.category() == http::make_error_code(http::error::bad_method).category();
}

template <class Callback, class... Args>
void Notify(const Callback& aCallback, Args&&... aArgs) {
  if (!aCallback) return;
  try {
    aCallback(std::forward<Args>(aArgs)...);
  } catch (...) {
    // An event handler's failure must not take a pool thread or a connection
    // down with it.
  }
}

// ---------------------------------------------------------------------------
// Request handling: from a request to a response, no socket in it.

void CopyHead(const http::request_header<>& aHead, TRtcHttpRequest& aRequest) {
  aRequest.Method.assign(AsStd(aHead.method_string()));
  aRequest.Target.assign(AsStd(aHead.target()));
  aRequest.Path = RtcTargetPath(aRequest.Target, &aRequest.Query);
  for (const auto& field : aHead) aRequest.Headers.Add(AsStd(field.name_string()), AsStd(field.value()));
}

TRtcHttpResponse ErrorResponse(unsigned aStatus, std::string_view aReason) {
  TRtcHttpResponse response;
  response.Status = aStatus;
  response.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.Body.assign(aReason.begin(), aReason.end());
  response.Body.push_back('\n');
  response.CloseConnection = true;
  return response;
}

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

// ---------------------------------------------------------------------------
// Connections.

class TConnection;

// The bytes of request bodies (and what providers hold beyond them) of all
// connections of one server, held to a limit in all and to a quarter of it
// (and a little more: kRtcHttpSourceSlackShare) per source (RtcSourceOf: an
// IPv4 address, an IPv6 /64). The last kRtcHttpBodyReserveShare of the
// limit is kept for small requests, so that large ones, however many, never
// refuse a logon. Any thread may take and give.
class TBodyBudget {
 public:
  explicit TBodyBudget(uint64_t aLimit)
      : FLimit(aLimit),
        FAddressLimit(aLimit / 4 + aLimit / kRtcHttpSourceSlackShare),
        FLargeLimit(aLimit - aLimit / kRtcHttpBodyReserveShare) {}

  enum class TRefusal { None, All, Address };

  // Takes aBytes for aAddress (a source) when they fit under both limits
  // (for a request that is not aSmall, under the limit less the reserve);
  // otherwise takes nothing and answers which limit they would pass.
  TRefusal Take(const std::string& aAddress, uint64_t aBytes, bool aSmall = true) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    uint64_t& mine = FByAddress[aAddress];
    TRefusal refusal = TRefusal::None;
    const uint64_t limit = aSmall ? FLimit : FLargeLimit;
    if (aBytes > limit || FUsed > limit - aBytes) refusal = TRefusal::All;
    if (aBytes > FAddressLimit || mine > FAddressLimit - aBytes) refusal = TRefusal::Address;
    if (refusal != TRefusal::None) {
      if (mine == 0) FByAddress.erase(aAddress);
      return refusal;
    }
    mine += aBytes;
    FUsed += aBytes;
    return refusal;
  }

  void Give(const std::string& aAddress, uint64_t aBytes) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    auto it = FByAddress.find(aAddress);
    if (it == FByAddress.end()) return;
    const uint64_t given = std::min(aBytes, it->second);
    it->second -= given;
    FUsed -= given;
    if (it->second == 0) FByAddress.erase(it);
  }

 private:
  const uint64_t FLimit;
  const uint64_t FAddressLimit;
  const uint64_t FLargeLimit;
  TMutex FLock;
  uint64_t FUsed GUARDED_BY(FLock) = 0;
  std::unordered_map<std::string, uint64_t> FByAddress GUARDED_BY(FLock);  // no entry: 0
};

// The open-files soft limit less a quarter: the connection cap when the
// settings name none.
size_t DescriptorCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const uint64_t soft = limit.rlim_cur;
  return static_cast<size_t>(std::max<uint64_t>(1, soft - soft / 4));
}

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

// How many of the watcher's wake-ups the calling pool thread has run: a
// wake-up is not work, so it does not keep a spare thread in its loop.
thread_local int tWatcherNudges = 0;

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

using TClock = std::chrono::steady_clock;
// A connection's deadline in TClock ticks; kNoDeadline while it waits for
// nothing (no operation pending, or the handler is running).
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

int64_t TicksAfter(std::chrono::nanoseconds aTimeout) {
  return std::chrono::duration_cast<TClock::duration>(TClock::now().time_since_epoch() + aTimeout).count();
}
int64_t TicksNow() { return TClock::now().time_since_epoch().count(); }

// One accepted socket, serving its requests one after another. Every member
// runs on the connection's strand; the request handler runs there too, so a
// blocking provider holds up only its own connection.
//
// Each read and write sets the connection's deadline before it starts (the
// time-out it is bound by, from now); the server's sweep closes the
// connections whose deadline has passed. While the provider's code runs
// there is no deadline.
class TConnection : public std::enable_shared_from_this<TConnection> {
 public:
  TConnection(TServerCore& aCore, TLoop& aLoop, TSocket&& aSocket)
      : FCore(aCore), FLoop(aLoop), FSocket(std::move(aSocket)), FPeer(PeerText(FSocket)), FPeerSource(RtcSourceOf(FPeer)) {
    error_code ignored;
    FSocket.non_blocking(true, ignored);  // see WriteResponse
    RtcCounters().TotalConnectionCount++;
    RtcCounters().TotalServerConnectionCount++;
  }

  ~TConnection() {
    ReturnBudget();
    FCore.Remove(this);
    error_code ignored;
    FSocket.close(ignored);
    RtcCounters().TotalConnectionCount--;
    RtcCounters().TotalServerConnectionCount--;
    if (FAnnounced) Notify(FCore.Server.OnClientDisconnect, FCore.Server);
  }

  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Registers the connection, reports it and starts reading. False when the
  // server is stopping; the connection then goes without a word.
  bool Start() {
    if (!FCore.Register(this, weak_from_this(), FPeerSource)) return false;
    // Waiting for its first head from now on, in the order of the accepts;
    // its loop's thread starts the reading later.
    FWaitStart = TicksNow();
    FCore.BeginWait(this, FWaitStart);
    FAnnounced = true;
    Notify(FCore.Server.OnClientConnect, FCore.Server);
    FBuffer.reserve(kHeadReadSize);
    net::dispatch(FSocket.get_executor(), beast::bind_front_handler(&TConnection::ReadHead, shared_from_this()));
    return true;
  }

  // The source its peer's address counts as (RtcSourceOf). Any thread.
  const std::string& Source() const { return FPeerSource; }

  // Closes the socket on the connection's strand; any thread may call it.
  void Close() {
    net::post(FSocket.get_executor(), beast::bind_front_handler(&TConnection::Shutdown, shared_from_this()));
  }

  // True when the deadline had passed at aNow. Any thread; the server's lock
  // keeps a registered connection alive while it is asked.
  bool isExpired(int64_t aNow) const { return FDeadline.load(std::memory_order_relaxed) <= aNow; }

  // Closes the socket on the connection's strand when its deadline has still
  // passed there (an operation that finished in the meantime set a new one).
  void Expire() {
    net::post(FSocket.get_executor(), [self = shared_from_this()] {
      if (self->isExpired(TicksNow())) self->Shutdown();
    });
  }

 private:
  const TRtcHttpServerSettings& Settings() const { return FCore.Settings; }

  // The completion handler of an operation this connection starts: the
  // member to run, with the connection kept alive until it has run. It is
  // the continuation of the handler that starts the operation, so an
  // operation that completes at once (a receive that finds its bytes
  // waiting, a send that fits) queues its completion on this same thread,
  // to run after the current handler, instead of waking another thread.
  template <class... Args>
  struct THandler {
    void (TConnection::*Member)(Args...);
    std::shared_ptr<TConnection> Self;
    template <class... Values>
    void operator()(Values&&... aValues) {
      ((*Self).*Member)(std::forward<Values>(aValues)...);
    }
    friend bool asio_handler_is_continuation(THandler*) { return true; }
  };
  template <class... Args>
  THandler<Args...> Then(void (TConnection::*aMember)(Args...)) {
    return {aMember, shared_from_this()};
  }

  // Bounds the operation about to start by aTimeout (0: no bound).
  void ExpireAfter(std::chrono::seconds aTimeout) {
    FDeadline.store(aTimeout.count() > 0 ? TicksAfter(aTimeout) : kNoDeadline, std::memory_order_relaxed);
  }
  // The same, ending at aLatest (TClock ticks) when that comes first.
  void ExpireAfter(std::chrono::seconds aTimeout, int64_t aLatest) {
    const int64_t after = aTimeout.count() > 0 ? TicksAfter(aTimeout) : kNoDeadline;
    FDeadline.store(std::min(after, aLatest), std::memory_order_relaxed);
  }
  // When the request being read must be complete unless it is in a
  // logged-on session: PreLogonTimeout after its first byte.
  int64_t PreLogonEnd() const {
    const std::chrono::seconds timeout = Settings().PreLogonTimeout;
    if (timeout.count() <= 0) return kNoDeadline;
    return FRequestStart + std::chrono::duration_cast<TClock::duration>(timeout).count();
  }
  // The latest end of the body's next receive: where the bytes it has
  // brought fall behind BodyMinRate (from BodyMinRateGrace on), and, for a
  // request not in a logged-on session, PreLogonEnd.
  int64_t BodyDeadline() const {
    int64_t latest = FRequest.InSession ? kNoDeadline : PreLogonEnd();
    const uint64_t rate = Settings().BodyMinRate;
    if (rate > 0) {
      const auto due = std::max<std::chrono::duration<double>>(
          Settings().BodyMinRateGrace,
          std::chrono::duration<double>(static_cast<double>(FParser->get().body().size()) / static_cast<double>(rate)));
      latest = std::min(latest, FBodyStart + std::chrono::duration_cast<TClock::duration>(due).count());
    }
    return latest;
  }
  // Ranks a waiting body anew once it has brought another BodyMinRate bytes
  // (a second later for each); false when the connection has been evicted.
  bool RankBody() {
    const uint64_t rate = Settings().BodyMinRate;
    const uint64_t arrived = FParser->get().body().size();
    if (!FBodyWaiting || rate == 0 || arrived - FRankedBytes < rate) return true;
    FRankedBytes = arrived;
    const auto credit = std::chrono::duration<double>(static_cast<double>(arrived) / static_cast<double>(rate));
    return FCore.BeginWait(this, FWaitStart + std::chrono::duration_cast<TClock::duration>(credit).count());
  }

  // No operation is pending: the provider's code is about to run.
  void ClearDeadline() { FDeadline.store(kNoDeadline, std::memory_order_relaxed); }

  // Gives the bytes the last request held back to the server's budget.
  void ReturnBudget() {
    if (FBudgetHeld == 0) return;
    FCore.Budget.Give(FPeerSource, FBudgetHeld);
    FBudgetHeld = 0;
  }

  // Takes aBytes more from the budget for the request being read or
  // handled; false, and the refusal kept for the answer, when they do not fit.
  bool Charge(uint64_t aBytes) {
    if (aBytes == 0) return true;
    FRefusal = FCore.Budget.Take(FPeerSource, aBytes, FSmall);
    if (FRefusal != TBodyBudget::TRefusal::None) return false;
    FBudgetHeld += aBytes;
    return true;
  }

  // Charges the body bytes that arrived since the last charge.
  bool ChargeArrived() {
    const uint64_t arrived = FParser->get().body().size();
    if (arrived > kRtcHttpSmallBody) FSmall = false;
    return arrived <= FBodyCharged || Charge(arrived - std::exchange(FBodyCharged, arrived));
  }

  // The first bytes of a request on a kept-alive connection may be a long
  // time coming (up to IdleTimeout); a new connection, or one whose next
  // request has begun to arrive, must complete its head within HeadTimeout.
  // Either wait holds no thread.
  void ReadHead() {
    ReturnBudget();
    FBodyCharged = 0;
    FSmall = true;
    // The room a body's receives took (charged to its request) goes with it.
    if (FBuffer.size() == 0 && FBuffer.capacity() > kHeadReadSize) FBuffer.shrink_to_fit();
    FParser.emplace();
    FParser->header_limit(
        static_cast<uint32_t>(std::min<size_t>(Settings().MaxHeaderSize, std::numeric_limits<uint32_t>::max())));
    FParser->body_limit(Settings().MaxBodySize);
    // Emptied field by field: the strings and the header list keep their
    // room for the next request on this connection.
    FRequest.Method.clear();
    FRequest.Target.clear();
    FRequest.Path.clear();
    FRequest.Query.clear();
    FRequest.Headers.Clear();
    FRequest.Body = RtcByteArray();
    FRequest.PeerAddress.clear();
    FRequest.LocalPort = 0;
    FRequest.ChargeMemory = nullptr;
    FRequest.ProviderNote = nullptr;
    FRequest.InSession = false;
    FBodyWaiting = false;
    // Registered as waiting, so a connection beyond the cap may take its place.
    if (!FCore.BeginWait(this, FWaitStart)) return Shutdown();
    FHeadSize = 0;
    if (FServed > 0 && FBuffer.size() == 0) {
      ExpireAfter(Settings().IdleTimeout);
      // A receive, not a wait for readability: a receive first tries the
      // socket, so a request that came before it was started (the client
      // answered quickly) is taken at once. A wait would miss that request's
      // readiness, which the reactor reports only once, and leave the
      // connection stalled until the idle time-out.
      FSocket.async_read_some(FBuffer.prepare(kHeadReadSize), Then(&TConnection::OnIdleReceived));
      return;
    }
    std::chrono::seconds timeout = Settings().HeadTimeout;
    const std::chrono::seconds idle = Settings().IdleTimeout;
    // A new connection that sends nothing is idle too.
    if (FServed == 0 && idle.count() > 0 && (timeout.count() == 0 || idle < timeout)) timeout = idle;
    FRequestStart = FWaitStart;
    ExpireAfter(timeout, PreLogonEnd());
    ParseHead();
  }

  // The next request's first bytes have come: its head is now bound by
  // HeadTimeout.
  void OnIdleReceived(error_code aError, size_t aReceived) {
    if (aError) return OnHead(aError, 0);
    FBuffer.commit(aReceived);
    FRequestStart = TicksNow();
    ExpireAfter(Settings().HeadTimeout, PreLogonEnd());
    ParseHead();
  }

  // Parses the head from the bytes received so far, and receives more while
  // it is incomplete. The parsing is done here rather than by Beast's read,
  // which posts its completion (waking another thread) when the head was
  // already in the buffer, as it is on most requests.
  void ParseHead() {
    while (FBuffer.size() > 0) {
      error_code error;
      const size_t used = FParser->put(FBuffer.data(), error);
      FBuffer.consume(used);
      FHeadSize += used;
      if (error == http::error::need_more) break;
      if (error || FParser->is_header_done()) return OnHead(error, FHeadSize);
      if (used == 0) break;
    }
    FSocket.async_read_some(FBuffer.prepare(kHeadReadSize), Then(&TConnection::OnHeadReceived));
  }

  void OnHeadReceived(error_code aError, size_t aReceived) {
    if (aError) return OnHead(aError, 0);
    FBuffer.commit(aReceived);
    ParseHead();
  }

  void OnHead(error_code aError, size_t aHeadSize) {
    ClearDeadline();
    // A connection closed to make room for another serves no request, even
    // one whose head has just come.
    if (!FCore.EndWait(this)) return Shutdown();
    if (aError) return OnReadError(aError);
    ++FServed;
    // The parser's own limit leaves the request line out; the head as a
    // whole is what is promised.
    if (aHeadSize > Settings().MaxHeaderSize) return OnReadError(http::error::header_limit);
    if (std::optional<TRtcHttpResponse> refusal = CheckFraming()) return Respond(std::move(*refusal));

    CopyHead(FParser->get().base(), FRequest);
    FRequest.PeerAddress = FPeer;
    FRequest.LocalPort = FCore.Port.load();

    std::optional<TRtcHttpResponse> failure;
    FProvider = FCore.Dispatcher.Find(FRequest, failure);
    if (failure) return Respond(std::move(*failure));
    if (FProvider == nullptr) {
      // The body of a request nobody wants is not read: answering and
      // closing costs less than reading up to MaxBodySize bytes.
      TRtcHttpResponse notFound = ErrorResponse(404, "Not found");
      notFound.CloseConnection = !FParser->is_done();
      return Respond(std::move(notFound));
    }
    if (!FParser->is_done()) {
      if (std::optional<TRtcHttpResponse> refusal = LimitBody()) return Respond(std::move(*refusal));
      // The body of a request in no logged-on session may be closed to make
      // room, as a wait for a head may, and keeps that wait's rank.
      FBodyWaiting = !FRequest.InSession;
      FRankedBytes = 0;
      if (FBodyWaiting && !FCore.BeginWait(this, FWaitStart)) return Shutdown();
      FBodyStart = TicksNow();
    }
    if (!FParser->is_done() && beast::iequals(FParser->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ExpireAfter(Settings().SocketTimeout);
      net::async_write(FSocket, net::buffer(kContinue.data(), kContinue.size()), Then(&TConnection::OnContinue));
      return;
    }
    ReadBody();
  }

  // Holds the body to the smaller of the server's and the provider's limit,
  // and takes a body of known length from the budget; answers the refusal
  // when the body may not be read.
  std::optional<TRtcHttpResponse> LimitBody() {
    uint64_t limit = Settings().MaxBodySize;
    try {
      limit = std::min(limit, FProvider->MaxRequestBody(FRequest));
    } catch (const std::exception& e) {
      return ErrorResponse(500, e.what());
    } catch (...) {
      return ErrorResponse(500, "Internal server error");
    }
    if (const boost::optional<uint64_t> length = FParser->content_length()) {
      if (*length > limit) return ErrorResponse(413, "Request body too large");
      FSmall = *length <= kRtcHttpSmallBody;
    }
    // A chunked body: the parser checks each chunk against what is left.
    FParser->body_limit(limit);
    return std::nullopt;
  }

  // Refuses a request whose body's length is not certain (RFC 9112 6.1,
  // 6.3): Content-Length and Transfer-Encoding together, Content-Length
  // given twice or as anything but one number, Transfer-Encoding in
  // HTTP/1.0, or codings that do not end in one "chunked". The answer
  // closes the connection, so no byte of such a body is ever read as a
  // request. The parser has refused some of these already.
  std::optional<TRtcHttpResponse> CheckFraming() const {
    const auto& head = FParser->get();
    const auto [lengthAt, lengthEnd] = head.equal_range(http::field::content_length);
    const auto [codingAt, codingEnd] = head.equal_range(http::field::transfer_encoding);
    if (codingAt == codingEnd) {
      if (lengthAt == lengthEnd) return std::nullopt;
      const std::string_view length = AsStd(lengthAt->value());
      if (std::next(lengthAt) != lengthEnd || length.empty() ||
          length.find_first_not_of("0123456789") != std::string_view::npos) {
        return ErrorResponse(400, "Bad request: Content-Length must be one decimal number, given once");
      }
      return std::nullopt;
    }
    if (lengthAt != lengthEnd) return ErrorResponse(400, "Bad request: Content-Length and Transfer-Encoding together");
    if (head.version() < 11) return ErrorResponse(400, "Bad request: Transfer-Encoding in an HTTP/1.0 request");
    // The codings of every Transfer-Encoding line in order, the empty
    // elements of a list left out.
    std::vector<std::string_view> codings;
    for (auto it = codingAt; it != codingEnd; ++it) {
      std::string_view list = AsStd(it->value());
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        std::string_view coding = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        const size_t first = coding.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        coding = coding.substr(first, coding.find_last_not_of(" \t") - first + 1);
        codings.push_back(coding);
      }
    }
    if (codings.empty() || !SameTextAscii(codings.back(), "chunked")) {
      return ErrorResponse(400, "Bad request: the last transfer coding is not chunked");
    }
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (SameTextAscii(codings[i], "chunked")) return ErrorResponse(400, "Bad request: chunked more than once");
    }
    if (codings.size() > 1) return ErrorResponse(501, "Transfer coding not implemented");
    return std::nullopt;
  }

  TRtcHttpResponse BusyResponse() const {
    if (FRefusal == TBodyBudget::TRefusal::Address) {
      return ErrorResponse(503, "Server busy: too many request bodies are being received from this address at once");
    }
    return ErrorResponse(503, "Server busy: too many request bodies are being received at once");
  }

  void OnContinue(error_code aError, size_t) {
    if (aError) return Shutdown();
    FBodyStart = TicksNow();
    ReadBody();
  }

  void ReadBody() {
    // What the last receive brought past the head (often the whole body of a
    // small request) is parsed here: handing it to Beast's read would post
    // its completion, and so wake another thread, although nothing is read.
    while (!FParser->is_done() && FBuffer.size() > 0) {
      error_code error;
      const size_t used = FParser->put(FBuffer.data(), error);
      FBuffer.consume(used);
      if (error == http::error::need_more || (!error && used == 0)) break;
      if (error) return OnReadError(error);
    }
    // Bytes are counted once they have arrived, not as announced: a stalled
    // body holds only what it sent.
    if (!ChargeArrived()) return Respond(BusyResponse());
    if (FParser->is_done()) return OnRequest();
    if (!RankBody()) return Shutdown();
    // A chunk's size line (with its extensions), and the last one with the
    // trailer, are held until they end: each is bounded as a head is.
    if (FParser->chunked() && FBuffer.size() > Settings().MaxHeaderSize + 2) {
      return Respond(ErrorResponse(
          400, "Bad request: a chunk size line or trailer is longer than " + std::to_string(Settings().MaxHeaderSize) +
                   " bytes"));
    }
    // The room for the next receive: what the body still lacks, up to
    // kBodyReadSize; a buffer grown for it is charged with the body.
    const boost::optional<uint64_t> left = FParser->content_length_remaining();
    const size_t want = left ? static_cast<size_t>(std::clamp<uint64_t>(*left, 1, kBodyReadSize)) : kBodyReadSize;
    if (FBuffer.capacity() - FBuffer.size() < want) {
      if (!Charge(FBuffer.size() + want - FBuffer.capacity())) return Respond(BusyResponse());
      FBuffer.reserve(FBuffer.size() + want);
    }
    ExpireAfter(Settings().SocketTimeout, BodyDeadline());
    // Received here and parsed by the loop above, not by Beast's read, which
    // would go on receiving into the buffer while a chunk line has not ended.
    FSocket.async_read_some(FBuffer.prepare(want), Then(&TConnection::OnBody));
  }

  void OnBody(error_code aError, size_t aReceived) {
    if (aError) return OnReadError(aError);
    FBuffer.commit(aReceived);
    ReadBody();
  }

  void OnReadError(const error_code& aError) {
    if (aError == http::error::header_limit) return Respond(ErrorResponse(431, "Request header fields too large"));
    if (aError == http::error::body_limit) return Respond(ErrorResponse(413, "Request body too large"));
    if (aError != http::error::end_of_stream && aError != http::error::partial_message && IsHttpParseError(aError)) {
      return Respond(ErrorResponse(400, "Bad request"));
    }
    // The peer went, was idle too long, or the server is stopping.
    Shutdown();
  }

  void OnRequest() {
    ClearDeadline();
    // A connection closed to make room serves no request, even one whose
    // body has just come.
    if (FBodyWaiting && !FCore.EndWait(this)) return Shutdown();
    FBodyWaiting = false;
    FRequest.Body = std::move(FParser->get().body());
    FRequest.ChargeMemory = [this](uint64_t aBytes) { return Charge(aBytes); };
    TRtcHttpResponse response;
    {
      TProviderCall call(FLoop);
      response = TDispatcher::Handle(*FProvider, FRequest);
    }
    if (FRefusal != TBodyBudget::TRefusal::None) response.CloseConnection = true;
    Respond(std::move(response));
  }

  // Starts writing aResponse; for a request the server could not read, the
  // parser holds no complete message and the answer closes the connection.
  void Respond(TRtcHttpResponse aResponse) {
    const auto& head = FParser->get();
    const bool canKeep = FParser->is_header_done() && head.keep_alive();
    if (aResponse.Status < 100 || aResponse.Status > 999) aResponse = ErrorResponse(500, "Invalid response status");
    FKeepAlive = canKeep && !aResponse.CloseConnection;
    // An answer to HEAD tells the length of the body it does not carry.
    const bool headOnly = FParser->is_header_done() && head.method() == http::verb::head;
    FRequest.Body = RtcByteArray();  // freed before a large answer is held
    FRequest.ChargeMemory = nullptr;
    FRequest.ProviderNote = nullptr;
    FParser->get().body() = RtcByteArray();
    ReturnBudget();
    FRefusal = TBodyBudget::TRefusal::None;

    auto fill = [&](auto& message) {
      message.version(FParser->is_header_done() ? head.version() : 11);
      message.result(aResponse.Status);
      for (size_t i = 0; i < aResponse.Headers.Count(); ++i) {
        const auto& [name, value] = aResponse.Headers[i];
        const http::field known = http::string_to_field(AsBeast(name));
        // The server owns the framing of the message.
        if (known == http::field::content_length || known == http::field::transfer_encoding ||
            known == http::field::connection) {
          continue;
        }
        message.insert(AsBeast(name), AsBeast(value));
      }
      message.keep_alive(FKeepAlive);
    };

    if (aResponse.BodySource) {
      FSource = std::move(aResponse.BodySource);
      FStreamLeft = headOnly ? 0 : aResponse.ContentLength;
      FStreamResponse.emplace();
      fill(*FStreamResponse);
      FStreamResponse->content_length(aResponse.ContentLength);
      FStreamResponse->body().data = nullptr;
      FStreamResponse->body().more = FStreamLeft > 0;
      FStreamSerializer.emplace(*FStreamResponse);
      ExpireAfter(Settings().SocketTimeout);
      http::async_write_header(FSocket, *FStreamSerializer, Then(&TConnection::OnStreamWritten));
      return;
    }

    FResponse.emplace();
    fill(*FResponse);
    FResponse->content_length(aResponse.Body.size());
    if (!headOnly) FResponse->body() = std::move(aResponse.Body);
    FSerializer.emplace(*FResponse);
    WriteResponse();
  }

  void WriteResponse() {
    // Most answers fit in the socket's buffer: sent here at once, they need
    // no completion handler, nor another pool thread woken to run it. The
    // socket is non-blocking, so what does not fit waits for the async send.
    // The next wait for a request counts from the answer's last send, which
    // comes before the client can have read it.
    FWaitStart = TicksNow();
    error_code error;
    while (!FSerializer->is_done()) {
      http::write_some(FSocket, *FSerializer, error);
      if (error) break;
    }
    if (error == net::error::would_block || error == net::error::try_again) {
      ExpireAfter(Settings().SocketTimeout);
      http::async_write_some(FSocket, *FSerializer, Then(&TConnection::OnResponseWritten));
      return;
    }
    OnResponseWritten(error, 0);
  }

  void OnResponseWritten(error_code aError, size_t) {
    if (aError) return Shutdown();
    if (!FSerializer->is_done()) return WriteResponse();
    FSerializer.reset();
    FResponse.reset();
    Next();
  }

  // Fills the next piece of a streamed body; the source may block, which is
  // why this runs on the connection's own strand.
  void OnStreamWritten(error_code aError, size_t) {
    ClearDeadline();
    if (aError == http::error::need_buffer) aError = {};
    if (aError) return Shutdown();
    if (FStreamSerializer->is_done()) {
      FStreamSerializer.reset();
      FStreamResponse.reset();
      FSource = nullptr;
      return Next();
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(FStreamLeft, kStreamChunkSize));
    auto& body = FStreamResponse->body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    if (want > 0) {
      if (FChunk.size() < want) FChunk.resize(kStreamChunkSize);
      size_t got = 0;
      try {
        TProviderCall call(FLoop);
        got = std::min(FSource(FChunk.data(), want), want);
      } catch (...) {
        got = 0;
      }
      // A source that ends early leaves the client a short body; closing
      // tells it so.
      if (got == 0) return Shutdown();
      FStreamLeft -= got;
      body.data = FChunk.data();
      body.size = got;
      body.more = FStreamLeft > 0;
    }
    ExpireAfter(Settings().SocketTimeout);
    FWaitStart = TicksNow();  // as in WriteResponse
    http::async_write(FSocket, *FStreamSerializer, Then(&TConnection::OnStreamWritten));
  }

  void Next() {
    if (FKeepAlive) return ReadHead();
    Linger();
  }

  void Linger() {
    FBuffer.consume(FBuffer.size());
    error_code ec;
    FSocket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Shutdown();
    FLingerLeft = kLingerLimit;
    // One deadline for the whole drain, not one per read.
    FDeadline.store(TicksAfter(kLingerTimeout), std::memory_order_relaxed);
    DrainSome();
  }

  void DrainSome() {
    FSocket.async_read_some(FBuffer.prepare(std::min<size_t>(FLingerLeft, kStreamChunkSize)),
                            Then(&TConnection::OnDrained));
  }

  void OnDrained(error_code aError, size_t aSize) {
    if (aError || aSize >= FLingerLeft) return Shutdown();
    FLingerLeft -= aSize;
    DrainSome();
  }

  void Shutdown() {
    error_code ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, ignored);
    FSocket.close(ignored);
  }

  TServerCore& FCore;
  TLoop& FLoop;  // the loop whose threads run this connection
  TSocket FSocket;
  std::atomic<int64_t> FDeadline{kNoDeadline};
  beast::flat_buffer FBuffer{ReadBufferLimit(FCore.Settings)};
  const std::string FPeer;
  // The source (RtcSourceOf(FPeer)) that the share of the connections and
  // the budget count this connection under.
  const std::string FPeerSource;
  bool FAnnounced = false;
  // TClock ticks: when the connection's wait for its request began (its
  // start, or the last send of its last answer), when that request's first byte
  // came (its start, for its first request), and when its body began to be
  // read.
  int64_t FWaitStart = 0;
  int64_t FRequestStart = 0;
  int64_t FBodyStart = 0;
  // The body being read is waiting (may be closed to make room), and the
  // body bytes it had when it was last ranked.
  bool FBodyWaiting = false;
  uint64_t FRankedBytes = 0;

  std::optional<TRequestParser> FParser;
  TRtcHttpRequest FRequest;
  IRtcHttpProvider* FProvider = nullptr;
  bool FKeepAlive = false;
  size_t FHeadSize = 0;  // bytes of the head being parsed
  int64_t FServed = 0;  // requests whose head was complete
  // The bytes this connection holds of the server's budget (body bytes that
  // arrived and what the provider charged), and of them the body's.
  uint64_t FBudgetHeld = 0;
  uint64_t FBodyCharged = 0;
  TBodyBudget::TRefusal FRefusal = TBodyBudget::TRefusal::None;  // of the last charge
  // The request's body is at most kRtcHttpSmallBody bytes (as far as is
  // known yet): its charges may take the budget's reserve.
  bool FSmall = true;

  std::optional<TBodyResponse> FResponse;
  std::optional<http::response_serializer<http::vector_body<uint8_t, RtcByteArray::allocator_type>>> FSerializer;

  std::optional<TStreamResponse> FStreamResponse;
  std::optional<http::response_serializer<http::buffer_body>> FStreamSerializer;
  std::function<size_t(uint8_t*, size_t)> FSource;
  uint64_t FStreamLeft = 0;
  std::vector<uint8_t> FChunk;

  size_t FLingerLeft = 0;
};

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

}  // namespace

// ---------------------------------------------------------------------------

class TRtcHttpServer::Impl {
 public:
  Impl(TRtcHttpServer& aServer, TRtcHttpServerSettings aSettings)
      : FServer(aServer), FSettings(std::move(aSettings)), FCore(aServer, FSettings) {}

  ~Impl() { Stop(); }

  void AddProvider(IRtcHttpProvider* aProvider) { FCore.Dispatcher.Add(aProvider); }

  void Listen() {
    {
      TMutexLock guard(FControlLock);
      if (FRunning) return;
      error_code ec = OpenListener();
      if (ec) {
        EInOutError error(ListenErrorText(ec));
        if (!FServer.OnListenError) throw error;
        Notify(FServer.OnListenError, FServer, error);
        return;
      }
      FEndpoint = FAcceptor.local_endpoint();
      FCore.Port = FEndpoint.port();
      {
        TMutexLock coreGuard(FCore.Lock);
        FCore.Stopping = false;
        FCore.MaxConnections = FSettings.MaxConnections > 0 ? FSettings.MaxConnections : DescriptorCap();
        FCore.MaxPerSource = FSettings.MaxConnectionsPerSource > 0 ? FSettings.MaxConnectionsPerSource
                                                                   : std::max<size_t>(1, FCore.MaxConnections / 8);
      }
      FAcceptStopping = false;
      FListening = true;
      FRunning = true;
      for (auto& loop : FLoops) {
        loop->Io.restart();
        loop->Work.emplace(net::make_work_guard(loop->Io));
      }
      FAcceptIo.restart();
      FAcceptWork.emplace(net::make_work_guard(FAcceptIo));
      net::post(FAcceptStrand, [this] {
        Accept();
        ScheduleSweep();
      });
      StartPool();
      FAcceptThread = std::thread([this] { RunAccepts(); });
    }
    Notify(FServer.OnListenStart, FServer);
  }

  void Stop() {
    {
      TMutexLock guard(FControlLock);
      if (!FRunning) return;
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
      FRunning = false;
    }
    if (FListening.exchange(false)) Notify(FServer.OnListenStop, FServer);
  }

  bool isListening() const { return FListening.load(); }
  uint16_t LocalPort() const { return FCore.Port.load(); }
  size_t MaxConnections() {
    TMutexLock guard(FCore.Lock);
    return FCore.MaxConnections;
  }
  const TRtcHttpServerSettings& Settings() const { return FSettings; }

 private:
  error_code OpenListener() {
    error_code ec;
    if (!FSettings.BindAddress.empty()) {
      net::ip::make_address(FSettings.BindAddress, ec);
      if (ec) return ec;
    }
    return OpenAcceptor(FAcceptor, FSettings.BindAddress, FSettings.Port);
  }

  std::string ListenErrorText(const error_code& aError) const {
    std::string text = "Could not listen on ";
    if (!FSettings.BindAddress.empty()) text += FSettings.BindAddress + " ";
    text += "port " + std::to_string(FSettings.Port) + ": " + aError.message();
    return text;
  }

  // ---- The pool: see the header for when it grows and shrinks.

  struct TRunner {
    std::thread Thread;
    std::atomic<bool> Ended{false};
  };

  // A loop per pool thread that runs from Listen to Stop: one per processor,
  // at most half of Threads (at least one), so that the pool has threads to
  // add to a loop whose thread a provider holds.
  static std::vector<std::unique_ptr<TLoop>> MakeLoops(const TRtcHttpServerSettings& aSettings,
                                                      TWatcherBell& aBell) {
    const int processors = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    const int count = std::clamp(aSettings.Threads / 2, 1, processors);
    std::vector<std::unique_ptr<TLoop>> loops(static_cast<size_t>(count));
    for (auto& loop : loops) loop = std::make_unique<TLoop>(aBell);
    return loops;
  }

  // The most threads the pool has at once: Threads held in providers, and one
  // more per loop to wait for its sockets.
  int MaxRunners() const { return std::max(1, FSettings.Threads) + static_cast<int>(FLoops.size()); }

  void StartPool() {
    for (auto& loop : FLoops) loop->Retire = 0;
    for (auto& loop : FLoops) AddRunner(*loop, false);
    if (FSettings.Threads > 1) {
      FBell.Stop(false);
      FWatcher = std::thread([this] { WatchPool(); });
    }
  }

  void StopPool() {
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

  // Starts a thread on aLoop: its first, or one the watcher adds (aAdded; see
  // RunPool for when it leaves). A thread the system refuses leaves the pool
  // as it is.
  bool AddRunner(TLoop& aLoop, bool aAdded) {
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

  // Serves aLoop until the pool stops. The loop's first thread waits for the
  // sockets without a time limit (a wait with one costs a timer set and
  // cleared in the kernel at every wait). A thread the watcher added looks up
  // now and then to leave the loop: when the watcher has asked one of the
  // loop's threads to, or when it had nothing to do for a whole look while
  // the pool is full (the watcher adds threads to a loop whose threads are
  // all held without knowing whether more work waits there, and a thread
  // another loop needs is given back this way).
  void RunPool(TLoop& aLoop, bool aAdded) {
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

  // Whether the calling thread, one the watcher added to aLoop, leaves it
  // now; when it does, it is no longer counted, and the loop is woken for the
  // threads that stay (its first always does).
  bool Leave(TLoop& aLoop, bool aIdle) {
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

  // For each loop where a provider has held a thread since the last look
  // with none coming out: wakes a thread of the loop that is free (its
  // threads do not wake one another), or, when every thread of the loop is
  // held, adds one while fewer than Threads threads are held in providers,
  // so every loop keeps a thread for its sockets until Threads providers
  // block at once. Asks a thread of a loop to leave when the loop has had two
  // threads to spare for a while. Joins the threads that ended. Sleeps
  // while no provider runs and no thread was added.
  void WatchPool() {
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
      std::stable_sort(wanting.begin(), wanting.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [runners, i] : wanting) {
        if (held >= FSettings.Threads || FRunnerCount.load() >= MaxRunners()) break;
        AddRunner(*FLoops[i], true);
      }
      JoinEndedRunners();
    }
  }

  // Whether any loop has a provider's code running or a thread added to it.
  bool isPoolBusy() const {
    for (const auto& loop : FLoops) {
      if (loop->InProvider.load() > 0 || loop->Runners.load() > 1) return true;
    }
    return false;
  }

  void JoinEndedRunners() {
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

  // The accept thread: accepts, the sweep and the listener's return, none of
  // which waits for a provider.
  void RunAccepts() {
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

  // Everything below runs on FAcceptStrand.

  // Each connection goes to the next loop in turn that has a thread (the
  // system may have refused a loop its thread at the start; at least one has).
  void Accept() {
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

  void OnAccept(error_code aError, TSocket aSocket) {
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

  void ScheduleSweep() {
    FSweepTimer.expires_after(FSweepPeriod);
    FSweepTimer.async_wait(net::bind_executor(FAcceptStrand, [this](error_code aError) {
      if (!aError && !FAcceptStopping) Sweep();
    }));
  }

  // Closes the connections whose deadline has passed.
  void Sweep() {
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

  void PauseAccept() {
    FAcceptArmed = true;
    FRelistenTimer.expires_after(kAcceptResourcePause);
    FRelistenTimer.async_wait(net::bind_executor(FAcceptStrand, [this](error_code aError) {
      FAcceptArmed = false;
      if (!aError && !FAcceptStopping) Accept();
    }));
  }

  // Accepts again (after the pause) unless an accept or its pause is under
  // way, or the listener is lost (its return accepts).
  void ResumeAccept() {
    if (!FAcceptStopping && FListening && !FAcceptArmed) PauseAccept();
  }

  void ListenerLost() {
    error_code ignored;
    FAcceptor.close(ignored);
    if (FListening.exchange(false)) Notify(FServer.OnListenStop, FServer);
    Relisten();
  }

  // Opens the listener again on the address and port it had.
  void Relisten() {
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

  TRtcHttpServer& FServer;
  const TRtcHttpServerSettings FSettings;
  TServerCore FCore;

  TMutex FControlLock;  // serialises Listen and Stop
  bool FRunning GUARDED_BY(FControlLock) = false;
  std::atomic<bool> FListening{false};

  TWatcherBell FBell;
  const std::vector<std::unique_ptr<TLoop>> FLoops = MakeLoops(FSettings, FBell);
  net::io_context FAcceptIo{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> FAcceptWork;
  std::thread FAcceptThread;

  TMutex FPoolLock;
  std::list<TRunner> FRunners GUARDED_BY(FPoolLock);  // a list: a running thread keeps its entry's address
  std::atomic<int> FRunnerCount{0};  // pool threads serving, all loops together
  std::thread FWatcher;

  net::strand<net::io_context::executor_type> FAcceptStrand{FAcceptIo.get_executor()};
  tcp::acceptor FAcceptor{FAcceptStrand};
  net::steady_timer FRelistenTimer{FAcceptStrand};
  const std::chrono::milliseconds FSweepPeriod = SweepPeriod(FSettings);
  net::steady_timer FSweepTimer{FAcceptStrand};
  tcp::endpoint FEndpoint;
  bool FAcceptStopping = false;  // on FAcceptStrand once the pool runs
  bool FAcceptArmed = false;      // on FAcceptStrand: an accept or its pause is under way
  size_t FNextLoop = 0;           // on FAcceptStrand
  TLoop* FAcceptLoop = nullptr;   // on FAcceptStrand: the loop of the accept under way
};

TRtcHttpServer::TRtcHttpServer(TRtcHttpServerSettings aSettings)
    : FImpl(std::make_unique<Impl>(*this, std::move(aSettings))) {}

TRtcHttpServer::~TRtcHttpServer() { FImpl->Stop(); }

void TRtcHttpServer::AddProvider(IRtcHttpProvider* aProvider) { FImpl->AddProvider(aProvider); }
void TRtcHttpServer::Listen() { FImpl->Listen(); }
void TRtcHttpServer::Stop() { FImpl->Stop(); }
bool TRtcHttpServer::isListening() const { return FImpl->isListening(); }
uint16_t TRtcHttpServer::LocalPort() const { return FImpl->LocalPort(); }
const TRtcHttpServerSettings& TRtcHttpServer::Settings() const { return FImpl->Settings(); }
size_t TRtcHttpServer::MaxConnections() const { return FImpl->MaxConnections(); }

}  // namespace hyfs
