// The nonces of sealed bodies stay unique under load: AES-GCM under one key
// gives away the plaintexts' XOR and lets anyone forge tags once a nonce
// repeats. Many threads seal at once, as the service's pool does, and every
// nonce they got is compared with all the others.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcSeal.h"

namespace hyfs {
namespace {

using TNonce = std::array<uint8_t, kRtcNonceSize>;

// aCount nonces of bodies sealed by aThreads threads at once.
std::vector<TNonce> SealedNonces(const TRtcSealKey& aKey, size_t aThreads, size_t aCount) {
  std::vector<TNonce> nonces(aCount);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < aThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t byte = 0x5a;
      for (size_t i = t; i < aCount; i += aThreads) {
        const RtcByteArray sealed = RtcSeal(aKey, "req", &byte, 1);
        std::memcpy(nonces[i].data(), sealed.data(), kRtcNonceSize);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return nonces;
}

TEST(RtcNonceTest, NoncesFromManyThreadsAtOnceNeverRepeat) {
  // A million from 64 threads (bench/NonceBench checks ten million).
  constexpr size_t kThreads = 64;
  constexpr size_t kCount = 1000000;
  const TRtcSealKey key("nonce test key");
  std::vector<TNonce> nonces = SealedNonces(key, kThreads, kCount);
  const TNonce zero{};
  EXPECT_EQ(std::count(nonces.begin(), nonces.end(), zero), 0) << "a nonce was never written";
  std::sort(nonces.begin(), nonces.end());
  const auto repeated = std::adjacent_find(nonces.begin(), nonces.end());
  EXPECT_EQ(repeated, nonces.end()) << "a nonce repeats at sorted index " << (repeated - nonces.begin());
}

// A child process must not take the nonces its parent drew before fork():
// parent and child each seal right after it, and the two nonces differ.
TEST(RtcNonceTest, ParentAndChildOfAForkTakeDifferentNonces) {
  const TRtcSealKey key("nonce test key");
  const uint8_t byte = 0x5a;
  for (int round = 0; round < 4; ++round) {
    (void)RtcSeal(key, "req", &byte, 1);  // the thread has drawn before the fork
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const RtcByteArray sealed = RtcSeal(key, "req", &byte, 1);
      const bool sent = ::write(pipeEnds[1], sealed.data(), kRtcNonceSize) == static_cast<ssize_t>(kRtcNonceSize);
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    const RtcByteArray mine = RtcSeal(key, "req", &byte, 1);
    TNonce theirs{};
    const ssize_t got = ::read(pipeEnds[0], theirs.data(), theirs.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(kRtcNonceSize));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(std::memcmp(mine.data(), theirs.data(), kRtcNonceSize), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace hyfs
