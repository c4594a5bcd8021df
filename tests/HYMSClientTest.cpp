// The management-server client against a fake management server on
// 127.0.0.1, and the logon of the server module that hands its check to it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "rpc/RtcClientModule.h"
#include "service/peers/HYMSClientModule.h"
#include "service/servers/AppServer_Module.h"
#include "settings/HostInfo.h"
#include "settings/ServiceKeys.h"
#include "settings/ServiceSettings.h"
#include "tests/FakeHYMS.h"
#include "tests/FolderSandbox.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TFakeHYMS;
using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 where nothing listens (bound for a moment, then
// released), from below the ephemeral range so that no outgoing socket takes
// it before a test listens on it.
uint16_t ClosedPort() {
  int ephemeral = 32768;
  // The file holds the lower and upper bound of the ephemeral range; only the first number is
  // read.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  std::mt19937 random(std::random_device{}());
  // std::max keeps the range non-empty even when the bound is low; with 32768 the picks run from
  // 10000 to 32766.
  std::uniform_int_distribution<int> pick(10000, std::max(10001, ephemeral - 2));
  // Each try binds a fresh socket and closes it at once, so a port that binds was free and now has
  // no listener. After 200 failed tries 0 comes back, which callers assert against.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(pick(random)));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (bound) return ntohs(address.sin_port);
  }
  return 0;
}

// Accepts connections on 127.0.0.1 and closes each at once, as a server
// that drops every call.
class TDroppingServer {
 public:
  // Binding with the port left at 0 lets the system choose a free port, which getsockname reads
  // back; if any step fails FPort stays 0, and the test checks for that.
  TDroppingServer() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(FFd, 8) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      FPort = ntohs(address.sin_port);
    // Runs until accept fails, which the destructor brings about with shutdown. Each client is
    // counted and closed at once, so the caller sees its connection lost.
    FThread = std::thread([this] {
      for (;;) {
        const int client = ::accept(FFd, nullptr, nullptr);
        if (client < 0) return;
        FAccepted++;
        ::close(client);
      }
    });
  }
  // shutdown wakes the blocked accept so the thread can leave its loop before join; the descriptor
  // is closed only after join, so the thread never uses it after it is released.
  ~TDroppingServer() {
    ::shutdown(FFd, SHUT_RDWR);
    FThread.join();
    ::close(FFd);
  }
  uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted; }

 private:
  int FFd;
  uint16_t FPort = 0;
  // Atomic because the accept thread writes it while the test thread reads it.
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

// Every test runs in a settings folder of its own; the client key is then the
// built-in one, which the fake management server shares.
class HYMSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = FSandbox.Shared();
    // The fake server shares the built-in client key, so calls from THYMSClientDM decode; TearDown
    // stops it before the fixture's other members go.
    FHYMS = std::make_unique<TFakeHYMS>(ServiceKeys().HYMSClientKey);
  }
  void TearDown() override { FHYMS.reset(); }

  // Only the connect time-out differs from the prepared settings; the timing tests below, with 1
  // and 5, show the unit is seconds.
  static THYMSConfigRTCSettings Settings(uint16_t aPort, int32_t aConnectTimeout = kHYMSConnectTimeout) {
    THYMSConfigRTCSettings settings = THYMSClientDM::PrepareRTCSettings("127.0.0.1", aPort);
    settings.ConnectTimeout = aConnectTimeout;
    return settings;
  }

  test::TFolderSandbox FSandbox;  // HYFS_SHARED_FOLDER and a private home
  std::string FFolder;
  std::unique_ptr<TFakeHYMS> FHYMS;
};

TEST_F(HYMSTest, PreparedSettings) {
  const THYMSConfigRTCSettings s = THYMSClientDM::PrepareRTCSettings("hyms.lan", 8100);
  // The client runs encrypted, compressed, blocking and multithreaded with both kinds of time-out,
  // and with no proxy, name flag or alternative transport.
  EXPECT_TRUE(s.Encrypt && s.Compress && s.RTCTimeouts && s.SocketTimeouts && s.Blocking && s.MultiThreaded);
  EXPECT_FALSE(s.ForceOldHTTP || s.IsName || s.Proxy || s.WinHTTP);
  EXPECT_EQ(s.Hostname, "hyms.lan");
  EXPECT_EQ(s.Port, 8100);
  EXPECT_EQ(s.ConnectTimeout, 10);
}

// The verdict is true only when Item is a record whose Success reads as true. Field names match in
// any case, and 1 or "True" count as true. isAdmin is written whenever Item is a record (false
// when the field is missing) and left alone otherwise.
TEST_F(HYMSTest, VerdictFromTheJsonAnswer) {
  // isAdmin starts as the opposite of what a read would give, so that an
  // untouched flag shows.
  static const struct {
    const char* json;
    bool result;
    bool isAdminBefore;
    bool isAdminAfter;
  } kCases[] = {
      {R"({"Item":{"Success":true,"isAdmin":true}})", true, false, true},
      {R"({"Item":{"Success":true,"isAdmin":false}})", true, true, false},
      {R"({"Item":{"Success":true}})", true, true, false},
      {R"({"Item":{"Success":false,"isAdmin":true}})", false, false, true},
      {R"({"Item":{"isAdmin":true}})", false, false, true},
      {R"({"Item":{"Success":1,"isAdmin":"True","Name":"x"},"Other":[1,2]})", true, false, true},
      {R"({"item":{"success":true,"ISADMIN":true}})", true, false, true},
      // No record "Item": false, isAdmin untouched.
      {R"({})", false, true, true},
      {R"({"Items":{"Success":true,"isAdmin":true}})", false, true, true},
      {R"({"Item":true})", false, true, true},
      {R"({"Item":"{\"Success\":true}"})", false, true, true},
      {R"([{"Item":{"Success":true}}])", false, true, true},
      {R"("text")", false, true, true},
      {R"(null)", false, true, true},
  };
  for (const auto& c : kCases) {
    FHYMS->SetAnswer("Verify", TFakeHYMS::Json(c.json));
    // isAdmin is reset from each row, so the check afterwards sees only this call's write.
    bool isAdmin = c.isAdminBefore;
    EXPECT_EQ(THYMSClientDM::LoginOnHYMS("127.0.0.1", FHYMS->Port(), "u", "p", isAdmin), c.result) << c.json;
    EXPECT_EQ(isAdmin, c.isAdminAfter) << c.json;
  }
}

// Any answer type other than a wide string raises a plain Exception that names the type. A wide
// string that fails to parse, has an unreadable Success or nests too deep raises EConvertError.
// isAdmin stays true in every row.
TEST_F(HYMSTest, AnswersThatAreNotAVerdictRaise) {
  TRtcValue null;
  TRtcValue record;
  record.NewRecord().Field("Item").NewRecord().Field("Success").SetBoolean(true);
  TRtcValue text;
  text.SetText(R"({"Item":{"Success":true}})");
  TRtcValue wide;
  wide.SetString(R"({"Item":{"Success":true}})");
  TRtcValue boolean;
  boolean.SetBoolean(true);
  // One hundred opening brackets followed by one hundred closing ones: well formed, but deeper
  // than the reader accepts, so the message starts with kDeepPrefix.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  static const char kDeepPrefix[] = "The JSON text nests deeper";
  const struct {
    TRtcValue answer;
    const char* className;
    std::string message;  // a prefix of the message
  } kCases[] = {
      {null, "Exception", "Expecting WideString. Unknown result type: Null"},
      {record, "Exception", "Expecting WideString. Unknown result type: Record"},
      {text, "Exception", "Expecting WideString. Unknown result type: Text"},
      {wide, "Exception", "Expecting WideString. Unknown result type: String"},
      {boolean, "Exception", "Expecting WideString. Unknown result type: Boolean"},
      {TFakeHYMS::Json("{\"Item\":"), "EConvertError", "The answer is not JSON: "},
      {TFakeHYMS::Json(""), "EConvertError", "The answer is not JSON: "},
      {TFakeHYMS::Json("{\"Item\":{\"Success\":\"\xff\"}}"), "EConvertError", "The answer is not JSON: "},
      {TFakeHYMS::Json(R"({"Item":{"Success":"perhaps"}})"), "EConvertError", "WideString \"perhaps\""},
      {TFakeHYMS::Json(deep), "EConvertError", kDeepPrefix},
  };
  for (const auto& c : kCases) {
    FHYMS->SetAnswer("Verify", c.answer);
    bool isAdmin = true;
    try {
      THYMSClientDM::LoginOnHYMS("127.0.0.1", FHYMS->Port(), "u", "p", isAdmin);
      // ADD_FAILURE rather than FAIL, so the remaining rows still run.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className) << e.Message();
      EXPECT_EQ(e.Message().substr(0, c.message.size()), c.message) << e.Message();
    }
    EXPECT_TRUE(isAdmin);
  }
}

TEST_F(HYMSTest, ErrorAnswerRaisesItsText) {
  // An exception thrown by the server's handler comes back as a plain Exception, with the
  // server-side class name added in brackets after its text.
  FHYMS->SetHandler(
      "Verify", [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue&) { throw EConvertError("Unknown account"); });
  bool isAdmin = false;
  try {
    THYMSClientDM::LoginOnHYMS("127.0.0.1", FHYMS->Port(), "u", "p", isAdmin);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Unknown account (EConvertError)");
  }
}

TEST_F(HYMSTest, VerifyReceivesTheCredentialsAsGivenWithMacAndDeviceName) {
  // The three pairs, one with non-ASCII UTF-8 and spaces and one of empty strings, must arrive
  // unchanged.
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
  static const struct {
    const char* user;
    const char* password;
  } kCases[] = {
      {"alice", "s3cret"},
      {"DOMAIN\\B\xc3\xb6rje Nilsson", " p\xc3\xa4ss w\xc3\xb6rd "},
      {"", ""},
  };
  for (const auto& c : kCases) {
    bool isAdmin = true;
    ASSERT_TRUE(THYMSClientDM::LoginOnHYMS("127.0.0.1", FHYMS->Port(), c.user, c.password, isAdmin));
  }
  const std::vector<TRtcFunctionInfo> calls = FHYMS->Calls("Verify");
  ASSERT_EQ(calls.size(), std::size(kCases));
  for (size_t i = 0; i < calls.size(); ++i) {
    const TRtcFunctionInfo& call = calls[i];
    // Each call carries exactly four wide-string fields in this order, the last two being this
    // machine's MAC address and device name.
    ASSERT_EQ(call.Count(), 4u);
    static const char* const kNames[] = {"username", "password", "uniqueid", "description"};
    for (size_t f = 0; f < 4; ++f) {
      EXPECT_EQ(call.FieldName(f), kNames[f]);
      EXPECT_EQ(call.FieldValue(f).Type(), TRtcValueType::rtc_WideString) << kNames[f];
    }
    EXPECT_EQ(call.Value("username").asString(), kCases[i].user);
    EXPECT_EQ(call.Value("password").asString(), kCases[i].password);
    EXPECT_EQ(call.Value("uniqueid").asString(), GetMACAddress());
    EXPECT_EQ(call.Value("description").asString(), GetDeviceName());
  }
}

TEST_F(HYMSTest, EachExchangeConnectsAndDisconnects) {
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
  THYMSClientDM client(Settings(FHYMS->Port()));
  EXPECT_FALSE(client.isConnected());
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.isConnected());
  // A second Connect on a live connection still answers true.
  EXPECT_TRUE(client.Connect());
  bool isAdmin = true;
  EXPECT_TRUE(client.VerifyUser("u", "p", "id", "desc", isAdmin));
  // The answer has no isAdmin field, so VerifyUser sets it to false.
  EXPECT_FALSE(isAdmin);
  client.Disconnect();
  EXPECT_FALSE(client.isConnected());
}

TEST_F(HYMSTest, ClientKeyMustMatchTheServers) {
  // The call fails as an execution error and no Verify is recorded. The message must contain
  // neither key; the other key is searched for by a prefix.
  TFakeHYMS other("Zz9Yy8Xx7Ww6Vv5Uu4Tt3Ss2Rr1Qq0Pp");
  other.SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
  bool isAdmin = false;
  try {
    THYMSClientDM::LoginOnHYMS("127.0.0.1", other.Port(), "u", "p", isAdmin);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "ERtcExecuteError");
    EXPECT_EQ(e.Message().find(ServiceKeys().HYMSClientKey), std::string::npos);
    EXPECT_EQ(e.Message().find("Zz9Yy8Xx7Ww6"), std::string::npos);
  }
  EXPECT_TRUE(other.Calls("Verify").empty());
}

TEST_F(HYMSTest, LostConnectionIsAnExecutionError) {
  // A server that closes every connection must yield an execution error, and the accept count
  // shows the client did reach it.
  TDroppingServer server;
  ASSERT_NE(server.Port(), 0);
  bool isAdmin = false;
  try {
    THYMSClientDM::LoginOnHYMS("127.0.0.1", server.Port(), "u", "p", isAdmin);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "ERtcExecuteError") << e.Message();
  }
  EXPECT_GE(server.Accepted(), 1);
}

TEST_F(HYMSTest, ConnectGivesUpAfterTheTimeout) {
  // The port has no listener, so with a 1 s time-out Connect must take at least 1 s and give up
  // well before 4 s; it keeps trying until the time-out instead of failing on the first refusal.
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  THYMSClientDM client(Settings(port, 1));
  const auto start = Clock::now();
  EXPECT_FALSE(client.Connect());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(HYMSTest, ConnectReachesAServerThatStartsWhileItWaits) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  THYMSClientDM client(Settings(port, 5));
  // Connect runs on another thread; the fake server starts on the same port half a second later,
  // and the 6 s wait bounds the test should Connect hang past its 5 s time-out.
  auto connected = std::async(std::launch::async, [&] { return client.Connect(); });
  std::this_thread::sleep_for(500ms);
  TFakeHYMS late(ServiceKeys().HYMSClientKey, port);
  ASSERT_EQ(connected.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(connected.get());
}

TEST_F(HYMSTest, PortsOutsideTheRangeNeverConnect) {
  // FHYMS's port plus 65536 must not reach FHYMS through a 16-bit cut.
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true}})"));
  // Cut to 16 bits, port + 65536 and port - 65536 would both give the fake server's own port, and
  // 0 and -1 are no ports at all; each must be refused with the generic message, and no Verify may
  // be recorded.
  const int32_t kPorts[] = {0, -1, 65536, FHYMS->Port() + 65536, -65536 + FHYMS->Port()};
  for (const int32_t port : kPorts) {
    const auto start = Clock::now();
    bool isAdmin = false;
    try {
      THYMSClientDM::LoginOnHYMS("127.0.0.1", port, "u", "p", isAdmin);
      ADD_FAILURE() << "no exception for port " << port;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Error connecting to HYMS!") << port;
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
    // Refused before any connect, where a try at a port nobody serves may
    // wait for the connect time-out (10 s); 3 s is the margin for a loaded
    // machine.
    EXPECT_LT(Clock::now() - start, 3s) << port;
  }
  EXPECT_TRUE(FHYMS->Calls("Verify").empty());
}

// ---- the installer functions (unused by the service) ----

TEST_F(HYMSTest, InstallerPartIsWrittenAtTheStreamPosition) {
  // Two MiB plus 17 bytes of a pattern that shifts every 251 bytes, so a dropped or misplaced
  // block changes the comparison.
  RtcByteArray bytes(2 * 1024 * 1024 + 17);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  TRtcValue answer;
  TRtcRecord& record = answer.NewRecord();
  record.Field("data").SetByteStream(bytes);
  // Both sizes are above 2^31, which checks that 64-bit values come through intact.
  record.Field("filesize").SetLargeInt(5'000'000'000);
  record.Field("remaining").SetLargeInt(4'000'000'000);
  record.Field("MD5hash").SetString("0123456789ABCDEF0123456789ABCDEF");
  FHYMS->SetAnswer("UploadHYFSInstaller", answer);

  THYMSClientDM client(Settings(FHYMS->Port()));
  ASSERT_TRUE(client.Connect());
  std::stringstream out;
  // The stream already holds "HEAD"; the part must be written after it, at the current position.
  out << "HEAD";
  int64_t fileSize = 0, remaining = 0;
  std::string md5 = "old";
  ASSERT_TRUE(client.GetNewHYFSVersion(out, 3, 1 << 21, fileSize, remaining, md5));
  EXPECT_EQ(fileSize, 5'000'000'000);
  EXPECT_EQ(remaining, 4'000'000'000);
  EXPECT_EQ(md5, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(out.str(), "HEAD" + std::string(bytes.begin(), bytes.end()));

  const auto calls = FHYMS->Calls("UploadHYFSInstaller");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Value("PartNum").Type(), TRtcValueType::rtc_LargeInt);
  // PartNum is sent as a large integer, and PartNum and PartSize carry the values passed.
  EXPECT_EQ(calls[0].Value("PartNum").asLargeInt(), 3);
  EXPECT_EQ(calls[0].Value("PartSize").asLargeInt(), 1 << 21);
}

// A null answer, a record without data and a record with empty data all give false with md5
// cleared and nothing written. fileSize keeps -1 for null, takes 10 from the record, and becomes 0
// when the record has no filesize field.
TEST_F(HYMSTest, InstallerPartAnswersThatHoldNoBytes) {
  TRtcValue null;
  TRtcValue noData;
  noData.NewRecord().Field("filesize").SetLargeInt(10);
  TRtcValue emptyData;
  emptyData.NewRecord().Field("data").SetByteStream({});
  static const struct {
    int answer;  // index into answers
    int64_t fileSize;
  } kCases[] = {{0, -1}, {1, 10}, {2, 0}};
  const TRtcValue answers[] = {null, noData, emptyData};
  THYMSClientDM client(Settings(FHYMS->Port()));
  ASSERT_TRUE(client.Connect());
  for (const auto& c : kCases) {
    FHYMS->SetAnswer("UploadHYFSInstaller", answers[c.answer]);
    std::stringstream out;
    int64_t fileSize = -1, remaining = -1;
    std::string md5 = "old";
    EXPECT_FALSE(client.GetNewHYFSVersion(out, 0, 10, fileSize, remaining, md5)) << c.answer;
    EXPECT_EQ(fileSize, c.fileSize) << c.answer;
    EXPECT_EQ(md5, "") << c.answer;
    EXPECT_EQ(out.str(), "") << c.answer;
  }
}

TEST_F(HYMSTest, InstallerFunctionsRaiseOnOtherAnswers) {
  THYMSClientDM client(Settings(FHYMS->Port()));
  ASSERT_TRUE(client.Connect());
  std::stringstream out;
  int64_t fileSize = 0, remaining = 0;
  std::string md5;
  int32_t major = -1, minor = -1, release = -1, build = -1;

  // Where a record is expected, a wide-string answer raises an error naming the type it got.
  FHYMS->SetAnswer("UploadHYFSInstaller", TFakeHYMS::Json("{}"));
  try {
    client.GetNewHYFSVersion(out, 0, 10, fileSize, remaining, md5);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Expecting Record. Unknown result type: WideString");
  }
  FHYMS->SetHandler("UploadHYFSInstaller",
                    [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue&) { throw Exception("No installer"); });
  try {
    client.GetNewHYFSVersion(out, 0, 10, fileSize, remaining, md5);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The server-side exception's class name is added in brackets after its text.
    EXPECT_EQ(e.Message(), "No installer (Exception)");
  }
  try {
    // CheckHYFSVersion, with no answer set, gets Null and raises before writing anything, so major
    // keeps -1.
    client.CheckHYFSVersion(major, minor, release, build);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Expecting WideString. Unknown result type: Null");
  }
  EXPECT_EQ(major, -1);
}

TEST_F(HYMSTest, CheckVersionReadsTheItem) {
  THYMSClientDM client(Settings(FHYMS->Port()));
  ASSERT_TRUE(client.Connect());
  int32_t major = -1, minor = -1, release = -1, build = -1;
  // minor arrives as a numeric string and is still read, while the missing build becomes 0.
  FHYMS->SetAnswer("CheckHYFSVersion", TFakeHYMS::Json(R"({"Item":{"major":1,"minor":"7","release":11}})"));
  EXPECT_TRUE(client.CheckHYFSVersion(major, minor, release, build));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 7);
  EXPECT_EQ(release, 11);
  EXPECT_EQ(build, 0);

  FHYMS->SetAnswer("CheckHYFSVersion", TFakeHYMS::Json(R"({"major":2})"));
  // Without Item the answer is false and the outputs keep their earlier values; the check below
  // shows the call carries no parameters.
  EXPECT_FALSE(client.CheckHYFSVersion(major, minor, release, build));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(FHYMS->Calls("CheckHYFSVersion").at(0).Count(), 0u);
}

// ---- the logon of the server module ----

class TNoCallbacks : public IAppSrvCallbacks {
 public:
  // Each callback does nothing; the module only needs an object to call.
  void OnListenStart(TRtcHttpServer&) override {}
  void OnListenStop(TRtcHttpServer&) override {}
  void OnListenError(TRtcHttpServer&, const Exception&) override {}
  void OnClientConnect(TRtcHttpServer&) override {}
  void OnClientDisconnect(TRtcHttpServer&) override {}
};

class HYMSLogonTest : public HYMSTest {
 protected:
  void SetUp() override {
    HYMSTest::SetUp();
    // Points the stored settings at the fake server and stores a local password of "local", which
    // the credentials test sends in order to show it plays no part.
    THYFSConfigRecord config = ReadSettings();
    config.HYMS_Address = "127.0.0.1";
    config.HYMS_Port = FHYMS->Port();
    config.LocalPassword = HashPassword("local");
    WriteSettings(config);

    TServerChannelSettings settings;
    // Port 0 lets the server take any free port; HttpPort reads it back for the client.
    settings.Port = 0;
    settings.Threads = 2;
    FModule = std::make_unique<TAppSrv_Module>(settings, &FCallbacks, nullptr);
    FModule->Start();
    ASSERT_TRUE(FModule->Listening());
    TRtcClientModuleSettings cs;
    cs.Port = FModule->HttpPort();
    cs.SecureKey = TransferKeyString();
    cs.SocketTimeout = 30s;
    FClient = std::make_unique<TRtcClientModule>(cs);
  }
  // The client goes before the module it talks to, and both go before the fake management server.
  void TearDown() override {
    FClient.reset();
    FModule.reset();
    HYMSTest::TearDown();
  }

  TRtcValue Logon(const std::string& aUser, const std::string& aPassword, const std::string& aAction = "Login") {
    // The password goes as a wide string, while user and action go as plain strings; action
    // selects login or logout.
    TRtcFunctionInfo call("logon");
    call.Field("username").SetString(aUser);
    call.Field("password").SetWideString(aPassword);
    call.Field("action").SetString(aAction);
    return FClient->Call(call);
  }
  // Null when the server has no session for the client's current id.
  std::shared_ptr<TRtcSession> Session() { return FModule->LookupSession(FClient->SessionID()); }

  TNoCallbacks FCallbacks;
  std::unique_ptr<TAppSrv_Module> FModule;
  std::unique_ptr<TRtcClientModule> FClient;
};

// Each row first logs on as an administrator and then logs on again with the row's answer, so the
// session's user and isadmin show only what the second answer changed.
TEST_F(HYMSLogonTest, TheManagementServerDecides) {
  TRtcValue nullAnswer;
  TRtcValue recordAnswer;
  recordAnswer.NewRecord();
  static const char kAdmin[] = R"({"Item":{"Success":true,"isAdmin":true}})";
  const struct {
    TRtcValue answer;
    const char* result;  // "true", "false", or the error value
    const char* userAfter;
    bool isAdminAfter;
  } kCases[] = {
      {TFakeHYMS::Json(kAdmin), "true", "Some User", true},
      {TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":false}})"), "true", "Some User", false},
      {TFakeHYMS::Json(R"({"Item":{"Success":true}})"), "true", "Some User", false},
      // A refusal logs the session off and leaves "isadmin" as it was.
      {TFakeHYMS::Json(R"({"Item":{"Success":false,"isAdmin":false}})"), "false", "", true},
      {TFakeHYMS::Json(R"({"Result":"ok"})"), "false", "", true},
      // A failure leaves the session as it was.
      {nullAnswer, "Expecting WideString. Unknown result type: Null (Exception)", "Some User", true},
      {recordAnswer, "Expecting WideString. Unknown result type: Record (Exception)", "Some User", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    FHYMS->SetAnswer("Verify", TFakeHYMS::Json(kAdmin));
    ASSERT_TRUE(Logon("Some User", "pw").asBoolean());
    FHYMS->SetAnswer("Verify", c.answer);
    const TRtcValue r = Logon("Some User", "pw");
    // Maps the answer to one comparable string: a boolean to "true" or "false", an error value to
    // its text, and any other type to its type name.
    const std::string result = r.Type() == TRtcValueType::rtc_Boolean     ? (r.asBoolean() ? "true" : "false")
                               : r.Type() == TRtcValueType::rtc_Exception ? r.asException()
                                                                          : r.TypeName();
    EXPECT_EQ(result, c.result);
    auto session = Session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->asString("user"), c.userAfter);
    EXPECT_EQ(session->asBoolean("isadmin"), c.isAdminAfter);
  }
}

TEST_F(HYMSLogonTest, ErrorAnswerBecomesTheLogonsErrorValue) {
  FHYMS->SetHandler("Verify",
                    [](TRtcConnection&, const TRtcFunctionInfo&, TRtcValue&) { throw Exception("Unknown account"); });
  // Two class names follow the text: the client adds one when it receives the server error, and
  // the logon adds the second when it turns that error into its own error value.
  EXPECT_EQ(Logon("u", "p").asException(), "Unknown account (Exception) (Exception)");
  // A logon that did not succeed leaves no session behind.
  EXPECT_EQ(FClient->SessionID(), "");
  EXPECT_EQ(Session(), nullptr);
}

TEST_F(HYMSLogonTest, CredentialsReachVerifyAsSentAndTheLocalPasswordIsNotUsed) {
  // Verify gets the password as typed even when it equals the stored local password, and an empty
  // user still reaches the server.
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":false}})"));
  EXPECT_FALSE(Logon("J\xc3\xb6rg", "local").asBoolean());
  EXPECT_FALSE(Logon("", "").asBoolean());
  const auto calls = FHYMS->Calls("Verify");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Value("username").asString(), "J\xc3\xb6rg");
  EXPECT_EQ(calls[0].Value("password").asString(), "local");
  EXPECT_EQ(calls[0].Value("uniqueid").asString(), GetMACAddress());
  EXPECT_EQ(calls[0].Value("description").asString(), GetDeviceName());
  EXPECT_EQ(calls[1].Value("username").asString(), "");
}

TEST_F(HYMSLogonTest, LogoffDoesNotAskTheManagementServer) {
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":true}})"));
  ASSERT_TRUE(Logon("u", "p").asBoolean());
  // Logging out clears the session's user, and the count shows Verify was called only for the
  // first logon.
  EXPECT_TRUE(Logon("u", "p", "logout").asBoolean());
  EXPECT_EQ(Session()->asString("user"), "");
  EXPECT_EQ(FHYMS->Calls("Verify").size(), 1u);
}

TEST_F(HYMSLogonTest, NonAdministratorMayNotChangeSettings) {
  FHYMS->SetAnswer("Verify", TFakeHYMS::Json(R"({"Item":{"Success":true,"isAdmin":false}})"));
  ASSERT_TRUE(Logon("u", "p").asBoolean());
  TRtcFunctionInfo call("setsettings");
  call.Field("HYMSaddress").SetString("");
  // The non-administrator is refused, and the stored address stays the one SetUp wrote.
  EXPECT_EQ(FClient->Call(call).asException(), "You are not authorized to perform this operation! (Exception)");
  EXPECT_EQ(ReadSettings().HYMS_Address, "127.0.0.1");
}

}  // namespace
}  // namespace hyfs
