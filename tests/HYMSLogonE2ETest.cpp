// End-to-end: the real file service hands "logon" to a fake management server
// on 127.0.0.1, with the client key from its own settings folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RtcClientModule.h"
#include "service/peers/HYMSClientModule.h"
#include "service/servers/AppServer_Module.h"
#include "settings/HostInfo.h"
#include "tests/FakeHYMS.h"
#include "tests/RawSocket.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TFakeHYMS;
using test::HasSanitizerReport;
using test::TServiceProcess;
using test::TServiceSandbox;

// A management server that takes connections on 127.0.0.1 and never
// answers, until Release: then it closes them, and every later one at once.
class TSilentServer {
 public:
  TSilentServer() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(FFd, 128) != 0 ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the silent server cannot listen");
    }
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TSilentServer() {
    FStop = true;
    FThread.join();
    for (const int fd : FHeld) ::close(fd);
    ::close(FFd);
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  uint16_t Port() const { return FPort; }
  void Release() { FRelease = true; }

 private:
  void Serve() {
    while (!FStop) {
      if (FRelease) {
        for (const int fd : FHeld) ::close(fd);
        FHeld.clear();
      }
      pollfd listener = {FFd, POLLIN, 0};
      if (::poll(&listener, 1, 20) != 1) continue;
      const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) FHeld.push_back(fd);
    }
  }

  int FFd;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FRelease{false};
  std::vector<int> FHeld;  // the serving thread's own
  std::thread FThread;
};

// Not the sandbox's key: the service must take it from "HYFS.ini".
constexpr char kClientKey[] = "q7Lm2Xc9Rt4Vb8Np1Zs6Kd3Hf5Gw0JaE";

class HYMSLogonE2ETest : public ::testing::Test {
 protected:
  void WriteSettings(uint16_t aHYMSPort) {
    FSandbox.WriteSettings("HYMS_Hostname=127.0.0.1\nHYMS_Port=" + std::to_string(aHYMSPort) +
                           "\n[Keys]\nHYMSClientKey=" + kClientKey + "\n");
  }

  TRtcClientModule Client() {
    TRtcClientModuleSettings settings;
    settings.Port = FSandbox.Port();
    settings.SecureKey = test::kTestTransferKey;
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 30s;
    return TRtcClientModule(settings);
  }

  static TRtcValue Logon(TRtcClientModule& aClient, const std::string& aUser, const std::string& aPassword) {
    TRtcFunctionInfo call("logon");
    call.Field("username").SetString(aUser);
    call.Field("password").SetWideString(aPassword);
    call.Field("action").SetString("login");
    return aClient.Call(call);
  }

  static bool Serving(TServiceProcess& aService) { return aService.WaitFor("\nListening "); }

  // The service ran without a sanitizer report and never showed the key.
  static void ExpectCleanRun(TServiceProcess& aService) {
    aService.Kill();
    const std::string errors = aService.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
    EXPECT_EQ(errors.find(kClientKey), std::string::npos);
    EXPECT_EQ(aService.Output().find(kClientKey), std::string::npos);
  }

  TServiceSandbox FSandbox;
};

TEST_F(HYMSLogonE2ETest, LogonThroughTheManagementServer) {
  TFakeHYMS hyms(kClientKey);
  hyms.SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":true}})"));
  WriteSettings(hyms.Port());
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Serving(service)) << service.Output();
  TRtcClientModule client = Client();

  const std::string refused = "Invalid user credentials! (Exception)";
  EXPECT_EQ(client.Call(TRtcFunctionInfo("shutdownrequest")).asException(), refused);
  const TRtcValue r = Logon(client, "Some User", "pass w\xc3\xb6rd");
  ASSERT_EQ(r.Type(), TRtcValueType::rtc_Boolean) << r.asString();
  EXPECT_TRUE(r.asBoolean());
  EXPECT_TRUE(client.Call(TRtcFunctionInfo("shutdownrequest")).isNull());

  const auto calls = hyms.Calls("Verify");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Value("username").asString(), "Some User");
  EXPECT_EQ(calls[0].Value("password").asString(), "pass w\xc3\xb6rd");
  EXPECT_EQ(calls[0].Value("uniqueid").asString(), GetMACAddress());

  // A refusal logs the session off.
  hyms.SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":false}})"));
  EXPECT_FALSE(Logon(client, "Some User", "pass w\xc3\xb6rd").asBoolean());
  EXPECT_EQ(client.Call(TRtcFunctionInfo("shutdownrequest")).asException(), refused);
  ExpectCleanRun(service);
}

TEST_F(HYMSLogonE2ETest, ServerWithAnotherKeyFailsTheLogon) {
  TFakeHYMS hyms(test::kTestHYMSClientKey);
  hyms.SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":true}})"));
  WriteSettings(hyms.Port());
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Serving(service)) << service.Output();
  TRtcClientModule client = Client();

  const TRtcValue r = Logon(client, "u", "p");
  ASSERT_EQ(r.Type(), TRtcValueType::rtc_Exception) << r.TypeName();
  EXPECT_TRUE(r.asException().ends_with(" (ERtcExecuteError)")) << r.asException();
  EXPECT_EQ(r.asException().find(kClientKey), std::string::npos);
  EXPECT_TRUE(hyms.Calls("Verify").empty());
  ExpectCleanRun(service);
}

TEST_F(HYMSLogonE2ETest, UnreachableServerKeepsTheSessionLoggedOn) {
  auto hyms = std::make_unique<TFakeHYMS>(kClientKey);
  hyms->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
  WriteSettings(hyms->Port());
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Serving(service)) << service.Output();
  TRtcClientModule client = Client();
  ASSERT_TRUE(Logon(client, "u", "p").asBoolean());
  hyms.reset();  // nothing listens on its port any more

  const auto start = std::chrono::steady_clock::now();
  const TRtcValue r = Logon(client, "u", "p");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.Type(), TRtcValueType::rtc_Exception) << r.TypeName();
  EXPECT_EQ(r.asException(), "Error connecting to HYMS! (Exception)");
  EXPECT_GE(took, std::chrono::seconds(kHYMSConnectTimeout - 1));
  EXPECT_LT(took, std::chrono::seconds(kHYMSConnectTimeout + 5));
  EXPECT_TRUE(client.Call(TRtcFunctionInfo("shutdownrequest")).isNull());
  ExpectCleanRun(service);
}

// Logons that wait for a management server that does not answer hold only a
// few of the service's threads: the owner's calls in a session made before
// are answered at once, and the logons beyond the few are refused at once.
TEST_F(HYMSLogonE2ETest, SilentServerHoldsOnlyAFewLogons) {
  constexpr int kLogons = 70;
  // 14 addresses, 5 logons each: the most the logon delay checks at once
  // from one address.
  constexpr int kSources = 14;
  constexpr size_t kHeld = TAppSrv_Module::kHYMSLogonsRunning + TAppSrv_Module::kHYMSLogonsQueued;
  const std::string busy = std::string(TAppSrv_Module::kHYMSLogonsBusy) + " (Exception)";
  // The margin of every answer that does not wait for the management server:
  // tens of milliseconds on an idle machine, up to about half a second with
  // every processor busy under the sanitizers; 2 s leaves room for that.
  constexpr auto kPrompt = 2s;

  FSandbox.WriteSettings();  // no management server, no password: the owner logs on
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Serving(service)) << service.Output();
  auto owner = test::NewClient(FSandbox.Port());
  ASSERT_TRUE(test::Logon(*owner));
  TSilentServer hyms;
  WriteSettings(hyms.Port());

  struct TAnswer {
    TRtcValue Value;
    std::chrono::steady_clock::duration Took{};
    bool Came = false;
  };
  std::mutex answersLock;
  std::vector<TAnswer> answers(kLogons);
  std::atomic<int> came{0};
  std::vector<std::thread> logons;
  // Lets the held logons go and waits for them, on every way out.
  const auto joinAll = [&] {
    hyms.Release();
    for (std::thread& t : logons) t.join();
    logons.clear();
  };
  struct TAtExit {
    std::function<void()> Run;
    ~TAtExit() { Run(); }
  } atExit{joinAll};
  for (int i = 0; i < kLogons; ++i) {
    logons.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(2 + i % kSources);
      auto client = test::NewClient(FSandbox.Port());
      TRtcNonce nonce;
      const TRtcHttpRequest request = client->SealCall(test::LogonCall(), nonce);
      test::TRawSocket socket(FSandbox.Port(), 60s, from.c_str());
      TRtcHttpResponse response;
      const auto sent = std::chrono::steady_clock::now();
      if (!test::Exchange(socket, request, response, 60s)) return;
      const auto answered = std::chrono::steady_clock::now() - sent;
      const TRtcValue value = client->OpenCallAnswer(response, nonce);
      std::lock_guard<std::mutex> lock(answersLock);
      answers[i] = {value, answered, true};
      ++came;
    });
  }

  // The owner's calls while the logons come and wait; bounded in count and
  // time.
  std::vector<std::chrono::steady_clock::duration> took;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (took.size() < 50 ||
         (came < kLogons - static_cast<int>(kHeld) && std::chrono::steady_clock::now() < until && took.size() < 2000)) {
    std::chrono::steady_clock::duration one{};
    const TRtcValue r = test::TimedCall(*owner, TRtcFunctionInfo("getsettings"), one);
    ASSERT_EQ(r.Type(), TRtcValueType::rtc_Record) << test::ValueText(r);
    took.push_back(one);
  }
  std::sort(took.begin(), took.end());
  const auto p99 = took[took.size() * 99 / 100];
  std::printf("owner's calls while %d logons wait: %zu, p99 %.1f ms, most %.1f ms\n", kLogons, took.size(),
              std::chrono::duration<double, std::milli>(p99).count(),
              std::chrono::duration<double, std::milli>(took.back()).count());
  EXPECT_LT(took.back(), kPrompt);

  // All but the held ones were answered, each at once: refused as busy, or
  // False by the logon delay, which checks at most 16 at once.
  std::vector<TAnswer> before;
  {
    std::lock_guard<std::mutex> lock(answersLock);
    before = answers;
  }
  ASSERT_EQ(std::count_if(before.begin(), before.end(), [](const TAnswer& a) { return a.Came; }),
            kLogons - static_cast<int>(kHeld));
  int refusedBusy = 0;
  for (const TAnswer& a : before) {
    if (!a.Came) continue;
    EXPECT_LT(a.Took, kPrompt);
    if (a.Value.Type() == TRtcValueType::rtc_Exception && a.Value.asException() == busy) {
      ++refusedBusy;
    } else {
      EXPECT_TRUE(a.Value.Type() == TRtcValueType::rtc_Boolean && !a.Value.asBoolean()) << test::ValueText(a.Value);
    }
  }
  EXPECT_GE(refusedBusy, 1);

  // Once the management server lets them go, the held ones fail as a lost
  // connection does, and its logons run again.
  joinAll();
  for (const TAnswer& a : answers) ASSERT_TRUE(a.Came);
  int failed = 0;
  for (const TAnswer& a : answers) {
    if (a.Value.Type() == TRtcValueType::rtc_Exception && a.Value.asException().ends_with(" (ERtcExecuteError)")) ++failed;
  }
  EXPECT_EQ(failed, static_cast<int>(kHeld)) << "each held logon fails as the connection goes";
  auto late = test::NewClient(FSandbox.Port());
  const TRtcValue r = late->Call(test::LogonCall());
  ASSERT_EQ(r.Type(), TRtcValueType::rtc_Exception) << r.TypeName();
  EXPECT_TRUE(r.asException().ends_with(" (ERtcExecuteError)")) << r.asException();
  EXPECT_EQ(owner->Call(TRtcFunctionInfo("getsettings")).Type(), TRtcValueType::rtc_Record);
  ExpectCleanRun(service);
}

}  // namespace
}  // namespace hyfs
