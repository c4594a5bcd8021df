#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcServerModule.h"
#include "tests/SettingsTestSupport.h"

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
    group.RegisterFunction("Echo", [](TRtcConnection&, const TRtcFunctionInfo& p, TRtcValue& r) { r.NewRecord() = p; });
    group.RegisterFunction("login", [](TRtcConnection& s, const TRtcFunctionInfo& p, TRtcValue& r) {
      if (p.Value("ok").asBoolean()) {
        s.Session()->SetString("user", "u");
        s.KeepSession();
      }
      r.SetBoolean(p.Value("ok").asBoolean());
    });
    group.RegisterFunction("logoff", [](TRtcConnection& s, const TRtcFunctionInfo&, TRtcValue& r) {
      s.Session()->SetString("user", "");
      r.SetBoolean(true);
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
    group.RegisterFunction(
        "big", [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue& r) { r.SetText(std::string(100000, 'a')); });
    MakeModule(true);
  }

  void MakeModule(bool aForce, size_t aMaxSessions = 100000, size_t aMaxNonces = kRtcMaxRememberedNonces) {
    TRtcServerModuleSettings settings;
    settings.ModulePath = kPath;
    settings.SecureKey = kKey;
    settings.ForceEncryption = aForce;
    settings.Compress = true;
    settings.MaxSessions = aMaxSessions;
    settings.MaxRememberedNonces = aMaxNonces;
    settings.LoggedOn = [](const TRtcSession& aSession) { return !aSession.asString("user").empty(); };
    if (adjust) adjust(settings);
    module = std::make_unique<TRtcServerModule>(settings, group, clock.Fn(), [this] { return wallNow; });
    module->OnSessionOpen = [this](const std::shared_ptr<TRtcSession>&) { opened++; };
    module->OnSessionClose = [this](const std::shared_ptr<TRtcSession>&) { closed++; };
  }

  static TRtcValue Call(const std::string& aName) {
    TRtcValue v;
    v.NewFunction(aName);
    return v;
  }
  static TRtcValue Login(bool aOk = true) {
    TRtcValue v = Call("login");
    v.asFunction().Field("ok").SetBoolean(aOk);
    return v;
  }

  // A sealed call stamped now (or aTime) in session aSid with the next
  // sequence number; aStampNonce receives its stamp's nonce.
  TRtcHttpRequest SealedRequest(const TRtcValue& aCall, const std::string& aSid, TRtcNonce* aStampNonce = nullptr,
                                std::optional<int64_t> aTime = std::nullopt) {
    TRtcHttpRequest request;
    request.Method = "POST";
    request.Target = request.Path = kPath;
    request.PeerAddress = peer;
    request.Headers.Set("Content-Type", "application/x-hyfs-rpc");
    TRtcStamp stamp;
    stamp.Time = aTime ? *aTime : wallNow;
    stamp.SessionID = aSid;
    if (!aSid.empty()) stamp.Sequence = ++sequence;
    TRtcNonce nonce;
    request.Headers.Set("seal", RtcSealStamp(key, RtcRequestAad(kPath), stamp, nonce));
    const RtcByteArray payload = EncodePayload(aCall, false);
    request.Body = RtcSeal(key, RtcBodyAad(nonce), payload.data(), payload.size());
    if (aStampNonce) *aStampNonce = nonce;
    return request;
  }

  // Opens a 200 answer to a request with stamp nonce aRequestNonce; aSid
  // becomes the session it names.
  TRtcValue OpenAnswer(const TRtcHttpResponse& aResponse, const TRtcNonce& aRequestNonce, std::string& aSid) {
    EXPECT_EQ(aResponse.Status, 200u) << std::string(aResponse.Body.begin(), aResponse.Body.end());
    TRtcNonce answerNonce;
    aSid =
        RtcOpenStamp(key, RtcResponseAad(kPath, aRequestNonce), aResponse.Headers.Get("seal"), answerNonce).SessionID;
    const RtcByteArray payload = RtcOpen(key, RtcBodyAad(answerNonce), aResponse.Body.data(), aResponse.Body.size());
    lastPayloadFlags = payload.size() > 1 ? payload[1] : 0xFF;
    return DecodePayload(payload.data(), payload.size());
  }

  TRtcHttpResponse Handle(const TRtcHttpRequest& aRequest) {
    TRtcHttpResponse response;
    module->HandleRequest(aRequest, response);
    return response;
  }

  // Sends a sealed call and opens the answer; sid is updated from it.
  TRtcValue Send(const TRtcValue& aCall, std::string& aSid) {
    TRtcNonce nonce;
    const TRtcHttpRequest request = SealedRequest(aCall, aSid, &nonce);
    return OpenAnswer(Handle(request), nonce, aSid);
  }

  static std::string Reason(const TRtcHttpResponse& aResponse) {
    return std::string(aResponse.Body.begin(), aResponse.Body.end());
  }

  TRtcSealKey key;
  TTestClock clock;
  int64_t wallNow = 1765432100000;
  uint64_t sequence = 0;
  std::string peer = "192.0.2.1";  // the address the requests come from
  TRtcFunctionGroup group;
  std::unique_ptr<TRtcServerModule> module;
  // Changes the settings of the modules MakeModule makes.
  std::function<void(TRtcServerModuleSettings&)> adjust;
  std::atomic<int> opened{0}, closed{0};
  uint8_t lastPayloadFlags = 0;
};

TEST_F(ServerModuleTest, CallsWithoutASessionRunButMakeNone) {
  TRtcValue call = Call("echo");  // names compare without case
  call.asFunction().Field("x").SetLargeInt(5);
  std::string sid;
  const TRtcValue result = Send(call, sid);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(result.asRecord().Value("x").Type(), TRtcValueType::rtc_LargeInt);
  EXPECT_EQ(result.asRecord().Value("x").asLargeInt(), 5);
  EXPECT_EQ(sid, "");
  // A failed logon and a call naming an unknown session make none either.
  EXPECT_FALSE(Send(Login(false), sid).asBoolean());
  EXPECT_EQ(sid, "");
  std::string unknown = "0123456789ABCDEF0123456789ABCDEF";
  Send(call, unknown);
  EXPECT_EQ(unknown, "");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(module->SessionCount(), 0u);
}

TEST_F(ServerModuleTest, ALogonMakesTheSessionItsAnswerNames) {
  std::string sid;
  EXPECT_TRUE(Send(Login(), sid).asBoolean());
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(module->SessionCount(), 1u);
  const std::string first = sid;
  Send(Call("echo"), sid);
  EXPECT_EQ(sid, first);
  EXPECT_EQ(opened, 1);
}

TEST_F(ServerModuleTest, SessionsKeepValuesAndExpireAfterTheirLastUse) {
  std::string sid;
  Send(Login(), sid);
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

  // 600 s after the last use the session is gone, whether or not the sweep
  // has come by: a call naming it runs in none.
  clock.now += std::chrono::seconds(600);
  EXPECT_EQ(module->FindSession(first), nullptr);
  std::string sid3 = first;
  EXPECT_EQ(Send(call, sid3).asString(), "");
  EXPECT_EQ(sid3, "");
  module->ExpireSessions();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(module->SessionCount(), 0u);
}

TEST_F(ServerModuleTest, TouchingASessionCountsAsUse) {
  std::string sid;
  Send(Login(), sid);
  for (int i = 0; i < 3; ++i) {
    clock.now += std::chrono::seconds(599);
    module->TouchSession(sid);
  }
  EXPECT_NE(module->FindSession(sid), nullptr);
  clock.now += std::chrono::seconds(600);
  module->TouchSession(sid);  // too late: it has expired
  EXPECT_EQ(module->FindSession(sid), nullptr);
  module->ExpireSessions();
  EXPECT_EQ(closed, 1);
}

TEST_F(ServerModuleTest, ALogonBeyondTheMostSessionsIsRefused) {
  MakeModule(true, 2);
  std::string a, b, c;
  Send(Login(), a);
  Send(Login(), b);
  const TRtcValue third = Send(Login(), c);
  ASSERT_EQ(third.Type(), TRtcValueType::rtc_Exception);
  EXPECT_NE(third.asException().find("holds 2 sessions"), std::string::npos) << third.asException();
  EXPECT_EQ(c, "");
  EXPECT_EQ(module->SessionCount(), 2u);
}

TEST_F(ServerModuleTest, ReplaysAreRefusedAndChangeNothing) {
  std::string sid;
  Send(Login(), sid);
  TRtcValue call = Call("remember");
  call.asFunction().Field("v").SetString("one");

  // In a session: the same call again, even after other calls.
  const TRtcHttpRequest inSession = SealedRequest(call, sid);
  EXPECT_EQ(Handle(inSession).Status, 200u);
  call.asFunction().Field("v").SetString("two");
  std::string same = sid;
  Send(call, same);
  const TRtcHttpResponse again = Handle(inSession);
  EXPECT_EQ(again.Status, 400u);
  EXPECT_NE(Reason(again).find("taken before"), std::string::npos) << Reason(again);
  EXPECT_EQ(module->FindSession(sid)->asString("v"), "two");

  // Without a session: a logon again does not give a second session.
  const TRtcHttpRequest logon = SealedRequest(Login(), "");
  EXPECT_EQ(Handle(logon).Status, 200u);
  EXPECT_EQ(module->SessionCount(), 2u);
  const TRtcHttpResponse replayed = Handle(logon);
  EXPECT_EQ(replayed.Status, 400u);
  EXPECT_NE(Reason(replayed).find("taken before"), std::string::npos) << Reason(replayed);
  EXPECT_EQ(module->SessionCount(), 2u);

  // A body moved under another stamp does not open, and uses up nothing.
  TRtcHttpRequest moved = SealedRequest(call, sid);
  moved.Body = inSession.Body;
  EXPECT_EQ(Handle(moved).Status, 400u);
  moved.Body = SealedRequest(call, sid).Body;
  EXPECT_EQ(Handle(moved).Status, 400u);
}

// The stamp MaxRequestBody opened is noted on the request for the handler;
// the handler still checks the time and the replay rules, and uses the note
// only for the very "seal" text it came from.
TEST_F(ServerModuleTest, AStampOpenedForTheBodyLimitIsCheckedAgainWhenHandled) {
  std::string sid;
  Send(Login(), sid);
  wallNow += 400 * 1000;  // the module has run for a while

  // Handled 301 s after its head was read: too old by then.
  const TRtcHttpRequest late = SealedRequest(Call("echo"), sid);
  EXPECT_EQ(module->MaxRequestBody(late), UINT64_MAX);
  ASSERT_NE(late.ProviderNote, nullptr);
  wallNow += 301 * 1000;
  const TRtcHttpResponse tooOld = Handle(late);
  EXPECT_EQ(tooOld.Status, 400u);
  EXPECT_NE(Reason(tooOld).find("301 s behind"), std::string::npos) << Reason(tooOld);

  // A copy carries the note, and is a replay all the same, in a session and
  // without one.
  for (const std::string& inSession : {sid, std::string()}) {
    TRtcNonce nonce;
    const TRtcHttpRequest first = SealedRequest(Call("echo"), inSession, &nonce);
    module->MaxRequestBody(first);
    const TRtcHttpRequest copy = first;
    std::string answerSid;
    OpenAnswer(Handle(first), nonce, answerSid);
    const TRtcHttpResponse replay = Handle(copy);
    EXPECT_EQ(replay.Status, 400u) << inSession;
    EXPECT_NE(Reason(replay).find("taken before"), std::string::npos) << Reason(replay);
  }

  // A note under another "seal" text is not used: an altered seal with the
  // body and the note of a good request does not open.
  const TRtcHttpRequest noted = SealedRequest(Call("echo"), sid);
  module->MaxRequestBody(noted);
  TRtcHttpRequest altered = noted;
  std::string seal = altered.Headers.Get("seal");
  seal[4] = seal[4] == 'A' ? 'B' : 'A';
  altered.Headers.Set("seal", seal);
  const TRtcHttpResponse refused = Handle(altered);
  EXPECT_EQ(refused.Status, 400u);
  EXPECT_NE(Reason(refused).find("does not authenticate"), std::string::npos) << Reason(refused);
  EXPECT_EQ(Handle(noted).Status, 200u);
}

TEST_F(ServerModuleTest, CallsOfOneSessionMayArriveOutOfOrder) {
  std::string sid;
  Send(Login(), sid);
  std::vector<std::pair<TRtcHttpRequest, TRtcNonce>> calls(5);
  for (auto& [request, nonce] : calls) request = SealedRequest(Call("echo"), sid, &nonce);
  for (size_t i : {4u, 0u, 2u, 1u, 3u}) {
    std::string answerSid;
    OpenAnswer(Handle(calls[i].first), calls[i].second, answerSid);
    EXPECT_EQ(answerSid, sid) << i;
  }
  // Far behind the highest number taken: too old for the window.
  sequence += 3 * kRtcSequenceWindow;
  Send(Call("echo"), sid);
  sequence -= 2 * kRtcSequenceWindow;
  EXPECT_EQ(Handle(SealedRequest(Call("echo"), sid)).Status, 400u);
}

TEST_F(ServerModuleTest, ASkewedClockIsRefusedWithAReasonThatSaysSo) {
  // The module has run for a while: 300 s ago is after its start.
  wallNow += 400 * 1000;
  static const struct {
    int64_t offsetMs;
    unsigned status;
    const char* reason;
  } kCases[] = {
      {-300 * 1000, 200u, ""},
      {300 * 1000, 200u, ""},
      {-301 * 1000, 400u, "clock is 301 s behind"},
      {300 * 1000 + 400, 400u, "clock is 301 s ahead of"},  // rounded up
      {3600 * 1000, 400u, "clock is 3600 s ahead of"},
  };
  for (const auto& c : kCases) {
    TRtcNonce nonce;
    const TRtcHttpResponse response = Handle(SealedRequest(Login(), "", &nonce, wallNow + c.offsetMs));
    EXPECT_EQ(response.Status, c.status) << c.offsetMs;
    EXPECT_NE(Reason(response).find(c.reason), std::string::npos) << Reason(response);
  }
  EXPECT_EQ(module->SessionCount(), 2u);
}

TEST_F(ServerModuleTest, TooManyRecentSessionlessCallsAnswer503) {
  MakeModule(true, 100000, 2);
  std::string sid;
  Send(Call("echo"), sid);
  peer = "192.0.2.2";
  Send(Call("echo"), sid);
  peer = "192.0.2.3";
  const TRtcHttpResponse busy = Handle(SealedRequest(Call("echo"), ""));
  EXPECT_EQ(busy.Status, 503u);
  EXPECT_EQ(Reason(busy),
            "The service is busy: too many messages without a session in the last 300 s; try again later\n");
  // Calls in a session need no nonce of their own... once there is one; and
  // after the window the room is free again.
  wallNow += 301 * 1000;
  Send(Login(), sid);
  EXPECT_EQ(sid.size(), 32u);
  Send(Call("echo"), sid);
  EXPECT_EQ(sid.size(), 32u);
}

// One address that fills its sixteenth of the nonce memory is answered 503;
// the owner, at another address, still logs on.
TEST_F(ServerModuleTest, OneSourceCannotTakeTheWholeNonceMemory) {
  MakeModule(true, 100000, 32);
  peer = "192.0.2.66";
  std::string sid;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send(Call("echo"), sid).Type(), TRtcValueType::rtc_Record);
  TRtcNonce nonce;
  const TRtcHttpRequest logon = SealedRequest(Login(), "", &nonce);
  const TRtcHttpResponse busy = Handle(logon);
  EXPECT_EQ(busy.Status, 503u);
  EXPECT_EQ(Reason(busy),
            "The service is busy: too many messages without a session from this address in the last 300 s; try again "
            "later\n");
  EXPECT_EQ(module->SessionCount(), 0u);

  peer = "192.0.2.1";
  EXPECT_TRUE(Send(Login(), sid).asBoolean());
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(module->SessionCount(), 1u);
  // The refused logon used up nothing.
  EXPECT_FALSE(module->ReplayGuard().Seen(nonce));
}

// The settings say which calls without a session keep their nonce: one
// that keeps none runs again when sent again; one that takes its own is
// refused when sent again, and, having made a session, after a restart too
// (the journal), though stamped after it.
TEST_F(ServerModuleTest, SessionlessNoncesAreKeptAsTheSettingsSay) {
  group.RegisterFunction("takelogin", [](TRtcConnection& s, const TRtcFunctionInfo& p, TRtcValue& r) {
    if (!s.TakeNonce(false)) return;
    s.Session()->SetString("user", "u");
    s.KeepSession();
    r.SetBoolean(p.Value("ok").asBoolean());
  });
  test::TTempFolder folder;
  const TFileDescriptor fd(::open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  adjust = [&](TRtcServerModuleSettings& aSettings) {
    aSettings.SessionlessNonce = [](const TRtcFunctionInfo& aCall) {
      return aCall.FunctionName() == "echo" ? TRtcNonceUse::Never : TRtcNonceUse::InCall;
    };
    aSettings.JournalFolder = fd.Get();
    aSettings.JournalName = "nonces";
  };
  MakeModule(true);
  std::string sid;
  TRtcNonce nonce;
  const TRtcHttpRequest echo = SealedRequest(Call("echo"), "", &nonce);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(OpenAnswer(Handle(echo), nonce, sid).Type(), TRtcValueType::rtc_Record) << i;
  EXPECT_FALSE(module->ReplayGuard().Seen(nonce));

  TRtcValue logon = Call("takelogin");
  logon.asFunction().Field("ok").SetBoolean(true);
  const TRtcHttpRequest ahead = SealedRequest(logon, "", &nonce, wallNow + 200000);
  EXPECT_TRUE(OpenAnswer(Handle(ahead), nonce, sid).asBoolean());
  EXPECT_EQ(sid.size(), 32u);
  const TRtcHttpResponse again = Handle(ahead);
  EXPECT_EQ(again.Status, 400u);
  EXPECT_EQ(Reason(again), "This message was taken before (a replay)\n");

  module.reset();
  wallNow += 1000;
  MakeModule(true);
  const TRtcHttpResponse restarted = Handle(ahead);
  EXPECT_EQ(restarted.Status, 400u);
  EXPECT_EQ(Reason(restarted), "This message was taken before (a replay)\n");
  EXPECT_EQ(module->SessionCount(), 0u);
  EXPECT_TRUE(OpenAnswer(Handle(SealedRequest(logon, "", &nonce)), nonce, sid).asBoolean());
}

// A captured session-less logon stamped before the module started (the
// nonces it remembered then are gone) is refused, and makes no session.
TEST_F(ServerModuleTest, SessionlessStampsFromBeforeTheStartAreRefused) {
  const int64_t started = wallNow;
  wallNow += 5000;
  const TRtcHttpResponse refused = Handle(SealedRequest(Login(), "", nullptr, started - 200));
  EXPECT_EQ(refused.Status, 400u);
  EXPECT_EQ(Reason(refused),
            "This message is stamped before the service started (a replay, or a clock behind the service's)\n");
  EXPECT_EQ(module->SessionCount(), 0u);
  EXPECT_EQ(module->MaxRequestBody(SealedRequest(Login(), "", nullptr, started - 200)), 64u * 1024);
  std::string sid;
  TRtcNonce nonce;
  EXPECT_TRUE(OpenAnswer(Handle(SealedRequest(Login(), "", &nonce, started)), nonce, sid).asBoolean());
  // In a session, the stamp's time is checked by the clock rule alone.
  EXPECT_EQ(Handle(SealedRequest(Call("echo"), sid, nullptr, started - 200)).Status, 200u);
}

// After a logoff the session lives on with nobody logged on: its requests
// have the small limits of requests without one.
TEST_F(ServerModuleTest, ALoggedOffSessionHasTheLimitsOfNone) {
  std::string sid;
  Send(Login(), sid);
  ASSERT_EQ(module->MaxRequestBody(SealedRequest(Call("echo"), sid)), UINT64_MAX);
  EXPECT_TRUE(Send(Call("logoff"), sid).asBoolean());
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(module->MaxRequestBody(SealedRequest(Call("echo"), sid)), 64u * 1024);
  EXPECT_EQ(module->BodyLimit(kPath, {}, SealedRequest(Call("echo"), sid)), 64u * 1024);

  TRtcValue big = Call("echo");
  big.asFunction().Field("x").SetText(std::string(2 * 1024 * 1024, 'a'));
  const RtcByteArray payload = EncodePayload(big, true);
  auto sealBig = [&] {
    TRtcNonce nonce;
    TRtcHttpRequest request = SealedRequest(Call("echo"), sid, &nonce);
    request.Body = RtcSeal(key, RtcBodyAad(nonce), payload.data(), payload.size());
    return request;
  };
  const TRtcHttpResponse refused = Handle(sealBig());
  EXPECT_EQ(refused.Status, 400u);
  EXPECT_NE(Reason(refused).find("1048576"), std::string::npos) << Reason(refused);

  // Logged on again: the full limits.
  Send(Login(), sid);
  EXPECT_EQ(module->MaxRequestBody(SealedRequest(Call("echo"), sid)), UINT64_MAX);
  EXPECT_EQ(Handle(sealBig()).Status, 200u);
}

TEST_F(ServerModuleTest, UntrustedRequestsGetSmallBodiesAndValues) {
  const TRtcHttpRequest untrusted = SealedRequest(Call("echo"), "");
  EXPECT_EQ(module->MaxRequestBody(untrusted), 64u * 1024);
  TRtcHttpRequest noSeal = untrusted;
  noSeal.Headers.Remove("seal");
  EXPECT_EQ(module->MaxRequestBody(noSeal), 64u * 1024);
  std::string sid;
  Send(Login(), sid);
  EXPECT_EQ(module->MaxRequestBody(SealedRequest(Call("echo"), sid)), UINT64_MAX);

  // A value that inflates past 1 MiB is refused without a session, taken in one.
  TRtcValue big = Call("echo");
  big.asFunction().Field("x").SetText(std::string(2 * 1024 * 1024, 'a'));
  TRtcHttpRequest request = SealedRequest(Call("echo"), "");
  auto reseal = [&](TRtcHttpRequest& aRequest, const std::string& aSid) {
    TRtcNonce nonce;
    aRequest = SealedRequest(Call("echo"), aSid, &nonce);
    const RtcByteArray payload = EncodePayload(big, true);
    ASSERT_LT(payload.size(), 64u * 1024);
    aRequest.Body = RtcSeal(key, RtcBodyAad(nonce), payload.data(), payload.size());
  };
  reseal(request, "");
  const TRtcHttpResponse refused = Handle(request);
  EXPECT_EQ(refused.Status, 400u);
  EXPECT_NE(Reason(refused).find("1048576"), std::string::npos) << Reason(refused);
  reseal(request, sid);
  EXPECT_EQ(Handle(request).Status, 200u);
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
  TRtcNonce otherNonce;
  wrongKey.Headers.Set("seal", RtcSealStamp(other, RtcRequestAad(kPath), TRtcStamp{wallNow, 0, ""}, otherNonce));
  wrongKey.Body = RtcSeal(other, RtcBodyAad(otherNonce), payload.data(), payload.size());

  TRtcHttpRequest noSeal = SealedRequest(call, "");
  noSeal.Headers.Remove("seal");

  TRtcHttpRequest flipped = SealedRequest(call, "");
  flipped.Body[flipped.Body.size() / 2] ^= 1;

  TRtcHttpRequest truncated = SealedRequest(call, "");
  truncated.Body.resize(20);

  // Sealed for another path.
  TRtcHttpRequest otherPath = SealedRequest(call, "");
  TRtcNonce pathNonce;
  otherPath.Headers.Set("seal", RtcSealStamp(key, RtcRequestAad("/OTHER"), TRtcStamp{wallNow, 0, ""}, pathNonce));
  otherPath.Body = RtcSeal(key, RtcBodyAad(pathNonce), payload.data(), payload.size());

  TRtcNonce garbageNonce;
  TRtcHttpRequest garbage = SealedRequest(call, "", &garbageNonce);
  const uint8_t junk[] = {1, 0, 0xEE, 0xEE};
  garbage.Body = RtcSeal(key, RtcBodyAad(garbageNonce), junk, sizeof junk);

  TRtcValue notCall;
  notCall.SetInteger(3);
  const TRtcHttpRequest notFunction = SealedRequest(notCall, "");

  static const struct {
    const char* name;
    unsigned status;
  } kCases[] = {{"plain", 403},     {"get", 405},        {"other type", 415}, {"wrong key", 400},  {"flipped", 400},
                {"truncated", 400}, {"other path", 400}, {"garbage", 400},    {"not a call", 400}, {"no seal", 400}};
  const TRtcHttpRequest* requests[] = {&plain,     &get,       &otherType, &wrongKey,    &flipped,
                                       &truncated, &otherPath, &garbage,   &notFunction, &noSeal};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    TRtcHttpResponse response;
    module->HandleRequest(*requests[i], response);
    EXPECT_EQ(response.Status, kCases[i].status) << kCases[i].name;
    EXPECT_FALSE(response.Body.empty()) << kCases[i].name;  // a one-line reason
    EXPECT_FALSE(response.Headers.Has("seal")) << kCases[i].name;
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
