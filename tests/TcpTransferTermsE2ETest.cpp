// End-to-end tests of the TCP file transfer's terms as docs/protocol.md
// states them ("TCP file transfer"), byte for byte, against the real service:
// when the file name line is checked, what a cut upload gets, how a
// download whose file changes ends, which key seals the proof and the
// secret, and in what order the answers come.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcSeal.h"
#include "settings/ServiceKeys.h"
#include "tests/FileBytes.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::Pattern;
using test::TServiceProcess;
using test::TServiceSandbox;
using test::TTransferClient;

constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";

// The state ("01" established) of the service's side of the connection
// from client port aClient to service port aService, as /proc/net/tcp and
// tcp6 list it; "" when there is none.
std::string ServiceSideState(uint16_t aService, uint16_t aClient) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto port = [](const std::string& aAddress) {
        return static_cast<uint16_t>(std::stoul(aAddress.substr(aAddress.rfind(':') + 1), nullptr, 16));
      };
      if (port(local) == aService && port(remote) == aClient) return state;
    }
  }
  return "";
}

class TcpTransferTermsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    FService = std::make_unique<TServiceProcess>(FSandbox);
    ASSERT_TRUE(FService->WaitFor("\nListening ") &&
                FService->WaitFor(" at port " + std::to_string(FSandbox.Port()), 5s))
        << FService->Output();
    TRtcClientModuleSettings cs;
    cs.Port = FSandbox.Port();
    cs.SecureKey = TransferKeyString();
    FOwner = std::make_unique<TRtcClientModule>(cs);
    TRtcFunctionInfo logon("logon");
    logon.Field("action").SetString("login");
    ASSERT_TRUE(FOwner->Call(logon).asBoolean());
    Announce("s3cret", "");
  }
  void TearDown() override {
    FOwner.reset();
    FService->Kill();
    const std::string errors = FService->ErrorOutput();
    EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
  }

  // "uploadstart" with aSecret and aCryptoKey: they stay in the session.
  void Announce(const std::string& aSecret, const std::string& aCryptoKey) {
    TRtcFunctionInfo start("uploadstart");
    start.Field("filename").SetString(EncodeFileName(Local("announced")));
    start.Field("secret").SetString(aSecret);
    start.Field("cryptokey").SetString(aCryptoKey);
    ASSERT_TRUE(FOwner->Call(start).isNull());
  }

  std::string Local(const std::string& aName) const { return FSandbox.SharedFolder() + "/" + aName; }
  static std::string Name(const std::string& aPath) { return Base64Encode(EncodeFileName(aPath)); }
  uint16_t Port() const { return static_cast<uint16_t>(FSandbox.Port() + 1); }
  std::unique_ptr<TTransferClient> Connect(bool aSealed, int aReceiveBuffer = 0) {
    auto client = std::make_unique<TTransferClient>(Port(), aReceiveBuffer);
    if (aSealed) client->Start(TransferKeyString());
    return client;
  }

  TServiceSandbox FSandbox;
  // This process's keys come from the same settings folder as the service's.
  test::TScopedEnv FSharedFolder{"HYFS_SHARED_FOLDER", FSandbox.SharedFolder().c_str()};
  std::unique_ptr<TServiceProcess> FService;
  std::unique_ptr<TRtcClientModule> FOwner;
};

// The file name line is decoded only after the proof: a name line that is
// no padded Base64, or whose name holds a NUL, gets its secret and then the
// end of the connection, with no other line (no "OK" after the secret in
// version 2), plain and sealed; the stamp was taken. A NUL in the line
// itself fails the proof: the session error line, and the connection
// serves on.
TEST_F(TcpTransferTermsE2ETest, FileNameLineIsDecodedOnlyAfterTheProof) {
  test::WriteFile(Local("f"), "data");
  const struct {
    const char* Label;
    std::string NameLine;
    bool ProofHolds;
  } kCases[] = {
      {"unpadded", "bmFtZQ", true},
      {"outside the alphabet", "bm*tZQ==", true},
      {"= inside", "bm=tZQ==", true},
      {"NUL in the name", Base64Encode(Local("a") + std::string(1, '\0') + "b"), true},
      {"NUL in the line", Name(Local("a")) + std::string(1, '\0'), false},
  };
  for (const auto& c : kCases) {
    for (const char* command : {"/DOWNLOADEX", "/UPLOADEXV2"}) {
      for (const bool sealed : {false, true}) {
        SCOPED_TRACE(std::string(c.Label) + " " + command + (sealed ? " sealed" : " plain"));
        auto client = Connect(sealed);
        const std::string answer = client->Open(*FOwner, command, c.NameLine);
        if (c.ProofHolds) {
          EXPECT_EQ(answer, "s3cret");
          EXPECT_EQ(client->ReadRaw(), "");  // closed, nothing after the secret
        } else {
          EXPECT_EQ(answer, kUnknownSession);
          ASSERT_EQ(client->Open(*FOwner, "/DOWNLOADEX", Name(Local("f"))), "s3cret");
          EXPECT_EQ(client->ReadInt64(), 4);
          EXPECT_EQ(client->ReadData(4), "data");
          EXPECT_EQ(client->ReadLine(), "OK");
        }
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Local("a")));
}

// An upload whose client's sending ends after the proof, between items or
// in the middle of one (a number, plain data, a sealed record), gets the
// line of a connection that failed, sealed in a line record on a sealed
// connection; a whole record that does not open gets nothing. The
// connection ends either way and the target stays as it was.
TEST_F(TcpTransferTermsE2ETest, UploadCutShortGetsTheConnectionFailedLine) {
  const std::string old = "the file as it was";
  const std::string closed = "Error creating file: Connection closed gracefully.";
  const struct {
    const char* Label;
    bool Sealed;
    const char* Command;
    std::string Line;  // "" for none
  } kCases[] = {
      {"in the size", false, "/UPLOADEX", closed},
      {"in the data", false, "/UPLOADEXV2", closed},
      {"between records", true, "/UPLOADEX", closed},
      {"in a record", true, "/UPLOADEXV2", closed},
      {"a record that does not open", true, "/UPLOADEX", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Label);
    test::WriteFile(Local("target"), old);
    auto client = Connect(c.Sealed);
    ASSERT_EQ(client->Open(*FOwner, c.Command, Name(Local("target"))), "s3cret");
    const bool v2 = std::string(c.Command).back() == '2';
    if (v2) {
      ASSERT_EQ(client->ReadLine(), "OK");
    }
    const std::string label = c.Label;
    if (label == "in the size") {
      client->WriteRaw(std::string(3, '\0'));
    } else {
      client->WriteInt64(100000);
      if (v2) {
        ASSERT_EQ(client->ReadLine(), "OK");
      }
      const std::string first = Pattern(40000);
      if (label == "in the data") {
        client->WriteData(first);
      } else {
        std::vector<uint8_t> record = client->Records.Out().Seal(
            ETransferItem::Data, reinterpret_cast<const uint8_t*>(first.data()), first.size());
        if (label == "in a record") record.resize(1000);
        if (label == "a record that does not open") record[100] ^= 1;
        client->WriteRaw(std::string(record.begin(), record.end()));
      }
    }
    client->ShutdownWrites();
    if (!c.Line.empty()) {
      EXPECT_EQ(client->ReadLine(), c.Line);
    }
    EXPECT_EQ(client->ReadRaw(), "");
    EXPECT_EQ(test::ReadFile(Local("target")), old);
    EXPECT_TRUE(test::Eventually([&] {
      for (const auto& entry : std::filesystem::directory_iterator(FSandbox.SharedFolder()))
        if (entry.path().filename().string().ends_with(".part")) return false;
      return true;
    }));
  }
}

// A file that changes while a download sends it. Sealed, a line record
// comes where the last data record was due; plain "/DOWNLOADEX", the line's
// "E" is the last data byte and its rest comes where "OK" was due; both
// connections serve on. Plain "/DOWNLOADEXV2" has no answer after the data:
// the connection ends before the last data byte, so no client takes the
// error line, or a mix of old and new bytes, for the file.
TEST_F(TcpTransferTermsE2ETest, DownloadOfAFileThatChangesEndsSoThatTheClientKnows) {
  const std::string content = Pattern(size_t{32} << 20);
  const size_t size = content.size();
  const size_t first = size_t{1} << 20;
  const std::string changed = "Error reading file: The file \"" + Local("f") + "\" changed while it was sent";
  test::WriteFile(Local("small"), "data");
  const struct {
    const char* Command;
    bool Sealed;
    bool Shorter;  // cut to half its size, else rewritten in place
  } kCases[] = {
      {"/DOWNLOADEX", false, false},
      {"/DOWNLOADEXV2", true, false},
      {"/DOWNLOADEXV2", false, false},
      {"/DOWNLOADEXV2", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Command) + (c.Sealed ? " sealed" : " plain") + (c.Shorter ? " shorter" : ""));
    test::WriteFile(Local("f"), content);
    // The service is a few MiB ahead at most: the buffers on the way are full.
    auto client = Connect(c.Sealed);
    ASSERT_EQ(client->Open(*FOwner, c.Command, Name(Local("f"))), "s3cret");
    const bool v2 = std::string(c.Command).back() == '2';
    if (v2) {
      ASSERT_EQ(client->ReadLine(), "OK");
      ASSERT_EQ(client->ReadLine(), std::to_string(size));
      client->WriteLine("OK");
    } else {
      ASSERT_EQ(client->ReadInt64(), static_cast<int64_t>(size));
    }
    std::string data = c.Sealed ? client->ReadRecord(ETransferItem::Data) : client->ReadRaw(first, true);
    if (c.Shorter) {
      std::filesystem::resize_file(Local("f"), size / 2);
    } else {
      std::fstream file(Local("f"), std::ios::in | std::ios::out | std::ios::binary);
      file << "CHANGED";
    }
    if (c.Sealed) {
      try {
        for (;;) data += client->ReadRecord(ETransferItem::Data);
      } catch (const ETransferRecordError&) {
        // A line record where data were due.
      }
      EXPECT_EQ(client->ReadLine(), changed);
      EXPECT_LT(data.size(), size);
    } else if (!v2) {
      data += client->ReadRaw(size - data.size(), true);
      EXPECT_EQ(data.back(), 'E');
      EXPECT_EQ("E" + client->ReadLine(), changed);
      data.pop_back();
    } else {
      for (std::string more = client->ReadRaw(); !more.empty(); more = client->ReadRaw()) data += more;
      EXPECT_EQ(data.size(), c.Shorter ? size / 2 : size - 1);
    }
    EXPECT_EQ(data, content.substr(0, data.size()));
    if (v2 && !c.Sealed) continue;  // the connection has ended
    ASSERT_EQ(client->Open(*FOwner, "/DOWNLOADEX", Name(Local("small"))), "s3cret");
    ASSERT_EQ(client->ReadInt64(), 4);
    EXPECT_EQ(client->ReadData(4), "data");
    EXPECT_EQ(client->ReadLine(), "OK");
  }
}

// A proof with its stamp sealed under the key aKeyText for this session.
test::TTransferProof ProofUnder(TRtcClientModule& aClient, const std::string& aKeyText, const std::string& aCommand,
                                const std::string& aNameLine) {
  test::TTransferProof proof;
  proof.Command = aCommand;
  TRtcSealedFields fields;
  for (auto& field : TcpTransferStampFields(aNameLine)) fields.push_back(field);
  proof.Stamp = RtcSealStamp(test::CachedSealKey(aKeyText), RtcRequestAad(aCommand, fields), aClient.NextStamp(),
                             proof.Nonce);
  return proof;
}

// The stamp and the secret stay under the channel key after a "cryptokey"
// change, carried in records under the "cryptokey"; a stamp under the
// "cryptokey" does not open. An empty "cryptokey" changes nothing: the
// records stay under the key they were under, until "/START".
TEST_F(TcpTransferTermsE2ETest, ProofAndSecretStayUnderTheChannelKeyAndAnEmptyCryptokeyChangesNothing) {
  test::WriteFile(Local("f"), "data");
  const std::string channel = TransferKeyString();
  const std::string perTransfer = "per-transfer key";
  const std::string name = Name(Local("f"));
  Announce("s3cret", perTransfer);
  auto client = Connect(true);
  // The rest of a "/DOWNLOADEXV2" after its secret and key change.
  const auto download = [&] {
    ASSERT_EQ(client->ReadLine(), "OK");
    ASSERT_EQ(client->ReadLine(), "4");
    client->WriteLine("OK");
    EXPECT_EQ(client->ReadData(4), "data");
    client->WriteLine("OK");
  };
  ASSERT_EQ(client->Open(*FOwner, "/DOWNLOADEXV2", name), "s3cret");
  client->SetKey(perTransfer);
  download();

  // Records under the "cryptokey" now; the stamp and the secret are not.
  client->WriteLine("/DOWNLOADEXV2");
  ASSERT_EQ(client->ReadLine(), "OK");
  client->Prove(*FOwner, "/DOWNLOADEXV2", name);
  const std::string secretLine = client->ReadLine();
  EXPECT_EQ(client->OpenSecret(secretLine, test::CachedSealKey(channel)), "s3cret");
  EXPECT_EQ(client->OpenSecret(secretLine, test::CachedSealKey(perTransfer)), secretLine);
  download();
  client->WriteLine("/DOWNLOADEX");
  client->Prove(name, ProofUnder(*FOwner, perTransfer, "/DOWNLOADEX", name));
  EXPECT_EQ(client->ReadLine(), kUnknownSession);

  // An empty "cryptokey": the records stay under the one before.
  Announce("s3cret", "");
  ASSERT_EQ(client->Open(*FOwner, "/DOWNLOADEXV2", name), "s3cret");
  download();
  // "/START" brings the transfer key back, and an empty "cryptokey" keeps it.
  client->Start(channel);
  ASSERT_EQ(client->Open(*FOwner, "/DOWNLOADEXV2", name), "s3cret");
  download();
}

// "/UPLOADEXV2" that cannot create its file: the secret, the "OK" that
// says the proof held, then at once, before any size, the error line, and
// the end of the connection. "/UPLOADEX": the line right after the secret.
TEST_F(TcpTransferTermsE2ETest, UploadThatCannotCreateItsFileAnswersAtOnce) {
  const std::string path = Local("missing/f");
  const std::string line = "Error creating file: Cannot create file \"" + path + "\". No such file or directory";
  for (const char* command : {"/UPLOADEX", "/UPLOADEXV2"}) {
    for (const bool sealed : {false, true}) {
      SCOPED_TRACE(std::string(command) + (sealed ? " sealed" : " plain"));
      auto client = Connect(sealed);
      ASSERT_EQ(client->Open(*FOwner, command, Name(path)), "s3cret");
      if (std::string(command).back() == '2') {
        EXPECT_EQ(client->ReadLine(), "OK");
      }
      EXPECT_EQ(client->ReadLine(), line);  // no size sent
      EXPECT_EQ(client->ReadRaw(), "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Local("missing")));
}

// A client may send its next items before the answers it waits for: the
// service reads each item when its exchange comes to it. What was sent
// ahead of a failed proof is read as the next command.
TEST_F(TcpTransferTermsE2ETest, ItemsSentAheadOfTheAnswersAreTakenInOrder) {
  const std::string content = Pattern(300000);
  const std::string name = Name(Local("f"));
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto client = Connect(sealed);
    client->Writes = TTransferClient::EWrites::Merged;
    client->WriteLine("/UPLOADEXV2");
    client->Prove(*FOwner, "/UPLOADEXV2", name);
    client->WriteInt64(static_cast<int64_t>(content.size()));
    client->WriteData(content);
    client->Flush();
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(client->ReadSecret(*FOwner->Key()), "s3cret");
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(test::ReadFile(Local("f")), content);

    client->WriteLine("/DOWNLOADEXV2");
    client->Prove(*FOwner, "/DOWNLOADEXV2", name);
    client->WriteLine("OK");
    client->WriteLine("OK");
    client->Flush();
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(client->ReadSecret(*FOwner->Key()), "s3cret");
    EXPECT_EQ(client->ReadLine(), "OK");
    EXPECT_EQ(client->ReadLine(), std::to_string(content.size()));
    EXPECT_EQ(client->ReadData(static_cast<int64_t>(content.size())), content);

    // A proof that fails: what came after it is read as commands.
    client->WriteLine("/UPLOADEX");
    client->Prove(name, test::TTransferProof{"/UPLOADEX", "bm8gc3RhbXA=", {}});
    client->WriteInt64(5);
    client->WriteData("abc\r\n");
    client->Flush();
    EXPECT_EQ(client->ReadLine(), kUnknownSession);
    if (sealed) {
      EXPECT_EQ(client->ReadRaw(), "");  // a number record where a command is due
    } else {
      EXPECT_EQ(client->ReadLine(), "Error: Cannot transfer file, incorrect command");
    }
    EXPECT_EQ(test::ReadFile(Local("f")), content);
  }
}

// The real send time-out, 120 s, for a client that stops reading at once,
// plain and sealed side by side: the service's side of each connection
// leaves "established" when the service ends it. The 120 s count from the
// last 65536 bytes the client's system took, which may come a few seconds
// after the start (a system that packs its receive queue takes more).
// Two minutes long: run by hand (--gtest_also_run_disabled_tests
// --gtest_filter=*SendTimeOut*).
TEST_F(TcpTransferTermsE2ETest, DISABLED_SendTimeOutOfAReaderThatStopsIs120Seconds) {
  test::WriteFile(Local("big"), "");
  std::filesystem::resize_file(Local("big"), uintmax_t{1} << 30);  // more than every buffer on the way
  std::vector<std::unique_ptr<TTransferClient>> clients;
  for (const bool sealed : {false, true}) {
    clients.push_back(Connect(sealed));
    ASSERT_EQ(clients.back()->Open(*FOwner, "/DOWNLOADEX", Name(Local("big"))), "s3cret");
  }
  const auto start = std::chrono::steady_clock::now();
  double ended[2] = {0, 0};
  while ((ended[0] == 0 || ended[1] == 0) && std::chrono::steady_clock::now() - start < 300s) {
    std::this_thread::sleep_for(100ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t i = 0; i < 2; ++i)
      if (ended[i] == 0 && ServiceSideState(Port(), clients[i]->LocalPort()) != "01") ended[i] = seconds;
  }
  std::printf("a reader that stopped was cut off after %.1f s (plain) and %.1f s (sealed)\n", ended[0], ended[1]);
  for (const double seconds : ended) {
    EXPECT_GT(seconds, 119.0);
    EXPECT_LT(seconds, 126.0);
  }
}

}  // namespace
}  // namespace hyfs
