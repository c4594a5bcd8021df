// The HTTP server and client of the remote-function layer, driven over
// 127.0.0.1 with system-chosen ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "base/Mutex.h"
#include "rpc/RtcHttp.h"
#include "rpc/RtcHttpClient.h"
#include "rpc/RtcHttpServer.h"
#include "tests/RawSocket.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RtcByteArray Bytes(std::string_view aText) { return RtcByteArray(aText.begin(), aText.end()); }
std::string Text(const RtcByteArray& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

// Answers every path that starts with its prefix; by default echoes the body
// and names itself and the path in headers.
class TTestProvider : public IRtcHttpProvider {
 public:
  TTestProvider(std::string aPrefix, std::string aName) : FPrefix(std::move(aPrefix)), FName(std::move(aName)) {}

  std::function<void(const TRtcHttpRequest&, TRtcHttpResponse&)> Handler;

  // The body limit MaxRequestBody answers.
  uint64_t MaxBody = UINT64_MAX;

  bool CheckRequest(const TRtcHttpRequest& aHead) override {
    EXPECT_TRUE(aHead.Body.empty());
    return aHead.Path.starts_with(FPrefix);
  }

  uint64_t MaxRequestBody(const TRtcHttpRequest& aHead) override {
    EXPECT_TRUE(aHead.Body.empty());
    return MaxBody;
  }

  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FRequests.push_back(aRequest);
    }
    if (Handler) return Handler(aRequest, aResponse);
    aResponse.Headers.Set("X-Provider", FName);
    aResponse.Headers.Set("X-Path", aRequest.Path);
    aResponse.Body = aRequest.Body;
  }

  std::vector<TRtcHttpRequest> Requests() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FRequests;
  }

 private:
  const std::string FPrefix;
  const std::string FName;
  mutable std::mutex FLock;
  std::vector<TRtcHttpRequest> FRequests;
};

// --- Plain sockets, for exact bytes on the wire.

int ConnectRaw(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

void SendRaw(int aHandle, std::string_view aData) {
  while (!aData.empty()) {
    const ssize_t sent = ::send(aHandle, aData.data(), aData.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    aData.remove_prefix(static_cast<size_t>(sent));
  }
}

struct TRawResult {
  std::string Data;
  bool Closed = false;  // the server closed (EOF or reset) before the deadline
};

// Reads until the server closes the connection, or aStopAt is in the data.
TRawResult ReadRaw(int aHandle, std::chrono::milliseconds aTimeout = 5000ms, std::string_view aStopAt = {}) {
  TRawResult result;
  const auto deadline = Clock::now() + aTimeout;
  while (aStopAt.empty() || result.Data.find(aStopAt) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd entry{aHandle, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t got = ::recv(aHandle, buffer, sizeof buffer, 0);
    if (got <= 0) {
      result.Closed = true;
      break;
    }
    result.Data.append(buffer, static_cast<size_t>(got));
  }
  return result;
}

// The status code of the first response in aData, or 0.
int FirstStatus(const std::string& aData) {
  if (aData.rfind("HTTP/1.1 ", 0) != 0 || aData.size() < 12) return 0;
  return std::stoi(aData.substr(9, 3));
}

// A port nothing listens on.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The descriptor of this process's socket listening on aPort, or -1.
int FindListeningSocket(uint16_t aPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_storage address{};
    socklen_t addressSize = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0) continue;
    uint16_t port = 0;
    if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (port == aPort) return fd;
  }
  return -1;
}

// Waits, boundedly, until aDone() holds; answers whether it did.
template <class Predicate>
bool WaitFor(TMutex& aLock, std::condition_variable& aSignal, Predicate aDone,
             std::chrono::milliseconds aTimeout = 5000ms) {
  TMutexLock guard(aLock);
  return guard.WaitFor(aSignal, aTimeout, aDone);
}

class RtcHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FStartConnections = RtcCounters().TotalConnectionCount.load();
    FStartServerConnections = RtcCounters().TotalServerConnectionCount.load();
    FStartClientConnections = RtcCounters().TotalClientConnectionCount.load();
  }

  void TearDown() override {
    if (Server) Server->Stop();
    {
      TMutexLock guard(Lock);
      EXPECT_EQ(Events.Connects, Events.Disconnects) << "every connection reported must be reported closed";
    }
    Server.reset();
    EXPECT_EQ(RtcCounters().TotalConnectionCount.load(), FStartConnections);
    EXPECT_EQ(RtcCounters().TotalServerConnectionCount.load(), FStartServerConnections);
    EXPECT_EQ(RtcCounters().TotalClientConnectionCount.load(), FStartClientConnections);
  }

  static TRtcHttpServerSettings Settings() {
    TRtcHttpServerSettings settings;
    settings.BindAddress = "127.0.0.1";
    settings.Port = 0;
    settings.Threads = 4;
    settings.IdleTimeout = 10s;
    settings.SocketTimeout = 10s;
    return settings;
  }

  void Start(TRtcHttpServerSettings aSettings, std::vector<IRtcHttpProvider*> aProviders) {
    Server = std::make_unique<TRtcHttpServer>(std::move(aSettings));
    for (IRtcHttpProvider* provider : aProviders) Server->AddProvider(provider);
    Server->OnClientConnect = [this](TRtcHttpServer&) { Count(&TEvents::Connects); };
    Server->OnClientDisconnect = [this](TRtcHttpServer&) { Count(&TEvents::Disconnects); };
    Server->OnListenStart = [this](TRtcHttpServer&) { Count(&TEvents::ListenStarts); };
    Server->OnListenStop = [this](TRtcHttpServer&) { Count(&TEvents::ListenStops); };
    Server->OnListenError = [](TRtcHttpServer&, const Exception& e) { ADD_FAILURE() << e.Message(); };
    Server->Listen();
    ASSERT_TRUE(Server->isListening());
    ASSERT_NE(Server->LocalPort(), 0);
  }

  TRtcHttpClientSettings ClientSettings() const {
    TRtcHttpClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = Server->LocalPort();
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 10s;
    return settings;
  }

  static TRtcHttpRequest Request(std::string aMethod, std::string aTarget, std::string_view aBody = {}) {
    TRtcHttpRequest request;
    request.Method = std::move(aMethod);
    request.Target = std::move(aTarget);
    request.Body = Bytes(aBody);
    return request;
  }

  // What the server reported.
  struct TEvents {
    int Connects = 0;
    int Disconnects = 0;
    int ListenStarts = 0;
    int ListenStops = 0;
  };

  void Count(int TEvents::*aCounter) {
    {
      TMutexLock guard(Lock);
      ++(Events.*aCounter);
    }
    Signal.notify_all();
  }

  int Read(int TEvents::*aCounter) {
    TMutexLock guard(Lock);
    return Events.*aCounter;
  }

  std::unique_ptr<TRtcHttpServer> Server;
  TMutex Lock;
  std::condition_variable Signal;
  TEvents Events GUARDED_BY(Lock);

 private:
  int64_t FStartConnections = 0;
  int64_t FStartServerConnections = 0;
  int64_t FStartClientConnections = 0;
};

TEST(RtcTargetPathTest, StripsSchemeAndHostAndSplitsQuery) {
  static const struct {
    const char* Target;
    const char* Path;
    const char* Query;
  } kCases[] = {
      {"/TEST", "/TEST", ""},
      {"/TEST?x=1&y=2", "/TEST", "x=1&y=2"},
      {"http://h:1/TEST?x", "/TEST", "x"},
      {"HTTPS://Host.example/a/b", "/a/b", ""},
      {"x-y+z.1://h/p", "/p", ""},
      {"http://host", "/", ""},
      {"http://host:8080?q=1", "/", "q=1"},
      {"http://host/?", "/", ""},
      {"/files/http://inner/x", "/files/http://inner/x", ""},
      {"1http://h/p", "1http://h/p", ""},
      {"http:/h/p", "http:/h/p", ""},
      {"", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : kCases) {
    std::string query = "stale";
    EXPECT_EQ(RtcTargetPath(c.Target, &query), c.Path) << c.Target;
    EXPECT_EQ(query, c.Query) << c.Target;
    EXPECT_EQ(RtcTargetPath(c.Target), c.Path) << c.Target;
  }
}

TEST(RtcHttpHeadersTest, NamesCompareWithoutCaseAndKeepOrder) {
  TRtcHttpHeaders headers;
  headers.Set("Content-Type", "a");
  headers.Set("X-One", "1");
  headers.Set("content-type", "b");  // replaces, keeps the first spelling and place
  headers.Add("x-one", "2");         // a repeated field
  ASSERT_EQ(headers.Count(), 3u);
  EXPECT_EQ(headers[0].first, "Content-Type");
  EXPECT_EQ(headers[0].second, "b");
  EXPECT_EQ(headers.Get("CONTENT-TYPE"), "b");
  EXPECT_EQ(headers.Get("X-ONE"), "1");
  EXPECT_EQ(headers.Get("Missing", "dflt"), "dflt");
  EXPECT_EQ(headers.Find("Missing"), nullptr);
  headers.Remove("X-One");
  EXPECT_FALSE(headers.Has("x-one"));
  EXPECT_EQ(headers.Count(), 1u);
}

TEST_F(RtcHttpServerTest, RequestReachesProviderWithAllItsParts) {
  TTestProvider provider("/echo", "echo");
  provider.Handler = [](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    aResponse.Status = 201;
    aResponse.Headers.Set("X-Reply", "yes");
    aResponse.Headers.Set("Content-Length", "999");  // the server frames the body itself
    aResponse.Body = Bytes("got " + Text(aRequest.Body));
  };
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  TRtcHttpRequest request = Request("PUT", "/echo/sub?x=1&y=%20");
  request.Headers.Set("X-Test", "abc");
  request.Body = Bytes(std::string("hello\0world", 11));
  TRtcHttpResponse response = client.Send(request);

  EXPECT_EQ(response.Status, 201u);
  EXPECT_EQ(response.Headers.Get("X-Reply"), "yes");
  EXPECT_EQ(response.Headers.Get("Content-Length"), "15");
  EXPECT_EQ(Text(response.Body), std::string("got hello\0world", 15));

  auto seen = provider.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "PUT");
  EXPECT_EQ(seen[0].Target, "/echo/sub?x=1&y=%20");
  EXPECT_EQ(seen[0].Path, "/echo/sub");
  EXPECT_EQ(seen[0].Query, "x=1&y=%20");
  EXPECT_EQ(seen[0].Headers.Get("x-test"), "abc");
  EXPECT_EQ(seen[0].Headers.Get("Host"), "127.0.0.1:" + std::to_string(Server->LocalPort()));
  EXPECT_EQ(Text(seen[0].Body), std::string("hello\0world", 11));
  EXPECT_EQ(seen[0].PeerAddress, "127.0.0.1");
  EXPECT_EQ(seen[0].LocalPort, Server->LocalPort());
}

TEST_F(RtcHttpServerTest, AbsoluteTargetIsDispatchedByItsPath) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  TRtcHttpResponse response = client.Send(Request("GET", "http://host:1/echo?x=1"));

  EXPECT_EQ(response.Status, 200u);
  auto seen = provider.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "http://host:1/echo?x=1");
  EXPECT_EQ(seen[0].Path, "/echo");
  EXPECT_EQ(seen[0].Query, "x=1");
}

TEST_F(RtcHttpServerTest, FirstAcceptingProviderAnswersAndUnknownPathsAre404) {
  TTestProvider specific("/a", "specific");
  TTestProvider general("/", "general");
  TTestProvider shadowed("/a/b", "shadowed");
  TTestProvider other("/b", "other");
  Start(Settings(), {&other, &specific, &general, &shadowed});

  static const struct {
    const char* Target;
    unsigned Status;
    const char* Provider;
  } kCases[] = {
      {"/a/b/c", 200, "specific"},
      {"/a", 200, "specific"},
      {"/b/x", 200, "other"},
      {"/c", 200, "general"},
  };
  TRtcHttpClient client(ClientSettings());
  for (const auto& c : kCases) {
    TRtcHttpResponse response = client.Send(Request("GET", c.Target));
    EXPECT_EQ(response.Status, c.Status) << c.Target;
    EXPECT_EQ(response.Headers.Get("X-Provider"), c.Provider) << c.Target;
  }
  EXPECT_TRUE(shadowed.Requests().empty());
}

TEST_F(RtcHttpServerTest, UnknownPathAnswers404AndKeepsTheConnection) {
  TTestProvider provider("/known", "known");
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("GET", "/unknown")).Status, 404u);
  EXPECT_TRUE(client.isConnected());
  // With a body the server does not read, the 404 closes the connection.
  TRtcHttpResponse withBody = client.Send(Request("POST", "/unknown", "payload"));
  EXPECT_EQ(withBody.Status, 404u);
  EXPECT_TRUE(withBody.CloseConnection);
  EXPECT_EQ(client.Send(Request("GET", "/known")).Status, 200u);
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(RtcHttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});
  const int64_t serverConnectionsBefore = RtcCounters().TotalServerConnectionCount.load();
  const int64_t clientConnectionsBefore = RtcCounters().TotalClientConnectionCount.load();

  TRtcHttpClient client(ClientSettings());
  for (int i = 0; i < 50; ++i) {
    const std::string body = "request " + std::to_string(i);
    TRtcHttpResponse response = client.Send(Request("POST", "/echo", body));
    ASSERT_EQ(response.Status, 200u);
    ASSERT_EQ(Text(response.Body), body);
  }
  EXPECT_EQ(Read(&TEvents::Connects), 1);
  EXPECT_EQ(RtcCounters().TotalServerConnectionCount.load(), serverConnectionsBefore + 1);
  EXPECT_EQ(RtcCounters().TotalClientConnectionCount.load(), clientConnectionsBefore + 1);

  client.Disconnect();
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Disconnects == 1; }));
  EXPECT_EQ(RtcCounters().TotalServerConnectionCount.load(), serverConnectionsBefore);
  EXPECT_EQ(RtcCounters().TotalClientConnectionCount.load(), clientConnectionsBefore);
}

TEST_F(RtcHttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  const int fd = ConnectRaw(Server->LocalPort());
  SendRaw(fd,
          "POST /echo/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
          "GET /echo/2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  TRawResult result = ReadRaw(fd);
  ::close(fd);

  EXPECT_TRUE(result.Closed);
  const size_t first = result.Data.find("X-Path: /echo/1");
  const size_t second = result.Data.find("X-Path: /echo/2");
  ASSERT_NE(first, std::string::npos) << result.Data;
  ASSERT_NE(second, std::string::npos) << result.Data;
  EXPECT_LT(first, second);
  EXPECT_NE(result.Data.find("\r\n\r\none"), std::string::npos);
}

TEST_F(RtcHttpServerTest, RequestHeadLargerThanTheLimitAnswers431) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxHeaderSize = 16000;
  Start(settings, {&provider});

  static const struct {
    size_t HeadSize;
    int Status;
  } kCases[] = {{15000, 200}, {16000, 200}, {16001, 431}, {17000, 431}};
  for (const auto& c : kCases) {
    const std::string prefix = "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Pad: ";
    const std::string suffix = "\r\n\r\n";
    const std::string head = prefix + std::string(c.HeadSize - prefix.size() - suffix.size(), 'p') + suffix;
    ASSERT_EQ(head.size(), c.HeadSize);

    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, head);
    TRawResult result = ReadRaw(fd);
    ::close(fd);
    EXPECT_EQ(FirstStatus(result.Data), c.Status) << c.HeadSize;
    EXPECT_TRUE(result.Closed) << c.HeadSize;
  }
  EXPECT_EQ(provider.Requests().size(), 2u);  // only the heads within the limit
}

TEST_F(RtcHttpServerTest, BodyLargerThanTheLimitAnswers413) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxBodySize = 1024;
  Start(settings, {&provider});

  static const struct {
    size_t BodySize;
    unsigned Status;
  } kCases[] = {{1024, 200}, {1025, 413}, {64 * 1024, 413}, {900 * 1024, 413}};
  for (const auto& c : kCases) {
    TRtcHttpClient client(ClientSettings());
    TRtcHttpResponse response = client.Send(Request("POST", "/echo", std::string(c.BodySize, 'b')));
    EXPECT_EQ(response.Status, c.Status) << c.BodySize;
    if (c.Status == 200) {
      EXPECT_EQ(response.Body.size(), c.BodySize);
    } else {
      EXPECT_TRUE(response.CloseConnection) << c.BodySize;
    }
  }
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(RtcHttpServerTest, ChunkedBodyIsHeldToTheLimitToo) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxBodySize = 1024;
  Start(settings, {&provider});

  const std::string chunk(800, 'c');
  static const struct {
    int Chunks;
    int Status;
  } kCases[] = {{1, 200}, {2, 413}};
  for (const auto& c : kCases) {
    std::string message = "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < c.Chunks; ++i) message += "320\r\n" + chunk + "\r\n";
    message += "0\r\n\r\n";
    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, message);
    TRawResult result = ReadRaw(fd);
    ::close(fd);
    EXPECT_EQ(FirstStatus(result.Data), c.Status) << c.Chunks;
  }
  ASSERT_EQ(provider.Requests().size(), 1u);
  EXPECT_EQ(provider.Requests()[0].Body.size(), 800u);
}

// A chunked request of the given chunk sizes, complete.
std::string ChunkedRequest(std::string_view aPath, std::initializer_list<size_t> aChunks) {
  std::string message = "POST " + std::string(aPath) +
                        " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t chunk : aChunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    message += size + std::string(chunk, 'c') + "\r\n";
  }
  return message + "0\r\n\r\n";
}

// The head of a request with a body of aLength bytes that are not sent.
std::string HeadOnly(std::string_view aPath, size_t aLength, bool aContinue = false) {
  return "POST " + std::string(aPath) +
         " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(aLength) +
         (aContinue ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n";
}

TEST_F(RtcHttpServerTest, ProviderBodyLimitAnswers413BeforeTheBodyIsRead) {
  TTestProvider small("/small", "small");
  small.MaxBody = 100;
  TTestProvider large("/large", "large");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxBodySize = 1000;
  Start(settings, {&small, &large});

  // Heads alone: the answer must come without a body byte sent.
  static const struct {
    const char* Path;
    size_t Length;
    int Status;
  } kHeads[] = {{"/small", 101, 413}, {"/small", 200u << 20, 413}, {"/large", 1001, 413}};
  for (const auto& c : kHeads) {
    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, HeadOnly(c.Path, c.Length));
    TRawResult result = ReadRaw(fd);
    ::close(fd);
    EXPECT_EQ(FirstStatus(result.Data), c.Status) << c.Path << " " << c.Length;
    EXPECT_TRUE(result.Closed) << c.Path << " " << c.Length;
  }

  // Whole requests, by length and in chunks.
  static const struct {
    const char* Path;
    std::initializer_list<size_t> Chunks;  // empty: Content-Length 100 for /small, 1000 for /large
    int Status;
  } kWhole[] = {
      {"/small", {}, 200},       {"/large", {}, 200},         {"/small", {60, 40}, 200},
      {"/small", {60, 41}, 413}, {"/large", {600, 400}, 200}, {"/large", {600, 401}, 413},
  };
  for (const auto& c : kWhole) {
    std::string message;
    if (c.Chunks.size() == 0) {
      const size_t length = std::string_view(c.Path) == "/small" ? 100 : 1000;
      message = HeadOnly(c.Path, length) + std::string(length, 'b');
    } else {
      message = ChunkedRequest(c.Path, c.Chunks);
    }
    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, message);
    TRawResult result = ReadRaw(fd);
    ::close(fd);
    EXPECT_EQ(FirstStatus(result.Data), c.Status) << c.Path << " " << c.Chunks.size();
  }
  EXPECT_EQ(small.Requests().size(), 2u);
  EXPECT_EQ(large.Requests().size(), 2u);
}

// A connection to 127.0.0.1 from the loopback address aSource (any of
// 127/8), so that tests can be several clients.
int ConnectRawFrom(uint16_t aPort, const char* aSource) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, aSource, &source.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ADD_FAILURE() << "bind " << aSource << ": " << std::strerror(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

// The status of a POST of aLength bytes from aSource, and its answer.
TRawResult PostFrom(uint16_t aPort, const char* aSource, size_t aLength) {
  const int fd = ConnectRawFrom(aPort, aSource);
  SendRaw(fd, HeadOnly("/echo", aLength) + std::string(aLength, 'b'));
  TRawResult result = ReadRaw(fd);
  ::close(fd);
  return result;
}

// Sends the head of a body of aLength bytes from aSource and then aSent of
// them; the connection stays open, holding what it sent.
int StallFrom(uint16_t aPort, const char* aSource, size_t aLength, size_t aSent) {
  const int fd = ConnectRawFrom(aPort, aSource);
  SendRaw(fd, HeadOnly("/echo", aLength, true));
  EXPECT_EQ(ReadRaw(fd, 5000ms, "\r\n\r\n").Data, "HTTP/1.1 100 Continue\r\n\r\n");
  if (aSent > 0) SendRaw(fd, std::string(aSent, 'h'));
  return fd;
}

// Posts aLength bytes from aSource until the answer is aStatus (the bytes a
// stalled sender sent count once the server has read them); false when it
// never is.
bool PostFromUntil(uint16_t aPort, const char* aSource, size_t aLength, int aStatus) {
  for (int i = 0; i < 100; ++i) {
    if (FirstStatus(PostFrom(aPort, aSource, aLength).Data) == aStatus) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A body stalled from Source after Sent of its Length bytes (StallFrom), on
// connection Fd.
struct TStall {
  const char* Source;
  size_t Length;
  size_t Sent;
  int Fd = -1;
};

// Posts aLength bytes from aSource until one is refused (503), which shows
// that the bytes of aStalls are charged. A probe's bytes may be charged
// before a stalled body's when the two connections sit on different event
// loops: that body is then refused and its connection closed, and it is
// stalled again. False when no probe is refused within 10 s (the server reads
// what has come within milliseconds; the rest is room for a loaded machine).
bool PostFromUntilRefused(uint16_t aPort, const char* aSource, size_t aLength, std::vector<TStall*> aStalls) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FirstStatus(PostFrom(aPort, aSource, aLength).Data) == 503) return true;
    for (TStall* stall : aStalls) {
      pollfd answered = {stall->Fd, POLLIN, 0};
      if (::poll(&answered, 1, 0) == 0) continue;
      ::close(stall->Fd);
      stall->Fd = StallFrom(aPort, stall->Source, stall->Length, stall->Sent);
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(RtcHttpServerTest, BodyBytesCountAsTheyArriveAndOneAddressHoldsAQuarter) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.BodyBudget = 4000;  // a quarter: 1000 bytes an address
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();
  static const std::string kAllBusy = "\r\n\r\nServer busy: too many request bodies are being received at once\n";
  static const std::string kAddressBusy =
      "\r\n\r\nServer busy: too many request bodies are being received from this address at once\n";

  // Announcements hold nothing until their bytes come: five stalled bodies
  // of 3000 bytes announced from one address leave every address its share.
  std::vector<int> announced;
  for (int i = 0; i < 5; ++i) announced.push_back(StallFrom(port, "127.0.0.2", 3000, 0));
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.2", 1000).Data), 200);
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.3", 1000).Data), 200);

  // Bytes that came count: 900 held by 127.0.0.2 leave it 100, and others
  // their whole share.
  TStall holder = {"127.0.0.2", 1000, 900};
  holder.Fd = StallFrom(port, holder.Source, holder.Length, holder.Sent);
  ASSERT_TRUE(PostFromUntilRefused(port, "127.0.0.2", 200, {&holder}));
  TRawResult refused = PostFrom(port, "127.0.0.2", 200);
  EXPECT_EQ(FirstStatus(refused.Data), 503);
  EXPECT_NE(refused.Data.find(kAddressBusy), std::string::npos) << refused.Data;
  EXPECT_TRUE(refused.Closed);
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.2", 100).Data), 200);
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.3", 1000).Data), 200);

  // The whole budget: three more addresses hold 900 each (3600 in all), so
  // 500 more from a fifth passes the budget though not its share.
  std::vector<TStall> holders = {{"127.0.0.4", 3000, 900}, {"127.0.0.5", 3000, 900}, {"127.0.0.6", 3000, 900}};
  std::vector<TStall*> stalls;
  for (TStall& stall : holders) {
    stall.Fd = StallFrom(port, stall.Source, stall.Length, stall.Sent);
    stalls.push_back(&stall);
  }
  ASSERT_TRUE(PostFromUntilRefused(port, "127.0.0.7", 500, stalls));
  TRawResult full = PostFrom(port, "127.0.0.7", 500);
  EXPECT_NE(full.Data.find(kAllBusy), std::string::npos) << full.Data;
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.7", 400).Data), 200);

  // Bytes go back when their request is handled or their connection ends.
  SendRaw(holder.Fd, std::string(100, 'h'));
  EXPECT_EQ(FirstStatus(ReadRaw(holder.Fd).Data), 200);
  ::close(holder.Fd);
  EXPECT_TRUE(PostFromUntil(port, "127.0.0.2", 1000, 200));
  for (const TStall& stall : holders) ::close(stall.Fd);
  EXPECT_TRUE(PostFromUntil(port, "127.0.0.7", 1000, 200));
  for (int fd : announced) ::close(fd);

  // A chunked body counts its chunks as they come, the same way.
  const int chunked = ConnectRawFrom(port, "127.0.0.8");
  SendRaw(chunked, ChunkedRequest("/echo", {600, 401}));
  TRawResult chunkedResult = ReadRaw(chunked);
  ::close(chunked);
  EXPECT_EQ(FirstStatus(chunkedResult.Data), 503);
  EXPECT_NE(chunkedResult.Data.find(kAddressBusy), std::string::npos) << chunkedResult.Data;
}

// Large bodies stalled from four addresses (6 MiB, and a 64 KiB read buffer
// each) leave the budget less its reserve, an eighth, too little for a
// fifth of 1 MiB, which is refused, though the whole budget has room; a
// small request (64 KiB or less, as every logon is) is still served.
TEST_F(RtcHttpServerTest, LargeBodiesLeaveTheReserveToSmallRequests) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  constexpr size_t kMiB = 1024 * 1024;
  settings.BodyBudget = 8 * kMiB;  // a quarter: 2 MiB a source; large ones: 7 MiB in all
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();
  TStall stalls[] = {{"127.0.0.2", 2 * kMiB, 3 * kMiB / 2},
                     {"127.0.0.3", 2 * kMiB, 3 * kMiB / 2},
                     {"127.0.0.4", 2 * kMiB, 3 * kMiB / 2},
                     {"127.0.0.5", 2 * kMiB, 3 * kMiB / 2}};
  for (TStall& stall : stalls) stall.Fd = StallFrom(port, stall.Source, stall.Length, stall.Sent);
  ASSERT_TRUE(PostFromUntilRefused(port, "127.0.0.6", kMiB, {&stalls[0], &stalls[1], &stalls[2], &stalls[3]}));
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.7", 64 * 1024).Data), 200);
  EXPECT_EQ(FirstStatus(PostFrom(port, "127.0.0.2", 1000).Data), 200);
  for (const TStall& stall : stalls) ::close(stall.Fd);
}

TEST_F(RtcHttpServerTest, MemoryAProviderChargesCountsWithTheBodyUntilTheAnswer) {
  TTestProvider provider("/echo", "echo");
  std::mutex gate;
  std::condition_variable opened;
  bool release = false;
  bool inside = false;
  provider.Handler = [&](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    const uint64_t wanted = aRequest.Query.empty() ? 0 : std::stoull(aRequest.Query);
    if (!aRequest.ChargeMemory(wanted)) {
      aResponse.Status = 503;
      return;
    }
    if (aRequest.Path != "/echo/hold") return;
    std::unique_lock<std::mutex> guard(gate);
    inside = true;
    opened.notify_all();
    opened.wait(guard, [&] { return release; });
  };
  TRtcHttpServerSettings settings = Settings();
  settings.BodyBudget = 4000;
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();

  // A provider holding 900 bytes for a request of 100 leaves its address 0.
  std::thread holder([&] {
    const int fd = ConnectRawFrom(port, "127.0.0.2");
    SendRaw(fd, "POST /echo/hold?900 HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 100\r\n\r\n" +
                    std::string(100, 'b'));
    EXPECT_EQ(FirstStatus(ReadRaw(fd).Data), 200);
    ::close(fd);
  });
  {
    std::unique_lock<std::mutex> guard(gate);
    EXPECT_TRUE(opened.wait_for(guard, 5s, [&] { return inside; }));
  }
  static const struct {
    const char* Source;
    size_t Body;
    const char* Charge;
    int Status;
  } kCases[] = {
      {"127.0.0.2", 1, "0", 503},     // the body alone passes the share
      {"127.0.0.2", 0, "1", 503},     // the charge does
      {"127.0.0.3", 100, "900", 200}, // another address has its share
  };
  for (const auto& c : kCases) {
    const int fd = ConnectRawFrom(port, c.Source);
    SendRaw(fd, std::string("POST /echo?") + c.Charge +
                    " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " + std::to_string(c.Body) +
                    "\r\n\r\n" + std::string(c.Body, 'b'));
    EXPECT_EQ(FirstStatus(ReadRaw(fd).Data), c.Status) << c.Source << " " << c.Body << " " << c.Charge;
    ::close(fd);
  }
  {
    std::lock_guard<std::mutex> guard(gate);
    release = true;
  }
  opened.notify_all();
  holder.join();
  // The answer gave the charge back.
  EXPECT_TRUE(PostFromUntil(port, "127.0.0.2", 1000, 200));
}

TEST_F(RtcHttpServerTest, MalformedRequestAnswers400AndOthersAreStillServed) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  static const char* const kMalformed[] = {
      "NOT AN HTTP REQUEST\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: ten\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  TRtcHttpClient client(ClientSettings());
  for (const char* malformed : kMalformed) {
    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, malformed);
    TRawResult result = ReadRaw(fd);
    ::close(fd);
    EXPECT_EQ(FirstStatus(result.Data), 400) << malformed;
    EXPECT_TRUE(result.Closed) << malformed;

    EXPECT_EQ(client.Send(Request("GET", "/echo")).Status, 200u);
  }
}

TEST_F(RtcHttpServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  const int fd = ConnectRaw(Server->LocalPort());
  SendRaw(fd,
          "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  TRawResult interim = ReadRaw(fd, 5000ms, "\r\n\r\n");
  EXPECT_EQ(interim.Data, "HTTP/1.1 100 Continue\r\n\r\n");
  SendRaw(fd, "body");
  TRawResult final = ReadRaw(fd);
  ::close(fd);
  EXPECT_EQ(FirstStatus(final.Data), 200);
  EXPECT_NE(final.Data.find("\r\n\r\nbody"), std::string::npos);
}

TEST_F(RtcHttpServerTest, ProviderFailureAnswers500AndTheServerGoesOn) {
  TTestProvider provider("/echo", "echo");
  provider.Handler = [](const TRtcHttpRequest& aRequest, TRtcHttpResponse&) {
    if (aRequest.Path == "/echo/fail") throw EInOutError("disk gone");
  };
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  TRtcHttpResponse failed = client.Send(Request("GET", "/echo/fail"));
  EXPECT_EQ(failed.Status, 500u);
  EXPECT_EQ(Text(failed.Body), "disk gone\n");
  EXPECT_EQ(client.Send(Request("GET", "/echo/ok")).Status, 200u);
}

TEST_F(RtcHttpServerTest, IdleConnectionIsClosedAndTheClientReconnects) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.IdleTimeout = 1s;
  Start(settings, {&provider});

  const auto started = Clock::now();
  const int fd = ConnectRaw(Server->LocalPort());
  TRawResult idle = ReadRaw(fd);
  ::close(fd);
  EXPECT_TRUE(idle.Closed);
  EXPECT_TRUE(idle.Data.empty());
  EXPECT_GE(Clock::now() - started, 900ms);
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Disconnects == 1; }));

  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("POST", "/echo", "one")).Status, 200u);
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Disconnects == 2; }));
  TRtcHttpResponse again = client.Send(Request("POST", "/echo", "two"));
  EXPECT_EQ(again.Status, 200u);
  EXPECT_EQ(Text(again.Body), "two");
  EXPECT_EQ(Read(&TEvents::Connects), 3);
}

// Waits, boundedly, until the server closes aHandle (EOF or reset) and
// answers how long after aSince that was, or 0 when it did not. The bytes
// read are dropped.
Clock::duration ClosedAfter(int aHandle, Clock::time_point aSince, std::chrono::milliseconds aTimeout) {
  const auto deadline = Clock::now() + aTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return {};
    pollfd entry{aHandle, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0) return {};
    char buffer[65536];
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(aHandle, buffer, sizeof buffer, 0) <= 0) {
      return Clock::now() - aSince;
    }
  }
}

TEST_F(RtcHttpServerTest, SocketTimeoutBoundsEachReceiveOfABodyNotTheWholeBody) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.SocketTimeout = 1s;
  Start(settings, {&provider});

  // A body that stops coming is cut off once one receive has waited the
  // time-out, without an answer.
  const int stalled = ConnectRaw(Server->LocalPort());
  const auto stalledAt = Clock::now();
  SendRaw(stalled, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\npart");
  Clock::duration stalledClosed{};
  std::thread watcher([&] { stalledClosed = ClosedAfter(stalled, stalledAt, 8000ms); });

  // A body that trickles in, each byte well within the time-out, is read to
  // its end although the whole takes longer than the time-out.
  const int slow = ConnectRaw(Server->LocalPort());
  const std::string body = "trickled";
  SendRaw(slow, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const auto slowAt = Clock::now();
  for (char c : body) {
    std::this_thread::sleep_for(300ms);
    SendRaw(slow, std::string_view(&c, 1));
  }
  EXPECT_GE(Clock::now() - slowAt, 2s);
  TRawResult answer = ReadRaw(slow, 5000ms, "\r\n\r\n" + body);
  EXPECT_EQ(FirstStatus(answer.Data), 200) << answer.Data;
  EXPECT_NE(answer.Data.find("\r\n\r\n" + body), std::string::npos) << answer.Data;
  ::close(slow);

  watcher.join();
  EXPECT_GE(stalledClosed, 900ms);
  EXPECT_LT(stalledClosed, 4s);
  ::close(stalled);
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(RtcHttpServerTest, SocketTimeoutBoundsAStalledSendOfALargeAnswer) {
  constexpr size_t kPlainSize = 16u << 20;
  constexpr uint64_t kStreamedSize = uint64_t{1} << 30;
  TTestProvider provider("/", "any");
  provider.Handler = [&](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    if (aRequest.Path == "/plain") {
      aResponse.Body.assign(kPlainSize, 'p');
      return;
    }
    aResponse.ContentLength = kStreamedSize;
    aResponse.BodySource = [](uint8_t* aBuffer, size_t aSize) {
      std::memset(aBuffer, 's', aSize);
      return aSize;
    };
  };
  TRtcHttpServerSettings settings = Settings();
  settings.SocketTimeout = 1s;
  Start(settings, {&provider});

  static const struct {
    const char* Target;
    size_t Size;
  } kCases[] = {{"/plain", kPlainSize}, {"/streamed", kStreamedSize}};
  int closed = 0;
  for (const auto& c : kCases) {
    // A client that asks and then reads nothing: the answer fills the socket
    // buffers and the server's send waits.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Server->LocalPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const auto asked = Clock::now();
    SendRaw(fd, std::string("GET ") + c.Target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ++closed;
    // Closed a send time-out (1 s) after the send stalls, within the sweep's
    // quarter of it; 20 s is the margin for a loaded machine, where filling
    // the socket buffers under a sanitizer took more than 8 s.
    ASSERT_TRUE(WaitFor(
        Lock, Signal, [&]() REQUIRES(Lock) { return Events.Disconnects == closed; }, 20000ms))
        << c.Target;
    EXPECT_GE(Clock::now() - asked, 900ms) << c.Target;
    // What reached the client before the server gave up is far from all.
    TRawResult got = ReadRaw(fd, 2000ms);
    EXPECT_TRUE(got.Closed) << c.Target;
    EXPECT_EQ(FirstStatus(got.Data), 200) << c.Target;
    EXPECT_LT(got.Data.size(), c.Size / 2) << c.Target;
    ::close(fd);
  }
}

TEST_F(RtcHttpServerTest, ClosingAnswerLingersForTheLingerTimeOnly) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  // After an answer that closes the connection the server reads what the
  // client still sends for two seconds, and no longer even when the client
  // keeps sending.
  static const struct {
    const char* Name;
    bool Chatty;
  } kCases[] = {{"quiet", false}, {"chatty", true}};
  std::vector<int> handles;
  for (const auto& c : kCases) {
    const int fd = ConnectRaw(Server->LocalPort());
    SendRaw(fd, "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    TRawResult answer = ReadRaw(fd, 5000ms);
    EXPECT_EQ(FirstStatus(answer.Data), 200) << c.Name;
    EXPECT_TRUE(answer.Closed) << c.Name << ": the server ends its side after the answer";
    handles.push_back(fd);
  }
  const auto answered = Clock::now();
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      if (::send(handles[1], "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Both usually end in the same sweep.
  EXPECT_TRUE(WaitFor(
      Lock, Signal, [&]() REQUIRES(Lock) { return Events.Disconnects >= 1; }, 6000ms));
  EXPECT_GE(Clock::now() - answered, 1800ms);
  EXPECT_TRUE(WaitFor(
      Lock, Signal, [&]() REQUIRES(Lock) { return Events.Disconnects == 2; }, 6000ms));
  EXPECT_LT(Clock::now() - answered, 3500ms) << "the chatty client must not hold the connection open";
  done = true;
  chatter.join();
  for (int fd : handles) ::close(fd);
}

// More blocked handlers than processors: the pool grows a thread for each
// until all of them wait together, and gives the extra threads back after.
TEST_F(RtcHttpServerTest, BlockingHandlersRunInParallelOnThePool) {
  constexpr int kCallers = 24;
  std::mutex barrierLock;
  std::condition_variable barrier;
  int arrived = 0;
  TTestProvider provider("/wait", "wait");
  provider.Handler = [&](const TRtcHttpRequest&, TRtcHttpResponse& aResponse) {
    std::unique_lock<std::mutex> guard(barrierLock);
    ++arrived;
    barrier.notify_all();
    const bool together = barrier.wait_for(guard, 10s, [&] { return arrived == kCallers; });
    aResponse.Body = Bytes(together ? "together" : "alone");
  };
  TRtcHttpServerSettings settings = Settings();
  settings.Threads = kCallers;
  Start(settings, {&provider});
  const long threadsAtStart = test::ThreadCount(::getpid());

  std::vector<std::string> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      TRtcHttpClient client(ClientSettings());
      answers[i] = Text(client.Send(Request("GET", "/wait")).Body);
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "together");

  // The pool is back to its threads at the start: a thread per processor
  // (at most Threads) and the watcher.
  EXPECT_LE(test::SettleThreads(::getpid(), threadsAtStart, 20s), threadsAtStart);
}

// Providers that block every thread of one loop hold up none of its other
// connections: connections go to the loops in turn, so the first of each
// round lands on the same loop; with one fewer provider blocked there than
// Threads less the other loops' threads (a pool without room for them), a
// quick request on that loop is still answered while they block.
TEST_F(RtcHttpServerTest, QuickRequestOnALoopWhoseThreadsProvidersHoldIsAnswered) {
  TRtcHttpServerSettings settings = Settings();
  settings.Threads = 16;
  // The loops as the header gives them: one per processor, at most Threads / 2.
  const int loops = std::clamp(settings.Threads / 2, 1, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  const int blocked = settings.Threads - loops + 1;
  std::mutex releaseLock;
  std::condition_variable release;
  bool released = false;
  std::atomic<int> blocking{0};
  TTestProvider provider("/", "pool");
  provider.Handler = [&](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    if (aRequest.Path == "/block") {
      blocking++;
      std::unique_lock<std::mutex> guard(releaseLock);
      release.wait_for(guard, 30s, [&] { return released; });
      blocking--;
    }
    aResponse.Body = Bytes(aRequest.Path);
  };
  Start(settings, {&provider});

  // Accepted, and so given to the loops, in the order of connecting.
  std::vector<int> handles;
  for (int i = 0; i <= blocked * loops; ++i) handles.push_back(ConnectRaw(Server->LocalPort()));
  for (int i = 0; i < blocked; ++i) SendRaw(handles[static_cast<size_t>(i * loops)], "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto deadline = Clock::now() + 20s;  // the watcher adds a thread per look (10 ms): about 0.2 s
  while (blocking.load() < blocked && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocking.load(), blocked);

  const int quick = handles.back();  // the next round's first: the same loop
  SendRaw(quick, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  // Answered within 10 to 20 ms; 20 s is the margin for a loaded machine,
  // and the blocked providers wait 30 s.
  const TRawResult answer = ReadRaw(quick, 20000ms, "/quick");
  EXPECT_NE(answer.Data.find("/quick"), std::string::npos) << "the quick request waited for the blocked ones";
  EXPECT_EQ(blocking.load(), blocked) << "answered only once a blocked provider had returned";

  {
    std::lock_guard<std::mutex> guard(releaseLock);
    released = true;
  }
  release.notify_all();
  for (int i = 0; i < blocked; ++i) EXPECT_EQ(FirstStatus(ReadRaw(handles[static_cast<size_t>(i * loops)], 10000ms, "/block").Data), 200);
  for (int fd : handles) ::close(fd);
}

TEST_F(RtcHttpServerTest, StreamedBodyArrivesIntact) {
  constexpr uint64_t kSize = 3 * 1024 * 1024 + 123;
  auto pattern = [](uint64_t aOffset) { return static_cast<uint8_t>((aOffset * 7919) >> 3); };
  TTestProvider provider("/file", "file");
  provider.Handler = [&](const TRtcHttpRequest&, TRtcHttpResponse& aResponse) {
    aResponse.Headers.Set("Content-Type", "application/octet-stream");
    aResponse.ContentLength = kSize;
    auto offset = std::make_shared<uint64_t>(0);
    aResponse.BodySource = [offset, pattern](uint8_t* aBuffer, size_t aSize) {
      // Less than asked at times, as a file read may give.
      const size_t size = std::min<size_t>(aSize, 10000 + *offset % 50000);
      for (size_t i = 0; i < size; ++i) aBuffer[i] = pattern(*offset + i);
      *offset += size;
      return size;
    };
  };
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  TRtcHttpResponse response = client.Send(Request("GET", "/file"));
  ASSERT_EQ(response.Status, 200u);
  EXPECT_EQ(response.Headers.Get("Content-Length"), std::to_string(kSize));
  ASSERT_EQ(response.Body.size(), kSize);
  for (uint64_t i = 0; i < kSize; ++i) {
    if (response.Body[i] != pattern(i)) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
  // The connection stays usable after a streamed answer.
  EXPECT_EQ(client.Send(Request("GET", "/file")).Body.size(), kSize);
  EXPECT_EQ(Read(&TEvents::Connects), 1);
}

TEST_F(RtcHttpServerTest, StreamedBodyThatEndsEarlyClosesTheConnection) {
  TTestProvider provider("/file", "file");
  provider.Handler = [](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    aResponse.ContentLength = aRequest.Query == "empty" ? 0 : 1024 * 1024;
    auto sent = std::make_shared<size_t>(0);
    aResponse.BodySource = [sent](uint8_t* aBuffer, size_t aSize) -> size_t {
      if (*sent >= 100 * 1024) return 0;
      std::memset(aBuffer, 'x', aSize);
      *sent += aSize;
      return aSize;
    };
  };
  Start(Settings(), {&provider});

  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("GET", "/file?empty")).Body.size(), 0u);
  EXPECT_THROW(client.Send(Request("GET", "/file")), EInOutError);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(RtcHttpServerTest, HeadAnswerTellsTheLengthWithoutTheBody) {
  TTestProvider provider("/", "any");
  provider.Handler = [](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    if (aRequest.Path == "/stream") {
      aResponse.ContentLength = 5000;
      aResponse.BodySource = [](uint8_t* aBuffer, size_t aSize) {
        std::memset(aBuffer, 's', aSize);
        return aSize;
      };
    } else {
      aResponse.Body = Bytes("three");
    }
  };
  Start(Settings(), {&provider});

  static const struct {
    const char* Target;
    const char* Length;
  } kCases[] = {{"/plain", "5"}, {"/stream", "5000"}};
  TRtcHttpClient client(ClientSettings());
  for (const auto& c : kCases) {
    TRtcHttpResponse head = client.Send(Request("HEAD", c.Target));
    EXPECT_EQ(head.Status, 200u) << c.Target;
    EXPECT_EQ(head.Headers.Get("Content-Length"), c.Length) << c.Target;
    EXPECT_TRUE(head.Body.empty()) << c.Target;
    // Had a body gone out, this answer would be read from its bytes.
    EXPECT_EQ(Text(client.Send(Request("GET", "/plain")).Body), "three") << c.Target;
  }
  EXPECT_EQ(Read(&TEvents::Connects), 1);
}

TEST_F(RtcHttpServerTest, SecondServerOnTheSamePortReportsTheError) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});

  TRtcHttpServerSettings settings = Settings();
  settings.Port = Server->LocalPort();
  {
    TRtcHttpServer second(settings);
    std::string message;
    int starts = 0;
    second.OnListenError = [&](TRtcHttpServer&, const Exception& aError) {
      message = aError.Message();
      EXPECT_STREQ(aError.ClassName(), "EInOutError");
    };
    second.OnListenStart = [&](TRtcHttpServer&) { ++starts; };
    EXPECT_NO_THROW(second.Listen());
    EXPECT_EQ(message,
              "Could not listen on 127.0.0.1 port " + std::to_string(settings.Port) + ": Address already in use");
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(starts, 0);
    second.Stop();
  }
  {
    TRtcHttpServer second(settings);
    EXPECT_THROW(second.Listen(), EInOutError);
  }
  // The first server is untouched.
  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("GET", "/echo")).Status, 200u);
}

TEST_F(RtcHttpServerTest, StopClosesOpenConnectionsPromptly) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.IdleTimeout = 300s;
  settings.SocketTimeout = 120s;
  Start(settings, {&provider});

  std::vector<int> raw;
  for (int i = 0; i < 5; ++i) raw.push_back(ConnectRaw(Server->LocalPort()));
  SendRaw(raw[0], "GET /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\npart");  // stuck in a body
  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("GET", "/echo")).Status, 200u);
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Connects == 6; }));

  const auto started = Clock::now();
  Server->Stop();
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(Server->isListening());
  EXPECT_EQ(Read(&TEvents::Disconnects), 6);
  EXPECT_EQ(Read(&TEvents::ListenStops), 1);
  for (int fd : raw) {
    EXPECT_TRUE(ReadRaw(fd, 2000ms).Closed);
    ::close(fd);
  }

  Server->Stop();
  EXPECT_EQ(Read(&TEvents::ListenStops), 1);
  EXPECT_THROW(client.Send(Request("GET", "/echo")), EInOutError);
}

TEST_F(RtcHttpServerTest, StopIsSafeWithoutASuccessfulListen) {
  TRtcHttpServer never(Settings());
  never.Stop();
  never.Stop();
  EXPECT_FALSE(never.isListening());

  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});
  TRtcHttpServerSettings taken = Settings();
  taken.Port = Server->LocalPort();
  TRtcHttpServer failed(taken);
  failed.OnListenError = [](TRtcHttpServer&, const Exception&) {};
  failed.Listen();
  failed.Stop();
  failed.Stop();
}

TEST_F(RtcHttpServerTest, ListenerLostIsOpenedAgain) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});
  const uint16_t port = Server->LocalPort();

  const int listener = FindListeningSocket(port);
  ASSERT_GE(listener, 0);
  // Shutting a listening socket down fails its pending accept, as a listener
  // lost to the system would.
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.ListenStarts == 2; }));
  EXPECT_EQ(Read(&TEvents::ListenStops), 1);
  EXPECT_TRUE(Server->isListening());
  EXPECT_EQ(Server->LocalPort(), port);

  TRtcHttpClient client(ClientSettings());
  EXPECT_EQ(client.Send(Request("GET", "/echo")).Status, 200u);
}

TEST_F(RtcHttpServerTest, ClientTimesOutOnASlowServer) {
  std::mutex releaseLock;
  std::condition_variable release;
  bool released = false;
  TTestProvider provider("/slow", "slow");
  provider.Handler = [&](const TRtcHttpRequest&, TRtcHttpResponse&) {
    std::unique_lock<std::mutex> guard(releaseLock);
    release.wait_for(guard, 10s, [&] { return released; });
  };
  Start(Settings(), {&provider});

  TRtcHttpClientSettings settings = ClientSettings();
  settings.SocketTimeout = 1s;
  TRtcHttpClient client(settings);
  const auto started = Clock::now();
  try {
    client.Send(Request("GET", "/slow"));
    ADD_FAILURE() << "no time-out";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.Message()).find("timed out"), std::string::npos) << e.Message();
  }
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(client.isConnected());
  {
    std::lock_guard<std::mutex> guard(releaseLock);
    released = true;
  }
  release.notify_all();
  // The handler still uses this test's locals until the pool is joined.
  Server->Stop();
}

TEST_F(RtcHttpServerTest, ClientReusesTheResponseBodysMemory) {
  TTestProvider provider("/echo", "echo");
  Start(Settings(), {&provider});
  TRtcHttpClient client(ClientSettings());
  TRtcHttpResponse response;
  static const struct {
    size_t Size;
    char Fill;
  } kCases[] = {{1u << 20, 'a'}, {1u << 20, 'b'}, {1000, 'c'}, {1u << 20, 'd'}};
  const uint8_t* buffer = nullptr;
  for (const auto& c : kCases) {
    client.Send(Request("POST", "/echo", std::string(c.Size, c.Fill)), response);
    EXPECT_EQ(response.Status, 200u) << c.Fill;
    EXPECT_EQ(response.Headers.Get("X-Provider"), "echo") << c.Fill;
    EXPECT_EQ(Text(response.Body), std::string(c.Size, c.Fill));
    // Every answer after the first lands in the first one's memory.
    if (buffer == nullptr) buffer = response.Body.data();
    EXPECT_EQ(response.Body.data(), buffer) << c.Fill;
  }
  EXPECT_EQ(response.Headers.Count(), client.Send(Request("POST", "/echo", "x")).Headers.Count());
}

TEST(RtcHttpClientTest, ClosedPortThrowsAConnectError) {
  TRtcHttpClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = ClosedPort();
  settings.ConnectTimeout = 2s;
  const int64_t clientConnectionsBefore = RtcCounters().TotalClientConnectionCount.load();
  TRtcHttpClient client(settings);
  try {
    TRtcHttpRequest request;
    request.Method = "GET";
    request.Target = "/";
    client.Send(request);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Could not connect to 127.0.0.1:" + std::to_string(settings.Port) + ": Connection refused");
  }
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(RtcCounters().TotalClientConnectionCount.load(), clientConnectionsBefore);
}

// Whether the server has closed aHandle (EOF or reset) within aWait.
bool ClosedWithin(int aHandle, std::chrono::milliseconds aWait) {
  return ClosedAfter(aHandle, Clock::now(), aWait) != Clock::duration{};
}

TEST_F(RtcHttpServerTest, ConnectionBeyondTheCapClosesTheLongestWaitingOrIsRefused) {
  std::mutex gateLock;
  std::condition_variable gate;
  int inside = 0;
  bool open = false;
  TTestProvider provider("/echo", "echo");
  provider.Handler = [&](const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    aResponse.Body = aRequest.Body;
    if (aRequest.Path != "/echo/wait") return;
    std::unique_lock<std::mutex> guard(gateLock);
    ++inside;
    gate.notify_all();
    gate.wait_for(guard, 10s, [&] { return open; });
  };
  TRtcHttpServerSettings settings = Settings();
  settings.MaxConnections = 3;
  settings.MaxConnectionsPerSource = 8;  // every client is 127.0.0.1: no share is full
  Start(settings, {&provider});
  EXPECT_EQ(Server->MaxConnections(), 3u);
  const uint16_t port = Server->LocalPort();
  auto connected = [this](int aCount) {
    return WaitFor(Lock, Signal, [this, aCount]() REQUIRES(Lock) { return Events.Connects == aCount; });
  };
  auto settled = [this] {
    return WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Connects == Events.Disconnects; });
  };

  // Waiting for a head, oldest first: a new connection that sent nothing,
  // one whose head is not complete, and one idle after an answer.
  const int fresh = ConnectRaw(port);
  ASSERT_TRUE(connected(1));
  const int partial = ConnectRaw(port);
  SendRaw(partial, "POST /echo HTTP/1.1\r\nHo");
  ASSERT_TRUE(connected(2));
  const int served = ConnectRaw(port);
  SendRaw(served, "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(FirstStatus(ReadRaw(served, 5000ms, "\r\n\r\n").Data), 200);

  static const struct {
    const int* Closed;  // the connection a new one takes the place of
    const int* Kept;
  } kOrder[] = {{&fresh, &served}, {&partial, &served}, {&served, nullptr}};
  std::vector<int> newcomers;
  for (const auto& c : kOrder) {
    const int fd = ConnectRaw(port);
    newcomers.push_back(fd);
    EXPECT_TRUE(ClosedWithin(*c.Closed, 2000ms));
    if (c.Kept != nullptr) {
      EXPECT_FALSE(ClosedWithin(*c.Kept, 100ms));
    }
    ::close(*c.Closed);
  }
  // The last newcomers are served.
  SendRaw(newcomers.back(), "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(FirstStatus(ReadRaw(newcomers.back()).Data), 200);
  for (int fd : newcomers) ::close(fd);
  ASSERT_TRUE(settled());

  // Requests being handled are never closed for another: with all three
  // connections inside a handler, a fourth is closed at once, unanswered.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(ConnectRaw(port));
    SendRaw(busy.back(), "POST /echo/wait HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbusy");
  }
  {
    std::unique_lock<std::mutex> guard(gateLock);
    EXPECT_TRUE(gate.wait_for(guard, 5s, [&] { return inside == 3; }));
  }
  const int refused = ConnectRaw(port);
  TRawResult refusal = ReadRaw(refused, 2000ms);
  ::close(refused);
  EXPECT_TRUE(refusal.Closed);
  EXPECT_TRUE(refusal.Data.empty()) << refusal.Data;
  {
    std::lock_guard<std::mutex> guard(gateLock);
    open = true;
  }
  gate.notify_all();
  for (int fd : busy) {
    EXPECT_EQ(FirstStatus(ReadRaw(fd, 5000ms, "\r\n\r\nbusy").Data), 200);
    ::close(fd);
  }
}

TEST_F(RtcHttpServerTest, RequestHeadMustBeCompleteWithinTheHeadTimeout) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.HeadTimeout = 1s;
  settings.IdleTimeout = 10s;
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();

  // From the connection's start: one that sends nothing, one that sends its
  // head a byte now and then.
  const auto started = Clock::now();
  const int silent = ConnectRaw(port);
  const int trickle = ConnectRaw(port);
  Clock::duration silentClosed{};
  std::thread watcher([&] { silentClosed = ClosedAfter(silent, started, 5000ms); });
  const std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  bool trickleRefused = false;
  for (size_t i = 0; i < head.size() && Clock::now() - started < 3s; ++i) {
    if (::send(trickle, head.data() + i, 1, MSG_NOSIGNAL) != 1) {
      trickleRefused = true;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(trickleRefused || ClosedWithin(trickle, 1000ms));
  EXPECT_LT(Clock::now() - started, 4s);
  watcher.join();
  EXPECT_GE(silentClosed, 900ms);
  EXPECT_LT(silentClosed, 3s);
  ::close(silent);
  ::close(trickle);

  // Between requests the idle time-out holds instead; once the next head
  // has begun, it must be complete within the head time-out again.
  const int kept = ConnectRaw(port);
  SendRaw(kept, head);
  EXPECT_EQ(FirstStatus(ReadRaw(kept, 5000ms, "\r\n\r\n").Data), 200);
  EXPECT_FALSE(ClosedWithin(kept, 2000ms));
  SendRaw(kept, head);
  EXPECT_EQ(FirstStatus(ReadRaw(kept, 5000ms, "\r\n\r\n").Data), 200);
  SendRaw(kept, "GET /echo HTTP/1.1\r\n");
  const auto begun = Clock::now();
  const Clock::duration keptClosed = ClosedAfter(kept, begun, 5000ms);
  EXPECT_GE(keptClosed, 900ms);
  EXPECT_LT(keptClosed, 3s);
  ::close(kept);
  EXPECT_EQ(provider.Requests().size(), 2u);
}


// Places a request in a logged-on session when it carries "X-Session", as
// the remote-function module does for a live session's stamp.
class TSessionProvider : public TTestProvider {
 public:
  using TTestProvider::TTestProvider;
  uint64_t MaxRequestBody(const TRtcHttpRequest& aHead) override {
    aHead.InSession = aHead.Headers.Has("X-Session");
    return TTestProvider::MaxRequestBody(aHead);
  }
};

// Sends aBody on aHandle in pieces of aPiece bytes, one every aEvery; stops
// early once the server has closed. Answers whether all of it went.
bool Trickle(int aHandle, const std::string& aBody, size_t aPiece, std::chrono::milliseconds aEvery) {
  for (size_t at = 0; at < aBody.size(); at += aPiece) {
    std::this_thread::sleep_for(aEvery);
    const size_t size = std::min(aPiece, aBody.size() - at);
    if (::send(aHandle, aBody.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
  }
  return true;
}

TEST_F(RtcHttpServerTest, BodyBelowTheMinimumRateIsClosedOnceTheGraceHasPassed) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.BodyMinRate = 1000;
  settings.BodyMinRateGrace = 1s;
  settings.PreLogonTimeout = 0s;
  Start(settings, {&provider});
  static const struct {
    const char* Name;
    size_t Length;  // of the body
    size_t Piece;   // bytes sent every 100 ms
    bool Answered;  // or closed without an answer
  } kCases[] = {
      {"stalled after the head", 3000, 0, false},
      {"100 bytes a second", 3000, 10, false},
      {"2000 bytes a second", 3000, 200, true},
  };
  std::vector<std::thread> senders;
  std::vector<TRawResult> results(std::size(kCases));
  std::vector<Clock::duration> took(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    senders.emplace_back([&, i] {
      const auto& c = kCases[i];
      const int fd = ConnectRaw(Server->LocalPort());
      const auto started = Clock::now();
      SendRaw(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.Length) + "\r\n\r\n");
      if (c.Piece > 0) Trickle(fd, std::string(c.Length, 'b'), c.Piece, 100ms);
      results[i] = ReadRaw(fd, 5000ms, c.Answered ? "\r\n\r\n" : "");
      took[i] = Clock::now() - started;
      ::close(fd);
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.Name);
    if (c.Answered) {
      EXPECT_EQ(FirstStatus(results[i].Data), 200) << results[i].Data;
      continue;
    }
    EXPECT_TRUE(results[i].Closed);
    EXPECT_EQ(results[i].Data, "");
    // The grace (1 s), then at most one sweep (250 ms) late; the margin
    // below the 3 s the slow body would take is a second.
    EXPECT_GE(took[i], 900ms);
    EXPECT_LT(took[i], 2s + 100ms * c.Piece / 10);
  }
}

TEST_F(RtcHttpServerTest, RequestOutsideALoggedOnSessionMustBeCompleteWithinItsTotalTime) {
  TSessionProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.BodyMinRate = 0;
  settings.PreLogonTimeout = 2s;
  Start(settings, {&provider});
  static const struct {
    const char* Name;
    const char* Header;
    bool Answered;
  } kCases[] = {
      {"no session", "", false},
      {"a logged-on session", "X-Session: 1\r\n", true},
  };
  // Each sends its 15-byte body a byte every 200 ms: 3 s from its first byte.
  std::vector<std::thread> senders;
  std::vector<TRawResult> results(std::size(kCases));
  std::vector<Clock::duration> took(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    senders.emplace_back([&, i] {
      const int fd = ConnectRaw(Server->LocalPort());
      const auto started = Clock::now();
      SendRaw(fd, std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") + kCases[i].Header + "Content-Length: 15\r\n\r\n");
      Trickle(fd, std::string(15, 'b'), 1, 200ms);
      results[i] = ReadRaw(fd, 5000ms, "\r\n\r\n");
      took[i] = Clock::now() - started;
      ::close(fd);
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].Name);
    if (kCases[i].Answered) {
      EXPECT_EQ(FirstStatus(results[i].Data), 200) << results[i].Data;
      continue;
    }
    EXPECT_TRUE(results[i].Closed);
    EXPECT_EQ(results[i].Data, "");
    // 2 s from the connection's start, then at most a sweep (500 ms) late.
    EXPECT_GE(took[i], 1900ms);
  }
}

TEST_F(RtcHttpServerTest, OneSourceHoldsAtMostItsShareOfTheConnections) {
  TTestProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxConnections = 8;
  settings.MaxConnectionsPerSource = 2;
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();
  const int first = ConnectRawFrom(port, "127.0.0.2");
  const int second = ConnectRawFrom(port, "127.0.0.2");
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Connects == 2; }));
  // The third from that source is closed at once, unanswered; another
  // source is served, and so are the first two.
  const int third = ConnectRawFrom(port, "127.0.0.2");
  SendRaw(third, "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  const TRawResult refused = ReadRaw(third, 2000ms);
  EXPECT_TRUE(refused.Closed);
  EXPECT_EQ(refused.Data, "");
  const int other = ConnectRawFrom(port, "127.0.0.3");
  for (const int fd : {first, second, other}) {
    SendRaw(fd, "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(FirstStatus(ReadRaw(fd, 5000ms, "\r\n\r\n").Data), 200);
  }
  // Once one of the two has gone, the source may connect again (the one
  // refused was never reported).
  ::close(first);
  ASSERT_TRUE(WaitFor(Lock, Signal, [this]() REQUIRES(Lock) { return Events.Disconnects == 1; }));
  const int again = ConnectRawFrom(port, "127.0.0.2");
  SendRaw(again, "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(FirstStatus(ReadRaw(again, 5000ms, "\r\n\r\n").Data), 200);
  for (const int fd : {second, third, other, again}) ::close(fd);
}

// The cap full of bodies being received: a new connection closes the one
// outside a logged-on session that moves slowest, counting each
// BodyMinRate bytes it brought as a second less of waiting; a body in a
// logged-on session is never closed for another.
TEST_F(RtcHttpServerTest, FullCapClosesTheSlowestPreLogonBodyNeverOneInASession) {
  TSessionProvider provider("/echo", "echo");
  TRtcHttpServerSettings settings = Settings();
  settings.MaxConnections = 3;
  settings.MaxConnectionsPerSource = 8;  // every client is 127.0.0.1: no share is full
  settings.BodyMinRate = 100;
  settings.BodyMinRateGrace = 10s;
  Start(settings, {&provider});
  const uint16_t port = Server->LocalPort();
  auto post = [&](const char* aHeader, const std::string& aSent) {
    const int fd = ConnectRaw(port);
    SendRaw(fd, std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") + aHeader + "Content-Length: 1000\r\n\r\n" + aSent);
    return fd;
  };
  auto connected = [this](int aCount) {
    return WaitFor(Lock, Signal, [this, aCount]() REQUIRES(Lock) { return Events.Connects == aCount; });
  };
  // Oldest first: in a session with 10 bytes; outside one with 500 bytes
  // (five seconds' worth); outside one with 10 bytes.
  const int inSession = post("X-Session: 1\r\n", std::string(10, 's'));
  ASSERT_TRUE(connected(1));
  const int mover = post("", std::string(500, 'm'));
  ASSERT_TRUE(connected(2));
  const int trickler = post("", std::string(10, 't'));
  ASSERT_TRUE(connected(3));
  std::this_thread::sleep_for(200ms);  // the bodies' bytes have been read

  const int newcomer = ConnectRaw(port);
  EXPECT_TRUE(ClosedWithin(trickler, 2000ms)) << "the slowest, though the youngest, goes first";
  EXPECT_FALSE(ClosedWithin(mover, 100ms));
  EXPECT_FALSE(ClosedWithin(inSession, 100ms));
  // The newcomer, which has brought nothing, now ranks before the mover.
  const int later = ConnectRaw(port);
  EXPECT_TRUE(ClosedWithin(newcomer, 2000ms));
  EXPECT_FALSE(ClosedWithin(mover, 100ms));

  SendRaw(inSession, std::string(990, 's'));
  EXPECT_EQ(FirstStatus(ReadRaw(inSession, 5000ms, "\r\n\r\n").Data), 200);
  SendRaw(mover, std::string(500, 'm'));
  EXPECT_EQ(FirstStatus(ReadRaw(mover, 5000ms, "\r\n\r\n").Data), 200);
  for (const int fd : {inSession, mover, trickler, newcomer, later}) ::close(fd);
}

}  // namespace
}  // namespace hyfs
