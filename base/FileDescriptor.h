// TFileDescriptor owns one open file descriptor and closes it on every way
// out (closing also drops the record locks taken through it).
//
// Movable, not copyable. One owner uses it at a time; it takes no lock.
#pragma once

#include <unistd.h>

#include <utility>

namespace hyfs {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int aFd) : FFd(aFd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  TFileDescriptor(TFileDescriptor&& aOther) noexcept : FFd(aOther.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& aOther) noexcept {
    if (this != &aOther) Reset(aOther.Release());
    return *this;
  }

  // The descriptor, or -1 when none is held.
  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(FFd, -1); }
  // Closes the held descriptor, if any, and holds aFd instead.
  void Reset(int aFd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = aFd;
  }

 private:
  int FFd = -1;
};

}  // namespace hyfs
