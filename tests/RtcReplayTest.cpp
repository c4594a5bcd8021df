#include "rpc/RtcReplay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/SettingsTestSupport.h"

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
      // The difference is rounded up: never the 300 s that pass.
      {-skew - 1, "301 s behind"},
      {skew + 1, "301 s ahead of"},
      {skew + 400, "301 s ahead of"},
      {skew + 1000, "301 s ahead of"},
      {skew + 1001, "302 s ahead of"},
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

TRtcNonce NonceOf(uint8_t aByte) {
  TRtcNonce n{};
  n[0] = aByte;
  return n;
}

// The refusal's text, or "" when aAction throws nothing.
template <typename TAction>
std::string Refusal(TAction aAction) {
  try {
    aAction();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

TEST(RtcReplayGuardTest, RemembersNoncesWhileTheirTimePassesAndHasABound) {
  int64_t now = 1765432100000;
  // Room for three at most, from sources of their own.
  TRtcReplayGuard guard([&] { return now; }, 3);
  const std::string a = RtcSourceOf("10.0.0.1"), b = RtcSourceOf("10.0.0.2"), c = RtcSourceOf("10.0.0.3");
  guard.AcceptNonce(NonceOf(1), now, a);
  EXPECT_TRUE(guard.Seen(NonceOf(1)));
  EXPECT_THROW(guard.AcceptNonce(NonceOf(1), now, b), ERtcReplayError);
  guard.AcceptNonce(NonceOf(2), now + 1000, b);
  guard.AcceptNonce(NonceOf(3), now + 2000, c);
  EXPECT_THROW(guard.AcceptNonce(NonceOf(4), now, RtcSourceOf("10.0.0.4")), ERtcBusyError);
  EXPECT_EQ(guard.RememberedNonces(), 3u);

  // Nonce 1's stamp can no longer pass once the clock is 300 s past it: it
  // is forgotten and its room is free again, for its source too; the others
  // are still kept.
  now += kRtcMaxClockSkew.count() * 1000 + 1;
  guard.AcceptNonce(NonceOf(4), now, a);
  EXPECT_FALSE(guard.Seen(NonceOf(1)));
  EXPECT_TRUE(guard.Seen(NonceOf(2)));
  EXPECT_THROW(guard.AcceptNonce(NonceOf(2), now, b), ERtcReplayError);
}

TEST(RtcReplayGuardTest, OneSourceHoldsASixteenthOfTheNonces) {
  int64_t now = 1765432100000;
  TRtcReplayGuard guard([&] { return now; }, 64);
  ASSERT_EQ(guard.MaxNoncesPerSource(), 4u);
  const std::string attacker = RtcSourceOf("192.168.1.66");
  uint8_t next = 1;
  for (int i = 0; i < 4; ++i) guard.AcceptNonce(NonceOf(next++), now + kRtcMaxClockSkew.count() * 1000 - 1, attacker);
  const std::string refusal = Refusal([&] { guard.AcceptNonce(NonceOf(next), now, attacker); });
  EXPECT_EQ(refusal,
            "The service is busy: too many messages without a session from this address in the last 300 s; try again "
            "later");
  EXPECT_THROW(guard.AcceptNonce(NonceOf(next), now, RtcSourceOf("::ffff:192.168.1.66")), ERtcBusyError);
  // Another address, and another /64 of IPv6, still pass; the attacker's
  // IPv6 neighbours in its /64 share its room.
  guard.AcceptNonce(NonceOf(next++), now, RtcSourceOf("192.168.1.67"));
  for (int i = 0; i < 4; ++i)
    guard.AcceptNonce(NonceOf(next++), now, RtcSourceOf("2001:db8:0:1::" + std::to_string(i)));
  EXPECT_THROW(guard.AcceptNonce(NonceOf(next), now, RtcSourceOf("2001:db8:0:1:ffff::9")), ERtcBusyError);
  guard.AcceptNonce(NonceOf(next++), now, RtcSourceOf("2001:db8:0:2::1"));

  // Once the attacker's stamps can no longer pass, it has room again.
  now += 2 * kRtcMaxClockSkew.count() * 1000;
  guard.AcceptNonce(NonceOf(next++), now, attacker);
}

// The last sixteenth of the memory is taken only by those who may use the
// reserve; a nonce restored from before the start is refused like one taken.
TEST(RtcReplayGuardTest, TheLastSixteenthIsKeptInReserve) {
  int64_t now = 1765432100000;
  TRtcReplayGuard guard([&] { return now; }, 64);
  uint8_t next = 1;
  // 15 sources fill their sixteenths: 60 of 64.
  for (int s = 0; s < 15; ++s) {
    for (int i = 0; i < 4; ++i) guard.AcceptNonce(NonceOf(next++), now, RtcSourceOf("10.0.0." + std::to_string(s)));
  }
  const std::string owner = RtcSourceOf("10.0.1.1");
  EXPECT_EQ(Refusal([&] { guard.AcceptNonce(NonceOf(next), now, owner); }),
            "The service is busy: too many messages without a session in the last 300 s; try again later");
  for (int i = 0; i < 4; ++i) guard.AcceptNonce(NonceOf(next++), now, RtcSourceOf("10.0.2." + std::to_string(i)), true);
  EXPECT_THROW(guard.AcceptNonce(NonceOf(next), now, owner, true), ERtcBusyError);
  EXPECT_EQ(guard.RememberedNonces(), 64u);

  TRtcReplayGuard restarted([&] { return now; }, 64);
  restarted.Restore(NonceOf(200), TRtcReplayGuard::Expiry(now + 200000));
  EXPECT_TRUE(restarted.Seen(NonceOf(200)));
  EXPECT_THROW(restarted.AcceptNonce(NonceOf(200), now + 200000, owner), ERtcReplayError);
  now = TRtcReplayGuard::Expiry(now + 200000) + 1;
  restarted.AcceptNonce(NonceOf(201), now, owner);
  EXPECT_FALSE(restarted.Seen(NonceOf(200))) << "forgotten once its time has passed";
}

TEST(RtcReplayGuardTest, RefusesSessionlessStampsFromBeforeItsStart) {
  int64_t now = 1765432100000;
  TRtcReplayGuard guard([&] { return now; });
  EXPECT_EQ(guard.Started(), now);
  now += 200;  // a logon sealed 0.2 s before a restart, sent again after it
  const std::string refusal = Refusal(
      [&] { guard.AcceptNonce(NonceOf(1), guard.Started() - 1, RtcSourceOf("10.0.0.1")); });
  EXPECT_EQ(refusal, "This message is stamped before the service started (a replay, or a clock behind the service's)");
  EXPECT_FALSE(guard.Seen(NonceOf(1)));
  EXPECT_NO_THROW(guard.CheckTime(guard.Started() - 1)) << "the clock rule alone would let it pass";
  EXPECT_THROW(guard.CheckSessionless(guard.Started() - 1), ERtcReplayError);
  EXPECT_NO_THROW(guard.CheckSessionless(guard.Started()));
  guard.AcceptNonce(NonceOf(1), guard.Started(), RtcSourceOf("10.0.0.1"));
}

TEST(RtcSourceOfTest, AnIPv4AddressOrAnIPv6Slash64IsOneSource) {
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } kCases[] = {
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"192.168.1.5", "::ffff:192.168.1.5", true},  // IPv4-mapped
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1%eth0", "fe80::2%eth1", true},  // the scope is not part of the address
      {"::1", "127.0.0.1", false},
      {"", "", true},
      {"", "0.0.0.0", false},
      {"not an address", "not an address", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(RtcSourceOf(c.a) == RtcSourceOf(c.b), c.same) << c.a << " / " << c.b;
}

// A fake steady clock moved by hand.
struct TStepClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TRtcLogonDelay::Clock Fn() {
    return [this] { return now; };
  }
};

// One logon from aSource: whether it is checked; a checked one ends at once
// as aSucceeded says.
bool Attempt(TRtcLogonDelay& aDelay, const std::string& aSource, bool aSucceeded = false) {
  if (!aDelay.Begin(aSource)) return false;
  aDelay.End(aSource, aSucceeded);
  return true;
}

TEST(RtcLogonDelayTest, FailuresFromOneSourceDelayItsNextLogonsOnly) {
  using std::chrono::milliseconds;
  TStepClock clock;
  TRtcLogonDelay delay(clock.Fn());
  const std::string guesser = RtcSourceOf("127.0.0.2"), owner = RtcSourceOf("127.0.0.1");
  // Steps: time passed before a failing logon, whether it is checked, and
  // the delay in force after it.
  static const struct {
    int64_t afterMs;
    bool checked;
    int64_t delayMs;
  } kSteps[] = {
      {0, true, 0},          // the first failure costs nothing
      {0, true, 0},          // nor the second
      {0, true, 0},          // third
      {0, true, 0},          // fourth
      {0, true, 1000},       // the fifth: 1 s
      {999, false, 1},       // refused unchecked; counts nothing
      {1, true, 2000},       // the sixth: 2 s
      {1999, false, 1},      // refused
      {1, true, 4000},       // seventh
      {4000, true, 8000},    // eighth
      {8000, true, 16000},   // ninth
      {16000, true, 32000},  // tenth
      {32000, true, 60000},  // doubled to 64 s, held at 60 s
      {59999, false, 1},     // refused
      {1, true, 60000},      // and 60 s from then on
  };
  for (const auto& step : kSteps) {
    clock.now += milliseconds(step.afterMs);
    EXPECT_EQ(Attempt(delay, guesser), step.checked) << step.afterMs;
    EXPECT_EQ(delay.Remaining(guesser), milliseconds(step.delayMs)) << step.afterMs;
    // The owner's address is not slowed.
    EXPECT_EQ(delay.Remaining(owner), milliseconds(0));
  }
  ASSERT_TRUE(Attempt(delay, owner, true));
  EXPECT_EQ(delay.Sources(), 1u);

  // A success resets the count.
  clock.now += std::chrono::seconds(60);
  ASSERT_TRUE(Attempt(delay, guesser, true));
  EXPECT_EQ(delay.Sources(), 0u);
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures - 1; ++i) EXPECT_TRUE(Attempt(delay, guesser)) << i;
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(0));

  // Failures long past are forgotten.
  EXPECT_TRUE(Attempt(delay, guesser));
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(1000));
  clock.now += TRtcLogonDelay::kMemory;
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(0));
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures - 1; ++i) EXPECT_TRUE(Attempt(delay, guesser)) << i;
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(0));
}

TEST(RtcLogonDelayTest, LogonsBeingCheckedCountAsFailures) {
  using std::chrono::milliseconds;
  TStepClock clock;
  TRtcLogonDelay delay(clock.Fn());
  const std::string client = RtcSourceOf("10.0.0.1"), guesser = RtcSourceOf("10.0.0.2");
  // A client logging on on five connections at once: all are checked.
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) EXPECT_TRUE(delay.Begin(client)) << i;
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) delay.End(client, true);
  EXPECT_EQ(delay.Sources(), 0u);

  // A burst of guesses from a source without failures: five are checked,
  // the others refused while those are; the delay is that of five failures.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(delay.Begin(guesser), i < TRtcLogonDelay::kFreeFailures) << i;
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) delay.End(guesser, false);
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(1000));
  // Two failures, then three checked at once: the count is full again.
  clock.now += TRtcLogonDelay::kMemory;
  ASSERT_TRUE(Attempt(delay, guesser));
  ASSERT_TRUE(Attempt(delay, guesser));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(delay.Begin(guesser)) << i;
  EXPECT_FALSE(delay.Begin(guesser));
  // One that was not checked after all counts neither way.
  delay.Cancel(guesser);
  EXPECT_TRUE(delay.Begin(guesser));
  for (int i = 0; i < 3; ++i) delay.End(guesser, false);
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(1000));
  // After the delay, one at a time: the others are refused while it is
  // checked.
  clock.now += milliseconds(1000);
  EXPECT_TRUE(delay.Begin(guesser));
  EXPECT_FALSE(delay.Begin(guesser));
  EXPECT_FALSE(delay.Begin(guesser));
  delay.End(guesser, false);
  EXPECT_EQ(delay.Remaining(guesser), milliseconds(2000));
}

// Guessing from many sources: at most kMaxFailuresPerSecond logons fail or
// are being checked in any second, across all of them.
TEST(RtcLogonDelayTest, FailuresAcrossAllSourcesAreHeldToAFewASecond) {
  using std::chrono::milliseconds;
  TStepClock clock;
  TRtcLogonDelay delay(clock.Fn());
  const auto source = [](int i) { return RtcSourceOf("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)); };
  int checked = 0;
  // 100 sources a second for 10 seconds, one logon each.
  for (int i = 0; i < 1000; ++i) {
    clock.now += milliseconds(10);
    if (Attempt(delay, source(i))) ++checked;
  }
  EXPECT_LE(checked, static_cast<int>(10 * TRtcLogonDelay::kMaxFailuresPerSecond + 1));
  EXPECT_GE(checked, static_cast<int>(9 * TRtcLogonDelay::kMaxFailuresPerSecond));
  // Logons being checked count too.
  clock.now += std::chrono::seconds(1);
  for (size_t i = 0; i < TRtcLogonDelay::kMaxFailuresPerSecond; ++i) ASSERT_TRUE(delay.Begin(source(2000 + i)));
  EXPECT_FALSE(delay.Begin(source(3000)));
  for (size_t i = 0; i < TRtcLogonDelay::kMaxFailuresPerSecond; ++i) delay.End(source(2000 + i), true);
  EXPECT_TRUE(Attempt(delay, source(3000), true));
}

TEST(RtcLogonDelayTest, TheTableIsBoundedAndKeepsEveryDelay) {
  using std::chrono::milliseconds;
  TStepClock clock;
  TRtcLogonDelay delay(clock.Fn(), 3);
  auto fail = [&](const std::string& aSource, int aTimes) {
    for (int i = 0; i < aTimes; ++i) {
      ASSERT_TRUE(Attempt(delay, aSource));
      clock.now += std::chrono::minutes(1);
    }
  };
  const std::string a = RtcSourceOf("10.0.0.1"), b = RtcSourceOf("10.0.0.2"), c = RtcSourceOf("10.0.0.3");
  fail(a, 1);
  fail(b, 5);
  fail(c, 5);
  // Full: the next source pushes out one without a delay earned before one
  // whose delay has run out, though a failed later.
  fail(RtcSourceOf("10.0.0.4"), 1);
  EXPECT_EQ(delay.Sources(), 3u);
  EXPECT_TRUE(Attempt(delay, b)) << "b's delay ran out meanwhile; it is still counted";
  EXPECT_EQ(delay.Remaining(b), milliseconds(2000));
  // Sources whose failures are long past go first.
  clock.now += TRtcLogonDelay::kMemory;
  for (int i = 5; i < 100; ++i) fail(RtcSourceOf("10.0.0." + std::to_string(i)), 1);
  EXPECT_EQ(delay.Sources(), 3u);

  // Three sources in their delay, and the table full: none is pushed out,
  // and a newcomer is refused unchecked, as a delayed source is, until one
  // of the delays has run out.
  clock.now += TRtcLogonDelay::kMemory;
  for (const std::string& s : {a, b, c}) {
    for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) ASSERT_TRUE(Attempt(delay, s)) << i;
  }
  const auto left = delay.Remaining(a);
  ASSERT_EQ(left, milliseconds(1000));
  for (int i = 0; i < 4096; ++i) EXPECT_FALSE(delay.Begin(RtcSourceOf("10.2." + std::to_string(i / 256) + "." +
                                                                       std::to_string(i % 256))));
  EXPECT_EQ(delay.Sources(), 3u);
  EXPECT_EQ(delay.Remaining(a), left);
  EXPECT_FALSE(Attempt(delay, a, true)) << "a's delay still runs";
  clock.now += delay.Remaining(a);
  EXPECT_TRUE(Attempt(delay, RtcSourceOf("10.3.0.1"))) << "a's delay has run out: it may go";
  EXPECT_EQ(delay.Sources(), 3u);
  // A source whose logon is being checked is not pushed out.
  ASSERT_TRUE(delay.Begin(RtcSourceOf("10.3.0.1")));
  clock.now += std::chrono::hours(1);
  for (int i = 100; i < 110; ++i) fail(RtcSourceOf("10.0.0." + std::to_string(i)), 1);
  delay.End(RtcSourceOf("10.3.0.1"), false);
  EXPECT_EQ(delay.Remaining(RtcSourceOf("10.3.0.1")), milliseconds(0));
  EXPECT_EQ(delay.Sources(), 3u);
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
          guard.AcceptNonce(n, now, RtcSourceOf("10.0.0." + std::to_string(i % 8)));
          ++taken;
        } catch (const ERtcReplayError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 100);
}

// The journal's file: what a later open loads, what it drops, and what it
// refuses to follow.
TEST(RtcNonceJournalTest, KeepsTheRecordsInForceAcrossOpens) {
  test::TTempFolder folder;
  const TFileDescriptor fd(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  const std::string path = folder.Path() + "/nonces";
  const int64_t now = 1765432100000;
  {
    TRtcNonceJournal journal(fd.Get(), "nonces", now);
    EXPECT_TRUE(journal.Loaded().empty());
    journal.Append(NonceOf(1), now + 1000, now);
    journal.Append(NonceOf(2), now + 600000, now);
  }
  struct stat status;
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 40);
  // A record torn by a crash at its end is left out.
  std::ofstream(path, std::ios::app | std::ios::binary) << std::string(7, 'x');
  {
    const TRtcNonceJournal journal(fd.Get(), "nonces", now + 2000);
    ASSERT_EQ(journal.Loaded().size(), 1u) << "the first has passed its time";
    EXPECT_EQ(journal.Loaded()[0].Nonce, NonceOf(2));
    EXPECT_EQ(journal.Loaded()[0].Until, now + 600000);
  }
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 20) << "rewritten with the record in force";

  // Grown to its bound (here 64 records), most of them past: rewritten.
  {
    TRtcNonceJournal journal(fd.Get(), "nonces", now, 64);
    for (size_t i = 0; i < 64; ++i) journal.Append(NonceOf(3), now + 10, now);
    journal.Append(NonceOf(4), now + 600000, now + 20);
  }
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_LT(status.st_size, 20 * 10);
  EXPECT_EQ(TRtcNonceJournal(fd.Get(), "nonces", now + 20).Loaded().size(), 2u);

  // A link in its place is not followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(folder.Path() + "/elsewhere", path);
  EXPECT_THROW(TRtcNonceJournal(fd.Get(), "nonces", now), EFOpenError);
  EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/elsewhere"));
}

}  // namespace
}  // namespace hyfs
