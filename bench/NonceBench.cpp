// NonceBench: the nonces of sealed bodies under load. THREADS threads seal a
// one-byte body COUNT times in all through RtcSeal, as the service's pool does
// at once, and every nonce is compared with all the others. Prints the seals
// per second and the number of repeated nonces; exits 1 when any repeats (an
// AES-GCM nonce used twice under one key gives the plaintexts' XOR away and
// lets anyone forge tags). tests/RtcNonceTest.cpp checks a million; this
// checks ten million by default, too slow for the sanitizer builds of CI.
//
//   NonceBench [--count N] [--threads T]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rpc/RtcSeal.h"

namespace hyfs {
namespace {

using TNonce = std::array<uint8_t, kRtcNonceSize>;

int Run(int argc, char** argv) {
  size_t count = 10000000;
  size_t threadCount = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long long value = std::atoll(argv[i + 1]);
    if (value <= 0) {
      std::fprintf(stderr, "NonceBench: bad value for %s\n", name.c_str());
      return 2;
    }
    if (name == "--count") count = static_cast<size_t>(value);
    else if (name == "--threads") threadCount = static_cast<size_t>(value);
    else {
      std::fprintf(stderr, "usage: NonceBench [--count N] [--threads T]\n");
      return 2;
    }
  }
  const TRtcSealKey key("nonce bench key");
  std::vector<TNonce> nonces(count);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t byte = 0x5a;
      for (size_t i = t; i < count; i += threadCount) {
        const RtcByteArray sealed = RtcSeal(key, "req", &byte, 1);
        std::memcpy(nonces[i].data(), sealed.data(), kRtcNonceSize);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(nonces.begin(), nonces.end());
  size_t repeats = 0;
  for (size_t i = 1; i < nonces.size(); ++i) repeats += nonces[i] == nonces[i - 1] ? 1 : 0;
  std::printf("%zu nonces from %zu threads in %.2f s (%.0f seals/s): %zu repeated\n", count, threadCount, seconds,
              static_cast<double>(count) / seconds, repeats);
  std::printf("RESULT nonces=%zu repeats=%zu\n", count, repeats);
  return repeats == 0 ? 0 : 1;
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) {
  try {
    return hyfs::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NonceBench: %s\n", e.what());
    return 1;
  }
}
