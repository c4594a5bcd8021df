/*
 * Exercises the version query that TAppSrvFunctions answers and its dotted-version parser.
 * GetVersionInfo writes an eight-field record into the caller's TRtcValue. These tests pin the
 * record's field order and types, its fixed version numbers and the platform name taken from
 * PlatformOSProduct. They also check that the port argument is echoed unchanged and that whatever
 * the result held before is replaced. ParseVersion turns dotted text into four int32 numbers and
 * throws EConvertError on a part that is not a plain integer.
 */
#include "service/operations/FuncInterface.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "platform/Platform.h"

namespace hyfs {
namespace {

// Fields are checked by position as well as by name, so reordering the fields GetVersionInfo
// writes fails this test even if every field is still present.
TEST(FuncInterfaceTest, VersionRecordFieldsInOrder) {
  static const struct {
    const char* Name;
    TRtcValueType Type;
  } kFields[] = {
      {"platform", TRtcValueType::rtc_Integer},       {"platformname", TRtcValueType::rtc_String},
      {"versionasstring", TRtcValueType::rtc_String}, {"major", TRtcValueType::rtc_Integer},
      {"minor", TRtcValueType::rtc_Integer},          {"release", TRtcValueType::rtc_Integer},
      {"build", TRtcValueType::rtc_Integer},          {"tcptransfersport", TRtcValueType::rtc_Integer},
  };
  TAppSrvFunctions functions;
  TRtcValue result;
  functions.GetVersionInfo(8081, result);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  const TRtcRecord& record = result.asRecord();
  // ASSERT stops the test here so the loop below never indexes past the end of a shorter record.
  ASSERT_EQ(record.Count(), std::size(kFields));
  for (size_t i = 0; i < std::size(kFields); ++i) {
    SCOPED_TRACE(kFields[i].Name);
    EXPECT_EQ(record.FieldName(i), kFields[i].Name);
    EXPECT_EQ(record.FieldValue(i).Type(), kFields[i].Type);
  }
}

TEST(FuncInterfaceTest, VersionRecordValues) {
  TAppSrvFunctions functions;
  TRtcValue result;
  functions.GetVersionInfo(8081, result);
  const TRtcRecord& record = result.asRecord();
  // The service names its product's platform, macOS, on every machine.
  EXPECT_EQ(record.Value("platform").asInteger(), 1);
  EXPECT_EQ(record.Value("versionasstring").asString(), "1.7.11.0");
  EXPECT_EQ(record.Value("major").asInteger(), 1);
  EXPECT_EQ(record.Value("minor").asInteger(), 7);
  EXPECT_EQ(record.Value("release").asInteger(), 11);
  EXPECT_EQ(record.Value("build").asInteger(), 0);
  EXPECT_EQ(record.Value("tcptransfersport").asInteger(), 8081);
}

TEST(FuncInterfaceTest, PlatformNameDescribesThisMachine) {
  TAppSrvFunctions functions;
  TRtcValue result;
  functions.GetVersionInfo(1, result);
  const std::string name = result.asRecord().Value("platformname").asString();
  std::smatch match;
  // The name must be the product name followed by " (Version a.b.c)". For example, "X (Version
  // 2.3.4)" yields the groups X, 2, 3 and 4, which are compared with PlatformOSProduct below.
  ASSERT_TRUE(std::regex_match(name, match, std::regex(R"((.+) \(Version (\d+)\.(\d+)\.(\d+)\))"))) << name;
  const TOSProduct product = PlatformOSProduct();
  EXPECT_EQ(match[1].str(), product.Name);
  EXPECT_EQ(match[2].str(), std::to_string(product.Major));
  EXPECT_EQ(match[3].str(), std::to_string(product.Minor));
  EXPECT_EQ(match[4].str(), std::to_string(product.Release));
}

TEST(FuncInterfaceTest, TransferPortIsPassedThrough) {
  // The ports include zero, a negative value and the int32 maximum, so any clamping or range check
  // in GetVersionInfo would fail here.
  static const int32_t kPorts[] = {0, 8081, 65534, -1, 2147483647};
  TAppSrvFunctions functions;
  for (const int32_t port : kPorts) {
    TRtcValue result;
    functions.GetVersionInfo(port, result);
    EXPECT_EQ(result.asRecord().Value("tcptransfersport").asInteger(), port);
  }
}

TEST(FuncInterfaceTest, VersionInfoReplacesWhatTheResultHeld) {
  TAppSrvFunctions functions;
  TRtcValue result;
  // The result starts as a record with one extra field, so GetVersionInfo must build a fresh
  // record rather than add fields to the existing one.
  result.NewRecord().Field("stale").SetString("x");
  functions.GetVersionInfo(8081, result);
  EXPECT_FALSE(result.asRecord().HasField("stale"));
  EXPECT_EQ(result.asRecord().Count(), 8u);

  // A result that holds an exception must also become a record again.
  result.SetException("earlier failure");
  functions.GetVersionInfo(8081, result);
  EXPECT_EQ(result.Type(), TRtcValueType::rtc_Record);
}

// Missing trailing parts become 0, and leading zeros and a single sign are accepted. An empty text
// gives four zeros instead of throwing, although an empty part between dots throws.
TEST(FuncInterfaceTest, ParseVersion) {
  static const struct {
    const char* Text;
    std::array<int32_t, 4> Numbers;
  } kCases[] = {
      {"1.7.11.0", {1, 7, 11, 0}},
      {"", {0, 0, 0, 0}},
      {"5", {5, 0, 0, 0}},
      {"2.3", {2, 3, 0, 0}},
      {"2.3.4", {2, 3, 4, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"1.2.3.4.not-a-number", {1, 2, 3, 4}},  // parts after the fourth are not read
      {"007.-1.+2.2147483647", {7, -1, 2, 2147483647}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TAppSrvFunctions::ParseVersion(c.Text), c.Numbers);
  }
}

// The failures cover empty parts, surrounding spaces, hex, a doubled or bare sign, and 2147483648,
// which is one past the int32 maximum.
TEST(FuncInterfaceTest, ParseVersionRefusesPartsThatAreNotIntegers) {
  static const char* const kCases[] = {
      "1..2", "1.2.", ".1", "1.a", "1.2b", " 1", "1 ", "0x10", "+-1", "-", "+", "1.2147483648",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TAppSrvFunctions::ParseVersion(text), EConvertError);
  }
}

}  // namespace
}  // namespace hyfs
