// Floods of the real service's HTTP server, scaled down, while its owner logs
// on: many idle or half-sent connections, and bodies announced large or
// stalled from one address. The owner's logon must still answer, and at once
// (kAtOnce).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcClientModule.h"
#include "rpc/RtcSeal.h"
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

std::string Head(const TRtcHttpRequest& aRequest, uint64_t aContentLength) {
  return test::RequestHead(aRequest, aContentLength);
}

// How long the owner's logon may take from when it went out. A logon that
// found no room would wait for a time-out of the service to make some (20 s
// for a head, longer for the rest). With every processor busy under the
// sanitizers it took up to 1.5 s behind 400 connections: the accepts of those
// ahead of it and the logon itself, each thread on the way waiting for a
// processor (its run-queue time), none for a lock or a timer.
constexpr auto kAtOnce = 10s;

class FloodE2ETest : public ::testing::Test {
 protected:
  // aLauncher: see TServiceProcess.
  void StartService(std::vector<std::string> aLauncher = {}) {
    FSandbox.WriteSettings();
    FService = std::make_unique<TServiceProcess>(FSandbox, std::move(aLauncher));
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    ASSERT_TRUE(FService->WaitFor(" at port " + std::to_string(FSandbox.Port()), 5s)) << FService->Output();
  }

  void TearDown() override {
    if (!FService) return;
    EXPECT_TRUE(FService->Running()) << "the service ended during the flood";
    FService->Kill();
    const std::string errors = FService->ErrorOutput();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  uint16_t Port() const { return FSandbox.Port(); }

  // The owner logs on, on a new connection: whether it did, and how long the
  // answer took from when the logon went out.
  std::pair<bool, Clock::duration> OwnerLogon() {
    auto owner = test::NewClient(Port());
    Clock::duration took{};
    bool loggedOn = false;
    try {
      loggedOn = test::LoggedOn(test::TimedCall(*owner, test::LogonCall(), took));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the owner's logon failed: " << e.what();
    }
    return {loggedOn, took};
  }

  TServiceSandbox FSandbox;
  std::unique_ptr<TServiceProcess> FService;
};

// The service's open-files limit held to 256, so its connection cap is 192:
// 400 connections that send nothing or half a head (well past the cap, as
// 20,400 were past the usual limit) close the oldest of them instead of
// locking the owner out. They come from 20 addresses, as one address may
// hold only an eighth of the cap (24).
TEST_F(FloodE2ETest, IdleConnectionsBeyondTheCapLeaveTheOwnersLogonAnswering) {
  StartService({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\""});
  constexpr int kFlood = 400;
  std::vector<std::unique_ptr<TRawSocket>> flood;
  for (int i = 0; i < kFlood; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % 20);
    flood.push_back(std::make_unique<TRawSocket>(Port(), 5s, source.c_str()));
    if (i % 2 == 1) {
      ASSERT_TRUE(flood.back()->Send("POST /TEST HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"));
    }
  }
  const auto [loggedOn, took] = OwnerLogon();
  EXPECT_TRUE(loggedOn);
  EXPECT_LT(took, kAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The first of the flood made room for the later ones; the last are open.
  EXPECT_TRUE(flood.front()->Closed(2s));
  EXPECT_FALSE(flood.back()->Closed(100ms));
}

// One logged-on address announces five bodies of 256 MiB and stalls them
// (announcements once took the whole budget), and holds nearly its quarter
// of the budget in bytes sent: its next body answers 503, while the owner's
// logon from another address answers at once.
TEST_F(FloodE2ETest, StalledBodiesFromOneAddressLeaveAnothersLogonAnswering) {
  StartService();
  constexpr uint64_t kAnnounced = 268435455;
  constexpr const char* kAttacker = "127.0.0.2";
  auto attacker = test::NewClient(Port());
  ASSERT_TRUE(test::Logon(*attacker));
  auto sealedHead = [&](uint64_t aLength) {
    TRtcNonce nonce;
    return Head(attacker->SealCall(TRtcFunctionInfo("getversioninfo"), nonce), aLength);
  };

  const std::string someBody(64 * 1024, 'x');
  std::vector<std::unique_ptr<TRawSocket>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<TRawSocket>(Port(), 20s, kAttacker));
    ASSERT_TRUE(stalled.back()->Send(sealedHead(kAnnounced) + someBody));
  }
  auto [loggedOn, took] = OwnerLogon();
  EXPECT_TRUE(loggedOn) << "announced bodies took the budget";
  EXPECT_LT(took, kAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // 224 MiB more sent from the same address: with what the five sent, it
  // holds most of its quarter (256 MiB) of the budget.
  const std::string chunk(1024 * 1024, 'y');
  auto& holder = stalled.front();
  for (int i = 0; i < 224; ++i) ASSERT_TRUE(holder->Send(chunk)) << i;
  std::string refusal;
  for (int attempt = 0; attempt < 50 && refusal.rfind("HTTP/1.1 503 ", 0) != 0; ++attempt) {
    TRawSocket more(Port(), 20s, kAttacker);
    more.Send(sealedHead(64 * 1024 * 1024));
    for (int i = 0; i < 64 && more.Send(chunk); ++i) {
    }
    refusal = more.ReceiveUntil("\r\n\r\n", 5s);
  }
  EXPECT_EQ(refusal.rfind("HTTP/1.1 503 ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("from this address"), std::string::npos) << refusal;

  std::tie(loggedOn, took) = OwnerLogon();
  EXPECT_TRUE(loggedOn) << "one address's bodies took the budget";
  EXPECT_LT(took, kAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace hyfs
