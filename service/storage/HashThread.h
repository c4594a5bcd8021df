// TAsyncHasher: the background hasher behind "hashasync". One thread digests
// one whole file at a time while peers poll with repeated requests; there is
// no queue: a request for another file is refused while a digest runs.
//
// HashFileName both requests a digest and polls for it (the table in its
// comment). The four fields are guarded by FLock, held for each request's
// whole decision and by the thread only to take a job and to store its
// result, never while it reads the file.
//
// Threads: HashFileName may be called from any number of threads at once.
// Construction starts the thread; destruction stops and joins it, waiting
// for a digest in progress to end. Not copyable.
//
// AsyncHasher is the process-wide instance, published by the server module
// for as long as it lives; null when no module runs. A module withdraws it
// only while it is still its own, so a later module's stays in place.
// Readers take a reference (load) and keep the hasher alive for the call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "protocol/HYFSCommon.h"

namespace hyfs {

class TAsyncHasher {
 public:
  // Digests one whole file: the file opened in read mode (TFileStream::fmRead)
  // and HashStream over all of it. Errors are thrown.
  using THashFunction = std::function<std::string(const std::string& aFilename, EHashMethod aHashMethod)>;
  static std::string HashWholeFile(const std::string& aFilename, EHashMethod aHashMethod);

  // aHash replaces HashWholeFile, so tests can hold a digest in progress.
  explicit TAsyncHasher(THashFunction aHash = HashWholeFile);
  ~TAsyncHasher();
  TAsyncHasher(const TAsyncHasher&) = delete;
  TAsyncHasher& operator=(const TAsyncHasher&) = delete;

  // Requests the digest of aFilename (a local path) by aHashMethod, or polls
  // for it. Names compare exactly. aHashValue is set to empty text first.
  //   other name, while hashing:  nothing changes; EHS_OtherFile
  //   other name, otherwise:      starts it (a waiting digest or error is
  //                               dropped); EHS_Hashing
  //   same name, EHS_HasValue:    hands the digest out in aHashValue and
  //                               forgets the name (EHS_Ready); EHS_HasValue
  //   same name, other states:    that state, aHashValue = the stored value
  //                               (the error message after EHS_Error; after
  //                               a hand-over, the empty name matches and
  //                               answers EHS_Ready with that digest)
  // A method other than 1 to 3 digests nothing but still opens the file.
  EHasherState HashFileName(const std::string& aFilename, EHashMethod aHashMethod, std::string& aHashValue);

  // The stored state, changing nothing. For tests and diagnostics.
  EHasherState State() const;

 private:
  void Execute();
  void DoHash();

  mutable TMutex FLock;
  std::string FLastFileName GUARDED_BY(FLock);
  std::string FLastHashValue GUARDED_BY(FLock);
  EHashMethod FHashMethod GUARDED_BY(FLock) = EHM_None;
  EHasherState FState GUARDED_BY(FLock) = EHS_Ready;

  // The start event: set by a request, reset when the thread wakes.
  TMutex FEventLock;
  std::condition_variable FEventSignal;
  bool FStartEvent GUARDED_BY(FEventLock) = false;
  bool FTerminated GUARDED_BY(FEventLock) = false;

  const THashFunction FHash;
  std::thread FThread;  // last: starts once the fields above exist
};

extern std::atomic<std::shared_ptr<TAsyncHasher>> AsyncHasher;

}  // namespace hyfs
