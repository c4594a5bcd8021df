// The TCP file transfer over a real socket: the server module in this
// process with the service's own operations, a logged-on session, and a
// client that speaks the line protocol item by item.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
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
#include "rpc/RtcSeal.h"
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

using test::Pattern;
using test::ReadFile;
using test::WriteFile;

using namespace std::chrono_literals;
using test::TTransferClient;

constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";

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
    // Derived now, so that no test's timing holds the slow derivation.
    test::CachedSealKey(TransferKeyString());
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

  // The opening of a command up to the size: the proof, the secret line
  // checked and, on a version-2 command after "/START", the client's records
  // re-keyed as the service's are.
  void Open(TTransferClient& aClient, const std::string& aCommand, const std::string& aLocal,
            const std::string& aSecret, const std::string& aCryptoKey) {
    const bool v2 = aCommand.back() == '2';
    aClient.WriteLine(aCommand);
    if (v2) {
      ASSERT_EQ(aClient.ReadLine(), "OK");
    }
    aClient.Prove(*FClient, aCommand, Name(aLocal));
    ASSERT_EQ(aClient.ReadSecret(), aSecret);
    if (v2 && aClient.Sealed() && !aCryptoKey.empty()) aClient.SetKey(aCryptoKey);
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
      client.WriteData(content);
      ASSERT_EQ(client.ReadLine(), "OK");
      EXPECT_EQ(ReadFile(Local("v1")), content);

      Open(client, "/UPLOADEXV2", Local("v2"), "s3cret", mode.cryptoKey);
      client.WriteInt64(static_cast<int64_t>(size));
      ASSERT_EQ(client.ReadLine(), "OK");
      client.WriteData(content);
      ASSERT_EQ(client.ReadLine(), "OK");
      EXPECT_EQ(ReadFile(Local("v2")), content);

      Open(client, "/DOWNLOADEX", Local("v1"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(size));
      EXPECT_EQ(client.ReadData(static_cast<int64_t>(size)), content);
      ASSERT_EQ(client.ReadLine(), "OK");

      Open(client, "/DOWNLOADEXV2", Local("v2"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadLine(), std::to_string(size));
      client.WriteLine("OK");
      EXPECT_EQ(client.ReadData(static_cast<int64_t>(size)), content);
      client.WriteLine("OK");

      // The connection serves on, in the state the commands left it in.
      Open(client, "/DOWNLOADEX", Local("v2"), "s3cret", mode.cryptoKey);
      ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(size));
      EXPECT_EQ(client.ReadData(static_cast<int64_t>(size)), content);
      ASSERT_EQ(client.ReadLine(), "OK");
    }
  }
}

// Without "/START" lines and numbers go as they are and the file's bytes
// too; the session travels only sealed in the stamp, the secret only sealed
// to it.
TEST_F(FileTransferTcpTest, PlainConnectionMovesOnlyFileBytesInClear) {
  Announce("abc-secret", "ignored without /START");
  WriteFile(Local("f"), "hello");
  TTransferClient client = Connect();
  const test::TTransferProof proof = test::TransferProof(*FClient, "/DOWNLOADEXV2", Name(Local("f")));
  client.WriteRaw("/DOWNLOADEXV2\r\n" + Name(Local("f")) + "\r\n" + proof.Stamp + "\r\n");
  std::string raw;
  while (std::count(raw.begin(), raw.end(), '\n') < 4) raw += client.ReadRaw();
  const size_t secretEnd = raw.find("\r\n", 4);
  ASSERT_EQ(raw.substr(0, 4), "OK\r\n");
  EXPECT_EQ(raw.substr(secretEnd), "\r\nOK\r\n5\r\n");
  const std::string sealed = Base64Decode(raw.substr(4, secretEnd - 4));
  const RtcByteArray secret = RtcOpen(test::CachedSealKey(TransferKeyString()),
                                      TcpTransferSecretAad("/DOWNLOADEXV2", proof.Nonce),
                                      reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  EXPECT_EQ(std::string(secret.begin(), secret.end()), "abc-secret");
  client.WriteRaw("OK\r\n");
  raw.clear();
  while (raw.size() < 5) raw += client.ReadRaw();
  EXPECT_EQ(raw, "hello");
  std::string upper = Session();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& secretText : {Session(), upper, std::string("abc-secret")})
    EXPECT_EQ(client.Sent.find(secretText), std::string::npos) << secretText;
}

// The answer names nothing of what came: no text the client chose comes
// back, enciphered or not.
TEST_F(FileTransferTcpTest, UnknownCommandAnswersPausesAndKeepsTheConnection) {
  static const char* const kCommands[] = {"/downloadex", "/UPLOADEX ", "", "/START2", "/\xC3\xA9"};
  for (const bool start : {false, true}) {
    TTransferClient client = Connect();
    if (start) client.Start();
    for (const char* command : kCommands) {
      SCOPED_TRACE(std::string(start ? "sealed " : "plain ") + command);
      const auto before = std::chrono::steady_clock::now();
      client.WriteLine(command);
      client.WriteLine("/DOWNLOADEX");
      client.WriteLine("bmFtZQ==");
      client.WriteLine("no stamp");
      EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command");
      EXPECT_EQ(client.ReadLine(), kUnknownSession);
      // The next command is read only after the pause.
      EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);
    }
  }
}

// A proof that does not open, is bound to another command or file name,
// names no logged-on session, or was taken before gets the session error
// line and changes nothing; the connection stays.
TEST_F(FileTransferTcpTest, ProofThatDoesNotHoldGetsTheErrorLineAndTheConnectionStays) {
  Announce("s", "");
  WriteFile(Local("f"), "x");
  const std::string name = Name(Local("f"));
  auto other = NewClient();
  ASSERT_TRUE(LogOn(*other));
  const test::TTransferProof used = test::TransferProof(*FClient, "/UPLOADEX", name);
  {
    TTransferClient client = Connect();
    client.WriteLine("/UPLOADEX");
    client.Prove(name, used);
    ASSERT_EQ(client.ReadSecret(), "s");
    client.WriteInt64(1);
    client.WriteData("y");
    ASSERT_EQ(client.ReadLine(), "OK");
  }
  TRtcSealedFields fields;
  for (auto& field : TcpTransferStampFields(name)) fields.push_back(field);
  TRtcStamp session;
  session.Time = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  session.Sequence = 1000000;
  session.SessionID = Session();
  TRtcNonce nonce;
  const std::string foreignKey = RtcSealStamp(TRtcSealKey("another key"), RtcRequestAad("/UPLOADEX", fields), session,
                                              nonce);
  TRtcStamp noSession = session;
  noSession.SessionID = "0123456789ABCDEF0123456789ABCDEF";
  const std::string unknown = RtcSealStamp(*FClient->Key(), RtcRequestAad("/UPLOADEX", fields), noSession, nonce);
  TRtcStamp late = session;
  late.Time -= 400000;
  const std::string offClock = RtcSealStamp(*FClient->Key(), RtcRequestAad("/UPLOADEX", fields), late, nonce);
  static const struct {
    const char* what;
    int kind;
  } kCases[] = {{"not Base64", 0},       {"sealed under another key", 1}, {"for another command", 2},
                {"for another file", 3}, {"no such session", 4},          {"off the clock", 5},
                {"taken before", 6},     {"sequence number 0", 7}};
  for (const bool start : {false, true}) {
    TTransferClient client = Connect();
    if (start) client.Start();
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(start ? "sealed, " : "plain, ") + c.what);
      std::string stamp;
      switch (c.kind) {
        case 0:
          stamp = "no stamp";
          break;
        case 1:
          stamp = foreignKey;
          break;
        case 2:
          stamp = test::TransferProof(*FClient, "/DOWNLOADEX", name).Stamp;
          break;
        case 3:
          stamp = test::TransferProof(*FClient, "/UPLOADEX", Name(Local("g"))).Stamp;
          break;
        case 4:
          stamp = unknown;
          break;
        case 5:
          stamp = offClock;
          break;
        case 6:
          stamp = used.Stamp;
          break;
        case 7: {
          // In a session the numbers start at 1.
          TRtcStamp again = session;
          again.Sequence = 0;
          stamp = RtcSealStamp(*FClient->Key(), RtcRequestAad("/UPLOADEX", fields), again, nonce);
          break;
        }
      }
      client.WriteLine("/UPLOADEX");
      client.WriteLine(name);
      client.WriteLine(stamp);
      EXPECT_EQ(client.ReadLine(), kUnknownSession);
    }
  }
  EXPECT_EQ(ReadFile(Local("f")), "y");

  // A session that exists but is logged off counts as unknown.
  ASSERT_TRUE(LogOn(*FClient, "logout"));
  TTransferClient client = Connect();
  EXPECT_EQ(client.Open(*FClient, "/UPLOADEX", name), kUnknownSession);
  ASSERT_TRUE(LogOn(*FClient));
  EXPECT_EQ(client.Open(*FClient, "/DOWNLOADEX", name), "s");
}

TEST_F(FileTransferTcpTest, SessionWithoutSecretGetsAnEmptySecret) {
  WriteFile(Local("f"), "");
  TTransferClient client = Connect();
  EXPECT_EQ(client.Open(*FClient, "/DOWNLOADEX", Name(Local("f"))), "");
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
  EXPECT_EQ(client.ReadData(3), "abc");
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
    EXPECT_EQ(client.ReadData(4), "data");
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
      EXPECT_EQ(client.ReadData(4), "data");
      EXPECT_EQ(client.ReadLine(), "OK");
    } else {
      EXPECT_EQ(client.ReadLine(), "4");
      client.WriteLine("OK");
      EXPECT_EQ(client.ReadData(4), "data");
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
      }
      client.WriteData(content.substr(0, 33768), 32768);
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
      client.WriteData(content);
    } else {
      client.WriteData(content);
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
  client.WriteData("new");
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
      client.Prove(*FClient, "/UPLOADEX", Name(Local("f")));
      ASSERT_EQ(client.ReadSecret(), "");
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

// A connection that has not proven a session within the proof time is
// closed, even one that keeps sending a byte now and then.
TEST_F(FileTransferTcpTest, ConnectionWithoutProofIsClosedAfterTheProofTime) {
  TFileTCPLimits limits;
  limits.ProofTimeout = 600ms;
  FModule->FileTCPServer().SetLimits(limits);
  WriteFile(Local("f"), "data");
  TTransferClient client = Connect();
  const auto before = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    try {
      client.WriteRaw("/");
    } catch (const std::exception&) {
      closed = true;
    }
    std::this_thread::sleep_for(50ms);
    closed = closed || client.ReadRaw(1).empty();
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 550ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms);

  // Once proven, the connection waits the idle time, not the proof time.
  TTransferClient proven = Connect();
  Open(proven, "/DOWNLOADEX", Local("f"), "", "");
  EXPECT_EQ(proven.ReadInt64(), 4);
  EXPECT_EQ(proven.ReadData(4), "data");
  EXPECT_EQ(proven.ReadLine(), "OK");
  std::this_thread::sleep_for(900ms);
  Open(proven, "/DOWNLOADEX", Local("f"), "", "");
  EXPECT_EQ(proven.ReadInt64(), 4);
}

// A reader that takes a few bytes now and then does not hold a download
// open: less than 64 KiB in the send time ends the connection, though every
// little read lets the service's sending go on a little.
TEST_F(FileTransferTcpTest, TricklingReaderIsCutOff) {
  TFileTCPLimits limits;
  limits.SendTimeout = 600ms;
  FModule->FileTCPServer().SetLimits(limits);
  const int64_t size = int64_t{64} << 20;
  WriteFile(Local("big"), "");
  std::filesystem::resize_file(Local("big"), static_cast<uintmax_t>(size));
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    // A small receive window: each few reads move some KiB.
    TTransferClient client(FModule->TCPServerPort(), 4096);
    if (sealed) client.Start();
    Open(client, "/DOWNLOADEX", Local("big"), "", "");
    int64_t received = 0;
    const auto before = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - before < 3s) {
      std::this_thread::sleep_for(20ms);
      received += static_cast<int64_t>(client.ReadRaw(200).size());
    }
    // Then read fast: the stream has ended well before the file's end.
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
      const std::string bytes = client.ReadRaw(1 << 20);
      received += static_cast<int64_t>(bytes.size());
      ended = bytes.empty();
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(received, 65536);
    EXPECT_LT(received, size / 2);
  }
}

// A client that stops reading is cut off one send time after it stopped,
// not two: what waits in the service's own send buffer (megabytes at once)
// is not taken by the client. Resuming at 1.75 send times, a reader the
// service still served would get the whole file; margin for the service's
// check (every 250 ms) to run: 1.5 s.
TEST_F(FileTransferTcpTest, ReaderThatStopsIsCutOffOneSendTimeAfterItStopped) {
  TFileTCPLimits limits;
  limits.SendTimeout = 2s;
  FModule->FileTCPServer().SetLimits(limits);
  const int64_t size = int64_t{64} << 20;  // more than every buffer on the way
  WriteFile(Local("big"), "");
  std::filesystem::resize_file(Local("big"), static_cast<uintmax_t>(size));
  std::vector<std::unique_ptr<TTransferClient>> stopped;
  for (const bool sealed : {false, true}) {
    stopped.push_back(std::make_unique<TTransferClient>(FModule->TCPServerPort()));
    if (sealed) stopped.back()->Start();
    Open(*stopped.back(), "/DOWNLOADEX", Local("big"), "", "");
  }
  std::this_thread::sleep_for(3500ms);
  for (const auto& client : stopped) {
    SCOPED_TRACE(client->Sealed() ? "sealed" : "plain");
    int64_t received = 0;
    for (std::string bytes = client->ReadRaw(); !bytes.empty(); bytes = client->ReadRaw())
      received += static_cast<int64_t>(bytes.size());
    EXPECT_LT(received, size);
  }

  // One that pauses for less than the send time (margin 8 s) and then
  // reads, however slowly a loaded machine lets it, gets the whole file.
  limits.SendTimeout = 10s;
  FModule->FileTCPServer().SetLimits(limits);
  TTransferClient paused = Connect();
  Open(paused, "/DOWNLOADEX", Local("big"), "", "");
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(paused.ReadInt64(), size);
  EXPECT_EQ(static_cast<int64_t>(paused.ReadData(size).size()), size);
  EXPECT_EQ(paused.ReadLine(), "OK");
}

// A file rewritten while a download sends it: the client never gets "OK"
// over a mix of old and new bytes; the error line comes where the last data
// were due, and the connection serves on.
TEST_F(FileTransferTcpTest, FileChangedDuringTheSendGetsTheErrorLineNotOK) {
  const std::string content = Pattern(size_t{32} << 20);
  const int64_t size = static_cast<int64_t>(content.size());
  const std::string expected = "Error reading file: The file \"" + Local("f") + "\" changed while it was sent";
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    WriteFile(Local("f"), content);
    TTransferClient client = Connect();
    if (sealed) client.Start();
    Open(client, "/DOWNLOADEX", Local("f"), "", "");
    ASSERT_EQ(client.ReadInt64(), size);
    std::string data = sealed ? client.ReadRecord(ETransferItem::Data) : client.ReadRaw(1 << 20, true);
    {
      std::fstream file(Local("f"), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(0);
      file << "CHANGED";
    }
    std::string line;
    if (sealed) {
      try {
        for (;;) data += client.ReadRecord(ETransferItem::Data);
      } catch (const ETransferRecordError&) {
        // A line record where data were due.
      }
      line = client.ReadLine();
    } else {
      data += client.ReadRaw(static_cast<size_t>(size) - data.size(), true);
      line = data.back() + client.ReadLine();
      data.pop_back();
    }
    EXPECT_EQ(line, expected);
    EXPECT_LT(static_cast<int64_t>(data.size()), size);
    EXPECT_EQ(data, content.substr(0, data.size()));

    // The connection serves on, and the file as it is now comes whole.
    Open(client, "/DOWNLOADEX", Local("f"), "", "");
    ASSERT_EQ(client.ReadInt64(), size);
    EXPECT_EQ(client.ReadData(size), "CHANGED" + content.substr(7));
    EXPECT_EQ(client.ReadLine(), "OK");
  }
}

// A file cut short while a sealed download is under way (its records read
// and sealed ahead of the sending): every whole record before the cut still
// comes, then the error line, never a record cut in two; the connection
// serves on.
TEST_F(FileTransferTcpTest, SealedFileCutShortGetsWholeRecordsThenTheErrorLine) {
  const std::string content = Pattern(size_t{32} << 20);
  const size_t kept = (size_t{16} << 20) + 100;
  WriteFile(Local("f"), content);
  TTransferClient client = Connect();
  client.Start();
  Open(client, "/DOWNLOADEX", Local("f"), "", "");
  ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(content.size()));
  // The service is a few MiB ahead at most: the socket's buffers are full.
  std::string data = client.ReadRecord(ETransferItem::Data);
  std::filesystem::resize_file(Local("f"), kept);
  try {
    for (;;) data += client.ReadRecord(ETransferItem::Data);
  } catch (const ETransferRecordError&) {
    // A line record where data were due.
  }
  EXPECT_EQ(client.ReadLine(), "Error reading file: The file \"" + Local("f") + "\" became shorter while it was sent");
  EXPECT_EQ(data, content.substr(0, size_t{16} << 20));

  Open(client, "/DOWNLOADEX", Local("f"), "", "");
  ASSERT_EQ(client.ReadInt64(), static_cast<int64_t>(kept));
  EXPECT_EQ(client.ReadData(static_cast<int64_t>(kept)), content.substr(0, kept));
  EXPECT_EQ(client.ReadLine(), "OK");
}

// When every slot is taken, a new connection takes the place of the oldest
// that has not proven a session; with every slot proven, it is closed at
// once. The service serves on and takes new ones once others have ended.
TEST_F(FileTransferTcpTest, FullSlotsGiveWayToNewConnections) {
  TFileTCPLimits limits;
  limits.MaxConnections = 3;
  FModule->FileTCPServer().SetLimits(limits);
  WriteFile(Local("f"), "data");
  std::vector<std::unique_ptr<TTransferClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TTransferClient>(FModule->TCPServerPort()));
    idle.back()->WriteLine("/DOWNLOADEX");
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  // The owner's transfer takes the oldest idle connection's place.
  {
    TTransferClient client = Connect();
    Open(client, "/DOWNLOADEX", Local("f"), "", "");
    EXPECT_EQ(client.ReadInt64(), 4);
    EXPECT_EQ(client.ReadData(4), "data");
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_TRUE(idle[0]->Closed());
  }
  // Proven connections are never closed for a new one.
  std::vector<std::unique_ptr<TTransferClient>> open;
  for (int i = 0; i < 3; ++i) {
    auto client = std::make_unique<TTransferClient>(FModule->TCPServerPort());
    EXPECT_EQ(client->Open(*FClient, "/DOWNLOADEX", Name(Local("f"))), "");
    EXPECT_EQ(client->ReadInt64(), 4);
    EXPECT_EQ(client->ReadData(4), "data");
    EXPECT_EQ(client->ReadLine(), "OK");
    open.push_back(std::move(client));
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
      return client.ReadInt64() == 4 && client.ReadData(4) == "data" && client.ReadLine() == "OK";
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
    EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command");
    client.WriteRaw(std::string(16384, 'B') + "\n");
    EXPECT_EQ(client.ReadLine(), "Error: Cannot transfer file, incorrect command");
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
    Open(client, "/DOWNLOADEXV2", Local("f"), "", "");
    EXPECT_EQ(client.ReadLine(), "3");
    client.WriteLine(longLine);
    EXPECT_EQ(client.ReadLine(), "Error reading file: Line longer than 16384 bytes");
    // The long line is still unread: as a command it ends the connection.
    EXPECT_TRUE(client.Closed());
  }
  {
    // Sealed, a line record of more than 16384 bytes ends the connection
    // before it is read.
    TTransferClient client = Connect();
    client.Start();
    client.WriteRecord(ETransferItem::Line, longLine);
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
  client.WriteData("xyz");
  ASSERT_EQ(client.ReadLine(), "OK");
  EXPECT_EQ(ReadFile(local), "xyz");
  Open(client, "/DOWNLOADEX", local, "", "");
  EXPECT_EQ(client.ReadInt64(), 3);
  EXPECT_EQ(client.ReadData(3), "xyz");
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
    client.Prove(*FClient, "/UPLOADEX", Name(Local("m")));
    client.WriteInt64(static_cast<int64_t>(content.size()));
    client.WriteData(content, 30000);
    client.WriteLine("/UPLOADEXV2");
    client.Flush();
    EXPECT_EQ(client.ReadSecret(), "sec");
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(client.ReadLine(), "OK");
    client.Prove(*FClient, "/UPLOADEXV2", Name(Local("m2")));
    client.Flush();
    EXPECT_EQ(client.ReadSecret(), "sec");
    client.SetKey("session key");
    client.WriteInt64(static_cast<int64_t>(content.size()));
    client.Flush();
    EXPECT_EQ(client.ReadLine(), "OK");
    EXPECT_EQ(client.ReadLine(), "OK");
    client.WriteData(content, 7000);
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
        if (client.Open(*FClient, "/DOWNLOADEXV2", Name(Local("f"))) != "") return;
        if (client.ReadLine() != "OK" || client.ReadLine() != "300000") return;
        client.WriteLine("OK");
        if (client.ReadData(300000) == Pattern(300000)) ++good;
        client.WriteLine("OK");
      } catch (const std::exception&) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, 4);

  TTransferClient idle = Connect();
  idle.WriteLine("/DOWNLOADEX");  // waits for its proof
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes.substr(0, 20) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    std::string line = "untouched";
    size_t taken = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(ScanTransferLine(bytes, c.bytes.size(), line, taken), c.result);
    if (c.result == ETransferLine::Line) {
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(taken, c.taken);
    } else {
      EXPECT_EQ(line, "untouched");
    }
  }
}

}  // namespace
}  // namespace hyfs
