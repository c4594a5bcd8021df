// TMutex, a mutual-exclusion lock that clang's thread-safety analysis
// (-Wthread-safety) understands, its scoped holder TMutexLock, and the
// annotations that state a lock discipline where the compiler checks it:
//
//   int FCount GUARDED_BY(FLock);           read or written with FLock held
//   void Trim() REQUIRES(FLock);            called with FLock held
//   void Stop() EXCLUDES(FLock);            called without it
//
// Other compilers see the annotations as nothing. Neither type is copyable or
// movable; a TMutex is not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define HYFS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HYFS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) HYFS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HYFS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) HYFS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) HYFS_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) HYFS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) HYFS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) HYFS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HYFS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS HYFS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace hyfs {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void Lock() ACQUIRE() { FMutex.lock(); }
  void Unlock() RELEASE() { FMutex.unlock(); }

 private:
  friend class TMutexLock;
  std::mutex FMutex;
};

// Holds a TMutex from construction to destruction. The waits release the
// mutex while they wait and hold it again when they return, so to the
// analysis it stays held throughout; a predicate that reads guarded fields
// says so with REQUIRES (e.g. [this]() REQUIRES(FLock) { return FDone; }).
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& aMutex) ACQUIRE(aMutex) : FLock(aMutex.FMutex) {}
  ~TMutexLock() RELEASE() {}
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  template <typename TPredicate>
  void Wait(std::condition_variable& aCondition, TPredicate aDone) {
    aCondition.wait(FLock, std::move(aDone));
  }
  // False when aTimeout passed with aDone still false.
  template <typename TRep, typename TPeriod, typename TPredicate>
  bool WaitFor(std::condition_variable& aCondition, const std::chrono::duration<TRep, TPeriod>& aTimeout,
               TPredicate aDone) {
    return aCondition.wait_for(FLock, aTimeout, std::move(aDone));
  }
  template <typename TClock, typename TDuration, typename TPredicate>
  bool WaitUntil(std::condition_variable& aCondition, const std::chrono::time_point<TClock, TDuration>& aDeadline,
                 TPredicate aDone) {
    return aCondition.wait_until(FLock, aDeadline, std::move(aDone));
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

}  // namespace hyfs
