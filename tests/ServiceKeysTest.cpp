#include "settings/ServiceKeys.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using test::TScopedEnv;
using test::TTempFolder;

bool AllOf(const std::string& aText, size_t aLength, bool (*aPredicate)(char)) {
  if (aText.size() != aLength) return false;
  for (const char c : aText)
    if (!aPredicate(c)) return false;
  return true;
}
bool UpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || Lower(c); }

class ServiceKeysTest : public ::testing::Test {
 protected:
  ServiceKeysTest() : FEnv("HYFS_SHARED_FOLDER", FShared.Path().c_str()) {}

  std::string SettingsFolder() const { return FShared.Path() + "/Kestrova/HYFS/"; }

  void WriteIni(const std::string& aText) {
    std::filesystem::create_directories(SettingsFolder());
    test::WriteBytes(SettingsFolder() + "HYFS.ini", aText);
  }
  void WriteKey(const std::string& aKey, const std::string& aValue) {
    WriteIni("[HYFS]\nHYFS_Port=8080\n\n[Keys]\n" + aKey + "=" + aValue + "\n");
  }

  TTempFolder FShared;
  TScopedEnv FEnv;
};

// Secrets are compared with EXPECT_TRUE so that a failure does not print them.

TEST_F(ServiceKeysTest, DefaultsHaveTheirForms) {
  const TServiceKeys& keys = DefaultServiceKeys();
  EXPECT_TRUE(AllOf(keys.TransferKey, 32, UpperHex));
  EXPECT_TRUE(AllOf(keys.HYMSClientKey, 32, Alnum));
  EXPECT_TRUE(AllOf(keys.ProbePassword, 8, Lower));
  EXPECT_NE(keys.TransferIV, (std::array<uint8_t, 16>{}));
}

TEST_F(ServiceKeysTest, DefaultsWhenNothingIsStored) {
  // No folder at all, then a file without the section, then an empty section.
  EXPECT_TRUE(ReadServiceKeys() == DefaultServiceKeys());
  WriteIni("[HYFS]\nHYFS_Port=8080\n");
  EXPECT_TRUE(ReadServiceKeys() == DefaultServiceKeys());
  WriteIni("[Keys]\nSomethingElse=1\n");
  EXPECT_TRUE(ReadServiceKeys() == DefaultServiceKeys());
}

TEST_F(ServiceKeysTest, EachKeyReplacesOnlyItsOwnDefault) {
  WriteKey("TransferKey", "00112233445566778899AABBCCDDEEFF");
  TServiceKeys expected = DefaultServiceKeys();
  expected.TransferKey = "00112233445566778899AABBCCDDEEFF";
  EXPECT_TRUE(ReadServiceKeys() == expected);

  WriteKey("TransferIV", "00112233445566778899aabbccDDEEFF");
  expected = DefaultServiceKeys();
  expected.TransferIV = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_TRUE(ReadServiceKeys() == expected);

  WriteKey("HYMSClientKey", "Zz09AaBbCcDdEeFfGgHhIiJjKkLlMmNn");
  expected = DefaultServiceKeys();
  expected.HYMSClientKey = "Zz09AaBbCcDdEeFfGgHhIiJjKkLlMmNn";
  EXPECT_TRUE(ReadServiceKeys() == expected);

  WriteKey("ProbePassword", "azbycxdw");
  expected = DefaultServiceKeys();
  expected.ProbePassword = "azbycxdw";
  EXPECT_TRUE(ReadServiceKeys() == expected);
}

TEST_F(ServiceKeysTest, AllFourTogetherWithOtherKeyCaseAndBlanks) {
  WriteIni(
      "[keys]\n"
      "transferkey = FFEEDDCCBBAA99887766554433221100\n"
      "TRANSFERIV=0f0e0d0c0b0a09080706050403020100\n"
      "HYMSClientKey=abcdefghijklmnopqrstuvwxyz012345\n"
      "ProbePassword=qwertyui  \n");
  const TServiceKeys keys = ReadServiceKeys();
  EXPECT_EQ(keys.TransferKey, "FFEEDDCCBBAA99887766554433221100");
  EXPECT_EQ(keys.TransferIV, (std::array<uint8_t, 16>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(keys.HYMSClientKey, "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(keys.ProbePassword, "qwertyui");
}

TEST_F(ServiceKeysTest, MalformedValuesAreRefusedWithoutShowingThem) {
  static const struct {
    const char* Key;
    const char* Value;
  } kCases[] = {
      {"TransferKey", "0123456789abcdef0123456789ABCDEF"},   // lower-case digits
      {"TransferKey", "0123456789ABCDEF0123456789ABCDE"},    // 31 digits
      {"TransferKey", "0123456789ABCDEF0123456789ABCDEF0"},  // 33 digits
      {"TransferKey", "0123456789ABCDEF0123456789ABCDEG"},
      {"TransferKey", "0123456789ABCDEF 123456789ABCDEF"},
      {"TransferKey", ""},
      {"TransferIV", "0123456789abcdef0123456789abcde"},
      {"TransferIV", "0123456789abcdef0123456789abcdef01"},
      {"TransferIV", "0123456789abcdef0123456789abcdeg"},
      {"TransferIV", "0x23456789abcdef0123456789abcdef"},
      {"TransferIV", ""},
      {"HYMSClientKey", "Abcdefghijklmnopqrstuvwxyz01234"},
      {"HYMSClientKey", "Abcdefghijklmnopqrstuvwxyz0123456"},
      {"HYMSClientKey", "Abcdefghijklmnop-rstuvwxyz012345"},
      {"HYMSClientKey", "Abcdefghijklmnopqrstuvwxyz0123\xc3\xa9"},  // 32 bytes, 31 letters
      {"HYMSClientKey", ""},
      {"ProbePassword", "qwertyu"},
      {"ProbePassword", "qwertyuio"},
      {"ProbePassword", "qwErtyui"},
      {"ProbePassword", "qw3rtyui"},
      {"ProbePassword", "qwe tyui"},
      {"ProbePassword", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Key) + "=" + c.Value);
    WriteKey(c.Key, c.Value);
    try {
      ReadServiceKeys();
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      const std::string message = e.Message();
      EXPECT_NE(message.find(std::string("\"") + c.Key + "\""), std::string::npos) << message;
      EXPECT_NE(message.find("\"Keys\""), std::string::npos) << message;
      EXPECT_NE(message.find("HYFS.ini"), std::string::npos) << message;
      if (*c.Value != '\0') {
        EXPECT_EQ(message.find(c.Value), std::string::npos) << message;
      }
    }
  }
}

TEST_F(ServiceKeysTest, OneMalformedKeyFailsTheWholeRead) {
  WriteIni(
      "[Keys]\n"
      "TransferKey=FFEEDDCCBBAA99887766554433221100\n"
      "ProbePassword=TOOLONGANDUPPER\n");
  EXPECT_THROW(ReadServiceKeys(), EConvertError);
}

TEST_F(ServiceKeysTest, UnreadableFileIsASettingsFailure) {
  WriteIni("[Keys]\nProbePassword=abc\xff\xfe\n");
  try {
    ReadServiceKeys();
    ADD_FAILURE() << "read an undecodable file";
  } catch (const EConvertError& e) {
    ADD_FAILURE() << "a file failure must not read as a malformed key: " << e.Message();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to read Halcyra Vinto settings!");
  }
}

// The process-wide keys; the only test in this program that reads them.
TEST_F(ServiceKeysTest, ProcessKeysAreReadOnceAfterTheFirstSuccess) {
  WriteKey("TransferKey", "not-a-key");
  EXPECT_THROW(ServiceKeys(), EConvertError);
  EXPECT_THROW(TransferKeyString(), EConvertError);

  WriteKey("TransferKey", "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(TransferKeyString(), "ABCDEF0123456789ABCDEF0123456789");

  WriteKey("TransferKey", "not-a-key");
  const TServiceKeys& keys = ServiceKeys();
  EXPECT_EQ(keys.TransferKey, "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(&keys, &ServiceKeys());
}

}  // namespace
}  // namespace hyfs
