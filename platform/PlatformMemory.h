// How the process's memory allocator treats large blocks.
//
// The service moves files in parts of a few MiB, and every part passes
// through several buffers of its size (the bytes read, the encoded answer,
// its compressed and sealed forms). With the allocator's defaults each such
// buffer is mapped afresh and unmapped when freed, so every part pays page
// faults over all of its bytes; that cost dominated downloads in parts.
//
// Call PlatformTuneAllocator() once at the start of main(), before any thread
// exists. It changes process-wide settings only; nothing else here has state.
#pragma once

#include <cstddef>

namespace hyfs {

// Blocks up to this size come from the allocator's heaps, where freed memory
// is reused by the next part instead of being unmapped and faulted in again.
// It covers the usual part sizes (4 and 8 MiB) with their encoded copies;
// rarer larger blocks (parts up to the 256 MiB body limit) are still mapped
// on their own and returned to the system as soon as they are freed.
constexpr size_t kPlatformHeapBlockLimit = 32 * 1024 * 1024;

// Free memory at the top of one heap is returned to the system once it
// exceeds this. Large enough that the buffers of a few parts in flight on one
// heap are kept for the next request; small enough that an idle service holds
// at most this much free memory per heap.
constexpr size_t kPlatformHeapTrimThreshold = 64 * 1024 * 1024;

// The number of heaps is held to the number of processors (at least 2): the
// pool's many threads then share heaps instead of each growing one of its own
// to its high-water mark, which bounds what a busy-then-idle service keeps.
//
// Sets the limits above. Answers false when the allocator refused a setting
// (or is one that has none, as under the address sanitizer): the service
// then runs with the allocator's defaults, only slower for large parts.
bool PlatformTuneAllocator();

}  // namespace hyfs
