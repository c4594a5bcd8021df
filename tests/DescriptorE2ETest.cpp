// The real service run out of descriptors, as an attacker does it with idle
// connections to the TCP transfer port (and to the HTTP port), while a
// "getversioninfo" call waits: once descriptors come back, the HTTP port
// answers again, whichever connections held them and whichever went first.
#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcClientModule.h"
#include "tests/RawSocket.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TRawSocket;
using test::TServiceProcess;
using test::TServiceSandbox;

// The service's open-files limit: room for its own descriptors (an event
// loop per processor holds three) and some connections, and well under the
// TCP transfer port's own connection cap (256), so that port can take them
// all.
constexpr int kOpenFiles = 160;

std::string Milliseconds(Clock::duration aTime) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(aTime).count()) + " ms";
}

class DescriptorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSandbox.WriteSettings();
#if defined(HYFS_UBSAN_VPTR)
    // UndefinedBehaviorSanitizer checks an object's type on a virtual call
    // by reading its table through a pipe; with no descriptor for the pipe
    // it takes the object for a broken one and ends the process. A service
    // so built cannot live through this attack; the other builds
    // (ThreadSanitizer's among them) run it.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs descriptors";
#endif
    FService = std::make_unique<TServiceProcess>(
        FSandbox, std::vector<std::string>{"/bin/sh", "-c", "ulimit -n " + std::to_string(kOpenFiles) + " && exec \"$0\""});
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    ASSERT_TRUE(FService->WaitFor(" at port " + std::to_string(FSandbox.Port()), 5s)) << FService->Output();
    // The TCP transfer port opens after the HTTP port.
    const auto deadline = Clock::now() + 5s * test::kServiceStartSlowdown;
    for (bool open = false; !open;) {
      try {
        TRawSocket probe(TcpPort(), 1s);
        open = true;
      } catch (const std::exception&) {
        ASSERT_LT(Clock::now(), deadline) << "the TCP transfer port did not open";
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(WaitForDescriptors(kOpenFiles, false, 2s));
  }

  void TearDown() override {
    if (!FService) return;
    EXPECT_TRUE(FService->Running()) << "the service ended";
    FService->Kill();
    EXPECT_FALSE(test::HasSanitizerReport(FService->ErrorOutput())) << FService->ErrorOutput();
  }

  uint16_t HttpPort() const { return FSandbox.Port(); }
  uint16_t TcpPort() const { return static_cast<uint16_t>(FSandbox.Port() + 1); }

  // The descriptors the service holds now.
  int Descriptors() const {
    const std::string folder = "/proc/" + std::to_string(FService->Pid()) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
  }

  // Waits (at most aWait) until the service holds at least (aAtLeast) or
  // fewer than (!aAtLeast) aCount descriptors.
  bool WaitForDescriptors(int aCount, bool aAtLeast, std::chrono::milliseconds aWait) const {
    const auto deadline = Clock::now() + aWait;
    for (;;) {
      const int now = Descriptors();
      if (aAtLeast ? now >= aCount : now < aCount) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Opens idle connections to aPort, from aSource, until the service holds
  // every descriptor it may (a few more wait in the listener's queue).
  void Exhaust(uint16_t aPort, std::vector<std::unique_ptr<TRawSocket>>& aHeld, const char* aSource = nullptr) {
    // The service takes each in its own time (a thread per connection on
    // that port), so more are opened only as it takes them.
    const auto deadline = Clock::now() + 20s * test::kServiceStartSlowdown;
    for (int i = 0; i < 2 * kOpenFiles && Descriptors() < kOpenFiles && Clock::now() < deadline; ++i) {
      const int before = Descriptors();
      aHeld.push_back(std::make_unique<TRawSocket>(aPort, 5s, aSource));
      WaitForDescriptors(before + 1, true, 2s);
    }
    ASSERT_TRUE(WaitForDescriptors(kOpenFiles, true, 5s)) << Descriptors() << " descriptors";
    for (int i = 0; i < 4; ++i) aHeld.push_back(std::make_unique<TRawSocket>(aPort, 5s, aSource));
  }

  // A "getversioninfo" call on a new connection: whether it answered a
  // record, and how long it took.
  std::pair<bool, Clock::duration> VersionCall() {
    TRtcClientModuleSettings settings;
    settings.Port = HttpPort();
    settings.SecureKey = test::kTestTransferKey;
    settings.ConnectTimeout = 3s;
    settings.SocketTimeout = 3s;
    TRtcClientModule client(settings);
    const auto started = Clock::now();
    bool answered = false;
    try {
      answered = client.Call(TRtcFunctionInfo("getversioninfo")).Type() == TRtcValueType::rtc_Record;
    } catch (const std::exception&) {
    }
    return {answered, Clock::now() - started};
  }

  // The sealed bytes of a "getversioninfo" call, to send on a raw socket.
  std::string VersionCallBytes() {
    auto client = test::NewClient(HttpPort());
    TRtcNonce nonce;
    const TRtcHttpRequest request = client->SealCall(TRtcFunctionInfo("getversioninfo"), nonce);
    return test::RequestHead(request, request.Body.size()) + std::string(request.Body.begin(), request.Body.end());
  }

  TServiceSandbox FSandbox;
  std::unique_ptr<TServiceProcess> FService;
};

// Who holds the descriptors, and who gives them back first. Each case runs
// twice on the same service: an HTTP port that came back once must come back
// again.
TEST_F(DescriptorE2ETest, HttpPortAnswersOnceDescriptorsComeBackInEveryOrder) {
  enum class EFirstHeld { Tcp, Http };
  enum class EFreed { Tcp, Http };
  static const struct {
    const char* Name;
    EFirstHeld First;  // whose idle connections are opened first
    int HttpIdle;      // idle connections to the HTTP port
    EFreed Freed;      // whose connections are closed to give descriptors back
  } kCases[] = {
      {"TCP transfer port only", EFirstHeld::Tcp, 0, EFreed::Tcp},
      {"HTTP idle first, TCP closed", EFirstHeld::Http, 16, EFreed::Tcp},
      {"HTTP idle first, HTTP closed", EFirstHeld::Http, 16, EFreed::Http},
      {"TCP first, HTTP queued, TCP closed", EFirstHeld::Tcp, 16, EFreed::Tcp},
  };
  // Idle HTTP connections come from addresses of their own, as many
  // attackers: one address may hold only a share of the HTTP connections.
  static const char* const kHttpSources[] = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round + 1));
      std::vector<std::unique_ptr<TRawSocket>> tcp;
      std::vector<std::unique_ptr<TRawSocket>> http;
      auto openHttp = [&] {
        for (int i = 0; i < c.HttpIdle; ++i) {
          http.push_back(std::make_unique<TRawSocket>(HttpPort(), 5s, kHttpSources[i % std::size(kHttpSources)]));
        }
      };
      if (c.First == EFirstHeld::Http) openHttp();
      ASSERT_NO_FATAL_FAILURE(Exhaust(TcpPort(), tcp));
      if (c.First == EFirstHeld::Tcp) openHttp();
      // A call tried while the service has no descriptor to take it with.
      TRawSocket pending(HttpPort(), 5s, "127.0.0.30");
      ASSERT_TRUE(pending.Send(VersionCallBytes()));
      std::this_thread::sleep_for(300ms);  // its accept fails for descriptors
      ASSERT_GE(Descriptors(), kOpenFiles);

      const int released = c.Freed == EFreed::Tcp ? static_cast<int>(tcp.size()) : static_cast<int>(http.size());
      (c.Freed == EFreed::Tcp ? tcp : http).clear();
      // Descriptors come back as the service sees the connections end (the
      // TCP transfer port notices within a second).
      ASSERT_TRUE(WaitForDescriptors(kOpenFiles - std::min(released, 8), false, 5s)) << Descriptors();
      const auto back = Clock::now();
      // A new call is answered within a second of the descriptors' return:
      // the accept pauses 100 ms after each failure, so the margin is 900 ms.
      const auto [answered, took] = VersionCall();
      EXPECT_TRUE(answered);
      EXPECT_LT(Clock::now() - back, 1s) << "answered " << Milliseconds(Clock::now() - back)
                                         << " after descriptors came back (call: " << Milliseconds(took) << ")";
      // So is the call that waited.
      const std::string answer = pending.ReceiveUntil("\r\n\r\n", 5s);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "the waiting call got: " << answer;
      tcp.clear();
      http.clear();
      ASSERT_TRUE(WaitForDescriptors(kOpenFiles - 32, false, 5s)) << Descriptors();
    }
  }
}

}  // namespace
}  // namespace hyfs
