// Types shared with the service's remote peers.
//
// The enumerations travel as their ordinals (one byte each, counted from 0 in
// declaration order), so their member order is part of the wire contract and
// must never change. The records describe what peers exchange; the I/O result
// details and the version record also convert to and from remote records.
//
// Everything here is a plain value: callers own their copies and no function
// keeps state, so any thread may use it.
#pragma once

#include <cstdint>
#include <string>

#include "base/Exceptions.h"

namespace hyfs {

class TRtcRecord;
class TRtcValue;

enum EVSSState : uint8_t { EVSS_Undefined, EVSS_Init, EVSS_Creating, EVSS_Created, EVSS_Error, EVSS_NA };
enum EShadowCopyMode : uint8_t { ESC_Always, ESC_OnDemand, ESC_Never };
enum EHashMethod : uint8_t { EHM_None, EHM_MD5, EHM_SHA1, EHM_SHA256 };
enum EHasherState : uint8_t { EHS_Ready, EHS_HasValue, EHS_Hashing, EHS_OtherFile, EHS_Error };
enum EDeltaMethod : uint8_t { EDM_None, EDM_CreateHash, EDM_CreatePatch, EDM_DoPatch };
enum EDeltaState : uint8_t {
  EDS_Ready,
  EDS_CreatingHash,
  EDS_CreatingPatch,
  EDS_Patching,
  EDS_Aborted,
  EDS_Done,
  EDS_Error
};
enum ECommonDirectories : uint8_t {
  ECD_Home,
  ECD_Temp,
  ECD_Documents,
  ECD_SharedDocuments,
  ECD_Library,
  ECD_CachePath,
  ECD_PublicPath,
  ECD_PicturesPath,
  ECD_SharedPicturesPath,
  ECD_CameraPath,
  ECD_SharedCameraPath,
  ECD_MusicPath,
  ECD_SharedMusicPath,
  ECD_MoviesPath,
  ECD_SharedMoviesPath,
  ECD_AlarmsPath,
  ECD_SharedAlarmsPath,
  ECD_DownloadsPath,
  ECD_SharedDownloadsPath,
  ECD_RingtonesPath,
  ECD_SharedRingtonesPath
};
enum ERansomDetectState : uint8_t { ERS_Safe, ERS_Unsafe, ERS_NoInit, ERS_Error };
enum ERansomDetectUnsafeReason : uint8_t { ERR_None, ERR_MarkerNotFound, ERR_MarkerHashMismatch, ERR_Other };
enum ELoginMethod : uint8_t { ELM_Password, ELM_HYMS, ELM_Impersonation, ELM_HYMSWithImpersonation };

// The platform a peer or this service runs on, as peers number it.
struct TOSVersion {
  enum TPlatform : uint8_t { pfWindows, pfMacOS, pfiOS, pfAndroid, pfWinRT, pfLinux };
};

// One downloaded part of a file.
struct THYFSDownloadRec {
  std::string Hash;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t PartSize = 0;
  int64_t Remaining = 0;
  EShadowCopyMode ShadowMode = ESC_Always;
  int64_t FileAttrs = 0;
  std::string NTFSSecurity;
  double ModDateTime = 0.0;
  double CreateDateTime = 0.0;
  double AccessDateTime = 0.0;
  bool WaitForVSS = false;
  std::string Exception;
};

// The conventions of a file system.
struct TFileSystemDetails {
  TOSVersion::TPlatform Platform = TOSVersion::pfWindows;
  std::string PlatformName;
  bool DriveLetters = false;
  std::string Slash;
  std::string Volume;
  bool CaseSensitive = false;
};

struct TShadowVolState {
  std::string Volume;
  EVSSState State = EVSS_Undefined;
  std::string ShadowVolume;
  std::string ErrMsg;
};

struct TDeltaQueryRec {
  EDeltaState State = EDS_Ready;
  EDeltaMethod Method = EDM_None;
  std::string Error;
  std::string HashValue;
  std::string OutputFile;
  int64_t LeftToGo = 0;
};

struct TRansomDetectionRec {
  ERansomDetectState State = ERS_Safe;
  ERansomDetectUnsafeReason Reason = ERR_None;
  std::string Error;
  std::string Filename;
  std::string MD5HashValue;
};

// Settings of a client's channel to a file service or a management server.
// Fields are left uninitialised on purpose, as peers declare them: call
// Initialize before use.
struct TConfigRTCSettings {
  bool Encrypt;
  bool Compress;
  bool RTCTimeouts;
  bool SocketTimeouts;
  bool ForceOldHTTP;
  std::string ForceVersion;
  bool IsName;
  std::string Hostname;
  std::string Username;
  std::string Password;
  int32_t Port;
  std::string GCMID;
  std::string LastKnownIP;
  int32_t LastKnownPort;
  std::string UniqueID;
  bool Blocking;
  bool Proxy;
  bool WinHTTP;
  bool MultiThreaded;
  int32_t ConnectTimeout;
  bool SlowConnection;
  bool Shutdown;
  int64_t DeltaCopySize;
  bool UseTCPTransfers;
  bool EncrTCPTransfers;
  std::string HYMSUsername;
  std::string HYMSPassword;

  void Initialize();
};

// The errors of a compound file operation: one bit per failed step and that
// step's message. Call Init first; the record is not cleared on declaration.
struct TIOResultDetails {
  static constexpr int32_t kRenameError = 1;
  static constexpr int32_t kSetAttribError = 2;
  static constexpr int32_t kSetNTFSError = 4;
  static constexpr int32_t kCreateHashError = 8;
  static constexpr int32_t kDateCreatedError = 16;
  static constexpr int32_t kDateModifiedError = 32;
  static constexpr int32_t kDateAccessedError = 64;
  static constexpr int32_t kCreateDirError = 128;

  int32_t ErrorsMask;
  std::string RenameError;
  std::string SetAttribError;
  std::string SetNTFSError;
  std::string CreateHashError;
  std::string DateCreatedError;
  std::string DateModifiedError;
  std::string DateAccessedError;
  std::string CreateDirError;

  void Init();
  // Sets the bits of aValue in the mask.
  void AddError(int32_t aValue);
  // Sets the bits of aValue; when aValue is exactly one step's bit, also
  // replaces that step's message.
  void AddError(int32_t aValue, const std::string& aErrMsg);
  // Writes "errors" and the eight messages (always all eight) into aRTCrec.
  void MoveToRtcRecord(TRtcRecord& aRTCrec) const;
  // The reverse of MoveToRtcRecord; missing fields give 0 and empty texts.
  void MoveFromRtcRecord(const TRtcRecord& aRTCrec);

  bool HasRenameError() const { return ErrorsMask & kRenameError; }
  bool HasSetAttribError() const { return ErrorsMask & kSetAttribError; }
  bool HasSetNTFSError() const { return ErrorsMask & kSetNTFSError; }
  bool HasCreateHashError() const { return ErrorsMask & kCreateHashError; }
  bool HasDateCreatedError() const { return ErrorsMask & kDateCreatedError; }
  bool HasDateModifiedError() const { return ErrorsMask & kDateModifiedError; }
  bool HasDateAccessedError() const { return ErrorsMask & kDateAccessedError; }
  bool HasCreateDirError() const { return ErrorsMask & kCreateDirError; }
};

// A file service as its peers see it, and what its version supports.
struct THYFSVersionInfo {
  TOSVersion::TPlatform Platform = TOSVersion::pfWindows;
  std::string PlatformName;
  std::string VersionAsString;
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Release = 0;
  int32_t Build = 0;
  std::string GCMID;
  std::string UniqueID;
  int32_t TCPTransfersPort = 0;
  ELoginMethod LoginMethod = ELM_Password;

  // Fills every field from the record aValues holds. Conversion failures
  // (aValues not a record, a field of the wrong kind) propagate as
  // EConvertError, leaving the fields read before them set.
  void PopulateFieldsFromRTC(const TRtcValue& aValues);

  bool SupportsImprovedTransfers() const;
  bool SupportsListsFromSnapshot() const;
  bool SupportsListsFolderCheck() const;
  bool SupportsAsyncHashing() const;
  bool SupportsMultipartTransfers() const;
  bool SupportsSHA1Hashing() const;
  bool SupportsSHA256Hashing() const;
  bool SupportsShutdown() const;
  bool SupportsDeltaCopy() const;
  bool SupportsRansomDetection() const;
  bool SupportsTCPTransfers() const;
  bool SupportsDriveExistCheck() const;
  bool SupportsEncryptedTCPTransfers() const;

 private:
  // True when the version is at least 1.aMinor.aRelease; the build number is
  // not compared.
  bool AtLeast(int32_t aMinor, int32_t aRelease) const;
};

// Local "/" paths to and from the peers' "\" form, in which characters a
// peer's file names cannot hold are written as "%XX" escapes.
std::string EncodeFileName(const std::string& aFileName);
std::string DecodeFileName(const std::string& aFileName);
// A path in the peers' form as a local path: DecodeFileName, after refusing
// a NUL byte (EInOutArgumentException), which would cut the local path short,
// with "." and ".." then resolved as text, as the peers' systems resolve them
// before a path reaches a file system: every "." and empty name (from "//")
// is dropped and each ".." removes the name before it, so what is left names
// no "." or ".." and a walk of it never steps up through a folder someone may
// have moved meanwhile. "/" ends the result only where the decoded path ends
// with one; a path that resolves to nothing is "/" (absolute) or "."
// (relative), and "" stays "". A ".." with no name before it (above "/", or
// above the start of a relative path) throws EDirectoryNotFoundException "The
// specified path was not found". Every peer path of the remote functions and
// both transfers passes here, for reads and changes alike.
std::string MakeFilename(const std::string& aFilename);

}  // namespace hyfs
