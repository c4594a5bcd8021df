// Sealing of remote-function bodies: AES-256-GCM under a key derived from the
// channel's key text.
//
// A sealed body is nonce (12 random bytes) || ciphertext || tag (16 bytes).
// Every request and answer carries a sealed stamp (time, sequence number,
// session) in its "seal" header, bound to its direction, path and parameter
// headers, and an answer's also to the request's stamp; a body is bound to
// the stamp it travels with. So nothing sealed opens on another path, with
// other parameters, or as the answer to another request; replays are for the
// receiver to refuse by the stamp (rpc/RtcReplay.h).
//
// TRtcSealKey is immutable after construction; share one per key text between
// threads. The functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "rpc/RtcHttp.h"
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
  // Names these key bytes in this process: the same for a key and its
  // copies, different for any key derived apart (even from the same text),
  // so a kept cipher context knows its key without comparing bytes.
  uint64_t Serial() const { return FSerial; }

 private:
  std::array<uint8_t, 32> FKey;
  uint64_t FSerial;
};

using TRtcNonce = std::array<uint8_t, kRtcNonceSize>;
using TRtcTag = std::array<uint8_t, kRtcTagSize>;

// Header fields a seal covers, as name and value, in a fixed order.
using TRtcSealedFields = std::vector<std::pair<std::string, std::string>>;

// The fields of aHeaders named in aNames that are present, in the order of
// aNames, each under the name as aNames spells it. Throws ERtcSealError for a
// value holding a NUL byte, which would make two field lists look alike.
TRtcSealedFields RtcPickFields(const TRtcHttpHeaders& aHeaders, std::span<const std::string_view> aNames);

// Associated data, parts joined by one 0 byte (docs/protocol.md, "Sealing"):
//   request stamp: "req" 0 path [0 name "=" value]...
//   answer stamp:  "resp" 0 path 0 request-stamp-nonce [0 name "=" value]...
//   body:          "body" 0 the nonce of the stamp the body goes with
std::string RtcRequestAad(std::string_view aPath, const TRtcSealedFields& aFields = {});
std::string RtcResponseAad(std::string_view aPath, const TRtcNonce& aRequestNonce,
                           const TRtcSealedFields& aFields = {});
std::string RtcBodyAad(const TRtcNonce& aStampNonce);

// Seals aSize bytes with a fresh random nonce.
RtcByteArray RtcSeal(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aData, size_t aSize);
// Seals with the given nonce. Only for test vectors: a nonce used twice under
// one key gives away the XOR of the plaintexts and lets anyone forge tags, so
// real bodies go through RtcSeal.
RtcByteArray RtcSealWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                              const uint8_t* aData, size_t aSize);

// The bytes of a body as pieces that follow one another; none is copied to
// make one buffer of them.
using TRtcPieces = std::span<const std::span<const uint8_t>>;

// Seals the pieces as RtcSeal seals their bytes laid end to end: the same
// form, and with the same nonce the same bytes.
RtcByteArray RtcSealPieces(const TRtcSealKey& aKey, std::string_view aAad, TRtcPieces aPieces);
// With the given nonce; for test vectors only, as RtcSealWithNonce.
RtcByteArray RtcSealPiecesWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                                    TRtcPieces aPieces);

// Opens a sealed body; throws ERtcSealError when it is too short or does not
// authenticate (wrong key, altered bytes, other associated data).
RtcByteArray RtcOpen(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aSealed, size_t aSize);
// Opens a sealed body in its own buffer and answers where the plain bytes
// lie in it (they follow the nonce). Throws as RtcOpen; then the bytes that
// were deciphered are wiped.
std::span<uint8_t> RtcOpenInPlace(const TRtcSealKey& aKey, std::string_view aAad, RtcByteArray& aSealed);

// A fresh random nonce.
TRtcNonce RtcNewNonce();

// The bytes of an HTTP transfer body enciphered in place with AES-256-GCM;
// the nonce and the tag travel apart from them (headers "bodyiv" and
// "bodytag"). RtcDecryptBytes throws ERtcSealError, and wipes the bytes, when
// they do not authenticate.
TRtcTag RtcEncryptBytes(RtcByteArray& aData, const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce);
void RtcDecryptBytes(RtcByteArray& aData, const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                     const TRtcTag& aTag);

// AES-256-GCM enciphering fed piece by piece (in place, or from one buffer
// to another): bytes enciphered while they are still in the cache after
// they were read. The pieces and the tag are those of one call over all the
// bytes. One thread at a time.
class TRtcPieceCipher {
 public:
  TRtcPieceCipher(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce);
  ~TRtcPieceCipher();
  TRtcPieceCipher(const TRtcPieceCipher&) = delete;
  TRtcPieceCipher& operator=(const TRtcPieceCipher&) = delete;
  // Enciphers the next aSize bytes; aOut may equal aIn.
  void Update(const uint8_t* aIn, uint8_t* aOut, size_t aSize);
  // The tag over everything enciphered; call once, last.
  TRtcTag Finish();

 private:
  struct TContext;
  std::unique_ptr<TContext> FContext;
};

// What every sealed request and answer carries in its "seal" header: when the
// sender sealed it, the sequence number of a call in a session, and the
// session. Travels only sealed, so the session ID is never seen.
struct TRtcStamp {
  int64_t Time = 0;       // milliseconds since 1970-01-01 00:00 UTC, by the sender's clock
  uint64_t Sequence = 0;  // 0 outside a session
  std::string SessionID;  // empty: none
};

// The "seal" header's value: Base64 of nonce || GCM(stamp) || tag, where the
// stamp is Time (8 bytes, little-endian, signed), Sequence (8 bytes,
// little-endian) and the session ID's bytes. aNonce receives the nonce.
std::string RtcSealStamp(const TRtcSealKey& aKey, std::string_view aAad, const TRtcStamp& aStamp, TRtcNonce& aNonce);
// The same with a given nonce: one drawn by RtcNewNonce for this stamp alone
// (a body bound to a stamp may be enciphered before the stamp is sealed), or
// a test vector's.
std::string RtcSealStampWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcStamp& aStamp,
                                  const TRtcNonce& aNonce);
// Opens a "seal" header; throws ERtcSealError when it is not Base64, too
// short, too long (a session ID of more than 64 bytes) or does not
// authenticate.
TRtcStamp RtcOpenStamp(const TRtcSealKey& aKey, std::string_view aAad, std::string_view aHeader, TRtcNonce& aNonce);

// Hexadecimal text of a nonce or tag (lower case) and back; false for text
// of another length or with other characters (either letter case is read).
std::string RtcHexText(const uint8_t* aBytes, size_t aSize);
bool RtcFromHexText(std::string_view aText, uint8_t* aBytes, size_t aSize);

}  // namespace hyfs
