// TByteBlockCache: large memory blocks mapped from the system and kept for
// reuse while the process is busy, returned to the system once it idles.
//
// The byte arrays of file parts (the bytes read, the encoded answer, its
// sealed form) are a few MiB each and come and go with every part. Taken
// from the system afresh, every part would pay page faults over all of its
// bytes; kept by the C allocator, they stay resident after the work is done
// (free memory at the top of its heaps is not returned). This cache keeps
// freed blocks by size class and maps them out when nobody has taken them
// for a while.
//
// Contract:
// - Take(n) answers a block of at least n bytes, page-aligned, whose content
//   is unspecified; a failed mapping throws std::bad_alloc. Give(block, n)
//   takes it back with the same n; blocks of sizes in the same class
//   (BlockSize) are interchangeable.
// - The cache holds at most Limits.MaxCachedBytes of free blocks, in at most
//   MaxCachedBytes / kLargeByteBlock of them: a block given back beyond
//   either is unmapped at once.
// - A free block that no Take has reused for Limits.IdleTime is unmapped by
//   the next Trim, Take or Give; Trim() is meant to be called about once a
//   second by whoever owns a periodic sweep (the service's remote-function
//   module does), so an idle process returns every cached block within
//   IdleTime plus that period.
// - Blocks in use are the caller's; the cache neither counts nor bounds them.
// - All members may be called from any thread at once.
// - Under the address sanitizer, free blocks and the unused tails of taken
//   blocks are poisoned, so a use after Give is reported as with the heap.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/ByteArray.h"
#include "base/Mutex.h"

namespace hyfs {

struct TByteBlockCacheLimits {
  size_t MaxCachedBytes = size_t{128} << 20;
  std::chrono::steady_clock::duration IdleTime = std::chrono::seconds(5);
};

class TByteBlockCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // aClock, when set, replaces the steady clock (tests pass time by hand).
  explicit TByteBlockCache(TByteBlockCacheLimits aLimits = {}, Clock aClock = {});
  // Unmaps the free blocks; blocks still taken must not be given back later.
  ~TByteBlockCache();
  TByteBlockCache(const TByteBlockCache&) = delete;
  TByteBlockCache& operator=(const TByteBlockCache&) = delete;

  // The process's cache, behind RtcByteArray's large blocks: never destroyed,
  // so byte arrays freed at exit may still give their blocks back.
  static TByteBlockCache& Process();

  // The size of the block that holds aSize bytes: aSize rounded up to a
  // quarter of its power of two (at least a page), so at most a quarter of
  // a block is spare: 4 MiB stays 4 MiB, 4 MiB + 1 byte takes 5 MiB.
  static size_t BlockSize(size_t aSize);

  void* Take(size_t aSize) EXCLUDES(FLock);
  void Give(void* aBlock, size_t aSize) noexcept EXCLUDES(FLock);
  // Unmaps the blocks free for IdleTime or longer.
  void Trim() EXCLUDES(FLock);

  struct TCounts {
    size_t CachedBytes = 0;   // free blocks held
    size_t CachedBlocks = 0;
    uint64_t Mapped = 0;      // blocks mapped from the system so far
    uint64_t Unmapped = 0;    // blocks returned to it so far
    size_t LargestTaken = 0;  // the largest size asked of Take since ResetLargestTaken
  };
  TCounts Counts() const EXCLUDES(FLock);
  // Lets a caller bound what a piece of work asks for (tests of size limits).
  void ResetLargestTaken();

 private:
  struct TFree {
    void* Block;
    size_t Size;  // BlockSize
    std::chrono::steady_clock::time_point Since;
  };

  std::chrono::steady_clock::time_point Now() const;
  void TrimLocked(std::chrono::steady_clock::time_point aNow) REQUIRES(FLock);
  void Unmap(void* aBlock, size_t aSize) noexcept;

  const TByteBlockCacheLimits FLimits;
  const Clock FClock;
  mutable TMutex FLock;
  // Oldest first; its capacity is reserved up front, so Give never allocates.
  std::vector<TFree> FFree GUARDED_BY(FLock);
  size_t FCachedBytes GUARDED_BY(FLock) = 0;
  std::atomic<uint64_t> FMapped{0};
  std::atomic<uint64_t> FUnmapped{0};
  std::atomic<size_t> FLargestTaken{0};
};

}  // namespace hyfs
