#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcServerModule.h"

namespace hyfs {
namespace {

const char kKey[] = "00112233445566778899AABBCCDDEEFF";
const char kPath[] = "/TEST";

// A fake clock the tests move by hand.
struct TTestClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TRtcServerModule::Clock Fn() {
    return [this] { return now; };
  }
};

class ServerModuleTest : public ::testing::Test {
 protected:
  ServerModuleTest() : key(kKey) {
    group.RegisterFunction("Echo", [](TRtcConnection&, const TRtcFunctionInfo& p, TRtcValue& r) {
      r.NewRecord() = p;
    });
    group.RegisterFunction("remember", [](TRtcConnection& s, const TRtcFunctionInfo& p, TRtcValue& r) {
      const std::string before = s.Session()->asString("v");
      s.Session()->SetString("v", p.Value("v").asString());
      r.SetString(before);
    });
    group.RegisterFunction("fail", [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& r) {
      r.SetString("partial");
      throw EFOpenError("Cannot open /x");
    });
    group.RegisterFunction("big", [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& r) {
      r.SetText(std::string(100000, 'a'));
    });
    MakeModule(true);
  }

  void MakeModule(bool aForce) {
    TRtcServerModuleSettings settings;
    settings.ModulePath = kPath;
    settings.SecureKey = kKey;
    settings.ForceEncryption = aForce;
    settings.Compress = true;
    module = std::make_unique<TRtcServerModule>(settings, group, clock.Fn());
    module->OnSessionOpen = [this](const std::shared_ptr<TRtcSession>&) { opened++; };
    module->OnSessionClose = [this](const std::shared_ptr<TRtcSession>&) { closed++; };
  }

  static TRtcValue Call(const std::string& aName) {
    TRtcValue v;
    v.NewFunction(aName);
    return v;
  }

  TRtcHttpRequest SealedRequest(const TRtcValue& aCall, const std::string& aSid,
                                const std::string& aAadSid = "\x01") {
    TRtcHttpRequest request;
    request.Method = "POST";
    request.Target = request.Path = kPath;
    request.Headers.Set("Content-Type", "application/x-hyfs-rpc");
    if (!aSid.empty()) request.Headers.Set("sid", aSid);
    const RtcByteArray payload = EncodePayload(aCall, false);
    request.Body = RtcSeal(key, RtcRequestAad(kPath, aAadSid == "\x01" ? aSid : aAadSid), payload.data(),
                           payload.size());
    return request;
  }

  // Sends a sealed call and opens the answer; sid is updated from it.
  TRtcValue Send(const TRtcValue& aCall, std::string& aSid) {
    const TRtcHttpRequest request = SealedRequest(aCall, aSid);
    TRtcHttpResponse response;
    module->HandleRequest(request, response);
    EXPECT_EQ(response.Status, 200u);
    aSid = response.Headers.Get("sid");
    uint8_t nonce[kRtcNonceSize];
    std::copy_n(request.Body.data(), kRtcNonceSize, nonce);
    const RtcByteArray payload =
        RtcOpen(key, RtcResponseAad(kPath, aSid, nonce), response.Body.data(), response.Body.size());
    lastPayloadFlags = payload.size() > 1 ? payload[1] : 0xFF;
    return DecodePayload(payload.data(), payload.size());
  }

  TRtcSealKey key;
  TTestClock clock;
  TRtcFunctionGroup group;
  std::unique_ptr<TRtcServerModule> module;
  std::atomic<int> opened{0}, closed{0};
  uint8_t lastPayloadFlags = 0;
};

TEST_F(ServerModuleTest, AnswersSealedCallsInANewSession) {
  TRtcValue call = Call("echo");  // names compare without case
  call.asFunction().Field("x").SetLargeInt(5);
  std::string sid;
  const TRtcValue result = Send(call, sid);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(result.asRecord().Value("x").Type(), TRtcValueType::rtc_LargeInt);
  EXPECT_EQ(result.asRecord().Value("x").asLargeInt(), 5);
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(module->SessionCount(), 1u);
}

TEST_F(ServerModuleTest, SessionsKeepValuesAndExpireAfterTheirLastUse) {
  std::string sid;
  TRtcValue call = Call("remember");
  call.asFunction().Field("v").SetString("one");
  EXPECT_EQ(Send(call, sid).asString(), "");
  const std::string first = sid;

  // Another letter case names the same session.
  std::string lower = first;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string sid2 = lower;
  call.asFunction().Field("v").SetString("two");
  clock.now += std::chrono::seconds(599);
  EXPECT_EQ(Send(call, sid2).asString(), "one");
  EXPECT_EQ(sid2, first);
  ASSERT_NE(module->FindSession(lower), nullptr);

  // 600 s after the last use the session is gone and a call makes a new one.
  clock.now += std::chrono::seconds(600);
  EXPECT_EQ(module->FindSession(first), nullptr);
  EXPECT_EQ(closed, 1);
  std::string sid3 = first;
  EXPECT_EQ(Send(call, sid3).asString(), "");
  EXPECT_NE(sid3, first);
  EXPECT_EQ(opened, 2);

  // An unknown ID also gets a new session.
  std::string unknown = "0123456789ABCDEF0123456789ABCDEF";
  Send(call, unknown);
  EXPECT_NE(unknown, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(opened, 3);

  module.reset();  // closing the module closes its sessions
  EXPECT_EQ(closed, 3);
}

TEST_F(ServerModuleTest, TouchingASessionCountsAsUse) {
  std::string sid;
  Send(Call("echo"), sid);
  for (int i = 0; i < 3; ++i) {
    clock.now += std::chrono::seconds(599);
    module->TouchSession(sid);
  }
  EXPECT_NE(module->FindSession(sid), nullptr);
  clock.now += std::chrono::seconds(600);
  module->TouchSession(sid);  // too late: it has expired
  EXPECT_EQ(module->FindSession(sid), nullptr);
  EXPECT_EQ(closed, 1);
}

TEST_F(ServerModuleTest, ExceptionsBecomeErrorValuesWithTheirClassName) {
  group.OnBeforeExecute = [](TRtcConnection&, const TRtcFunctionInfo& p, TRtcValue&) {
    if (p.FunctionName() == "echo") throw Exception("Invalid user credentials!");
  };
  static const struct {
    const char* function;
    const char* error;
  } kCases[] = {
      {"fail", "Cannot open /x (EFOpenError)"},
      {"echo", "Invalid user credentials! (Exception)"},
      {"nosuch", "Function \"nosuch\" is not registered (ERtcExecuteError)"},
  };
  for (const auto& c : kCases) {
    std::string sid;
    const TRtcValue result = Send(Call(c.function), sid);
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception) << c.function;
    EXPECT_EQ(result.asException(), c.error);
  }
}

TEST_F(ServerModuleTest, LargeResultsAreCompressed) {
  std::string sid;
  const TRtcValue result = Send(Call("big"), sid);
  EXPECT_EQ(result.asText().size(), 100000u);
  EXPECT_EQ(lastPayloadFlags & kRtcPayloadCompressed, kRtcPayloadCompressed);
}

TEST_F(ServerModuleTest, RefusesWhatIsNotASealedCall) {
  const TRtcValue call = Call("echo");
  const RtcByteArray payload = EncodePayload(call, false);

  TRtcHttpRequest plain = SealedRequest(call, "");
  plain.Headers.Set("Content-Type", "application/x-hyfs-rpc-plain");
  plain.Body = payload;

  TRtcHttpRequest get = SealedRequest(call, "");
  get.Method = "GET";

  TRtcHttpRequest otherType = SealedRequest(call, "");
  otherType.Headers.Set("Content-Type", "text/plain");

  TRtcHttpRequest wrongKey = SealedRequest(call, "");
  const TRtcSealKey other("FFEEDDCCBBAA99887766554433221100");
  wrongKey.Body = RtcSeal(other, RtcRequestAad(kPath, ""), payload.data(), payload.size());

  TRtcHttpRequest flipped = SealedRequest(call, "");
  flipped.Body[flipped.Body.size() / 2] ^= 1;

  TRtcHttpRequest truncated = SealedRequest(call, "");
  truncated.Body.resize(20);

  // Sealed for one session, sent naming another.
  TRtcHttpRequest swapped = SealedRequest(call, "AAAA", "BBBB");

  TRtcHttpRequest garbage = SealedRequest(call, "");
  const uint8_t junk[] = {1, 0, 0xEE, 0xEE};
  garbage.Body = RtcSeal(key, RtcRequestAad(kPath, ""), junk, sizeof junk);

  TRtcValue notCall;
  notCall.SetInteger(3);
  const TRtcHttpRequest notFunction = SealedRequest(notCall, "");

  static const struct {
    const char* name;
    unsigned status;
  } kCases[] = {{"plain", 403},     {"get", 405},       {"other type", 415},
                {"wrong key", 400}, {"flipped", 400},   {"truncated", 400},
                {"swapped", 400},   {"garbage", 400},   {"not a call", 400}};
  const TRtcHttpRequest* requests[] = {&plain,     &get,     &otherType, &wrongKey,   &flipped,
                                       &truncated, &swapped, &garbage,   &notFunction};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    TRtcHttpResponse response;
    module->HandleRequest(*requests[i], response);
    EXPECT_EQ(response.Status, kCases[i].status) << kCases[i].name;
    EXPECT_FALSE(response.Body.empty()) << kCases[i].name;  // a one-line reason
    EXPECT_FALSE(response.Headers.Has("sid")) << kCases[i].name;
  }
  EXPECT_EQ(opened, 0);  // nothing that failed made a session
}

TEST_F(ServerModuleTest, PlainCallsWorkWhenNotForced) {
  MakeModule(false);
  TRtcHttpRequest request = SealedRequest(Call("echo"), "");
  request.Headers.Set("Content-Type", "application/x-hyfs-rpc-plain");
  request.Body = EncodePayload(Call("echo"), false);
  TRtcHttpResponse response;
  module->HandleRequest(request, response);
  ASSERT_EQ(response.Status, 200u);
  EXPECT_EQ(response.Headers.Get("Content-Type"), "application/x-hyfs-rpc-plain");
  EXPECT_EQ(DecodePayload(response.Body.data(), response.Body.size()).Type(), TRtcValueType::rtc_Record);
}

}  // namespace
}  // namespace hyfs
