// End-to-end: the real file service hands "logon" to a fake management server
// on 127.0.0.1, with the client key from its own settings folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "rpc/RtcClientModule.h"
#include "service/peers/HYMSClientModule.h"
#include "settings/HostInfo.h"
#include "tests/FakeHYMS.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TFakeHYMS;
using test::HasSanitizerReport;
using test::TServiceProcess;
using test::TServiceSandbox;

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

}  // namespace
}  // namespace hyfs
