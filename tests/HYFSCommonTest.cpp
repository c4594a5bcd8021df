/*
 * Checks the shared protocol types. The enumerations must each fit in one byte and keep fixed
 * ordinals, and TConfigRTCSettings::Initialize must reset every setting. TIOResultDetails keeps a
 * bitmask of failed file steps, with one message per step, and converts to and from a TRtcRecord.
 * THYFSVersionInfo opens feature gates by comparing major.minor.release, and some gates also
 * depend on the platform. PopulateFieldsFromRTC fills a THYFSVersionInfo from a remote record and
 * throws EConvertError on a value it cannot convert.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "protocol/HYFSCommon.h"
#include "rpc/RtcValue.h"

namespace hyfs {
namespace {

TEST(PeerEnumerations, OrdinalsFollowDeclarationOrderInOneByte) {
  // Checked at compile time, so widening any of these enums breaks the build rather than failing a
  // test.
  static_assert(sizeof(EVSSState) == 1 && sizeof(EShadowCopyMode) == 1 && sizeof(EHashMethod) == 1 &&
                sizeof(EHasherState) == 1 && sizeof(EDeltaMethod) == 1 && sizeof(EDeltaState) == 1 &&
                sizeof(ECommonDirectories) == 1 && sizeof(ERansomDetectState) == 1 &&
                sizeof(ERansomDetectUnsafeReason) == 1 && sizeof(ELoginMethod) == 1 &&
                sizeof(TOSVersion::TPlatform) == 1);
  static const struct {
    int ordinal;
    int expected;
  } kCases[] = {
      {EVSS_NA, 5},
      {ESC_Never, 2},
      {EHM_SHA256, 3},
      {EHS_Error, 4},
      {EDM_DoPatch, 3},
      {EDS_Error, 6},
      {ECD_Library, 4},
      {ECD_CameraPath, 9},
      {ECD_SharedRingtonesPath, 20},
      {ERS_Error, 3},
      {ERR_Other, 3},
      {ELM_HYMSWithImpersonation, 3},
      {TOSVersion::pfMacOS, 1},
      {TOSVersion::pfAndroid, 3},
      {TOSVersion::pfLinux, 5},
  };
  // Each row compares an enumerator with its expected ordinal. Inserting or reordering enumerators
  // shifts these numbers, and the row index printed on failure identifies which one moved.
  for (size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(kCases[i].ordinal, kCases[i].expected) << i;
}

// Every field is set away from its default first, so a field that Initialize skips keeps the odd
// value and fails its check below.
TEST(ConfigRTCSettings, InitializeOverwritesEveryField) {
  TConfigRTCSettings s;
  // Fill the plain fields with garbage first, as an undeclared record might hold.
  s.Encrypt = false;
  s.Compress = true;
  s.RTCTimeouts = false;
  s.SocketTimeouts = false;
  s.ForceOldHTTP = true;
  s.ForceVersion = "x";
  s.IsName = true;
  s.Hostname = "h";
  s.Username = "u";
  s.Password = "p";
  s.Port = 1;
  s.GCMID = "g";
  s.LastKnownIP = "ip";
  s.LastKnownPort = 9;
  s.UniqueID = "id";
  s.Blocking = false;
  s.Proxy = true;
  s.WinHTTP = true;
  s.MultiThreaded = false;
  s.ConnectTimeout = 99;
  s.SlowConnection = true;
  s.Shutdown = true;
  s.DeltaCopySize = -5;
  s.UseTCPTransfers = true;
  s.EncrTCPTransfers = true;
  s.HYMSUsername = "hu";
  s.HYMSPassword = "hp";
  s.Initialize();
  EXPECT_TRUE(s.Encrypt);
  EXPECT_FALSE(s.Compress);
  EXPECT_TRUE(s.RTCTimeouts);
  EXPECT_TRUE(s.SocketTimeouts);
  EXPECT_FALSE(s.ForceOldHTTP);
  EXPECT_EQ(s.ForceVersion, "");
  EXPECT_FALSE(s.IsName);
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.Username, "");
  EXPECT_EQ(s.Password, "");
  // Initialize sets the port to 8080 and, below, the connect timeout to 10; every other numeric
  // field is set to 0.
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.GCMID, "");
  EXPECT_EQ(s.LastKnownIP, "");
  EXPECT_EQ(s.LastKnownPort, 0);
  EXPECT_EQ(s.UniqueID, "");
  EXPECT_TRUE(s.Blocking);
  EXPECT_FALSE(s.Proxy);
  EXPECT_FALSE(s.WinHTTP);
  EXPECT_TRUE(s.MultiThreaded);
  EXPECT_EQ(s.ConnectTimeout, 10);
  EXPECT_FALSE(s.SlowConnection);
  EXPECT_FALSE(s.Shutdown);
  EXPECT_EQ(s.DeltaCopySize, 0);
  EXPECT_FALSE(s.UseTCPTransfers);
  EXPECT_FALSE(s.EncrTCPTransfers);
  EXPECT_EQ(s.HYMSUsername, "");
  EXPECT_EQ(s.HYMSPassword, "");
}

TEST(IOResultDetails, InitWritesZeroAndEightEmptyTextsInOrder) {
  TIOResultDetails d;
  d.ErrorsMask = 77;
  d.RenameError = "stale";
  // Init clears both the mask of 77 and the stale rename text set just above.
  d.Init();
  TRtcRecord rec;
  rec.Field("rename").SetInteger(5);  // an existing field is overwritten in place
  // The nine fields are written in a fixed order: rename, the integer errors mask, then seven wide
  // strings. The order of the string fields differs from the order of their bits.
  d.MoveToRtcRecord(rec);
  static const char* const kOrder[] = {"rename",    "errors",  "setcreated", "setmodified", "setaccessed",
                                       "setattrib", "setntfs", "createhash", "createdir"};
  ASSERT_EQ(rec.Count(), std::size(kOrder));
  for (size_t i = 0; i < rec.Count(); ++i) EXPECT_EQ(rec.FieldName(i), kOrder[i]);
  EXPECT_EQ(rec.Value("errors").Type(), TRtcValueType::rtc_Integer);
  EXPECT_EQ(rec.Value("errors").asInteger(), 0);
  // The loop starts at 2 because index 0 is rename, which is checked below, and index 1 is the
  // integer mask.
  for (size_t i = 2; i < rec.Count(); ++i) {
    EXPECT_EQ(rec.FieldValue(i).Type(), TRtcValueType::rtc_WideString) << rec.FieldName(i);
    EXPECT_EQ(rec.FieldValue(i).asWideString(), "");
  }
  // The integer 5 placed under rename earlier is replaced by a wide string and keeps its first
  // position.
  EXPECT_EQ(rec.Value("rename").Type(), TRtcValueType::rtc_WideString);
}

TEST(IOResultDetails, AddErrorStoresMessagesForSingleStepBitsOnly) {
  TIOResultDetails d;
  d.Init();
  // AddError ORs the bit into the mask and stores the message for that step. A second call with
  // the same bit replaces the message, so "m" gives way to "n".
  d.AddError(16, "m");
  d.AddError(16, "n");
  EXPECT_TRUE(d.HasDateCreatedError());
  EXPECT_EQ(d.DateCreatedError, "n");

  d.Init();
  // 3 is bits 1 and 2 together: both predicates turn true, but no message is stored because the
  // value is not a single step bit.
  d.AddError(3, "both");
  EXPECT_TRUE(d.HasRenameError());
  EXPECT_TRUE(d.HasSetAttribError());
  EXPECT_EQ(d.RenameError, "");
  EXPECT_EQ(d.SetAttribError, "");

  d.Init();
  // 256 lies above the eight step bits. It stays in the mask and reaches the errors field as is,
  // but no step predicate reports it.
  d.AddError(256, "high");
  EXPECT_EQ(d.ErrorsMask, 256);
  EXPECT_FALSE(d.HasRenameError() || d.HasSetAttribError() || d.HasSetNTFSError() || d.HasCreateHashError() ||
               d.HasDateCreatedError() || d.HasDateModifiedError() || d.HasDateAccessedError() ||
               d.HasCreateDirError());
  TRtcRecord rec;
  d.MoveToRtcRecord(rec);
  EXPECT_EQ(rec.Value("errors").asInteger(), 256);

  d.Init();
  // Adding 0 changes nothing, and AddError with only a bit stores an empty message. The mask of
  // 128 shows that kCreateDirError is 128.
  d.AddError(0, "none");
  d.AddError(TIOResultDetails::kCreateDirError);
  EXPECT_EQ(d.ErrorsMask, 128);
  EXPECT_EQ(d.CreateDirError, "");
}

// Each row ties one step bit, from 1 up to 128, to its record field name, its message member and
// its predicate, so every step is checked in the same way.
TEST(IOResultDetails, EachStepHasItsBitFieldAndPredicate) {
  static const struct {
    int32_t bit;
    const char* field;
    std::string TIOResultDetails::*message;
    bool (TIOResultDetails::*has)() const;
  } kSteps[] = {
      {1, "rename", &TIOResultDetails::RenameError, &TIOResultDetails::HasRenameError},
      {2, "setattrib", &TIOResultDetails::SetAttribError, &TIOResultDetails::HasSetAttribError},
      {4, "setntfs", &TIOResultDetails::SetNTFSError, &TIOResultDetails::HasSetNTFSError},
      {8, "createhash", &TIOResultDetails::CreateHashError, &TIOResultDetails::HasCreateHashError},
      {16, "setcreated", &TIOResultDetails::DateCreatedError, &TIOResultDetails::HasDateCreatedError},
      {32, "setmodified", &TIOResultDetails::DateModifiedError, &TIOResultDetails::HasDateModifiedError},
      {64, "setaccessed", &TIOResultDetails::DateAccessedError, &TIOResultDetails::HasDateAccessedError},
      {128, "createdir", &TIOResultDetails::CreateDirError, &TIOResultDetails::HasCreateDirError},
  };
  for (const auto& step : kSteps) {
    TIOResultDetails d;
    d.Init();
    d.AddError(step.bit, std::string("why ") + step.field);
    EXPECT_EQ(d.ErrorsMask, step.bit);
    EXPECT_EQ(d.*step.message, std::string("why ") + step.field);
    EXPECT_TRUE((d.*step.has)());
    TRtcRecord rec;
    d.MoveToRtcRecord(rec);
    EXPECT_EQ(rec.Value(step.field).asWideString(), std::string("why ") + step.field);
    // One step's bit must not turn on any other predicate or fill any other step's field.
    for (const auto& other : kSteps) {
      if (other.bit == step.bit) continue;
      EXPECT_FALSE((d.*other.has)()) << step.field << " vs " << other.field;
      EXPECT_EQ(rec.Value(other.field).asWideString(), "");
    }
    // Reading the record back restores both the mask and the message, so the two conversions are
    // inverses for a single step.
    TIOResultDetails back;
    back.Init();
    back.MoveFromRtcRecord(rec);
    EXPECT_EQ(back.ErrorsMask, step.bit);
    EXPECT_EQ(back.*step.message, d.*step.message);
  }
}

TEST(IOResultDetails, MoveFromEmptyRecordClearsEverything) {
  TIOResultDetails d;
  d.Init();
  d.AddError(64, "x");
  // Fields missing from the record reset the mask to 0 and the message to empty instead of keeping
  // the earlier values or throwing.
  d.MoveFromRtcRecord(TRtcRecord());
  EXPECT_EQ(d.ErrorsMask, 0);
  EXPECT_EQ(d.DateAccessedError, "");
}

// Builds a version record from its parts; the build number defaults to 0 and the platform to
// macOS.
THYFSVersionInfo Version(int major, int minor, int release, int build = 0,
                         TOSVersion::TPlatform platform = TOSVersion::pfMacOS) {
  THYFSVersionInfo v;
  v.Platform = platform;
  v.Major = major;
  v.Minor = minor;
  v.Release = release;
  v.Build = build;
  return v;
}

// The gates that do not depend on the platform.
std::vector<bool> OpenGates(const THYFSVersionInfo& v) {
  // The nine results keep this order, so a mismatch in the comparisons below points to a gate by
  // its position.
  return {v.SupportsImprovedTransfers(),  v.SupportsListsFolderCheck(), v.SupportsAsyncHashing(),
          v.SupportsMultipartTransfers(), v.SupportsSHA1Hashing(),      v.SupportsSHA256Hashing(),
          v.SupportsRansomDetection(),    v.SupportsTCPTransfers(),     v.SupportsDriveExistCheck()};
}

TEST(VersionInfo, GatesCompareMajorMinorReleaseOnly) {
  const std::vector<bool> all(9, true), none(9, false);
  EXPECT_EQ(OpenGates(Version(1, 7, 11)), all);
  EXPECT_EQ(OpenGates(Version(2, 0, 0)), all);
  EXPECT_EQ(OpenGates(Version(0, 99, 99)), none);
  EXPECT_EQ(OpenGates(Version(0, 0, 0)), none);

  // Each row sits on or just below a gate's threshold. For example, TCP transfers open at 1.5.0
  // but not at 1.4.99, and multipart transfers open at 1.1.1. Encrypted TCP transfers stay closed
  // for macOS even at 9.9.9.9.
  static const struct {
    int major, minor, release, build;
    bool (THYFSVersionInfo::*gate)() const;
    bool expected;
  } kCases[] = {
      {1, 4, 99, 0, &THYFSVersionInfo::SupportsTCPTransfers, false},
      {1, 5, 0, 0, &THYFSVersionInfo::SupportsTCPTransfers, true},
      {1, 0, 11, 999, &THYFSVersionInfo::SupportsImprovedTransfers, false},
      {1, 0, 12, 0, &THYFSVersionInfo::SupportsImprovedTransfers, true},
      {1, 1, 0, 0, &THYFSVersionInfo::SupportsMultipartTransfers, false},
      {1, 1, 1, 0, &THYFSVersionInfo::SupportsMultipartTransfers, true},
      {1, 2, 0, 0, &THYFSVersionInfo::SupportsMultipartTransfers, true},
      {1, 2, 3, 0, &THYFSVersionInfo::SupportsSHA1Hashing, false},
      {1, 3, 9, 0, &THYFSVersionInfo::SupportsSHA256Hashing, false},
      {1, 3, 20, 0, &THYFSVersionInfo::SupportsRansomDetection, false},
      {1, 6, 99, 0, &THYFSVersionInfo::SupportsDriveExistCheck, false},
      {1, 0, 29, 0, &THYFSVersionInfo::SupportsAsyncHashing, false},
      {1, 0, 24, 0, &THYFSVersionInfo::SupportsListsFolderCheck, false},
      {9, 9, 9, 9, &THYFSVersionInfo::SupportsEncryptedTCPTransfers, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ((Version(c.major, c.minor, c.release, c.build).*c.gate)(), c.expected)
        << c.major << "." << c.minor << "." << c.release;
  }
}

// The same or higher version opens different gates on each platform. macOS at 1.7.11 gets none of
// these three, Android at 1.3.11 gets only shutdown, and Windows at 1.3.11 gets delta copy and
// snapshot lists but not shutdown.
TEST(VersionInfo, PlatformBoundGates) {
  const THYFSVersionInfo mac = Version(1, 7, 11, 0, TOSVersion::pfMacOS);
  EXPECT_FALSE(mac.SupportsListsFromSnapshot());
  EXPECT_FALSE(mac.SupportsShutdown());
  EXPECT_FALSE(mac.SupportsDeltaCopy());
  const THYFSVersionInfo android = Version(1, 3, 11, 0, TOSVersion::pfAndroid);
  EXPECT_TRUE(android.SupportsShutdown());
  EXPECT_FALSE(android.SupportsDeltaCopy());
  const THYFSVersionInfo windows = Version(1, 3, 11, 0, TOSVersion::pfWindows);
  EXPECT_TRUE(windows.SupportsDeltaCopy());
  EXPECT_TRUE(windows.SupportsListsFromSnapshot());
  EXPECT_FALSE(windows.SupportsShutdown());
  // Windows at 1.3.10 lacks delta copy while 1.3.11 has it, so the delta gate opens at 1.3.11.
  EXPECT_FALSE(Version(1, 3, 10, 0, TOSVersion::pfWindows).SupportsDeltaCopy());
}

TEST(VersionInfo, PopulatesFromRemoteRecord) {
  TRtcValue v;
  TRtcRecord& rec = v.NewRecord();
  // 259 is 256 + 3; its low byte 3 is the pfAndroid ordinal checked in the enumeration test.
  rec.Field("PLATFORM").SetInteger(259);  // names compare without case; low 8 bits kept
  // platformname is given as text and build as a large integer, so the reader converts these value
  // kinds instead of requiring an exact type.
  rec.Field("platformname").SetText("Linux 12");
  rec.Field("versionasstring").SetString("1.7.11.0");
  rec.Field("major").SetInteger(1);
  rec.Field("minor").SetInteger(7);
  rec.Field("release").SetInteger(11);
  rec.Field("build").SetLargeInt(0);
  rec.Field("tcptransfersport").SetInteger(8081);
  rec.Field("loginmethod").SetInteger(1);
  THYFSVersionInfo info;
  // GCMID starts non-empty so the check below shows that a missing field clears the member instead
  // of leaving it unchanged.
  info.GCMID = "old";
  info.PopulateFieldsFromRTC(v);
  EXPECT_EQ(info.Platform, TOSVersion::pfAndroid);
  EXPECT_EQ(info.PlatformName, "Linux 12");
  EXPECT_EQ(info.VersionAsString, "1.7.11.0");
  EXPECT_EQ(info.Major, 1);
  EXPECT_EQ(info.Minor, 7);
  EXPECT_EQ(info.Release, 11);
  EXPECT_EQ(info.GCMID, "");  // missing field
  EXPECT_EQ(info.TCPTransfersPort, 8081);
  EXPECT_EQ(info.LoginMethod, ELM_HYMS);
  // The populated 1.7.11 opens the TCP gate, which needs 1.5.0.
  EXPECT_TRUE(info.SupportsTCPTransfers());
}

TEST(VersionInfo, ConversionFailuresReachTheCallerAfterEarlierFields) {
  TRtcValue notRecord;
  notRecord.SetInteger(3);
  THYFSVersionInfo info;
  // A value that is not a record is refused as a whole with EConvertError.
  EXPECT_THROW(info.PopulateFieldsFromRTC(notRecord), EConvertError);

  TRtcValue v;
  TRtcRecord& rec = v.NewRecord();
  rec.Field("platformname").SetString("first");
  rec.Field("major").NewArray();
  EXPECT_THROW(info.PopulateFieldsFromRTC(v), EConvertError);
  // Fields are assigned one after another with no rollback, so platformname keeps its new value
  // even though converting major later threw.
  EXPECT_EQ(info.PlatformName, "first");
}

}  // namespace
}  // namespace hyfs
