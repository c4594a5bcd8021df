// The file operations behind the remote functions.
//
// The server module reads and converts each call's parameters and hands them
// to one method here, together with the call's result value, which the method
// fills as a record, an array or a single value, turns into an error value,
// or leaves null. Paths arrive as local paths. Dates are days since
// 1899-12-30 in UTC; 1.0 or less means unknown.
//
// Implementations are shared by all pool threads and must be thread-safe.
// The method order is part of the interface: keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "protocol/HYFSCommon.h"
#include "rpc/RtcValue.h"

namespace hyfs {

class IHYFSSrvFunctions {
 public:
  virtual ~IHYFSSrvFunctions() = default;

  virtual void List(const std::string& aPath, int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void ListEx(const std::string& aPath, int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
                      const std::string& aSessionUser, TRtcValue& aResult) = 0;
  virtual void Delete(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void MakeDir(const std::string& aPath, double aMod, double aCreate, double aAccess, int64_t aAttrs,
                       const std::string& aNTFSSecurity, int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void RmDir(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) = 0;
  virtual void DirExists(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void FileExists(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void Rename(const std::string& aOldFilename, const std::string& aNewFilename, TRtcValue& aResult) = 0;
  virtual void GetAttrs(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void GetNTFSSecurity(const std::string& aFilenameOrPath, int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void GetDirAttrs(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void SetAttrs(const std::string& aFilename, int64_t aAttrs, TRtcValue& aResult) = 0;
  virtual void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                               int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void SetDirAttrs(const std::string& aPath, int64_t aAttrs, TRtcValue& aResult) = 0;
  virtual void GetDates(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void GetDirDates(const std::string& aPath, TRtcValue& aResult) = 0;
  virtual void SetDates(const std::string& aFilename, double aMod, double aCreate, double aAccess,
                        TRtcValue& aResult) = 0;
  virtual void SetDirDates(const std::string& aPath, double aMod, double aCreate, double aAccess,
                           TRtcValue& aResult) = 0;
  virtual void Download(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                        EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                        bool aUseArrayAsOutput, TRtcValue& aResult) = 0;
  virtual void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                             const std::string& aSessionUser, int32_t aNTFSSecType, TRtcValue& aResult) = 0;
  virtual void DownloadDeltaFinish(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                           const std::string& aModifiedHashValue, const std::string& aSessionUser,
                           EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) = 0;
  virtual void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                                    const std::string& aModifiedHashValue, const std::string& aSessionUser,
                                    EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) = 0;
  virtual void UploadPart(const std::string& aFilename, const RtcByteArray& aData, int64_t aPos,
                          const std::string& aHash, EHashMethod aHashMethod, TRtcValue& aResult) = 0;
  virtual void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                            const std::string& aNTFSSecurity, int64_t aAttrs, double aModDateTime,
                            double aCreateDateTime, double aAccessDateTime, int32_t aNTFSSecType,
                            TRtcValue& aResult) = 0;
  virtual void UploadAbort(const std::string& aFilename, TRtcValue& aResult) = 0;
  virtual void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) = 0;
  virtual void EvalVariable(const std::string& aVariable, TRtcValue& aResult) = 0;
  virtual void FSDetails(TRtcValue& aResult) = 0;
  virtual void Hash(const std::string& aFilename, EHashMethod aHashMethod, TRtcValue& aResult) = 0;
  virtual void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, int64_t aFilesize,
                         TRtcValue& aResult) = 0;
  virtual void GetSettings(TRtcValue& aResult) = 0;
  virtual void SetSettings(const std::string& aHYMSaddress, const std::string& aPassword, bool aResetPasswordToBlank,
                           int32_t aHYMSport, int32_t aHYFSport, int64_t aCacheSize, TRtcValue& aResult) = 0;
  virtual void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser, TRtcValue& aResult) = 0;
  virtual void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) = 0;
  virtual void GetVersionInfo(int32_t aTCPServerPort, TRtcValue& aResult) = 0;
  virtual void QueryDelta(const std::string& aFilename, bool aAbort, TRtcValue& aResult) = 0;
  virtual void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                                EShadowCopyMode aShadowCopyMode, TRtcValue& aResult) = 0;
  virtual void RequestRansomDetectState(TRtcValue& aResult) = 0;
  virtual void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash, const RtcByteArray& aData,
                                   TRtcValue& aResult) = 0;
  virtual void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) = 0;

  // Called with the bytes of a downloaded part, piece after piece in order,
  // each right after it was read and its digest taken; it may change them in
  // place (encipher them), and the answer's "data" then holds what it left.
  using TPieceSink = std::function<void(uint8_t* aData, size_t aSize)>;
  // Download with aOnPiece run over the part's bytes. This form runs it once
  // over the whole part after Download; an implementation that reads in
  // pieces runs it on each piece while it is still in the cache.
  virtual void DownloadPieces(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize,
                              EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                              const std::string& aSessionUser, int32_t aNTFSSecType, bool aUseArrayAsOutput,
                              const TPieceSink& aOnPiece, TRtcValue& aResult) {
    Download(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser, aNTFSSecType,
             aUseArrayAsOutput, aResult);
    if (aResult.Type() != TRtcValueType::rtc_Record) return;
    TRtcValue* data = aResult.asRecord().Find("data");
    if (data == nullptr || (data->Type() != TRtcValueType::rtc_ByteArray &&
                            data->Type() != TRtcValueType::rtc_ByteStream)) {
      return;
    }
    const bool array = data->Type() == TRtcValueType::rtc_ByteArray;
    RtcByteArray bytes = data->TakeByteArray();
    if (!bytes.empty()) aOnPiece(bytes.data(), bytes.size());
    if (array) {
      data->SetByteArray(std::move(bytes));
    } else {
      data->SetByteStream(std::move(bytes));
    }
  }
};

}  // namespace hyfs
