// The discovery responder, in process, over 127.0.0.1 on free ports.
#include "service/peers/BroadcastRcv.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "settings/HostInfo.h"
#include "tests/DiscoveryClient.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TDiscoveryClient;
using test::TUdpPortHolder;

// Long enough for an answer over the loopback interface, short enough to wait
// out where no answer may come.
constexpr auto kAnswerWait = 5s;
// Most checks that no answer comes wait this long, so each such check adds this much to the test's
// run time.
constexpr auto kSilenceWait = 200ms;

// Passing 0 as the second argument lets the responder pick its own port, which the tests read back
// with LocalPort(). The lambda holds its own copy of aName, so the caller's string need not
// outlive the responder.
std::unique_ptr<TBroadcastRcv> Responder(int32_t aServerPort, const std::string& aName) {
  return std::make_unique<TBroadcastRcv>(aServerPort, 0, [aName] { return aName; });
}

// Sets or clears an environment variable for one test and restores it.
class TScopedEnv {
 public:
  // The old value is saved before anything changes, so the destructor can put back exactly what
  // was there. A null aValue removes the variable for the test instead of setting it.
  TScopedEnv(const char* aName, const char* aValue) : FName(aName) {
    if (const char* old = std::getenv(aName)) FOld = old;
    if (aValue != nullptr) {
      ::setenv(aName, aValue, 1);
    } else {
      ::unsetenv(aName);
    }
  }
  // A variable that did not exist before the test is removed again, not left set to an empty
  // value.
  ~TScopedEnv() {
    if (FOld) {
      ::setenv(FName, FOld->c_str(), 1);
    } else {
      ::unsetenv(FName);
    }
  }
  // A copy would restore the same variable a second time, after the first restore had already run.
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so aName must outlive the object; the tests pass string literals.
  const char* FName;
  std::optional<std::string> FOld;
};

// Each character the name cannot carry in one byte becomes a single "?". For example,
// "Caf\xC3\xA9" is five bytes, but its last two form one character, so the answer is "Caf?" then
// "\r8080". DiscoveryAnswer is checked against the same bytes, so the answer built directly
// matches the one sent.
TEST(BroadcastRcvTest, AnswersWithTheNameACarriageReturnAndThePort) {
  static const struct {
    const char* name;
    int32_t port;
    const char* bytes;
  } kCases[] = {
      {"Studio", 8080, "\x53\x74\x75\x64\x69\x6F\x0D\x38\x30\x38\x30"},
      {"Caf\xC3\xA9", 8080,
       "\x43\x61\x66\x3F\x0D"
       "8080"},  // é: one "?"
      {"\xE6\x9D\xB1\xE4\xBA\xAC-1", 443,
       "?"
       "?-1\r443"},                         // two characters of three bytes each
      {"pc\xF0\x9F\x98\x80", 1, "pc?\r1"},  // a character outside the 16-bit range
      {"bad\xFF"
       "byte",
       8080, "bad?byte\r8080"},  // not UTF-8 at all
      {"Studio", 65535, "Studio\r65535"},
      {"", 8080, "\r8080"},
  };
  // One client serves every case. Each responder is freed at the end of its loop pass, so the next
  // case gets a fresh responder.
  TDiscoveryClient client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto responder = Responder(c.port, c.name);
    client.Send(responder->LocalPort(), "?");
    const auto answer = client.Receive(kAnswerWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Bytes, c.bytes);
    // The answer must come from the socket that was asked, not from some other port.
    EXPECT_EQ(answer->FromPort, responder->LocalPort());
    EXPECT_EQ(DiscoveryAnswer(c.name, c.port), c.bytes);
  }
}

TEST(BroadcastRcvTest, AnswersNothingButTheSingleQuestionMark) {
  auto responder = Responder(8080, "Studio");
  TDiscoveryClient client;
  static const std::string kIgnored[] = {
      "??", "? ", "?\n", "", std::string("\xBF"), "!", std::string("?\0", 2), std::string(100, '?'),
  };
  // All the ignored datagrams are sent before the one valid request, so any wrong answer would be
  // received first and fail the byte check.
  for (const std::string& bytes : kIgnored) client.Send(responder->LocalPort(), bytes);
  // The responder takes datagrams in order, so an answer to any of the above
  // would arrive before this one's.
  client.Send(responder->LocalPort(), "?");
  const auto answer = client.Receive(kAnswerWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Bytes, "Studio\r8080");
  // This shows that no ignored datagram drew an answer late, and that the valid request got
  // exactly one.
  EXPECT_FALSE(client.Receive(kSilenceWait).has_value());
}

TEST(BroadcastRcvTest, AnswersEachAskerAtItsOwnPort) {
  auto responder = Responder(8080, "Studio");
  TDiscoveryClient first;
  TDiscoveryClient second;
  ASSERT_NE(first.Port(), second.Port());
  second.Send(responder->LocalPort(), "?");
  first.Send(responder->LocalPort(), "?");
  second.Send(responder->LocalPort(), "?");
  // The order of receipt follows the clients, not the order of sending: the first client is owed
  // one answer and the second client two.
  for (TDiscoveryClient* client : {&first, &second, &second}) {
    const auto answer = client->Receive(kAnswerWait);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Bytes, "Studio\r8080");
  }
  EXPECT_FALSE(first.Receive(kSilenceWait).has_value());
  // The wait just above already gave any extra answer time to arrive, so the second client is
  // polled without waiting.
  EXPECT_FALSE(second.Receive(0ms).has_value());
}

TEST(BroadcastRcvTest, ServesNoIPv6) {
  auto responder = Responder(8080, "Studio");
  std::unique_ptr<TDiscoveryClient> client;
  try {
    // A client that cannot be made on IPv6 throws runtime_error, and the test is then skipped.
    client = std::make_unique<TDiscoveryClient>(/*aIPv6=*/true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  client->Send(responder->LocalPort(), "?");
  EXPECT_FALSE(client->Receive(kSilenceWait).has_value());
}

// The first call to the name function throws. That request goes unanswered, but the responder
// keeps serving: the second request is answered. The count of 2 shows the name is fetched for each
// request.
TEST(BroadcastRcvTest, ANameThatCannotBeHadLeavesThatRequestUnanswered) {
  std::atomic<int> calls{0};
  TBroadcastRcv responder(8080, 0, [&calls]() -> std::string {
    if (calls++ == 0) throw EInOutError("no host name");
    return "Studio";
  });
  TDiscoveryClient client;
  client.Send(responder.LocalPort(), "?");
  client.Send(responder.LocalPort(), "?");
  const auto answer = client.Receive(kAnswerWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Bytes, "Studio\r8080");
  EXPECT_FALSE(client.Receive(kSilenceWait).has_value());
  EXPECT_EQ(calls.load(), 2);
}

TEST(BroadcastRcvTest, APortInUseFailsTheCreationAndTheFreedPortCanBeBoundAgain) {
  uint16_t port = 0;
  {
    TUdpPortHolder holder;
    port = holder.Port();
    try {
      // The holder still has the port bound, so creating this responder must throw, and the error
      // text must name the port.
      TBroadcastRcv responder(8080, port, [] { return "Studio"; });
      FAIL() << "bound a port that another socket holds";
    } catch (const EInOutError& e) {
      EXPECT_NE(e.Message().find(std::to_string(port)), std::string::npos) << e.Message();
    }
  }
  {
    TBroadcastRcv responder(8080, port, [] { return "Studio"; });
    EXPECT_EQ(responder.LocalPort(), port);
  }
  // The responder closed its socket when it was freed.
  EXPECT_NO_THROW(TUdpPortHolder{port});
}

TEST(BroadcastRcvTest, FreeingStopsTheListenerWhileRequestsArrive) {
  TDiscoveryClient client;
  std::atomic<bool> done{false};
  std::atomic<uint16_t> port{0};
  // The asker keeps sending while responders are created and freed. The test passes if each
  // reset() returns while datagrams keep arriving.
  std::thread asker([&] {
    while (!done) {
      // The port is read once, so the check and the send use the same value. A value of 0 means no
      // responder has published its port yet.
      if (const uint16_t target = port.load()) client.Send(target, "?");
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto responder = Responder(8080, "Studio");
    port = responder->LocalPort();
    std::this_thread::sleep_for(5ms);
    responder.reset();
  }
  done = true;
  asker.join();
}

TEST(BroadcastRcvTest, DiscoveryPortComesFromTheEnvironmentWhenSet) {
  {
    TScopedEnv env("HYFS_DISCOVERY_PORT", nullptr);
    EXPECT_EQ(DiscoveryPort(), 24671);
  }
  {
    TScopedEnv env("HYFS_DISCOVERY_PORT", "65535");
    EXPECT_EQ(DiscoveryPort(), 65535);
  }
  // These are rejected: an empty value, zero, a value above 65535, trailing letters, a leading
  // space, a sign, and plain text.
  for (const char* bad : {"", "0", "65536", "12x", " 5", "-1", "port"}) {
    SCOPED_TRACE(bad);
    TScopedEnv env("HYFS_DISCOVERY_PORT", bad);
    EXPECT_THROW(DiscoveryPort(), EConvertError);
  }
}

TEST(BroadcastRcvTest, ServiceResponderAnswersWithThisComputersNameOnTheDiscoveryPort) {
  uint16_t port = 0;
  {
    // The probe finds a free port and closes it again before the responder takes it.
    TUdpPortHolder probe;
    port = probe.Port();
  }
  const std::string text = std::to_string(port);
  // The variable must be set before the responder is made, because the responder made from just
  // the server port uses the discovery port and this computer's name.
  TScopedEnv env("HYFS_DISCOVERY_PORT", text.c_str());
  TBroadcastRcv responder(8080);
  EXPECT_EQ(responder.LocalPort(), port);
  TDiscoveryClient client;
  client.Send(port, "?");
  const auto answer = client.Receive(kAnswerWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Bytes, DiscoveryAnswer(GetHostComputerName(), 8080));
}

}  // namespace
}  // namespace hyfs
