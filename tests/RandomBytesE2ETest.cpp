// Random bytes at every port the service listens on: the service port (HTTP),
// the TCP transfer port and the UDP discovery port. Fixed seeds, bounded
// sizes; after each barrage the service must still log a client on, answer a
// call and answer a discovery "?".
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcClientModule.h"
#include "tests/DiscoveryClient.h"
#include "tests/RawSocket.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TRawSocket;

enum class EPort { Http, Tcp };

class RandomBytesE2ETest : public ::testing::Test {
 protected:
  RandomBytesE2ETest() : FService(FSandbox) {}

  void SetUp() override {
    ASSERT_TRUE(FService.WaitFor("\nListening ")) << FService.Output();
    // The transfer port and discovery open after the "Listening" line;
    // discovery is the last.
    test::TDiscoveryClient discovery;
    ASSERT_TRUE(discovery.Ask(FSandbox.DiscoveryPort(), 10s).has_value());
    FIdleThreads = test::ThreadCount(FService.Pid());
  }
  void TearDown() override {
    EXPECT_TRUE(FService.Running()) << "the service ended:\n" << FService.Output();
    FService.Kill();
    const std::string errors = FService.ErrorOutput();
    EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
  }

  uint16_t PortOf(EPort aPort) const {
    return aPort == EPort::Http ? FSandbox.Port() : static_cast<uint16_t>(FSandbox.Port() + 1);
  }

  // A new client logs on and gets the version info; discovery answers "?"
  // with the service port.
  void ExpectAnswering() {
    TRtcClientModuleSettings settings;
    settings.Port = FSandbox.Port();
    settings.SecureKey = test::kTestTransferKey;
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 10s;
    TRtcClientModule client(settings);
    TRtcFunctionInfo logon("logon");
    logon.Field("username").SetString("random");
    logon.Field("password").SetWideString("");
    logon.Field("action").SetString("login");
    const TRtcValue reply = client.Call(logon);
    ASSERT_EQ(reply.Type(), TRtcValueType::rtc_Boolean);
    EXPECT_TRUE(reply.asBoolean());
    const TRtcValue version = client.Call(TRtcFunctionInfo("getversioninfo"));
    ASSERT_EQ(version.Type(), TRtcValueType::rtc_Record) << version.TypeName();
    EXPECT_EQ(version.asRecord().Value("tcptransfersport").asInteger(), FSandbox.Port() + 1);

    test::TDiscoveryClient discovery;
    const auto answer = discovery.Ask(FSandbox.DiscoveryPort(), 5s);
    ASSERT_TRUE(answer.has_value()) << "no discovery answer";
    EXPECT_TRUE(answer->Bytes.ends_with("\r" + std::to_string(FSandbox.Port()))) << answer->Bytes;
  }

  test::TServiceSandbox FSandbox;
  test::TServiceProcess FService;
  long FIdleThreads = 0;
};

TEST_F(RandomBytesE2ETest, RandomBytesOfSeveralSizesAfterSeveralOpenings) {
  const struct {
    EPort Port;
    const char* Opening;  // "%" stands for the size of the random bytes
    bool ExpectsAnswer;   // a whole request: an HTTP answer must come
  } kOpenings[] = {
      {EPort::Http, "", false},
      {EPort::Http, "GET /DOWNLOADEX HTTP/1.1\r\n", false},
      {EPort::Http, "POST /TEST HTTP/1.1\r\nContent-Length: %\r\n\r\n", true},
      {EPort::Http, "POST /UPLOADEX HTTP/1.1\r\nsid: 00\r\nContent-Length: %\r\n\r\n", true},
      {EPort::Tcp, "", false},
      {EPort::Tcp, "/START\r\n", false},
      {EPort::Tcp, "/UPLOADEXV2\r\n", false},
      {EPort::Tcp, "/DOWNLOADEX\r\n", false},
  };
  const size_t kSizes[] = {1, 13, 1000, 70000};
  const uint32_t kSeeds[] = {1, 2, 3};
  for (const auto& opening : kOpenings) {
    for (const size_t size : kSizes) {
      for (const uint32_t seed : kSeeds) {
        SCOPED_TRACE(std::string(opening.Opening) + " size " + std::to_string(size) + " seed " + std::to_string(seed));
        std::string head = opening.Opening;
        if (const size_t mark = head.find('%'); mark != std::string::npos) head.replace(mark, 1, std::to_string(size));
        TRawSocket socket(PortOf(opening.Port), 3s);
        socket.Send(head + test::RandomBytes(seed, size));
        if (opening.ExpectsAnswer) {
          const std::string answer = socket.ReceiveUntil("\r\n\r\n", 5s);
          EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer.substr(0, 100);
        } else {
          socket.Receive(10ms);
        }
      }
    }
  }
  ExpectAnswering();
  EXPECT_LE(test::SettleThreads(FService.Pid(), FIdleThreads), FIdleThreads);
}

// A stream that looks endless, cut by the client after so many KiB (or when
// the service stops taking it).
TEST_F(RandomBytesE2ETest, EndlessLookingStreamsCutAfterSomeKiB) {
  const struct {
    EPort Port;
    const char* Opening;
  } kStreams[] = {
      {EPort::Http, ""},
      {EPort::Http, "POST /TEST HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"},
      {EPort::Http, "POST /TEST HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {EPort::Http, "GET /DOWNLOADEX HTTP/1.1\r\nX-Long: "},
      {EPort::Tcp, ""},
      {EPort::Tcp, "/START\r\n"},
      {EPort::Tcp, "/UPLOADEXV2\r\n"},
  };
  const size_t kKiB[] = {64, 1024, 4096};
  for (const auto& stream : kStreams) {
    for (const size_t kib : kKiB) {
      SCOPED_TRACE(std::string(stream.Opening) + " " + std::to_string(kib) + " KiB");
      TRawSocket socket(PortOf(stream.Port), 2s);
      bool taken = socket.Send(stream.Opening);
      for (size_t sent = 0; taken && sent < kib; sent += 16)
        taken = socket.Send(test::RandomBytes(static_cast<uint32_t>(sent + kib), 16 * 1024));
    }
  }
  ExpectAnswering();
  EXPECT_LE(test::SettleThreads(FService.Pid(), FIdleThreads), FIdleThreads);
}

// Slow partial heads and lines held open while others are served, then
// abandoned.
TEST_F(RandomBytesE2ETest, SlowPartialHeadsDoNotStarveOthers) {
  std::vector<std::unique_ptr<TRawSocket>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<TRawSocket>(FSandbox.Port(), 2s));
    slow.back()->Send("POST /TEST HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-" + std::to_string(i) + ": ");
    slow.push_back(std::make_unique<TRawSocket>(static_cast<uint16_t>(FSandbox.Port() + 1), 2s));
    slow.back()->Send(i % 2 == 0 ? "/UPLOADEX" : "/START\r\n/UPL");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& socket : slow) socket->Send(std::string(1, static_cast<char>('a' + round)));
    std::this_thread::sleep_for(20ms);
  }
  ExpectAnswering();
  slow.clear();
  ExpectAnswering();
  EXPECT_LE(test::SettleThreads(FService.Pid(), FIdleThreads), FIdleThreads);
}

TEST_F(RandomBytesE2ETest, RandomDatagramsAtTheDiscoveryPort) {
  const size_t kSizes[] = {0, 1, 2, 64, 512, 1472, 8000};
  const uint32_t kSeeds[] = {1, 2, 3};
  test::TDiscoveryClient sender;
  for (const size_t size : kSizes)
    for (const uint32_t seed : kSeeds) sender.Send(FSandbox.DiscoveryPort(), test::RandomBytes(seed, size));
  // Whatever the responder answered to those, drop it before asking.
  while (sender.Receive(50ms)) {
  }
  ExpectAnswering();
}

}  // namespace
}  // namespace hyfs
