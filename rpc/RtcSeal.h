// Sealing of remote-function bodies: AES-256-GCM under a key derived from the
// channel's key text.
//
// A sealed body is nonce (12 random bytes) || ciphertext || tag (16 bytes).
// The associated data binds a body to its direction, module path and session,
// and an answer also to the nonce of the request it answers, so a body cannot
// be replayed onto another path, session or call.
//
// TRtcSealKey is immutable after construction; share one per key text between
// threads. The functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Exceptions.h"
#include "rpc/RtcValue.h"

namespace hyfs {

class ERtcSealError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcSealError"; }
};

constexpr size_t kRtcNonceSize = 12;
constexpr size_t kRtcTagSize = 16;
constexpr size_t kRtcSealOverhead = kRtcNonceSize + kRtcTagSize;

class TRtcSealKey {
 public:
  // PBKDF2-HMAC-SHA256 of the key text's UTF-8 bytes, salt "hyfs-rpc-v1",
  // 10000 iterations, 32 bytes. Slow on purpose: derive once per key text.
  explicit TRtcSealKey(std::string_view aKeyText);
  ~TRtcSealKey();  // wipes the key bytes
  TRtcSealKey(const TRtcSealKey&) = default;
  TRtcSealKey& operator=(const TRtcSealKey&) = default;

  const std::array<uint8_t, 32>& Bytes() const { return FKey; }

 private:
  std::array<uint8_t, 32> FKey;
};

// "req" 0 path 0 sid: the associated data of a request.
std::string RtcRequestAad(std::string_view aPath, std::string_view aSid);
// "resp" 0 path 0 sid 0 request-nonce: the associated data of an answer.
std::string RtcResponseAad(std::string_view aPath, std::string_view aSid,
                           const uint8_t (&aRequestNonce)[kRtcNonceSize]);

// Seals aSize bytes with a fresh random nonce.
RtcByteArray RtcSeal(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aData,
                     size_t aSize);
// Seals with the given nonce. Only for test vectors: a nonce used twice under
// one key gives away the XOR of the plaintexts and lets anyone forge tags, so
// real bodies go through RtcSeal.
RtcByteArray RtcSealWithNonce(const TRtcSealKey& aKey, std::string_view aAad,
                              const uint8_t (&aNonce)[kRtcNonceSize], const uint8_t* aData,
                              size_t aSize);

// Opens a sealed body; throws ERtcSealError when it is too short or does not
// authenticate (wrong key, altered bytes, other associated data).
RtcByteArray RtcOpen(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aSealed,
                     size_t aSize);

}  // namespace hyfs
