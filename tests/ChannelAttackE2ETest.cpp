// Attacks on the real service through its channel, as someone on the network
// would make them: captured calls and transfers sent again (a logon, also
// across a restart of the service), transfers whose headers or bodies were
// altered on the way or that carry a session ID in clear, a client whose
// clock is off, floods of calls without a session from one address, password
// guessing, bodies announced far larger than anyone without a logged-on
// session may send, framings that would hide a request in a body, chunk
// lines and trailers that never end, connections each holding a body byte,
// values that decode to far more than they take on the wire, and big bodies
// from several addresses.
//
// Each attack checks its effect on the service (the file on disk, the
// session, the memory the service holds), not only the answer.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "rpc/RtcReplay.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/FileBytes.h"
#include "tests/RawSocket.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using test::NewClient;
using test::ReadFile;
using test::ValueText;
using test::WriteFile;

using namespace std::chrono_literals;
using test::Exchange;
using test::ReadAnswer;
using test::TRawSocket;
using test::TServiceProcess;
using test::TServiceSandbox;
using test::DownloadRequest;
using test::UploadRequest;
namespace fs = std::filesystem;

std::string BodyText(const RtcByteArray& aBody) { return std::string(aBody.begin(), aBody.end()); }

// The "VmRSS:" line of /proc/<pid>/status in KiB, or -1.
long RssKiB(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

TRtcFunctionInfo LogonCall(const std::string& aPassword, const std::string& aAction = "login") {
  TRtcFunctionInfo call("logon");
  call.Field("username").SetString("owner");
  call.Field("password").SetWideString(aPassword);
  call.Field("action").SetString(aAction);
  return call;
}

TRtcFunctionInfo FileCall(const std::string& aFunction, const std::string& aParameter, const std::string& aPath) {
  TRtcFunctionInfo call(aFunction);
  call.Field(aParameter).SetText(EncodeFileName(aPath));
  return call;
}

const std::string kLoggedOff = "Invalid user credentials! (Exception)";


std::string ExceptionOf(const TRtcHttpResponse& aResponse) { return Base64Decode(aResponse.Headers.Get("exception")); }

std::string Head(const TRtcHttpRequest& aRequest, uint64_t aContentLength) {
  return test::RequestHead(aRequest, aContentLength);
}

class ChannelAttackE2ETest : public ::testing::Test {
 protected:
  // A password, so that a logon can be refused.
  static constexpr char kPassword[] = "pass word";

  void SetUp() override {
    fs::create_directories(Folder());
    WriteFile(Probe(), "probe");
    FSandbox.WriteSettings("LocalHash=" + HashPassword(kPassword) + "\n");
    FService = std::make_unique<TServiceProcess>(FSandbox);
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    ASSERT_TRUE(FService->WaitFor(" at port " + std::to_string(FSandbox.Port()), 5s)) << FService->Output();
  }

  void TearDown() override {
    ASSERT_TRUE(FService->Running()) << "the service ended during the attack";
    FService->Kill();
    const std::string errors = FService->ErrorOutput();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  std::string Folder() const { return FSandbox.SharedFolder() + "/files"; }
  // A file that "fileexists" finds in a session where someone is logged on.
  std::string Probe() const { return Folder() + "/probe"; }
  uint16_t Port() const { return FSandbox.Port(); }

  // A client logged on in a session of its own.
  std::unique_ptr<TRtcClientModule> LoggedOn() {
    auto client = NewClient(Port());
    const TRtcValue reply = client->Call(LogonCall(kPassword));
    EXPECT_TRUE(reply.Type() == TRtcValueType::rtc_Boolean && reply.asBoolean()) << ValueText(reply);
    EXPECT_EQ(client->SessionID().size(), 32u);
    return client;
  }

  // Sends a request on a connection of its own from the loopback address
  // aFrom, another host to the service.
  TRtcHttpResponse SendFrom(const char* aFrom, const TRtcHttpRequest& aRequest) {
    TRawSocket socket(Port(), 20s, aFrom);
    TRtcHttpResponse response;
    EXPECT_TRUE(Exchange(socket, aRequest, response)) << "no answer to a request from " << aFrom;
    return response;
  }

  // The owner's logon from 127.0.0.1, and how long its answer took from
  // when it went out: tens of milliseconds on an idle machine, up to about
  // half a second with every processor busy under the sanitizers (each
  // thread on its way waiting for a processor, not for the service); 5 s
  // leaves that room.
  void ExpectOwnerLogsOnAtOnce() {
    auto owner = NewClient(Port());
    std::chrono::steady_clock::duration took{};
    const TRtcValue reply = test::TimedCall(*owner, LogonCall(kPassword), took);
    EXPECT_TRUE(reply.Type() == TRtcValueType::rtc_Boolean && reply.asBoolean()) << ValueText(reply);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(owner->Call(FileCall("fileexists", "filename", Probe())).asBoolean());
  }

  // A logon with aPassword sealed by aClient and sent from aFrom on a
  // connection of its own: whether it was answered True. The session it
  // names, if any, is aClient's afterwards.
  bool LogonFrom(TRtcClientModule& aClient, const char* aFrom, const std::string& aPassword) {
    aClient.SetSessionID("");
    TRtcNonce nonce;
    const TRtcValue reply = aClient.OpenCallAnswer(SendFrom(aFrom, aClient.SealCall(LogonCall(aPassword), nonce)), nonce);
    return reply.Type() == TRtcValueType::rtc_Boolean && reply.asBoolean();
  }

  // Whether aClient's session is one in which someone is logged on.
  bool InSession(TRtcClientModule& aClient) {
    return !aClient.SessionID().empty() &&
           aClient.Call(FileCall("fileexists", "filename", Probe())).Type() == TRtcValueType::rtc_Boolean;
  }

  // Sends a request on a connection of its own, as an attacker would.
  TRtcHttpResponse SendAlone(const TRtcHttpRequest& aRequest) {
    TRtcHttpClientSettings settings;
    settings.Port = Port();
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 20s;
    TRtcHttpClient http(settings);
    return http.Send(aRequest);
  }

  TServiceSandbox FSandbox;
  std::unique_ptr<TServiceProcess> FService;
};

// The tests that read the service's memory. Under AddressSanitizer the
// service keeps freed blocks in a quarantine of up to 256 MiB, which would
// read as growth; a small one leaves what the service really holds.
class ChannelMemoryE2ETest : public ChannelAttackE2ETest {
 protected:
  void SetUp() override {
    const char* options = std::getenv("ASAN_OPTIONS");
    FAsanOptions.emplace(
        "ASAN_OPTIONS",
        ((options != nullptr && *options != 0 ? std::string(options) + ":" : std::string()) + "quarantine_size_mb=1")
            .c_str());
    ChannelAttackE2ETest::SetUp();
  }

  std::optional<test::TScopedEnv> FAsanOptions;
};

// A captured "logon" sent again: refused as a replay, with no answer that
// names a session. Sent outside a session it would make a second one;
// sent in the session after its owner logged off, it would log that session
// on again.
TEST_F(ChannelAttackE2ETest, ReplayedLogonGivesNoSession) {
  auto client = NewClient(Port());
  TRtcNonce nonce;
  const TRtcHttpRequest captured = client->SealCall(LogonCall(kPassword), nonce);
  ASSERT_TRUE(client->OpenCallAnswer(SendAlone(captured), nonce).asBoolean());
  const std::string session = client->SessionID();
  ASSERT_EQ(session.size(), 32u);

  TRtcHttpResponse replay = SendAlone(captured);
  EXPECT_EQ(replay.Status, 400u);
  EXPECT_NE(BodyText(replay.Body).find("replay"), std::string::npos) << BodyText(replay.Body);
  EXPECT_FALSE(replay.Headers.Has("seal")) << "a refused call is answered without a stamp, so names no session";
  auto attacker = NewClient(Port());
  EXPECT_THROW(attacker->OpenCallAnswer(replay, nonce), ERtcExecuteError);
  EXPECT_TRUE(attacker->SessionID().empty());

  // In the session: a logon captured, then the owner logs off.
  const TRtcHttpRequest inSession = client->SealCall(LogonCall(kPassword), nonce);
  ASSERT_TRUE(client->OpenCallAnswer(SendAlone(inSession), nonce).asBoolean());
  ASSERT_TRUE(client->Call(LogonCall("", "logout")).asBoolean());
  ASSERT_EQ(client->SessionID(), session);
  ASSERT_EQ(ValueText(client->Call(FileCall("fileexists", "filename", Probe()))), kLoggedOff);

  replay = SendAlone(inSession);
  EXPECT_EQ(replay.Status, 400u);
  EXPECT_NE(BodyText(replay.Body).find("replay"), std::string::npos) << BodyText(replay.Body);
  EXPECT_EQ(ValueText(client->Call(FileCall("fileexists", "filename", Probe()))), kLoggedOff)
      << "the replay logged the session on again";
}

// A captured in-session "delete" sent again after the file was made anew:
// the file stays.
TEST_F(ChannelAttackE2ETest, ReplayedDeleteLeavesTheNewFile) {
  const std::string file = Folder() + "/report.txt";
  WriteFile(file, "first\n");
  auto client = LoggedOn();
  TRtcNonce nonce;
  const TRtcHttpRequest captured = client->SealCall(FileCall("delete", "filename", file), nonce);
  const TRtcValue deleted = client->OpenCallAnswer(SendAlone(captured), nonce);
  ASSERT_TRUE(deleted.isNull()) << ValueText(deleted);
  ASSERT_FALSE(fs::exists(file));

  WriteFile(file, "second\n");
  const TRtcHttpResponse replay = SendAlone(captured);
  EXPECT_EQ(replay.Status, 400u);
  EXPECT_NE(BodyText(replay.Body).find("replay"), std::string::npos) << BodyText(replay.Body);
  EXPECT_EQ(ReadFile(file), "second\n");
}

// A captured "/UPLOADEX" sent again after the file changed: not written again.
TEST_F(ChannelAttackE2ETest, ReplayedUploadDoesNotOverwrite) {
  const std::string file = Folder() + "/data.bin";
  WriteFile(file, "........");
  auto client = LoggedOn();
  TRtcHttpRequest captured = UploadRequest(file, "UPLOAD");
  const TRtcNonce nonce = client->SealRequest(captured, kHttpTransferRequestFields);
  TRtcHttpResponse answer = SendAlone(captured);
  client->OpenAnswer(answer, "/UPLOADEX", nonce, kHttpTransferAnswerFields);
  ASSERT_FALSE(answer.Headers.Has("exception")) << ExceptionOf(answer);
  ASSERT_EQ(ReadFile(file), "UPLOAD..");

  WriteFile(file, "changed by its owner");
  const TRtcHttpResponse replay = SendAlone(captured);
  EXPECT_NE(ExceptionOf(replay).find("replay"), std::string::npos) << ExceptionOf(replay);
  EXPECT_EQ(ReadFile(file), "changed by its owner");
}

// The session's ID in a clear "sid" header, the way transfers once went, opens
// nothing: neither without a stamp nor beside a stamp that names no session.
TEST_F(ChannelAttackE2ETest, SessionIdInClearOpensNoTransfer) {
  const std::string file = Folder() + "/secret.txt";
  const std::string content = "the owner's words\n";
  WriteFile(file, content);
  auto owner = LoggedOn();
  const std::string sid = owner->SessionID();

  static const struct {
    const char* Name;
    bool Upload;
    bool SessionlessStamp;
    const char* Refusal;
  } kCases[] = {
      {"upload, no stamp", true, false, "The request has no \"seal\" header"},
      {"download, no stamp", false, false, "The request has no \"seal\" header"},
      {"upload, stamp of no session", true, true, "Invalid user credentials!"},
      {"download, stamp of no session", false, true, "Invalid user credentials!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRtcHttpRequest request = c.Upload ? UploadRequest(file, "OVERWRITTEN") : DownloadRequest(file);
    if (c.SessionlessStamp) NewClient(Port())->SealRequest(request, kHttpTransferRequestFields);
    request.Headers.Set("sid", sid);
    const TRtcHttpResponse answer = SendAlone(request);
    EXPECT_EQ(answer.Status, 200u);
    EXPECT_EQ(ExceptionOf(answer), c.Refusal);
    EXPECT_TRUE(answer.Body.empty()) << "file bytes went out";
    EXPECT_FALSE(answer.Headers.Has("filesize"));
    EXPECT_EQ(ReadFile(file), content);
  }
  // The session itself is still the owner's, and works.
  EXPECT_TRUE(owner->Call(FileCall("fileexists", "filename", file)).asBoolean());
}

// A sealed transfer changed on the way (its file, its position, a bit of its
// body) is refused and writes nothing; a refused request takes nothing, so
// the request as it was sent still goes through afterwards.
TEST_F(ChannelAttackE2ETest, AlteredTransferIsRefused) {
  const std::string file = Folder() + "/target.bin";
  const std::string victim = Folder() + "/victim.bin";
  WriteFile(file, "0123456789");
  WriteFile(victim, "victim's bytes");
  auto client = LoggedOn();
  const std::string victimName = Base64Encode(EncodeFileName(victim));

  const struct {
    const char* Name;
    bool Upload;
    std::function<void(TRtcHttpRequest&)> Alter;
  } kCases[] = {
      {"upload to another file", true, [&](TRtcHttpRequest& r) { r.Headers.Set("filename", victimName); }},
      {"upload at another position", true, [](TRtcHttpRequest& r) { r.Headers.Set("pos", "3"); }},
      {"upload with one body bit flipped", true, [](TRtcHttpRequest& r) { r.Body[2] ^= 0x01; }},
      {"upload with its digest header dropped", true, [](TRtcHttpRequest& r) { r.Headers.Remove("hash"); }},
      {"download of another file", false, [&](TRtcHttpRequest& r) { r.Headers.Set("filename", victimName); }},
      {"download of another part size", false, [](TRtcHttpRequest& r) { r.Headers.Set("size", "3"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRtcHttpRequest request = c.Upload ? UploadRequest(file, "ABCD") : DownloadRequest(file);
    const TRtcNonce nonce = client->SealRequest(request, kHttpTransferRequestFields);
    TRtcHttpRequest altered = request;
    c.Alter(altered);
    const TRtcHttpResponse refused = SendAlone(altered);
    EXPECT_NE(ExceptionOf(refused).find("does not authenticate"), std::string::npos) << ExceptionOf(refused);
    EXPECT_TRUE(refused.Body.empty());
    EXPECT_EQ(ReadFile(file), "0123456789");
    EXPECT_EQ(ReadFile(victim), "victim's bytes");

    TRtcHttpResponse answer = SendAlone(request);
    ASSERT_NO_THROW(client->OpenAnswer(answer, RtcTargetPath(request.Target), nonce, kHttpTransferAnswerFields));
    EXPECT_FALSE(answer.Headers.Has("exception")) << ExceptionOf(answer);
    if (c.Upload) {
      EXPECT_EQ(ReadFile(file), "ABCD456789");
      WriteFile(file, "0123456789");
    } else {
      EXPECT_EQ(BodyText(answer.Body), "0123456789");
    }
  }
}

// Calls of one session sealed in one order and sent in the other, each on a
// connection of its own, all run; none runs twice; one that falls behind the
// session's window of 1024 numbers is refused.
TEST_F(ChannelAttackE2ETest, OutOfOrderCallsOfOneSessionRunOnceEach) {
  auto client = LoggedOn();
  struct TSealed {
    TRtcHttpRequest Request;
    TRtcNonce Nonce;
    std::string Folder;
  };
  std::vector<TSealed> sealed(5);
  for (size_t i = 0; i < sealed.size(); ++i) {
    sealed[i].Folder = Folder() + "/made-" + std::to_string(i);
    sealed[i].Request = client->SealCall(FileCall("makedir", "path", sealed[i].Folder), sealed[i].Nonce);
  }
  std::vector<std::unique_ptr<TRtcHttpClient>> connections;
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
    TRtcHttpClientSettings settings;
    settings.Port = Port();
    connections.push_back(std::make_unique<TRtcHttpClient>(settings));
    const TRtcValue made = client->OpenCallAnswer(connections.back()->Send(it->Request), it->Nonce);
    EXPECT_EQ(made.Type(), TRtcValueType::rtc_Record) << ValueText(made);
    EXPECT_TRUE(fs::is_directory(it->Folder)) << it->Folder;
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    const TSealed& same = sealed[sealed.size() - 1 - i];  // what connection i carried
    fs::remove(same.Folder);
    const TRtcHttpResponse again = connections[i]->Send(same.Request);
    EXPECT_EQ(again.Status, 400u) << i;
    EXPECT_FALSE(fs::exists(same.Folder)) << i;
  }

  // Sealed first, sent after the call sealed 1024 later: too old. The one
  // sealed next is still inside the window.
  TSealed oldest{{}, {}, Folder() + "/too-old"};
  oldest.Request = client->SealCall(FileCall("makedir", "path", oldest.Folder), oldest.Nonce);
  TSealed next{{}, {}, Folder() + "/just-inside"};
  next.Request = client->SealCall(FileCall("makedir", "path", next.Folder), next.Nonce);
  for (int i = 0; i < 1022; ++i) (void)client->NextStamp();
  ASSERT_TRUE(client->Call(FileCall("fileexists", "filename", Probe())).asBoolean());
  const TRtcHttpResponse late = SendAlone(oldest.Request);
  EXPECT_EQ(late.Status, 400u);
  EXPECT_NE(BodyText(late.Body).find("too old"), std::string::npos) << BodyText(late.Body);
  EXPECT_FALSE(fs::exists(oldest.Folder));
  EXPECT_EQ(client->OpenCallAnswer(SendAlone(next.Request), next.Nonce).Type(), TRtcValueType::rtc_Record);
  EXPECT_TRUE(fs::is_directory(next.Folder));
}

// A client whose clock is more than 300 s off is refused with a reason that
// names the clock, in a session or not, and its call does nothing.
TEST_F(ChannelAttackE2ETest, SkewedClockIsRefused) {
  auto owner = LoggedOn();
  static const struct {
    int64_t OffsetMs;
    const char* Says;  // null: accepted
  } kCases[] = {
      {-400000, " s behind the service's; messages more than 300 s off are refused"},
      {400000, " s ahead of the service's; messages more than 300 s off are refused"},
      // Received a little later than sent, so a little less ahead: more than
      // 300 s off all the same, and said so (rounded up).
      {300600, "301 s ahead of the service's; messages more than 300 s off are refused"},
      {-280000, nullptr},
      {280000, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.OffsetMs);
    const std::string file = Folder() + "/kept-" + std::to_string(c.OffsetMs);
    WriteFile(file, "kept");
    auto skewed = NewClient(Port(), c.OffsetMs);
    skewed->SetSessionID(owner->SessionID());
    if (c.Says == nullptr) {
      EXPECT_TRUE(skewed->Call(FileCall("delete", "filename", file)).isNull());
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    for (const TRtcFunctionInfo& call : {FileCall("delete", "filename", file), TRtcFunctionInfo("getversioninfo")}) {
      try {
        (void)skewed->Call(call);
        ADD_FAILURE() << call.FunctionName() << " was answered";
      } catch (const ERtcExecuteError& e) {
        const std::string message = e.Message();
        EXPECT_NE(message.find("The server answered 400: The sender's clock is "), std::string::npos) << message;
        EXPECT_NE(message.find(c.Says), std::string::npos) << message;
      }
      skewed->SetSessionID("");
    }
    EXPECT_EQ(ReadFile(file), "kept");
  }
}

// 12,000 calls without a session from 8 clients, and refused logons, make no
// session: no answer names one, a logon still works, and the service's
// memory grows by what remembering the calls' nonces costs, not by a session
// each.
TEST_F(ChannelMemoryE2ETest, SessionlessFloodMakesNoSession) {
  constexpr int kThreads = 8;
  std::atomic<int> answered{0};
  std::atomic<int> namedSession{0};
  const auto flood = [&](int aCallsEach) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto client = NewClient(Port());
        for (int i = 0; i < aCallsEach; ++i) {
          try {
            if (client->Call(TRtcFunctionInfo("getversioninfo")).Type() == TRtcValueType::rtc_Record) ++answered;
          } catch (const std::exception&) {
            return;
          }
          if (!client->SessionID().empty()) ++namedSession;
          client->SetSessionID("");
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  // A first, smaller flood of the same shape warms the pool threads and the
  // heaps, so that the second counts what the calls leave behind.
  flood(250);
  const long rssBefore = RssKiB(FService->Pid());
  const auto started = std::chrono::steady_clock::now();
  flood(1500);
  const auto took = std::chrono::steady_clock::now() - started;
  const long grown = RssKiB(FService->Pid()) - rssBefore;
  EXPECT_EQ(answered.load(), kThreads * (250 + 1500));
  EXPECT_EQ(namedSession.load(), 0) << "answers named a session";
  std::printf("[ flood    ] %d calls in %.1f s, the service grew by %ld KiB\n", kThreads * 1500,
              std::chrono::duration<double>(took).count(), grown);
  // The nonces of the calls are remembered for 300 s: in a release build
  // 200,000 calls added 30 MiB (about 150 bytes each; a session each added
  // 95 MiB before). Under AddressSanitizer 12,000 calls added 10 to 17 MiB,
  // the allocator's own growth included: a coarse bound, against calls that
  // keep what they allocated. That no call made a session is checked above.
  EXPECT_LT(grown, 32 * 1024) << "KiB";

  // Refused logons from another address (which they delay, not the owner's).
  for (int i = 0; i < 20; ++i) {
    auto refused = NewClient(Port());
    TRtcNonce nonce;
    const TRtcHttpResponse answer = SendFrom("127.0.0.3", refused->SealCall(LogonCall("wrong"), nonce));
    EXPECT_FALSE(refused->OpenCallAnswer(answer, nonce).asBoolean());
    EXPECT_TRUE(refused->SessionID().empty()) << "a refused logon made a session";
  }
  auto client = LoggedOn();
  EXPECT_TRUE(client->Call(FileCall("fileexists", "filename", Probe())).asBoolean());
}

// Bodies announced at just under 256 MiB by requests the service cannot
// trust (no stamp, a stamp of no session, of one that does not live or of
// one logged off, or a path that takes no body) are answered 413 at once,
// before the body comes, and cost the service no memory.
TEST_F(ChannelMemoryE2ETest, UntrustedLargeBodiesAreRefusedBeforeTheyCome) {
  constexpr uint64_t kAnnounced = 268435455;
  constexpr int kConnections = 6;
  auto owner = LoggedOn();
  TRtcNonce nonce;
  // A session that lives on after its logoff, with nobody logged on.
  auto loggedOff = LoggedOn();
  ASSERT_TRUE(loggedOff->Call(LogonCall("", "logout")).asBoolean());
  ASSERT_EQ(ValueText(loggedOff->Call(FileCall("fileexists", "filename", Probe()))), kLoggedOff);
  const TRtcHttpRequest loggedOffCall = loggedOff->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
  TRtcHttpRequest loggedOffUpload = UploadRequest(Folder() + "/big", "");
  loggedOff->SealRequest(loggedOffUpload, kHttpTransferRequestFields);

  TRtcHttpRequest plain;
  plain.Method = "POST";
  plain.Target = "/TEST";
  plain.Headers.Set("Content-Type", "application/x-hyfs-rpc");
  const TRtcHttpRequest sessionless = NewClient(Port())->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
  auto forger = NewClient(Port());
  forger->SetSessionID("0123456789ABCDEF0123456789ABCDEF");
  const TRtcHttpRequest deadSession = forger->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
  TRtcHttpRequest upload = UploadRequest(Folder() + "/big", "");
  NewClient(Port())->SealRequest(upload, kHttpTransferRequestFields);
  TRtcHttpRequest download = DownloadRequest(Folder() + "/big");
  owner->SealRequest(download, kHttpTransferRequestFields);

  const struct {
    const char* Name;
    const TRtcHttpRequest* Request;
  } kCases[] = {
      {"call without a stamp", &plain},
      {"call with a stamp of no session", &sessionless},
      {"call in a session that does not live", &deadSession},
      {"call in a session logged off", &loggedOffCall},
      {"upload with a stamp of no session", &upload},
      {"upload in a session logged off", &loggedOffUpload},
      {"download in a session", &download},
  };
  const std::string someBody = test::RandomBytes(7, 4096);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const long rssBefore = RssKiB(FService->Pid());
    std::vector<std::unique_ptr<TRawSocket>> sockets;
    for (int i = 0; i < kConnections; ++i) {
      sockets.push_back(std::make_unique<TRawSocket>(Port()));
      ASSERT_TRUE(sockets.back()->Send(Head(*c.Request, kAnnounced) + someBody));
    }
    for (auto& socket : sockets) {
      const std::string answer = socket->ReceiveUntil("\r\n\r\n", 5s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    }
    EXPECT_LT(RssKiB(FService->Pid()) - rssBefore, 16 * 1024) << "KiB";
    for (auto& socket : sockets) EXPECT_TRUE(socket->Closed(10s));
  }
  // Nor may a value sent in the logged-off session inflate past 1 MiB.
  TRtcFunctionInfo inflating("getversioninfo");
  inflating.Field("x").SetText(std::string(2 * 1024 * 1024, 'a'));
  try {
    (void)loggedOff->Call(inflating);
    ADD_FAILURE() << "a value inflating to 2 MiB was taken in a logged-off session";
  } catch (const ERtcExecuteError& e) {
    EXPECT_EQ(e.Message(), "The server answered 400: The compressed value inflates to more than 1048576 bytes");
  }
  EXPECT_TRUE(owner->Call(FileCall("fileexists", "filename", Probe())).asBoolean());
}

// A logon captured just before the service restarts, sent again after: the
// new process remembers no nonce from before, but refuses session-less
// stamps older than its start, so the replay makes no session. The owner's
// own logon answers at once.
TEST_F(ChannelAttackE2ETest, LogonCapturedBeforeARestartIsRefusedAfterIt) {
  auto client = NewClient(Port());
  TRtcNonce nonce;
  const TRtcHttpRequest captured = client->SealCall(LogonCall(kPassword), nonce);
  FService->Kill();
  FService = std::make_unique<TServiceProcess>(FSandbox);
  ASSERT_TRUE(FService->WaitFor(" at port " + std::to_string(Port()))) << FService->Output();

  const TRtcHttpResponse replay = SendAlone(captured);
  EXPECT_EQ(replay.Status, 400u);
  EXPECT_EQ(BodyText(replay.Body),
            "This message is stamped before the service started (a replay, or a clock behind the service's)\n");
  EXPECT_FALSE(replay.Headers.Has("seal")) << "a refused call is answered without a stamp, so names no session";
  EXPECT_THROW(client->OpenCallAnswer(replay, nonce), ERtcExecuteError);
  EXPECT_TRUE(client->SessionID().empty());
  ExpectOwnerLogsOnAtOnce();
}

// Logons stamped 299 s ahead, whose nonces are kept for almost 10 minutes,
// from one address until the service refuses it: that address holds a
// sixteenth of the nonce memory, 16384, and is answered 503 beyond (its
// logons are refused unchecked after the first five, but each might hold the
// right password, so each nonce is kept); a logon from another address is
// still taken, and the owner's logon answers at once.
TEST_F(ChannelAttackE2ETest, NonceFloodFromOneAddressLocksOutThatAddressOnly) {
  constexpr int kThreads = 8;
  constexpr int kShare = 262144 / 16;
  constexpr int kEach = kShare / kThreads + 64;
  std::atomic<int> taken{0}, busy{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto attacker = NewClient(Port(), 299 * 1000);
      TRawSocket socket(Port(), 20s, "127.0.0.2");
      for (int i = 0; i < kEach; ++i) {
        TRtcNonce nonce;
        TRtcHttpResponse answer;
        if (!Exchange(socket, attacker->SealCall(LogonCall("guess"), nonce), answer)) {
          ++lost;
          return;
        }
        if (answer.Status == 200) ++taken;
        if (answer.Status == 503) ++busy;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(taken.load(), kShare);
  EXPECT_EQ(busy.load(), kThreads * kEach - kShare);

  auto attacker = NewClient(Port());
  TRtcNonce nonce;
  const TRtcHttpResponse refused = SendFrom("127.0.0.2", attacker->SealCall(LogonCall("guess"), nonce));
  EXPECT_EQ(refused.Status, 503u);
  EXPECT_EQ(BodyText(refused.Body),
            "The service is busy: too many messages without a session from this address in the last 300 s; try again "
            "later\n");
  const TRtcHttpResponse other = SendFrom("127.0.0.3", attacker->SealCall(LogonCall("guess"), nonce));
  const TRtcValue reply = attacker->OpenCallAnswer(other, nonce);
  EXPECT_TRUE(reply.Type() == TRtcValueType::rtc_Boolean && !reply.asBoolean()) << ValueText(reply);
  ExpectOwnerLogsOnAtOnce();
}

// Password guessing from 127.0.0.2: after five wrong guesses the address's
// logons are refused unchecked while its delay runs, the right password too,
// each answered at once (no thread waits out the delay); the owner at
// 127.0.0.1 logs on at once meanwhile.
TEST_F(ChannelAttackE2ETest, LogonGuessingSlowsOnlyTheGuessersAddress) {
  auto guesser = NewClient(Port());
  TRawSocket socket(Port(), 20s, "127.0.0.2");
  std::chrono::steady_clock::duration slowest{};
  auto guess = [&](const std::string& aPassword) {
    TRtcNonce nonce;
    TRtcHttpResponse answer;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Exchange(socket, guesser->SealCall(LogonCall(aPassword), nonce), answer));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    const TRtcValue reply = guesser->OpenCallAnswer(answer, nonce);
    const bool loggedOn = reply.Type() == TRtcValueType::rtc_Boolean && reply.asBoolean();
    guesser->SetSessionID("");
    return loggedOn;
  };
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) EXPECT_FALSE(guess("guess " + std::to_string(i)));
  EXPECT_FALSE(guess(kPassword)) << "the right password was checked while its address was delayed";
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(guess("more " + std::to_string(i)));
  EXPECT_LT(slowest, 1s) << "a delayed logon was held instead of answered";
  ExpectOwnerLogsOnAtOnce();

  // Not logged on, the guesser reads the refusal every caller without a
  // logon reads.
  TRtcNonce nonce;
  const TRtcHttpResponse call = SendFrom("127.0.0.2",
                                         guesser->SealCall(FileCall("fileexists", "filename", Probe()), nonce));
  EXPECT_EQ(ValueText(guesser->OpenCallAnswer(call, nonce)), kLoggedOff);
}

// A request hidden in a body behind framing the service might read
// otherwise than a proxy before it (RFC 9112 6.1, 6.3): each framing is
// answered once, with no answer for the hidden "/SMUGGLED" request, and a
// framing whose body length is not certain is refused and the connection
// closed, so none of the body is read as a request.
TEST_F(ChannelAttackE2ETest, NoFramingLetsABodyBeReadAsARequest) {
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string chunked = std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::string chunkedLength = std::to_string(chunked.size());
  const std::string post = "POST /TEST HTTP/1.1\r\nHost: x\r\n";
  static const std::string kTeCl = "Bad request: Content-Length and Transfer-Encoding together\n";
  static const std::string kNotLast = "Bad request: the last transfer coding is not chunked\n";
  static const std::string kLength = "Bad request: Content-Length must be one decimal number, given once\n";
  static const std::string kBad = "Bad request\n";
  const struct {
    const char* Name;
    std::string Request;
    unsigned Status;    // 0: any one answer
    std::string Says;   // the refusal's body; empty: not checked
  } kCases[] = {
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked, 400, kNotLast},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunked, 400, kNotLast},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + chunked, 400, kNotLast},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + chunked, 400, kNotLast},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\n" + chunked, 400, kNotLast},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n" + chunked, 400, kNotLast},
      {"quoted chunked", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + chunked, 400, kNotLast},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, 501,
       "Transfer coding not implemented\n"},
      {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked, 400,
       "Bad request: chunked more than once\n"},
      {"gzip line, then chunked line", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       501, "Transfer coding not implemented\n"},
      {"chunked line, then gzip line", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked,
       400, kBad},
      {"chunked and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: " + chunkedLength +
                                         "\r\n\r\n" + chunked, 400, kBad},
      {"Content-Length and chunked", post + "Content-Length: " + chunkedLength +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400, kBad},
      {"gzip and Content-Length", post + "Transfer-Encoding: gzip\r\nContent-Length: " + length + "\r\n\r\n" +
                                      smuggled, 400, kTeCl},
      {"identity and Content-Length 0", post + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + smuggled,
       400, kTeCl},
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunked, 400, kBad},
      {"obs-fold of a coding", post + "Transfer-Encoding: gzip\r\n chunked\r\n\r\n" + chunked, 400, kNotLast},
      {"obs-fold before chunked", post + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunked, 0, ""},
      {"tab before chunked", post + "Transfer-Encoding:\tchunked\r\n\r\n" + chunked, 0, ""},
      {"upper-case CHUNKED", post + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunked, 0, ""},
      {"empty list element", post + "Transfer-Encoding: , chunked\r\n\r\n" + chunked, 0, ""},
      {"bare LF", "POST /TEST HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n" + chunked, 400, kBad},
      {"chunked in HTTP/1.0", "POST /TEST HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400,
       "Bad request: Transfer-Encoding in an HTTP/1.0 request\n"},
      {"Content-Length twice, equal", post + "Content-Length: " + length + "\r\nContent-Length: " + length +
                                          "\r\n\r\n" + smuggled, 400, kLength},
      {"Content-Length twice, unequal", post + "Content-Length: " + length + "\r\nContent-Length: 0\r\n\r\n" +
                                            smuggled, 400, kBad},
      {"Content-Length as a list", post + "Content-Length: " + length + ", " + length + "\r\n\r\n" + smuggled, 400,
       kLength},
      {"Content-Length with a sign", post + "Content-Length: +" + length + "\r\n\r\n" + smuggled, 400, kBad},
      {"space before the colon of Content-Length", post + "Content-Length : " + length + "\r\n\r\n" + smuggled, 400,
       kBad},
      {"chunk size in 0x form", post + "Transfer-Encoding: chunked\r\n\r\n0x" + chunked, 400, kBad},
      {"chunk size past 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(16, '0') + chunked.substr(
                                      chunked.find('\r')), 0, ""},
      {"coding on a path nobody serves", "POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" +
                                             chunked, 400, kNotLast},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRawSocket socket(Port(), 5s);
    ASSERT_TRUE(socket.Send(c.Request));
    // Everything the service sends until it closes, or for a second after
    // its answer on a connection it keeps (a hidden request would be
    // answered within milliseconds).
    std::string in = socket.ReceiveUntil("\r\n\r\n", 5s);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string more = socket.Receive(50ms);
      if (more.empty() && socket.Closed(0ms)) break;
      in += more;
    }
    size_t answers = 0;
    for (size_t at = 0; at != std::string::npos; at = in.find("\nHTTP/1.", at + 1)) {
      if (in.compare(at == 0 ? 0 : at + 1, 7, "HTTP/1.") == 0) ++answers;
    }
    EXPECT_EQ(answers, 1u) << in;
    if (c.Status != 0) {
      EXPECT_EQ(in.find(" " + std::to_string(c.Status) + " "), 8u) << in;
      EXPECT_TRUE(socket.Closed(5s)) << "the connection stayed open after a refused framing";
    }
    if (!c.Says.empty()) {
      EXPECT_NE(in.find("\r\n\r\n" + c.Says), std::string::npos) << in;
    }
  }
  ExpectOwnerLogsOnAtOnce();
}

// A chunk size line whose extension never ends, and a trailer that never
// ends, from 8 connections without a key: each is refused once it passes the
// head limit, 16000 bytes, and the service holds no more for them (it held
// every byte sent before).
TEST_F(ChannelMemoryE2ETest, EndlessChunkExtensionOrTrailerIsRefusedAtTheHeadLimit) {
  constexpr int kConnections = 8;
  constexpr size_t kSentEach = 8 * 1024 * 1024;
  const std::string head = "POST /TEST HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* Name;
    std::string Start;
    std::string Filler;
  } kCases[] = {
      {"chunk extension", head + "1;a=", std::string(64 * 1024, 'a')},
      {"trailer", head + "1\r\nb\r\n0\r\n", "X-Filler: " + std::string(64 * 1024 - 12, 'f') + "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const long rssBefore = RssKiB(FService->Pid());
    std::vector<std::thread> senders;
    std::vector<std::string> answers(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      senders.emplace_back([&, i] {
        TRawSocket socket(Port(), 5s);
        bool sending = socket.Send(c.Start);
        for (size_t sent = 0; sending && sent < kSentEach; sent += c.Filler.size()) sending = socket.Send(c.Filler);
        answers[i] = socket.ReceiveUntil("\r\n\r\n", 5s);
      });
    }
    for (std::thread& sender : senders) sender.join();
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\n\r\nBad request: a chunk size line or trailer is longer than 16000 bytes\n"),
                std::string::npos)
          << answer;
    }
    const long grown = RssKiB(FService->Pid()) - rssBefore;
    std::printf("[ memory   ] endless %s, %d x %zu MiB sent: the service grew by %ld KiB\n", c.Name, kConnections,
                kSentEach >> 20, grown);
    EXPECT_LT(grown, 16 * 1024) << "KiB";
  }
  ExpectOwnerLogsOnAtOnce();
}

// 2,000 connections without a key from two addresses, each sending the
// head of a 60,000-byte call and one byte of it, then waiting: the service's
// memory grows by no more than what the budget is charged for them (the
// byte and the read buffer each body is given) and 16 MiB, and what they
// are charged counts against their address's share.
TEST_F(ChannelMemoryE2ETest, ConnectionsHoldingOneBodyByteCostWhatIsCharged) {
  constexpr int kConnections = 2000;
  constexpr uint64_t kAnnounced = 60000;
  // Charged for each: the byte, and the read buffer grown from its 8 KiB to
  // hold the rest of the body (docs/protocol.md, "Limits").
  constexpr long kChargedKiB = static_cast<long>((1 + kAnnounced - 1 - 8 * 1024) / 1024) + 1;
  TRtcHttpRequest call;
  call.Method = "POST";
  call.Target = "/TEST";
  call.Headers.Set("Content-Type", "application/x-hyfs-rpc");
  const std::string request = Head(call, kAnnounced) + "x";
  const auto hold = [&](int aCount, std::vector<std::unique_ptr<TRawSocket>>& aSockets) {
    for (int i = 0; i < aCount; ++i) {
      aSockets.push_back(std::make_unique<TRawSocket>(Port(), 5s, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
      ASSERT_TRUE(aSockets.back()->Send(request));
    }
  };
  // A first, smaller round of the same shape warms the pool threads and the
  // heaps.
  {
    std::vector<std::unique_ptr<TRawSocket>> warm;
    hold(200, warm);
    std::this_thread::sleep_for(500ms);
  }
  // A logged-on call of 200 MiB from 127.0.0.2, stalled: well within its
  // address's quarter of the budget (256 MiB), and held (a body in a session
  // that came far faster than the least rate).
  auto user = LoggedOn();
  const std::string piece(1024 * 1024, 'p');
  const auto send = [&](const char* aFrom, int aMiB) {
    TRtcNonce nonce;
    auto socket = std::make_unique<TRawSocket>(Port(), 20s, aFrom);
    bool sending = socket->Send(Head(user->SealCall(TRtcFunctionInfo("getversioninfo"), nonce), 268435455));
    for (int i = 0; sending && i < aMiB; ++i) sending = socket->Send(piece);
    return socket;
  };
  const auto stalled = send("127.0.0.2", 200);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(stalled->Receive(0ms), "") << "200 MiB from one address were refused alone";

  const long rssBefore = RssKiB(FService->Pid());
  std::vector<std::unique_ptr<TRawSocket>> sockets;
  hold(kConnections, sockets);
  // Time for the service to take the last byte sent (a loaded machine: a
  // second is far more than it needs).
  std::this_thread::sleep_for(1s);
  const long grown = RssKiB(FService->Pid()) - rssBefore;
  std::printf("[ memory   ] %d connections holding one body byte: the service grew by %ld KiB, %ld KiB charged\n",
              kConnections, grown, kConnections * kChargedKiB);
  EXPECT_LT(grown, kConnections * kChargedKiB + 16 * 1024) << "KiB";

  // And they are charged: the 1,000 of 127.0.0.2 hold about 50 MiB beside
  // its 200, which leaves its quarter less than 7 MiB, so 10 MiB more from it
  // are refused partway; from 127.0.0.3, the same are taken. (Sent well
  // within the 10 s after which the held bodies are held to the least rate.)
  const auto here = send("127.0.0.2", 10);
  const auto there = send("127.0.0.3", 10);
  EXPECT_NE(here->ReceiveUntil("\r\n\r\n", 5s).find(
                "\r\n\r\nServer busy: too many request bodies are being received from this address at once\n"),
            std::string::npos)
      << "the connections' charges did not count against their address's share";
  EXPECT_EQ(there->Receive(500ms), "") << "10 MiB from another address were refused";
  sockets.clear();
  ExpectOwnerLogsOnAtOnce();
}

// 48 calls at once with the key but no password, each a compressed array of
// a million nulls (under 5 kB sent, 1 MiB inflated): each is refused once
// its values pass 1 MiB, charged as they were decoded, and the service
// grows by no more than the 2 MiB each may be charged (inflated bytes and
// values) and 16 MiB.
TEST_F(ChannelMemoryE2ETest, DecodedValuesOfACallWithoutASessionAreBoundedAndCharged) {
  constexpr int kCalls = 48;
  TRtcValue nulls;
  TRtcArray& array = nulls.NewArray();
  for (int i = 0; i < 1024 * 1024 - 64; ++i) array.Add();
  TRtcFunctionInfo call("getversioninfo");
  call.Field("x") = nulls;
  std::vector<std::unique_ptr<TRtcClientModule>> clients;
  for (int i = 0; i < kCalls; ++i) clients.push_back(NewClient(Port()));
  {
    TRtcNonce nonce;
    ASSERT_LT(clients.front()->SealCall(call, nonce).Body.size(), 5000u);
  }
  const long rssBefore = RssKiB(FService->Pid());
  std::vector<std::thread> callers;
  std::vector<TRtcHttpResponse> answers(kCalls);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // Sealed just before it is sent, so that its stamp is fresh however
    // long sealing takes on a loaded machine.
    callers.emplace_back([&, i] {
      TRtcNonce nonce;
      answers[i] = SendFrom(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", clients[i]->SealCall(call, nonce));
    });
  }
  for (std::thread& caller : callers) caller.join();
  const auto took = std::chrono::steady_clock::now() - started;
  const long grown = RssKiB(FService->Pid()) - rssBefore;
  std::printf("[ memory   ] %d arrays of nulls: the service grew by %ld KiB in %.1f s\n", kCalls, grown,
              std::chrono::duration<double>(took).count());
  for (const TRtcHttpResponse& answer : answers) {
    EXPECT_EQ(answer.Status, 400u);
    EXPECT_EQ(BodyText(answer.Body), "The value takes more than 1048576 bytes once decoded\n");
  }
  EXPECT_LT(grown, kCalls * 2 * 1024 + 16 * 1024) << "KiB";
  ExpectOwnerLogsOnAtOnce();
}

// A second user, logged on, stalls calls of just under 256 MiB, each one
// byte short, from four addresses: large bodies may take the budget but its
// reserve (1 GiB less 128 MiB), so the fourth is refused partway, and so is
// a large one from a fifth address, while the owner's logon and calls from
// 127.0.0.1 answer at once.
TEST_F(ChannelMemoryE2ETest, BigBodiesFromSeveralAddressesLeaveTheOwnerTheReserve) {
  constexpr uint64_t kAnnounced = 268435455;
  auto second = LoggedOn();
  const std::string piece(1024 * 1024, 'p');
  const auto stall = [&](const char* aSource) {
    TRtcNonce nonce;
    const TRtcHttpRequest call = second->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
    auto socket = std::make_unique<TRawSocket>(Port(), 20s, aSource);
    bool sending = socket->Send(Head(call, kAnnounced));
    for (uint64_t sent = 0; sending && sent + piece.size() < kAnnounced; sent += piece.size()) {
      sending = socket->Send(piece);
    }
    if (sending) sending = socket->Send(piece.substr(0, kAnnounced % piece.size() - 1));
    return std::make_pair(std::move(socket), sending);
  };
  std::vector<std::pair<std::unique_ptr<TRawSocket>, bool>> stalls;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    stalls.push_back(stall(source));
  }
  // A send may have ended in the socket buffers before the service read it
  // and refused the body, and a refused connection the client went on
  // sending to may have been reset before its answer was read, so a body
  // counts as held only while its connection stays open with no answer (a
  // held body waits for its last byte for the 120 s of a receive).
  std::vector<std::string> refused;
  int held = 0;
  for (auto& [socket, sent] : stalls) {
    std::string answer = socket->ReceiveUntil("\r\n\r\n", 5s);
    if (sent && answer.empty() && !socket->Closed(2500ms)) {
      ++held;
    } else {
      refused.push_back(std::move(answer));
    }
  }
  EXPECT_EQ(held, 3);
  EXPECT_EQ(refused.size(), 2u);
  for (const std::string& answer : refused) {
    if (answer.empty()) continue;  // reset before it was read
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nServer busy: too many request bodies are being received at once\n"),
              std::string::npos)
        << answer;
  }
  ExpectOwnerLogsOnAtOnce();
}

// Address aIndex (from 0) of the loopback block 127.<aBlock>.0.0/16.
std::string LoopbackAddress(int aBlock, int aIndex) {
  return "127." + std::to_string(aBlock) + "." + std::to_string(aIndex / 250) + "." + std::to_string(aIndex % 250 + 1);
}

// Password guessing from many addresses. 127.0.0.2 guesses until it is
// delayed; then 5000 other addresses send a logon each, every tenth with the
// right password: 4500 failures, more than the 4096 addresses the service
// remembers. That pushed 127.0.0.2 out of the table of delays (its count
// started afresh), and every logon was checked. Now a source that has
// earned a delay is pushed out only after every source that has not, and
// all addresses together have no more than a few logons checked a second.
TEST_F(ChannelAttackE2ETest, GuessingFromManyAddressesIsHeldBack) {
  using Clock = std::chrono::steady_clock;
  constexpr const char* kGuesser = "127.0.0.2";
  constexpr int kAddresses = 5000, kThreads = 16, kRightEvery = 10;
  auto guesser = NewClient(Port());
  std::vector<std::unique_ptr<TRtcClientModule>> clients;
  for (int t = 0; t < kThreads; ++t) clients.push_back(NewClient(Port()));

  // Six failures: a delay of 2 s. The wait outlasts the first delay by
  // 0.3 s, so that the sixth guess is checked.
  for (int i = 0; i < TRtcLogonDelay::kFreeFailures; ++i) ASSERT_FALSE(LogonFrom(*guesser, kGuesser, "guess"));
  std::this_thread::sleep_for(1300ms);
  ASSERT_FALSE(LogonFrom(*guesser, kGuesser, "guess"));
  const Clock::time_point delayEnds = Clock::now() + 2s;

  std::atomic<int> loggedOn{0}, answered{0};
  const auto floodStarted = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kAddresses; i += kThreads) {
        const std::string from = LoopbackAddress(1, i);
        try {
          if (LogonFrom(*clients[t], from.c_str(), i % kRightEvery == 0 ? kPassword : "guess")) ++loggedOn;
          ++answered;
        } catch (const std::exception& e) {
          ADD_FAILURE() << from << ": " << e.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto floodEnded = Clock::now();
  const double took = std::chrono::duration<double>(floodEnded - floodStarted).count();
  std::printf("[ guessing ] %d logons from as many addresses in %.1f s: %d of the %d right passwords taken\n",
              kAddresses, took, loggedOn.load(), kAddresses / kRightEvery);
  EXPECT_EQ(answered.load(), kAddresses);
  // At most 16 logons fail or are being checked in any second, and one in
  // ten checked holds the right password: about 1.8 a second. The bound
  // allows 8 a second and one second more.
  EXPECT_LE(loggedOn.load(), static_cast<int>((took + 1) * 8)) << "logons checked in " << took << " s";

  // Once its delay and the flood's last second are over (0.3 s of margin
  // each), the guesser's next guess is checked: its seventh failure, a
  // delay of 4 s, in which its right password is refused and makes no
  // session. Had the flood pushed it out, that guess would have been its
  // first, and the right password taken.
  std::this_thread::sleep_until(std::max(delayEnds, floodEnded + 1s) + 300ms);
  ASSERT_FALSE(LogonFrom(*guesser, kGuesser, "guess"));
  const Clock::time_point secondDelayEnds = Clock::now() + 4s;
  EXPECT_FALSE(LogonFrom(*guesser, kGuesser, kPassword)) << "the flood pushed the guesser's failures out";
  EXPECT_TRUE(guesser->SessionID().empty());
  ExpectOwnerLogsOnAtOnce();
  // After that delay the right password is taken.
  std::this_thread::sleep_until(secondDelayEnds + 300ms);
  EXPECT_TRUE(LogonFrom(*guesser, kGuesser, kPassword));
  EXPECT_TRUE(InSession(*guesser));
}

// 1000 logons from one address begun together, each on a connection of its
// own: all were checked (the delay started only once the fifth failure was
// recorded), 1000 guesses, and the address was then delayed for 60 s. Now
// the logons being checked count as failures: five are checked, the others
// refused unchecked, and the delay after the burst is that of five failures.
TEST_F(ChannelAttackE2ETest, ABurstOfLogonsIsCheckedFiveAtATime) {
  using Clock = std::chrono::steady_clock;
  constexpr const char* kFrom = "127.0.0.4";
  constexpr int kBurst = 1000;
  auto client = NewClient(Port());
  std::vector<std::unique_ptr<TRawSocket>> sockets;
  std::vector<TRtcNonce> nonces(kBurst);
  std::vector<std::string> wire;
  for (int i = 0; i < kBurst; ++i) {
    const TRtcHttpRequest request = client->SealCall(LogonCall("guess " + std::to_string(i)), nonces[i]);
    wire.push_back(Head(request, request.Body.size()) + BodyText(request.Body));
    sockets.push_back(std::make_unique<TRawSocket>(Port(), 20s, kFrom));
  }
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(sockets[i]->Send(wire[i])) << i;
  int refused = 0;
  for (int i = 0; i < kBurst; ++i) {
    TRtcHttpResponse answer;
    ASSERT_TRUE(ReadAnswer(*sockets[i], answer)) << i;
    const TRtcValue reply = client->OpenCallAnswer(answer, nonces[i]);
    if (reply.Type() == TRtcValueType::rtc_Boolean && !reply.asBoolean()) ++refused;
    EXPECT_TRUE(client->SessionID().empty()) << "a wrong password made a session";
  }
  EXPECT_EQ(refused, kBurst);
  sockets.clear();

  // Five failures delay the address by 1 s (six by 2 s, should a logon of
  // the burst have come after the first delay); all 1000 would have made it
  // 60 s. Tried every 0.25 s for 10 s.
  const auto burstEnded = Clock::now();
  bool in = false;
  while (!in && Clock::now() < burstEnded + 10s) {
    std::this_thread::sleep_for(250ms);
    in = LogonFrom(*client, kFrom, kPassword);
  }
  std::printf("[ burst    ] %d logons at once: the right password taken %.1f s after the burst\n", kBurst,
              std::chrono::duration<double>(Clock::now() - burstEnded).count());
  ASSERT_TRUE(in) << "the address is still delayed 10 s after the burst: more than five of its logons were checked";
  EXPECT_TRUE(InSession(*client));
}

// Calls without a session stamped 299 s ahead, whose nonces were kept for
// up to 10 minutes: 16 addresses sending their sixteenth each (16384 calls,
// in a few seconds) filled the memory, and the owner's logon from another
// address was answered 503 until the first of them passed their time. Now
// only the nonces of logons that log on are kept (a "getversioninfo" sent
// again runs again, and does nothing), and a sixteenth of the memory is kept
// for the logons that are checked. Here one address sends more than its
// sixteenth (16640 calls on 16 connections), of which 256 were answered 503:
// all are answered, and the owner's logon during the flood is answered True
// at once. (Sixteen such addresses take minutes under the sanitizers; so
// does the same flood, which bench/README.md shows whole.)
TEST_F(ChannelAttackE2ETest, ANonceFloodLeavesTheOwnersLogon) {
  constexpr int kConnections = 16, kEach = 262144 / 16 / kConnections + 16;
  std::atomic<int> answered{0}, busy{0}, lost{0};
  std::vector<std::unique_ptr<TRtcClientModule>> attackers;
  for (int t = 0; t < kConnections; ++t) attackers.push_back(NewClient(Port(), 299 * 1000));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      TRawSocket socket(Port(), 20s, "127.0.3.1");
      for (int i = 0; i < kEach; ++i) {
        TRtcNonce nonce;
        TRtcHttpResponse answer;
        if (!Exchange(socket, attackers[t]->SealCall(TRtcFunctionInfo("getversioninfo"), nonce), answer)) {
          ++lost;
          return;
        }
        if (answer.Status == 503) ++busy;
        ++answered;
      }
    });
  }
  // The owner, from 127.0.0.1, once half the flood has been answered.
  while (answered.load() < kConnections * kEach / 2 && lost.load() == 0 &&
         std::chrono::steady_clock::now() < started + 120s) {
    std::this_thread::sleep_for(50ms);
  }
  ExpectOwnerLogsOnAtOnce();
  for (std::thread& thread : threads) thread.join();
  std::printf("[ nonces   ] %d calls from one address in %.1f s, %d answered 503\n", answered.load(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), busy.load());
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(answered.load(), kConnections * kEach);
  EXPECT_EQ(busy.load(), 0);
  // Sent again, a captured "getversioninfo" runs again, and is answered.
  auto client = NewClient(Port());
  TRtcNonce nonce;
  const TRtcHttpRequest captured = client->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client->OpenCallAnswer(SendAlone(captured), nonce).Type(), TRtcValueType::rtc_Record) << i;
  }
}

// A logon stamped 200 s ahead of the service's clock, captured and sent
// again after the service was killed and started again: the new process
// refused only stamps from before its start, so it answered True and made a
// session. Now the nonce of every logon that made a session is kept in a
// file of the settings folder (0600), and the replay is refused.
TEST_F(ChannelAttackE2ETest, ALogonDatedAheadIsRefusedAfterARestart) {
  auto client = NewClient(Port(), 200 * 1000);
  TRtcNonce nonce;
  const TRtcHttpRequest captured = client->SealCall(LogonCall(kPassword), nonce);
  ASSERT_TRUE(client->OpenCallAnswer(SendAlone(captured), nonce).asBoolean());
  ASSERT_EQ(client->SessionID().size(), 32u);

  FService->Kill();
  FService = std::make_unique<TServiceProcess>(FSandbox);
  ASSERT_TRUE(FService->WaitFor(" at port " + std::to_string(Port()))) << FService->Output();
  const TRtcHttpResponse replay = SendAlone(captured);
  EXPECT_EQ(replay.Status, 400u);
  EXPECT_EQ(BodyText(replay.Body), "This message was taken before (a replay)\n");
  EXPECT_FALSE(replay.Headers.Has("seal")) << "a refused call is answered without a stamp, so names no session";
  auto attacker = NewClient(Port());
  EXPECT_THROW(attacker->OpenCallAnswer(replay, nonce), ERtcExecuteError);
  EXPECT_TRUE(attacker->SessionID().empty());
  ExpectOwnerLogsOnAtOnce();
  // The file: a regular file, the service's alone.
  struct stat status;
  const std::string journal = FSandbox.SettingsFolder() + "LogonNonces.dat";
  ASSERT_EQ(::lstat(journal.c_str(), &status), 0) << journal;
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace hyfs
