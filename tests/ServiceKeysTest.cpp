/*
 * Tests how the service's three secret keys are made, read and cached, using a temporary shared
 * folder whose settings file each test writes by hand. MakeMissingServiceKeys draws any absent
 * key, writes it into the [Keys] section of HYFS.ini and keeps every other line, while
 * ReadServiceKeys only reads and validates. A TransferKey must be 32 upper-case hex digits, an
 * HYMSClientKey 32 ASCII letters or digits, and a ProbePassword 8 lower-case letters; any other
 * value raises EConvertError. LoadServiceKeys, ServiceKeys and TransferKeyString share one
 * process-wide copy that stays fixed after the first successful load.
 */
#include "settings/ServiceKeys.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using test::TScopedEnv;
using test::TTempFolder;

// True only when the text has exactly aLength bytes and each byte passes aPredicate. The check is
// by byte, so a two-byte UTF-8 letter counts as two bytes and fails any of the ASCII predicates
// below.
bool AllOf(const std::string& aText, size_t aLength, bool (*aPredicate)(char)) {
  if (aText.size() != aLength) return false;
  for (const char c : aText)
    if (!aPredicate(c)) return false;
  return true;
}
// Lower-case a to f are excluded, so a transfer key written in lower case fails WellFormed.
bool UpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
// ASCII only: 10 digits plus 26 upper-case plus 26 lower-case letters gives the 62 symbols the
// alphabet test counts.
bool Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || Lower(c); }

class ServiceKeysTest : public ::testing::Test {
 protected:
  // FShared must be declared before FEnv, because members are built in declaration order and this
  // initializer reads FShared.Path(); swapping the fields would read a folder that does not exist
  // yet.
  ServiceKeysTest() : FEnv("HYFS_SHARED_FOLDER", FShared.Path().c_str()) {}

  // The trailing slash lets callers append a file name directly.
  std::string SettingsFolder() const { return FShared.Path() + "/Kestrova/HYFS/"; }

  void WriteIni(const std::string& aText) {
    // A fresh temporary folder has no settings folder, so it is created before the file is
    // written.
    std::filesystem::create_directories(SettingsFolder());
    test::WriteBytes(SettingsFolder() + "HYFS.ini", aText);
  }
  void WriteKey(const std::string& aKey, const std::string& aValue) {
    // Each call replaces the whole file, leaving only the given key in [Keys], so the other two
    // keys are always absent.
    WriteIni("[HYFS]\nHYFS_Port=8080\n\n[Keys]\n" + aKey + "=" + aValue + "\n");
  }

  TTempFolder FShared;
  TScopedEnv FEnv;
};

// Secrets are compared with EXPECT_TRUE so that a failure does not print them.

bool WellFormed(const TServiceKeys& aKeys) {
  // Checks all three keys against their required lengths and alphabets.
  return AllOf(aKeys.TransferKey, 32, UpperHex) && AllOf(aKeys.HYMSClientKey, 32, Alnum) &&
         AllOf(aKeys.ProbePassword, 8, Lower);
}

TEST_F(ServiceKeysTest, FirstStartMakesTheMissingKeysAndKeepsTheOtherLines) {
  // Besides the [Keys] section, this file has a second section, a third one, and a TransferIV
  // entry that holds no key, all of which must survive the write.
  WriteIni(
      "[HYFS]\nHYFS_Port=8081\nMarkerFile=/m\n\n"
      "[Keys]\nTransferIV=whatever was here\n\n"
      "[Other]\nA=1\n");
  bool made = false;
  const TServiceKeys keys = MakeMissingServiceKeys(made);
  EXPECT_TRUE(made);
  EXPECT_TRUE(WellFormed(keys));

  // Stored where a client's administrator reads them, beside what was there.
  EXPECT_TRUE(ReadServiceKeys() == keys);
  const std::string text = test::ReadBytes(SettingsFolder() + "HYFS.ini");
  // Each expected fragment is searched as a substring, so the [Other] header is checked together
  // with its entry.
  for (const char* line : {"HYFS_Port=8081\n", "MarkerFile=/m\n", "TransferIV=whatever was here\n", "[Other]\nA=1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // The next start keeps them and stores nothing.
  const auto written = std::filesystem::last_write_time(SettingsFolder() + "HYFS.ini");
  // A second call must return the same keys, report nothing made, and leave both the file's time
  // and its bytes unchanged, which shows the file was not rewritten.
  EXPECT_TRUE(MakeMissingServiceKeys(made) == keys);
  EXPECT_FALSE(made);
  EXPECT_EQ(std::filesystem::last_write_time(SettingsFolder() + "HYFS.ini"), written);
  EXPECT_EQ(test::ReadBytes(SettingsFolder() + "HYFS.ini"), text);
}

TEST_F(ServiceKeysTest, FirstStartWithoutSettingsFolderMakesIt) {
  // No WriteIni call here, so neither the settings folder nor the file exists before the keys are
  // made.
  bool made = false;
  const TServiceKeys keys = MakeMissingServiceKeys(made);
  EXPECT_TRUE(made);
  EXPECT_TRUE(WellFormed(keys));
  EXPECT_TRUE(ReadServiceKeys() == keys);
}

TEST_F(ServiceKeysTest, OnlyTheMissingKeysAreMade) {
  // Each case supplies one well-formed key; the other two must be drawn and the supplied one kept
  // verbatim.
  static const struct {
    const char* Key;
    const char* Value;
  } kCases[] = {
      {"TransferKey", "00112233445566778899AABBCCDDEEFF"},
      {"HYMSClientKey", "Zz09AaBbCcDdEeFfGgHhIiJjKkLlMmNn"},
      {"ProbePassword", "azbycxdw"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Key);
    WriteKey(c.Key, c.Value);
    bool made = false;
    const TServiceKeys keys = MakeMissingServiceKeys(made);
    EXPECT_TRUE(made);
    EXPECT_TRUE(WellFormed(keys));
    // Picks the field matching the supplied key so it can be compared with the value written.
    const std::string kept = c.Key == std::string("TransferKey")     ? keys.TransferKey
                             : c.Key == std::string("HYMSClientKey") ? keys.HYMSClientKey
                                                                     : keys.ProbePassword;
    EXPECT_TRUE(kept == c.Value);
    EXPECT_TRUE(ReadServiceKeys() == keys);
  }
}

// Each installation draws its own keys, every character of each alphabet
// can come up, and no two draws agree.
TEST_F(ServiceKeysTest, InstallationsGetKeysOfTheirOwn) {
  // With 100 installations, 300 keys are drawn, each installation in its own temporary folder and
  // environment.
  constexpr int kInstalls = 100;
  std::set<std::string> seen;
  std::set<char> hex, alnum, lower;
  for (int i = 0; i < kInstalls; ++i) {
    TTempFolder shared;
    const TScopedEnv env("HYFS_SHARED_FOLDER", shared.Path().c_str());
    bool made = false;
    const TServiceKeys keys = MakeMissingServiceKeys(made);
    ASSERT_TRUE(made);
    ASSERT_TRUE(WellFormed(keys));
    // All three kinds go into one set, so 300 entries also means no transfer key equals a client
    // key, both being 32 characters long.
    seen.insert({keys.TransferKey, keys.HYMSClientKey, keys.ProbePassword});
    hex.insert(keys.TransferKey.begin(), keys.TransferKey.end());
    alnum.insert(keys.HYMSClientKey.begin(), keys.HYMSClientKey.end());
    lower.insert(keys.ProbePassword.begin(), keys.ProbePassword.end());
  }
  EXPECT_EQ(seen.size(), 3u * kInstalls);
  // The draws give 3200 transfer-key characters for 16 symbols, 3200 client-key characters for 62
  // and 800 password characters for 26; every symbol must appear.
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(alnum.size(), 62u);
  EXPECT_EQ(lower.size(), 26u);
}

TEST_F(ServiceKeysTest, ReadingDoesNotMakeKeys) {
  // On an empty folder reading throws and must not create the file.
  EXPECT_THROW(ReadServiceKeys(), EConvertError);
  EXPECT_FALSE(std::filesystem::exists(SettingsFolder() + "HYFS.ini"));
  WriteIni("[Keys]\nTransferKey=00112233445566778899AABBCCDDEEFF\nProbePassword=azbycxdw\n");
  try {
    ReadServiceKeys();
    ADD_FAILURE() << "read a key that is not there";
  } catch (const EConvertError& e) {
    // With the client key absent, the message names that key and its section.
    EXPECT_EQ(e.Message(), "The setting \"HYMSClientKey\" in section \"Keys\" of HYFS.ini is missing");
  }
}

TEST_F(ServiceKeysTest, KeysWithOtherCaseAndBlanksAndTheRetiredIV) {
  // Section and key names in another case, blanks around the equals sign and a trailing blank
  // after the password are accepted; TRANSFERIV is ignored even though its value is not hex.
  WriteIni(
      "[keys]\n"
      "transferkey = FFEEDDCCBBAA99887766554433221100\n"
      "TRANSFERIV=not even hex\n"
      "HYMSClientKey=abcdefghijklmnopqrstuvwxyz012345\n"
      "ProbePassword=qwertyui  \n");
  const TServiceKeys keys = ReadServiceKeys();
  EXPECT_EQ(keys.TransferKey, "FFEEDDCCBBAA99887766554433221100");
  EXPECT_EQ(keys.HYMSClientKey, "abcdefghijklmnopqrstuvwxyz012345");
  EXPECT_EQ(keys.ProbePassword, "qwertyui");
  // made starts true, so the check proves the call clears it rather than leaving it as it was.
  bool made = true;
  EXPECT_TRUE(MakeMissingServiceKeys(made) == keys);
  EXPECT_FALSE(made);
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
    const std::string before = test::ReadBytes(SettingsFolder() + "HYFS.ini");
    bool made = false;
    // A malformed key is not replaced by a new one: the call throws and the file keeps its bytes.
    EXPECT_THROW(MakeMissingServiceKeys(made), EConvertError);
    EXPECT_EQ(test::ReadBytes(SettingsFolder() + "HYFS.ini"), before);
    try {
      ReadServiceKeys();
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      const std::string message = e.Message();
      EXPECT_NE(message.find(std::string("\"") + c.Key + "\""), std::string::npos) << message;
      EXPECT_NE(message.find("\"Keys\""), std::string::npos) << message;
      EXPECT_NE(message.find("HYFS.ini"), std::string::npos) << message;
      // An empty value is skipped because find with an empty string always succeeds.
      if (*c.Value != '\0') {
        // The refused value must not appear in the message.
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
  // The trailing bytes do not decode, so the file itself cannot be read.
  WriteIni("[Keys]\nProbePassword=abc\xff\xfe\n");
  // The EConvertError handler comes first so that a malformed-key error is reported as a failure
  // rather than being taken for the general settings failure.
  const auto expectSettingsFailure = [](auto aRead) {
    try {
      aRead();
      ADD_FAILURE() << "read an undecodable file";
    } catch (const EConvertError& e) {
      ADD_FAILURE() << "a file failure must not read as a malformed key: " << e.Message();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Failed to read Halcyra Vinto settings!");
    }
  };
  expectSettingsFailure([] { ReadServiceKeys(); });
  expectSettingsFailure([] {
    bool made = false;
    MakeMissingServiceKeys(made);
  });
}

// The process-wide keys; the only test in this program that loads them.
TEST_F(ServiceKeysTest, ProcessKeysAreLoadedOnceAfterTheFirstSuccess) {
  // A failed load caches nothing: all three accessors keep throwing while the key stays malformed.
  WriteKey("TransferKey", "not-a-key");
  EXPECT_THROW(LoadServiceKeys(), EConvertError);
  EXPECT_THROW(ServiceKeys(), EConvertError);
  EXPECT_THROW(TransferKeyString(), EConvertError);

  WriteKey("TransferKey", "ABCDEF0123456789ABCDEF0123456789");
  // Returns true for the load that succeeds; the two absent keys are made and stored then.
  EXPECT_TRUE(LoadServiceKeys());  // the other two made
  EXPECT_EQ(TransferKeyString(), "ABCDEF0123456789ABCDEF0123456789");
  const TServiceKeys stored = ReadServiceKeys();
  EXPECT_TRUE(ServiceKeys() == stored);

  WriteKey("TransferKey", "not-a-key");
  // Once loaded, a later call returns false and does not throw even though the file now holds a
  // malformed key.
  EXPECT_FALSE(LoadServiceKeys());
  const TServiceKeys& keys = ServiceKeys();
  EXPECT_TRUE(keys == stored);
  // Each call returns a reference to the same stored object.
  EXPECT_EQ(&keys, &ServiceKeys());
}

}  // namespace
}  // namespace hyfs
