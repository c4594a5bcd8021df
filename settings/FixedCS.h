// TFixedCriticalSection is the lock type of the process-wide locks: the
// settings lock and the server module's session-table lock.
//
// It is a recursive mutual-exclusion lock: the thread that holds it may take
// it again, and must release it as many times as it took it. Any thread may
// call Acquire and Release; Release is only valid on the thread that holds the
// lock. lock/unlock make it usable with std::lock_guard and std::unique_lock.
//
// The owner of the object owns the lock; it is neither copyable nor movable.
#pragma once

#include <mutex>

namespace hyfs {

class TFixedCriticalSection {
 public:
  TFixedCriticalSection() = default;
  TFixedCriticalSection(const TFixedCriticalSection&) = delete;
  TFixedCriticalSection& operator=(const TFixedCriticalSection&) = delete;
  ~TFixedCriticalSection() = default;

  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }

  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::recursive_mutex FMutex;
  // Padding after the mutex so that data placed next to a lock does not
  // share its cache line with the mutex. Never read or written.
  [[maybe_unused]] unsigned char FDummy[96];
};

}  // namespace hyfs
