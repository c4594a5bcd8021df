// TAdmission bounds a kind of work that may wait long on something outside
// the process: at most Running holders run it at once, at most Queue more
// wait for a place, first come first served, and one that finds the queue
// full is refused at once. The waiting ones block their own threads, so the
// threads it can hold are bounded by Running + Queue.
//
// Usage:
//   TAdmission::TPlace place(gate);
//   if (!place.Admitted()) ... refuse ...
//   ... the work; the place is given back when `place` goes ...
//
// Thread-safe. Enter waits as long as the holders ahead of it take; nothing
// else waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "base/Mutex.h"

namespace hyfs {

class TAdmission {
 public:
  // aRunning is at least 1.
  TAdmission(size_t aRunning, size_t aQueue);
  TAdmission(const TAdmission&) = delete;
  TAdmission& operator=(const TAdmission&) = delete;

  // A place to run: true once it holds one (at once, or after waiting its
  // turn in the queue), and then Leave must follow; false at once, holding
  // nothing, when Running run and Queue already wait.
  bool Enter();
  void Leave();

  size_t Running() const;
  size_t Waiting() const;

  // Enter on construction; Leave on destruction when admitted.
  class TPlace {
   public:
    explicit TPlace(TAdmission& aGate) : FGate(aGate), FAdmitted(aGate.Enter()) {}
    ~TPlace() {
      if (FAdmitted) FGate.Leave();
    }
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;
    bool Admitted() const { return FAdmitted; }

   private:
    TAdmission& FGate;
    const bool FAdmitted;
  };

 private:
  const size_t FMaxRunning;
  const size_t FMaxWaiting;
  mutable TMutex FLock;
  std::condition_variable FTurn;
  size_t FRunning GUARDED_BY(FLock) = 0;
  size_t FWaiting GUARDED_BY(FLock) = 0;
  // Tickets of the queue: the next one handed out, and the one whose turn
  // it is (the oldest waiter's; equal to FNext when nobody waits).
  uint64_t FNext GUARDED_BY(FLock) = 0;
  uint64_t FHead GUARDED_BY(FLock) = 0;
};

}  // namespace hyfs
