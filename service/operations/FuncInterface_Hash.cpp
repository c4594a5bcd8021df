// Whole-file digests: "hash" and "hashasync".
#include <exception>
#include <memory>
#include <string>

#include "service/operations/FuncInterface.h"
#include "service/storage/FileStreams.h"
#include "service/storage/HashThread.h"
#include "service/storage/HashingAlg.h"

namespace hyfs {

namespace {

// Files up to this size are digested inside the "hashasync" call.
constexpr int64_t kHashAsyncInlineLimit = 419430400;

}  // namespace

void TAppSrvFunctions::Hash(const std::string& aFilename, EHashMethod aHashMethod, TRtcValue& aResult) {
  // The file is opened for every method, so a missing file fails alike.
  TFileStream stream(aFilename, TFileStream::fmRead);
  aResult.SetText(HashStream(aHashMethod, stream, -1, true));
}

void TAppSrvFunctions::HashAsync(const std::string& aFilename, EHashMethod aHashMethod, int64_t aFilesize,
                                 TRtcValue& aResult) {
  EHasherState state;
  std::string value;
  if (aFilesize == -1 || aFilesize > kHashAsyncInlineLimit) {
    const std::shared_ptr<TAsyncHasher> hasher = AsyncHasher.load();
    if (hasher) {
      state = hasher->HashFileName(aFilename, aHashMethod, value);
    } else {
      state = EHS_Error;
      value = "The background hasher is not running";
    }
  } else {
    try {
      Hash(aFilename, aHashMethod, aResult);
      value = aResult.asText();
      state = EHS_HasValue;
    } catch (const std::exception& e) {
      state = EHS_Error;
      value = e.what();
    }
    aResult.SetNull();
  }
  if (state == EHS_Error) {
    aResult.SetException("Hash Exception: " + value);
    return;
  }
  TRtcRecord& record = aResult.NewRecord();
  record.Field("state").SetInteger(state);
  record.Field("hashvalue").SetText(value);
}

}  // namespace hyfs
