#include "service/storage/HashThread.h"

#include <exception>
#include <utility>

#include "service/storage/FileStreams.h"
#include "service/storage/HashingAlg.h"

namespace hyfs {

std::atomic<std::shared_ptr<TAsyncHasher>> AsyncHasher;

std::string TAsyncHasher::HashWholeFile(const std::string& aFilename, EHashMethod aHashMethod) {
  TFileStream stream(aFilename, TFileStream::fmRead);
  return HashStream(aHashMethod, stream, -1, true);
}

TAsyncHasher::TAsyncHasher(THashFunction aHash) : FHash(std::move(aHash)), FThread([this] { Execute(); }) {}

TAsyncHasher::~TAsyncHasher() {
  {
    TMutexLock guard(FEventLock);
    FTerminated = true;
    FStartEvent = true;
  }
  FEventSignal.notify_one();
  FThread.join();
}

EHasherState TAsyncHasher::HashFileName(const std::string& aFilename, EHashMethod aHashMethod,
                                        std::string& aHashValue) {
  aHashValue.clear();
  TMutexLock guard(FLock);
  if (aFilename != FLastFileName) {
    if (FState == EHS_Hashing) return EHS_OtherFile;
    FLastFileName = aFilename;
    FLastHashValue.clear();
    FHashMethod = aHashMethod;
    // Set before the wake-up, so a poll that comes before the thread runs
    // sees the digest as started.
    FState = EHS_Hashing;
    {
      TMutexLock event(FEventLock);
      FStartEvent = true;
    }
    FEventSignal.notify_one();
    return EHS_Hashing;
  }
  if (FState == EHS_HasValue) {
    // Forgets the name, not the digest: the next request for this file starts
    // anew, and a peer whose answer was lost asks with the empty name (which
    // now matches) and is handed the same digest again.
    aHashValue = FLastHashValue;
    FState = EHS_Ready;
    FLastFileName.clear();
    return EHS_HasValue;
  }
  aHashValue = FLastHashValue;
  return FState;
}

EHasherState TAsyncHasher::State() const {
  TMutexLock guard(FLock);
  return FState;
}

void TAsyncHasher::Execute() {
  for (;;) {
    {
      TMutexLock event(FEventLock);
      event.Wait(FEventSignal, [this]() REQUIRES(FEventLock) { return FStartEvent; });
      FStartEvent = false;
      if (FTerminated) return;
    }
    DoHash();
  }
}

void TAsyncHasher::DoHash() {
  std::string filename;
  EHashMethod method;
  {
    TMutexLock guard(FLock);
    FState = EHS_Hashing;
    filename = FLastFileName;
    method = FHashMethod;
  }
  std::string value;
  EHasherState state = EHS_HasValue;
  try {
    value = FHash(filename, method);
  } catch (const std::exception& e) {
    state = EHS_Error;
    value = e.what();
  } catch (...) {
    state = EHS_Error;
    value = "Unknown error";
  }
  TMutexLock guard(FLock);
  FLastHashValue = std::move(value);
  FState = state;
}

}  // namespace hyfs
