// The ciphers that protect file contents in transit.
//
// THYFSIntercept sits between one TCP file-transfer connection and its
// socket. Until a key is set it passes bytes unchanged; once keyed it runs
// AES-256 in counter mode over every unit the connection hands it:
//   - per-buffer mode: every unit is enciphered on its own, from the first
//     counter block (TransferIV) on;
//   - stream mode (InitStreamTransfer(n)): one keystream runs across the units
//     of a stream of n bytes, however they are cut.
// The key is PBKDF2-HMAC-SHA1 of the key text's UTF-8 bytes (empty salt, 2048
// iterations, 32 bytes). After each 16-byte block the counter block is
// incremented as one 128-bit big-endian number. Enciphering and deciphering
// are the same operation; lengths never change.
//
// One intercept belongs to one connection and is used by the one thread that
// serves it; it takes no lock. The stream fields are shared by both
// directions, so during a stream only the direction that carries it may pass
// bytes through.
//
// The HTTP file transfer seals its headers and bodies as the remote-function
// channel does (rpc/RtcSeal.h); the header fields each seal covers are named
// here, for the service and its clients alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ByteArray.h"

namespace hyfs {

using TCounterBlock = std::array<uint8_t, 16>;

// The 32-byte AES key of a key text: PBKDF2-HMAC-SHA1, empty salt, 2048
// iterations. Throws Exception when OpenSSL fails.
std::array<uint8_t, 32> DeriveTransferKey(std::string_view aKeyText);

// One direction's AES-256-CTR state. Movable, not copyable.
class TCtrCipher;

class THYFSIntercept {
 public:
  // The counter blocks start at ServiceKeys().TransferIV, read when a key is
  // set.
  THYFSIntercept();
  // The counter blocks start at aIV (tests, and peers that know the IV).
  explicit THYFSIntercept(const TCounterBlock& aIV);
  ~THYFSIntercept();
  THYFSIntercept(const THYFSIntercept&) = delete;
  THYFSIntercept& operator=(const THYFSIntercept&) = delete;

  // SetKey(TransferKeyString()).
  void StartCrypto();
  // Keys both directions with aKeyStr, from the next unit on; leaves the
  // stream fields as they are. Throws when the key cannot be made, leaving
  // the intercept as it was.
  void SetKey(const std::string& aKeyStr);
  // Stream mode for a stream of aStreamSize bytes.
  void InitStreamTransfer(int64_t aStreamSize);
  // Per-buffer mode.
  void ResetStreamTransfer();

  // Deciphers (Receive) or enciphers (Send) one unit in place.
  void Receive(uint8_t* aBuffer, size_t aSize);
  void Send(uint8_t* aBuffer, size_t aSize);

  bool NoEncryption() const { return FNoEncryption; }
  int64_t StreamSize() const { return FStreamSize; }

 private:
  void Process(TCtrCipher& aCipher, uint8_t* aBuffer, size_t aSize);
  void FreeKey() noexcept;

  std::optional<TCounterBlock> FIV;  // unset: ServiceKeys().TransferIV
  std::unique_ptr<TCtrCipher> FCryptoEncr;
  std::unique_ptr<TCtrCipher> FCryptoDecr;
  int64_t FStreamSize = -1;  // -1: per-buffer mode
  int64_t FPos = 0;          // bytes of the current stream processed so far
  bool FNoEncryption = true;
};

// The parameter headers a "/DOWNLOADEX" or "/UPLOADEX" request's seal
// covers, and the result headers its answer's seal covers, in this order.
inline constexpr std::string_view kHttpTransferRequestFields[] = {"filename",    "part", "size",      "hash",
                                                                  "ntfssectype", "pos",  "hashmethod"};
inline constexpr std::string_view kHttpTransferAnswerFields[] = {
    "shadowcopymode", "hash",   "filesize",    "partsize",   "remaining", "attrs", "ntfssecurity", "mod",
    "create",         "access", "fileMD5hash", "hasherrmsg", "exception"};

}  // namespace hyfs
