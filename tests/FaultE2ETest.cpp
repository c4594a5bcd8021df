// Faults against the real service: killed with SIGKILL in the middle of
// uploads and of settings writes, clients that vanish mid-exchange, a disk
// that fills up, and a settings store that cannot be written. The service
// must keep every file it was not writing, keep its settings file whole, and
// keep serving everyone else.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "service/storage/DateConvention.h"
#include "service/storage/HashingAlg.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/DiscoveryClient.h"
#include "tests/FileBytes.h"
#include "tests/RawSocket.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using test::Logon;
using test::NewClient;
using test::ReadFile;
using test::ValueText;
using test::WriteFile;

using namespace std::chrono_literals;
using test::TRawSocket;
using test::TServiceProcess;
using test::TServiceSandbox;
using test::TTransferClient;
namespace fs = std::filesystem;

std::string Digest(const std::string& aBytes) { return TSHA256Hash::Hash(RtcByteArray(aBytes.begin(), aBytes.end())); }

// Path -> SHA-256 of every regular file under aFolder.
std::map<std::string, std::string> Snapshot(const std::string& aFolder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(aFolder))
    if (entry.is_regular_file()) files[entry.path().string()] = Digest(ReadFile(entry.path().string()));
  return files;
}

TRtcValue UploadPart(TRtcClientModule& aClient, const std::string& aPath, int64_t aPos, const std::string& aBytes) {
  const RtcByteArray data(aBytes.begin(), aBytes.end());
  TRtcFunctionInfo upload("uploadpart");
  upload.Field("filename").SetText(EncodeFileName(aPath));
  upload.Field("pos").SetLargeInt(aPos);
  upload.Field("data").SetByteStream(data);
  upload.Field("hash").SetText(TSHA256Hash::Hash(data));
  upload.Field("hashmethod").SetInteger(EHM_SHA256);
  return aClient.Call(upload);
}

TRtcValue StartUpload(TRtcClientModule& aClient, const std::string& aFunction, const std::string& aPath,
                      bool aSafeCopy) {
  TRtcFunctionInfo start(aFunction);
  start.Field("filename").SetText(EncodeFileName(aPath));
  start.Field("safecopy").SetBoolean(aSafeCopy);
  start.Field("secret").SetString("s3cret");
  start.Field("cryptokey").SetString("");
  return aClient.Call(start);
}

TRtcValue SetSettings(TRtcClientModule& aClient, uint16_t aPort, int32_t aHYMSPort) {
  TRtcFunctionInfo set("setsettings");
  set.Field("HYMSaddress").SetWideString("");
  set.Field("password").SetWideString("");
  set.Field("resetpasswordtoblank").SetBoolean(false);
  set.Field("HYMSport").SetInteger(aHYMSPort);
  set.Field("HYFSport").SetInteger(aPort);
  set.Field("cachesize").SetLargeInt(0);
  return aClient.Call(set);
}

class FaultE2ETest : public ::testing::Test {
 protected:
  std::unique_ptr<TServiceProcess> Start() {
    auto service = std::make_unique<TServiceProcess>(FSandbox);
    EXPECT_TRUE(service->WaitFor("\nListening ")) << service->Output();
    // The transfer port and discovery open after the "Listening" line;
    // discovery is the last.
    test::TDiscoveryClient discovery;
    EXPECT_TRUE(discovery.Ask(FSandbox.DiscoveryPort(), 10s).has_value());
    return service;
  }
  void ExpectCleanRun(TServiceProcess& aService) {
    EXPECT_TRUE(aService.Running()) << "the service ended:\n" << aService.Output();
    aService.Kill();
    const std::string errors = aService.ErrorOutput();
    EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
  }
  // Another client logs on and lists a folder, and a small TCP upload on a
  // new connection goes through.
  void ExpectServing() {
    auto client = NewClient(FSandbox.Port());
    ASSERT_TRUE(Logon(*client));
    TRtcFunctionInfo list("list");
    list.Field("path").SetText(EncodeFileName(FSandbox.SharedFolder()));
    const TRtcValue listed = client->Call(list);
    EXPECT_EQ(listed.Type(), TRtcValueType::rtc_Array) << ValueText(listed);

    const std::string path = FSandbox.SharedFolder() + "/still-serving.bin";
    ASSERT_TRUE(StartUpload(*client, "uploadstart", path, false).isNull());
    TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
    ASSERT_EQ(tcp.Open(*client, "/UPLOADEX", Base64Encode(EncodeFileName(path))), "s3cret");
    tcp.WriteInt64(5);
    tcp.WriteData("fine!");
    EXPECT_EQ(tcp.ReadLine(), "OK");
    EXPECT_EQ(ReadFile(path), "fine!");
  }

  // The service's own files in the settings folder, which it writes as it
  // serves: the lock file, the journal of safe copies and that of logons
  // (each rewritten through a temporary file of its own).
  bool IsServiceBookkeeping(const std::string& aPath) const {
    const std::string folder = FSandbox.SettingsFolder();
    return aPath == FSandbox.LockFilePath() || aPath.starts_with(folder + "HYFS.journal") ||
           aPath.starts_with(folder + "LogonNonces.dat");
  }

  TServiceSandbox FSandbox;
  test::TScopedEnv FSharedFolder{"HYFS_SHARED_FOLDER", FSandbox.SharedFolder().c_str()};
};

// Four clients upload through safe copies while the service is killed. After
// a restart, every target is either its old bytes or one whole new content,
// and nothing else changed.
TEST_F(FaultE2ETest, KillDuringSafeCopyUploadsKeepsEveryOtherFile) {
  constexpr int kClients = 4;
  WriteFile(FSandbox.SharedFolder() + "/keep/a.bin", test::RandomBytes(1, 200000));
  WriteFile(FSandbox.SharedFolder() + "/keep/sub/b.txt", "bystander\n");
  std::vector<std::string> targets;
  std::vector<std::set<std::string>> allowed(kClients);  // digests a target may hold
  for (int i = 0; i < kClients; ++i) {
    targets.push_back(FSandbox.SharedFolder() + "/up/t" + std::to_string(i) + ".bin");
    const std::string old = test::RandomBytes(100 + i, 50000);
    WriteFile(targets[i], old);
    allowed[i].insert(Digest(old));
  }
  const auto before = Snapshot(FSandbox.SharedFolder());
  const std::string settings = ReadFile(FSandbox.SettingsFolder() + "HYFS.ini");

  auto service = Start();
  std::atomic<int> parts{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each content is known before its first byte leaves.
    std::vector<std::string> contents;
    for (int round = 0; round < 20; ++round) {
      contents.push_back(test::RandomBytes(1000 * i + round, 300000 + 1000 * round));
      allowed[i].insert(Digest(contents.back()));
    }
    threads.emplace_back([&, i, contents] {
      try {
        auto client = NewClient(FSandbox.Port());
        if (!Logon(*client)) return;
        const std::string safe = targets[i] + ".upload";
        for (const std::string& content : contents) {
          if (stop) return;
          if (StartUpload(*client, "uploadstartwithquery", safe, true).Type() != TRtcValueType::rtc_Record) return;
          for (size_t pos = 0; pos < content.size(); pos += 65536) {
            if (!UploadPart(*client, safe, static_cast<int64_t>(pos), content.substr(pos, 65536)).isNull()) return;
            ++parts;
          }
          TRtcFunctionInfo finish("uploadfinish");
          finish.Field("safefilename").SetText(EncodeFileName(safe));
          finish.Field("filename").SetText(EncodeFileName(targets[i]));
          finish.Field("mod").SetDateTime(UnixTimeToWireDate(1577934245));
          finish.Field("create").SetDateTime(1.0);
          finish.Field("access").SetDateTime(1.0);
          client->Call(finish);
        }
      } catch (const std::exception&) {
        // The service went away under the call: expected.
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (parts < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  service->Kill();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(parts.load(), 30);

  service = Start();
  ExpectServing();
  const auto after = Snapshot(FSandbox.SharedFolder());
  for (const auto& [path, digest] : before) {
    const auto target = std::find(targets.begin(), targets.end(), path);
    ASSERT_TRUE(after.contains(path)) << path << " is gone";
    if (target == targets.end()) {
      EXPECT_EQ(after.at(path), digest) << path << " changed";
    } else {
      EXPECT_TRUE(allowed[target - targets.begin()].contains(after.at(path))) << path << " holds a partial upload";
    }
  }
  // The safe copies the killed process was writing are gone: the restart
  // removed them. (The journal is being rewritten as the TCP upload of
  // ExpectServing ends: its temporary file may be there for a moment.)
  for (const auto& [path, digest] : after) {
    if (before.contains(path) || path.ends_with("/still-serving.bin") || IsServiceBookkeeping(path)) continue;
    ADD_FAILURE() << "unexpected new file " << path;
  }
  EXPECT_EQ(ReadFile(FSandbox.SettingsFolder() + "HYFS.ini"), settings);
  ExpectCleanRun(*service);
}

// Killed in the middle of a safe-copy upload and of a TCP upload, the
// service removes at its next start the safe copy and the TCP transfer's
// temporary file. A journaled path that was replaced meanwhile (by a link to
// the very file, by another file, or through a linked folder) stays as it
// is, and so does every other file.
TEST_F(FaultE2ETest, RestartRemovesWhatAKilledUploadLeft) {
  const std::string shared = FSandbox.SharedFolder();
  WriteFile(shared + "/keep/a.bin", test::RandomBytes(7, 100000));
  WriteFile(shared + "/up/target.bin", "old target");
  fs::create_directories(shared + "/up/d");
  const auto before = Snapshot(shared);

  auto service = Start();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  const std::string kept = shared + "/up/kept.safe";
  const std::string linked = shared + "/up/linked.safe";
  const std::string other = shared + "/up/other.safe";
  const std::string inFolder = shared + "/up/d/x.safe";
  for (const std::string& safe : {kept, linked, other, inFolder}) {
    ASSERT_TRUE(StartUpload(*client, "uploadstart", safe, true).isNull()) << safe;
    ASSERT_TRUE(UploadPart(*client, safe, 0, "partial bytes").isNull()) << safe;
  }
  // A TCP upload of 1000000 bytes, killed after the first 100000 arrived.
  // The start stores the TCP transfer's secret in the session.
  ASSERT_TRUE(StartUpload(*client, "uploadstart", shared + "/up/started.bin", false).isNull());
  TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
  ASSERT_EQ(tcp.Open(*client, "/UPLOADEX", Base64Encode(EncodeFileName(shared + "/up/target.bin"))), "s3cret");
  tcp.WriteInt64(1000000);
  tcp.WriteData(test::RandomBytes(8, 100000));
  std::string part;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       part.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
    for (const auto& entry : fs::directory_iterator(shared + "/up"))
      if (entry.path().filename().string().ends_with(".part") && entry.file_size() >= 100000) part = entry.path();
  ASSERT_FALSE(part.empty()) << "no temporary file of the TCP upload";
  service->Kill();

  // Others change three of the journaled paths while the service is down.
  fs::rename(linked, shared + "/up/moved.bin");
  fs::create_symlink(shared + "/up/moved.bin", linked);
  fs::remove(other);
  WriteFile(other, "someone else's");
  fs::rename(shared + "/up/d", shared + "/up/d2");
  fs::create_directory_symlink(shared + "/up/d2", shared + "/up/d");

  service = Start();
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "the safe copy stayed";
  EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << "the TCP transfer's temporary file stayed";
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(ReadFile(shared + "/up/moved.bin"), "partial bytes");
  EXPECT_EQ(ReadFile(other), "someone else's");
  EXPECT_TRUE(fs::is_symlink(shared + "/up/d"));
  EXPECT_EQ(ReadFile(shared + "/up/d2/x.safe"), "partial bytes");
  const auto after = Snapshot(shared);
  for (const auto& [path, digest] : before) {
    ASSERT_TRUE(after.contains(path)) << path << " is gone";
    EXPECT_EQ(after.at(path), digest) << path << " changed";
  }
  ExpectServing();
  ExpectCleanRun(*service);
}

// Two clients name one safe copy: the second start is refused with an error
// value while the first upload is live, so the first finishes with exactly
// its own bytes; once it has finished, the second may start.
TEST_F(FaultE2ETest, SecondUploadIntoOneSafeCopyIsRefused) {
  auto service = Start();
  auto first = NewClient(FSandbox.Port());
  auto second = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*first));
  ASSERT_TRUE(Logon(*second));
  const std::string safe = FSandbox.SharedFolder() + "/doc.safe";
  const std::string target = FSandbox.SharedFolder() + "/doc.bin";
  const std::string mine = test::RandomBytes(11, 200000);
  ASSERT_EQ(StartUpload(*first, "uploadstartwithquery", safe, true).Type(), TRtcValueType::rtc_Record);
  ASSERT_TRUE(UploadPart(*first, safe, 0, mine.substr(0, 100000)).isNull());
  for (const bool safeCopy : {true, false}) {
    const TRtcValue refused = StartUpload(*second, "uploadstart", safe, safeCopy);
    ASSERT_EQ(refused.Type(), TRtcValueType::rtc_Exception) << ValueText(refused);
    EXPECT_EQ(refused.asException(),
              "Cannot create file \"" + safe + "\". Another upload is writing this safe copy (EFCreateError)");
  }
  ASSERT_TRUE(UploadPart(*first, safe, 100000, mine.substr(100000)).isNull());
  TRtcFunctionInfo finish("uploadfinish");
  finish.Field("safefilename").SetText(EncodeFileName(safe));
  finish.Field("filename").SetText(EncodeFileName(target));
  finish.Field("mod").SetDateTime(UnixTimeToWireDate(1577934245));
  finish.Field("create").SetDateTime(1.0);
  finish.Field("access").SetDateTime(1.0);
  first->Call(finish);
  EXPECT_EQ(ReadFile(target), mine);
  EXPECT_TRUE(StartUpload(*second, "uploadstart", safe, true).isNull());
  ExpectCleanRun(*service);
}

// The settings file is replaced whole or not at all: killed at any moment of
// a stream of "setsettings", the service leaves a file that reads, with one
// of the values it was sent, and no other file touched.
TEST_F(FaultE2ETest, KillDuringSetSettingsLeavesTheSettingsFileWhole) {
  WriteFile(FSandbox.SharedFolder() + "/keep.txt", "keep me\n");
  const std::string ini = FSandbox.SettingsFolder() + "HYFS.ini";
  const auto before = Snapshot(FSandbox.SharedFolder());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = Start();
    std::atomic<int> written{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      try {
        auto client = NewClient(FSandbox.Port());
        if (!Logon(*client)) return;
        for (int i = 0; i < 100000; ++i) {
          const TRtcValue reply = SetSettings(*client, FSandbox.Port(), 8100 + i % 50);
          if (!reply.isNull()) {
            failed = true;
            return;
          }
          ++written;
        }
      } catch (const std::exception&) {
        // The service went away under the call: expected.
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (written < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    // A different moment of the next writes each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    service->Kill();
    writer.join();
    EXPECT_FALSE(failed.load());

    const THYFSConfigRecord config = ReadSettings();
    EXPECT_EQ(config.HYFS_Port, FSandbox.Port());
    EXPECT_GE(config.HYMS_Port, 8100);
    EXPECT_LT(config.HYMS_Port, 8150);
    for (const auto& [path, digest] : Snapshot(FSandbox.SharedFolder())) {
      // The settings file's temporary files are being written too; one left
      // by the kill goes with a later save (IniFileTest).
      if (path == ini || path.starts_with(ini + ".tmp-") || IsServiceBookkeeping(path)) continue;
      EXPECT_EQ(before.contains(path) ? before.at(path) : "(new)", digest) << path;
    }
  }
  // A restart on what was left works.
  auto service = Start();
  ExpectServing();
  ExpectCleanRun(*service);
}

// A client that vanishes in the middle of an exchange costs its own
// connection only: everyone else is served, and the service's threads come
// back to what they were.
TEST_F(FaultE2ETest, ClientsVanishingMidExchangeLeaveTheServiceServing) {
  auto service = Start();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  const std::string sid = client->SessionID();
  const uint16_t port = FSandbox.Port();
  const uint16_t tcpPort = static_cast<uint16_t>(port + 1);
  const std::string big = FSandbox.SharedFolder() + "/big.bin";
  WriteFile(big, test::RandomBytes(7, 4 << 20));
  const std::string bigName = Base64Encode(EncodeFileName(big));
  const std::string upName = Base64Encode(EncodeFileName(FSandbox.SharedFolder() + "/cut.bin"));
  ASSERT_TRUE(StartUpload(*client, "uploadstart", FSandbox.SharedFolder() + "/cut.bin", false).isNull());
  // The head of a transfer request sealed in the client's session.
  auto sealedHead = [&](const std::string& aMethod, const std::string& aPath,
                        const std::vector<std::pair<std::string, std::string>>& aHeaders) {
    TRtcHttpRequest request;
    request.Target = aPath;
    for (const auto& [name, value] : aHeaders) request.Headers.Set(name, value);
    client->SealRequest(request, kHttpTransferRequestFields);
    std::string head = aMethod + " " + aPath + " HTTP/1.1\r\n";
    for (size_t i = 0; i < request.Headers.Count(); ++i)
      head += request.Headers[i].first + ": " + request.Headers[i].second + "\r\n";
    return head;
  };

  const struct {
    const char* Name;
    std::function<void()> Act;
  } kCases[] = {
      {"HTTP upload body cut",
       [&] {
         TRawSocket s(port);
         s.Send(
             sealedHead("POST", "/UPLOADEX", {{"filename", upName}, {"pos", "0"}, {"hash", ""}, {"hashmethod", "0"}}) +
             "bodyiv: 000102030405060708090a0b\r\nbodytag: 000102030405060708090a0b0c0d0e0f\r\n"
             "Content-Length: 1048576\r\n\r\n" +
             test::RandomBytes(1, 100000));
       }},
      {"remote call body cut",
       [&] {
         TRawSocket s(port);
         s.Send("POST /TEST HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + test::RandomBytes(2, 5000));
       }},
      {"HTTP head cut mid-line",
       [&] {
         TRawSocket s(port);
         s.Send("POST /UPLOADEX HTTP/1.1\r\nsid: " + sid.substr(0, 5));
       }},
      {"HTTP download abandoned after the head",
       [&] {
         TRawSocket s(port);
         s.Send(sealedHead(
                    "GET", "/DOWNLOADEX",
                    {{"filename", bigName}, {"part", "1"}, {"size", "4194304"}, {"hash", "0"}, {"ntfssectype", "0"}}) +
                "\r\n");
         s.ReceiveUntil("\r\n\r\n", 5s);
       }},
      {"TCP line cut",
       [&] {
         TRawSocket s(tcpPort);
         s.Send("/UPLOADEXV");
       }},
      {"TCP enciphered line cut",
       [&] {
         TTransferClient tcp(tcpPort);
         tcp.Start();
         tcp.WriteRaw(std::string("L\0\0\0\x0b/DOWNLO", 12));
       }},
      {"TCP proof line cut",
       [&] {
         TTransferClient tcp(tcpPort);
         tcp.WriteLine("/UPLOADEXV2");
         if (tcp.ReadLine() != "OK") ADD_FAILURE();
         tcp.WriteLine(upName);
         tcp.WriteRaw(test::TransferProof(*client, "/UPLOADEXV2", upName).Stamp.substr(0, 4));
       }},
      {"TCP upload stream cut",
       [&] {
         TTransferClient tcp(tcpPort);
         tcp.Start();
         if (tcp.Open(*client, "/UPLOADEXV2", upName) != "s3cret") ADD_FAILURE();
         if (tcp.ReadLine() != "OK") ADD_FAILURE();
         tcp.WriteInt64(1 << 20);
         if (tcp.ReadLine() != "OK") ADD_FAILURE();
         // A record cut part-way.
         const std::string record = test::RandomBytes(3, 300000);
         tcp.WriteRaw(std::string("D\0\x04\x93\xe0", 5) + record);
       }},
      {"TCP version-1 upload cut mid-chunk",
       [&] {
         TTransferClient tcp(tcpPort);
         if (tcp.Open(*client, "/UPLOADEX", upName) != "s3cret") ADD_FAILURE();
         tcp.WriteInt64(1 << 20);
         tcp.WriteRaw(test::RandomBytes(4, 50000));
       }},
      {"TCP download abandoned mid-stream",
       [&] {
         TTransferClient tcp(tcpPort);
         if (tcp.Open(*client, "/DOWNLOADEXV2", bigName) != "s3cret") ADD_FAILURE();
         if (tcp.ReadLine() != "OK") ADD_FAILURE();
         tcp.ReadLine();
         tcp.WriteLine("OK");
         tcp.ReadRaw(10000);
       }},
  };
  const long idleThreads = test::ThreadCount(service->Pid());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    c.Act();
    ExpectServing();
    EXPECT_LE(test::SettleThreads(service->Pid(), idleThreads), idleThreads);
  }
  ExpectCleanRun(*service);
}

// A disk that fills up: uploads that do not fit are answered with errors,
// and once room is made the same uploads go through.
TEST_F(FaultE2ETest, FullDiskAnswersErrorsNotCrashes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string disk = FSandbox.SharedFolder() + "/disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};

  auto service = Start();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  const std::string big = test::RandomBytes(9, 2 << 20);

  // Remote-function parts, through a safe copy: a part that does not fit is
  // an error value.
  const std::string safe = disk + "/parts.bin.upload";
  ASSERT_EQ(StartUpload(*client, "uploadstartwithquery", safe, true).Type(), TRtcValueType::rtc_Record);
  std::string failure;
  for (size_t pos = 0; pos < big.size() && failure.empty(); pos += 262144) {
    const TRtcValue reply = UploadPart(*client, safe, static_cast<int64_t>(pos), big.substr(pos, 262144));
    if (!reply.isNull()) failure = ValueText(reply);
  }
  EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
  TRtcFunctionInfo abort("uploadabort");
  abort.Field("filename").SetText(EncodeFileName(safe));
  client->Call(abort);
  fs::remove(safe);

  // An HTTP part of 1.5 MiB: the answer names the failure.
  {
    ASSERT_TRUE(StartUpload(*client, "uploadstart", disk + "/http.bin", false).isNull());
    const std::string name = Base64Encode(EncodeFileName(disk + "/http.bin"));
    RtcByteArray body(big.begin(), big.begin() + (3 << 19));
    TRtcHttpRequest upload;
    upload.Method = "POST";
    upload.Target = "/UPLOADEX";
    upload.Headers.Set("filename", name);
    upload.Headers.Set("pos", "0");
    upload.Headers.Set("hash", "");
    upload.Headers.Set("hashmethod", "0");
    upload.Body = body;
    const TRtcHttpResponse r = client->SendSealed(upload, kHttpTransferRequestFields, kHttpTransferAnswerFields);
    EXPECT_NE(Base64Decode(r.Headers.Get("exception")).find("No space left on device"), std::string::npos)
        << Base64Decode(r.Headers.Get("exception"));
    fs::remove(disk + "/http.bin");
  }

  // A TCP upload of 2 MiB: the error line, never an OK. The data go from a
  // thread of their own, as the service stops reading them at the failure.
  {
    const std::string path = disk + "/tcp.bin";
    ASSERT_TRUE(StartUpload(*client, "uploadstart", path, false).isNull());
    TTransferClient tcp(static_cast<uint16_t>(FSandbox.Port() + 1));
    ASSERT_EQ(tcp.Open(*client, "/UPLOADEX", Base64Encode(EncodeFileName(path))), "s3cret");
    tcp.WriteInt64(static_cast<int64_t>(big.size()));
    // Plain connection: no records, so reading and writing on two threads
    // share nothing.
    std::thread sender([&] {
      try {
        tcp.WriteRaw(big);
      } catch (const std::exception&) {
        // The service closed the connection after its error line.
      }
    });
    std::string line;
    try {
      line = tcp.ReadLine();
    } catch (const std::exception& e) {
      line = e.what();
    }
    sender.join();
    EXPECT_TRUE(line.starts_with("Error creating file: ")) << line;
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    fs::remove(path);
  }

  EXPECT_TRUE(service->Running());
  ExpectServing();
  // With room again, a part that fits is written.
  ASSERT_EQ(StartUpload(*client, "uploadstartwithquery", safe, true).Type(), TRtcValueType::rtc_Record);
  EXPECT_TRUE(UploadPart(*client, safe, 0, big.substr(0, 100000)).isNull());
  EXPECT_EQ(ReadFile(safe), big.substr(0, 100000));
  ExpectCleanRun(*service);
}

// A settings store that cannot be written answers the store's message, and
// writes again once it can.
TEST_F(FaultE2ETest, UnwritableSettingsAnswerTheStoresMessage) {
  const std::string folder = FSandbox.SettingsFolder();  // ends with "/"
  const std::string ini = folder + "HYFS.ini";
  const std::string moved = FSandbox.SharedFolder() + "/settings-moved";
  const struct {
    const char* Name;
    std::function<void()> Break;
    std::function<void()> Mend;
  } kCases[] = {
      {"HYFS.ini is a folder",
       [&] {
         fs::rename(ini, ini + ".kept");
         fs::create_directory(ini);
       },
       [&] {
         fs::remove(ini);
         fs::rename(ini + ".kept", ini);
       }},
      {"the settings folder is a file",
       [&] {
         fs::rename(folder, moved);
         WriteFile(folder.substr(0, folder.size() - 1), "not a folder");
       },
       [&] {
         fs::remove(folder.substr(0, folder.size() - 1));
         fs::rename(moved, folder);
       }},
  };
  auto service = Start();
  auto client = NewClient(FSandbox.Port());
  ASSERT_TRUE(Logon(*client));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    c.Break();
    EXPECT_EQ(ValueText(SetSettings(*client, FSandbox.Port(), 8123)), "Failed to write Halcyra Vinto settings!");
    c.Mend();
    EXPECT_TRUE(SetSettings(*client, FSandbox.Port(), 8124).isNull());
    EXPECT_EQ(ReadSettings().HYMS_Port, 8124);
  }
  ExpectServing();
  ExpectCleanRun(*service);
}

}  // namespace
}  // namespace hyfs
