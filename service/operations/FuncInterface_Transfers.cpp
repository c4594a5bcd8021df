// Part transfers: downloads in numbered parts, uploads in positioned parts,
// each part with a digest of its bytes. The service keeps no transfer state:
// every call opens its file, works and closes it again.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "rpc/RtcPayload.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/DateConvention.h"
#include "service/storage/FileJournal.h"
#include "service/storage/FileStreams.h"
#include "service/storage/FilesFMX.h"
#include "service/storage/HashingAlg.h"
#include "service/storage/SafeFilesList.h"

namespace hyfs {

namespace {

// A part is read in pieces of this size, each digested (and handed to the
// piece sink) while it is in the cache.
constexpr int64_t kDownloadPiece = 256 * 1024;
// No part is larger than one body of the channel can carry.
constexpr int64_t kMaxPartSize = static_cast<int64_t>(kRtcMaxBodySize);

// The part's offset, or an error text for a part the peer cannot mean: a
// part number or size below 1 would read from an unintended offset (or, with
// size 0, answer the whole file), a larger part than a body can carry would
// be read in full before the channel refuses it, and an offset beyond the
// 64-bit range would wrap.
std::string CheckPart(int64_t aPartNum, int64_t aPartSize, int64_t& aOffset) {
  if (aPartNum < 1) return "Invalid part number " + std::to_string(aPartNum) + ": parts count from 1";
  if (aPartSize < 1) return "Invalid part size " + std::to_string(aPartSize) + ": a part holds at least 1 byte";
  if (aPartSize > kMaxPartSize)
    return "Invalid part size " + std::to_string(aPartSize) + ": a part holds at most " + std::to_string(kMaxPartSize) +
           " bytes";
  if (__builtin_mul_overflow(aPartNum - 1, aPartSize, &aOffset))
    return "Invalid part number " + std::to_string(aPartNum) + ": part " + std::to_string(aPartNum) + " of " +
           std::to_string(aPartSize) + " bytes starts beyond the largest file position";
  return std::string();
}

void SetWireDates(TRtcRecord& aRecord, const std::string& aPath) {
  const TWireDates dates = ReadWireDates(aPath, kWireDateUnknownRead);
  aRecord.Field("mod").SetDateTime(dates.Mod);
  aRecord.Field("create").SetDateTime(dates.Create);
  aRecord.Field("access").SetDateTime(dates.Access);
}

// Registers a safe copy when asked (the entry stays if the creation fails),
// then creates or empties the file. A file that another live upload claimed
// as its safe copy is refused untouched.
void StartUpload(const std::string& aFilename, bool aSafeCopy) {
  if (!ClaimSafeFile(aFilename, aSafeCopy))
    throw EFCreateError("Cannot create file \"" + aFilename + "\". Another upload is writing this safe copy");
  try {
    TFileStream created(aFilename, TFileStream::fmCreate);
    if (aSafeCopy) JournalAddFile(created.Handle(), aFilename);
  } catch (...) {
    if (aSafeCopy) EndSafeFileClaim(aFilename);
    throw;
  }
}

}  // namespace

void TAppSrvFunctions::Download(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize,
                                EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                                int32_t aNTFSSecType, bool aUseArrayAsOutput, TRtcValue& aResult) {
  // This class's own form, even in a class that overrides it.
  TAppSrvFunctions::DownloadPieces(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser,
                                   aNTFSSecType, aUseArrayAsOutput, nullptr, aResult);
}

void TAppSrvFunctions::DownloadPieces(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize,
                                      EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode, const std::string&,
                                      int32_t, bool aUseArrayAsOutput, const TPieceSink& aOnPiece,
                                      TRtcValue& aResult) {
  int64_t offset = 0;
  const std::string invalid = CheckPart(aPartNum, aPartSize, offset);
  if (!invalid.empty()) {
    aResult.SetException(invalid);
    return;
  }
  TFileStream stream(aFilename, TFileStream::fmRead);
  const int64_t fileSize = stream.Size();
  const int64_t available = fileSize - offset;  // both at least 0: cannot wrap
  RtcByteArray data;
  // The digest (and the sink) take each piece right after it is read, while
  // it is still in the cache, instead of a second pass over the whole part.
  TPieceHash digest(aHashMethod);
  if (available > 0) {
    const int64_t count = std::min(available, aPartSize);
    data.resize(static_cast<size_t>(count));
    stream.Seek(offset, ESeekOrigin::soBeginning);
    int64_t got = 0;
    while (got < count) {
      const int64_t want = std::min(count - got, kDownloadPiece);
      uint8_t* piece = data.data() + got;
      const int64_t read = stream.Read(piece, want);
      digest.Update(piece, static_cast<size_t>(read));
      if (aOnPiece && read > 0) aOnPiece(piece, static_cast<size_t>(read));
      got += read;
      // A file that shrank since it was opened yields fewer bytes.
      if (read < want) break;
    }
    data.resize(static_cast<size_t>(got));
  }
  const int64_t partSize = static_cast<int64_t>(data.size());
  const int64_t remaining = available - partSize;
  // The byte form and the stream form of the digest agree on the same bytes.
  std::string hash = digest.Finish();

  TRtcValue result;
  TRtcRecord& record = result.NewRecord();
  record.Field("shadowcopymode").SetInteger(aShadowCopyMode);
  if (aUseArrayAsOutput) {
    record.Field("data").SetByteArray(std::move(data));
  } else {
    record.Field("data").SetByteStream(std::move(data));
  }
  record.Field("filesize").SetLargeInt(fileSize);
  record.Field("partsize").SetLargeInt(partSize);
  record.Field("remaining").SetLargeInt(remaining);
  if (remaining <= 0) {
    record.Field("attrs").SetLargeInt(FileAttrsOrZero(aFilename));
    SetWireDates(record, aFilename);
  }
  record.Field("hash").SetText(std::move(hash));
  aResult = std::move(result);
}

void TAppSrvFunctions::DownloadStart(const std::string& aFilename, EShadowCopyMode, const std::string&, int32_t,
                                     TRtcValue& aResult) {
  TRtcValue result;
  TRtcRecord& record = result.NewRecord();
  record.Field("filename").SetWideString(aFilename);
  record.Field("attrs").SetLargeInt(GetFileAttrs(aFilename));
  SetWireDates(record, aFilename);
  aResult = std::move(result);
}

void TAppSrvFunctions::DownloadDeltaFinish(const std::string&, TRtcValue&) {}

void TAppSrvFunctions::UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod, const std::string&,
                                   const std::string&, EShadowCopyMode, int64_t, TRtcValue&) {
  StartUpload(aFilename, aSafeCopy);
}

void TAppSrvFunctions::UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod,
                                            const std::string&, const std::string&, EShadowCopyMode, int64_t,
                                            TRtcValue& aResult) {
  StartUpload(aFilename, aSafeCopy);
  // The service takes parts at any position.
  aResult.NewRecord().Field("multipart").SetBoolean(true);
}

void TAppSrvFunctions::UploadPart(const std::string& aFilename, const RtcByteArray& aData, int64_t aPos,
                                  const std::string& aHash, EHashMethod aHashMethod, TRtcValue& aResult) {
  std::unique_ptr<TFileStream> stream;
  try {
    stream = std::make_unique<TFileStream>(aFilename, TFileStream::fmReadWrite);
  } catch (const EFOpenError& e) {
    aResult.SetException("The file cannot be uploaded because the upload was not started correctly: " + e.Message());
    return;
  } catch (const std::exception& e) {
    aResult.SetException(std::string("The file cannot be opened: ") + e.what());
    return;
  }
  if (aData.empty()) return;
  if (aPos >= 0) {
    stream->Seek(aPos, ESeekOrigin::soBeginning);
  } else {
    stream->Seek(0, ESeekOrigin::soEnd);
  }
  const int64_t written = stream->Position();
  const int64_t length = static_cast<int64_t>(aData.size());
  stream->WriteBuffer(aData.data(), length);
  if (aHash.empty()) return;
  // Read back from the file, so the digest vouches for what it holds.
  stream->Seek(written, ESeekOrigin::soBeginning);
  const std::string digest = HashStream(aHashMethod, *stream, length, true);
  if (digest.empty()) return;  // no method: no check
  if (!SameHash(digest, aHash)) {
    char text[160];
    std::snprintf(text, sizeof(text), "Written data is corrupt, pos=%lld, length=%lld, hashMethod=%d",
                  static_cast<long long>(aPos), static_cast<long long>(length), static_cast<int>(aHashMethod));
    aResult.SetException(text);
  }
}

void TAppSrvFunctions::UploadFinish(const std::string& aSafeFilename, const std::string& aFilename, const std::string&,
                                    int64_t aAttrs, double aModDateTime, double aCreateDateTime, double aAccessDateTime,
                                    int32_t, TRtcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  std::string target;
  bool renamed = true;
  if (!aSafeFilename.empty() && !aFilename.empty()) {
    std::string failure;
    if (!IsExistingFile(aSafeFilename)) {
      failure = "File does not exist to be renamed: " + aSafeFilename;
    } else {
      // The whole operation never fails: a rename that raises is a step's
      // failure like one that answers with a text.
      try {
        failure = RenameFileEx(aSafeFilename, aFilename);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure.empty()) {
      target = aFilename;
      RemoveSafeFile(aSafeFilename);
    } else {
      details.AddError(TIOResultDetails::kRenameError, failure);
      renamed = false;
    }
  } else {
    target = aSafeFilename.empty() ? aFilename : aSafeFilename;
  }
  if (renamed) {
    SetFileDates(target, details, aModDateTime, aCreateDateTime, aAccessDateTime);
    if (aAttrs >= 0) {
      const std::string failure = SetFileAttrs(target, aAttrs);
      if (!failure.empty()) details.AddError(TIOResultDetails::kSetAttribError, failure);
    }
  }
  details.MoveToRtcRecord(aResult.NewRecord());
}

void TAppSrvFunctions::UploadAbort(const std::string& aFilename, TRtcValue& aResult) {
  // As "delete": a missing file counts as deleted.
  const std::string failure = DeleteFileEx(aFilename);
  if (!failure.empty()) {
    aResult.SetException(failure);
    return;
  }
  RemoveSafeFile(aFilename);
}

void TAppSrvFunctions::QueryDelta(const std::string&, bool, TRtcValue&) {}

void TAppSrvFunctions::RequestDeltaHash(const std::string&, const std::string&, EShadowCopyMode, TRtcValue&) {}

}  // namespace hyfs
