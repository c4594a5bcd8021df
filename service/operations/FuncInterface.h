// TAppSrvFunctions: the file service's operations behind the remote
// functions (IHYFSSrvFunctions).
//
// The class holds no state: one instance is shared by every pool thread of
// the server module, and every method may run on many threads at once.
//
// The methods live in one file per area: FuncInterface.cpp (version),
// FuncInterface_Files.cpp (listing, files and folders),
// FuncInterface_Transfers.cpp and FuncInterface_Hash.cpp (parts, uploads,
// digests) and
// FuncInterface_Service.cpp (settings, variables, marker).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/operations/HYFSFunctions.h"

namespace hyfs {

class TAppSrvFunctions : public IHYFSSrvFunctions {
 public:
  TAppSrvFunctions() = default;
  TAppSrvFunctions(const TAppSrvFunctions&) = delete;
  TAppSrvFunctions& operator=(const TAppSrvFunctions&) = delete;
  ~TAppSrvFunctions() override = default;

  // Major, minor, release and build of a dotted version text: each "."-part
  // in turn as a decimal integer (optional sign, digits, 32-bit range), parts
  // after the fourth ignored, missing ones 0. Throws EConvertError for a part
  // that is not a decimal integer. Used by GetVersionInfo; public for tests.
  static std::array<int32_t, 4> ParseVersion(const std::string& aVersion);

  // What List and ListEx do, their answer's encoded form taking at most
  // aMaxSize bytes (they pass the largest body); a larger one throws
  // ERtcExecuteError (RtcResultTooLarge in rpc/RtcCodec.h). Public for tests.
  static void ListFolder(const std::string& aPath, size_t aMaxSize, TRtcValue& aResult);

  // The version record: "platform", "platformname", "versionasstring",
  // "major", "minor", "release", "build", "tcptransfersport"; a failure
  // becomes an error value holding its message alone.
  void GetVersionInfo(int32_t aTCPServerPort, TRtcValue& aResult) override;

  void List(const std::string& aPath, int32_t aNTFSSecType, TRtcValue& aResult) override;
  void ListEx(const std::string& aPath, int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
              const std::string& aSessionUser, TRtcValue& aResult) override;
  void Delete(const std::string& aFilename, TRtcValue& aResult) override;
  void MakeDir(const std::string& aPath, double aMod, double aCreate, double aAccess, int64_t aAttrs,
               const std::string& aNTFSSecurity, int32_t aNTFSSecType, TRtcValue& aResult) override;
  void RmDir(const std::string& aPath, TRtcValue& aResult) override;
  void MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) override;
  void DirExists(const std::string& aPath, TRtcValue& aResult) override;
  void FileExists(const std::string& aFilename, TRtcValue& aResult) override;
  void Rename(const std::string& aOldFilename, const std::string& aNewFilename, TRtcValue& aResult) override;
  void GetAttrs(const std::string& aFilename, TRtcValue& aResult) override;
  void GetNTFSSecurity(const std::string& aFilenameOrPath, int32_t aNTFSSecType, TRtcValue& aResult) override;
  void GetDirAttrs(const std::string& aPath, TRtcValue& aResult) override;
  void SetAttrs(const std::string& aFilename, int64_t aAttrs, TRtcValue& aResult) override;
  void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity, int32_t aNTFSSecType,
                       TRtcValue& aResult) override;
  void SetDirAttrs(const std::string& aPath, int64_t aAttrs, TRtcValue& aResult) override;
  void GetDates(const std::string& aFilename, TRtcValue& aResult) override;
  void GetDirDates(const std::string& aPath, TRtcValue& aResult) override;
  void SetDates(const std::string& aFilename, double aMod, double aCreate, double aAccess, TRtcValue& aResult) override;
  void SetDirDates(const std::string& aPath, double aMod, double aCreate, double aAccess, TRtcValue& aResult) override;
  void Download(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                bool aUseArrayAsOutput, TRtcValue& aResult) override;
  void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                     int32_t aNTFSSecType, TRtcValue& aResult) override;
  void DownloadDeltaFinish(const std::string& aFilename, TRtcValue& aResult) override;
  void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                   const std::string& aModifiedHashValue, const std::string& aSessionUser,
                   EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) override;
  void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                            const std::string& aModifiedHashValue, const std::string& aSessionUser,
                            EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) override;
  void UploadPart(const std::string& aFilename, const RtcByteArray& aData, int64_t aPos, const std::string& aHash,
                  EHashMethod aHashMethod, TRtcValue& aResult) override;
  void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename, const std::string& aNTFSSecurity,
                    int64_t aAttrs, double aModDateTime, double aCreateDateTime, double aAccessDateTime,
                    int32_t aNTFSSecType, TRtcValue& aResult) override;
  void UploadAbort(const std::string& aFilename, TRtcValue& aResult) override;
  void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) override;
  void EvalVariable(const std::string& aVariable, TRtcValue& aResult) override;
  void FSDetails(TRtcValue& aResult) override;
  void Hash(const std::string& aFilename, EHashMethod aHashMethod, TRtcValue& aResult) override;
  void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, int64_t aFilesize, TRtcValue& aResult) override;
  void GetSettings(TRtcValue& aResult) override;
  void SetSettings(const std::string& aHYMSaddress, const std::string& aPassword, bool aResetPasswordToBlank,
                   int32_t aHYMSport, int32_t aHYFSport, int64_t aCacheSize, TRtcValue& aResult) override;
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser, TRtcValue& aResult) override;
  void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) override;
  void QueryDelta(const std::string& aFilename, bool aAbort, TRtcValue& aResult) override;
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                        TRtcValue& aResult) override;
  void RequestRansomDetectState(TRtcValue& aResult) override;
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash, const RtcByteArray& aData,
                           TRtcValue& aResult) override;
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) override;
  void DownloadPieces(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                      EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                      bool aUseArrayAsOutput, const TPieceSink& aOnPiece, TRtcValue& aResult) override;
};

}  // namespace hyfs
