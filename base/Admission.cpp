#include "base/Admission.h"

#include <algorithm>

namespace hyfs {

TAdmission::TAdmission(size_t aRunning, size_t aQueue) : FMaxRunning(std::max<size_t>(1, aRunning)), FMaxWaiting(aQueue) {}

bool TAdmission::Enter() {
  TMutexLock lock(FLock);
  if (FWaiting == 0 && FRunning < FMaxRunning) {
    ++FRunning;
    return true;
  }
  if (FWaiting >= FMaxWaiting) return false;
  const uint64_t ticket = FNext++;
  ++FWaiting;
  lock.Wait(FTurn, [&]() REQUIRES(FLock) { return ticket == FHead && FRunning < FMaxRunning; });
  --FWaiting;
  ++FHead;
  ++FRunning;
  // More than one place may have come free: the next in line looks too.
  if (FWaiting > 0 && FRunning < FMaxRunning) FTurn.notify_all();
  return true;
}

void TAdmission::Leave() {
  {
    TMutexLock lock(FLock);
    if (FRunning > 0) --FRunning;
    if (FWaiting == 0) return;
  }
  // Every waiter wakes, only the head proceeds: the queue is short.
  FTurn.notify_all();
}

size_t TAdmission::Running() const {
  TMutexLock lock(FLock);
  return FRunning;
}

size_t TAdmission::Waiting() const {
  TMutexLock lock(FLock);
  return FWaiting;
}

}  // namespace hyfs
