// The byte-vector type of the whole system: byte arrays and byte streams of
// remote values, file parts, cipher input and output.
//
// Its allocator differs from the standard one in two ways:
// - resize(n) and RtcByteArray(n) leave the new bytes uninitialized (they are
//   about to be overwritten: a file part read, a cipher's output). Where zeros
//   are meant, say so: resize(n, 0), RtcByteArray(n, 0).
// - blocks of kLargeByteBlock bytes or more come from the process's cache of
//   mapped blocks (base/ByteBlockCache.h): a busy process reuses them without
//   page faults, and an idle one returns them to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace hyfs {

// Blocks from this size on are taken from the process's block cache.
constexpr size_t kLargeByteBlock = size_t{1} << 20;

// The process's block cache, for blocks of at least kLargeByteBlock bytes;
// a block is given back with the size it was taken with.
void* TakeLargeByteBlock(size_t aSize);
void GiveLargeByteBlock(void* aBlock, size_t aSize) noexcept;

template <typename T>
class TByteAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks are aligned for plain types only");

 public:
  using value_type = T;

  TByteAllocator() noexcept = default;
  template <typename U>
  TByteAllocator(const TByteAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(size_t aCount) {
    if (aCount > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = aCount * sizeof(T);
    if (bytes >= kLargeByteBlock) return static_cast<T*>(TakeLargeByteBlock(bytes));
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* aBlock, size_t aCount) noexcept {
    const size_t bytes = aCount * sizeof(T);
    if (bytes >= kLargeByteBlock) {
      GiveLargeByteBlock(aBlock, bytes);
    } else {
      ::operator delete(aBlock);
    }
  }

  // Default-initializes: no zeros for plain types. Constructions with
  // arguments (copies, fills) are the standard ones.
  template <typename U>
  void construct(U* aPlace) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(aPlace)) U;
  }

  friend bool operator==(const TByteAllocator&, const TByteAllocator&) noexcept { return true; }
};

using RtcByteArray = std::vector<uint8_t, TByteAllocator<uint8_t>>;

// Appends aSize bytes in one memcpy. The standard library copies into a
// vector of any allocator but its own byte by byte (its insert, range
// constructor and copy constructor alike); large copies come here.
inline void AppendBytes(RtcByteArray& aOut, const void* aData, size_t aSize) {
  if (aSize == 0) return;
  const size_t used = aOut.size();
  aOut.resize(used + aSize);
  std::memcpy(aOut.data() + used, aData, aSize);
}

inline RtcByteArray CopyBytes(const void* aData, size_t aSize) {
  RtcByteArray bytes;
  bytes.reserve(aSize);
  AppendBytes(bytes, aData, aSize);
  return bytes;
}

}  // namespace hyfs
