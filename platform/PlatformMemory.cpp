#include "platform/PlatformMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace hyfs {

bool PlatformTuneAllocator() {
#if defined(__GLIBC__)
  // Setting either limit by hand also stops the allocator from moving them
  // on its own; both are set so neither falls back to its small default.
  const bool mmap = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPlatformHeapBlockLimit)) == 1;
  const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kPlatformHeapTrimThreshold)) == 1;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const bool arenas = ::mallopt(M_ARENA_MAX, static_cast<int>(processors > 2 ? processors : 2)) == 1;
  return mmap && trim && arenas;
#else
  return false;
#endif
}

}  // namespace hyfs
