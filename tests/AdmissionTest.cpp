#include "base/Admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hyfs {
namespace {

using namespace std::chrono_literals;

// Waits (bounded: 10 s) until aDone holds; answers whether it did.
bool Eventually(const std::function<bool()>& aDone) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holders that enter a gate each on a thread of their own and keep their
// place until Release.
class THolders {
 public:
  explicit THolders(TAdmission& aGate) : FGate(aGate) {}
  ~THolders() { Release(); }

  void Arrive() {
    FThreads.emplace_back([this] {
      TAdmission::TPlace place(FGate);
      if (!place.Admitted()) {
        ++FRefused;
        return;
      }
      ++FAdmitted;
      while (!FRelease) std::this_thread::sleep_for(1ms);
    });
  }
  void Release() {
    FRelease = true;
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
  }
  int Refused() const { return FRefused; }
  int Admitted() const { return FAdmitted; }

 private:
  TAdmission& FGate;
  std::vector<std::thread> FThreads;
  std::atomic<int> FRefused{0};
  std::atomic<int> FAdmitted{0};
  std::atomic<bool> FRelease{false};
};

TEST(AdmissionTest, RunsQueuesAndRefuses) {
  struct TCase {
    size_t Running, Queue;
    int Arrivals;
    size_t ExpectRunning, ExpectWaiting;
    int ExpectRefused;
  };
  const TCase cases[] = {
      {8, 8, 70, 8, 8, 54},  // the management server's logons under a flood
      {8, 4, 12, 8, 4, 0},   // exactly full: nobody refused
      {8, 4, 5, 5, 0, 0},    // room to run: nobody waits
      {1, 0, 3, 1, 0, 2},    // no queue: refused as soon as one runs
      {0, 2, 4, 1, 2, 1},    // at least one always runs
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Running << " running, " << c.Queue << " queued, " << c.Arrivals
                                      << " arrivals");
    TAdmission gate(c.Running, c.Queue);
    THolders holders(gate);
    for (int i = 0; i < c.Arrivals; ++i) holders.Arrive();
    ASSERT_TRUE(Eventually([&] {
      return holders.Admitted() + holders.Refused() + static_cast<int>(gate.Waiting()) == c.Arrivals;
    }));
    EXPECT_EQ(gate.Running(), c.ExpectRunning);
    EXPECT_EQ(gate.Waiting(), c.ExpectWaiting);
    EXPECT_EQ(holders.Refused(), c.ExpectRefused);
    // Once the holders leave, every one that waited runs.
    holders.Release();
    EXPECT_EQ(holders.Admitted() + holders.Refused(), c.Arrivals);
    EXPECT_EQ(gate.Running(), 0u);
    EXPECT_EQ(gate.Waiting(), 0u);
  }
}

// The waiters run in the order they came, one per place given back.
TEST(AdmissionTest, WaitersRunInTheirOrder) {
  TAdmission gate(1, 3);
  ASSERT_TRUE(gate.Enter());
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(gate.Enter());
      {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(i);
      }
    });
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_FALSE(gate.Enter()) << "the queue is full";
  for (int i = 0; i < 3; ++i) {
    gate.Leave();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> guard(lock);
      return order.size() == static_cast<size_t>(i + 1);
    }));
    EXPECT_EQ(gate.Running(), 1u);
  }
  gate.Leave();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.Running(), 0u);
}

// Two places coming free at once let two waiters run.
TEST(AdmissionTest, EveryFreePlaceIsTaken) {
  TAdmission gate(2, 2);
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  std::atomic<int> ran{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] {
    ASSERT_TRUE(gate.Enter());
    ++ran;
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2; }));
  gate.Leave();
  gate.Leave();
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(gate.Running(), 2u);
  gate.Leave();
  gate.Leave();
}

}  // namespace
}  // namespace hyfs
