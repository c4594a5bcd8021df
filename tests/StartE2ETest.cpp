// End-to-end tests of the file service's start: the keys it makes at its
// first start, and starts that fail, each with one console line, everything
// freed and exit status 1. Each test starts the real program on ports and a
// settings folder of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "rpc/RtcClientModule.h"
#include "settings/HostInfo.h"
#include "settings/IniFile.h"
#include "settings/ServiceKeys.h"
#include "tests/DiscoveryClient.h"
#include "tests/FakeHYMS.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::HasSanitizerReport;
using test::LockHeldElsewhere;
using test::TServiceProcess;
using test::TServiceSandbox;

using test::kStartLines;

// The keys every copy of the service used to carry built in: what anyone who
// had a copy knew, and what a captured logon was sealed with.
constexpr char kOldTransferKey[] = "5862080B92F3D9F237E0F1B26162D06F";
constexpr char kOldHYMSClientKey[] = "bMkPPk44SWXyRazBjFxYPeVVOaWemIKw";

std::string ListeningLine(uint16_t aPort) {
  return "\nListening on " + GetLocalIPv4Address() + " at port " + std::to_string(aPort) + "\n";
}

TRtcClientModule Client(uint16_t aPort, const std::string& aKey) {
  TRtcClientModuleSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = aPort;
  settings.SecureKey = aKey;
  settings.ConnectTimeout = 5s;
  settings.SocketTimeout = 20s;
  return TRtcClientModule(settings);
}

TRtcValue Logon(TRtcClientModule& aClient) {
  return test::CallWith(aClient, "logon",
                        {{"username", test::StringValue("starter")},
                         {"password", test::StringValue("")},
                         {"action", test::StringValue("login")}});
}

// A TCP port held by a listening socket on all IPv4 addresses, as the
// service would bind it; released with the object.
class TTcpPortHolder {
 public:
  explicit TTcpPortHolder(uint16_t aPort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(aPort);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(FFd, 1) != 0) {
      if (FFd >= 0) ::close(FFd);
      throw std::runtime_error("cannot hold TCP port " + std::to_string(aPort));
    }
  }
  ~TTcpPortHolder() { ::close(FFd); }
  TTcpPortHolder(const TTcpPortHolder&) = delete;
  TTcpPortHolder& operator=(const TTcpPortHolder&) = delete;

 private:
  int FFd;
};

class StartE2ETest : public ::testing::Test {
 protected:
  std::string SettingsFile() const { return FSandbox.SettingsFolder() + "HYFS.ini"; }

  std::string StoredKey(const char* aName) const { return TIniFile(SettingsFile()).ReadString("Keys", aName, ""); }

  // The service ended by itself with exit status 1 after writing aLine (and
  // nothing after it), released its lock and left its ports free.
  void ExpectFailedStart(TServiceProcess& aService, const std::string& aLine) {
    ASSERT_TRUE(aService.WaitFor(aLine + "\n")) << aService.Output();
    EXPECT_EQ(aService.WaitForExit(), 1) << "wait status " << aService.Status();
    const std::string output = aService.Output();
    EXPECT_EQ(output.substr(0, sizeof(kStartLines) - 1), kStartLines);
    EXPECT_TRUE(output.ends_with(aLine + "\n")) << output;
    if (std::filesystem::exists(FSandbox.LockFilePath())) {
      EXPECT_FALSE(LockHeldElsewhere(FSandbox.LockFilePath()));
    }
    const std::string errors = aService.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
  }

  void ExpectCleanRun(TServiceProcess& aService) {
    aService.Kill();
    const std::string errors = aService.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
  }

  TServiceSandbox FSandbox;
};

TEST_F(StartE2ETest, FirstStartMakesKeysThatTheOldBuiltInKeysDoNotOpen) {
  FSandbox.WriteSettings("MarkerFile=/m\n\n[Other]\nA=1\n", /*aTestKeys=*/false);
  TServiceKeys keys;
  {
    TServiceProcess service(FSandbox);
    ASSERT_TRUE(service.WaitFor(ListeningLine(FSandbox.Port()))) << service.Output();
    EXPECT_EQ(service.Output(), std::string(kStartLines) +
                                    "New service keys were made and stored in section \"Keys\" of " + SettingsFile() +
                                    "\n" + ListeningLine(FSandbox.Port()));
    keys = {StoredKey("TransferKey"), StoredKey("HYMSClientKey"), StoredKey("ProbePassword")};
    EXPECT_EQ(keys.TransferKey.size(), 32u);
    EXPECT_EQ(keys.HYMSClientKey.size(), 32u);
    EXPECT_EQ(keys.ProbePassword.size(), 8u);
    for (const std::string* key : {&keys.TransferKey, &keys.HYMSClientKey, &keys.ProbePassword}) {
      EXPECT_EQ(service.Output().find(*key), std::string::npos);
      EXPECT_EQ(service.ErrorOutput().find(*key), std::string::npos);
    }
    const std::string text = test::ReadBytes(SettingsFile());
    EXPECT_NE(text.find("MarkerFile=/m\n"), std::string::npos) << "other lines kept";
    EXPECT_NE(text.find("[Other]\nA=1\n"), std::string::npos) << "other sections kept";

    // The administrator's key opens the service; the old built-in one opens
    // nothing, not even the logon.
    TRtcClientModule client = Client(FSandbox.Port(), keys.TransferKey);
    EXPECT_TRUE(Logon(client).asBoolean());
    TRtcClientModule old = Client(FSandbox.Port(), kOldTransferKey);
    EXPECT_THROW(Logon(old), ERtcExecuteError);
    EXPECT_THROW(old.Call(TRtcFunctionInfo("getversioninfo")), ERtcExecuteError);
    ExpectCleanRun(service);
  }

  // The next start keeps them and says nothing about keys.
  TServiceProcess again(FSandbox);
  ASSERT_TRUE(again.WaitFor(ListeningLine(FSandbox.Port()))) << again.Output();
  EXPECT_EQ(again.Output(), std::string(kStartLines) + ListeningLine(FSandbox.Port()));
  EXPECT_EQ(StoredKey("TransferKey"), keys.TransferKey);
  EXPECT_EQ(StoredKey("HYMSClientKey"), keys.HYMSClientKey);
  EXPECT_EQ(StoredKey("ProbePassword"), keys.ProbePassword);
  TRtcClientModule client = Client(FSandbox.Port(), keys.TransferKey);
  EXPECT_TRUE(Logon(client).asBoolean());
  ExpectCleanRun(again);
}

// A management server that knows only the old built-in client key can no
// longer read the service's calls: the logon it should verify fails.
TEST_F(StartE2ETest, OldBuiltInClientKeyNoLongerReadsTheManagementCalls) {
  test::TFakeHYMS hyms(kOldHYMSClientKey);
  hyms.SetAnswer("Verify", test::TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":true}})"));
  FSandbox.WriteSettings("HYMS_Hostname=127.0.0.1\nHYMS_Port=" + std::to_string(hyms.Port()) +
                             "\n[Keys]\nTransferKey=" + test::kTestTransferKey + "\n",
                         /*aTestKeys=*/false);
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(service.WaitFor(ListeningLine(FSandbox.Port()))) << service.Output();
  ASSERT_NE(StoredKey("HYMSClientKey"), "");

  TRtcClientModule client = Client(FSandbox.Port(), test::kTestTransferKey);
  const TRtcValue answer = Logon(client);
  ASSERT_EQ(answer.Type(), TRtcValueType::rtc_Exception) << answer.TypeName();
  EXPECT_TRUE(hyms.Calls("Verify").empty());
  EXPECT_EQ(client.Call(TRtcFunctionInfo("shutdownrequest")).asException(), "Invalid user credentials! (Exception)");
  ExpectCleanRun(service);
}

TEST_F(StartE2ETest, SettingsThatCannotBeUsedFailTheStart) {
  static const struct {
    const char* Name;
    const char* More;    // after "[HYFS]\nHYFS_Port=P\n"
    bool Folder;         // a folder where the file belongs
    const char* Line;    // "%s": the settings file's path
    const char* Secret;  // must not be shown
  } kCases[] = {
      {"Latin-1 e-acute in a value", "HYMS_Hostname=caf\xe9\n", false,
       "Failed to read Halcyra Vinto settings! %s: invalid UTF-8 text in line 3", nullptr},
      {"bad byte further down", "HYMS_Port=8100\r\n\r\n[Keys]\r\nA=\xc3\x28\r\n", false,
       "Failed to read Halcyra Vinto settings! %s: invalid UTF-8 text in line 6", nullptr},
      {"a folder in its place", "", true, "Failed to read Halcyra Vinto settings! %s: not a regular file", nullptr},
      {"malformed key", "\n[Keys]\nTransferKey=0123456789abcdef0123456789abcdef\n", false,
       "The setting \"TransferKey\" in section \"Keys\" of HYFS.ini is malformed: it must be 32 upper-case "
       "hexadecimal digits",
       "0123456789abcdef0123456789abcdef"},
      {"malformed password", "\n[Keys]\nProbePassword=Secret12\n", false,
       "The setting \"ProbePassword\" in section \"Keys\" of HYFS.ini is malformed: it must be 8 lower-case ASCII "
       "letters",
       "Secret12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(SettingsFile());
    if (c.Folder) std::filesystem::create_directory(SettingsFile());
    else FSandbox.WriteSettings(c.More);
    std::string line = c.Line;
    if (const size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, SettingsFile());

    TServiceProcess service(FSandbox);
    ExpectFailedStart(service, line);
    EXPECT_EQ(service.Output(), kStartLines + line + "\n");
    if (c.Secret != nullptr) {
      EXPECT_EQ(service.Output().find(c.Secret), std::string::npos);
    }
  }
}

TEST_F(StartE2ETest, NewKeysThatCannotBeStoredFailTheStart) {
  // Root writes anywhere: the service runs as a user of its own, which may
  // read the settings but not write in their folder.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a user of its own";
  const std::string user = std::to_string(3000000 + ::getpid());
  FSandbox.WriteSettings("", /*aTestKeys=*/false);
  using std::filesystem::perms;
  for (const std::string& folder :
       {FSandbox.SharedFolder(), FSandbox.SharedFolder() + "/Kestrova", FSandbox.SettingsFolder()})
    std::filesystem::permissions(
        folder, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
  std::filesystem::permissions(SettingsFile(),
                               perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  const std::string before = test::ReadBytes(SettingsFile());

  TServiceProcess service(FSandbox, {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"});
  ExpectFailedStart(service, "Cannot store the new keys: " + SettingsFile() + ": Permission denied");
  EXPECT_EQ(service.Output().find("Listening"), std::string::npos);
  EXPECT_EQ(test::ReadBytes(SettingsFile()), before);
}

TEST_F(StartE2ETest, TakenTransferPortFailsTheStart) {
  const uint16_t transferPort = static_cast<uint16_t>(FSandbox.Port() + 1);
  const TTcpPortHolder busy(transferPort);
  TServiceProcess service(FSandbox);
  // The HTTP server listens before the TCP file server fails; the failed
  // start then stops and frees it.
  ExpectFailedStart(
      service, "Could not bind the TCP transfer port " + std::to_string(transferPort) + ": Address already in use");
  EXPECT_NE(service.Output().find(ListeningLine(FSandbox.Port())), std::string::npos);
}

TEST_F(StartE2ETest, TakenDiscoveryPortFailsTheStart) {
  const test::TUdpPortHolder busy(FSandbox.DiscoveryPort());
  TServiceProcess service(FSandbox);
  ExpectFailedStart(service, "Could not bind the discovery responder to UDP port " +
                                 std::to_string(FSandbox.DiscoveryPort()) + ": Address already in use");
  EXPECT_NE(service.Output().find(ListeningLine(FSandbox.Port())), std::string::npos);
}

}  // namespace
}  // namespace hyfs
