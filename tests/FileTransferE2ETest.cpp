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
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using test::ReadFile;

using namespace std::chrono_literals;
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
  EXPECT_TRUE(Eventually([&] { return !CanConnect(FSandbox.Port()); }));
  EXPECT_TRUE(Eventually([&] { return !test::LockHeldElsewhere(FSandbox.LockFilePath()); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(service.Running());
  EXPECT_FALSE(CanConnect(FSandbox.Port()));
  EXPECT_EQ(service.Output().find("Error"), std::string::npos) << "the failure is silent";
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
  tcp.WriteLine("/UPLOADEXV2");
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteLine(client.SessionID());
  ASSERT_EQ(tcp.ReadLine(), "one-time");
  tcp.Intercept.SetKey("per-transfer key");
  tcp.WriteLine(name);
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteInt64(static_cast<int64_t>(content.size()));
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteStream(content);
  ASSERT_EQ(tcp.ReadLine(), "OK");
  EXPECT_EQ(ReadFile(local), content);

  tcp.WriteLine("/DOWNLOADEXV2");
  ASSERT_EQ(tcp.ReadLine(), "OK");
  tcp.WriteLine(client.SessionID());
  ASSERT_EQ(tcp.ReadLine(), "one-time");
  tcp.WriteLine(name);
  ASSERT_EQ(tcp.ReadLine(), "OK");
  ASSERT_EQ(tcp.ReadLine(), std::to_string(content.size()));
  tcp.WriteLine("OK");
  EXPECT_EQ(tcp.ReadStream(static_cast<int64_t>(content.size())), content);
  tcp.WriteLine("OK");

  // The same file over HTTP, in parts of 128 KiB; the last one brings the
  // file's attributes and dates.
  std::string downloaded;
  for (int part = 1;; ++part) {
    TRtcHttpRequest request;
    request.Method = "GET";
    request.Target = "/DOWNLOADEX";
    request.Headers.Set("filename", name);
    request.Headers.Set("part", std::to_string(part));
    request.Headers.Set("size", "131072");
    request.Headers.Set("hash", "3");
    request.Headers.Set("ntfssectype", "0");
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
    TRtcHttpRequest request;
    request.Method = "GET";
    request.Target = "/DOWNLOADEX";
    request.Headers.Set("filename", Base64Encode(EncodeFileName(socketPath)));
    request.Headers.Set("part", "1");
    request.Headers.Set("size", "131072");
    request.Headers.Set("hash", "0");
    request.Headers.Set("ntfssectype", "0");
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
  cs.SecureKey = TransferKeyString();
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
      tcp->WriteLine("no such session");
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
      tcp.WriteLine("/DOWNLOADEX");
      tcp.WriteLine(client.SessionID());
      tcp.ReadLine();
      tcp.WriteLine(Base64Encode(EncodeFileName(local)));
      return tcp.ReadInt64() == 70000 && tcp.ReadChunks(70000) == Pattern(70000) && tcp.ReadLine() == "OK";
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_TRUE(service.Running());
  ExpectCleanRun(service);
}

}  // namespace
}  // namespace hyfs
