#include "rpc/RtcReplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hyfs {
namespace {

TEST(RtcSequenceWindowTest, TakesEachNumberOnceInAnyOrderWithinTheWindow) {
  // Steps on one window: the number offered and whether it is taken.
  static const struct {
    uint64_t sequence;
    bool taken;
  } kSteps[] = {
      {0, false},  // 0 is never a sequence number
      {5, true},
      {5, false},  // twice
      {3, true},
      {4, true},
      {3, false},  // below the highest, out of order
      {5000, true},
      {6, false},  // far ahead; 6 is now below the window
      {5000 - kRtcSequenceWindow + 1, true},
      {5000 - kRtcSequenceWindow, false},  // just below the window
      {5000, false},
      {5000 + 64, true},
      {5000 + 64 - 1, true},
      {5000, false},  // moved by one word: bits kept
      {5000 + 64 + 3 * kRtcSequenceWindow, true},
      {5000 + 64, false},  // a jump past the window clears it
      {UINT64_MAX, true},
      {UINT64_MAX, false},
      {UINT64_MAX - 1, true},
  };
  TRtcSequenceWindow window;
  for (const auto& step : kSteps) {
    EXPECT_EQ(window.IsNew(step.sequence), step.taken) << step.sequence;
    EXPECT_EQ(window.Accept(step.sequence), step.taken) << step.sequence;
    EXPECT_FALSE(window.IsNew(step.sequence)) << step.sequence;
  }
}

TEST(RtcSequenceWindowTest, EveryShiftKeepsTheNumbersSeen) {
  // After any forward jump, each number taken before that is still inside
  // the window stays taken, and each one not taken stays new.
  for (uint64_t jump = 1; jump <= kRtcSequenceWindow + 1; jump += 7) {
    TRtcSequenceWindow window;
    for (uint64_t n = 1; n <= 200; n += 3) ASSERT_TRUE(window.Accept(n));
    ASSERT_TRUE(window.Accept(200 + jump));
    for (uint64_t n = 1; n < 200; ++n) {
      const bool inWindow = 200 + jump - n < kRtcSequenceWindow;
      const bool wasTaken = (n - 1) % 3 == 0;
      EXPECT_EQ(window.IsNew(n), inWindow && !wasTaken) << "jump " << jump << " n " << n;
    }
  }
}

TEST(RtcReplayGuardTest, RefusesClocksMoreThanTheAllowedSkewAway) {
  const int64_t now = 1765432100000;
  TRtcReplayGuard guard([&] { return now; });
  const int64_t skew = kRtcMaxClockSkew.count() * 1000;
  static const struct {
    int64_t offset;
    const char* refusal;  // nullptr: accepted
  } kCases[] = {
      {0, nullptr},
      {-skew, nullptr},
      {skew, nullptr},
      {-skew - 1, "300 s behind"},
      {skew + 1, "300 s ahead of"},
      {-3600 * 1000, "3600 s behind"},
  };
  for (const auto& c : kCases) {
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(guard.CheckTime(now + c.offset)) << c.offset;
      continue;
    }
    try {
      guard.CheckTime(now + c.offset);
      ADD_FAILURE() << c.offset;
    } catch (const ERtcReplayError& e) {
      EXPECT_NE(e.Message().find(c.refusal), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find("clock"), std::string::npos) << e.Message();
    }
  }
  // The ends of the range do not overflow.
  EXPECT_THROW(guard.CheckTime(INT64_MIN), ERtcReplayError);
  EXPECT_THROW(guard.CheckTime(INT64_MAX), ERtcReplayError);
}

TEST(RtcReplayGuardTest, RemembersNoncesWhileTheirTimePassesAndHasABound) {
  int64_t now = 1765432100000;
  TRtcReplayGuard guard([&] { return now; }, 3);
  auto nonce = [](uint8_t aByte) {
    TRtcNonce n{};
    n[0] = aByte;
    return n;
  };
  guard.AcceptNonce(nonce(1), now);
  EXPECT_TRUE(guard.Seen(nonce(1)));
  EXPECT_THROW(guard.AcceptNonce(nonce(1), now), ERtcReplayError);
  guard.AcceptNonce(nonce(2), now + 1000);
  guard.AcceptNonce(nonce(3), now + 2000);
  EXPECT_THROW(guard.AcceptNonce(nonce(4), now), ERtcBusyError);
  EXPECT_EQ(guard.RememberedNonces(), 3u);

  // Nonce 1's stamp can no longer pass once the clock is 300 s past it: it
  // is forgotten and its room is free again; the others are still kept.
  now += kRtcMaxClockSkew.count() * 1000 + 1;
  guard.AcceptNonce(nonce(4), now);
  EXPECT_FALSE(guard.Seen(nonce(1)));
  EXPECT_TRUE(guard.Seen(nonce(2)));
  EXPECT_THROW(guard.AcceptNonce(nonce(2), now), ERtcReplayError);
}

TEST(RtcReplayGuardTest, OneNonceIsTakenOnceAcrossThreads) {
  TRtcReplayGuard guard;
  const int64_t now = guard.Now();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (uint8_t i = 0; i < 100; ++i) {
        TRtcNonce n{};
        n[1] = i;
        try {
          guard.AcceptNonce(n, now);
          ++taken;
        } catch (const ERtcReplayError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 100);
}

}  // namespace
}  // namespace hyfs
