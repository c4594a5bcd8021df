// End-to-end tests of the file service: each starts the real program on
// ports and a settings folder of its own and talks to it over 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "settings/HostInfo.h"
#include "settings/ServiceSettings.h"
#include "tests/DiscoveryClient.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceProcess.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::HasSanitizerReport;
using test::LockHeldElsewhere;
using test::TServiceProcess;
using test::TServiceSandbox;

using test::kStartLines;

// The line is framed by newlines on both sides so that a search for it cannot match a prefix of a
// longer one: with port 80, the text "\nListening on <ip> at port 80\n" does not match inside the
// line for port 8080.
std::string ListeningLine(uint16_t aPort) {
  return "\nListening on " + GetLocalIPv4Address() + " at port " + std::to_string(aPort) + "\n";
}

// What the service answers a discovery request with; host names here are
// plain ASCII.
std::string DiscoveryAnswerFor(uint16_t aServicePort) {
  // The expected answer is the host name, a carriage return, then the port in decimal, for example
  // "box\r8000" for port 8000.
  return GetHostComputerName() + "\r" + std::to_string(aServicePort);
}

// The service reported listening on aPort. Fails at once on a listening
// error, rather than waiting out the time-out.
::testing::AssertionResult Listens(const TServiceProcess& aService, uint16_t aPort) {
  const std::string line = ListeningLine(aPort);
  // The first wait, with its default time-out, stops at any listening outcome, whether "on" or
  // "Error". The second wait allows only 5s for the exact line, so an error line ends the check
  // without another long wait.
  if (aService.WaitFor("\nListening ") && aService.WaitFor(line, 5s)) return ::testing::AssertionSuccess();
  // The whole output is put in the failure message so that an error line shows up in the test log.
  return ::testing::AssertionFailure() << "no \"" << line << "\" in: " << aService.Output();
}

// A plain TCP connection to the service port; closed with the object.
class TRawConnection {
 public:
  // If socket() fails, FFd stays negative and FConnected stays false, so Connected() reports the
  // failure instead of throwing.
  explicit TRawConnection(uint16_t aPort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(aPort);
    // The connection goes to the loopback address; the address and port are converted to network
    // byte order above.
    FConnected = FFd >= 0 && ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // The descriptor is closed only if the socket was made, so a failed construction closes nothing.
  ~TRawConnection() {
    if (FFd >= 0) ::close(FFd);
  }
  // Copying is deleted so that one descriptor is never closed twice. With no move declared,
  // objects are held through unique_ptr where a container needs them.
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;
  bool Connected() const { return FConnected; }

 private:
  int FFd;
  bool FConnected = false;
};

// Returns the permission bits, including setuid, setgid and sticky, masked by 07777 so that 0600
// compares directly. Returns -1 when stat fails, which matches no expected mode.
int ModeOf(const std::string& aPath) {
  struct stat status;
  if (::stat(aPath.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

TRtcClientModuleSettings ClientSettings(uint16_t aPort, std::string aKey) {
  TRtcClientModuleSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = aPort;
  settings.SecureKey = std::move(aKey);
  settings.ConnectTimeout = 5s;
  settings.SocketTimeout = 20s;
  return settings;
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  // Every process a test started must have run without a sanitizer report.
  void ExpectCleanRun(TServiceProcess& aProcess) {
    // The process is killed before its error output is read, so the sanitizer check sees
    // everything written up to the stop.
    aProcess.Kill();
    const std::string errors = aProcess.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
  }

  // gtest builds a new fixture for each test, so every test gets its own sandbox with its own
  // ports and settings folder.
  TServiceSandbox FSandbox;
};

TEST_F(ServiceE2ETest, StartLinesThenListeningLine) {
  TServiceProcess service(FSandbox);
  const std::string listening = ListeningLine(FSandbox.Port());
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  // The worker thread starts after both start lines are out, so nothing can
  // come between them and the listening line.
  EXPECT_EQ(service.Output().substr(0, sizeof(kStartLines) - 1 + listening.size()), kStartLines + listening);
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, LockFileIsHeldWhileRunningAndReleasedWhenKilled) {
  const std::string lockFile = FSandbox.LockFilePath();
  {
    // The stale file is "left over", which is 9 bytes; the size check below relies on that count.
    std::ofstream stale(lockFile, std::ios::binary);
    stale << "left over";
  }
  ::chmod(lockFile.c_str(), 0600);

  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  EXPECT_TRUE(LockHeldElsewhere(lockFile));
  // A file the service did not create is neither emptied nor opened up.
  EXPECT_EQ(std::filesystem::file_size(lockFile), 9u);
  EXPECT_EQ(ModeOf(lockFile), 0600);

  ExpectCleanRun(service);
  EXPECT_TRUE(std::filesystem::exists(lockFile));
  EXPECT_FALSE(LockHeldElsewhere(lockFile));
}

// The control apps of the service's administrators (its group, named here
// through HYFS_ADMIN_GROUP) open the lock file for writing too.
TEST_F(ServiceE2ETest, NewLockFileIsTheAdministratorsWhateverTheUmask) {
  // The environment change lasts only for this scope, and the child started inside it sees the
  // group.
  const test::TScopedEnv group("HYFS_ADMIN_GROUP", test::kTestGroup);  // inherited by the service
  // A umask of 077 would strip every group bit from a new file. It is set before the child starts,
  // because the umask is inherited across fork, and restored right after so the rest of the test
  // is unaffected.
  const mode_t old = ::umask(077);
  TServiceProcess service(FSandbox);
  ::umask(old);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  // 0660 despite the 077 umask shows the service sets the mode itself rather than relying on the
  // umask.
  EXPECT_EQ(ModeOf(FSandbox.LockFilePath()), 0660);
  EXPECT_EQ(test::GroupOf(FSandbox.LockFilePath()), static_cast<long>(test::TestGroupId()));
  EXPECT_TRUE(LockHeldElsewhere(FSandbox.LockFilePath()));
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, InterruptAndTerminationStopTheServiceInOrder) {
  const std::string safe = FSandbox.SharedFolder() + "/unfinished.upload";
  // Each signal gets a fresh service and a fresh upload; SCOPED_TRACE tags any failure with the
  // signal number.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TServiceProcess service(FSandbox);
    ASSERT_TRUE(Listens(service, FSandbox.Port()));
    // An upload through a safe copy, left unfinished; the client stays
    // connected.
    TRtcClientModule client(ClientSettings(FSandbox.Port(), test::kTestTransferKey));
    ASSERT_TRUE(test::CallWith(client, "logon",
                               {{"username", test::StringValue("stopper")},
                                {"password", test::StringValue("")},
                                {"action", test::StringValue("login")}})
                    .asBoolean());
    // With safecopy true, the upload writes to the path itself, which the existence check below
    // confirms before the stop.
    const TRtcValue started = test::CallWith(
        client, "uploadstart",
        {{"filename", test::TextValue(EncodeFileName(safe))}, {"safecopy", test::BoolValue(true)}});
    ASSERT_TRUE(started.isNull()) << started.TypeName();
    TRtcValue part;
    part.SetByteArray({1, 2, 3});
    ASSERT_TRUE(
        test::CallWith(client, "uploadpart", {{"filename", test::TextValue(EncodeFileName(safe))}, {"data", part}})
            .isNull());
    ASSERT_TRUE(std::filesystem::exists(safe));

    // A snapshot taken before the signal; whatever the stop prints must extend it without starting
    // a new line.
    const std::string before = service.Output();
    ASSERT_EQ(::kill(service.Pid(), signal), 0);
    ASSERT_TRUE(Eventually([&] { return !service.Running(); }, 10s)) << "the service did not stop";
    const int status = service.Status();
    // WIFEXITED rules out death by the signal, so a clean stop means exit status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A stop in order removes the unfinished safe copy rather than leaving a partial file.
    EXPECT_FALSE(std::filesystem::exists(safe)) << "the safe copy was left behind";
    EXPECT_TRUE(std::filesystem::exists(FSandbox.LockFilePath()));
    EXPECT_FALSE(LockHeldElsewhere(FSandbox.LockFilePath()));
    // Nothing but the connection count that the stop brings to 0.
    const std::string output = service.Output();
    EXPECT_EQ(output.substr(0, before.size()), before);
    // Any newline after the snapshot would mean a line other than the rewritten connection count.
    EXPECT_EQ(output.find('\n', before.size()), std::string::npos) << output;
    const std::string errors = service.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
  }
}

TEST_F(ServiceE2ETest, SecondServiceOnTheSamePortReportsAndEnds) {
  TServiceProcess first(FSandbox);
  ASSERT_TRUE(Listens(first, FSandbox.Port()));

  TServiceProcess second(FSandbox);
  // The second process gets as far as its listening attempt before failing.
  ASSERT_TRUE(second.WaitFor("\nListening Error: ")) << second.Output();
  // Its start then fails at the TCP transfer port the first holds: one line,
  // and the process ends with status 1.
  const std::string failed = "Could not bind the TCP transfer port " + std::to_string(FSandbox.Port() + 1);
  ASSERT_TRUE(second.WaitFor(failed)) << second.Output();
  // WaitForExit yields the exit code, which must be 1; the raw wait status is printed if it is
  // not.
  EXPECT_EQ(second.WaitForExit(), 1) << "wait status " << second.Status();
  const std::string output = second.Output();
  EXPECT_EQ(output.substr(0, sizeof(kStartLines) - 1), kStartLines);
  const size_t error = output.find("\nListening Error: ");
  // The next newline must lie beyond the end of the marker, so text, the reason, follows
  // "Listening Error: " on the same line.
  EXPECT_GT(output.find('\n', error + 1), error + std::string("\nListening Error: ").size())
      << "the error line carries the reason";
  EXPECT_EQ(output.find("Listening on"), std::string::npos);
  EXPECT_TRUE(output.ends_with("Address already in use\n")) << output;
  EXPECT_FALSE(HasSanitizerReport(second.ErrorOutput())) << second.ErrorOutput();

  // Its failed lock request and its end leave the first service serving,
  // with its lock, and answering discovery.
  EXPECT_TRUE(LockHeldElsewhere(FSandbox.LockFilePath()));
  EXPECT_TRUE(first.Running());
  test::TDiscoveryClient client;
  const auto answer = client.Ask(FSandbox.DiscoveryPort(), 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Bytes, DiscoveryAnswerFor(FSandbox.Port()));
  // The temporary connects and closes within this one expression, which shows the port still
  // accepts connections.
  EXPECT_TRUE(TRawConnection(FSandbox.Port()).Connected());
  ExpectCleanRun(first);
}

TEST_F(ServiceE2ETest, AnswersDiscoveryWithItsNameAndServicePort) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  test::TDiscoveryClient client;
  // The responder starts just after the HTTP server: ask until it answers.
  const auto answer = client.Ask(FSandbox.DiscoveryPort(), 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Bytes, DiscoveryAnswerFor(FSandbox.Port()));
  // The answer must come from the discovery port itself, not from some other socket.
  EXPECT_EQ(answer->FromPort, FSandbox.DiscoveryPort());
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, ConnectionCountIsRewrittenInPlace) {
  TServiceProcess service(FSandbox);
  const std::string listening = ListeningLine(FSandbox.Port());
  ASSERT_TRUE(Listens(service, FSandbox.Port()));

  // unique_ptr is used because TRawConnection can be neither copied nor moved.
  std::vector<std::unique_ptr<TRawConnection>> connections;
  connections.push_back(std::make_unique<TRawConnection>(FSandbox.Port()));
  ASSERT_TRUE(connections.back()->Connected());
  // The first count follows the listening line directly, with a space, the number, two trailing
  // spaces and a carriage return.
  ASSERT_TRUE(service.WaitFor(listening + " 1 connections  \r")) << service.Output();

  while (connections.size() < 20) {
    connections.push_back(std::make_unique<TRawConnection>(FSandbox.Port()));
    ASSERT_TRUE(connections.back()->Connected());
  }
  ASSERT_TRUE(service.WaitFor(" 20 connections  \r")) << service.Output();
  // pop_back destroys the last connection and closes its socket, so the count must step from 20
  // straight to 19.
  connections.pop_back();
  ASSERT_TRUE(service.WaitFor(" 20 connections  \r 19 connections  \r")) << service.Output();

  // Count texts carry no line end: each overwrites the one before.
  const std::string output = service.Output();
  // Everything after the listening line is count texts ended by carriage returns, with no newline.
  EXPECT_EQ(output.find('\n', output.find(listening) + listening.size()), std::string::npos);
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, VersionInfoBeforeLogon) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));

  TRtcClientModule client(ClientSettings(FSandbox.Port(), test::kTestTransferKey));
  // The version call is sealed with the channel key but made before any logon, and it must still
  // return a record.
  const TRtcValue result = client.Call(TRtcFunctionInfo("getversioninfo"));
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record) << result.TypeName();
  const TRtcRecord& record = result.asRecord();
  EXPECT_EQ(record.Value("platform").asInteger(), 1);
  EXPECT_EQ(record.Value("versionasstring").asString(), "1.7.11.0");
  EXPECT_EQ(record.Value("major").asInteger(), 1);
  EXPECT_EQ(record.Value("minor").asInteger(), 7);
  EXPECT_EQ(record.Value("release").asInteger(), 11);
  EXPECT_EQ(record.Value("build").asInteger(), 0);
  // This is the same port plus one that a second instance fails to bind.
  EXPECT_EQ(record.Value("tcptransfersport").asInteger(), FSandbox.Port() + 1);
  EXPECT_EQ(record.Value("loginmethod").asInteger(), 0);
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, ChannelKeyComesFromTheSettings) {
  const std::string key = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
  // The key goes in a [Keys] section; the service must use it in place of the sandbox default.
  FSandbox.WriteSettings("\n[Keys]\nTransferKey=" + key + "\n");
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));

  TRtcClientModule right(ClientSettings(FSandbox.Port(), key));
  EXPECT_EQ(right.Call(TRtcFunctionInfo("getversioninfo")).Type(), TRtcValueType::rtc_Record);

  TRtcClientModule wrong(ClientSettings(FSandbox.Port(), test::kTestTransferKey));
  // A client sealing with any other key gets no answer it can open, and so it throws.
  EXPECT_THROW(wrong.Call(TRtcFunctionInfo("getversioninfo")), ERtcExecuteError);
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, LogonGatesTheFunctions) {
  // With a stored hash, only that exact password logs on.
  FSandbox.WriteSettings("LocalHash=" + HashPassword("pass word") + "\n");
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  TRtcClientModule client(ClientSettings(FSandbox.Port(), test::kTestTransferKey));

  auto logon = [&](const std::string& aPassword, const std::string& aAction) {
    TRtcFunctionInfo call("logon");
    call.Field("username").SetString("someone");
    call.Field("password").SetWideString(aPassword);
    call.Field("action").SetString(aAction);
    return client.Call(call);
  };
  const std::string refused = "Invalid user credentials! (Exception)";
  // Before logon, each gated function returns this same exception text.
  EXPECT_EQ(client.Call(TRtcFunctionInfo("list")).asException(), refused);
  EXPECT_FALSE(logon("", "login").asBoolean());
  // The check is case-sensitive: "Pass word" is refused while "pass word" is accepted.
  EXPECT_FALSE(logon("Pass word", "login").asBoolean());
  EXPECT_EQ(client.Call(TRtcFunctionInfo("fsdetails")).asException(), refused);

  // The action is matched without regard to case, since "LOGIN" is accepted.
  ASSERT_TRUE(logon("pass word", "LOGIN").asBoolean());
  const std::string session = client.SessionID();
  // The session ID is 32 characters long; it is kept to show that logging off leaves the same ID
  // in place.
  EXPECT_EQ(session.size(), 32u);
  // Only the refusal is ruled out; getattrs with no fields may still fail for other reasons.
  EXPECT_NE(client.Call(TRtcFunctionInfo("getattrs")).asException(), refused);
  EXPECT_TRUE(client.Call(TRtcFunctionInfo("shutdownrequest")).isNull());

  // A wrong password logs the session off; so does another action.
  EXPECT_FALSE(logon("wrong", "login").asBoolean());
  EXPECT_EQ(client.Call(TRtcFunctionInfo("getattrs")).asException(), refused);
  ASSERT_TRUE(logon("pass word", "login").asBoolean());
  // An empty action returns true, yet the next call shows that it logged the session off.
  EXPECT_TRUE(logon("", "").asBoolean());
  EXPECT_EQ(client.Call(TRtcFunctionInfo("getattrs")).asException(), refused);
  EXPECT_EQ(client.SessionID(), session);
  ExpectCleanRun(service);
}

TEST_F(ServiceE2ETest, BadCallsAreRefusedAndTheServiceKeepsServing) {
  TServiceProcess service(FSandbox);
  ASSERT_TRUE(Listens(service, FSandbox.Port()));
  TRtcHttpClientSettings http;
  http.Port = FSandbox.Port();
  TRtcHttpClient raw(http);

  const TRtcSealKey key(test::kTestTransferKey);
  // One stamp with the current time, sealed for the target "/TEST", is shared by every raw post
  // below. Its nonce also binds each body through RtcBodyAad.
  TRtcStamp stamp;
  stamp.Time = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  TRtcNonce stampNonce;
  const std::string seal = RtcSealStamp(key, RtcRequestAad("/TEST"), stamp, stampNonce);
  // The filler header is added only when text is given, which lets a single post carry an
  // oversized header.
  auto post = [&](const std::string& aType, RtcByteArray aBody, const std::string& aExtraHeader = {}) {
    TRtcHttpRequest request;
    request.Method = "POST";
    request.Target = "/TEST";
    request.Headers.Set("Content-Type", aType);
    request.Headers.Set("seal", seal);
    if (!aExtraHeader.empty()) request.Headers.Set("X-Filler", aExtraHeader);
    request.Body = std::move(aBody);
    return raw.Send(request);
  };
  TRtcValue call;
  call.NewFunction("getversioninfo");
  const RtcByteArray payload = EncodePayload(call, false);
  RtcByteArray sealed = RtcSeal(key, RtcBodyAad(stampNonce), payload.data(), payload.size());
  RtcByteArray flipped = sealed;
  // Flipping one bit in the last byte must make the sealed body fail to open.
  flipped.back() ^= 0x40;
  // The body is cut to its first 27 bytes.
  RtcByteArray truncated(sealed.begin(), sealed.begin() + 27);
  const uint8_t junk[] = {1, 0, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};  // an array of 4 billion values
  // The junk bytes are sealed with the right key and nonce, so only their content is wrong, not
  // the seal.
  const RtcByteArray malformed = RtcSeal(key, RtcBodyAad(stampNonce), junk, sizeof junk);

  static const struct {
    const char* name;
    unsigned status;
  } kCases[] = {{"plain", 403}, {"flipped", 400}, {"truncated", 400}, {"malformed", 400}, {"wrong type", 415}};
  const TRtcHttpResponse answers[] = {post("application/x-hyfs-rpc-plain", payload),
                                      post("application/x-hyfs-rpc", flipped),
                                      post("application/x-hyfs-rpc", truncated),
                                      post("application/x-hyfs-rpc", malformed), post("application/json", sealed)};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(answers[i].Status, kCases[i].status) << kCases[i].name;
    EXPECT_FALSE(answers[i].Body.empty()) << kCases[i].name;
    // No refusal carries a seal header, and none of them has an empty body.
    EXPECT_FALSE(answers[i].Headers.Has("seal")) << kCases[i].name;
  }
  // A 17000-byte header draws 431, the standard HTTP status for request header fields that are too
  // large.
  EXPECT_EQ(post("application/x-hyfs-rpc", sealed, std::string(17000, 'x')).Status, 431u);

  TRtcClientModule client(ClientSettings(FSandbox.Port(), test::kTestTransferKey));
  // After every refused request, a proper client is still served, so none of the bad calls stopped
  // the service.
  EXPECT_EQ(client.Call(TRtcFunctionInfo("getversioninfo")).Type(), TRtcValueType::rtc_Record);
  ExpectCleanRun(service);
}

}  // namespace
}  // namespace hyfs
