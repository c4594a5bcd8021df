// The file operations through the server module: a real HTTP server on
// 127.0.0.1 and the client module, with the real TAppSrvFunctions. Paths
// travel in the peer's form and failures as error values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "rpc/RtcClientModule.h"
#include "service/operations/FuncInterface.h"
#include "service/servers/AppServer_Module.h"
#include "service/storage/DateConvention.h"
#include "service/storage/SafeFilesList.h"
#include "settings/ServiceKeys.h"
#include "tests/FilesTestSupport.h"
#include "tests/RtcTestSupport.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

// Callbacks that ignore every event except a listen error, whose message is kept so SetUp can
// print why the server is not listening.
class TQuietCallbacks : public IAppSrvCallbacks {
 public:
  void OnListenStart(TRtcHttpServer&) override {}
  void OnListenStop(TRtcHttpServer&) override {}
  void OnListenError(TRtcHttpServer&, const Exception& E) override { error = E.Message(); }
  void OnClientConnect(TRtcHttpServer&) override {}
  void OnClientDisconnect(TRtcHttpServer&) override {}
  std::string error;
};

// Fixture that starts a real server module and then a client bound to its port. Each test reaches
// the file operations only through Call, after SetUp has logged on.
class FilesModuleTest : public ::testing::Test {
 protected:
  // The steps must run in this order. The module must listen before HttpPort is read, and the
  // logon must succeed before any file operation is called.
  void SetUp() override {
    TServerChannelSettings channel;
    channel.Port = 0;  // a free port
    channel.Threads = 4;
    // callbacks is passed by address. It is declared before module, so it is destroyed after it.
    module = std::make_unique<TAppSrv_Module>(channel, &callbacks, std::make_shared<TAppSrvFunctions>());
    module->Start();
    // On failure, prints the message TQuietCallbacks kept from OnListenError.
    ASSERT_TRUE(module->Listening()) << callbacks.error;
    TRtcClientModuleSettings cs;
    // Port 0 let the system pick a port, so the real one is read back from the module.
    cs.Port = module->HttpPort();
    cs.SecureKey = TransferKeyString();
    client = std::make_unique<TRtcClientModule>(cs);
    // Logs on with an empty password. The test stops here unless the answer is true, and prints
    // the answer as text.
    const TRtcValue logon = Call("logon", {{"password", Text("")}, {"action", Text("login")}});
    ASSERT_TRUE(logon.asBoolean()) << logon.asString();
  }
  // The client is reset before the server it talks to.
  void TearDown() override {
    client.reset();
    module.reset();
  }

  TRtcValue Call(const std::string& aName, test::TRtcParams aParams) { return test::CallWith(*client, aName, aParams); }
  static TRtcValue Text(const std::string& aText) { return test::TextValue(aText); }
  static TRtcValue Date(double aDate) { return test::DateValue(aDate); }
  // A local path in the peer's form.
  static TRtcValue Peer(const std::string& aPath) { return Text(EncodeFileName(aPath)); }

  test::TFilesFolder settings;
  // Declared after settings, so that folder exists before HYFS_SHARED_FOLDER points at it for the
  // fixture's whole lifetime.
  test::TScopedEnv sharedFolder{"HYFS_SHARED_FOLDER", settings.Path().c_str()};
  test::TFilesFolder dir;
  TQuietCallbacks callbacks;
  std::unique_ptr<TAppSrv_Module> module;
  std::unique_ptr<TRtcClientModule> client;
};

// Failures come back as values of the call. A rename or a folder call gives an exception value
// holding the class and message, while setdates gives a record with an error mask and one text per
// step.
TEST_F(FilesModuleTest, FailuresReachThePeerAsErrorValues) {
  test::WriteFile(dir / "b", "B");
  const TRtcValue renamed = Call("rename", {{"oldfilename", Peer(dir / "missing")}, {"newfilename", Peer(dir / "b")}});
  EXPECT_EQ(renamed.asException(), "The specified file was not found (EFileNotFoundException)");
  // The failed rename leaves the destination and its content as they were.
  EXPECT_EQ(test::ReadFile(dir / "b"), "B");

  const double date = UnixTimeToWireDate(1688205600);
  const TRtcValue dates = Call(
      "setdates",
      {{"filename", Peer(dir / "missing")}, {"mod", Date(date)}, {"create", Date(date)}, {"access", Date(date)}});
  // The same mask FilesTest expects when SetFileDates is given a missing file.
  EXPECT_EQ(dates.asRecord().Value("errors").asInteger(), 112);
  EXPECT_EQ(dates.asRecord().Value("setcreated").asString(), "The specified file was not found");

  test::MakeFolder(dir / "full");
  test::WriteFile(dir / "full/f", "x");
  // A folder that still holds a file is not removed, and the message carries its local path.
  EXPECT_EQ(Call("rmdir", {{"path", Peer(dir / "full")}}).asException(), "Could not delete directory: " + dir / "full");
  test::MakeFolder(dir / "other");
  EXPECT_EQ(Call("movedir", {{"oldpath", Peer(dir / "full")}, {"newpath", Peer(dir / "other")}}).asException(),
            "The specified directory already exists");
}

// A trailing space travels encoded: the listing shows "trail%20", and the peer form of the same
// local name finds and deletes the file.
TEST_F(FilesModuleTest, NamesTravelInThePeersForm) {
  test::WriteFile(dir / "trail ", "x");
  const TRtcValue listing = Call("list", {{"path", Peer(dir.Path())}});
  bool found = false;
  for (size_t i = 0; i < listing.asArray().Count(); ++i)
    found |= listing.asArray()[i].asRecord().Value("name").asString() == "trail%20";
  EXPECT_TRUE(found);
  EXPECT_TRUE(Call("fileexists", {{"filename", Peer(dir / "trail ")}}).asBoolean());
  // A successful delete answers null. Lstat then shows the entry itself is gone.
  EXPECT_TRUE(Call("delete", {{"filename", Peer(dir / "trail ")}}).isNull());
  EXPECT_FALSE(test::Lstat(dir / "trail ").has_value());
}

TEST_F(FilesModuleTest, TeardownDeletesTheSafeCopies) {
  // The teardown releases the list for the rest of the process, so this runs
  // in a fresh child process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child, destroying the module deletes the files on the safe list and releases the list,
  // after which AddSafeFile answers false. _Exit skips destructors, so the two folders are removed
  // by hand first.
  EXPECT_EXIT(
      {
        test::WriteFile(dir / "upload.tmp", "partial");
        const bool added = AddSafeFile(dir / "upload.tmp");
        client.reset();
        module.reset();
        const bool deleted = !test::Lstat(dir / "upload.tmp").has_value();
        const bool released = !AddSafeFile(dir / "later");
        std::error_code ignored;  // _Exit runs no destructors
        std::filesystem::remove_all(dir.Path(), ignored);
        std::filesystem::remove_all(settings.Path(), ignored);
        std::_Exit(added && deleted && released ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hyfs
