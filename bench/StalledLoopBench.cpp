// StalledLoopBench: how long a quick request waits while providers block on
// the same event loop. A server of the default size (64 threads, a loop per
// processor up to 32) answers "/slow" after SLOW_MS (5000) milliseconds and
// "/quick" at once. Connections are given to the loops in turn, so connection
// i lands on loop i % loops: BLOCKED (57) "/slow" calls go to the connections
// of loop 0; once they all run, every loop gets quick calls from connections
// of its own, ROUNDS (20) times, one loop after the other, and the waits are
// printed (median, p99 and the longest, in milliseconds) for loop 0 and for
// the others.
//
// Usage: StalledLoopBench [BLOCKED] [SLOW_MS] [ROUNDS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RtcHttp.h"
#include "rpc/RtcHttpServer.h"

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;

class TProvider : public IRtcHttpProvider {
 public:
  explicit TProvider(std::chrono::milliseconds aSlow) : FSlow(aSlow) {}
  std::atomic<int> SlowRunning{0};

  bool CheckRequest(const TRtcHttpRequest&) override { return true; }
  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override {
    if (aRequest.Path == "/slow") {
      SlowRunning++;
      std::this_thread::sleep_for(FSlow);
      SlowRunning--;
    }
    aResponse.Body.assign({'o', 'k'});
  }

 private:
  const std::chrono::milliseconds FSlow;
};

int Connect(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Send(int aFd, const std::string& aPath) {
  const std::string request = "GET " + aPath + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(aFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    std::exit(1);
  }
}

// Reads one answer whose body is "ok".
void Receive(int aFd) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t got = ::recv(aFd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      std::fprintf(stderr, "the server closed a connection\n");
      std::exit(1);
    }
    data.append(buffer, static_cast<size_t>(got));
  }
}

double Percentile(std::vector<double> aValues, double aShare) {
  std::sort(aValues.begin(), aValues.end());
  const size_t at = std::min(aValues.size() - 1, static_cast<size_t>(aShare * static_cast<double>(aValues.size())));
  return aValues[at];
}

void Print(const char* aName, const std::vector<double>& aWaits) {
  std::printf("  %-22s %5zu calls   median %8.2f ms   p99 %8.2f ms   longest %8.2f ms\n", aName, aWaits.size(),
              Percentile(aWaits, 0.5), Percentile(aWaits, 0.99), *std::max_element(aWaits.begin(), aWaits.end()));
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) {
  using namespace hyfs;
  const int blocked = argc > 1 ? std::atoi(argv[1]) : 57;
  const auto slow = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 5000);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;

  TRtcHttpServerSettings settings;
  settings.BindAddress = "127.0.0.1";
  TProvider provider(slow);
  TRtcHttpServer server(settings);
  server.AddProvider(&provider);
  server.Listen();
  // The loops as the server counts them: one per processor, at most half of
  // Threads.
  const int processors = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int loops = std::clamp(settings.Threads / 2, 1, processors);

  // Connections one at a time, so they are accepted, and given to the loops,
  // in this order: blocked + 1 rounds of one per loop.
  std::vector<int> connections;
  for (int i = 0; i < (blocked + 1) * loops; ++i) connections.push_back(Connect(server.LocalPort()));

  const auto start = Clock::now();
  for (int i = 0; i < blocked; ++i) Send(connections[static_cast<size_t>(i * loops)], "/slow");
  while (provider.SlowRunning.load() < blocked && Clock::now() - start < slow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double started = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::vector<double> stalled, others;
  for (int round = 0; round < rounds && Clock::now() - start < slow * 3 / 4; ++round) {
    for (int loop = 0; loop < loops; ++loop) {
      const int fd = connections[static_cast<size_t>(blocked * loops + loop)];
      const auto sent = Clock::now();
      Send(fd, "/quick");
      Receive(fd);
      (loop == 0 ? stalled : others).push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  const int runningAtEnd = provider.SlowRunning.load();
  std::printf("%d blocked calls of %lld ms on loop 0 of %d, all running after %.1f ms (%d still running at the end)\n",
              blocked, static_cast<long long>(slow.count()), loops, started, runningAtEnd);
  Print("loop 0 (blocked calls)", stalled);
  if (!others.empty()) Print("other loops", others);
  for (int i = 0; i < blocked; ++i) Receive(connections[static_cast<size_t>(i * loops)]);
  for (int fd : connections) ::close(fd);
  server.Stop();
  return 0;
}
