// The operations of TAppSrvFunctions that concern the service and its
// computer rather than the peer's files: path variables and standard
// folders, the file-system conventions, the settings, shadow copies (not
// offered here), the ransomware-detection marker and the folder test.
#include <exception>
#include <optional>
#include <string>

#include "base/Exceptions.h"
#include "platform/Platform.h"
#include "platform/PlatformFolders.h"
#include "protocol/HYFSCommon.h"
#include "service/operations/FuncInterface.h"
#include "service/peers/HYMSClientModule.h"
#include "service/storage/FileStreams.h"
#include "service/storage/FilesFMX.h"
#include "service/storage/HYFSVariables.h"
#include "service/storage/HashingAlg.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

constexpr char kNotSupported[] = "This function is not supported on this system!";
// Any account name will do: only whether the management server can be
// reached counts, not whether it knows the user.
constexpr char kProbeUser[] = "pinguser";

// Whether names that differ only in case are different files, probed in the
// service account's home (where the standard folders live), else in the
// temporary folder. Should neither take a probe file, the answer is that of
// this system's native file systems, which tell case apart.
bool FileSystemIsCaseSensitive() {
  bool sensitive = true;
  if (PlatformCaseSensitive(HomeFolder(), sensitive)) return sensitive;
  if (PlatformCaseSensitive(TempFolder(), sensitive)) return sensitive;
  return true;
}

// Logs on at the management server that a new address names, so that an
// address that cannot be reached is never stored. The verdict does not
// matter; a failure throws its message.
void ProbeManagementServer(const std::string& aHost, int32_t aPort) {
  bool isAdmin = false;
  THYMSClientDM::LoginOnHYMS(aHost, aPort, kProbeUser, ServiceKeys().ProbePassword, isAdmin);
}

void WriteRansomResult(TRtcValue& aResult, ERansomDetectState aState, ERansomDetectUnsafeReason aReason,
                       const std::string& aError, const std::string& aFilename, const std::string& aMD5Hash) {
  TRtcRecord& record = aResult.NewRecord();
  record.Field("state").SetInteger(aState);
  record.Field("reason").SetInteger(aReason);
  record.Field("error").SetWideString(aError);
  record.Field("filename").SetWideString(aFilename);
  record.Field("md5hash").SetString(aMD5Hash);
}

// The MD5 digest of a file through the operation Hash, which opens the file
// as every digest of the service does; aResult is borrowed and left null.
std::string HashFileMD5(IHYFSSrvFunctions& aFunctions, const std::string& aPath, TRtcValue& aResult) {
  aFunctions.Hash(aPath, EHM_MD5, aResult);
  std::string digest = aResult.asString();
  aResult.SetNull();
  return digest;
}

}  // namespace

void TAppSrvFunctions::CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) {
  const std::optional<std::string> folder = CommonDirectory(aDir);
  if (folder) aResult.SetWideString(*folder);
  else aResult.SetNull();
}

void TAppSrvFunctions::EvalVariable(const std::string& aVariable, TRtcValue& aResult) {
  try {
    aResult.SetWideString(ExpandVariables(aVariable));
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::FSDetails(TRtcValue& aResult) {
  // The service identifies as its product's platform; the rest describes
  // the machine it runs on.
  std::string platformName = PlatformOSProduct().Name;
  const bool caseSensitive = FileSystemIsCaseSensitive();
  TRtcRecord& record = aResult.NewRecord();
  record.Field("platform").SetInteger(TOSVersion::pfMacOS);
  record.Field("platformname").SetString(std::move(platformName));
  record.Field("driveletters").SetBoolean(false);
  record.Field("slash").SetString("/");
  record.Field("volume").SetString(std::string(1, '\0'));
  record.Field("casesensitive").SetBoolean(caseSensitive);
}

void TAppSrvFunctions::GetSettings(TRtcValue& aResult) {
  try {
    const THYFSConfigRecord config = ReadSettings();
    TRtcRecord& record = aResult.NewRecord();
    record.Field("HYMSaddress").SetWideString(config.HYMS_Address);
    record.Field("HYMSport").SetInteger(config.HYMS_Port);
    record.Field("HYFSport").SetInteger(config.HYFS_Port);
    // The stored hash: the password itself is never kept.
    record.Field("password").SetWideString(config.LocalPassword);
    record.Field("cachesize").SetLargeInt(config.MaxHashCacheSize);
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::SetSettings(const std::string& aHYMSaddress, const std::string& aPassword,
                                   bool aResetPasswordToBlank, int32_t aHYMSport, int32_t aHYFSport, int64_t aCacheSize,
                                   TRtcValue& aResult) {
  try {
    if (!aHYMSaddress.empty()) ProbeManagementServer(aHYMSaddress, aHYMSport);
    THYFSConfigRecord config;
    config.HYMS_Address = aHYMSaddress;
    config.HYMS_Port = aHYMSport;
    config.HYFS_Port = aHYFSport;
    config.MaxHashCacheSize = aCacheSize;
    config.ResetPasswordToBlank = aResetPasswordToBlank;
    if (!aPassword.empty() && !aResetPasswordToBlank) config.LocalPassword = HashPassword(aPassword);
    WriteSettings(config);
    aResult.SetNull();
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::SetShadowCopyMode(EShadowCopyMode, const std::string&, TRtcValue& aResult) {
  aResult.SetException(kNotSupported);
}

void TAppSrvFunctions::GetShadowCopyState(const std::string&, TRtcValue& aResult) {
  aResult.SetException(kNotSupported);
}

void TAppSrvFunctions::RequestRansomDetectState(TRtcValue& aResult) {
  std::string path;
  std::string storedHash;
  try {
    std::string readPath;
    std::string readHash;
    ReadRansomSettings(readPath, readHash);
    path = std::move(readPath);
    storedHash = std::move(readHash);
    if (path.empty()) {
      WriteRansomResult(aResult, ERS_NoInit, ERR_None, "", "", "");
    } else if (!IsExistingFile(path)) {
      WriteRansomResult(aResult, ERS_Unsafe, ERR_MarkerNotFound, "Ransomware marker file does not exist", path,
                        storedHash);
    } else if (!SameHash(storedHash, HashFileMD5(*this, path, aResult))) {
      WriteRansomResult(aResult, ERS_Unsafe, ERR_MarkerHashMismatch, "Ransomware marker file hash mismatch", path,
                        storedHash);
    } else {
      WriteRansomResult(aResult, ERS_Safe, ERR_None, "", path, storedHash);
    }
  } catch (const std::exception& e) {
    WriteRansomResult(aResult, ERS_Error, ERR_Other, e.what(), path, storedHash);
  }
}

void TAppSrvFunctions::InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                                           const RtcByteArray& aData, TRtcValue& aResult) {
  if (!aData.empty() && !aMD5Hash.empty() && !aFilename.empty()) {
    std::optional<TFileStream> marker;
    try {
      marker.emplace(aFilename, TFileStream::fmCreate);
    } catch (const std::exception& e) {
      aResult.SetException(std::string("The ransomware marker file could not be created: ") + e.what());
      return;
    }
    // Digest what the file gives back, not what was sent, so that a write
    // the file system mangled is caught. Failures from here on pass to the
    // caller with their class; the stream closes the file in every case.
    marker->WriteBuffer(aData.data(), static_cast<int64_t>(aData.size()));
    marker->Seek(0, ESeekOrigin::soBeginning);
    const std::string written = TMD5Hash::Hash(*marker, static_cast<int64_t>(aData.size()), true);
    if (!SameHash(written, aMD5Hash)) {
      aResult.SetException("Written ransomware marker file data is corrupt, expected hash value was \"" + aMD5Hash +
                           "\" but got \"" + written + "\"");
      return;
    }
    WriteRansomSettings(aFilename, aMD5Hash);
    aResult.SetNull();
    return;
  }
  if (aData.empty() && aMD5Hash.empty() && aFilename.empty()) {
    std::string oldPath;
    std::string oldHash;
    ReadRansomSettings(oldPath, oldHash);
    // A marker that is already gone, or cannot be removed, does not keep
    // detection on.
    if (!oldPath.empty()) DeleteFileEx(oldPath);
    WriteRansomSettings("", "");
    aResult.SetNull();
    return;
  }
  if (aData.empty()) aResult.SetException("No data has been uploaded for the ransomware marker file");
  else if (aMD5Hash.empty()) aResult.SetException("Marker file hash value cannot be empty");
  else aResult.SetException("Marker file name cannot be empty");
}

void TAppSrvFunctions::DoesDriveExist(const std::string& aPath, bool, TRtcValue& aResult) {
  TRtcRecord& record = aResult.NewRecord();
  record.Field("exists").SetBoolean(IsExistingFolder(aPath));
  record.Field("nodisk").SetBoolean(false);
}

}  // namespace hyfs
