// The records that protect the TCP file transfer, and the header fields the
// HTTP file transfer's seals cover.
//
// After "/START" every item of a TCP transfer connection (a line, a number,
// a piece of file data) travels as one AES-256-GCM record (docs/protocol.md,
// "Transfer cipher"):
//
//   type (1 byte: 'L', 'N' or 'D') || length n (4 bytes, big-endian)
//   || ciphertext (n bytes) || tag (16 bytes)
//
// The 5 header bytes are the record's associated data. Each direction of a
// connection has its own key and base nonce, derived (HKDF-SHA256) from a
// master key and the 32 random bytes each side drew for this connection; the
// nonce of record i is the base nonce XOR i (big-endian, in its last 8
// bytes). So no nonce is used twice under one key, and a record that was
// altered, reordered, replayed, cut, or taken from another connection or
// direction does not open. The counter of a direction runs from 0 for the
// whole connection: a new master key (a session's "cryptokey", a later
// "/START") changes the key, never the count.
//
// TTransferRecordCipher is one direction of one connection, used by the one
// thread that serves it; it takes no lock. The functions are thread-safe.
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

namespace hyfs {

// A record that does not open, or a header the receiver cannot take there.
class ETransferRecordError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ETransferRecordError"; }
};

enum class ETransferItem : uint8_t { Line = 'L', Number = 'N', Data = 'D' };
enum class ETransferSender { Client, Service };

constexpr size_t kTransferRandomSize = 32;
constexpr size_t kTransferHeaderSize = 5;
constexpr size_t kTransferTagSize = 16;
constexpr size_t kTransferRecordOverhead = kTransferHeaderSize + kTransferTagSize;
constexpr size_t kTransferNonceSize = 12;
// The most plain bytes a record of a kind holds: a line (without CR LF)
// 16384, a number exactly 8, data 1 to 1048576.
constexpr size_t kMaxTransferLine = 16384;
constexpr size_t kTransferNumberSize = 8;
constexpr size_t kMaxTransferData = size_t{1} << 20;

using TTransferRandom = std::array<uint8_t, kTransferRandomSize>;
using TTransferMasterKey = std::array<uint8_t, 32>;

// One direction's record key and base nonce. Wiped when destroyed.
struct TTransferDirectionKey {
  std::array<uint8_t, 32> Key{};
  std::array<uint8_t, kTransferNonceSize> Nonce{};
  ~TTransferDirectionKey();
};

// 32 bytes from the system's cryptographic random source. Throws Exception
// when it fails.
TTransferRandom NewTransferRandom();

// HKDF-SHA256 (RFC 5869) of aMaster, salt aClient || aService, info
// "hyfs-tcp-v1 client" or "hyfs-tcp-v1 service" (the sender's side), 44
// bytes: the key, then the base nonce.
TTransferDirectionKey DeriveTransferDirectionKey(const TTransferMasterKey& aMaster, const TTransferRandom& aClient,
                                                 const TTransferRandom& aService, ETransferSender aSender);

// The plain length of a record whose 5 header bytes are aHeader, checked
// against what may come here: a record of kind aExpected within its kind's
// bounds. Throws ETransferRecordError otherwise (nothing of the record needs
// to be read for that).
size_t TransferRecordLength(const uint8_t* aHeader, ETransferItem aExpected);

// One direction of a connection: seals (sender) or opens (receiver) its
// records in order. Movable, not copyable.
class TTransferRecordCipher {
 public:
  explicit TTransferRecordCipher(bool aSealing);
  ~TTransferRecordCipher();
  TTransferRecordCipher(const TTransferRecordCipher&) = delete;
  TTransferRecordCipher& operator=(const TTransferRecordCipher&) = delete;

  // Keys the direction from the next record on; the counter goes on. Throws
  // Exception when OpenSSL fails, leaving the old key.
  void SetKey(const TTransferDirectionKey& aKey);
  bool Keyed() const;
  // The number of the next record.
  uint64_t Counter() const { return FCounter; }

  // Seals a record in place: aRecord has room for the header, holds the
  // aSize plain bytes from aRecord + kTransferHeaderSize on, and has room
  // for the tag after them. Writes header, ciphertext and tag.
  void SealInPlace(ETransferItem aKind, uint8_t* aRecord, size_t aSize);
  // SealInPlace in steps, for bytes sealed while they are still in the cache
  // after they were read: BeginSeal writes the header of a record of aSize
  // plain bytes, SealPiece seals the next bytes in place (together exactly
  // aSize), FinishSeal writes the tag at aTag. The same bytes as SealInPlace.
  void BeginSeal(ETransferItem aKind, uint8_t* aRecord, size_t aSize);
  void SealPiece(uint8_t* aData, size_t aSize);
  void FinishSeal(uint8_t* aTag);
  // The whole record of aSize plain bytes as a new buffer.
  std::vector<uint8_t> Seal(ETransferItem aKind, const uint8_t* aData, size_t aSize);
  // Opens the record of aRecordSize bytes at aRecord (header included) in
  // place and answers its plain bytes, at aRecord + kTransferHeaderSize.
  // Throws ETransferRecordError, wiping what was deciphered, when the header
  // is not one of kind aExpected with a length that matches aRecordSize, or
  // the record does not authenticate as the next of this direction.
  std::span<uint8_t> OpenInPlace(ETransferItem aExpected, uint8_t* aRecord, size_t aRecordSize);

 private:
  struct TContext;
  std::array<uint8_t, kTransferNonceSize> NextNonce();

  const bool FSealing;
  std::unique_ptr<TContext> FContext;
  uint64_t FCounter = 0;
};

// Both directions of one connection as one side sees them.
class TTransferRecords {
 public:
  explicit TTransferRecords(ETransferSender aSelf) : FSelf(aSelf), FOut(true), FIn(false) {}

  // Keys both directions from aMaster and the connection's two random
  // values; the counters go on.
  void SetKeys(const TTransferMasterKey& aMaster, const TTransferRandom& aClient, const TTransferRandom& aService);
  bool Sealed() const { return FOut.Keyed(); }
  TTransferRecordCipher& Out() { return FOut; }
  TTransferRecordCipher& In() { return FIn; }

 private:
  const ETransferSender FSelf;
  TTransferRecordCipher FOut;
  TTransferRecordCipher FIn;
};

// The session proof of a TCP command: the "seal" of the HTTP file transfer
// (rpc/RtcSeal.h) over the command as its path and these fields: the file
// name line as the client sent it, and "transport=tcp".
std::vector<std::pair<std::string, std::string>> TcpTransferStampFields(std::string_view aNameLine);
// The associated data that binds the sealed secret line to the command and
// the proof it answers: "secret" 0 command 0 the stamp's 12-byte nonce.
std::string TcpTransferSecretAad(std::string_view aCommand, const std::array<uint8_t, 12>& aStampNonce);

// The parameter headers a "/DOWNLOADEX" or "/UPLOADEX" request's seal
// covers, and the result headers its answer's seal covers, in this order.
inline constexpr std::string_view kHttpTransferRequestFields[] = {"filename",    "part", "size",      "hash",
                                                                  "ntfssectype", "pos",  "hashmethod"};
inline constexpr std::string_view kHttpTransferAnswerFields[] = {
    "shadowcopymode", "hash",   "filesize",    "partsize",   "remaining", "attrs", "ntfssecurity", "mod",
    "create",         "access", "fileMD5hash", "hasherrmsg", "exception"};

}  // namespace hyfs
