#include "base/ByteBlockCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/ByteArray.h"

namespace hyfs {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ByteBlockCacheTest, BlockSizes) {
  static const struct {
    size_t size;
    size_t block;
  } kCases[] = {
      {0, 4096},
      {1, 4096},
      {4096, 4096},
      {4097, 8192},
      {kMiB, kMiB},
      {kMiB + 1, kMiB + kMiB / 4},
      {3 * kMiB, 3 * kMiB},
      {4 * kMiB, 4 * kMiB},
      {4 * kMiB + 28, 5 * kMiB},
      {7 * kMiB + kMiB / 2, 8 * kMiB},
      {8 * kMiB + 1, 10 * kMiB},
  };
  for (const auto& c : kCases) EXPECT_EQ(TByteBlockCache::BlockSize(c.size), c.block) << c.size;
}

// A cache of at most 8 MiB that drops blocks idle for 5 s, on a clock the
// steps move by hand.
enum class EOp { Take, Give, Wait, Trim };
struct TStep {
  EOp Op;
  int Slot = 0;     // Take, Give
  size_t Size = 0;  // Take: bytes; Wait: milliseconds
};

TStep Take(int aSlot, size_t aSize) { return {EOp::Take, aSlot, aSize}; }
TStep Give(int aSlot) { return {EOp::Give, aSlot, 0}; }
TStep Wait(size_t aMilliseconds) { return {EOp::Wait, 0, aMilliseconds}; }
TStep Trim() { return {EOp::Trim, 0, 0}; }

TEST(ByteBlockCacheTest, ReuseBoundAndIdleRelease) {
  static const struct {
    const char* name;
    std::vector<TStep> steps;
    size_t cachedBlocks;
    size_t cachedBytes;
    uint64_t mapped;
    uint64_t unmapped;
    int sameBlock[2];  // two slots that must have had the same block, or -1
  } kCases[] = {
      {"a freed block is taken again by its class",
       {Take(0, 4 * kMiB), Give(0), Take(1, 4 * kMiB - 100)}, 0, 0, 1, 0, {0, 1}},
      {"another class maps a block of its own", {Take(0, 4 * kMiB), Give(0), Take(1, 4 * kMiB + 1)}, 1, 4 * kMiB, 2, 0,
       {-1, -1}},
      {"the most recently freed block is taken first",
       {Take(0, 2 * kMiB), Take(1, 2 * kMiB), Give(0), Give(1), Take(2, 2 * kMiB)}, 1, 2 * kMiB, 2, 0, {1, 2}},
      {"a free beyond the bound unmaps",
       {Take(0, 4 * kMiB), Take(1, 4 * kMiB), Take(2, 3 * kMiB), Give(0), Give(1), Give(2)}, 2, 8 * kMiB, 3, 1,
       {-1, -1}},
      {"a block free for less than the idle time stays", {Take(0, 4 * kMiB), Give(0), Wait(4999), Trim()}, 1, 4 * kMiB,
       1, 0, {-1, -1}},
      {"Trim unmaps only the blocks idle for the idle time",
       {Take(0, 4 * kMiB), Take(1, 2 * kMiB), Give(0), Wait(3000), Give(1), Wait(2000), Trim()}, 1, 2 * kMiB, 2, 1,
       {-1, -1}},
      {"an idle cache returns every block",
       {Take(0, 4 * kMiB), Take(1, 2 * kMiB), Give(0), Give(1), Wait(5000), Trim()}, 0, 0, 2, 2, {-1, -1}},
      {"a take drops idle blocks too, even of its own class",
       {Take(0, 4 * kMiB), Give(0), Wait(5000), Take(1, 4 * kMiB)}, 0, 0, 2, 1, {-1, -1}},
      {"a block taken again is idle only from its next free",
       {Take(0, 4 * kMiB), Give(0), Wait(4000), Take(1, 4 * kMiB), Wait(4000), Give(1), Wait(4000), Trim()}, 1,
       4 * kMiB, 1, 0, {0, 1}},
  };
  for (const auto& c : kCases) {
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    TByteBlockCacheLimits limits;
    limits.MaxCachedBytes = 8 * kMiB;
    limits.IdleTime = std::chrono::seconds(5);
    TByteBlockCache cache(limits, [&now] { return now; });
    void* taken[3] = {};
    size_t sizes[3] = {};
    void* first[3] = {};
    for (const TStep& step : c.steps) {
      switch (step.Op) {
        case EOp::Take:
          taken[step.Slot] = cache.Take(step.Size);
          sizes[step.Slot] = step.Size;
          first[step.Slot] = taken[step.Slot];
          // Every asked byte is usable.
          std::memset(taken[step.Slot], 0x5a, step.Size);
          break;
        case EOp::Give:
          cache.Give(taken[step.Slot], sizes[step.Slot]);
          taken[step.Slot] = nullptr;
          break;
        case EOp::Wait:
          now += std::chrono::milliseconds(step.Size);
          break;
        case EOp::Trim:
          cache.Trim();
          break;
      }
    }
    const TByteBlockCache::TCounts counts = cache.Counts();
    EXPECT_EQ(counts.CachedBlocks, c.cachedBlocks) << c.name;
    EXPECT_EQ(counts.CachedBytes, c.cachedBytes) << c.name;
    EXPECT_EQ(counts.Mapped, c.mapped) << c.name;
    EXPECT_EQ(counts.Unmapped, c.unmapped) << c.name;
    // (A fresh mapping may land where an unmapped block was: only the
    // counts tell a new block from a reused one.)
    if (c.sameBlock[0] >= 0) {
      EXPECT_EQ(first[c.sameBlock[0]], first[c.sameBlock[1]]) << c.name;
    }
    for (int slot = 0; slot < 3; ++slot) {
      if (taken[slot] != nullptr) cache.Give(taken[slot], sizes[slot]);
    }
  }
}

TEST(ByteBlockCacheTest, ManyThreadsStayWithinTheBound) {
  TByteBlockCacheLimits limits;
  limits.MaxCachedBytes = 16 * kMiB;
  TByteBlockCache cache(limits);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 100; ++i) {
        const size_t size = (1 + static_cast<size_t>((t + i) % 4)) * kMiB + 28;
        auto* block = static_cast<uint8_t*>(cache.Take(size));
        block[0] = static_cast<uint8_t>(i);
        block[size - 1] = static_cast<uint8_t>(t);
        cache.Give(block, size);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const TByteBlockCache::TCounts counts = cache.Counts();
  EXPECT_LE(counts.CachedBytes, limits.MaxCachedBytes);
  EXPECT_EQ(counts.Mapped - counts.Unmapped, counts.CachedBlocks);
  // Four threads reuse blocks: nowhere near one mapping per take (400).
  // How many come back in time to be reused depends on how the threads
  // interleave (106 mappings were seen with a busy loop on every
  // processor), so the bound is half the takes.
  EXPECT_LT(counts.Mapped, 200u);
}

// RtcByteArray: large blocks come from the process's cache, and new bytes
// are zeros only where the code asks for a value.
TEST(ByteArrayTest, LargeArraysUseTheProcessCache) {
  TByteBlockCache& cache = TByteBlockCache::Process();
  cache.ResetLargestTaken();
  { RtcByteArray small(kLargeByteBlock - 1); }
  EXPECT_EQ(cache.Counts().LargestTaken, 0u);
  void* block = nullptr;
  {
    RtcByteArray large(3 * kMiB);
    block = large.data();
    EXPECT_EQ(cache.Counts().LargestTaken, 3 * kMiB);
  }
  // Freed, it is the next array of its class.
  RtcByteArray again(3 * kMiB - 5);
  EXPECT_EQ(again.data(), block);
}

TEST(ByteArrayTest, ZerosWhereAsked) {
  constexpr size_t kSize = 2 * kMiB + 10;
  static const struct {
    const char* name;
    void (*make)(RtcByteArray& aOut);
  } kCases[] = {
      {"resize with a value", [](RtcByteArray& aOut) { aOut.resize(kSize, 0); }},
      {"constructed with a value", [](RtcByteArray& aOut) { aOut = RtcByteArray(kSize, 0); }},
      {"assign with a value", [](RtcByteArray& aOut) { aOut.assign(kSize, 0); }},
      {"insert with a value", [](RtcByteArray& aOut) { aOut.insert(aOut.end(), kSize, 0); }},
      {"grown past its end with a value",
       [](RtcByteArray& aOut) {
         aOut.resize(10, 0);
         aOut.resize(kSize, 0);
       }},
  };
  for (const auto& c : kCases) {
    // A block of the same class left full of other bytes is the one reused.
    { RtcByteArray dirty(kSize, 0xab); }
    RtcByteArray bytes;
    c.make(bytes);
    ASSERT_EQ(bytes.size(), kSize) << c.name;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(kSize)) << c.name;
  }
}

TEST(ByteArrayTest, ResizeWithoutAValueFillsNothing) {
  // The bytes are the caller's to write: a reused block keeps what it held.
  constexpr size_t kSize = 2 * kMiB + 10;
  { RtcByteArray dirty(kSize, 0xab); }
  RtcByteArray bytes;
  bytes.resize(kSize);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xab), static_cast<std::ptrdiff_t>(kSize));
}

}  // namespace
}  // namespace hyfs
