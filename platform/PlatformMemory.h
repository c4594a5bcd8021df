// How the process's memory allocator treats large blocks.
//
// The service moves files in parts of a few MiB, and every part passes
// through several buffers of its size (the bytes read, the encoded answer,
// its sealed form). Those are byte arrays (base/ByteArray.h), whose blocks of
// a MiB and more come from a cache of mapped blocks of their own
// (base/ByteBlockCache.h): reused while the service is busy, returned to the
// system a few seconds after it idles. The C allocator's heaps keep only
// smaller blocks. Left to its defaults, the allocator would move its mapping
// threshold up with every large block freed, and heaps would soon hold large
// blocks again, free at the top of a heap and never returned.
//
// Call PlatformTuneAllocator() once at the start of main(), before any thread
// exists. It changes process-wide settings only; nothing else here has state.
#pragma once

#include <cstddef>

namespace hyfs {

// Blocks from this size on are mapped on their own and unmapped when freed
// (the large blocks that are not byte arrays: compressed streams' buffers,
// long texts), so a heap never holds one. Fixed, not moved by the allocator.
constexpr size_t kPlatformHeapBlockLimit = 1024 * 1024;

// Free memory at the top of one heap is returned to the system once it
// exceeds this: a few of the heap's blocks, so the churn of small buffers
// (a compressor's state per part) does not trim and fault it in again, while
// an idle service holds at most this much free memory per heap.
constexpr size_t kPlatformHeapTrimThreshold = 4 * 1024 * 1024;

// The number of heaps is held to the number of processors (at least 2): the
// pool's many threads then share heaps instead of each growing one of its own
// to its high-water mark, which bounds what a busy-then-idle service keeps.
//
// Sets the limits above. Answers false when the allocator refused a setting
// (or is one that has none, as under the address sanitizer): its defaults
// then apply, and heaps may keep large blocks that are not byte arrays.
bool PlatformTuneAllocator();

}  // namespace hyfs
