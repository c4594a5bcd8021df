// The operations that concern the service and its computer: file-system
// conventions, settings (with the management-server probe), shadow copies,
// the ransomware-detection marker and the folder test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/Platform.h"
#include "rpc/RtcPayload.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/HashingAlg.h"
#include "settings/IniFile.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/FakeHYMS.h"
#include "tests/FolderSandbox.h"
#include "tests/ForeignLock.h"

namespace hyfs {
namespace {

using test::ReadBytes;
using test::TFolderSandbox;
using test::WriteBytes;

// Expected name and value type of one record field.
struct TFieldKind {
  const char* Name;
  TRtcValueType Type;
};

// Requires a record with exactly these fields, in this order, compared by index. A failing ASSERT
// returns only from this helper, so the calling test goes on.
void ExpectFields(const TRtcValue& aValue, std::initializer_list<TFieldKind> aFields) {
  ASSERT_EQ(aValue.Type(), TRtcValueType::rtc_Record);
  const TRtcRecord& record = aValue.asRecord();
  ASSERT_EQ(record.Count(), aFields.size());
  size_t i = 0;
  for (const TFieldKind& field : aFields) {
    SCOPED_TRACE(field.Name);
    EXPECT_EQ(record.FieldName(i), field.Name);
    EXPECT_EQ(record.FieldValue(i).Type(), field.Type);
    ++i;
  }
}

class ServiceOperationsTest : public ::testing::Test {
 protected:
  // Built from GetSettingsFolder, so it follows whatever folder the sandbox sets up.
  std::string SettingsFile() const { return GetSettingsFolder() + "HYFS.ini"; }
  std::string SettingsBytes() const {
    // An absent file yields an empty string, so before-and-after comparisons also cover a file
    // that was never written.
    return std::filesystem::exists(SettingsFile()) ? ReadBytes(SettingsFile()) : std::string();
  }

  // Declared before functions, so the sandbox is built before the functions object.
  TFolderSandbox sandbox;
  TAppSrvFunctions functions;
};

// ---------------------------------------------------------------------------
// fsdetails

TEST_F(ServiceOperationsTest, FSDetailsDescribesThisMachine) {
  TRtcValue result;
  // Preset to a string so the test shows FSDetails replaces it with a record.
  result.SetString("stale");
  functions.FSDetails(result);
  ExpectFields(result, {{"platform", TRtcValueType::rtc_Integer},
                        {"platformname", TRtcValueType::rtc_String},
                        {"driveletters", TRtcValueType::rtc_Boolean},
                        {"slash", TRtcValueType::rtc_String},
                        {"volume", TRtcValueType::rtc_String},
                        {"casesensitive", TRtcValueType::rtc_Boolean}});
  const TRtcRecord& record = result.asRecord();
  EXPECT_EQ(record.Value("platform").asInteger(), 1);  // the product's platform on every machine
  EXPECT_EQ(record.Value("platformname").asString(), PlatformOSProduct().Name);
  EXPECT_FALSE(record.Value("driveletters").asBoolean());
  EXPECT_EQ(record.Value("slash").asString(), "/");
  // A one-character string holding a NUL byte; the literal "" would be empty.
  EXPECT_EQ(record.Value("volume").asString(), std::string(1, '\0'));

  // The probe runs in the home; ask the file system there directly.
  WriteBytes(sandbox.Home() + "/probe", "x");
  struct stat status;
  // If the upper-case name finds the file written in lower case, the file system folds case and is
  // not case-sensitive.
  const bool sensitive = ::stat((sandbox.Home() + "/PROBE").c_str(), &status) != 0;
  EXPECT_EQ(record.Value("casesensitive").asBoolean(), sensitive);
}

TEST_F(ServiceOperationsTest, FSDetailsVolumeSurvivesTheWire) {
  TRtcValue result;
  functions.FSDetails(result);
  // Encoding and decoding shows the NUL byte of the volume is carried as one character and not cut
  // off as a string terminator.
  const RtcByteArray payload = EncodePayload(result, false);
  const TRtcValue decoded = DecodePayload(payload.data(), payload.size());
  const std::string volume = decoded.asRecord().Value("volume").asString();
  ASSERT_EQ(volume.size(), 1u);
  EXPECT_EQ(volume[0], '\0');
}

TEST_F(ServiceOperationsTest, FSDetailsWithoutAWritableHomeProbesTheTemporaryFolder) {
  // HOME points to a folder that does not exist and TMP to the sandbox root, so the probe has to
  // use the temporary folder.
  sandbox.Set("HOME", (sandbox.Root() + "/missing").c_str());
  sandbox.Set("TMP", sandbox.Root().c_str());
  TRtcValue result;
  functions.FSDetails(result);
  EXPECT_EQ(result.asRecord().Count(), 6u);
  EXPECT_FALSE(std::filesystem::exists(sandbox.Root() + "/missing"));
  // The probe must not create the missing home nor leave a probe file behind in the temporary
  // folder.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.Root()))
    EXPECT_EQ(entry.path().filename().string().find(".hyfs-case-probe"), std::string::npos) << entry.path();
}

// ---------------------------------------------------------------------------
// getsettings and setsettings

TEST_F(ServiceOperationsTest, GetSettingsOnAFreshInstallation) {
  TRtcValue result;
  functions.GetSettings(result);
  ExpectFields(result, {{"HYMSaddress", TRtcValueType::rtc_WideString},
                        {"HYMSport", TRtcValueType::rtc_Integer},
                        {"HYFSport", TRtcValueType::rtc_Integer},
                        {"password", TRtcValueType::rtc_WideString},
                        {"cachesize", TRtcValueType::rtc_LargeInt}});
  const TRtcRecord& record = result.asRecord();
  // Fresh installation defaults: empty address and password, HYMS port 8100, HYFS port 8080 and
  // cache size 0.
  EXPECT_EQ(record.Value("HYMSaddress").asString(), "");
  EXPECT_EQ(record.Value("HYMSport").asInteger(), 8100);
  EXPECT_EQ(record.Value("HYFSport").asInteger(), 8080);
  EXPECT_EQ(record.Value("password").asString(), "");
  EXPECT_EQ(record.Value("cachesize").asLargeInt(), 0);
}

TEST_F(ServiceOperationsTest, GetSettingsAnswersTheHashNeverThePassword) {
  TRtcValue result;
  // The arguments are address, password, reset flag, HYMS port, HYFS port and 4096 as the sixth
  // value; an empty result means success.
  functions.SetSettings("", "s3cret-Word", false, 0, 0, 4096, result);
  ASSERT_TRUE(result.isNull()) << result.asString();
  functions.GetSettings(result);
  const std::string stored = result.asRecord().Value("password").asString();
  EXPECT_EQ(stored, HashPassword("s3cret-Word"));
  // The stored hash is 32 upper-case hex characters.
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The plain password must not appear anywhere in the settings file.
  EXPECT_EQ(SettingsBytes().find("s3cret-Word"), std::string::npos);
  EXPECT_EQ(result.asRecord().Value("cachesize").asLargeInt(), 0);  // not stored
}

TEST_F(ServiceOperationsTest, GetSettingsThatCannotBeReadAnswersTheMessage) {
  // A folder in the file's place makes reading fail; GetSettings then answers with an exception
  // value instead of throwing.
  std::filesystem::create_directories(SettingsFile());  // a folder where the file belongs
  TRtcValue result;
  functions.GetSettings(result);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(result.asException(), "Failed to read Halcyra Vinto settings!");
}

TEST_F(ServiceOperationsTest, SetSettingsWithoutAddress) {
  static const struct {
    const char* Name;
    const char* Password;
    bool Reset;
    int32_t HYMSPort;
    int32_t HYFSPort;
    // Each case starts from a stored address, the hash of "old" and ports 7100 and 7080.
    const char* ExpectedHash;  // null: the earlier hash stays
    int32_t ExpectedHYMSPort;
    int32_t ExpectedHYFSPort;
  } kCases[] = {
      {"nothing given keeps the hash", "", false, 9100, 9080, nullptr, 9100, 9080},
      {"new password", "new", false, 9100, 9080, "new", 9100, 9080},
      {"reset wins over a password", "new", true, 9100, 9080, "", 9100, 9080},
      {"reset without password", "", true, 9100, 9080, "", 9100, 9080},
      {"port 0 keeps the stored ports", "", false, 0, 0, nullptr, 7100, 7080},
      {"negative ports keep the stored ports", "", false, -1, -70000, nullptr, 7100, 7080},
      {"70000 is stored", "", false, 70000, 70000, nullptr, 70000, 70000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRtcValue result;
    // A configured address and password, and the ports 7100 and 7080.
    THYFSConfigRecord before;
    before.HYMS_Address = "hyms.example";
    before.HYMS_Port = 7100;
    before.HYFS_Port = 7080;
    before.LocalPassword = HashPassword("old");
    // The starting settings are rewritten for each case so no case depends on the one before.
    WriteSettings(before);

    result.SetString("stale");
    functions.SetSettings("", c.Password, c.Reset, c.HYMSPort, c.HYFSPort, 123, result);
    ASSERT_TRUE(result.isNull()) << result.asString();
    const THYFSConfigRecord after = ReadSettings();
    EXPECT_EQ(after.HYMS_Address, "");  // an empty address is written too
    // Reset stores the hash of the empty string even when a password is given; an empty password
    // without reset keeps the old hash.
    EXPECT_EQ(after.LocalPassword, c.ExpectedHash == nullptr ? HashPassword("old") : HashPassword(c.ExpectedHash));
    // Ports of zero or below keep the stored values, while 70000 is stored as given.
    EXPECT_EQ(after.HYMS_Port, c.ExpectedHYMSPort);
    EXPECT_EQ(after.HYFS_Port, c.ExpectedHYFSPort);
  }
}

class SetSettingsProbeTest : public ServiceOperationsTest {
 protected:
  // The fake server is given the process-wide HYMSClientKey from ServiceKeys().
  SetSettingsProbeTest() : hyms(ServiceKeys().HYMSClientKey) {}

  test::TFakeHYMS hyms;
};

TEST_F(SetSettingsProbeTest, ProbesWithThePingUserBeforeStoring) {
  std::string addressDuringProbe = "not probed";
  // The handler reads the settings while the probe is running to show the new address is not yet
  // stored; it answers with Success false.
  hyms.SetHandler("Verify", [&](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& Result) {
    addressDuringProbe = ReadSettings().HYMS_Address;
    Result.SetWideString(R"({"Item":{"Success":false,"isAdmin":true}})");
  });
  TRtcValue result;
  functions.SetSettings("127.0.0.1", "pw", false, hyms.Port(), 9080, 0, result);
  ASSERT_TRUE(result.isNull()) << result.asString();

  const auto calls = hyms.Calls("Verify");
  ASSERT_EQ(calls.size(), 1u);
  // The probe logs in as pinguser with the process's ProbePassword.
  EXPECT_EQ(calls[0].Value("username").asString(), "pinguser");
  // Compared, never printed: the probe password is a secret.
  EXPECT_TRUE(calls[0].Value("password").asString() == ServiceKeys().ProbePassword);
  EXPECT_EQ(addressDuringProbe, "");  // nothing was stored before the probe

  const THYFSConfigRecord after = ReadSettings();
  // The probe's false answer still lets the settings be stored; only a failed call stops them.
  EXPECT_EQ(after.HYMS_Address, "127.0.0.1");  // the verdict does not matter
  EXPECT_EQ(after.HYMS_Port, hyms.Port());
  EXPECT_EQ(after.HYFS_Port, 9080);
  EXPECT_EQ(after.LocalPassword, HashPassword("pw"));
}

TEST_F(SetSettingsProbeTest, NothingIsStoredWhenTheProbeFails) {
  THYFSConfigRecord before;
  before.HYMS_Port = 7100;
  before.LocalPassword = HashPassword("old");
  WriteSettings(before);
  const std::string bytes = SettingsBytes();

  static const struct {
    const char* Name;
    // Each case gives the fake a different answer, and one case uses a port where no connection
    // can be made.
    std::function<void(TRtcValue&)> Answer;
    int32_t Port;  // 0: the fake's port
    const char* Expected;
  } kCases[] = {
      {"error answer", [](TRtcValue& r) { r.SetException("Unknown installation"); }, 0, "Unknown installation"},
      {"null answer", [](TRtcValue& r) { r.SetNull(); }, 0, "Expecting WideString. Unknown result type: Null"},
      {"no connection", [](TRtcValue& r) { r.SetNull(); }, 70000, "Error connecting to HYMS!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The handler captures c by reference, which stays valid because kCases is static.
    hyms.SetHandler("Verify", [&c](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& Result) { c.Answer(Result); });
    TRtcValue result;
    // Reset and a new password are both requested, yet a failed probe must leave the file byte for
    // byte as it was.
    functions.SetSettings("127.0.0.1", "new", true, c.Port == 0 ? hyms.Port() : c.Port, 9080, 0, result);
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
    EXPECT_EQ(result.asException(), c.Expected);
    EXPECT_EQ(SettingsBytes(), bytes);
  }
}

TEST_F(ServiceOperationsTest, SetSettingsThatCannotBeWrittenAnswersTheMessage) {
  // A folder in the file's place makes the write fail, answered with an exception value.
  std::filesystem::create_directories(SettingsFile());
  TRtcValue result;
  functions.SetSettings("", "pw", false, 1, 1, 0, result);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(result.asException(), "Failed to write Halcyra Vinto settings!");
}

TEST_F(ServiceOperationsTest, ShadowCopiesAreNotSupported) {
  TRtcValue mode;
  // Both shadow copy functions answer with the same not-supported exception.
  functions.SetShadowCopyMode(ESC_Always, "user", mode);
  TRtcValue state;
  functions.GetShadowCopyState("user", state);
  for (const TRtcValue* result : {&mode, &state}) {
    ASSERT_EQ(result->Type(), TRtcValueType::rtc_Exception);
    EXPECT_EQ(result->asException(), "This function is not supported on this system!");
  }
}

// ---------------------------------------------------------------------------
// The ransomware-detection marker

class MarkerTest : public ServiceOperationsTest {
 protected:
  static RtcByteArray Bytes(const std::string& aText) { return RtcByteArray(aText.begin(), aText.end()); }
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  static std::string Lower(std::string aText) {
    for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return aText;
  }

  // Preset to a string so a successful call shows that it clears the result to null.
  TRtcValue Init(const std::string& aFile, const std::string& aHash, const std::string& aData) {
    TRtcValue result;
    result.SetString("stale");
    functions.InitRansomDetection(aFile, aHash, Bytes(aData), result);
    return result;
  }
  TRtcValue State() {
    TRtcValue result;
    functions.RequestRansomDetectState(result);
    ExpectFields(result, {{"state", TRtcValueType::rtc_Integer},
                          {"reason", TRtcValueType::rtc_Integer},
                          {"error", TRtcValueType::rtc_WideString},
                          {"filename", TRtcValueType::rtc_WideString},
                          {"md5hash", TRtcValueType::rtc_String}});
    return result;
  }
  // Across these tests, state 0 comes with reason 0 and no error; state 1 comes with reason 1 for
  // a missing marker and reason 2 for a hash mismatch; state 3 comes with reason 3 for open or
  // settings failures; and state 2 comes with reason 0 when no marker is set up.
  void ExpectState(int aState, int aReason, const std::string& aError, const std::string& aFile,
                   const std::string& aHash) {
    const TRtcValue result = State();
    const TRtcRecord& record = result.asRecord();
    EXPECT_EQ(record.Value("state").asInteger(), aState);
    EXPECT_EQ(record.Value("reason").asInteger(), aReason);
    EXPECT_EQ(record.Value("error").asString(), aError);
    EXPECT_EQ(record.Value("filename").asString(), aFile);
    EXPECT_EQ(record.Value("md5hash").asString(), aHash);
  }
  // Reads the stored marker file name and digest as a pair.
  std::pair<std::string, std::string> Stored() {
    std::pair<std::string, std::string> keys;
    ReadRansomSettings(keys.first, keys.second);
    return keys;
  }
  // Sets up a marker with a lower-case digest, as a peer may send it.
  void SetUp() override { ASSERT_TRUE(Init(marker, lowerHash, data).isNull()); }

  const std::string data = "marker file contents\n";
  // Declared after data because members are built in order and this line reads data; marker in
  // turn relies on the base class's sandbox.
  const std::string lowerHash = Lower(TMD5Hash::Hash(Bytes(data)));
  const std::string marker = sandbox.Root() + "/marker.bin";
};

TEST_F(MarkerTest, NoMarkerSetUp) {
  ASSERT_TRUE(Init("", "", "").isNull());
  ExpectState(2, 0, "", "", "");
}

TEST_F(MarkerTest, SetUpWithALowerCaseDigestIsSafe) {
  EXPECT_EQ(ReadBytes(marker), data);
  EXPECT_EQ(Stored(), std::make_pair(marker, lowerHash));  // stored as sent
  // The stored digest is lower-case, yet the marker checks out, so the comparison ignores case.
  ExpectState(0, 0, "", marker, lowerHash);
}

TEST_F(MarkerTest, ChangedOrMissingMarkerIsUnsafe) {
  std::string changed = data;
  // Flipping one bit keeps the length but changes the content, so only the hash can tell.
  changed[3] ^= 0x01;
  WriteBytes(marker, changed);
  ExpectState(1, 2, "Ransomware marker file hash mismatch", marker, lowerHash);

  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ExpectState(1, 1, "Ransomware marker file does not exist", marker, lowerHash);

  // A folder in the marker's place is no marker file either.
  ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0);
  ExpectState(1, 1, "Ransomware marker file does not exist", marker, lowerHash);
}

TEST_F(MarkerTest, MarkerLockedByAnotherProcessIsAnError) {
  TRtcValue result;
  {
    // The lock is held only inside this block, so the checks after it run unlocked.
    test::TForeignLock lock(marker, F_WRLCK);
    ASSERT_TRUE(lock.Held());
    result = State();
  }
  const TRtcRecord& record = result.asRecord();
  EXPECT_EQ(record.Value("state").asInteger(), 3);
  EXPECT_EQ(record.Value("reason").asInteger(), 3);
  // A write lock held elsewhere makes the open fail with the system's "temporarily unavailable"
  // text.
  EXPECT_EQ(record.Value("error").asString(), "Cannot open file \"" + marker + "\". Resource temporarily unavailable");
  EXPECT_EQ(record.Value("filename").asString(), marker);
  EXPECT_EQ(record.Value("md5hash").asString(), lowerHash);
  // Once the lock is gone the marker checks out again; a read lock lets the
  // check through.
  ExpectState(0, 0, "", marker, lowerHash);
  // A read lock held elsewhere does not stop the check.
  test::TForeignLock lock(marker, F_RDLCK);
  ASSERT_TRUE(lock.Held());
  ExpectState(0, 0, "", marker, lowerHash);
}

TEST_F(MarkerTest, UnreadableMarkerIsAnError) {
  // The test is skipped for root, which can read a file with mode 0.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  ASSERT_EQ(::chmod(marker.c_str(), 0), 0);
  const TRtcValue result = State();
  EXPECT_EQ(result.asRecord().Value("state").asInteger(), 3);
  EXPECT_EQ(result.asRecord().Value("reason").asInteger(), 3);
  EXPECT_EQ(result.asRecord().Value("error").asString(), "Cannot open file \"" + marker + "\". Permission denied");
}

TEST_F(MarkerTest, UnreadableSettingsAreAnError) {
  // The settings file is replaced by a folder so the settings cannot be read.
  std::filesystem::remove(SettingsFile());
  std::filesystem::create_directories(SettingsFile());
  const TRtcValue result = State();
  EXPECT_EQ(result.asRecord().Value("state").asInteger(), 3);
  EXPECT_EQ(result.asRecord().Value("reason").asInteger(), 3);
  EXPECT_EQ(result.asRecord().Value("error").asString(), "Failed to read Halcyra Vinto ransomware detection settings!");
  // No file name is reported because the settings could not be read.
  EXPECT_EQ(result.asRecord().Value("filename").asString(), "");
}

TEST_F(MarkerTest, CorruptUploadKeepsTheOldKeys) {
  const std::string other = sandbox.Root() + "/other.bin";
  // This digest is not the hash of "new data", so the written file fails the check.
  const std::string wrong = "0123456789abcdef0123456789ABCDEF";
  const TRtcValue result = Init(other, wrong, "new data");
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(result.asException(), "Written ransomware marker file data is corrupt, expected hash value was \"" + wrong +
                                      "\" but got \"" + TMD5Hash::Hash(Bytes("new data")) + "\"");
  EXPECT_EQ(ReadBytes(other), "new data");  // the written file stays
  // The keys of the marker set up before stay stored and keep checking out.
  EXPECT_EQ(Stored(), std::make_pair(marker, lowerHash));
  ExpectState(0, 0, "", marker, lowerHash);
}

TEST_F(MarkerTest, MarkerThatCannotBeCreated) {
  // Missing parent folders are not created, so creating the file fails.
  const std::string path = sandbox.Root() + "/no/such/folder/marker";
  const TRtcValue result = Init(path, lowerHash, data);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(result.asException(), "The ransomware marker file could not be created: Cannot create file \"" + path +
                                      "\". No such file or directory");
  EXPECT_EQ(Stored(), std::make_pair(marker, lowerHash));
}

TEST_F(MarkerTest, PartialParametersNameTheFirstMissingOne) {
  const std::string other = sandbox.Root() + "/other.bin";
  static const struct {
    // Each flag says whether that parameter is given; all three empty means switching off and all
    // three given is a valid setup, so neither is listed.
    bool File, Hash, Data;
    const char* Expected;
  } kCases[] = {
      {true, true, false, "No data has been uploaded for the ransomware marker file"},
      {true, false, false, "No data has been uploaded for the ransomware marker file"},
      {false, true, false, "No data has been uploaded for the ransomware marker file"},
      {true, false, true, "Marker file hash value cannot be empty"},
      {false, false, true, "Marker file hash value cannot be empty"},
      {false, true, true, "Marker file name cannot be empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Expected);
    const TRtcValue result = Init(c.File ? other : "", c.Hash ? lowerHash : "", c.Data ? data : "");
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
    EXPECT_EQ(result.asException(), c.Expected);
    // No file is written and the stored keys stay when parameters are incomplete.
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(Stored(), std::make_pair(marker, lowerHash));
  }
}

TEST_F(MarkerTest, SwitchingOffDeletesTheOldMarker) {
  // Switching off deletes the marker file and clears both stored keys.
  ASSERT_TRUE(Init("", "", "").isNull());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Stored(), std::make_pair(std::string(), std::string()));
  ExpectState(2, 0, "", "", "");
  // Again, with nothing set up, and with a marker that is already gone.
  ASSERT_TRUE(Init("", "", "").isNull());
  ASSERT_TRUE(Init(marker, lowerHash, data).isNull());
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_TRUE(Init("", "", "").isNull());
  EXPECT_EQ(Stored(), std::make_pair(std::string(), std::string()));
}

TEST_F(MarkerTest, SwitchingOffLeavesAFolderInTheMarkersPlace) {
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  // A folder in the marker's place is left untouched while the keys are cleared.
  ASSERT_EQ(::mkdir(marker.c_str(), 0755), 0);
  ASSERT_TRUE(Init("", "", "").isNull());
  EXPECT_TRUE(test::IsFolder(marker));
  EXPECT_EQ(Stored(), std::make_pair(std::string(), std::string()));
}

TEST_F(MarkerTest, NewMarkerReplacesTheOld) {
  const std::string other = sandbox.Root() + "/other.bin";
  const std::string upper = TMD5Hash::Hash(Bytes("second"));
  // The new marker's file and digest replace the stored ones.
  ASSERT_TRUE(Init(other, upper, "second").isNull());
  EXPECT_EQ(Stored(), std::make_pair(other, upper));
  ExpectState(0, 0, "", other, upper);
  EXPECT_TRUE(std::filesystem::exists(marker));  // the old file is not touched
}

// ---------------------------------------------------------------------------
// doesdriveexist

TEST_F(ServiceOperationsTest, DoesDriveExist) {
  WriteBytes(sandbox.Root() + "/file", "x");
  // Links to a folder and to a file test how symbolic links are followed.
  std::filesystem::create_directory_symlink(sandbox.Home(), sandbox.Root() + "/link-to-folder");
  std::filesystem::create_symlink(sandbox.Root() + "/file", sandbox.Root() + "/link-to-file");
  // Folders, including a link to one, exist; a plain file, a link to a file, a missing path and an
  // empty path do not.
  const struct {
    std::string Path;
    bool Exists;
  } kCases[] = {
      {"/", true},
      {sandbox.Home(), true},
      {sandbox.Root() + "/link-to-folder", true},
      {sandbox.Root() + "/file", false},
      {sandbox.Root() + "/link-to-file", false},
      {sandbox.Root() + "/missing", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Path);
    TRtcValue result;
    functions.DoesDriveExist(c.Path, true, result);
    ExpectFields(result, {{"exists", TRtcValueType::rtc_Boolean}, {"nodisk", TRtcValueType::rtc_Boolean}});
    EXPECT_EQ(result.asRecord().Value("exists").asBoolean(), c.Exists);
    // nodisk is false in every case.
    EXPECT_FALSE(result.asRecord().Value("nodisk").asBoolean());
  }
}

}  // namespace
}  // namespace hyfs
