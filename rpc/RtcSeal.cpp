/*
 * Seals and opens byte strings with AES-256-GCM from OpenSSL, and seals a message's stamp into a
 * Base64 header. A sealed body is laid out as nonce, then cipher text, then tag. Every
 * whole-message operation goes through Gcm, which borrows a per-thread, per-direction cipher
 * context from StartThreadGcm, feeds it the associated data and the bytes in chunks of at most
 * kMaxUpdate, and then writes or checks the tag. TRtcPieceCipher instead owns a fresh context of
 * its own for as long as it lives. Nonces come from a per-thread batch of random bytes that is
 * drawn again when it is spent or after a fork.
 */
#include "rpc/RtcSeal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "base/Base64.h"

namespace hyfs {

namespace {

// Salt and iteration count for the PBKDF2 call in the TRtcSealKey constructor. Changing either one
// derives other key bytes from the same key text, so both ends must use the same values.
constexpr char kSalt[] = "hyfs-rpc-v1";
constexpr int kIterations = 10000;
// The EVP update calls take an int length.
constexpr size_t kMaxUpdate = size_t{1} << 30;

// Lets a unique_ptr free a context on every exit path, including a throw between creating and
// finishing a message.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* aCtx) const { EVP_CIPHER_CTX_free(aCtx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Deleter for the cipher object that EVP_CIPHER_fetch hands out, which the caller has to free.
struct CipherFree {
  void operator()(EVP_CIPHER* aCipher) const { EVP_CIPHER_free(aCipher); }
};

// Fetched once: an init with the legacy EVP_aes_256_gcm() object looks the
// implementation up again on every call.
const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is built once and thread-safely. A fetch that returns null is not
  // tried again: the static keeps null, and every call throws below.
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) throw ERtcSealError("AES-256-GCM is not available from OpenSSL");
  return cipher.get();
}

// Turns an allocation failure into ERtcSealError, so callers never get a null context.
CipherCtx NewContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ERtcSealError("Cannot create a cipher context");
  return ctx;
}

// A null output buffer makes OpenSSL take these bytes as associated data only, and nothing is
// written. Empty associated data skips the loop. AAD must be added after the init and before any
// Crypt call on the same message.
void AddAad(EVP_CIPHER_CTX* aCtx, std::string_view aAad, bool aEncrypt) {
  const auto* aad = reinterpret_cast<const unsigned char*>(aAad.data());
  for (size_t done = 0; done < aAad.size();) {
    // Chunks keep the int length in range. For example, 2^30 + 5 bytes go in as one update of 2^30
    // bytes and then one of 5.
    const int n = static_cast<int>(std::min(aAad.size() - done, kMaxUpdate));
    int outLen = 0;
    const int ok = aEncrypt ? EVP_EncryptUpdate(aCtx, nullptr, &outLen, aad + done, n)
                            : EVP_DecryptUpdate(aCtx, nullptr, &outLen, aad + done, n);
    if (ok != 1) throw ERtcSealError("Cannot add the associated data");
    done += static_cast<size_t>(n);
  }
}

// GCM is a stream mode: each update writes exactly as many bytes as it reads.
void Crypt(EVP_CIPHER_CTX* aCtx, const uint8_t* aIn, size_t aSize, uint8_t* aOut, bool aEncrypt) {
  // Offsets advance by the same n in input and output, so aIn == aOut works: each chunk is read
  // before its bytes are overwritten.
  for (size_t done = 0; done < aSize;) {
    const int n = static_cast<int>(std::min(aSize - done, kMaxUpdate));
    int outLen = 0;
    const int ok = aEncrypt ? EVP_EncryptUpdate(aCtx, aOut + done, &outLen, aIn + done, n)
                            : EVP_DecryptUpdate(aCtx, aOut + done, &outLen, aIn + done, n);
    // An outLen other than n would leave the output misaligned with the input, so it is treated as
    // a failure too.
    if (ok != 1 || outLen != n) throw ERtcSealError("The cipher failed");
    done += static_cast<size_t>(n);
  }
}

// Each field adds a NUL, the name, "=" and the value. For example, ("a","1") after "req\0/p" gives
// "req\0/p\0a=1". RtcPickFields rejects NUL inside values, so one field list cannot produce the
// bytes of another.
void AppendFields(std::string& aAad, const TRtcSealedFields& aFields) {
  for (const auto& [name, value] : aFields) {
    aAad.push_back('\0');
    aAad.append(name);
    aAad.push_back('=');
    aAad.append(value);
  }
}

// Starts a message on aCtx: with aCipher and aKey, or, both null, with the
// cipher and key schedule aCtx already has.
void InitGcm(EVP_CIPHER_CTX* aCtx, const EVP_CIPHER* aCipher, const uint8_t* aKey, const uint8_t* aNonce,
             std::string_view aAad, bool aEncrypt) {
  // The cipher's default IV length is the 12 bytes GCM is made for.
  const int started = aEncrypt ? EVP_EncryptInit_ex2(aCtx, aCipher, aKey, aNonce, nullptr)
                               : EVP_DecryptInit_ex2(aCtx, aCipher, aKey, aNonce, nullptr);
  // Only after a successful init may associated data be added. Any throw here leaves the context
  // half set up, which StartThreadGcm's serial reset accounts for.
  if (started != 1) throw ERtcSealError("Cannot start the cipher");
  AddAad(aCtx, aAad, aEncrypt);
}

// A context of its own, not the thread's shared one. TRtcPieceCipher uses it because its messages
// span several calls that may interleave with other seals on the same thread.
CipherCtx StartGcm(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aNonce, bool aEncrypt) {
  CipherCtx ctx = NewContext();
  InitGcm(ctx.get(), Aes256Gcm(), aKey.Bytes().data(), aNonce, aAad, aEncrypt);
  return ctx;
}

// The tag is only valid after the final step, so the order of the two calls matters.
void FinishEncrypt(EVP_CIPHER_CTX* aCtx, uint8_t* aTag) {
  int outLen = 0;
  // GCM's final step writes nothing; the buffer only has to be valid.
  uint8_t none[kRtcTagSize];
  if (EVP_EncryptFinal_ex(aCtx, none, &outLen) != 1 || outLen != 0 ||
      EVP_CIPHER_CTX_ctrl(aCtx, EVP_CTRL_AEAD_GET_TAG, kRtcTagSize, aTag) != 1) {
    throw ERtcSealError("Cannot finish the cipher");
  }
}

// A thread's context for whole-message operations in one direction, kept
// with the key it was set up for: the next message under the same key sets
// only its nonce, without expanding the key again.
struct TThreadGcm {
  // Created on first use and then kept for the thread's lifetime.
  CipherCtx Context;
  uint64_t KeySerial = 0;  // TRtcSealKey::Serial; 0: none
};

// Slot 1 holds the thread's encrypting context and slot 0 its decrypting one. Keeping them apart
// means an open never costs the next seal its key schedule, and the other way round.
EVP_CIPHER_CTX* StartThreadGcm(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aNonce, bool aEncrypt) {
  thread_local TThreadGcm directions[2];
  TThreadGcm& own = directions[aEncrypt ? 1 : 0];
  if (!own.Context) own.Context = NewContext();
  const bool sameKey = own.KeySerial == aKey.Serial();
  // If InitGcm throws, the serial stays 0. The next message then does a full init with cipher and
  // key instead of trusting a context left half set up.
  own.KeySerial = 0;  // until the start below succeeded
  // When sameKey holds, null cipher and key keep the expanded key and reset only the nonce and the
  // GHASH state.
  InitGcm(own.Context.get(), sameKey ? nullptr : Aes256Gcm(), sameKey ? nullptr : aKey.Bytes().data(), aNonce, aAad,
          aEncrypt);
  own.KeySerial = aKey.Serial();
  return own.Context.get();
}

// GCM over aSize bytes from aIn to aOut (the same buffer, or apart), the
// nonce and tag apart.
void Gcm(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aNonce, const uint8_t* aIn, uint8_t* aOut,
         size_t aSize, uint8_t* aTag, bool aEncrypt) {
  // The context is the thread's shared one, so this whole function must run before anything else
  // on the thread starts another message in the same direction.
  EVP_CIPHER_CTX* const context = StartThreadGcm(aKey, aAad, aNonce, aEncrypt);
  Crypt(context, aIn, aSize, aOut, aEncrypt);
  if (aEncrypt) {
    FinishEncrypt(context, aTag);
    return;
  }
  int outLen = 0;
  uint8_t none[kRtcTagSize];
  // The expected tag must be set before the final step, which compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kRtcTagSize, aTag) != 1) {
    throw ERtcSealError("Cannot set the tag");
  }
  if (EVP_DecryptFinal_ex(context, none, &outLen) != 1) {
    // Whatever the bytes hold now came from bytes nobody vouched for.
    OPENSSL_cleanse(aOut, aSize);
    throw ERtcSealError(
        "The body does not authenticate (wrong key, altered bytes, or a body "
        "meant for another path, session or call)");
  }
}

// Byte i gets bits 8i to 8i+7. For example, 0x0102 is written as 02 01 00 00 00 00 00 00.
void PutLittleEndian(uint64_t aValue, uint8_t* aOut) {
  for (int i = 0; i < 8; ++i) aOut[i] = static_cast<uint8_t>(aValue >> (8 * i));
}

// The inverse of PutLittleEndian: byte i is shifted back to bits 8i to 8i+7 and ORed in.
uint64_t GetLittleEndian(const uint8_t* aIn) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{aIn[i]} << (8 * i);
  return value;
}

// Time (8 bytes) plus Sequence (8 bytes), ahead of the session ID's bytes.
constexpr size_t kStampFixedSize = 16;
constexpr size_t kMaxSessionIDSize = 64;
// The size of the largest sealed stamp, 12 + 16 + 16 + 64 = 108 bytes, so stamps fit in fixed
// stack buffers.
constexpr size_t kMaxSealedStampSize = kRtcSealOverhead + kStampFixedSize + kMaxSessionIDSize;

}  // namespace

TRtcSealKey::TRtcSealKey(std::string_view aKeyText) {
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1, so 0 stays free to mean "no key" in TThreadGcm. Relaxed order is enough
  // because only uniqueness matters, not ordering with other memory.
  FSerial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  // PKCS5_PBKDF2_HMAC wants a non-null password even when it is empty.
  const char* text = aKeyText.empty() ? "" : aKeyText.data();
  // The size check comes first so that the cast to int cannot wrap. PBKDF2 writes all FKey.size()
  // bytes.
  if (aKeyText.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(text, static_cast<int>(aKeyText.size()), reinterpret_cast<const unsigned char*>(kSalt),
                        sizeof(kSalt) - 1, kIterations, EVP_sha256(), static_cast<int>(FKey.size()),
                        FKey.data()) != 1) {
    throw ERtcSealError("Cannot derive the channel key");
  }
}

// OPENSSL_cleanse is used rather than memset so the wipe is not optimised away.
TRtcSealKey::~TRtcSealKey() { OPENSSL_cleanse(FKey.data(), FKey.size()); }

// Names whose header is absent are skipped, not recorded as empty. Presence therefore changes the
// associated data, just as a value does.
TRtcSealedFields RtcPickFields(const TRtcHttpHeaders& aHeaders, std::span<const std::string_view> aNames) {
  TRtcSealedFields fields;
  for (std::string_view name : aNames) {
    const std::string* value = aHeaders.Find(name);
    if (value == nullptr) continue;
    if (value->find('\0') != std::string::npos) {
      throw ERtcSealError("The header \"" + std::string(name) + "\" holds a NUL byte");
    }
    fields.emplace_back(std::string(name), *value);
  }
  return fields;
}

// For example, path "/x" with no fields gives "req\0/x".
std::string RtcRequestAad(std::string_view aPath, const TRtcSealedFields& aFields) {
  std::string aad("req");
  aad.push_back('\0');
  aad.append(aPath);
  AppendFields(aad, aFields);
  return aad;
}

// The request stamp's 12 raw nonce bytes are included, so an answer opens only against the request
// it answers.
std::string RtcResponseAad(std::string_view aPath, const TRtcNonce& aRequestNonce, const TRtcSealedFields& aFields) {
  std::string aad("resp");
  aad.push_back('\0');
  aad.append(aPath);
  aad.push_back('\0');
  aad.append(reinterpret_cast<const char*>(aRequestNonce.data()), aRequestNonce.size());
  AppendFields(aad, aFields);
  return aad;
}

// Binds a body to the one stamp nonce it travels with.
std::string RtcBodyAad(const TRtcNonce& aStampNonce) {
  std::string aad("body");
  aad.push_back('\0');
  aad.append(reinterpret_cast<const char*>(aStampNonce.data()), aStampNonce.size());
  return aad;
}

namespace {

// Bumped in a child process right after fork(): the random bytes a thread
// had drawn before it are then its parent's too, and are dropped.
std::atomic<uint64_t> gForks{0};

// Runs in the child only, registered as the atfork child handler. It only bumps an atomic, which
// is all a handler there should do.
void CountFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

// Random bytes for the nonces of one thread, drawn from the thread's own
// generator a batch at a time: RAND_bytes takes a process-wide lock on every
// call to look the generator up, and each draw asks the system for the
// process ID to notice a fork; a batch pays both once for many nonces.
// Every byte is handed out once.
class TNonceBatch {
 public:
  // The static makes the registration happen once per process, however many threads build a batch.
  // A failure to register is kept and rethrown for every later batch.
  TNonceBatch() {
    static const int registered = pthread_atfork(nullptr, nullptr, CountFork);
    if (registered != 0) throw ERtcSealError("Cannot watch for fork() to keep nonces apart");
  }
  ~TNonceBatch() { OPENSSL_cleanse(FBytes.data(), FBytes.size()); }

  // Draws again when every byte has been handed out, or when a fork happened since the last draw.
  // In the fork case the unused bytes are shared with the parent and would repeat its nonces.
  void Take(uint8_t* aOut) {
    const uint64_t forks = gForks.load(std::memory_order_relaxed);
    if (FUsed == FBytes.size() || forks != FForks) {
      EVP_RAND_CTX* generator = RAND_get0_public(nullptr);
      // Strength 0 and no prediction resistance or extra input: the generator's own defaults
      // apply.
      if (generator == nullptr || EVP_RAND_generate(generator, FBytes.data(), FBytes.size(), 0, 0, nullptr, 0) != 1) {
        throw ERtcSealError("OpenSSL has no random bytes for a nonce");
      }
      FUsed = 0;
      FForks = forks;
    }
    std::memcpy(aOut, FBytes.data() + FUsed, kRtcNonceSize);
    // Handed-out bytes are wiped at once, so no nonce stays readable in the batch.
    OPENSSL_cleanse(FBytes.data() + FUsed, kRtcNonceSize);
    FUsed += kRtcNonceSize;
  }

 private:
  // Room for 32 nonces, 384 bytes, per draw.
  std::array<uint8_t, 32 * kRtcNonceSize> FBytes{};
  // Starting full forces a draw on the very first Take.
  size_t FUsed = FBytes.size();
  uint64_t FForks = 0;
};

}  // namespace

// thread_local gives each thread its own batch, so Take needs no lock.
TRtcNonce RtcNewNonce() {
  thread_local TNonceBatch batch;
  TRtcNonce nonce;
  batch.Take(nonce.data());
  return nonce;
}

RtcByteArray RtcSealWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                              const uint8_t* aData, size_t aSize) {
  // Layout: 12 nonce bytes, aSize cipher bytes, 16 tag bytes. For example, aSize 100 gives 128
  // bytes.
  RtcByteArray sealed(kRtcNonceSize + aSize + kRtcTagSize);
  std::memcpy(sealed.data(), aNonce.data(), kRtcNonceSize);
  uint8_t* text = sealed.data() + kRtcNonceSize;
  // The tag is written straight after the cipher text, closing the layout.
  Gcm(aKey, aAad, aNonce.data(), aData, text, aSize, text + aSize, true);
  return sealed;
}

RtcByteArray RtcSeal(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aData, size_t aSize) {
  return RtcSealWithNonce(aKey, aAad, RtcNewNonce(), aData, aSize);
}

RtcByteArray RtcSealPiecesWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                                    TRtcPieces aPieces) {
  // Pieces may be empty; they add nothing to the size or the stream.
  size_t size = 0;
  for (const auto& piece : aPieces) size += piece.size();
  RtcByteArray sealed(kRtcNonceSize + size + kRtcTagSize);
  std::memcpy(sealed.data(), aNonce.data(), kRtcNonceSize);
  uint8_t* text = sealed.data() + kRtcNonceSize;
  // Uses the thread's shared context, like Gcm. The loop through FinishEncrypt must complete
  // before anything else on the thread seals.
  EVP_CIPHER_CTX* const context = StartThreadGcm(aKey, aAad, aNonce.data(), true);
  for (const auto& piece : aPieces) {
    // Each piece continues the same GCM stream at text, so the result matches one Crypt over the
    // pieces laid end to end.
    Crypt(context, piece.data(), piece.size(), text, true);
    text += piece.size();
  }
  FinishEncrypt(context, text);
  return sealed;
}

RtcByteArray RtcSealPieces(const TRtcSealKey& aKey, std::string_view aAad, TRtcPieces aPieces) {
  return RtcSealPiecesWithNonce(aKey, aAad, RtcNewNonce(), aPieces);
}

std::span<uint8_t> RtcOpenInPlace(const TRtcSealKey& aKey, std::string_view aAad, RtcByteArray& aSealed) {
  const size_t size = aSealed.size();
  // Checked before any pointer arithmetic. Exactly 28 bytes opens to an empty body.
  if (size < kRtcSealOverhead) {
    throw ERtcSealError("The sealed body is too short: " + std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                        ", at least " + std::to_string(kRtcSealOverhead));
  }
  const size_t textSize = size - kRtcSealOverhead;
  uint8_t* text = aSealed.data() + kRtcNonceSize;
  // The nonce is the buffer's first 12 bytes and the tag its last 16. The cipher text is
  // deciphered over itself; for example, 40 bytes give 12 plain bytes at offset 12.
  Gcm(aKey, aAad, aSealed.data(), text, text, textSize, text + textSize, false);
  return {text, textSize};
}

RtcByteArray RtcOpen(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aSealed, size_t aSize) {
  if (aSize < kRtcSealOverhead) {
    throw ERtcSealError("The sealed body is too short: " + std::to_string(aSize) + (aSize == 1 ? " byte" : " bytes") +
                        ", at least " + std::to_string(kRtcSealOverhead));
  }
  const size_t textSize = aSize - kRtcSealOverhead;
  RtcByteArray plain(textSize);
  // SET_TAG takes a non-const buffer.
  uint8_t tag[kRtcTagSize];
  // The tag is copied out because aSealed is const.
  std::memcpy(tag, aSealed + kRtcNonceSize + textSize, kRtcTagSize);
  Gcm(aKey, aAad, aSealed, aSealed + kRtcNonceSize, plain.data(), textSize, tag, false);
  return plain;
}

TRtcTag RtcEncryptBytes(RtcByteArray& aData, const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce) {
  TRtcTag tag;
  // Enciphered in place. The tag is returned apart from the bytes rather than appended to them.
  Gcm(aKey, aAad, aNonce.data(), aData.data(), aData.data(), aData.size(), tag.data(), true);
  return tag;
}

void RtcDecryptBytes(RtcByteArray& aData, const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce,
                     const TRtcTag& aTag) {
  // Works on a copy, so the caller's aTag can stay const.
  TRtcTag tag = aTag;
  Gcm(aKey, aAad, aNonce.data(), aData.data(), aData.data(), aData.size(), tag.data(), false);
}

// Defined here so the header needs no OpenSSL types.
struct TRtcPieceCipher::TContext {
  CipherCtx Ctx;
};

// Key, nonce and associated data are set up once; Update and Finish only continue the same stream.
TRtcPieceCipher::TRtcPieceCipher(const TRtcSealKey& aKey, std::string_view aAad, const TRtcNonce& aNonce)
    : FContext(std::make_unique<TContext>(TContext{StartGcm(aKey, aAad, aNonce.data(), true)})) {}

TRtcPieceCipher::~TRtcPieceCipher() = default;

// Calls may be any size. The tag equals that of one call over all bytes.
void TRtcPieceCipher::Update(const uint8_t* aIn, uint8_t* aOut, size_t aSize) {
  Crypt(FContext->Ctx.get(), aIn, aSize, aOut, true);
}

// Finishing a second time, or updating after Finish, is not provided for.
TRtcTag TRtcPieceCipher::Finish() {
  TRtcTag tag;
  FinishEncrypt(FContext->Ctx.get(), tag.data());
  return tag;
}

std::string RtcSealStampWithNonce(const TRtcSealKey& aKey, std::string_view aAad, const TRtcStamp& aStamp,
                                  const TRtcNonce& aNonce) {
  // The check keeps plainSize within the stack buffer below.
  if (aStamp.SessionID.size() > kMaxSessionIDSize) throw ERtcSealError("The session ID is too long");
  // nonce || GCM(time, sequence, session ID) || tag, built on the stack.
  uint8_t sealed[kMaxSealedStampSize];
  const size_t plainSize = kStampFixedSize + aStamp.SessionID.size();
  uint8_t* const text = sealed + kRtcNonceSize;
  // The signed time is stored by its two's-complement bits, and RtcOpenStamp casts back, so
  // negative times round-trip.
  PutLittleEndian(static_cast<uint64_t>(aStamp.Time), text);
  PutLittleEndian(aStamp.Sequence, text + 8);
  std::memcpy(text + kStampFixedSize, aStamp.SessionID.data(), aStamp.SessionID.size());
  std::memcpy(sealed, aNonce.data(), kRtcNonceSize);
  // Sealed in place over the plain stamp, with the tag written right after it.
  Gcm(aKey, aAad, aNonce.data(), text, text, plainSize, text + plainSize, true);
  const size_t sealedSize = kRtcSealOverhead + plainSize;
  // Sized from the sealed length, then filled by Base64EncodeTo.
  std::string header(Base64EncodedSize(sealedSize), '\0');
  Base64EncodeTo(sealed, sealedSize, header.data());
  return header;
}

std::string RtcSealStamp(const TRtcSealKey& aKey, std::string_view aAad, const TRtcStamp& aStamp, TRtcNonce& aNonce) {
  aNonce = RtcNewNonce();
  return RtcSealStampWithNonce(aKey, aAad, aStamp, aNonce);
}

TRtcStamp RtcOpenStamp(const TRtcSealKey& aKey, std::string_view aAad, std::string_view aHeader, TRtcNonce& aNonce) {
  constexpr size_t kMaxHeader = Base64EncodedSize(kMaxSealedStampSize);
  // Both bounds are checked before decoding, so the stack buffer is always large enough.
  if (aHeader.empty()) throw ERtcSealError("The request has no \"seal\" header");
  if (aHeader.size() > kMaxHeader) throw ERtcSealError("The \"seal\" header is too long");
  // Sized for the longest accepted header.
  uint8_t sealed[Base64DecodedMaxSize(kMaxHeader)];
  size_t size = 0;
  try {
    size = Base64DecodeTo(aHeader, sealed);
  } catch (const Exception&) {
    throw ERtcSealError("The \"seal\" header is not Base64");
  }
  // 44 bytes at least: 28 of overhead plus 16 for Time and Sequence. The session ID may be empty.
  if (size < kRtcSealOverhead + kStampFixedSize) {
    throw ERtcSealError("The \"seal\" header is too short: " + std::to_string(size) + " bytes, at least " +
                        std::to_string(kRtcSealOverhead + kStampFixedSize));
  }
  // Opened where it lies: the plain stamp replaces its cipher text.
  const size_t plainSize = size - kRtcSealOverhead;
  uint8_t* const plain = sealed + kRtcNonceSize;
  Gcm(aKey, aAad, sealed, plain, plain, plainSize, plain + plainSize, false);
  // The nonce is copied only after the tag checked out, so a failed open leaves aNonce as it was.
  std::memcpy(aNonce.data(), sealed, kRtcNonceSize);
  TRtcStamp stamp;
  stamp.Time = static_cast<int64_t>(GetLittleEndian(plain));
  stamp.Sequence = GetLittleEndian(plain + 8);
  stamp.SessionID.assign(reinterpret_cast<const char*>(plain) + kStampFixedSize, plainSize - kStampFixedSize);
  return stamp;
}

// For example, byte 0xA5 becomes "a5". High nibble first.
std::string RtcHexText(const uint8_t* aBytes, size_t aSize) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(aSize * 2);
  for (size_t i = 0; i < aSize; ++i) {
    text.push_back(kDigits[aBytes[i] >> 4]);
    text.push_back(kDigits[aBytes[i] & 15]);
  }
  return text;
}

// A bad digit returns false after aBytes[0..i-1] have already been written.
bool RtcFromHexText(std::string_view aText, uint8_t* aBytes, size_t aSize) {
  if (aText.size() != aSize * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < aSize; ++i) {
    const int high = digit(aText[2 * i]);
    const int low = digit(aText[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    aBytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace hyfs
