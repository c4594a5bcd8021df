/*
 * Implements the AES-256-GCM record layer of a TCP transfer connection: per-connection random
 * values, an HKDF-SHA256 derivation of one key and base nonce per direction, header checks, and
 * the sealing and opening of records. TTransferRecords derives both direction keys from one master
 * key and gives them to its sealing and opening TTransferRecordCipher. Each cipher holds an
 * OpenSSL context, replaced on every SetKey, and a counter that each sealed or opened record
 * advances. Both sides must therefore seal and open records in the same order. Intermediate key
 * material is wiped with OPENSSL_cleanse once it has been used.
 */
#include "protocol/TransferCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace hyfs {

namespace {

// The HKDF info labels differ, so the two directions get different keys even from the same master
// key and random values.
constexpr char kClientInfo[] = "hyfs-tcp-v1 client";
constexpr char kServiceInfo[] = "hyfs-tcp-v1 service";

// Throws unless OpenSSL succeeds and returns a full 32 bytes, so callers never see a short MAC.
std::array<uint8_t, 32> HmacSha256(const uint8_t* aKey, size_t aKeySize, const uint8_t* aData, size_t aSize) {
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), aKey, static_cast<int>(aKeySize), aData, aSize, out.data(), &length) == nullptr ||
      length != out.size()) {
    throw Exception("The transfer key cannot be derived");
  }
  return out;
}

}  // namespace

TTransferDirectionKey::~TTransferDirectionKey() {
  // OPENSSL_cleanse is used rather than a plain fill because the compiler may not drop it as a
  // dead store.
  OPENSSL_cleanse(Key.data(), Key.size());
  OPENSSL_cleanse(Nonce.data(), Nonce.size());
}

TTransferRandom NewTransferRandom() {
  TTransferRandom random{};
  // RAND_bytes returns 1 only on success, so any other value means the bytes cannot be used.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw Exception("No random bytes for the transfer connection");
  return random;
}

TTransferDirectionKey DeriveTransferDirectionKey(const TTransferMasterKey& aMaster, const TTransferRandom& aClient,
                                                 const TTransferRandom& aService, ETransferSender aSender) {
  // HKDF-Extract: PRK = HMAC(salt, IKM).
  uint8_t salt[2 * kTransferRandomSize];
  // The salt is the client random followed by the service random (64 bytes). Both peers know both
  // values, so they compute the same PRK, with the master key as the input keying material.
  std::memcpy(salt, aClient.data(), aClient.size());
  std::memcpy(salt + aClient.size(), aService.data(), aService.size());
  std::array<uint8_t, 32> prk = HmacSha256(salt, sizeof(salt), aMaster.data(), aMaster.size());
  // HKDF-Expand: T(1) = HMAC(PRK, info || 1), T(2) = HMAC(PRK, T(1) || info || 2).
  const std::string_view info = aSender == ETransferSender::Client ? kClientInfo : kServiceInfo;
  // T(1) = HMAC(PRK, info || 0x01) is the 32-byte key.
  std::vector<uint8_t> block(info.begin(), info.end());
  block.push_back(1);
  std::array<uint8_t, 32> t1 = HmacSha256(prk.data(), prk.size(), block.data(), block.size());
  // The block is reused for T(2) = HMAC(PRK, T(1) || info || 0x02), whose first 12 bytes are the
  // base nonce: 32 + 12 = 44 output bytes.
  block.assign(t1.begin(), t1.end());
  block.insert(block.end(), info.begin(), info.end());
  block.push_back(2);
  std::array<uint8_t, 32> t2 = HmacSha256(prk.data(), prk.size(), block.data(), block.size());
  TTransferDirectionKey key;
  key.Key = t1;
  std::memcpy(key.Nonce.data(), t2.data(), key.Nonce.size());
  // Only the copies in key survive; every intermediate is wiped before return.
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t1.data(), t1.size());
  OPENSSL_cleanse(t2.data(), t2.size());
  OPENSSL_cleanse(block.data(), block.size());
  return key;
}

size_t TransferRecordLength(const uint8_t* aHeader, ETransferItem aExpected) {
  const uint8_t kind = aHeader[0];
  // Bytes 1 to 4 are the big-endian length, so the header 'D' 00 00 10 00 gives 4096.
  const size_t length = size_t{aHeader[1]} << 24 | size_t{aHeader[2]} << 16 | size_t{aHeader[3]} << 8 | aHeader[4];
  // The kind is checked before the length, so a record of the wrong kind is reported as such
  // whatever its length.
  if (kind != static_cast<uint8_t>(aExpected)) {
    throw ETransferRecordError("A record of kind '" + std::string(1, static_cast<char>(aExpected)) +
                               "' was due, another came");
  }
  bool fits = false;
  // A number must be exactly 8 bytes and data 1 to 1048576 bytes, while a line may be empty.
  switch (aExpected) {
    case ETransferItem::Line:
      fits = length <= kMaxTransferLine;
      break;
    case ETransferItem::Number:
      fits = length == kTransferNumberSize;
      break;
    case ETransferItem::Data:
      fits = length >= 1 && length <= kMaxTransferData;
      break;
  }
  if (!fits) throw ETransferRecordError("A record of " + std::to_string(length) + " bytes cannot come here");
  return length;
}

// The OpenSSL context and its base nonce are kept together, so a key change swaps both at once.
struct TTransferRecordCipher::TContext {
  EVP_CIPHER_CTX* Ctx = nullptr;
  std::array<uint8_t, kTransferNonceSize> Nonce{};
  ~TContext() {
    EVP_CIPHER_CTX_free(Ctx);
    OPENSSL_cleanse(Nonce.data(), Nonce.size());
  }
};

TTransferRecordCipher::TTransferRecordCipher(bool aSealing) : FSealing(aSealing) {}

TTransferRecordCipher::~TTransferRecordCipher() = default;

bool TTransferRecordCipher::Keyed() const { return FContext != nullptr; }

void TTransferRecordCipher::SetKey(const TTransferDirectionKey& aKey) {
  // The new context is built in a local owner. If initialisation throws, its destructor frees the
  // new Ctx and FContext keeps the old key.
  auto context = std::make_unique<TContext>();
  context->Ctx = EVP_CIPHER_CTX_new();
  if (context->Ctx == nullptr ||
      EVP_CipherInit_ex(context->Ctx, EVP_aes_256_gcm(), nullptr, aKey.Key.data(), nullptr, FSealing ? 1 : 0) != 1) {
    throw Exception("The transfer cipher cannot be made");
  }
  context->Nonce = aKey.Nonce;
  FContext = std::move(context);
}

std::array<uint8_t, kTransferNonceSize> TTransferRecordCipher::NextNonce() {
  // Refusing the last value means the counter never wraps back to a nonce already used under this
  // key.
  if (FCounter == UINT64_MAX) throw ETransferRecordError("The connection has used up its record numbers");
  std::array<uint8_t, kTransferNonceSize> nonce = FContext->Nonce;
  // The counter is XORed big-endian into the last 8 bytes: counter 0x0102 XORs 0x02 into byte 11
  // and 0x01 into byte 10. The counter is not advanced here; FinishSeal and OpenInPlace advance
  // it.
  for (int i = 0; i < 8; ++i) nonce[kTransferNonceSize - 1 - i] ^= static_cast<uint8_t>(FCounter >> (8 * i));
  return nonce;
}

void TTransferRecordCipher::SealInPlace(ETransferItem aKind, uint8_t* aRecord, size_t aSize) {
  BeginSeal(aKind, aRecord, aSize);
  SealPiece(aRecord + kTransferHeaderSize, aSize);
  FinishSeal(aRecord + kTransferHeaderSize + aSize);
}

void TTransferRecordCipher::BeginSeal(ETransferItem aKind, uint8_t* aRecord, size_t aSize) {
  if (!FContext || !FSealing) throw Exception("The transfer direction is not keyed for sealing");
  if (aSize > kMaxTransferData) throw Exception("A transfer record holds at most 1048576 bytes");
  aRecord[0] = static_cast<uint8_t>(aKind);
  // The length is written big-endian, so 1048576 becomes 00 10 00 00.
  for (int i = 0; i < 4; ++i) aRecord[1 + i] = static_cast<uint8_t>(aSize >> (8 * (3 - i)));
  const std::array<uint8_t, kTransferNonceSize> nonce = NextNonce();
  int length = 0;
  // Passing nullptr for the cipher and key keeps the key and restarts GCM with this record's
  // nonce. The 5 header bytes go in as associated data (null output).
  if (EVP_EncryptInit_ex(FContext->Ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(FContext->Ctx, nullptr, &length, aRecord, static_cast<int>(kTransferHeaderSize)) != 1) {
    throw Exception("The transfer cipher failed");
  }
}

void TTransferRecordCipher::SealPiece(uint8_t* aData, size_t aSize) {
  int length = 0;
  // GCM is a stream mode, so the output length equals the input length and the bytes can be
  // encrypted in place. Empty pieces are skipped.
  if (aSize > 0 && (EVP_EncryptUpdate(FContext->Ctx, aData, &length, aData, static_cast<int>(aSize)) != 1 ||
                    static_cast<size_t>(length) != aSize)) {
    throw Exception("The transfer cipher failed");
  }
}

void TTransferRecordCipher::FinishSeal(uint8_t* aTag) {
  int length = 0;
  // For GCM, the final call writes no bytes; the 16-byte tag is then fetched into aTag.
  if (EVP_EncryptFinal_ex(FContext->Ctx, aTag, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(FContext->Ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTransferTagSize), aTag) != 1) {
    throw Exception("The transfer cipher failed");
  }
  // The counter is advanced only after the tag exists, so the next record gets the next nonce.
  ++FCounter;
}

std::vector<uint8_t> TTransferRecordCipher::Seal(ETransferItem aKind, const uint8_t* aData, size_t aSize) {
  // The layout is header, plain bytes, then tag; aSize 0 gives a 21-byte record.
  std::vector<uint8_t> record(aSize + kTransferRecordOverhead);
  if (aSize > 0) std::memcpy(record.data() + kTransferHeaderSize, aData, aSize);
  SealInPlace(aKind, record.data(), aSize);
  return record;
}

std::span<uint8_t> TTransferRecordCipher::OpenInPlace(ETransferItem aExpected, uint8_t* aRecord, size_t aRecordSize) {
  if (!FContext || FSealing) throw Exception("The transfer direction is not keyed for opening");
  // The checks run before any nonce is used. For example, a 4117-byte data record must declare
  // 4117 - 21 = 4096 bytes.
  if (aRecordSize < kTransferRecordOverhead) throw ETransferRecordError("A record is shorter than 21 bytes");
  const size_t size = TransferRecordLength(aRecord, aExpected);
  if (size != aRecordSize - kTransferRecordOverhead) throw ETransferRecordError("A record's length does not match");
  const std::array<uint8_t, kTransferNonceSize> nonce = NextNonce();
  EVP_CIPHER_CTX* ctx = FContext->Ctx;
  uint8_t* data = aRecord + kTransferHeaderSize;
  int length = 0;
  // The header is authenticated as associated data, the ciphertext is decrypted over itself, and
  // the expected tag is taken from the 16 bytes after it. DecryptFinal then verifies the tag.
  const bool deciphered = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                          EVP_DecryptUpdate(ctx, nullptr, &length, aRecord, static_cast<int>(kTransferHeaderSize)) ==
                              1 &&
                          EVP_DecryptUpdate(ctx, data, &length, data, static_cast<int>(size)) == 1 &&
                          static_cast<size_t>(length) == size &&
                          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTransferTagSize),
                                              data + size) == 1;
  // GCM's final step writes no bytes; rest only gives it an output buffer.
  uint8_t rest[16];
  if (!deciphered || EVP_DecryptFinal_ex(ctx, rest, &length) != 1) {
    // The plaintext already written over the ciphertext is wiped so unauthenticated bytes do not
    // remain, and the counter stays put.
    OPENSSL_cleanse(data, size);
    throw ETransferRecordError(
        "A record does not authenticate (altered, out of order, replayed, or of another connection)");
  }
  ++FCounter;
  return {data, size};
}

void TTransferRecords::SetKeys(const TTransferMasterKey& aMaster, const TTransferRandom& aClient,
                               const TTransferRandom& aService) {
  // Outgoing records use this side's label and incoming ones the peer's, so the client's outgoing
  // key equals the service's incoming key. SetKey leaves both counters as they are.
  const ETransferSender other = FSelf == ETransferSender::Client ? ETransferSender::Service : ETransferSender::Client;
  const TTransferDirectionKey out = DeriveTransferDirectionKey(aMaster, aClient, aService, FSelf);
  const TTransferDirectionKey in = DeriveTransferDirectionKey(aMaster, aClient, aService, other);
  FOut.SetKey(out);
  FIn.SetKey(in);
}

std::vector<std::pair<std::string, std::string>> TcpTransferStampFields(std::string_view aNameLine) {
  return {{"filename", std::string(aNameLine)}, {"transport", "tcp"}};
}

std::string TcpTransferSecretAad(std::string_view aCommand, const std::array<uint8_t, 12>& aStampNonce) {
  // The NUL separators are pushed explicitly. Appending with a length keeps any zero bytes of the
  // nonce. For example, the command "/UPLOAD" gives 6 + 1 + 7 + 1 + 12 = 27 bytes.
  std::string aad = "secret";
  aad.push_back('\0');
  aad.append(aCommand);
  aad.push_back('\0');
  aad.append(reinterpret_cast<const char*>(aStampNonce.data()), aStampNonce.size());
  return aad;
}

}  // namespace hyfs
