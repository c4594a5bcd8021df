// The TCP file transfer over a real socket: the server module in this
// process with the service's own operations, a logged-on session, and a
// client that speaks the line protocol item by item.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/FileDescriptor.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "service/operations/FuncInterface.h"
#include "service/servers/AppServer_Module.h"
#include "service/servers/AppServer_Transfers.h"
#include "settings/ServiceKeys.h"
#include "tests/FileBytes.h"
#include "tests/FolderSandbox.h"
#include "tests/ForeignLock.h"
#include "tests/RtcTestSupport.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using test::ReadFile;
using test::WriteFile;

using namespace std::chrono_literals;
using test::TTransferClient;

constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";

std::string Pattern(size_t aSize) {
  std::string bytes(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 9));
  return bytes;
}

class FileTransferTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = FSandbox.Shared();
    TServerChannelSettings settings;
    settings.Port = 0;
    settings.Threads = 4;
    FModule = std::make_unique<TAppSrv_Module>(settings, nullptr, std::make_shared<TAppSrvFunctions>());
    FModule->Start();
    ASSERT_TRUE(FModule->Listening());
    ASSERT_NE(FModule->TCPServerPort(), 0);
    FClient = NewClient();
    ASSERT_TRUE(LogOn(*FClient));
  }
  void TearDown() override {
    FClient.reset();
    FModule.reset();
  }

  std::unique_ptr<TRtcClientModule> NewClient() {
    TRtcClientModuleSettings cs;
    cs.Port = FModule->HttpPort();
    cs.SecureKey = TransferKeyString();
    return std::make_unique<TRtcClientModule>(cs);
  }
  static bool LogOn(TRtcClientModule& aClient, const char* aAction = "login") {
    TRtcFunctionInfo call("logon");
    call.Field("password").SetString("");
    call.Field("action").SetString(aAction);
    return aClient.Call(call).asBoolean();
  }
  // Announces a transfer as a client does: the secrets go into the session.
  void Announce(const std::string& aSecret, const std::string& aCryptoKey) {
    TRtcFunctionInfo call("uploadstart");
    call.Field("filename").SetString(EncodeFileName(FFolder + "/announced"));
    call.Field("secret").SetString(aSecret);
    call.Field("cryptokey").SetString(aCryptoKey);
    FClient->Call(call);
  }
  std::string Session() const { return FClient->SessionID(); }
  std::string Local(const std::string& aName) const { return FFolder + "/" + aName; }
  static std::string Name(const std::string& aLocal) { return Base64Encode(EncodeFileName(aLocal)); }
  TTransferClient Connect() { return TTransferClient(FModule->TCPServerPort()); }
  // The names of the files uploads leave in the test's folder, besides
  // their targets, while they fill them.
  std::set<std::string> Unfinished() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FFolder)) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".part")) names.insert(name);
    }
    return names;
  }

  // The opening of a command up to the file name: the secret line checked
  // and, on a version-2 command after "/START", the client's intercept
  // re-keyed as the service's is.
  void Open(TTransferClient& aClient, const std::string& aCommand, const std::string& aLocal,
            const std::string& aSecret, const std::string& aCryptoKey) {
    const bool v2 = aCommand.back() == '2';
    aClient.WriteLine(aCommand);
    if (v2) {
      ASSERT_EQ(aClient.ReadLine(), "OK");
    }
    aClient.WriteLine(Session());
    ASSERT_EQ(aClient.ReadLine(), aSecret);
    if (v2 && !aClient.Intercept.NoEncryption() && !aCryptoKey.empty()) aClient.Intercept.SetKey(aCryptoKey);
    aClient.WriteLine(Name(aLocal));
    if (v2) {
      ASSERT_EQ(aClient.ReadLine(), "OK");
    }
  }

  test::TFolderSandbox FSandbox;  // HYFS_SHARED_FOLDER and a private home
  std::string FFolder;
  std::unique_ptr<TAppSrv_Module> FModule;
  std::unique_ptr<TRtcClientModule> FClient;
};

// Every row of the exchange table, plain, after "/START", with and without a
// session key, for an empty file and one of several chunks; several commands
// on one connection.
TEST_F(FileTransferTcpTest, EveryCommandInEveryCipherState) {
  static const struct {
    bool start;
    const char* cryptoKey;
  } kModes[] = {{false, ""}, {false, "session key"}, {true, ""}, {true, "session key"}};
  for (const auto& mode : kModes) {
    // Sizes of several units, and of more than one of the service's send
    // buffers.
    for (const size_t size : {size_t{0}, size_t{100000}, size_t{1100000}}) {
      SCOPED_TRACE(std::string("start=") + (mode.start ? "1" : "0") + " key=" + mode.cryptoKey +
                   " size=" + std::to_string(size));
      Announce("s3cret", mode.cryptoKey);
      const std::string content = Pattern(size);
      TTransferClient client = Connect();
      if (mode.start) client.Start();

      Open(client, "/UPLOADEX", Local("v1"), "s3cret", mode.cryptoKey);
      client.WriteInt64(static_cast<int64_t>(size));
      client.WriteChunks(content);
      ASSERT_EQ(client.ReadLine(), "OK");
      EXPECT_EQ(ReadFile(Local("v1")), content);

      Open(client, "/UPLOADEXV2", Local("v2"), "s3cret", mode.cryptoKey);
      client.WriteInt64(static_cast<int64_t>(size));
      ASSERT_EQ(client.ReadLine(), "OK");
      client.WriteStream(content);
      ASSERT_EQ(client.ReadLine(), "OK");
      EXPECT_EQ(ReadFile(Local("v2")), content);

      Open(client, "/DOWNLOADEX", Local("v1"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(size));
      EXPECT_EQ(client.ReadChunks(static_cast<int64_t>(size)), content);
      ASSERT_EQ(client.ReadLine(), "OK");

      Open(client, "/DOWNLOADEXV2", Local("v2"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadLine(), std::to_string(size));
      client.WriteLine("OK");
      EXPECT_EQ(client.ReadStream(static_cast<int64_t>(size)), content);
      client.WriteLine("OK");

      // The connection serves on, in the state the commands left it in.
      Open(client, "/DOWNLOADEX", Local("v2"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(size));
      EXPECT_EQ(client.ReadChunks(static_cast<int64_t>(size)), content);
      ASSERT_EQ(client.ReadLine(), "OK");
    }
  }
}

TEST_F(FileTransferTcpTest, PlainConnectionIsPlainOnTheWire) {
  Announce("abc", "ignored without /START");
  WriteFile(Local("f"), "hello");
  TTransferClient client = Connect();
  client.WriteRaw("/DOWNLOADEXV2\r\n" + Session() + "\r\n" + Name(Local("f")) + "\r\n");
  std::string raw;
  while (raw.size() < std::string("OK\r\nabc\r\nOK\r\n5\r\n").size()) raw += client.ReadRaw();
  EXPECT_EQ(raw, "OK\r\nabc\r\nOK\r\n5\r\n");
  client.WriteRaw("OK\r\n");
  raw.clear();
  while (raw.size() < 5) raw += client.ReadRaw();
  EXPECT_EQ(raw, "hello");
}

TEST_F(FileTransferTcpTest, UnknownCommandAnswersPausesAndKeepsTheConnection) {
  static const char* const kCommands[] = {"/downloadex", "/UPLOADEX ", "", "/START2"};
  TTransferClient client = Connect();
  client.Start();
  for (const char* command : kCommands) {
    const auto before = std::chrono::steady_clock::now();
    client.WriteLine(command);
    client.WriteLine("/DOWNLOADEX");
    client.WriteLine("no such session");
    EXPECT_EQ(client.ReadLine(), std::string("Error: Cannot transfer file, incorrect command: ") + command);
    EXPECT_EQ(client.ReadLine(), kUnknownSession);
    // The next command is read only after the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms) << command;
  }
  // Each received byte above 127 comes back as "?".
  client.WriteLine("/\xC3\xA9");
  EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command: /??");
}

TEST_F(FileTransferTcpTest, UnknownOrLoggedOffSessionGetsTheErrorLineAndTheConnectionStays) {
  Announce("s", "");
  WriteFile(Local("f"), "x");
  TTransferClient client = Connect();
  client.WriteLine("/DOWNLOADEX");
  client.WriteLine("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(client.ReadLine(), kUnknownSession);

  client.WriteLine("/DOWNLOADEXV2");
  EXPECT_EQ(client.ReadLine(), "OK");
  client.WriteLine("");
  EXPECT_EQ(client.ReadLine(), kUnknownSession);

  // A session that exists but is logged off counts as unknown.
  ASSERT_TRUE(LogOn(*FClient, "logout"));
  client.WriteLine("/UPLOADEX");
  client.WriteLine(Session());
  EXPECT_EQ(client.ReadLine(), kUnknownSession);
  EXPECT_EQ(ReadFile(Local("f")), "x");

  // The session ID is found in any letter case once logged on again.
  ASSERT_TRUE(LogOn(*FClient));
  std::string lower = Session();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  client.WriteLine("/DOWNLOADEX");
  client.WriteLine(lower);
  EXPECT_EQ(client.ReadLine(), "s");
}

TEST_F(FileTransferTcpTest, SessionWithoutSecretGetsAnEmptyLine) {
  WriteFile(Local("f"), "");
  TTransferClient client = Connect();
  client.WriteLine("/DOWNLOADEX");
  client.WriteLine(Session());
  EXPECT_EQ(client.ReadRaw(2), "\r\n");
}

TEST_F(FileTransferTcpTest, WrongAcknowledgementFailsTheDownloadAndTheConnectionStays) {
  WriteFile(Local("f"), "abc");
  TTransferClient client = Connect();
  client.Start();
  Open(client, "/DOWNLOADEXV2", Local("f"), "", "");
  EXPECT_EQ(client.ReadLine(), "3");
  client.WriteLine("ok");
  EXPECT_EQ(client.ReadLine(), "Error reading file: Sequence error. Expected OK, received \"ok\"");

  Open(client, "/DOWNLOADEXV2", Local("f"), "", "");
  EXPECT_EQ(client.ReadLine(), "3");
  client.WriteLine("OK");
  EXPECT_EQ(client.ReadStream(3), "abc");
  client.WriteLine("OK ");
  EXPECT_EQ(client.ReadLine(), "Error reading file: Sequence error. Expected OK, received \"OK \"");
}

TEST_F(FileTransferTcpTest, DownloadOfAFolderOrAMissingFileFailsAndTheConnectionStays) {
  std::filesystem::create_directory(Local("dir"));
  WriteFile(Local("f"), "data");
  static const struct {
    const char* name;
    const char* reason;
  } kCases[] = {{"dir", "Is a directory"},
                {"missing", "No such file or directory"},
                {"fifo", "Not a regular file"},
                {"socket", "Not a regular file"}};
  // A named pipe without a writer is refused at once, not waited on; a
  // socket, which cannot be opened, is refused as the pipe is.
  ASSERT_EQ(::mkfifo(Local("fifo").c_str(), 0600), 0);
  TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(Local("socket").size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, Local("socket").c_str(), Local("socket").size() + 1);
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  for (const char* command : {"/DOWNLOADEX", "/DOWNLOADEXV2"}) {
    TTransferClient client = Connect();
    client.Start();
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(command) + " " + c.name);
      Open(client, command, Local(c.name), "", "");
      EXPECT_EQ(client.ReadLine(), "Error reading file: Cannot open file \"" + Local(c.name) + "\". " + c.reason);
    }
    Open(client, "/DOWNLOADEX", Local("f"), "", "");
    EXPECT_EQ(client.ReadInt64(), 4);
    EXPECT_EQ(client.ReadChunks(4), "data");
    EXPECT_EQ(client.ReadLine(), "OK");
  }
}

// Another process's write lock on the file fails both downloads with the open
// error, and the connection stays; its read lock lets them through.
TEST_F(FileTransferTcpTest, AnotherProcesssLockOnTheFile) {
  WriteFile(Local("f"), "data");
  for (const char* command : {"/DOWNLOADEX", "/DOWNLOADEXV2"}) {
    SCOPED_TRACE(command);
    TTransferClient client = Connect();
    client.Start();
    {
      test::TForeignLock lock(Local("f"), F_WRLCK);
      ASSERT_TRUE(lock.Held());
      Open(client, command, Local("f"), "", "");
      EXPECT_EQ(client.ReadLine(),
                "Error reading file: Cannot open file \"" + Local("f") + "\". Resource temporarily unavailable");
    }
    test::TForeignLock lock(Local("f"), F_RDLCK);
    ASSERT_TRUE(lock.Held());
    Open(client, command, Local("f"), "", "");
    if (std::string(command) == "/DOWNLOADEX") {
      EXPECT_EQ(client.ReadInt64(), 4);
      EXPECT_EQ(client.ReadChunks(4), "data");
      EXPECT_EQ(client.ReadLine(), "OK");
    } else {
      EXPECT_EQ(client.ReadLine(), "4");
      client.WriteLine("OK");
      EXPECT_EQ(client.ReadStream(4), "data");
      client.WriteLine("OK");
    }
  }
}

TEST_F(FileTransferTcpTest, FailedUploadAnswersAndClosesTheConnection) {
  static const struct {
    const char* command;
    const char* name;
    int64_t size;
    const char* line;
  } kCases[] = {
      {"/UPLOADEX", "nodir/f", 3, "Error creating file: Cannot create file \"%s\". No such file or directory"},
      {"/UPLOADEXV2", "nodir/f", 3, "Error creating file: Cannot create file \"%s\". No such file or directory"},
      {"/UPLOADEX", "neg", -5, "Error creating file: Invalid file size -5: a size must not be negative"},
      {"/UPLOADEXV2", "neg", -1, "Error creating file: Invalid file size -1: a size must not be negative"},
      {"/UPLOADEX", "dir", 3, "Error creating file: Cannot create file \"%s\". Is a directory"},
  };
  std::filesystem::create_directory(Local("dir"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    TTransferClient client = Connect();
    client.Start();
    Open(client, c.command, Local(c.name), "", "");
    client.WriteInt64(c.size);
    std::string line = c.line;
    if (const size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, Local(c.name));
    EXPECT_EQ(client.ReadLine(), line);
    EXPECT_TRUE(client.Closed());
  }
  EXPECT_TRUE(test::Eventually([&] { return Unfinished().empty(); }));
}

// An upload fills a file of its own beside the target and puts it in the
// target's place only when the last announced byte is in: cut off part-way,
// it leaves the old file whole and its own file gone. A link as the target
// is written through.
TEST_F(FileTransferTcpTest, UploadReplacesTheFileOnlyWhenComplete) {
  const std::string old = Pattern(5000);
  const std::string content = Pattern(200000).substr(7);
  for (const char* command : {"/UPLOADEX", "/UPLOADEXV2"}) {
    SCOPED_TRACE(command);
    WriteFile(Local("f"), old);
    {
      TTransferClient client = Connect();
      client.Start();
      Open(client, command, Local("f"), "", "");
      client.WriteInt64(static_cast<int64_t>(content.size()));
      if (std::string(command) == "/UPLOADEXV2") {
        ASSERT_EQ(client.ReadLine(), "OK");
        client.Intercept.InitStreamTransfer(static_cast<int64_t>(content.size()));
      }
      client.WriteUnit(content.substr(0, 32768));
      client.WriteUnit(content.substr(32768, 1000));
      // The announced file is being filled beside the old one.
      EXPECT_TRUE(test::Eventually([&] { return Unfinished().size() == 1; }));
      EXPECT_EQ(ReadFile(Local("f")), old);
    }
    EXPECT_TRUE(test::Eventually([&] { return Unfinished().empty(); }));
    EXPECT_EQ(ReadFile(Local("f")), old);

    TTransferClient client = Connect();
    client.Start();
    Open(client, command, Local("f"), "", "");
    client.WriteInt64(static_cast<int64_t>(content.size()));
    if (std::string(command) == "/UPLOADEXV2") {
      ASSERT_EQ(client.ReadLine(), "OK");
      client.WriteStream(content);
    } else {
      client.WriteChunks(content);
    }
    ASSERT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(ReadFile(Local("f")), content);
    EXPECT_TRUE(Unfinished().empty());
  }

  std::filesystem::create_directory(Local("real"));
  WriteFile(Local("real/target"), old);
  std::filesystem::create_symlink("real/target", Local("link"));
  TTransferClient client = Connect();
  Open(client, "/UPLOADEX", Local("link"), "", "");
  client.WriteInt64(3);
  client.WriteChunks("new");
  ASSERT_EQ(client.ReadLine(), "OK");
  EXPECT_TRUE(std::filesystem::is_symlink(Local("link")));
  EXPECT_EQ(ReadFile(Local("real/target")), "new");
}

// A connection the service waits on that sends nothing within the idle time
// is closed, whatever the service waits for: a command, a line of one, data.
TEST_F(FileTransferTcpTest, IdleConnectionIsClosed) {
  TFileTCPLimits limits;
  limits.IdleTimeout = 200ms;
  FModule->FileTCPServer().SetLimits(limits);
  WriteFile(Local("f"), "old");
  static const char* const kStages[] = {"command", "session", "data"};
  for (const char* stage : kStages) {
    SCOPED_TRACE(stage);
    TTransferClient client = Connect();
    if (std::string(stage) != "command") client.WriteLine("/UPLOADEX");
    if (std::string(stage) == "data") {
      client.WriteLine(Session());
      ASSERT_EQ(client.ReadLine(), "");
      client.WriteLine(Name(Local("f")));
      client.WriteInt64(10);
      client.WriteRaw("abc");
    }
    const auto before = std::chrono::steady_clock::now();
    if (std::string(stage) == "data") {
      EXPECT_EQ(client.ReadLine(), "Error creating file: Socket error: Connection timed out");
    }
    EXPECT_TRUE(client.Closed());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }
  EXPECT_EQ(ReadFile(Local("f")), "old");
  EXPECT_TRUE(test::Eventually([&] { return Unfinished().empty(); }));
}

// A download whose client stops reading ends once the service's send has
// moved nothing for the send time.
TEST_F(FileTransferTcpTest, StalledDownloadEnds) {
  TFileTCPLimits limits;
  limits.SendTimeout = 200ms;
  FModule->FileTCPServer().SetLimits(limits);
  const int64_t size = int64_t{256} << 20;  // more than the socket buffers hold
  WriteFile(Local("big"), "");
  std::filesystem::resize_file(Local("big"), static_cast<uintmax_t>(size));
  TTransferClient client = Connect();
  Open(client, "/DOWNLOADEX", Local("big"), "", "");
  std::this_thread::sleep_for(1s);
  int64_t received = 0;
  for (std::string bytes = client.ReadRaw(1 << 20); !bytes.empty(); bytes = client.ReadRaw(1 << 20))
    received += static_cast<int64_t>(bytes.size());
  EXPECT_GT(received, 8);
  EXPECT_LT(received, size);
}

// Connections beyond the cap are closed at once; the service serves on, and
// takes new ones once others have ended.
TEST_F(FileTransferTcpTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  TFileTCPLimits limits;
  limits.MaxConnections = 3;
  FModule->FileTCPServer().SetLimits(limits);
  WriteFile(Local("f"), "data");
  std::vector<std::unique_ptr<TTransferClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<TTransferClient>(FModule->TCPServerPort()));
    // Served: the error line comes back.
    open.back()->WriteLine("/DOWNLOADEX");
    open.back()->WriteLine("no such session");
    ASSERT_EQ(open.back()->ReadLine(), kUnknownSession);
  }
  for (int i = 0; i < 3; ++i) {
    TTransferClient refused = Connect();
    EXPECT_TRUE(refused.Closed());
  }
  open.pop_back();
  EXPECT_TRUE(test::Eventually([&] {
    try {
      TTransferClient client = Connect();
      Open(client, "/DOWNLOADEX", Local("f"), "", "");
      return client.ReadInt64() == 4 && client.ReadChunks(4) == "data" && client.ReadLine() == "OK";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(FileTransferTcpTest, OverlongLineEndsTheConnectionOrFailsTheAcknowledgement) {
  const std::string longLine(16385, 'A');
  {
    TTransferClient client = Connect();
    client.WriteLine(longLine);
    EXPECT_TRUE(client.Closed());
  }
  {
    // A line of 16384 bytes is still a line.
    TTransferClient client = Connect();
    client.WriteLine(std::string(16384, 'A'));
    EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command: " + std::string(16384, 'A'));
    client.WriteRaw(std::string(16384, 'B') + "\n");
    EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command: " + std::string(16384, 'B'));
  }
  {
    TTransferClient client = Connect();
    client.WriteLine("/DOWNLOADEX");
    client.WriteLine(longLine);
    EXPECT_TRUE(client.Closed());
  }
  {
    WriteFile(Local("f"), "abc");
    TTransferClient client = Connect();
    client.Start();
    Open(client, "/DOWNLOADEXV2", Local("f"), "", "");
    EXPECT_EQ(client.ReadLine(), "3");
    client.WriteLine(longLine);
    EXPECT_EQ(client.ReadLine(), "Error reading file: Line longer than 16384 bytes");
    // The long line is still unread: as a command it ends the connection.
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(FileTransferTcpTest, EscapedBackslashNamesTheSameLocalFile) {
  const std::string local = Local("a\\b");
  const std::string peerName = EncodeFileName(local);
  ASSERT_NE(peerName.find("%5C"), std::string::npos) << peerName;
  TTransferClient client = Connect();
  client.Start();
  Open(client, "/UPLOADEXV2", local, "", "");
  client.WriteInt64(3);
  ASSERT_EQ(client.ReadLine(), "OK");
  client.WriteStream("xyz");
  ASSERT_EQ(client.ReadLine(), "OK");
  EXPECT_EQ(ReadFile(local), "xyz");
  Open(client, "/DOWNLOADEX", local, "", "");
  EXPECT_EQ(client.ReadInt64(), 3);
  EXPECT_EQ(client.ReadChunks(3), "xyz");
  EXPECT_EQ(client.ReadLine(), "OK");
}

// TCP keeps no write boundaries: items merged into one write, or cut into
// pieces of three bytes, are deciphered item by item all the same.
TEST_F(FileTransferTcpTest, ItemsAreDecipheredWhereverTheReadsCutThem) {
  Announce("sec", "session key");
  const std::string content = Pattern(70000);
  for (const auto writes : {TTransferClient::EWrites::Merged, TTransferClient::EWrites::Split}) {
    SCOPED_TRACE(writes == TTransferClient::EWrites::Merged ? "merged" : "split");
    TTransferClient client = Connect();
    client.Writes = writes;
    // "/START", the whole version-1 upload and the next command in one go.
    client.Start();
    client.WriteLine("/UPLOADEX");
    client.WriteLine(Session());
    client.WriteLine(Name(Local("m")));
    client.WriteInt64(static_cast<int64_t>(content.size()));
    client.WriteChunks(content);
    client.WriteLine("/UPLOADEXV2");
    client.WriteLine(Session());
    client.Flush();
    EXPECT_EQ(client.ReadLine(), "sec");
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(client.ReadLine(), "sec");
    client.Intercept.SetKey("session key");
    client.WriteLine(Name(Local("m2")));
    client.WriteInt64(static_cast<int64_t>(content.size()));
    client.Flush();
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(client.ReadLine(), "OK");
    client.WriteStream(content);
    client.WriteLine("/DOWNLOADEX");
    client.Flush();
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(ReadFile(Local("m")), content);
    EXPECT_EQ(ReadFile(Local("m2")), content);
  }
}

TEST_F(FileTransferTcpTest, ConnectionsRunAtOnceAndStopEndsThem) {
  WriteFile(Local("f"), Pattern(300000));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        TTransferClient client = Connect();
        client.Start();
        client.WriteLine("/DOWNLOADEXV2");
        if (client.ReadLine() != "OK") return;
        client.WriteLine(Session());
        client.ReadLine();
        client.WriteLine(Name(Local("f")));
        if (client.ReadLine() != "OK" || client.ReadLine() != "300000") return;
        client.WriteLine("OK");
        if (client.ReadStream(300000) == Pattern(300000)) ++good;
        client.WriteLine("OK");
      } catch (const std::exception&) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 4);

  TTransferClient idle = Connect();
  idle.WriteLine("/DOWNLOADEX");  // waits for its session ID
  const auto before = std::chrono::steady_clock::now();
  FModule->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(idle.Closed());
}

// The line reader on its own, over bytes that have arrived: where a line
// ends, what it reads as, and when none can come.
TEST(ScanTransferLineTest, FindsTheLineOrSaysWhatIsMissing) {
  static const struct {
    std::string bytes;
    ETransferLine result;
    std::string line;
    size_t taken;
  } kCases[] = {
      {"", ETransferLine::Incomplete, "", 0},
      {"/START", ETransferLine::Incomplete, "", 0},
      {"/START\r\nrest", ETransferLine::Line, "/START", 8},
      {"a\nb\n", ETransferLine::Line, "a", 2},
      {"\r\n", ETransferLine::Line, "", 2},
      {"a\r\r\n", ETransferLine::Line, "a\r", 4},
      {"\xC3\xA9\n", ETransferLine::Line, "\xEF\xBF\xBD\xEF\xBF\xBD", 3},
      {std::string(16384, 'x') + "\r\n", ETransferLine::Line, std::string(16384, 'x'), 16386},
      {std::string(16384, 'x') + "\r", ETransferLine::Incomplete, "", 0},
      {std::string(16385, 'x'), ETransferLine::Incomplete, "", 0},
      {std::string(16385, 'x') + "\n", ETransferLine::TooLong, "", 0},
      {std::string(16386, 'x'), ETransferLine::TooLong, "", 0},
  };
  THYFSIntercept plain;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes.substr(0, 20) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    std::string line = "untouched";
    size_t taken = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(ScanTransferLine(bytes, c.bytes.size(), plain, line, taken), c.result);
    if (c.result == ETransferLine::Line) {
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(taken, c.taken);
    } else {
      EXPECT_EQ(line, "untouched");
    }
  }
}

// On a keyed connection the line is deciphered as one unit from its first
// byte, however much of what follows has arrived.
TEST(ScanTransferLineTest, DeciphersTheLineAsOneUnit) {
  const TCounterBlock iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  THYFSIntercept sender(iv);
  THYFSIntercept receiver(iv);
  sender.SetKey("line key");
  receiver.SetKey("line key");
  std::string wire = "/DOWNLOADEXV2\r\n";
  sender.Send(reinterpret_cast<uint8_t*>(wire.data()), wire.size());
  const std::string next = "\x10\x20";
  for (const std::string& bytes : {wire, wire + next}) {
    std::string line;
    size_t taken = 0;
    EXPECT_EQ(ScanTransferLine(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), receiver, line, taken),
              ETransferLine::Line);
    EXPECT_EQ(line, "/DOWNLOADEXV2");
    EXPECT_EQ(taken, wire.size());
  }
}

}  // namespace
}  // namespace hyfs
