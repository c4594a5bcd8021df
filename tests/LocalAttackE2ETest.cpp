// Attacks on the real service through its files and paths: another local
// user reading or changing the settings folder, what someone plants there at
// the names of the lock file and the settings file, and peer paths that would
// make a file operation act on another file than the one named.
//
// The victims are files of another owner (uid kOtherUser when the tests run
// as root, as they do in CI) with mode 0600: whatever the service does, they
// keep their bytes, mode and owner. The local users are "nobody" with no
// group at all, and "nobody" as a member of the administrators' group (here
// kTestGroup, named through HYFS_ADMIN_GROUP, so that the computer's groups
// are never changed).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "settings/IniFile.h"
#include "settings/LockFile.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/FileBytes.h"
#include "tests/RawSocket.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"
#include "tests/TransferClient.h"

extern char** environ;

namespace hyfs {
namespace {

using test::Logon;
using test::NewClient;
using test::ReadFile;
using test::ValueText;
using test::WriteFile;

using namespace std::chrono_literals;
using test::Eventually;
using test::LockHeldElsewhere;
using test::TServiceProcess;
using test::TServiceSandbox;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 12345;
using test::kStartLines;
const std::string kNulRefused = "The path contains a NUL character (EInOutArgumentException)";

// What a victim file must keep.
struct TFileState {
  std::string Bytes;
  mode_t Mode = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
  friend bool operator==(const TFileState&, const TFileState&) = default;
};

std::ostream& operator<<(std::ostream& aOut, const TFileState& aState) {
  return aOut << "\"" << aState.Bytes << "\" mode " << std::oct << aState.Mode << std::dec << " owner " << aState.Owner
              << ":" << aState.Group;
}

TFileState StateOf(const std::string& aPath) {
  TFileState state;
  struct stat status;
  if (::lstat(aPath.c_str(), &status) != 0) return state;
  state.Bytes = ReadFile(aPath);
  state.Mode = status.st_mode;
  state.Owner = status.st_uid;
  state.Group = status.st_gid;
  return state;
}

// A file of another user that only its owner may read or write.
TFileState MakeVictim(const std::string& aPath, const std::string& aBytes) {
  WriteFile(aPath, aBytes);
  EXPECT_EQ(::chmod(aPath.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(aPath.c_str(), kOtherUser, kOtherUser), 0);
  }
  return StateOf(aPath);
}

bool IsLinkTo(const std::string& aLink, const std::string& aTarget) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(aLink, error)) && fs::read_symlink(aLink, error) == aTarget;
}

bool Connects(uint16_t aPort) {
  try {
    test::TRawSocket socket(aPort);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs aCommand with /bin/sh as user nobody (group nogroup) in no other
// group, or (aMember) with kTestGroup as its one other group, as a member of
// the administrators' group; answers its exit status, -1 when it did not
// exit.
int ShellAs(bool aMember, const std::string& aCommand) {
  std::vector<std::string> words = {"/usr/bin/setpriv",
                                    "--reuid=nobody",
                                    "--regid=nogroup",
                                    aMember ? "--groups=" + std::to_string(test::TestGroupId()) : "--clear-groups",
                                    "/bin/sh",
                                    "-c",
                                    aCommand};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs aBody in a forked child as user nobody with kTestGroup as its one
// other group, as an administrator's control app runs; true when aBody
// returned without throwing. Only while this process has no other thread
// (before a service is started): the child of a process with threads must
// not allocate.
bool AsMember(const std::function<void()>& aBody) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return false;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const gid_t groups[] = {test::TestGroupId()};
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
    try {
      aBody();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Logs on to the service at aPort with the local password aPassword.
bool LogonWith(uint16_t aPort, const std::string& aPassword) {
  auto client = NewClient(aPort);
  TRtcFunctionInfo logon("logon");
  logon.Field("username").SetString("tester");
  logon.Field("password").SetWideString(aPassword);
  logon.Field("action").SetString("login");
  const TRtcValue reply = client->Call(logon);
  return reply.Type() == TRtcValueType::rtc_Boolean && reply.asBoolean();
}

std::vector<std::string> EntriesOf(const std::string& aFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(aFolder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LocalAttackE2ETest : public ::testing::Test {
 protected:
  std::string Folder() const { return FSandbox.SharedFolder() + "/files"; }
  std::string Ini() const { return FSandbox.SettingsFolder() + "HYFS.ini"; }

  void SetUp() override { fs::create_directories(Folder()); }

  std::unique_ptr<TServiceProcess> StartServing() {
    auto service = std::make_unique<TServiceProcess>(FSandbox);
    EXPECT_TRUE(service->WaitFor("\nListening ")) << service->Output();
    // The TCP transfer port opens after the "Listening" line.
    EXPECT_TRUE(Eventually([&] { return Connects(static_cast<uint16_t>(FSandbox.Port() + 1)); }));
    return service;
  }

  // SIGTERM stops the service in order, also one whose start failed.
  void ExpectOrderlyStop(TServiceProcess& aService) {
    ASSERT_EQ(::kill(aService.Pid(), SIGTERM), 0);
    ASSERT_TRUE(Eventually([&] { return !aService.Running(); })) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(aService.Status()) && WEXITSTATUS(aService.Status()) == 0) << aService.Status();
    const std::string errors = aService.ErrorOutput();
    EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
  }

  TServiceSandbox FSandbox;
};

// A link or another non-regular file at the lock file's name does not keep
// the service from serving: it runs without the lock and says so in one
// line naming the file, and nothing there or behind it changes.
TEST_F(LocalAttackE2ETest, PlantedLockFileLeavesTheServiceServingWithoutTheLock) {
  const std::string lockFile = FSandbox.LockFilePath();
  const std::string victim = FSandbox.SharedFolder() + "/victim";
  const std::string nowhere = FSandbox.SharedFolder() + "/made-by-nobody";
  static const struct {
    const char* What;
    std::function<void(const std::string& aLockFile, const std::string& aVictim, const std::string& aNowhere)> Plant;
    bool LinkToVictim;
  } kCases[] = {
      {"link to another user's file", [](auto& l, auto& v, auto&) { fs::create_symlink(v, l); }, true},
      {"dangling link", [](auto& l, auto&, auto& n) { fs::create_symlink(n, l); }, false},
      {"folder", [](auto& l, auto&, auto&) { fs::create_directory(l); }, false},
      {"named pipe", [](auto& l, auto&, auto&) { ASSERT_EQ(::mkfifo(l.c_str(), 0666), 0); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.What);
    fs::remove_all(lockFile);
    const TFileState before = MakeVictim(victim, "root:secret:0:0\n");
    c.Plant(lockFile, victim, nowhere);
    struct stat planted;
    ASSERT_EQ(::lstat(lockFile.c_str(), &planted), 0);

    auto service = StartServing();
    const std::string line = "Cannot use the lock file " + lockFile +
                             ": it is a symbolic link or not a regular file; serving without the lock\n";
    const std::string output = service->Output();
    EXPECT_EQ(output.substr(0, std::string(kStartLines).size() + line.size()), kStartLines + line) << output;
    auto client = NewClient(FSandbox.Port());
    EXPECT_TRUE(Logon(*client)) << "the service does not answer a logon";

    EXPECT_EQ(StateOf(victim), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "the link's target was created";
    struct stat after;
    ASSERT_EQ(::lstat(lockFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    if (c.LinkToVictim) {
      EXPECT_TRUE(IsLinkTo(lockFile, victim));
    }
    ExpectOrderlyStop(*service);
    EXPECT_EQ(StateOf(victim), before);
  }
}

// The settings folder holds the password hash and the service's keys. A
// local user who is not an administrator can neither read them, nor change a
// setting (once, such a user wrote its own password hash and logged on as
// administrator), nor put anything in the folder; a member of the
// administrators' group can do all three, and a settings file it writes
// stays the group's.
TEST_F(LocalAttackE2ETest, SettingsAreClosedToOtherUsersAndOpenToAdministrators) {
  if (::geteuid() != 0) GTEST_SKIP() << "acts as other users: runs as root";
  const test::TScopedEnv group("HYFS_ADMIN_GROUP", test::kTestGroup);
  const test::TScopedEnv shared("HYFS_SHARED_FOLDER", FSandbox.SharedFolder().c_str());
  const std::string folder = FSandbox.SettingsFolder();
  // Open to all, as "/Users/Shared" is; the settings folder is made by the
  // store, as at the first start.
  ASSERT_EQ(::chmod(FSandbox.SharedFolder().c_str(), 01777), 0);
  fs::remove_all(FSandbox.SharedFolder() + "/Kestrova");
  THYFSConfigRecord config;
  config.HYFS_Port = FSandbox.Port();
  config.LocalPassword = HashPassword("owner's");
  ASSERT_TRUE(WriteSettings(config));
  {
    // The keys the test's clients are given, as the service would have made.
    TIniFile ini(Ini());
    for (const test::TTestKey& key : test::kTestKeys) ini.WriteString("Keys", key.Name, key.Value);
    ini.UpdateFile();
  }
  // An administrator's control app sets the password.
  config.LocalPassword = HashPassword("member's");
  ASSERT_TRUE(AsMember([&] { WriteSettings(config); }));
  struct stat ini;
  ASSERT_EQ(::lstat(Ini().c_str(), &ini), 0);
  EXPECT_EQ(ini.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(ini.st_gid, test::TestGroupId());
  EXPECT_EQ(ini.st_mode & 07777, 0660u);

  auto service = StartServing();
  EXPECT_TRUE(LogonWith(FSandbox.Port(), "member's"));
  EXPECT_EQ(test::ModeOf(folder), 02770);
  EXPECT_EQ(test::GroupOf(folder), static_cast<long>(test::TestGroupId()));
  EXPECT_EQ(test::ModeOf(FSandbox.LockFilePath()), 0660);
  const std::string before = ReadFile(Ini());
  const std::vector<std::string> entries = EntriesOf(folder);
  // The logon above was kept in the journal of logons, the service's alone.
  EXPECT_EQ(entries, (std::vector<std::string>{"HYFS.ini", "HYFS.lockfile", "LogonNonces.dat"}));
  EXPECT_EQ(test::ModeOf(folder + "LogonNonces.dat"), 0600);

  const std::string ownHash = "[HYFS]\\nHYFS_Port=" + std::to_string(FSandbox.Port()) +
                              "\\nLocalHash=" + HashPassword("nobody's") + "\\n";
  const std::string mine = FSandbox.SharedFolder() + "/mine.ini";
  const struct {
    const char* What;
    std::string Command;
  } kAttacks[] = {
      {"read the settings", "cat '" + Ini() + "'"},
      {"list the folder", "ls '" + folder + "'"},
      {"write its own password hash", "printf '" + ownHash + "' > '" + Ini() + "'"},
      {"rename its own settings over them",
       "printf '" + ownHash + "' > '" + mine + "' && mv -f '" + mine + "' '" + Ini() + "'"},
      {"plant a file", "touch '" + folder + "planted'"},
      {"plant a link at the lock file's name", "ln -sf /etc/shadow '" + FSandbox.LockFilePath() + "'"},
      {"open the lock file", ": <> '" + FSandbox.LockFilePath() + "'"},
      {"open up the folder", "chmod 0777 '" + folder + "'"},
  };
  for (const auto& attack : kAttacks)
    EXPECT_NE(ShellAs(/*aMember=*/false, attack.Command + " 2>/dev/null"), 0) << attack.What;
  EXPECT_EQ(ReadFile(Ini()), before);
  EXPECT_EQ(EntriesOf(folder), entries);
  EXPECT_EQ(test::ModeOf(folder), 02770);
  EXPECT_FALSE(LogonWith(FSandbox.Port(), "nobody's"));
  EXPECT_TRUE(LogonWith(FSandbox.Port(), "member's"));

  // The same user as a member of the group.
  const std::string hash = HashPassword("member's");
  EXPECT_EQ(ShellAs(/*aMember=*/true, "grep -q 'LocalHash=" + hash + "' '" + Ini() + "'"), 0);
  EXPECT_EQ(ShellAs(/*aMember=*/true, ": <> '" + FSandbox.LockFilePath() + "'"), 0);
  EXPECT_EQ(ShellAs(/*aMember=*/true, "touch '" + folder + "planted' && rm '" + folder + "planted'"), 0);
  ExpectOrderlyStop(*service);
}

// A regular lock file that is there already is locked as it is: never
// emptied, and its mode changed only when the service created it.
TEST_F(LocalAttackE2ETest, LockFileOfAnotherOwnerIsLockedButNeitherEmptiedNorOpenedUp) {
  const TFileState before = MakeVictim(FSandbox.LockFilePath(), "someone else's\n");
  auto service = StartServing();
  EXPECT_TRUE(LockHeldElsewhere(FSandbox.LockFilePath()));
  EXPECT_EQ(StateOf(FSandbox.LockFilePath()), before);
  ExpectOrderlyStop(*service);
  EXPECT_FALSE(LockHeldElsewhere(FSandbox.LockFilePath()));
  EXPECT_EQ(StateOf(FSandbox.LockFilePath()), before);
}

// A link at the settings file's name is not read: settings behind it that
// would open a port are not used, and the start fails as for unreadable
// settings.
TEST_F(LocalAttackE2ETest, LinkAtTheSettingsFileIsNotReadAsSettings) {
  const std::string victim = FSandbox.SharedFolder() + "/victim.ini";
  const TFileState before = MakeVictim(victim, "[HYFS]\nHYFS_Port=" + std::to_string(FSandbox.Port()) + "\n");
  fs::remove(Ini());
  fs::create_symlink(victim, Ini());

  TServiceProcess service(FSandbox);
  // The failed start takes the lock file and releases it, says why and ends.
  const std::string line = "Failed to read Halcyra Vinto settings! " + Ini() +
                           ": a symbolic link, which is not followed\n";
  ASSERT_TRUE(service.WaitFor(line)) << service.Output();
  EXPECT_EQ(service.WaitForExit(), 1) << "wait status " << service.Status();
  EXPECT_EQ(service.Output(), kStartLines + line);
  EXPECT_TRUE(fs::exists(FSandbox.LockFilePath()));
  EXPECT_FALSE(LockHeldElsewhere(FSandbox.LockFilePath()));
  EXPECT_FALSE(Connects(FSandbox.Port()));
  EXPECT_EQ(StateOf(victim), before);
  EXPECT_TRUE(IsLinkTo(Ini(), victim));
  EXPECT_FALSE(test::HasSanitizerReport(service.ErrorOutput())) << service.ErrorOutput();
}

// A link planted at the settings file's name while the service runs: the
// settings functions neither read through it nor write through or over it.
TEST_F(LocalAttackE2ETest, SettingsFunctionsDoNotGoThroughALink) {
  auto service = StartServing();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  const std::string victim = FSandbox.SharedFolder() + "/victim.ini";
  const TFileState before = MakeVictim(victim, "[HYFS]\nHYMS_Hostname=victim.example\nLocalHash=ABC\n");
  fs::remove(Ini());
  fs::create_symlink(victim, Ini());

  const TRtcValue read = client->Call(TRtcFunctionInfo("getsettings"));
  EXPECT_EQ(ValueText(read), "Failed to read Halcyra Vinto settings!");
  const TRtcValue written = test::CallWith(*client, "setsettings",
                                           {{"HYMSaddress", test::StringValue("")},
                                            {"password", test::StringValue("new")},
                                            {"HYMSport", test::LargeIntValue(8100)},
                                            {"HYFSport", test::LargeIntValue(FSandbox.Port())}});
  EXPECT_EQ(ValueText(written), "Failed to write Halcyra Vinto settings!");
  EXPECT_EQ(StateOf(victim), before);
  EXPECT_TRUE(IsLinkTo(Ini(), victim));
  ExpectOrderlyStop(*service);
}

// A NUL in a peer path would cut the path short ("keep\0.tmp" names "keep"):
// every function and the TCP transfer refuse it, and "keep" stays as it was.
TEST_F(LocalAttackE2ETest, PathWithANulActsOnNoFile) {
  const std::string keep = Folder() + "/keep";
  WriteFile(keep, "keep me\n");
  const std::string cut = EncodeFileName(keep) + std::string(1, '\0') + ".tmp";
  auto service = StartServing();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));

  TRtcValue data;
  data.SetByteArray({'X', 'X'});
  static const struct {
    const char* Function;
    const char* Parameter;
  } kCases[] = {
      {"delete", "filename"},    {"uploadstart", "filename"}, {"uploadpart", "filename"},
      {"rename", "oldfilename"}, {"setattrs", "filename"},    {"download", "filename"},
  };
  for (const auto& c : kCases) {
    const TRtcValue answer = test::CallWith(*client, c.Function,
                                            {{c.Parameter, test::TextValue(cut)},
                                             {"newfilename", test::TextValue(EncodeFileName(Folder() + "/moved"))},
                                             {"data", data},
                                             {"part", test::LargeIntValue(1)},
                                             {"size", test::LargeIntValue(4)},
                                             {"attrs", test::LargeIntValue(0)}});
    EXPECT_EQ(ValueText(answer), kNulRefused) << c.Function;
    EXPECT_EQ(ReadFile(keep), "keep me\n") << c.Function;
  }
  EXPECT_FALSE(fs::exists(Folder() + "/moved"));

  // The TCP transfer ends the connection at such a name, before any data.
  ASSERT_TRUE(test::CallWith(*client, "uploadstart",
                             {{"filename", test::TextValue(EncodeFileName(Folder() + "/other"))},
                              {"secret", test::StringValue("s3cret")}})
                  .isNull());
  test::TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
  ASSERT_EQ(tcp.Open(*client, "/UPLOADEX", Base64Encode(cut)), "s3cret");
  std::string ended;
  try {
    tcp.ReadLine();
  } catch (const std::exception& e) {
    ended = e.what();
  }
  EXPECT_EQ(ended, "the service closed the connection");
  EXPECT_EQ(ReadFile(keep), "keep me\n");
  EXPECT_EQ(fs::file_size(keep), 8u);
  ExpectOrderlyStop(*service);
}

// "delete" removes a link itself, also a dangling one, and never its target.
TEST_F(LocalAttackE2ETest, DeleteRemovesLinksNotTheirTargets) {
  const std::string target = Folder() + "/target";
  WriteFile(target, "target\n");
  fs::create_directory(Folder() + "/sub");
  static const struct {
    const char* Link;
    const char* PointsTo;
  } kCases[] = {{"dangling", "gone"}, {"to-file", "target"}, {"to-folder", "sub"}};
  auto service = StartServing();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  for (const auto& c : kCases) {
    const std::string link = Folder() + "/" + c.Link;
    fs::create_symlink(c.PointsTo, link);
    const TRtcValue answer = test::CallWith(*client, "delete", {{"filename", test::TextValue(EncodeFileName(link))}});
    EXPECT_TRUE(answer.isNull()) << c.Link << ": " << ValueText(answer);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << c.Link << " is still there";
  }
  EXPECT_EQ(ReadFile(target), "target\n");
  EXPECT_TRUE(fs::is_directory(Folder() + "/sub"));
  EXPECT_FALSE(fs::exists(Folder() + "/gone"));
  ExpectOrderlyStop(*service);
}

}  // namespace
}  // namespace hyfs
