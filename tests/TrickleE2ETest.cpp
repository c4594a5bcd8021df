// Request bodies trickled to the real service's HTTP port to hold every
// connection it may open: half of them outside any session, half in a
// second user's logged-on session. The owner's logon from another address
// must still answer at once; the bodies outside a session give way to it and
// end at the minimum rate, those in the session are never closed for it.
#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcClientModule.h"
#include "tests/RawSocket.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TRawSocket;
using test::TServiceProcess;
using test::TServiceSandbox;

// The service's open-files limit: its connection cap is then 192, and one
// source's share of it 24.
constexpr int kOpenFiles = 256;
constexpr int kPerKind = 96;  // trickling connections of each kind: together the cap
constexpr int kSources = 4;   // addresses of each kind, each holding its share
// The service's minimum body rate starts after 10 s of grace; its sweep
// looks once a second.
constexpr auto kBodyRateGrace = 10s;

std::string Milliseconds(Clock::duration aTime) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(aTime).count()) + " ms";
}

// The descriptors process aPid holds now.
int Descriptors(pid_t aPid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(aPid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

struct TTrickler {
  std::unique_ptr<TRawSocket> Socket;
  Clock::time_point Started;
  std::string Rest;  // the body's last byte, held back
};

TEST(TrickleE2ETest, TrickledBodiesLeaveTheOwnersLogonAnsweringAndGiveWayOutsideASession) {
  TServiceSandbox sandbox;
  sandbox.WriteSettings();
  TServiceProcess service(sandbox, {"/bin/sh", "-c", "ulimit -n " + std::to_string(kOpenFiles) + " && exec \"$0\""});
  ASSERT_TRUE(service.WaitFor("\nListening ")) << service.Output();
  ASSERT_TRUE(service.WaitFor(" at port " + std::to_string(sandbox.Port()), 5s)) << service.Output();
  const uint16_t port = sandbox.Port();

  auto second = test::NewClient(port);
  ASSERT_TRUE(test::Logon(*second)) << "the second user's logon";
  const int descriptorsBefore = Descriptors(service.Pid());

  // In the session: a sealed call, all but its last byte. Outside: a head
  // announcing 60000 bytes (within the 64 KiB such a request may send) and
  // one byte. The session's come first, so they have waited longest.
  std::vector<TTrickler> inSession;
  std::vector<TTrickler> outside;
  for (int i = 0; i < kPerKind; ++i) {
    TRtcNonce nonce;
    const TRtcHttpRequest call = second->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
    const std::string body(call.Body.begin(), call.Body.end());
    const std::string source = "127.0.3." + std::to_string(1 + i % kSources);
    TTrickler& t = inSession.emplace_back();
    t.Socket = std::make_unique<TRawSocket>(port, 5s, source.c_str());
    t.Started = Clock::now();
    t.Rest = body.substr(body.size() - 1);
    ASSERT_TRUE(t.Socket->Send(test::RequestHead(call, body.size()) + body.substr(0, body.size() - 1))) << i;
  }
  for (int i = 0; i < kPerKind; ++i) {
    const std::string source = "127.0.4." + std::to_string(1 + i % kSources);
    TTrickler& t = outside.emplace_back();
    t.Socket = std::make_unique<TRawSocket>(port, 5s, source.c_str());
    t.Started = Clock::now();
    ASSERT_TRUE(t.Socket->Send("POST /TEST HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-hyfs-rpc\r\n"
                               "Content-Length: 60000\r\n\r\nx"))
        << i;
  }
  // The service holds every one of them (the last took the place of the
  // second user's idle connection): the cap is full.
  const auto full = Clock::now() + 10s * test::kServiceStartSlowdown;
  while (Descriptors(service.Pid()) < descriptorsBefore + 2 * kPerKind - 1 && Clock::now() < full) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(Descriptors(service.Pid()), descriptorsBefore + 2 * kPerKind - 1);
  std::this_thread::sleep_for(300ms);  // and has read what they sent

  // The owner, from 127.0.0.1, with the cap full: answered within a second
  // (a logon on an idle service takes a few milliseconds, so the margin is
  // some fifty times that).
  auto owner = test::NewClient(port);
  const auto logonStarted = Clock::now();
  bool loggedOn = false;
  try {
    loggedOn = test::Logon(*owner);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the owner's logon failed: " << e.what();
  }
  const auto took = Clock::now() - logonStarted;
  EXPECT_TRUE(loggedOn);
  EXPECT_LT(took, 1s) << Milliseconds(took);
  RecordProperty("OwnerLogonMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Room was made by closing bodies outside a session, never one in it:
  // each of those answers its call once its last byte comes.
  // (The close made room at once; it reaches the client a moment later.)
  int closedOutside = 0;
  for (const auto until = Clock::now() + 2s; closedOutside == 0 && Clock::now() < until;) {
    for (TTrickler& t : outside) closedOutside += t.Socket->Closed(0ms) ? 1 : 0;
  }
  EXPECT_GE(closedOutside, 1);
  for (int i = 0; i < kPerKind; ++i) {
    TTrickler& t = inSession[i];
    ASSERT_TRUE(t.Socket->Send(t.Rest)) << "in-session trickler " << i << " was closed";
    const std::string answer = t.Socket->ReceiveUntil("\r\n\r\n", 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "in-session trickler " << i << " got: " << answer;
  }

  // Those outside a session got no answer, and each was closed (to make
  // room, or for its rate once the grace had passed) within the grace and
  // two sweeps of its start.
  for (int i = 0; i < kPerKind; ++i) {
    TTrickler& t = outside[i];
    const auto deadline = t.Started + kBodyRateGrace + 2s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::string got = t.Socket->ReceiveUntil("\r\n", std::max(left, 0ms));
    EXPECT_EQ(got, "") << "trickler " << i << " outside a session";
    EXPECT_TRUE(t.Socket->Closed(0ms)) << "trickler " << i << " outside a session still open after "
                                       << Milliseconds(Clock::now() - t.Started);
  }

  EXPECT_TRUE(service.Running()) << "the service ended during the flood";
  service.Kill();
  EXPECT_FALSE(test::HasSanitizerReport(service.ErrorOutput())) << service.ErrorOutput();
}

}  // namespace
}  // namespace hyfs
