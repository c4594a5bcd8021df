/*
 * Tests the settings store against real files in a private shared folder per test: reading and
 * writing HYFS.ini in its encodings, the ransomware-detection keys, the modes and groups of made
 * and found folders and files, links and other users' entries on the path, the lock file, password
 * hashing and the process-wide settings lock. The fixture points HYFS_SHARED_FOLDER at a fresh
 * temporary folder and HYFS_ADMIN_GROUP at kNoGroup, so each test starts from an empty tree with
 * no administrators' group. Tests that need another root or a group set their own scoped variables
 * inside their case loop. Most tests are tables of cases run under SCOPED_TRACE that prepare
 * files, call the store and compare the bytes, modes or messages it leaves.
 */
#include "settings/ServiceSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/Exceptions.h"
#include "settings/LockFile.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {

// gtest finds this overload by argument-dependent lookup in hyfs and uses it in failure messages.
// It prints five fields and then "...", so two records that differ only in another field print
// alike even though EXPECT_EQ tells them apart.
void PrintTo(const THYFSConfigRecord& r, std::ostream* os) {
  *os << "{HYMS_Address=\"" << r.HYMS_Address << "\" HYMS_Port=" << r.HYMS_Port << " LocalPassword=\""
      << r.LocalPassword << "\" HYFS_Port=" << r.HYFS_Port << " MaxHashCacheSize=" << r.MaxHashCacheSize << " ...}";
}

namespace {

using test::ModeOf;
using test::ReadBytes;
using test::Utf16Ascii;
using test::WriteBytes;

using test::kBEBom;
using test::kBom;
using test::kLEBom;

// The four messages below are the only texts the store's failures are expected to carry; tests
// compare Message() with them exactly.
constexpr char kReadFailed[] = "Failed to read Halcyra Vinto settings!";
constexpr char kWriteFailed[] = "Failed to write Halcyra Vinto settings!";
constexpr char kReadRansomFailed[] = "Failed to read Halcyra Vinto ransomware detection settings!";
constexpr char kWriteRansomFailed[] = "Failed to write Halcyra Vinto ransomware detection settings!";

// Sets the four fields the tests vary plus ResetPasswordToBlank; every other field keeps what the
// default constructor gives, and record equality compares those too.
THYFSConfigRecord Record(std::string aAddress, int32_t aHymsPort, std::string aHash, int32_t aHyfsPort,
                         bool aReset = false) {
  THYFSConfigRecord record;
  record.HYMS_Address = std::move(aAddress);
  record.HYMS_Port = aHymsPort;
  record.LocalPassword = std::move(aHash);
  record.HYFS_Port = aHyfsPort;
  record.ResetPasswordToBlank = aReset;
  return record;
}

// Every test gets a shared folder of its own; /Users is never touched.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  // FRoot is declared before FEnv, so it is constructed first and its Path() exists when FEnv
  // reads it; swapping the two member declarations would read a folder not yet made.
  ServiceSettingsTest() : FEnv("HYFS_SHARED_FOLDER", FRoot.Path().c_str()) {}

  // The same layout GetSettingsFolder yields for FRoot, trailing slash included, so file names can
  // be appended directly.
  std::string Folder() const { return FRoot.Path() + "/Kestrova/HYFS/"; }
  std::string SettingsFile() const { return Folder() + "HYFS.ini"; }
  // The fixture root starts empty, so the settings folder is made before every write; an existing
  // file is overwritten, which lets one test loop over cases in the same folder.
  void PutSettingsFile(const std::string& aBytes) {
    std::filesystem::create_directories(Folder());
    WriteBytes(SettingsFile(), aBytes);
  }

  test::TTempFolder FRoot;
  test::TScopedEnv FEnv;
  // The computer's own "hyfs" group, if it has one, plays no part.
  test::TScopedEnv FGroupEnv{"HYFS_ADMIN_GROUP", test::kNoGroup};
};

// An unset or empty variable falls back to "/Users/Shared"; otherwise the value is kept as given
// (even relative or with a trailing slash) and the settings folder gets exactly one slash at each
// join, so "/" gives "/Kestrova/HYFS/".
TEST_F(ServiceSettingsTest, SettingsFolderJoinsPartsWithOneSlash) {
  static const struct {
    const char* shared;  // nullptr: not set
    const char* sharedFolder;
    const char* settingsFolder;
  } kCases[] = {
      {nullptr, "/Users/Shared", "/Users/Shared/Kestrova/HYFS/"},
      {"", "/Users/Shared", "/Users/Shared/Kestrova/HYFS/"},
      {"/srv/data", "/srv/data", "/srv/data/Kestrova/HYFS/"},
      {"/srv/data/", "/srv/data/", "/srv/data/Kestrova/HYFS/"},
      {"/", "/", "/Kestrova/HYFS/"},
      {"relative", "relative", "relative/Kestrova/HYFS/"},
  };
  // Each case sets the variable only for its own iteration; the scoped object restores it before
  // the next one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shared != nullptr ? c.shared : "(unset)");
    const test::TScopedEnv env("HYFS_SHARED_FOLDER", c.shared);
    EXPECT_EQ(GetSharedFolder(), c.sharedFolder);
    EXPECT_EQ(GetSettingsFolder(), c.settingsFolder);
  }
  // Computing the folder creates nothing.
  const std::string shared = FRoot.Path() + "/nothing-here";
  const test::TScopedEnv env("HYFS_SHARED_FOLDER", shared.c_str());
  EXPECT_EQ(GetSettingsFolder(), shared + "/Kestrova/HYFS/");
  EXPECT_FALSE(std::filesystem::exists(shared));
}

// A first read on a computer with nothing in place: folders are made, the file is not, and the
// record holds only the two default ports.
TEST_F(ServiceSettingsTest, DefaultsWithNeitherFolderNorFile) {
  // With umask 077 a folder made with a plain mkdir would come out 0700, so the 0755 and 01777
  // below show that the store sets modes itself.
  const test::TScopedUmask umask(077);
  const std::string shared = FRoot.Path() + "/deep/shared";
  const test::TScopedEnv env("HYFS_SHARED_FOLDER", shared.c_str());

  // A default-constructed record plus the ports 8100 and 8080 is what a read without a file
  // answers.
  THYFSConfigRecord expected;
  expected.HYMS_Port = 8100;
  expected.HYFS_Port = 8080;
  EXPECT_EQ(ReadSettings(), expected);

  // Parents made on the way are 0755, the shared folder 1777 (as
  // "/Users/Shared" is) and the settings folder root's alone (there is no
  // administrators' group); the file is not created by a read, and the
  // folder that already existed is left alone.
  static const struct {
    std::string Folder;
    int Mode;
  } kMade[] = {
      {FRoot.Path() + "/deep", 0755},
      {shared, 01777},
      {shared + "/Kestrova", 0755},
      {shared + "/Kestrova/HYFS", 0700},
  };
  // Each level made on the way is checked in turn, from the first missing parent down to the
  // settings folder.
  for (const auto& made : kMade) {
    SCOPED_TRACE(made.Folder);
    EXPECT_TRUE(std::filesystem::is_directory(made.Folder));
    EXPECT_EQ(ModeOf(made.Folder), made.Mode);
  }
  // The root existed before the read, so it keeps the mode the temporary folder had.
  EXPECT_EQ(ModeOf(FRoot.Path()), 0700);
  EXPECT_FALSE(std::filesystem::exists(shared + "/Kestrova/HYFS/HYFS.ini"));

  // Starting from "stale" shows that a read without the keys clears its outputs rather than
  // leaving them as they were.
  std::string marker = "stale", hash = "stale";
  ReadRansomSettings(marker, hash);
  EXPECT_EQ(marker, "");
  EXPECT_EQ(hash, "");
}

// Traced cases: "0x1F90" reads as 8080 and "$1F91" as 8081, so both hexadecimal prefixes are
// taken; "12x" and "abc" give the defaults; 70000, 0 and -1 are kept, but 4294967296 does not fit
// 32 bits and gives the default. Section and key names match in any case, keys outside [HYFS] and
// lines starting with ";" are ignored, values are trimmed (" wide " reads as "wide"), and UTF-16
// in either byte order is decoded after its mark.
TEST_F(ServiceSettingsTest, ReadsStoredValues) {
  static const struct {
    std::string content;
    const char* address;
    int32_t hymsPort;
    const char* hash;
    int32_t hyfsPort;
  } kCases[] = {
      {"[HYFS]\nHYMS_Hostname=hyms.lan\nHYMS_Port=9100\nLocalHash=ABC\n"
       "HYFS_Port=9080\n",
       "hyms.lan", 9100, "ABC", 9080},
      {"[HYFS]\nHYMS_Port=abc\nHYFS_Port=12x\n", "", 8100, "", 8080},
      {"[HYFS]\nHYMS_Port=0x1F90\nHYFS_Port=$1F91\n", "", 8080, "", 8081},
      {"[HYFS]\nHYMS_Port=0X10\nHYFS_Port=70000\n", "", 16, "", 70000},
      // Used as read: no range check...
      {"[HYFS]\nHYMS_Port=0\nHYFS_Port=-1\n", "", 0, "", -1},
      // ...but a value no 32-bit field can hold is no value.
      {"[HYFS]\nHYMS_Port=4294967296\nHYFS_Port=-2147483649\n", "", 8100, "", 8080},
      {"[hyfs]\nlocalhash=ABC\nhyms_hostname=h\nhyfs_port=1\n", "h", 8100, "ABC", 1},
      {"[Other]\nLocalHash=ABC\nHYMS_Port=1\n", "", 8100, "", 8080},
      {"; HYMS_Port=1\n[HYFS]\n;HYFS_Port=2\n", "", 8100, "", 8080},
      {"", "", 8100, "", 8080},
      {kLEBom + Utf16Ascii("[HYFS]\r\nHYMS_Hostname = wide \r\n", false), "wide", 8100, "", 8080},
      {kBEBom + Utf16Ascii("[HYFS]\nHYFS_Port=81\n", true), "", 8100, "", 81},
  };
  // Each case replaces the file, so no value carries over from the case before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    PutSettingsFile(c.content);
    const THYFSConfigRecord expected = Record(c.address, c.hymsPort, c.hash, c.hyfsPort);
    EXPECT_EQ(ReadSettings(), expected);
    // A read must never rewrite the file, not even to add defaults or convert its encoding.
    EXPECT_EQ(ReadBytes(SettingsFile()), c.content) << "a read changed the file";
  }
}

// A new file gets the keys in a fixed order, each section ends in a blank line, and a port of 0 or
// below is left out (-5 and -1 too, while 70000 is written). An empty hash is written only with
// ResetPasswordToBlank, as an empty LocalHash; without it the key is absent.
TEST_F(ServiceSettingsTest, WriteSettingsCreatesFileWithKeysInOrder) {
  static const struct {
    THYFSConfigRecord record;
    const char* text;  // after the byte-order mark
  } kCases[] = {
      {Record("10.0.0.5", 8100, "ABC", 8080),
       "[HYFS]\nHYMS_Hostname=10.0.0.5\nHYMS_Port=8100\nHYFS_Port=8080\n"
       "LocalHash=ABC\n\n"},
      {Record("", 0, "", -1), "[HYFS]\nHYMS_Hostname=\n\n"},
      {Record("h", -5, "", 0, /*aReset=*/true), "[HYFS]\nHYMS_Hostname=h\nLocalHash=\n\n"},
      {Record("h", 1, "X", 70000), "[HYFS]\nHYMS_Hostname=h\nHYMS_Port=1\nHYFS_Port=70000\nLocalHash=X\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Removing the file first makes each case a first save rather than an update of the case
    // before.
    std::filesystem::remove(SettingsFile());
    EXPECT_TRUE(WriteSettings(c.record));
    EXPECT_EQ(ReadBytes(SettingsFile()), kBom + c.text);
  }
}

// On an existing file, keys already there are replaced in place, missing ones are appended at the
// end of [HYFS], other sections and keys are kept in order, comment lines are dropped, blanks
// around "=" are trimmed ("  A  =  1" becomes "A=1"), and each section ends in a blank line.
TEST_F(ServiceSettingsTest, WriteSettingsUpdatesAnExistingFile) {
  static const struct {
    const char* what;
    const char* before;
    THYFSConfigRecord record;
    const char* after;  // after the byte-order mark
  } kCases[] = {
      {"ports 0 and -1 keep the stored ports; an empty password keeps the hash",
       "[HYFS]\nHYMS_Port=1234\nHYFS_Port=4321\nLocalHash=OLD\n", Record("", 0, "", -1),
       "[HYFS]\nHYMS_Port=1234\nHYFS_Port=4321\nLocalHash=OLD\n"
       "HYMS_Hostname=\n\n"},
      {"ResetPasswordToBlank removes the password", "[HYFS]\nHYMS_Port=1234\nLocalHash=OLD\nHYFS_Port=4321\n",
       Record("h", 0, "", 0, /*aReset=*/true),
       "[HYFS]\nHYMS_Port=1234\nLocalHash=\nHYFS_Port=4321\nHYMS_Hostname=h\n\n"},
      {"keys of another case are replaced where they stand", "[hyfs]\nlocalhash=OLD\nhyms_port=1\n",
       Record("h", 2, "NEW", 0), "[hyfs]\nlocalhash=NEW\nhyms_port=2\nHYMS_Hostname=h\n\n"},
      {"other sections and keys stay, comments go",
       "; settings\n[Keys]\nTransferKey=00FF\n[HYFS]\n; note\nMarkerFile=/m\n"
       "HYMS_Hostname=old\n[Extra]\n  A  =  1\n",
       Record("new", 9100, "", 0),
       "[Keys]\nTransferKey=00FF\n\n[HYFS]\nMarkerFile=/m\nHYMS_Hostname=new\n"
       "HYMS_Port=9100\n\n[Extra]\nA=1\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PutSettingsFile(c.before);
    EXPECT_TRUE(WriteSettings(c.record));
    EXPECT_EQ(ReadBytes(SettingsFile()), kBom + c.after);
  }
}

// Blanks at the edges of a host are not refused: they are written as given, and a read trims them,
// so " myhost " comes back as "myhost".
TEST_F(ServiceSettingsTest, AHostWithBlanksAtItsEdgesIsSavedWithThePassword) {
  PutSettingsFile("[HYFS]\nHYMS_Hostname=old\n");
  EXPECT_TRUE(WriteSettings(Record(" myhost ", 8100, "ABC", 8080)));
  EXPECT_EQ(ReadBytes(SettingsFile()),
            kBom + "[HYFS]\nHYMS_Hostname= myhost \nHYMS_Port=8100\nHYFS_Port=8080\nLocalHash=ABC\n\n");
  EXPECT_EQ(ReadSettings(), Record("myhost", 8100, "ABC", 8080));
}

// Each host holds a line break, a tab or another control character that could start a new key or
// disturb a terminal; both writers refuse it before touching the file.
TEST_F(ServiceSettingsTest, AValueThatWouldChangeOtherKeysIsRefusedAndTheFileStays) {
  static const char* const kHosts[] = {
      "evil\nLocalHash=", "evil\rHYFS_Port=1", "a\tb", "a\x01", "\x1B[2J", "a\x7F",
  };
  const std::string original = "; kept as it is\n[HYFS]\nHYMS_Hostname=old\nLocalHash=OLD\n";
  for (const char* host : kHosts) {
    SCOPED_TRACE(host);
    // The original keeps a comment line that any successful write would drop, so an unchanged file
    // proves that nothing was written.
    PutSettingsFile(original);
    try {
      WriteSettings(Record(host, 9100, "NEW", 9090, /*aReset=*/true));
      ADD_FAILURE() << "no failure raised";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), kWriteFailed);
    }
    EXPECT_EQ(ReadBytes(SettingsFile()), original);
    // The same values are refused as a marker path, and the file still stays as it was.
    EXPECT_THROW(WriteRansomSettings(host, "AB"), Exception);
    EXPECT_EQ(ReadBytes(SettingsFile()), original);
  }
}

// A file without a mark, or an empty one, is written back as UTF-8 with kBom; UTF-16 files are
// written back in their own byte order behind their own mark.
TEST_F(ServiceSettingsTest, WritesBackInTheEncodingItRead) {
  const auto le = [](const char* s) { return Utf16Ascii(s, false); };
  const auto be = [](const char* s) { return Utf16Ascii(s, true); };
  // Not static: the table is built from the local helpers above.
  const struct {
    std::string before;
    std::string after;
  } kCases[] = {
      {"[HYFS]\n", kBom + "[HYFS]\nHYMS_Hostname=h\n\n"},
      {"", kBom + "[HYFS]\nHYMS_Hostname=h\n\n"},
      {kBom + "[HYFS]\n", kBom + "[HYFS]\nHYMS_Hostname=h\n\n"},
      {kLEBom + le("[HYFS]\n"), kLEBom + le("[HYFS]\nHYMS_Hostname=h\n\n")},
      {kBEBom + be("[HYFS]\n"), kBEBom + be("[HYFS]\nHYMS_Hostname=h\n\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after);
    PutSettingsFile(c.before);
    // Ports of 0 and an empty hash without reset write only the host, so each expected file holds
    // just the header and HYMS_Hostname.
    EXPECT_TRUE(WriteSettings(Record("h", 0, "", 0)));
    EXPECT_EQ(ReadBytes(SettingsFile()), c.after);
  }
}

// A MarkerFile in another section is not the store's: the first read still clears both outputs to
// empty.
TEST_F(ServiceSettingsTest, RansomSettingsRoundTripBesideTheSettings) {
  PutSettingsFile("[HYFS]\nHYMS_Hostname=h\n[Other]\nMarkerFile=elsewhere\n");
  std::string marker = "stale", hash = "stale";
  ReadRansomSettings(marker, hash);
  EXPECT_EQ(marker, "");
  EXPECT_EQ(hash, "");

  static const struct {
    const char* marker;
    const char* hash;
  } kCases[] = {
      {"/Users/caf\xC3\xA9/.marker 1.bin", "0123456789ABCDEF0123456789ABCDEF"},
      {"", ""},  // switching detection off stores both keys empty
  };
  // A non-ASCII path with a space round-trips unchanged, and writing empty values clears both;
  // after each write the host written by WriteSettings is still there.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.marker);
    EXPECT_TRUE(WriteRansomSettings(c.marker, c.hash));
    ReadRansomSettings(marker, hash);
    EXPECT_EQ(marker, c.marker);
    EXPECT_EQ(hash, c.hash);
    EXPECT_EQ(ReadSettings().HYMS_Address, "h");
  }
  // The marker keys are appended to [HYFS] after the host, and the [Other] section with its own
  // MarkerFile stays as it was.
  EXPECT_EQ(ReadBytes(SettingsFile()), kBom +
                                           "[HYFS]\nHYMS_Hostname=h\nMarkerFile=\nMarkerFileHash=\n\n"
                                           "[Other]\nMarkerFile=elsewhere\n\n");

  // Each writer keeps the other's keys.
  EXPECT_TRUE(WriteSettings(Record("h2", 1, "", 2)));
  EXPECT_TRUE(WriteRansomSettings("/m", "AB"));
  EXPECT_EQ(ReadSettings(), Record("h2", 1, "", 2));
}

// The failure setups and operations shared by the tests that loop over them.
enum class TSetup { IniIsFolder, IniUndecodable, SharedIsFile, IniIsLink };
enum class TOperation { Read, Write, ReadRansom, WriteRansom };

// A folder and a file the store makes get the administrators' group and
// their full modes, whatever the umask; without the group, root's alone. A
// parent that exists already keeps its mode.
TEST_F(ServiceSettingsTest, MadeFolderAndFileGetTheAdministratorsModesWhateverTheUmask) {
  // The group column sets HYFS_ADMIN_GROUP; the mode columns are what the store must produce for
  // the folder it makes and for the file.
  static const struct {
    const char* Group;
    mode_t Umask;
    int FolderMode;
    int FileMode;
    bool TestGroup;  // folder and file are of kTestGroup
  } kCases[] = {
      {test::kTestGroup, 077, 02770, 0660, true},
      {test::kTestGroup, 0, 02770, 0660, true},
      {test::kNoGroup, 0, 0700, 0600, false},
      {test::kNoGroup, 077, 0700, 0600, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Group) + " umask " + std::to_string(c.Umask));
    const test::TTempFolder root;
    const test::TScopedEnv shared("HYFS_SHARED_FOLDER", root.Path().c_str());
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", c.Group);
    const test::TScopedUmask umask(c.Umask);
    // mkdir applies the umask, so chmod sets 0750 exactly; the check below then shows that the
    // store left this existing parent alone.
    ASSERT_EQ(::mkdir((root.Path() + "/Kestrova").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((root.Path() + "/Kestrova").c_str(), 0750), 0);
    const std::string folder = root.Path() + "/Kestrova/HYFS";
    const std::string file = folder + "/HYFS.ini";

    // A ransom write is the first operation here, so it must make the folder and file with the
    // full modes too, not only WriteSettings.
    EXPECT_TRUE(WriteRansomSettings("/m", "AB"));
    EXPECT_EQ(ModeOf(root.Path() + "/Kestrova"), 0750);
    EXPECT_EQ(ModeOf(folder), c.FolderMode);
    EXPECT_EQ(ModeOf(file), c.FileMode);
    // With the group, the folder is 02770 and the file 0660 even under umask 077; the set-group-ID
    // bit makes entries created in it take its group.
    EXPECT_EQ(test::GroupOf(folder) == static_cast<long>(test::TestGroupId()), c.TestGroup);
    EXPECT_EQ(test::GroupOf(file) == static_cast<long>(test::TestGroupId()), c.TestGroup);

    // Each save makes a new file, with the full mode again.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(WriteSettings(Record("h", 0, "", 0)));
    EXPECT_EQ(ModeOf(file), c.FileMode);
    // Only the file itself is in the folder: no temporary file was left.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"HYFS.ini"});
  }
}

// What the store finds looser than the administrators' modes (an earlier
// release made the folder 0777 and the file 0666) is tightened by any
// operation, a read too; what is closer stays closed. An entry of root's
// own takes the administrators' group; another user's keeps its group and
// counts as not of the group.
TEST_F(ServiceSettingsTest, FoundFolderAndFileAreTightenedNeverLoosened) {
  // chown to another owner needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "sets owners and groups: runs as root";
  constexpr uid_t kOther = 12345;
  // Traced cases: a folder 0750 with the group becomes 02750 (group bits added as found, never
  // widened); an owner kOther's file 0666 in a sticky 01777 folder becomes 0600 and keeps its
  // group; 06777 and 04766 lose their set-ID bits; 0500 and 0400 are left closer than the
  // defaults.
  static const struct {
    const char* Group;
    mode_t Folder;
    mode_t File;
    uid_t FileOwner;  // the file's owner and group
    int FolderMode;
    int FileMode;
    bool TestGroup;  // the folder is of kTestGroup afterwards
  } kCases[] = {
      {test::kTestGroup, 0777, 0666, 0, 02770, 0660, true}, {test::kTestGroup, 0750, 0640, 0, 02750, 0640, true},
      {test::kTestGroup, 0700, 0600, 0, 02700, 0600, true}, {test::kTestGroup, 01777, 0666, kOther, 02770, 0600, true},
      {test::kNoGroup, 0777, 0666, 0, 0700, 0600, false},   {test::kNoGroup, 0751, 0604, 0, 0700, 0600, false},
      {test::kNoGroup, 06777, 04766, 0, 0700, 0600, false}, {test::kNoGroup, 0500, 0400, 0, 0500, 0400, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Group) + " " + std::to_string(c.Folder) + " " + std::to_string(c.File));
    const test::TTempFolder root;
    const test::TScopedEnv shared("HYFS_SHARED_FOLDER", root.Path().c_str());
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", c.Group);
    const std::string folder = root.Path() + "/Kestrova/HYFS";
    const std::string file = folder + "/HYFS.ini";
    std::filesystem::create_directories(folder);
    WriteBytes(file, "[HYFS]\nHYMS_Hostname=found\n");
    // The same number serves as owner and group, so a root-owned file starts in group 0 and
    // kOther's file in group kOther.
    ASSERT_EQ(::chown(file.c_str(), c.FileOwner, c.FileOwner), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.File), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.Folder), 0);
    // Its parent too, as an earlier release made it: whoever may write there
    // could swap the settings folder.
    ASSERT_EQ(::chmod((root.Path() + "/Kestrova").c_str(), 0777), 0);

    // A plain read must do all the tightening, including the parent folder going from 0777 to
    // 0755.
    EXPECT_EQ(ReadSettings().HYMS_Address, "found");
    EXPECT_EQ(ModeOf(root.Path() + "/Kestrova"), 0755);
    EXPECT_EQ(ModeOf(folder), c.FolderMode);
    EXPECT_EQ(ModeOf(file), c.FileMode);
    EXPECT_EQ(test::GroupOf(folder) == static_cast<long>(test::TestGroupId()), c.TestGroup);
    // A file root owns takes the test group when there is one; kOther's file keeps group kOther
    // either way.
    const gid_t fileGroup = c.FileOwner == 0 && c.TestGroup ? test::TestGroupId() : c.FileOwner;
    EXPECT_EQ(test::GroupOf(file), static_cast<long>(fileGroup));
  }
}

// A link or another user's folder on the settings folder's path could hand
// the store someone else's settings, or let them take its files: every
// operation fails with its message, and nothing behind changes.
TEST_F(ServiceSettingsTest, LinksAndOtherUsersFoldersOnThePathAreRefused) {
  // Making a folder belong to another user needs chown, so this runs as root only.
  if (::geteuid() != 0) GTEST_SKIP() << "sets owners: runs as root";
  constexpr uid_t kOther = 12345;
  static const struct {
    const char* What;
    std::function<void(const std::string& aRoot, const std::string& aElsewhere)> Plant;
  } kCases[] = {
      {"Kestrova is a link", [](auto& r, auto& e) { std::filesystem::create_symlink(e, r + "/Kestrova"); }},
      {"HYFS is a link",
       [](auto& r, auto& e) {
         std::filesystem::create_directory(r + "/Kestrova");
         std::filesystem::create_symlink(e + "/HYFS", r + "/Kestrova/HYFS");
       }},
      {"HYFS is another user's",
       [](auto& r, auto&) {
         std::filesystem::create_directories(r + "/Kestrova/HYFS");
         ASSERT_EQ(::chown((r + "/Kestrova/HYFS").c_str(), kOther, kOther), 0);
       }},
      {"Kestrova is another user's",
       [](auto& r, auto&) {
         std::filesystem::create_directories(r + "/Kestrova/HYFS");
         ASSERT_EQ(::chown((r + "/Kestrova").c_str(), kOther, kOther), 0);
       }},
      {"Kestrova is a file", [](auto& r, auto&) { WriteBytes(r + "/Kestrova", "x"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.What);
    const test::TTempFolder root;
    const test::TTempFolder elsewhere;
    const test::TScopedEnv shared("HYFS_SHARED_FOLDER", root.Path().c_str());
    // The planted file and its folder are world-writable and hold a marked hash, so a read, write,
    // chmod or lock through any link on the path would show in the checks below.
    std::filesystem::create_directory(elsewhere.Path() + "/HYFS");
    const std::string planted = elsewhere.Path() + "/HYFS/HYFS.ini";
    WriteBytes(planted, "[HYFS]\nLocalHash=PLANTED\n");
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((elsewhere.Path() + "/HYFS").c_str(), 0777), 0);
    c.Plant(root.Path(), elsewhere.Path());

    // Reading and writing both run against each planted path, and each must raise its own message.
    for (const TOperation operation : {TOperation::Read, TOperation::Write}) {
      try {
        if (operation == TOperation::Read) ReadSettings();
        else WriteSettings(Record("h", 1, "X", 2));
        ADD_FAILURE() << "no failure raised";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), operation == TOperation::Read ? kReadFailed : kWriteFailed);
      }
    }
    // The lock file under the same path must be refused too, and must not appear in the planted
    // folder.
    const TLockFileOpen lock = OpenLockFile(LockFilePath());
    EXPECT_FALSE(lock.Fd.Valid());
    EXPECT_EQ(ReadBytes(planted), "[HYFS]\nLocalHash=PLANTED\n");
    EXPECT_EQ(ModeOf(planted), 0666);
    EXPECT_EQ(ModeOf(elsewhere.Path() + "/HYFS"), 0777);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "/HYFS/HYFS.lockfile"));
  }
}

// The lock file: made with the administrators' mode, a looser one found
// there tightened and a closer one left so, and on a computer where the
// settings folder does not exist yet (the service's first start) the folder
// is made first, so that the lock is held from the first start on.
TEST_F(ServiceSettingsTest, LockFileModesAndTheFirstStart) {
  // Found is -1 for a settings folder without a lock file, 0 for no settings folder at all, and
  // otherwise the mode of a lock file already there.
  static const struct {
    const char* Group;
    int Found;  // -1: nothing there, 0: no settings folder either
    int FolderMode;
    int Mode;
  } kCases[] = {
      {test::kTestGroup, 0, 02770, 0660}, {test::kNoGroup, 0, 0700, 0600},       {test::kTestGroup, -1, 02770, 0660},
      {test::kNoGroup, -1, 0700, 0600},   {test::kTestGroup, 0666, 02770, 0660}, {test::kNoGroup, 0666, 0700, 0600},
      {test::kNoGroup, 0400, 0700, 0400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Group) + " " + std::to_string(c.Found));
    const test::TTempFolder root;
    const test::TScopedEnv shared("HYFS_SHARED_FOLDER", root.Path().c_str());
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", c.Group);
    const test::TScopedUmask umask(077);
    const std::string folder = root.Path() + "/Kestrova/HYFS";
    // A found folder is made 0777, so the expected 02770 or 0700 shows it was tightened when the
    // lock file was opened.
    if (c.Found != 0) {
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);  // as an earlier release made it
    }
    if (c.Found > 0) {
      WriteBytes(LockFilePath(), "");
      ASSERT_EQ(::chmod(LockFilePath().c_str(), static_cast<mode_t>(c.Found)), 0);
    }
    // The first open must succeed, and NotRegular stays false because the path is an ordinary
    // file.
    const TLockFileOpen first = OpenLockFile(LockFilePath());
    EXPECT_TRUE(first.Fd.Valid());
    EXPECT_FALSE(first.NotRegular);
    EXPECT_EQ(ModeOf(folder), c.FolderMode);
    EXPECT_EQ(ModeOf(LockFilePath()), c.Mode);
    // A second open description, as another process's, does not get it.
    const TLockFileOpen second = OpenLockFile(LockFilePath());
    EXPECT_FALSE(second.Fd.Valid());
    EXPECT_FALSE(second.NotRegular);
  }
}

// Every setup is tried with every operation; a case with a null message must not raise at all.
TEST_F(ServiceSettingsTest, FailuresRaiseTheirMessages) {
  static const struct {
    TSetup setup;
    TOperation operation;
    const char* message;  // nullptr: no failure
  } kCases[] = {
      {TSetup::IniIsFolder, TOperation::Read, kReadFailed},
      {TSetup::IniIsFolder, TOperation::Write, kWriteFailed},
      {TSetup::IniIsFolder, TOperation::ReadRansom, kReadRansomFailed},
      {TSetup::IniIsFolder, TOperation::WriteRansom, kWriteRansomFailed},
      {TSetup::IniUndecodable, TOperation::Read, kReadFailed},
      {TSetup::IniUndecodable, TOperation::Write, kWriteFailed},
      {TSetup::IniUndecodable, TOperation::ReadRansom, kReadRansomFailed},
      {TSetup::IniUndecodable, TOperation::WriteRansom, kWriteRansomFailed},
      // The folder cannot be made: reads give defaults, writes fail at the save.
      {TSetup::SharedIsFile, TOperation::Read, nullptr},
      {TSetup::SharedIsFile, TOperation::Write, kWriteFailed},
      {TSetup::SharedIsFile, TOperation::ReadRansom, nullptr},
      {TSetup::SharedIsFile, TOperation::WriteRansom, kWriteRansomFailed},
      // Any local user may plant a link in the folder: it is neither read
      // nor written through, nor replaced.
      {TSetup::IniIsLink, TOperation::Read, kReadFailed},
      {TSetup::IniIsLink, TOperation::Write, kWriteFailed},
      {TSetup::IniIsLink, TOperation::ReadRansom, kReadRansomFailed},
      {TSetup::IniIsLink, TOperation::WriteRansom, kWriteRansomFailed},
  };
  for (const auto& c : kCases) {
    // The trace shows setup times ten plus operation: IniIsLink with WriteRansom is 33.
    SCOPED_TRACE(static_cast<int>(c.setup) * 10 + static_cast<int>(c.operation));
    const test::TTempFolder root;
    std::string shared = root.Path();
    const std::string folder = shared + "/Kestrova/HYFS/";
    switch (c.setup) {
      case TSetup::IniIsFolder:
        std::filesystem::create_directories(folder + "HYFS.ini");
        break;
      case TSetup::IniUndecodable:
        std::filesystem::create_directories(folder);
        // An odd number of bytes after the UTF-16 mark cannot be whole 16-bit units, so the file
        // cannot be decoded.
        WriteBytes(folder + "HYFS.ini", kLEBom + std::string("[\0H", 3));  // odd length
        break;
      case TSetup::SharedIsFile:
        // The shared folder path is a regular file, so no settings folder can be made under it.
        shared += "/plain";
        WriteBytes(shared, "not a folder");
        break;
      case TSetup::IniIsLink:
        std::filesystem::create_directories(folder);
        WriteBytes(root.Path() + "/elsewhere.ini", "[HYFS]\nHYFS_Port=1\nMarkerFile=/x\n");
        std::filesystem::create_symlink(root.Path() + "/elsewhere.ini", folder + "HYFS.ini");
        break;
    }
    const test::TScopedEnv env("HYFS_SHARED_FOLDER", shared.c_str());
    // Only the undecodable file is read back afterwards, so only its bytes are kept.
    const std::string before = c.setup == TSetup::IniUndecodable ? ReadBytes(folder + "HYFS.ini") : "";

    std::string marker = "stale", hash = "stale";
    try {
      switch (c.operation) {
        case TOperation::Read:
          // Reached only when the read does not raise, which these cases expect only for
          // SharedIsFile: the answer must then be the defaults.
          EXPECT_EQ(ReadSettings(), Record("", 8100, "", 8080));
          break;
        case TOperation::Write:
          WriteSettings(Record("h", 1, "X", 2));
          break;
        case TOperation::ReadRansom:
          ReadRansomSettings(marker, hash);
          EXPECT_EQ(marker + hash, "");
          break;
        case TOperation::WriteRansom:
          WriteRansomSettings("/m", "AB");
          break;
      }
      // Reached only when nothing was raised, so a non-null message here means a failure went
      // unreported.
      EXPECT_EQ(c.message, nullptr) << "no failure raised";
    } catch (const Exception& e) {
      ASSERT_NE(c.message, nullptr) << "unexpected failure: " << e.what();
      EXPECT_EQ(e.Message(), c.message);
      // The exact type is checked, so a subclass of Exception raised by the store fails even with
      // the right message.
      EXPECT_EQ(typeid(e), typeid(Exception));
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
    if (c.setup == TSetup::IniUndecodable) {
      EXPECT_EQ(ReadBytes(folder + "HYFS.ini"), before) << "a failed write changed the file";
    }
    // The link stays a link and its target keeps its bytes: the store neither wrote through it nor
    // replaced it.
    if (c.setup == TSetup::IniIsLink) {
      EXPECT_EQ(ReadBytes(root.Path() + "/elsewhere.ini"), "[HYFS]\nHYFS_Port=1\nMarkerFile=/x\n");
      EXPECT_TRUE(std::filesystem::is_symlink(folder + "HYFS.ini"));
    }
  }

  // No failure left the lock held: another thread can still take it.
  std::promise<void> done;
  // Were the settings lock still held by this thread after a failure, this thread would block
  // here; the ten-second wait keeps the test from hanging.
  std::thread other([&done] {
    std::lock_guard<TFixedCriticalSection> guard(SettingsLock());
    done.set_value();
  });
  // On timeout the thread is detached rather than joined, since joining a thread that cannot take
  // the lock would never return.
  const bool taken = done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(taken) << "SettingsLock is still held";
  if (taken) other.join();
  else other.detach();
}

// Fixed inputs pin the output of HashPassword: 32 uppercase hexadecimal digits, and an empty
// password gives an empty hash, not a digest.
TEST_F(ServiceSettingsTest, HashPasswordMatchesKnownDigests) {
  static const struct {
    const char* password;
    const char* hash;
  } kCases[] = {
      {"", ""},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(HashPassword(c.password), c.hash);
  }
}

// The password is hashed as one byte per UTF-16 unit, and a unit above 0x7F or a byte that is not
// UTF-8 counts as "?": "é" and "€" are one unit each, a character outside the basic plane is two,
// and 0x7F itself is kept.
TEST_F(ServiceSettingsTest, HashPasswordTakesOneBytePerUtf16Unit) {
  static const struct {
    const char* password;
    const char* sameAs;
  } kCases[] = {
      {"\xC3\xA9", "?"},  // é: one unit
      {"caf\xC3\xA9!", "caf?!"},
      {"\xE2\x82\xAC", "?"},           // €: three UTF-8 bytes, one unit
      {"x\xF0\x9F\x98\x80y", "x??y"},  // outside the basic plane: two units
      {"\x7F", "\x7F"},
      {"a\xFF"
       "b",
       "a?b"},  // a byte that is not UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sameAs);
    const std::string hash = HashPassword(c.password);
    EXPECT_EQ(hash, HashPassword(c.sameAs));
    EXPECT_EQ(hash.size(), 32u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
}

// SettingsLock answers one object on every call, a holder may take it again, and another thread
// waits until every acquisition is released.
TEST_F(ServiceSettingsTest, SettingsLockIsOneRecursiveLock) {
  TFixedCriticalSection& lock = SettingsLock();
  EXPECT_EQ(&lock, &SettingsLock());

  std::atomic<bool> entered{false};
  lock.Acquire();
  lock.Acquire();
  // A holder may use the store: it takes the lock once more.
  EXPECT_TRUE(WriteSettings(Record("held", 0, "", 0)));
  EXPECT_EQ(ReadSettings().HYMS_Address, "held");
  std::thread other([&entered] {
    SettingsLock().Acquire();
    entered = true;
    SettingsLock().Release();
  });
  // One release of two leaves the lock held, so the other thread must still be waiting after the
  // pause.
  lock.Release();
  // The pause gives the other thread time to try; it cannot make a held lock look free, only miss
  // a wrong entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "taken while still held once";
  // The last release frees the lock, so the other thread can enter and the join below returns.
  lock.Release();
  other.join();
  EXPECT_TRUE(entered);
}

// Both kinds of writer run at once with readers, one of which reads the file
// as the other program would: without the lock and with a parser of its own.
// Writer w writes its versions n = 1..kWrites in order, and every value
// names (w, n), so a reader can tell a torn file (missing keys, values of
// different versions side by side) and a lost update (a version older than
// one it saw before).
TEST_F(ServiceSettingsTest, ConcurrentWritersNeitherTearNorLoseKeys) {
  // kWriters threads write settings and as many write ransom keys, kWrites versions each, while
  // four readers check every state they see.
  constexpr int kWriters = 2;
  constexpr int kWrites = 40;

  std::mutex errorsMutex;
  std::vector<std::string> errors;
  const auto fail = [&](const std::string& aError) {
    std::lock_guard<std::mutex> guard(errorsMutex);
    // At most twenty errors are kept, so a broken store does not flood the report with one message
    // per read.
    if (errors.size() < 20) errors.push_back(aError);
  };

  // Version n of writer w has host "s<w>-<n>", HYMS_Port 1000+n, hash "P<w>-<n>" and HYFS_Port
  // 2000+n; writer 1's seventh is "s1-7", 1007, "P1-7", 2007.
  const auto settingsFor = [](int w, int n) {
    return Record("s" + std::to_string(w) + "-" + std::to_string(n), 1000 + n,
                  "P" + std::to_string(w) + "-" + std::to_string(n), 2000 + n);
  };
  const auto markerFor = [](int w, int n) { return "m" + std::to_string(w) + "-" + std::to_string(n); };
  const auto markerHashFor = [](int w, int n) { return "h" + std::to_string(w) + "-" + std::to_string(n); };

  // Tracks the newest version seen of each writer by one reader.
  struct TVersions {
    int settings[kWriters] = {};
    int markers[kWriters] = {};
  };
  // "%*c" skips the tag letter and the two numbers follow: "s1-7" gives w 1 and n 7; the tag must
  // match and w must name a writer, or the value counts as torn.
  const auto parse = [](const std::string& aValue, char aTag, int& w, int& n) {
    return std::sscanf(aValue.c_str(), "%*c%d-%d", &w, &n) == 2 && !aValue.empty() && aValue[0] == aTag && w >= 0 &&
           w < kWriters;
  };
  // The whole record must equal what that one version writes, so a host of one version beside
  // ports or a hash of another fails the comparison.
  const auto checkSettings = [&](const THYFSConfigRecord& r, TVersions& seen) {
    int w, n;
    if (!parse(r.HYMS_Address, 's', w, n) || !(r == settingsFor(w, n)))
      return fail("torn settings: " + r.HYMS_Address + " " + r.LocalPassword);
    // Versions are compared per writer: seeing n below the newest already seen from the same
    // writer means an update was lost.
    if (n < seen.settings[w]) return fail("settings went back to " + r.HYMS_Address);
    seen.settings[w] = n;
  };
  const auto checkMarker = [&](const std::string& m, const std::string& h, TVersions& seen) {
    int w, n;
    if (!parse(m, 'm', w, n) || h != markerHashFor(w, n)) return fail("torn marker: " + m + " " + h);
    if (n < seen.markers[w]) return fail("marker went back to " + m);
    seen.markers[w] = n;
  };

  // Seeding version 0 of writer 0 of both kinds means the file holds all six keys before any
  // reader starts, as the raw readers require.
  ASSERT_TRUE(WriteSettings(settingsFor(0, 0)));
  ASSERT_TRUE(WriteRansomSettings(markerFor(0, 0), markerHashFor(0, 0)));

  // Counts both kinds of writer thread; each decrements once after its last write, and the readers
  // stop when it reaches zero.
  std::atomic<int> writersLeft{2 * kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 1; n <= kWrites; ++n) {
        try {
          WriteSettings(settingsFor(w, n));
        } catch (const std::exception& e) {
          fail(std::string("WriteSettings: ") + e.what());
        }
      }
      --writersLeft;
    });
    threads.emplace_back([&, w] {
      for (int n = 1; n <= kWrites; ++n) {
        try {
          WriteRansomSettings(markerFor(w, n), markerHashFor(w, n));
        } catch (const std::exception& e) {
          fail(std::string("WriteRansomSettings: ") + e.what());
        }
      }
      --writersLeft;
    });
  }
  // A bounded loop: until the writers are done, and at most kMaxReads times.
  constexpr int kMaxReads = 2000;
  threads.emplace_back([&] {
    TVersions seen;
    // Readers stop once every writer is done, or after kMaxReads rounds so a stalled writer cannot
    // keep them spinning forever.
    for (int i = 0; i < kMaxReads && writersLeft > 0; ++i) {
      try {
        checkSettings(ReadSettings(), seen);
      } catch (const std::exception& e) {
        fail(std::string("ReadSettings: ") + e.what());
      }
    }
  });
  threads.emplace_back([&] {
    TVersions seen;
    for (int i = 0; i < kMaxReads && writersLeft > 0; ++i) {
      try {
        std::string m, h;
        ReadRansomSettings(m, h);
        checkMarker(m, h, seen);
      } catch (const std::exception& e) {
        fail(std::string("ReadRansomSettings: ") + e.what());
      }
    }
  });
  const std::string path = SettingsFile();
  // The other program's view: whole file, all six keys, one version each.
  const auto checkRawFile = [&](const std::string& bytes, TVersions& seen) {
    // A file caught in the middle of a write would lack its header or its closing blank line;
    // either is reported as torn.
    if (!bytes.starts_with(kBom + "[HYFS]\n") || !bytes.ends_with("\n\n")) return fail("torn file: " + bytes);
    std::map<std::string, std::string> keys;
    // Parsing starts after the mark and the seven bytes of "[HYFS]\n".
    size_t start = kBom.size() + 7;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = bytes.substr(start, end - start);
      const size_t equals = line.find('=');
      if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The six keys are the host, the two ports, the hash and the two marker keys; a count other
    // than six means one writer dropped the other's keys.
    if (keys.size() != 6) return fail("keys missing from: " + bytes);
    THYFSConfigRecord record = Record(keys["HYMS_Hostname"], 0, keys["LocalHash"], 0);
    // stoi raises on a value that is not a number; the reader's catch reports it as a failed raw
    // read.
    record.HYMS_Port = std::stoi(keys["HYMS_Port"]);
    record.HYFS_Port = std::stoi(keys["HYFS_Port"]);
    checkSettings(record, seen);
    checkMarker(keys["MarkerFile"], keys["MarkerFileHash"], seen);
  };
  // Two raw readers read the bytes without the lock, so only a file replaced whole can pass them
  // every time.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      TVersions seen;
      for (int i = 0; i < kMaxReads && writersLeft > 0; ++i) {
        try {
          checkRawFile(ReadBytes(path), seen);
        } catch (const std::exception& e) {
          fail(std::string("raw read: ") + e.what());
        }
      }
    });
  }
  // Failures are reported after every thread has joined, from the test's own thread.
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) ADD_FAILURE() << error;

  // The file holds the last write of each kind, whichever writer made it.
  const THYFSConfigRecord last = ReadSettings();
  // Both writers of a kind end at kWrites, and whichever finished last left its own version.
  EXPECT_TRUE(last == settingsFor(0, kWrites) || last == settingsFor(1, kWrites)) << last.HYMS_Address;
  std::string marker, hash;
  ReadRansomSettings(marker, hash);
  EXPECT_TRUE(marker == markerFor(0, kWrites) || marker == markerFor(1, kWrites)) << marker;
  // The hash belongs to the same version as the marker: "m1-40" must come with "h1-40".
  EXPECT_EQ(hash, "h" + marker.substr(1));
}

}  // namespace
}  // namespace hyfs
