/*
 * Sets default connection settings, moves a per-step error record to and from an RTC record, and
 * reads a peer's version record to answer feature checks. kIOSteps ties each step's bit, remote
 * field name and message member together. Init, AddError and both record conversions walk this one
 * table, so a step added there reaches all four. Feature checks compare the peer's version with a
 * threshold through AtLeast, and some also require a platform.
 */
#include "protocol/HYFSCommon.h"

#include "rpc/RtcValue.h"

namespace hyfs {

// Resets the listed fields to their defaults: encryption, RTC and socket timeouts, blocking and
// multithreading on; port 8080; ConnectTimeout 10; strings and credentials emptied.
void TConfigRTCSettings::Initialize() {
  Encrypt = true;
  Compress = false;
  RTCTimeouts = true;
  SocketTimeouts = true;
  ForceOldHTTP = false;
  ForceVersion.clear();
  IsName = false;
  Hostname.clear();
  Username.clear();
  Password.clear();
  Port = 8080;
  GCMID.clear();
  LastKnownIP.clear();
  LastKnownPort = 0;
  UniqueID.clear();
  Blocking = true;
  Proxy = false;
  WinHTTP = false;
  MultiThreaded = true;
  ConnectTimeout = 10;
  SlowConnection = false;
  Shutdown = false;
  DeltaCopySize = 0;
  UseTCPTransfers = false;
  EncrTCPTransfers = false;
  HYMSUsername.clear();
  HYMSPassword.clear();
}

namespace {

// The steps of TIOResultDetails with their bits, remote field names and
// message members, in the order the remote record lists them.
struct TIOStep {
  int32_t Bit;
  const char* Field;
  // A pointer to a member, applied to an object with ->* so one loop can reach each message.
  std::string TIOResultDetails::*Message;
};

constexpr TIOStep kIOSteps[] = {
    {TIOResultDetails::kRenameError, "rename", &TIOResultDetails::RenameError},
    {TIOResultDetails::kDateCreatedError, "setcreated", &TIOResultDetails::DateCreatedError},
    {TIOResultDetails::kDateModifiedError, "setmodified", &TIOResultDetails::DateModifiedError},
    {TIOResultDetails::kDateAccessedError, "setaccessed", &TIOResultDetails::DateAccessedError},
    {TIOResultDetails::kSetAttribError, "setattrib", &TIOResultDetails::SetAttribError},
    {TIOResultDetails::kSetNTFSError, "setntfs", &TIOResultDetails::SetNTFSError},
    {TIOResultDetails::kCreateHashError, "createhash", &TIOResultDetails::CreateHashError},
    {TIOResultDetails::kCreateDirError, "createdir", &TIOResultDetails::CreateDirError},
};

}  // namespace

void TIOResultDetails::Init() {
  ErrorsMask = 0;
  // The mask is zeroed and the message of each table step is emptied.
  for (const TIOStep& step : kIOSteps) (this->*step.Message).clear();
}

// Only ORs the bit in; several steps can accumulate, and no message changes.
void TIOResultDetails::AddError(int32_t aValue) { ErrorsMask |= aValue; }

void TIOResultDetails::AddError(int32_t aValue, const std::string& aErrMsg) {
  ErrorsMask |= aValue;
  for (const TIOStep& step : kIOSteps) {
    // The match is exact: a value holding two bits matches no row, so only the mask changes. A
    // matching step's message is overwritten.
    if (step.Bit == aValue) {
      this->*step.Message = aErrMsg;
      return;
    }
  }
}

void TIOResultDetails::MoveToRtcRecord(TRtcRecord& aRTCrec) const {
  // Empty messages are written too, so the reader finds every field listed in the table.
  aRTCrec.Field("errors").SetInteger(ErrorsMask);
  for (const TIOStep& step : kIOSteps) aRTCrec.Field(step.Field).SetWideString(this->*step.Message);
}

void TIOResultDetails::MoveFromRtcRecord(const TRtcRecord& aRTCrec) {
  // Reads the same names that MoveToRtcRecord writes, making the two inverse.
  ErrorsMask = aRTCrec.Value("errors").asInteger();
  for (const TIOStep& step : kIOSteps) this->*step.Message = aRTCrec.Value(step.Field).asWideString();
}

void THYFSVersionInfo::PopulateFieldsFromRTC(const TRtcValue& aValues) {
  const TRtcRecord& rec = aValues.asRecord();
  // The integer is cut to its low 8 bits before the cast, so 257 becomes 1.
  Platform = static_cast<TOSVersion::TPlatform>(static_cast<uint8_t>(rec.Value("platform").asInteger()));
  PlatformName = rec.Value("platformname").asString();
  VersionAsString = rec.Value("versionasstring").asString();
  Major = rec.Value("major").asInteger();
  Minor = rec.Value("minor").asInteger();
  Release = rec.Value("release").asInteger();
  Build = rec.Value("build").asInteger();
  GCMID = rec.Value("gcmid").asString();
  UniqueID = rec.Value("uniqueid").asString();
  TCPTransfersPort = rec.Value("tcptransfersport").asInteger();
  LoginMethod = static_cast<ELoginMethod>(static_cast<uint8_t>(rec.Value("loginmethod").asInteger()));
}

// Compares Major.Minor.Release with 1.aMinor.aRelease: a Major of 2 passes any check and 0 fails
// any; 1.3.11 passes (3, 11) but not (3, 21).
bool THYFSVersionInfo::AtLeast(int32_t aMinor, int32_t aRelease) const {
  if (Major != 1) return Major > 1;
  if (Minor != aMinor) return Minor > aMinor;
  return Release >= aRelease;
}

bool THYFSVersionInfo::SupportsImprovedTransfers() const { return AtLeast(0, 12); }
// Some features also require the peer's platform, whatever its version.
bool THYFSVersionInfo::SupportsListsFromSnapshot() const { return Platform == TOSVersion::pfWindows && AtLeast(0, 25); }
bool THYFSVersionInfo::SupportsListsFolderCheck() const { return AtLeast(0, 25); }
bool THYFSVersionInfo::SupportsAsyncHashing() const { return AtLeast(0, 30); }
bool THYFSVersionInfo::SupportsMultipartTransfers() const { return AtLeast(1, 1); }
bool THYFSVersionInfo::SupportsSHA1Hashing() const { return AtLeast(2, 4); }
bool THYFSVersionInfo::SupportsSHA256Hashing() const { return AtLeast(3, 10); }
bool THYFSVersionInfo::SupportsShutdown() const { return Platform == TOSVersion::pfAndroid && AtLeast(3, 11); }
bool THYFSVersionInfo::SupportsDeltaCopy() const { return Platform == TOSVersion::pfWindows && AtLeast(3, 11); }
bool THYFSVersionInfo::SupportsRansomDetection() const { return AtLeast(3, 21); }
bool THYFSVersionInfo::SupportsTCPTransfers() const { return AtLeast(5, 0); }
bool THYFSVersionInfo::SupportsDriveExistCheck() const { return AtLeast(7, 0); }
bool THYFSVersionInfo::SupportsEncryptedTCPTransfers() const { return false; }

}  // namespace hyfs
