/*
 * Keeps freed large blocks, mapped anonymously from the system, in a list ordered by when they
 * were freed, and serves Take from it before mapping anew. BlockSize rounds sizes to classes, and
 * only a block of the exact class is reused. Take and Give trim idle blocks first, then search or
 * append under one mutex; a new mapping and a block that is not kept are handled after the mutex
 * is released. The free functions at the end route RtcByteArray's large blocks through the
 * process-wide instance.
 */
#include "base/ByteBlockCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define HYFS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HYFS_ASAN 1
#endif
#endif

#if defined(HYFS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace hyfs {

namespace {

void Poison([[maybe_unused]] void* aBlock, [[maybe_unused]] size_t aSize) {
#if defined(HYFS_ASAN)
  __asan_poison_memory_region(aBlock, aSize);
#endif
}

void Unpoison([[maybe_unused]] void* aBlock, [[maybe_unused]] size_t aSize) {
#if defined(HYFS_ASAN)
  __asan_unpoison_memory_region(aBlock, aSize);
#endif
}

size_t PageSize() {
  static const size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

// Hands out a taken block: the asked bytes usable, the spare tail not.
void* HandOut(void* aBlock, size_t aAsked, size_t aBlockSize) {
  Unpoison(aBlock, aAsked);
  Poison(static_cast<uint8_t*>(aBlock) + aAsked, aBlockSize - aAsked);
  return aBlock;
}

}  // namespace

TByteBlockCache::TByteBlockCache(TByteBlockCacheLimits aLimits, Clock aClock)
    : FLimits(aLimits), FClock(std::move(aClock)) {
  TMutexLock guard(FLock);
  // At least one slot is reserved even when MaxCachedBytes is below kLargeByteBlock; this capacity
  // then bounds the number of free blocks.
  FFree.reserve(std::max<size_t>(1, FLimits.MaxCachedBytes / kLargeByteBlock));
}

TByteBlockCache::~TByteBlockCache() {
  TMutexLock guard(FLock);
  for (const TFree& free : FFree) Unmap(free.Block, free.Size);
  FFree.clear();
  FCachedBytes = 0;
}

TByteBlockCache& TByteBlockCache::Process() {
  static TByteBlockCache* const cache = new TByteBlockCache();
  return *cache;
}

size_t TByteBlockCache::BlockSize(size_t aSize) {
  const size_t page = PageSize();
  if (aSize <= page) return page;
  // Example: 3 MiB + 1 byte has bit_floor 2 MiB, so step 512 KiB, and rounds up to 3.5 MiB; below
  // four pages the step is one page.
  const size_t step = std::max(std::bit_floor(aSize) / 4, page);
  // Guards the rounding sum against overflow for sizes near SIZE_MAX.
  if (aSize > SIZE_MAX - step) throw std::bad_alloc();
  return (aSize + step - 1) / step * step;
}

std::chrono::steady_clock::time_point TByteBlockCache::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

void* TByteBlockCache::Take(size_t aSize) {
  const size_t size = BlockSize(aSize);
  size_t largest = FLargestTaken.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads largest, so the loop ends once the stored maximum is
  // at least aSize.
  while (aSize > largest && !FLargestTaken.compare_exchange_weak(largest, aSize, std::memory_order_relaxed)) {
  }
  {
    TMutexLock guard(FLock);
    // Blocks past IdleTime are unmapped before the search, so they are never reused.
    TrimLocked(Now());
    // The most recently freed block of the class: the likeliest to be in
    // the processor's caches, and it leaves the older ones to age out.
    for (auto it = FFree.rbegin(); it != FFree.rend(); ++it) {
      if (it->Size != size) continue;
      void* block = it->Block;
      // std::next(it).base() is the forward iterator to the same element that it points at.
      FFree.erase(std::next(it).base());
      FCachedBytes -= size;
      return HandOut(block, aSize, size);
    }
  }
  // Nothing of the class is free: a new mapping, made after the lock is released.
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  FMapped.fetch_add(1, std::memory_order_relaxed);
  return HandOut(block, aSize, size);
}

void TByteBlockCache::Give(void* aBlock, size_t aSize) noexcept {
  if (aBlock == nullptr) return;
  const size_t size = BlockSize(aSize);
  Poison(aBlock, size);
  {
    TMutexLock guard(FLock);
    const auto now = Now();
    TrimLocked(now);
    // Both the byte limit and the reserved slot count must allow one more block; otherwise the
    // block falls through to be unmapped.
    if (FCachedBytes + size <= FLimits.MaxCachedBytes && FFree.size() < FFree.capacity()) {
      FFree.push_back(TFree{aBlock, size, now});
      FCachedBytes += size;
      return;
    }
  }
  Unmap(aBlock, size);
}

void TByteBlockCache::Trim() {
  TMutexLock guard(FLock);
  TrimLocked(Now());
}

void TByteBlockCache::TrimLocked(std::chrono::steady_clock::time_point aNow) {
  size_t stale = 0;
  // FFree is oldest first, so idle blocks form a prefix: with IdleTime 5 s and blocks freed 7 s, 6
  // s and 2 s ago, the first two go and the loop stops at the third.
  while (stale < FFree.size() && aNow - FFree[stale].Since >= FLimits.IdleTime) {
    Unmap(FFree[stale].Block, FFree[stale].Size);
    FCachedBytes -= FFree[stale].Size;
    ++stale;
  }
  FFree.erase(FFree.begin(), FFree.begin() + static_cast<std::ptrdiff_t>(stale));
}

void TByteBlockCache::Unmap(void* aBlock, size_t aSize) noexcept {
  // The sanitizer's marks would outlive the mapping and wrong a later one.
  Unpoison(aBlock, aSize);
  ::munmap(aBlock, aSize);
  FUnmapped.fetch_add(1, std::memory_order_relaxed);
}

TByteBlockCache::TCounts TByteBlockCache::Counts() const {
  TMutexLock guard(FLock);
  TCounts counts;
  counts.CachedBytes = FCachedBytes;
  counts.CachedBlocks = FFree.size();
  counts.Mapped = FMapped.load(std::memory_order_relaxed);
  counts.Unmapped = FUnmapped.load(std::memory_order_relaxed);
  counts.LargestTaken = FLargestTaken.load(std::memory_order_relaxed);
  return counts;
}

void TByteBlockCache::ResetLargestTaken() { FLargestTaken.store(0, std::memory_order_relaxed); }

void* TakeLargeByteBlock(size_t aSize) { return TByteBlockCache::Process().Take(aSize); }

void GiveLargeByteBlock(void* aBlock, size_t aSize) noexcept { TByteBlockCache::Process().Give(aBlock, aSize); }

}  // namespace hyfs
