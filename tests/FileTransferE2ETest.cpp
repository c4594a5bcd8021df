// End-to-end tests of the file transfers: the real service on ports and a
// settings folder of its own, a logged-on session made through the remote
// functions, and the transfers over the service port (HTTP) and the port
// after it (TCP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "base/FileDescriptor.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "settings/HostInfo.h"
#include "settings/ServiceKeys.h"
#include "tests/FileBytes.h"
#include "tests/RawSocket.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using test::ReadFile;

using namespace std::chrono_literals;
using test::DownloadRequest;
using test::Eventually;
using test::TServiceProcess;
using test::TServiceSandbox;
using test::TTransferClient;

std::string Pattern(size_t aSize) {
  std::string bytes(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 11));
  return bytes;
}

bool CanConnect(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

class FileTransferE2ETest : public ::testing::Test {
 protected:
  bool Listening(const TServiceProcess& aService) {
    return aService.WaitFor("\nListening ") && aService.WaitFor(" at port " + std::to_string(FSandbox.Port()), 5s);
  }
  void ExpectCleanRun(TServiceProcess& aProcess) {
    aProcess.Kill();
    const std::string errors = aProcess.ErrorOutput();
    EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
  }

  TServiceSandbox FSandbox;
  // This process's keys come from the same settings folder as the service's.
  test::TScopedEnv FSharedFolder{"HYFS_SHARED_FOLDER", FSandbox.SharedFolder().c_str()};
};

TEST_F(FileTransferE2ETest, BusyTransferPortFailsTheStartAndFreesWhatWasStarted) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(FSandbox.Port() + 1));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();
  // One line with the reason, then the process ends with status 1.
  ASSERT_TRUE(service.WaitFor("Could not bind the TCP transfer port " + std::to_string(FSandbox.Port() + 1) + ": "))
      << service.Output();
  EXPECT_EQ(service.WaitForExit(), 1) << "wait status " << service.Status();
  EXPECT_FALSE(CanConnect(FSandbox.Port()));
  EXPECT_FALSE(test::LockHeldElsewhere(FSandbox.LockFilePath()));
  ::close(holder);
  ExpectCleanRun(service);
}

// A whole round through the real operations: announce, TCP upload and
// download under the session key, then the same file part by part over HTTP.
TEST_F(FileTransferE2ETest, FilesMoveOverBothTransfers) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();

  TRtcClientModuleSettings cs;
  cs.Port = FSandbox.Port();
  cs.SecureKey = TransferKeyString();
  TRtcClientModule client(cs);
  TRtcFunctionInfo logon("logon");
  logon.Field("action").SetString("login");
  ASSERT_TRUE(client.Call(logon).asBoolean());
  const TRtcValue version = client.Call(TRtcFunctionInfo("getversioninfo"));
  ASSERT_EQ(version.asRecord().Value("tcptransfersport").asInteger(), FSandbox.Port() + 1);

  const std::string local = FSandbox.SharedFolder() + "/moved.bin";
  const std::string name = Base64Encode(EncodeFileName(local));
  const std::string content = Pattern(300000);
  TRtcFunctionInfo start("uploadstart");
  start.Field("filename").SetString(EncodeFileName(local));
  start.Field("secret").SetString("one-time");
  start.Field("cryptokey").SetString("per-transfer key");
  ASSERT_TRUE(client.Call(start).isNull());

  TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
  tcp.Start();
  ASSERT_EQ(tcp.Open(client, "/UPLOADEXV2", name), "one-time");
  tcp.SetKey("per-transfer key");
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteInt64(static_cast<int64_t>(content.size()));
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteData(content);
  ASSERT_EQ(tcp.ReadLine(), "OK");
  EXPECT_EQ(ReadFile(local), content);

  ASSERT_EQ(tcp.Open(client, "/DOWNLOADEXV2", name), "one-time");
  tcp.SetKey("per-transfer key");
  ASSERT_EQ(tcp.ReadLine(), "OK");
  ASSERT_EQ(tcp.ReadLine(), std::to_string(content.size()));
  tcp.WriteLine("OK");
  EXPECT_EQ(tcp.ReadData(static_cast<int64_t>(content.size())), content);
  tcp.WriteLine("OK");

  // The same file over HTTP, in parts of 128 KiB; the last one brings the
  // file's attributes and dates.
  std::string downloaded;
  for (int part = 1;; ++part) {
    const TRtcHttpRequest request = DownloadRequest(local, part, 131072, 3);
    const TRtcHttpResponse r = client.SendSealed(request, kHttpTransferRequestFields, kHttpTransferAnswerFields);
    ASSERT_FALSE(r.Headers.Has("exception")) << Base64Decode(r.Headers.Get("exception"));
    downloaded.append(r.Body.begin(), r.Body.end());
    EXPECT_EQ(r.Headers.Get("hash").size(), 64u);
    if (r.Headers.Get("remaining") == "0") {
      EXPECT_EQ(part, 3);
      EXPECT_EQ(r.Headers.Get("filesize"), std::to_string(content.size()));
      EXPECT_GT(std::stod(r.Headers.Get("mod")), 40000.0);
      EXPECT_EQ(r.Headers.Get("mod").find(','), std::string::npos);
      break;
    }
    ASSERT_LT(part, 3);
  }
  EXPECT_EQ(downloaded, content);

  // A socket is no file to download: refused as such, not with the system's
  // "No such device or address".
  const std::string socketPath = FSandbox.SharedFolder() + "/socket";
  TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  {
    const TRtcHttpRequest request = DownloadRequest(socketPath, 1, 131072);
    const TRtcHttpResponse r = client.SendSealed(request, kHttpTransferRequestFields, kHttpTransferAnswerFields);
    EXPECT_NE(Base64Decode(r.Headers.Get("exception")).find("Cannot open file \"" + socketPath + "\". Not a regular file"),
              std::string::npos)
        << Base64Decode(r.Headers.Get("exception"));
  }

  // An upload part over HTTP with a digest that does not match: the bytes
  // stay written and the answer says so.
  RtcByteArray part = {'H', 'T', 'T', 'P'};
  TRtcHttpRequest upload;
  upload.Method = "POST";
  upload.Target = "/uploadex";
  upload.Headers.Set("filename", name);
  upload.Headers.Set("pos", "0");
  upload.Headers.Set("hash", "00000000000000000000000000000000");
  upload.Headers.Set("hashmethod", "1");
  upload.Body = part;
  const TRtcHttpResponse r = client.SendSealed(upload, kHttpTransferRequestFields, kHttpTransferAnswerFields);
  EXPECT_EQ(Base64Decode(r.Headers.Get("exception")), "Written data is corrupt, pos=0, length=4, hashMethod=1");
  EXPECT_EQ(ReadFile(local).substr(0, 4), "HTTP");
  ExpectCleanRun(service);
}

// Under a limit on its threads the service refuses the transfer connections
// it has no thread for, one by one, and serves on: HTTP calls, and transfers
// once threads are free again.
TEST_F(FileTransferE2ETest, ThreadLimitRefusesConnectionsAndTheServiceServesOn) {
  // The limit counts every thread of the user the service runs as, and does
  // not bind root: the service runs as a user id of its own, which takes root
  // to arrange.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as a user of its own";
  const std::string user = std::to_string(3000000 + ::getpid());
  for (const std::string& folder :
       {FSandbox.SharedFolder(), FSandbox.SharedFolder() + "/Kestrova", FSandbox.SettingsFolder()})
    std::filesystem::permissions(folder, std::filesystem::perms::all);
  // Its settings are its own: the settings store closes them to other users.
  const uid_t id = static_cast<uid_t>(std::stoul(user));
  for (const std::string& entry :
       {FSandbox.SharedFolder() + "/Kestrova", FSandbox.SettingsFolder(), FSandbox.SettingsFolder() + "HYFS.ini"})
    ASSERT_EQ(::chown(entry.c_str(), id, id), 0) << entry;
  const std::string local = FSandbox.SharedFolder() + "/served.bin";
  std::ofstream(local, std::ios::binary) << Pattern(70000);

  const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
  const uint16_t transferPort = static_cast<uint16_t>(FSandbox.Port() + 1);
  // A first run tells how many threads the service has once it serves.
  long threads = 0;
  {
    TServiceProcess service(FSandbox, asUser);
    ASSERT_TRUE(Listening(service)) << service.Output();
    ASSERT_TRUE(Eventually([&] { return CanConnect(transferPort); }));
    // The probe's connection held a thread for a moment: the fewest seen.
    threads = test::ThreadCount(service.Pid());
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      threads = std::min(threads, test::ThreadCount(service.Pid()));
    }
    ExpectCleanRun(service);
  }
  ASSERT_GT(threads, 0);
  // Room for three connections.
  std::vector<std::string> limited = {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads + 3), "--"};
  limited.insert(limited.end(), asUser.begin(), asUser.end());
  TServiceProcess service(FSandbox, limited);
  ASSERT_TRUE(Listening(service)) << service.Output();
  ASSERT_TRUE(Eventually([&] { return CanConnect(transferPort); }));

  TRtcClientModuleSettings cs;
  cs.Port = FSandbox.Port();
  cs.SecureKey = test::kTestTransferKey;
  TRtcClientModule client(cs);
  TRtcFunctionInfo logon("logon");
  logon.Field("action").SetString("login");
  ASSERT_TRUE(client.Call(logon).asBoolean());

  // Each connection either is served (it gets the unknown-session line) or
  // is closed at once.
  std::vector<std::unique_ptr<TTransferClient>> held;
  int served = 0;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto tcp = std::make_unique<TTransferClient>(transferPort);
    try {
      tcp->WriteLine("/DOWNLOADEX");
      tcp->WriteLine("bmFtZQ==");
      tcp->WriteLine("no stamp");
      if (tcp->ReadLine() == "Error: Cannot transfer file, Session ID does not exist!") ++served;
      held.push_back(std::move(tcp));
    } catch (const std::exception&) {
      ++refused;
    }
  }
  EXPECT_LE(served, 3);
  EXPECT_GE(refused, 17);
  ASSERT_TRUE(service.Running());
  EXPECT_TRUE(client.Call(logon).asBoolean()) << "the HTTP port serves on";

  held.clear();
  EXPECT_TRUE(Eventually([&] {
    try {
      TTransferClient tcp(transferPort);
      tcp.Open(client, "/DOWNLOADEX", Base64Encode(EncodeFileName(local)));
      return tcp.ReadInt64() == 70000 && tcp.ReadData(70000) == Pattern(70000) && tcp.ReadLine() == "OK";
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_TRUE(service.Running());
  ExpectCleanRun(service);
}

// The records of a sealed stream after its 32 random bytes: header, ciphertext
// and tag of each, as an eavesdropper cuts them.
std::vector<std::string> Records(const std::string& aStream) {
  std::vector<std::string> records;
  for (size_t at = kTransferRandomSize; at + kTransferHeaderSize <= aStream.size();) {
    const auto* header = reinterpret_cast<const uint8_t*>(aStream.data() + at);
    const size_t size = (size_t{header[1]} << 24 | size_t{header[2]} << 16 | size_t{header[3]} << 8 | header[4]) +
                        kTransferRecordOverhead;
    if (at + size > aStream.size()) break;
    records.push_back(aStream.substr(at, size));
    at += size;
  }
  return records;
}

// A logged-on client of the service's remote functions, with a transfer
// announced (its "secret" is "s3cret").
std::unique_ptr<TRtcClientModule> Owner(const TServiceSandbox& aSandbox) {
  TRtcClientModuleSettings cs;
  cs.Port = aSandbox.Port();
  cs.SecureKey = TransferKeyString();
  auto client = std::make_unique<TRtcClientModule>(cs);
  TRtcFunctionInfo logon("logon");
  logon.Field("action").SetString("login");
  if (!client->Call(logon).asBoolean()) return nullptr;
  TRtcFunctionInfo start("uploadstart");
  start.Field("filename").SetString(EncodeFileName(aSandbox.SharedFolder() + "/announced"));
  start.Field("secret").SetString("s3cret");
  start.Field("cryptokey").SetString("");
  client->Call(start);
  return client;
}

// What an eavesdropper gets from a sealed download of a file only root may
// read: no record that repeats on another connection, and no keystream to
// draw from the service by sending it commands it does not know (the old
// cipher echoed them, enciphered from one fixed counter block).
TEST_F(FileTransferE2ETest, EavesdropperLearnsNothingFromASealedTransfer) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();
  const std::string local = FSandbox.SharedFolder() + "/root-only.bin";
  const std::string content = "root's secret " + Pattern(3000);
  test::WriteFile(local, content);
  std::filesystem::permissions(local, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto owner = Owner(FSandbox);
  ASSERT_TRUE(owner);
  const uint16_t port = static_cast<uint16_t>(FSandbox.Port() + 1);
  const std::string name = Base64Encode(EncodeFileName(local));

  std::vector<std::string> data;
  std::vector<std::string> commands;
  for (int i = 0; i < 2; ++i) {
    TTransferClient tcp(port);
    tcp.Start();
    ASSERT_EQ(tcp.Open(*owner, "/DOWNLOADEX", name), "s3cret");
    ASSERT_EQ(tcp.ReadInt64(), static_cast<int64_t>(content.size()));
    ASSERT_EQ(tcp.ReadData(static_cast<int64_t>(content.size())), content);
    ASSERT_EQ(tcp.ReadLine(), "OK");
    const std::vector<std::string> received = Records(tcp.Received);
    ASSERT_EQ(received.size(), 4u);  // secret, size, data, OK
    data.push_back(received[2]);
    commands.push_back(Records(tcp.Sent.substr(8))[0]);  // after "/START" CR LF
    // Neither the session nor the file's bytes are on the wire.
    EXPECT_EQ(tcp.Received.find("root's secret"), std::string::npos);
    EXPECT_EQ(tcp.Sent.find(owner->SessionID()), std::string::npos);
  }
  // The same command and the same content give other bytes on each connection.
  EXPECT_NE(commands[0], commands[1]);
  ASSERT_EQ(data[0].size(), data[1].size());
  EXPECT_NE(data[0].substr(5), data[1].substr(5));

  // The keystream attack: commands the service does not know, on a sealed
  // connection, by someone without the key. Nothing comes back but the
  // service's random bytes; the connection ends. It ends at the first record
  // that does not open, with the attacker's later bytes unread, so the
  // system resets it: from then on the attacker's writes fail, which is the
  // service refusing them, not a fault of the test.
  {
    TTransferClient attacker(port);
    const std::string guess(1000, 'A');
    attacker.WriteRaw("/START\r\n" + std::string(32, 'r'));
    attacker.WriteRaw(std::string("L\0\0\x03\xe8", 5) + guess + std::string(16, '\0'));
    auto offer = [&](const std::string& aBytes) {
      try {
        attacker.WriteRaw(aBytes);
        return true;
      } catch (const std::runtime_error&) {
        return false;
      }
    };
    for (int i = 0; i < 20 && offer(guess + "\r\n"); ++i) {
    }
    EXPECT_TRUE(attacker.Closed());
    EXPECT_EQ(attacker.Received.size(), kTransferRandomSize);
    // Whatever an attacker takes for a keystream (here: the only bytes it
    // got) deciphers no captured record to the file.
    std::string drawn = data[0].substr(5, kTransferRandomSize);
    for (size_t i = 0; i < drawn.size(); ++i) drawn[i] = static_cast<char>(drawn[i] ^ attacker.Received[i]);
    EXPECT_NE(drawn, content.substr(0, kTransferRandomSize));
  }
  // Plain, the answer to an unknown command names none of it.
  {
    TTransferClient attacker(port);
    attacker.WriteLine("/" + owner->SessionID() + "ZZZ");
    EXPECT_EQ(attacker.ReadLine(), "Error: Cannot transfer file, incorrect command");
  }
  EXPECT_EQ(test::ReadFile(local), content);
  ExpectCleanRun(service);
}

// Captured or altered records, and a captured session proof, taken on the
// same or a new connection: the connection ends (or the proof is refused)
// and the target file stays as it was, with no temporary file left.
TEST_F(FileTransferE2ETest, AlteredOrReplayedTransfersWriteNothing) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();
  const std::string local = FSandbox.SharedFolder() + "/target.bin";
  const std::string old = "the file as it was";
  test::WriteFile(local, old);
  auto owner = Owner(FSandbox);
  ASSERT_TRUE(owner);
  const uint16_t port = static_cast<uint16_t>(FSandbox.Port() + 1);
  const std::string name = Base64Encode(EncodeFileName(local));
  const std::string fresh = Pattern(100000);
  auto leftovers = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FSandbox.SharedFolder()))
      if (entry.path().filename().string().ends_with(".part")) ++count;
    return count;
  };

  // A whole sealed upload and a whole plain one, captured.
  std::string sealedCapture;
  std::string plainCapture;
  for (const bool sealed : {true, false}) {
    TTransferClient tcp(port);
    if (sealed) tcp.Start();
    ASSERT_EQ(tcp.Open(*owner, "/UPLOADEX", name), "s3cret");
    tcp.WriteInt64(static_cast<int64_t>(fresh.size()));
    tcp.WriteData(fresh, 40000);
    ASSERT_EQ(tcp.ReadLine(), "OK");
    ASSERT_EQ(test::ReadFile(local), fresh);
    (sealed ? sealedCapture : plainCapture) = tcp.Sent;
    test::WriteFile(local, old);
  }

  static const char* const kAttacks[] = {"altered", "reordered", "replayed", "cut", "foreign"};
  for (const char* attack : kAttacks) {
    SCOPED_TRACE(attack);
    const std::string how = attack;
    TTransferClient tcp(port);
    tcp.Start();
    ASSERT_EQ(tcp.Open(*owner, "/UPLOADEX", name), "s3cret");
    tcp.WriteInt64(static_cast<int64_t>(fresh.size()));
    auto record = [&](size_t aFrom, size_t aSize) {
      const std::string bytes = fresh.substr(aFrom, aSize);
      const auto sealed = tcp.Records.Out().Seal(ETransferItem::Data, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 bytes.size());
      return std::string(sealed.begin(), sealed.end());
    };
    const std::string first = record(0, 40000);
    const std::string second = record(40000, 40000);
    std::string third = record(80000, 20000);
    if (how == "altered") {
      third[100] = static_cast<char>(third[100] ^ 1);
      tcp.WriteRaw(first + second + third);
    } else if (how == "reordered") {
      tcp.WriteRaw(first + third + second);
    } else if (how == "replayed") {
      tcp.WriteRaw(first + second + second);
    } else if (how == "cut") {
      tcp.WriteRaw(first + second + third.substr(0, 1000));
      tcp.ShutdownWrites();
    } else {
      // The third record of the captured upload on another connection.
      const std::vector<std::string> captured = Records(sealedCapture.substr(8));
      tcp.WriteRaw(first + second + captured[captured.size() - 1]);
    }
    EXPECT_TRUE(tcp.Closed());
    EXPECT_EQ(test::ReadFile(local), old);
    EXPECT_TRUE(Eventually([&] { return leftovers() == 0; }));
  }

  // The captured connections played again, byte for byte.
  for (const std::string* capture : {&sealedCapture, &plainCapture}) {
    const bool sealed = capture == &sealedCapture;
    SCOPED_TRACE(sealed ? "sealed capture" : "plain capture");
    TTransferClient replay(port);
    replay.WriteRaw(*capture);
    if (sealed) {
      EXPECT_TRUE(replay.Closed());
    } else {
      // Its proof was taken: the session error line, then the data are read
      // as commands and answered as unknown ones.
      EXPECT_EQ(replay.ReadLine(), "Error: Cannot transfer file, Session ID does not exist!");
    }
    EXPECT_EQ(test::ReadFile(local), old);
  }
  EXPECT_EQ(leftovers(), 0);
  ExpectCleanRun(service);
}

// 256 connections that never prove a session do not lock the owner out: the
// owner's transfer takes the place of the oldest and is served at once.
TEST_F(FileTransferE2ETest, IdleConnectionsGiveWayToTheOwnersTransfer) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();
  const std::string local = FSandbox.SharedFolder() + "/wanted.bin";
  test::WriteFile(local, Pattern(70000));
  auto owner = Owner(FSandbox);
  ASSERT_TRUE(owner);
  const uint16_t port = static_cast<uint16_t>(FSandbox.Port() + 1);
  // Each one is being served once the service's random bytes came back to
  // its "/START"; then it stops before any command, so all 256 hold their
  // places when the owner comes.
  std::vector<std::unique_ptr<TTransferClient>> idle;
  for (size_t i = 0; i < size_t{256}; ++i) {
    idle.push_back(std::make_unique<TTransferClient>(port));
    idle.back()->Start();
  }

  const auto start = std::chrono::steady_clock::now();
  TTransferClient tcp(port);
  tcp.Start();
  ASSERT_EQ(tcp.Open(*owner, "/DOWNLOADEX", Base64Encode(EncodeFileName(local))), "s3cret");
  ASSERT_EQ(tcp.ReadInt64(), 70000);
  EXPECT_EQ(tcp.ReadData(70000), Pattern(70000));
  EXPECT_EQ(tcp.ReadLine(), "OK");
  // Served at once, not after a wait for room: the idle connections would
  // make room only when their 10 s for a command and its proof ran out. The
  // transfer itself takes well under a second even loaded under the
  // sanitizers; 5 s leaves a busy machine room and stays apart from 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(idle.front()->Closed());
  ExpectCleanRun(service);
}

// The real idle time-out, 300 s, on a connection that proved its session
// and then sends nothing. Five minutes long: run by hand
// (--gtest_also_run_disabled_tests --gtest_filter=*IdleTimeOut*).
TEST_F(FileTransferE2ETest, DISABLED_IdleTimeOutOfAProvenConnectionIs300Seconds) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listening(service)) << service.Output();
  const std::string local = FSandbox.SharedFolder() + "/f.bin";
  test::WriteFile(local, "data");
  auto owner = Owner(FSandbox);
  ASSERT_TRUE(owner);
  TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
  tcp.Start();
  ASSERT_EQ(tcp.Open(*owner, "/DOWNLOADEX", Base64Encode(EncodeFileName(local))), "s3cret");
  ASSERT_EQ(tcp.ReadInt64(), 4);
  ASSERT_EQ(tcp.ReadData(4), "data");
  ASSERT_EQ(tcp.ReadLine(), "OK");
  const auto idle = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - idle < 320s) closed = tcp.Closed();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle).count();
  std::printf("idle connection closed after %.1f s\n", seconds);
  EXPECT_TRUE(closed);
  EXPECT_GT(seconds, 298.0);
  EXPECT_LT(seconds, 303.0);
  ExpectCleanRun(service);
}

}  // namespace
}  // namespace hyfs
