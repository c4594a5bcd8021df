// The server module over a real HTTP server on 127.0.0.1, called through the
// client module, with the file operations replaced by a mock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "rpc/RtcClientModule.h"
#include "service/servers/AppServer_Module.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/FolderSandbox.h"
#include "tests/RtcTestSupport.h"

namespace hyfs {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::StrictMock;

// Stands in for every file operation that the module dispatches to. Wrapped in StrictMock, any
// call without an EXPECT_CALL fails the test, so tests can prove that a request never reached an
// operation.
class MockFunctions : public IHYFSSrvFunctions {
 public:
  MOCK_METHOD(void, List, (const std::string&, int32_t, TRtcValue&), (override));
  MOCK_METHOD(void, ListEx, (const std::string&, int32_t, EShadowCopyMode, const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, Delete, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, MakeDir,
              (const std::string&, double, double, double, int64_t, const std::string&, int32_t, TRtcValue&),
              (override));
  MOCK_METHOD(void, RmDir, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, MoveDir, (const std::string&, const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, DirExists, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, FileExists, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, Rename, (const std::string&, const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, GetAttrs, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, GetNTFSSecurity, (const std::string&, int32_t, TRtcValue&), (override));
  MOCK_METHOD(void, GetDirAttrs, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, SetAttrs, (const std::string&, int64_t, TRtcValue&), (override));
  MOCK_METHOD(void, SetNTFSSecurity, (const std::string&, const std::string&, int32_t, TRtcValue&), (override));
  MOCK_METHOD(void, SetDirAttrs, (const std::string&, int64_t, TRtcValue&), (override));
  MOCK_METHOD(void, GetDates, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, GetDirDates, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, SetDates, (const std::string&, double, double, double, TRtcValue&), (override));
  MOCK_METHOD(void, SetDirDates, (const std::string&, double, double, double, TRtcValue&), (override));
  MOCK_METHOD(void, Download,
              (const std::string&, int64_t, int64_t, EHashMethod, EShadowCopyMode, const std::string&, int32_t, bool,
               TRtcValue&),
              (override));
  MOCK_METHOD(void, DownloadStart, (const std::string&, EShadowCopyMode, const std::string&, int32_t, TRtcValue&),
              (override));
  MOCK_METHOD(void, DownloadDeltaFinish, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, UploadStart,
              (const std::string&, bool, EDeltaMethod, const std::string&, const std::string&, EShadowCopyMode, int64_t,
               TRtcValue&),
              (override));
  MOCK_METHOD(void, UploadStartWithQuery,
              (const std::string&, bool, EDeltaMethod, const std::string&, const std::string&, EShadowCopyMode, int64_t,
               TRtcValue&),
              (override));
  MOCK_METHOD(void, UploadPart,
              (const std::string&, const RtcByteArray&, int64_t, const std::string&, EHashMethod, TRtcValue&),
              (override));
  MOCK_METHOD(void, UploadFinish,
              (const std::string&, const std::string&, const std::string&, int64_t, double, double, double, int32_t,
               TRtcValue&),
              (override));
  MOCK_METHOD(void, UploadAbort, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, CommonDirs, (ECommonDirectories, TRtcValue&), (override));
  MOCK_METHOD(void, EvalVariable, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, FSDetails, (TRtcValue&), (override));
  MOCK_METHOD(void, Hash, (const std::string&, EHashMethod, TRtcValue&), (override));
  MOCK_METHOD(void, HashAsync, (const std::string&, EHashMethod, int64_t, TRtcValue&), (override));
  MOCK_METHOD(void, GetSettings, (TRtcValue&), (override));
  MOCK_METHOD(void, SetSettings, (const std::string&, const std::string&, bool, int32_t, int32_t, int64_t, TRtcValue&),
              (override));
  MOCK_METHOD(void, SetShadowCopyMode, (EShadowCopyMode, const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, GetShadowCopyState, (const std::string&, TRtcValue&), (override));
  MOCK_METHOD(void, GetVersionInfo, (int32_t, TRtcValue&), (override));
  MOCK_METHOD(void, QueryDelta, (const std::string&, bool, TRtcValue&), (override));
  MOCK_METHOD(void, RequestDeltaHash, (const std::string&, const std::string&, EShadowCopyMode, TRtcValue&),
              (override));
  MOCK_METHOD(void, RequestRansomDetectState, (TRtcValue&), (override));
  MOCK_METHOD(void, InitRansomDetection, (const std::string&, const std::string&, const RtcByteArray&, TRtcValue&),
              (override));
  MOCK_METHOD(void, DoesDriveExist, (const std::string&, bool, TRtcValue&), (override));
};

// Records the connection events the module reports.
class TRecordingCallbacks : public IAppSrvCallbacks {
 public:
  // Counted so that tests can check that Start began listening once and that at least one client
  // connected.
  void OnListenStart(TRtcHttpServer&) override { starts++; }
  void OnListenStop(TRtcHttpServer&) override {}
  // Kept so that a failed listen can be shown in the assertion right after Start.
  void OnListenError(TRtcHttpServer&, const Exception& E) override { error = E.Message(); }
  void OnClientConnect(TRtcHttpServer&) override { connects++; }
  void OnClientDisconnect(TRtcHttpServer&) override {}
  std::atomic<int> starts{0}, connects{0};
  std::string error;
};

// Each test gets its own module on a free port, a client, a strict mock and a sandboxed settings
// folder.
class AppServerModuleTest : public ::testing::Test {
 protected:
  // The shared folder path is taken from the sandbox before the module is built.
  void SetUp() override {
    folder = FSandbox.Shared();
    Restart(std::make_shared<StrictMock<MockFunctions>>());
  }
  // The client is destroyed before the module it talks to.
  void TearDown() override {
    client.reset();
    module.reset();
  }

  // Tears down the old client and module and builds new ones. The module is built with moduleClock
  // and with the current mock, or with no operations when aWithFunctions is false. A test that
  // changes moduleClock must therefore call Restart after changing it.
  void Restart(std::shared_ptr<StrictMock<MockFunctions>> aMock, bool aWithFunctions = true) {
    client.reset();
    module.reset();
    mock = std::move(aMock);
    TServerChannelSettings settings;
    // Port 0 lets the system pick the port. The client reads the real one from HttpPort.
    settings.Port = 0;  // a free port
    settings.Threads = 4;
    module = std::make_unique<TAppSrv_Module>(
        settings, &callbacks, aWithFunctions ? mock : std::shared_ptr<IHYFSSrvFunctions>(), moduleClock);
    // Start asks for the service's version before it starts the TCP file server.
    if (aWithFunctions) {
      // Start consumes this one expected version call with argument 0. Any later version call in a
      // test needs its own expectation.
      EXPECT_CALL(*mock, GetVersionInfo(0, _)).WillOnce(Invoke([](int32_t, TRtcValue& r) {
        // Answers with a record that has major, minor and release fields.
        TRtcRecord& version = r.NewRecord();
        version.Field("major").SetInteger(1);
        version.Field("minor").SetInteger(7);
        version.Field("release").SetInteger(11);
      }));
    }
    module->Start();
    // Fails with the error the listen callback reported.
    ASSERT_TRUE(module->Listening()) << callbacks.error;
    TRtcClientModuleSettings cs;
    cs.Port = module->HttpPort();
    // The client must use the same transfer key as the module.
    cs.SecureKey = TransferKeyString();
    client = std::make_unique<TRtcClientModule>(cs);
  }

  // Sends aName with the given named parameters and returns the module's answer.
  TRtcValue Call(const std::string& aName, test::TRtcParams aParams = {}) {
    return test::CallWith(*client, aName, aParams);
  }

  static TRtcValue Str(const std::string& s) { return test::StringValue(s); }
  static TRtcValue Int(int64_t i) { return test::LargeIntValue(i); }

  // Asserts a successful logon with a Boolean answer. On failure, the value's text goes into the
  // message.
  void LogOn(const std::string& aPassword = "") {
    const TRtcValue r = Call("logon",
                             {{"username", Str("me")}, {"password", Str(aPassword)}, {"action", Str("login")}});
    ASSERT_EQ(r.Type(), TRtcValueType::rtc_Boolean) << r.asString();
    ASSERT_TRUE(r.asBoolean());
  }

  // Writes a password hash and a management-server address into the settings file. Later logons
  // and the login method reported by getversioninfo read them from there.
  void StorePassword(const std::string& aPassword, const std::string& aAddress = "") {
    THYFSConfigRecord config = ReadSettings();
    config.LocalPassword = HashPassword(aPassword);
    config.HYMS_Address = aAddress;
    WriteSettings(config);
  }

  // Supplies the settings folder and the shared folder.
  test::TFolderSandbox FSandbox;  // HYFS_SHARED_FOLDER and a private home
  std::string folder;
  TRecordingCallbacks callbacks;
  std::shared_ptr<StrictMock<MockFunctions>> mock;
  std::unique_ptr<TAppSrv_Module> module;
  std::unique_ptr<TRtcClientModule> client;
  // Left empty, so the module uses the steady clock. The delay test replaces it before calling
  // Restart.
  TRtcServerModule::Clock moduleClock;  // null: the steady clock
};

// Only the exact names getversioninfo and logon get past the credential check. Capitalised
// spellings are refused like every other function, and the strict mock allows just one more
// version call. So none of these requests reaches an operation.
TEST_F(AppServerModuleTest, OnlyVersionAndLogonRunBeforeLogon) {
  EXPECT_CALL(*mock, GetVersionInfo(_, _)).WillOnce(Invoke([](int32_t, TRtcValue& r) { r.NewRecord(); }));
  EXPECT_EQ(Call("getversioninfo").Type(), TRtcValueType::rtc_Record);
  static const char* const kRefused[] = {"list", "GetVersionInfo", "LOGON", "setsettings", "shutdownrequest"};
  for (const char* name : kRefused) {
    const TRtcValue r = Call(name);
    ASSERT_EQ(r.Type(), TRtcValueType::rtc_Exception) << name;
    EXPECT_EQ(r.asException(), "Invalid user credentials! (Exception)") << name;
  }
  // Start started listening exactly once.
  EXPECT_EQ(callbacks.starts, 1);
  EXPECT_GE(callbacks.connects, 1);
}

TEST_F(AppServerModuleTest, LocalPasswordLogon) {
  // No stored hash: only the empty password logs on, as the local administrator.
  const TRtcValue wrong = Call("logon", {{"password", Str("x")}, {"action", Str("LogIn")}});
  // "LogIn" counts as a login attempt despite its case, because any other action would answer
  // True.
  EXPECT_FALSE(wrong.asBoolean());
  LogOn("");
  // The session is looked up by the client's own session ID, so its stored values can be read
  // directly.
  auto session = module->LookupSession(client->SessionID());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->asString("user"), "$HYTLocalUser$");
  EXPECT_TRUE(session->asBoolean("isadmin"));

  // Another action logs off and answers True; "isadmin" stays.
  EXPECT_TRUE(Call("logon", {{"action", Str("logout")}}).asBoolean());
  // Logging off clears only the user name.
  EXPECT_EQ(session->asString("user"), "");
  EXPECT_TRUE(session->asBoolean("isadmin"));
  EXPECT_EQ(Call("list").asException(), "Invalid user credentials! (Exception)");

  // A stored hash: the right password logs on, a wrong one logs off again.
  StorePassword("secret");
  // Once a hash is stored, the empty password is no longer enough.
  EXPECT_FALSE(Call("logon", {{"password", Str("")}, {"action", Str("login")}}).asBoolean());
  LogOn("secret");
  EXPECT_EQ(session->asString("user"), "$HYTLocalUser$");
  // Passwords are compared case by case, and a failed logon also clears the session's user.
  EXPECT_FALSE(Call("logon", {{"password", Str("Secret")}, {"action", Str("login")}}).asBoolean());
  EXPECT_EQ(session->asString("user"), "");
}

// Failed logons from the client's address delay its next ones, by the
// module's clock: while the delay runs a logon answers False at once, as a
// wrong password does, without a look at the password, so the right one is
// refused too; a success forgets the failures.
TEST_F(AppServerModuleTest, FailedLogonsDelayTheNextOnesFromTheirAddress) {
  // Shared with the clock lambda so the test can move the module's time forward by hand. The value
  // is the number of milliseconds since start.
  auto passedMs = std::make_shared<std::atomic<int64_t>>(0);
  const auto start = std::chrono::steady_clock::now();
  // Must be set before Restart, because the module takes its clock when it is built.
  moduleClock = [passedMs, start] { return start + std::chrono::milliseconds(passedMs->load()); };
  Restart(std::make_shared<StrictMock<MockFunctions>>());
  StorePassword("secret");
  auto logon = [&](const std::string& aPassword) {
    return Call("logon", {{"password", Str(aPassword)}, {"action", Str("login")}}).asBoolean();
  };
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) EXPECT_FALSE(logon("guess " + std::to_string(i)));
  // After the free failures, even the right password is refused while the delay runs.
  EXPECT_FALSE(logon("secret"));
  // A refused logon creates no session.
  EXPECT_EQ(client->SessionID(), "");
  *passedMs += 999;
  // 999 ms into a 1 s delay, the logon is still refused.
  EXPECT_FALSE(logon("secret"));
  *passedMs += 1;
  // At exactly 1000 ms the delay is over. The success creates a session with a 32-character ID.
  EXPECT_TRUE(logon("secret"));
  EXPECT_EQ(client->SessionID().size(), 32u);

  // Counted afresh: four failures cost nothing; a fifth and sixth make the
  // delay 2 s.
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures - 1; ++i) EXPECT_FALSE(logon("guess"));
  // The success here resets the count of failures.
  EXPECT_TRUE(logon("secret"));
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) EXPECT_FALSE(logon("guess"));
  *passedMs += 1000;
  // This sixth failure, made at the end of the 1 s delay, starts a 2 s delay from this moment.
  EXPECT_FALSE(logon("guess"));
  *passedMs += 1999;
  // 1999 ms into the 2 s delay the right password is still refused, and the session stays logged
  // off.
  EXPECT_FALSE(logon("secret"));
  EXPECT_EQ(Call("list").asException(), "Invalid user credentials! (Exception)");
  *passedMs += 1;
  // At exactly 2000 ms the right password logs on again.
  EXPECT_TRUE(logon("secret"));
}

// The logon fails with a settings error, but the session keeps the user it had.
TEST_F(AppServerModuleTest, LogonThatFailsKeepsTheSessionAsItWas) {
  LogOn("");
  // Settings that cannot be read fail the logon.
  std::filesystem::remove(GetSettingsFolder() + "HYFS.ini");
  // A folder where the settings file should be makes the settings unreadable.
  std::filesystem::create_directory(GetSettingsFolder() + "HYFS.ini");
  const TRtcValue r = Call("logon", {{"password", Str("")}, {"action", Str("login")}});
  ASSERT_EQ(r.Type(), TRtcValueType::rtc_Exception);
  // An exception answer has the form message, a space, and the exception class in parentheses.
  EXPECT_EQ(r.asException(), "Failed to read Halcyra Vinto settings! (Exception)");
  EXPECT_EQ(module->LookupSession(client->SessionID())->asString("user"), "$HYTLocalUser$");
}

// Shows how parameters are read by type. Backslashes become slashes and %XX codes are decoded in
// paths, but not in the variable for evalvariable. A missing or null pos becomes -1. The method
// and mode numbers are read by their low byte: 258 gives 2 (SHA1) and 259 gives 3 (SHA256). The
// text "10" is read as the size 10. A missing date becomes 0.0, and a float is accepted for a
// date.
TEST_F(AppServerModuleTest, ParametersAreReadByKindAndPathsDecoded) {
  LogOn();
  // Expected twice: once with pos left out and once with pos null.
  EXPECT_CALL(*mock, UploadPart("C:/dir/a:b ", RtcByteArray{1, 2}, -1, "ABC", EHM_SHA1, _)).Times(2);
  // A call that gives only pos gets empty strings, empty data and no hash method.
  EXPECT_CALL(*mock, UploadPart("", RtcByteArray{}, 0, "", EHM_None, _));
  EXPECT_CALL(*mock, Download("/x", 2, 10, EHM_SHA256, ESC_Never, "", 0, false, _));
  EXPECT_CALL(*mock, EvalVariable("%HYT_VERSION%\\x%3A", _));
  EXPECT_CALL(*mock, Rename("/a", "/b", _));
  // A missing filename gives an empty path rather than a conversion error.
  EXPECT_CALL(*mock, SetDates("", 45000.5, 0.0, 1.0, _));

  TRtcValue bytes;
  bytes.SetByteArray({1, 2});
  TRtcValue null;
  Call("uploadpart",
       {{"filename", Str("C:\\dir\\a%3Ab%20")}, {"data", bytes}, {"hash", Str("ABC")}, {"hashmethod", Int(2)}});
  // The same call again with pos sent as null. It must match the first expectation.
  Call("uploadpart", {{"pos", null},
                      {"filename", Str("C:\\dir\\a%3Ab%20")},
                      {"data", bytes},
                      {"hash", Str("ABC")},
                      {"hashmethod", Int(258)}});
  // Every other parameter is missing here.
  Call("uploadpart", {{"pos", Int(0)}});
  Call("download", {{"filename", Str("\\x")}, {"part", Int(2)}, {"size", Str("10")}, {"hash", Int(259)}});
  Call("evalvariable", {{"variable", Str("%HYT_VERSION%\\x%3A")}});
  Call("rename", {{"oldfilename", Str("\\a")}, {"newfilename", Str("\\b")}});
  TRtcValue date;
  date.SetDateTime(45000.5);
  TRtcValue one;
  one.SetFloat(1.0);
  Call("setdates", {{"mod", date}, {"access", one}});
}

TEST_F(AppServerModuleTest, ConversionAndOperationFailuresAnswerErrorValues) {
  LogOn();
  // Whatever the operation wrote to the result before it threw is dropped. Only the exception goes
  // back.
  EXPECT_CALL(*mock, GetAttrs("/f", _)).WillOnce(Invoke([](const std::string&, TRtcValue& r) {
    r.SetString("discarded");
    throw EFOpenError("Cannot open file \"/f\"");
  }));
  // The path handed to the operation is the decoded one, /f.
  EXPECT_EQ(Call("getattrs", {{"filename", Str("\\f")}}).asException(), "Cannot open file \"/f\" (EFOpenError)");
  // An attrs value that cannot be read as a number fails before any operation is called.
  const TRtcValue bad = Call("setattrs", {{"filename", Str("\\f")}, {"attrs", Str("many")}});
  ASSERT_EQ(bad.Type(), TRtcValueType::rtc_Exception);
  EXPECT_NE(bad.asException().find("(EConvertError)"), std::string::npos);
}

TEST_F(AppServerModuleTest, APathWithANulReachesNoOperation) {
  LogOn();
  // The mock is strict: any operation that ran would fail the test.
  const std::string cut("\\keep\0.tmp", 10);
  static const struct {
    const char* Function;
    const char* Parameter;
  } kCases[] = {{"delete", "filename"},
                {"rename", "newfilename"},
                {"makedir", "path"},
                {"uploadfinish", "safefilename"},
                {"list", "path"}};
  // Each listed function refuses the path before dispatch, with the same exception.
  for (const auto& c : kCases)
    EXPECT_EQ(Call(c.Function, {{c.Parameter, Str(cut)}}).asException(),
              "The path contains a NUL character (EInOutArgumentException)")
        << c.Function;
  // The check also holds when MakeFilename is called directly.
  EXPECT_THROW(TAppSrv_Module::MakeFilename(std::string("a\0", 2)), EInOutArgumentException);
  // Direct calls decode %3A to a colon and turn backslashes into slashes.
  EXPECT_EQ(TAppSrv_Module::MakeFilename("\\a%3Ab"), "/a:b");
}

TEST_F(AppServerModuleTest, APathAboveItsRootReachesNoOperation) {
  LogOn();
  // The mock is strict: any operation that ran would fail the test.
  static const struct {
    const char* Function;
    const char* Parameter;
  } kCases[] = {{"delete", "filename"}, {"rename", "newfilename"}, {"makedir", "path"}, {"list", "path"}};
  for (const auto& c : kCases)
    EXPECT_EQ(Call(c.Function, {{c.Parameter, Str("\\u\\..\\..\\x")}}).asException(),
              "The specified path was not found (EDirectoryNotFoundException)")
        << c.Function;
  // Within the root, the operation gets the resolved path.
  EXPECT_CALL(*mock, Delete("/x", _));
  Call("delete", {{"filename", Str("\\u\\a\\..\\..\\x")}});
}

TEST_F(AppServerModuleTest, SessionValuesAndShapedResults) {
  LogOn();
  // The ntfssectype value 7 is passed on unchanged. Secret and cryptokey are not passed to the
  // operation; they are stored in the session.
  EXPECT_CALL(*mock, DownloadStart("/d", ESC_Never, "", 7, _));
  // Mode 257 is read by its low byte as 1, which is OnDemand. The operation also gets the
  // logged-on user's name.
  EXPECT_CALL(*mock, SetShadowCopyMode(ESC_OnDemand, "$HYTLocalUser$", _));
  EXPECT_CALL(*mock, ListEx("/l", 0, ESC_Never, "", _));
  EXPECT_CALL(*mock, GetSettings(_)).WillOnce(Invoke([](TRtcValue& r) {
    r.NewRecord().Field("HYFSport").SetInteger(1);
  }));
  // Both version calls pass the module's transfer port. The answer's transfersport field echoes
  // it, and the module adds the login method.
  EXPECT_CALL(*mock, GetVersionInfo(module->TCPServerPort(), _))
      .Times(2)
      .WillRepeatedly(Invoke([](int32_t p, TRtcValue& r) { r.NewRecord().Field("tcptransfersport").SetInteger(p); }));

  Call("downloadstart",
       {{"secret", Str("s1")}, {"cryptokey", Str("k1")}, {"filename", Str("\\d")}, {"ntfssectype", Int(7)}});
  auto session = module->LookupSession(client->SessionID());
  EXPECT_EQ(session->asString("secret"), "s1");
  EXPECT_EQ(session->asString("cryptokey"), "k1");
  Call("setshadowcopymode", {{"mode", Int(257)}});
  // The stored mode is the low byte of 257, which is 1.
  EXPECT_EQ(session->Value("shadowcopymode").asInteger(), 1);
  Call("listex", {{"path", Str("\\l")}});  // still ESC_Never

  const TRtcValue settings = Call("getsettings");
  // Added by the module even though the mock's record has only HYFSport.
  EXPECT_EQ(settings.asRecord().Value("impersonation").Type(), TRtcValueType::rtc_Boolean);
  EXPECT_FALSE(settings.asRecord().Value("impersonation").asBoolean());

  TRtcValue version = Call("getversioninfo");
  EXPECT_EQ(version.asRecord().Value("tcptransfersport").asInteger(), module->TCPServerPort());
  // Login method 0 while no management-server address is stored.
  EXPECT_EQ(version.asRecord().Value("loginmethod").asInteger(), 0);
  StorePassword("", "hyms.example");
  version = Call("getversioninfo");
  // Login method 1 once an address is stored. The settings are read again on each call.
  EXPECT_EQ(version.asRecord().Value("loginmethod").asInteger(), 1);

  // Answered null without any operation being called.
  EXPECT_TRUE(Call("shutdownrequest").isNull());
}

TEST_F(AppServerModuleTest, SettingsChangeNeedsAnAdministrator) {
  LogOn();
  // resetpasswordtoblank given as the integer 1 is read as true.
  EXPECT_CALL(*mock, SetSettings("h", "p", true, 1, 2, 3, _));
  Call("setsettings", {{"HYMSaddress", Str("h")},
                       {"password", Str("p")},
                       {"resetpasswordtoblank", Int(1)},
                       {"HYMSport", Int(1)},
                       {"HYFSport", Int(2)},
                       {"cachesize", Int(3)}});
  // Clearing the session's isadmin flag makes setsettings refuse before it reaches the operation.
  module->LookupSession(client->SessionID())->SetBoolean("isadmin", false);
  EXPECT_EQ(Call("setsettings", {{"HYMSaddress", Str("h")}}).asException(),
            "You are not authorized to perform this operation! (Exception)");
}

TEST_F(AppServerModuleTest, WithoutOperationsEveryFunctionButLogonAnswersNull) {
  // Without operations, Start asks for no version, so no expectation is set.
  Restart(std::make_shared<StrictMock<MockFunctions>>(), false);
  EXPECT_TRUE(Call("getversioninfo").isNull());
  LogOn();
  EXPECT_TRUE(Call("list").isNull());
  EXPECT_TRUE(Call("uploadstart", {{"secret", Str("s")}, {"cryptokey", Str("c")}}).isNull());
  auto session = module->LookupSession(client->SessionID());
  // Session values are still stored even though no operation runs.
  EXPECT_EQ(session->asString("secret"), "s");
  session->SetBoolean("isadmin", false);
  EXPECT_EQ(Call("setsettings").asException(), "You are not authorized to perform this operation! (Exception)");
}

// Checks construction alone, without Start. The transfer port is one above the HTTP port, except
// at the edges: 65535 gives 65534, 0 stays 0, and 65536 + 8080 gives the same port as 8080. The
// function table has 100 slots, 44 of them named, in the same order as the list of functions.
TEST(AppServerModuleFrame, RegistersTheFunctionsAndDerivesTheTransferPort) {
  static const struct {
    int32_t port;
    uint16_t tcp;
  } kPorts[] = {{8080, 8081}, {65535, 65534}, {0, 0}, {65536 + 8080, 8081}};
  for (const auto& c : kPorts) {
    TServerChannelSettings settings;
    settings.Encrypt = false;
    settings.Port = c.port;
    TAppSrv_Module module(settings, nullptr, nullptr);
    // The transfer port is known right after construction.
    EXPECT_EQ(module.TCPServerPort(), c.tcp) << c.port;
    const auto& slots = module.FunctionSlots();
    ASSERT_EQ(slots.size(), 100u);
    // Only 44 of the 100 slots hold a name; the others are empty.
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const std::string& s) { return !s.empty(); }), 44);
    EXPECT_EQ(slots[0], "list");
    EXPECT_EQ(slots[32], "logon");
    EXPECT_EQ(slots[43], "doesdriveexist");
  }
}

}  // namespace
}  // namespace hyfs
