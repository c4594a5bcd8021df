/*
 * Derives 32-byte keys from key text with PBKDF2-HMAC-SHA1 and runs AES-256-CTR keystreams over
 * buffers in place, so the same step both encrypts and decrypts. THYFSIntercept holds one cipher
 * per direction under one counter block, either its own or ServiceKeys().TransferIV. It restarts
 * the keystream for every unit, or only at the start of a stream whose size InitStreamTransfer
 * set. HTTP bodies instead get a random counter block, carried as hex text, and a cipher made per
 * body from a key cached for the last key text.
 */
#include "foundation/TransferCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "foundation/Exceptions.h"
#include "foundation/ServiceKeys.h"

namespace hyfs {

namespace {

// Changing the round count changes every derived key, so both ends must use the same value.
constexpr int kKeyIterations = 2048;

// Answers -1 for any non-hex character, which lets RtcBodyIVFromHex reject the whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::array<uint8_t, 32> DeriveTransferKey(std::string_view aKeyText) {
  std::array<uint8_t, 32> key{};
  // The salt length passed is 0; the one-byte array only supplies a pointer.
  static const unsigned char kNoSalt[1] = {0};
  if (PKCS5_PBKDF2_HMAC(aKeyText.data(), static_cast<int>(aKeyText.size()), kNoSalt, 0, kKeyIterations,
                        EVP_sha1(), static_cast<int>(key.size()), key.data()) != 1) {
    throw Exception("The transfer key cannot be derived");
  }
  return key;
}

class TCtrCipher {
 public:
  // Both failure cases, a context that could not be made and an init that failed, go through one
  // branch that frees the context and throws.
  TCtrCipher(const std::array<uint8_t, 32>& aKey, const TCounterBlock& aIV) : FIV(aIV) {
    FCtx = EVP_CIPHER_CTX_new();
    if (FCtx == nullptr || EVP_EncryptInit_ex(FCtx, EVP_aes_256_ctr(), nullptr, aKey.data(), FIV.data()) != 1) {
      EVP_CIPHER_CTX_free(FCtx);
      throw Exception("The transfer cipher cannot be made");
    }
  }
  ~TCtrCipher() { EVP_CIPHER_CTX_free(FCtx); }
  // Not copyable, because each object owns its OpenSSL context.
  TCtrCipher(const TCtrCipher&) = delete;
  TCtrCipher& operator=(const TCtrCipher&) = delete;

  // Back to the first counter block, with no keystream bytes left over.
  void Restart() {
    // The null cipher and key keep the ones already set; only the counter block is loaded again.
    if (EVP_EncryptInit_ex(FCtx, nullptr, nullptr, nullptr, FIV.data()) != 1)
      throw Exception("The transfer cipher cannot be restarted");
  }

  // Continues the keystream over aSize bytes in place.
  void Process(uint8_t* aBuffer, size_t aSize) {
    while (aSize > 0) {
      // EVP_EncryptUpdate takes an int length, so large buffers are processed in chunks of at most
      // INT_MAX / 2 bytes.
      const int chunk = static_cast<int>(std::min<size_t>(aSize, INT_MAX / 2));
      int written = 0;
      // CTR mode has no padding, so each chunk must come out exactly as long as it went in. Any
      // other count is treated as a failure.
      if (EVP_EncryptUpdate(FCtx, aBuffer, &written, aBuffer, chunk) != 1 || written != chunk)
        throw Exception("The transfer cipher failed");
      aBuffer += chunk;
      aSize -= static_cast<size_t>(chunk);
    }
  }

 private:
  const TCounterBlock FIV;
  EVP_CIPHER_CTX* FCtx = nullptr;
};

// ---------------------------------------------------------------------------
// THYFSIntercept

THYFSIntercept::THYFSIntercept() = default;

// An explicit counter block overrides the service's TransferIV in SetKey.
THYFSIntercept::THYFSIntercept(const TCounterBlock& aIV) : FIV(aIV) {}

THYFSIntercept::~THYFSIntercept() { FreeKey(); }

void THYFSIntercept::StartCrypto() { SetKey(TransferKeyString()); }

void THYFSIntercept::SetKey(const std::string& aKeyStr) {
  // A failure in key derivation throws here, before any cipher is touched.
  const TCounterBlock iv = FIV ? *FIV : ServiceKeys().TransferIV;
  const std::array<uint8_t, 32> key = DeriveTransferKey(aKeyStr);
  // Both made before either is replaced, so a failure leaves the old key.
  auto encr = std::make_unique<TCtrCipher>(key, iv);
  auto decr = std::make_unique<TCtrCipher>(key, iv);
  FreeKey();
  FCryptoEncr = std::move(encr);
  FCryptoDecr = std::move(decr);
  // Setting a key also switches encryption on.
  FNoEncryption = false;
}

void THYFSIntercept::FreeKey() noexcept {
  FCryptoEncr.reset();
  FCryptoDecr.reset();
}

void THYFSIntercept::InitStreamTransfer(int64_t aStreamSize) {
  FStreamSize = aStreamSize;
  // From now on, Process restarts the keystream only when FPos is 0.
  FPos = 0;
}

void THYFSIntercept::ResetStreamTransfer() {
  // A stream size of -1 means no stream: every unit is processed from the first counter block.
  FStreamSize = -1;
  FPos = 0;
}

void THYFSIntercept::Receive(uint8_t* aBuffer, size_t aSize) {
  // With encryption off or no key set, the buffer passes through unchanged.
  if (FNoEncryption || !FCryptoDecr) return;
  Process(*FCryptoDecr, aBuffer, aSize);
}

void THYFSIntercept::Send(uint8_t* aBuffer, size_t aSize) {
  if (FNoEncryption || !FCryptoEncr) return;
  Process(*FCryptoEncr, aBuffer, aSize);
}

void THYFSIntercept::Process(TCtrCipher& aCipher, uint8_t* aBuffer, size_t aSize) {
  // Example: with a stream size of 100 sent as units of 60 and 40, the first unit restarts the
  // keystream. The second continues it, FPos reaches 100 and goes back to 0.
  if (FStreamSize == -1) {
    aCipher.Restart();
    aCipher.Process(aBuffer, aSize);
    return;
  }
  if (FPos == 0) aCipher.Restart();
  aCipher.Process(aBuffer, aSize);
  FPos += static_cast<int64_t>(aSize);
  // The stream is complete: a unit that still comes starts a new keystream.
  if (FPos == FStreamSize) FPos = 0;
}

// ---------------------------------------------------------------------------
// HTTP transfer bodies

TCounterBlock RtcNewBodyIV() {
  TCounterBlock iv{};
  // Each body gets a fresh random counter block, so no two bodies under one key share a keystream.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    throw Exception("No random bytes for the body counter block");
  return iv;
}

std::string RtcBodyIVToHex(const TCounterBlock& aIV) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(aIV.size() * 2);
  for (const uint8_t b : aIV) {
    // The high nibble comes first, in upper-case digits: the byte 0x3A becomes "3A".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

bool RtcBodyIVFromHex(std::string_view aText, TCounterBlock& aIV) {
  // The text must be exactly two characters per byte; either letter case is accepted. The parse
  // goes into a local block, so aIV is left unchanged on any failure.
  if (aText.size() != aIV.size() * 2) return false;
  TCounterBlock iv{};
  for (size_t i = 0; i < iv.size(); ++i) {
    const int high = HexValue(aText[2 * i]);
    const int low = HexValue(aText[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    iv[i] = static_cast<uint8_t>(high << 4 | low);
  }
  aIV = iv;
  return true;
}

namespace {

// The derived key of the last key text used: bodies come one after another
// under the same key, and the derivation costs far more than a small part.
std::array<uint8_t, 32> BodyKey(const std::string& aKey) {
  // These statics are shared by every thread. The mutex guards them, but derivation runs outside
  // it, so two threads with new text may both derive, and the last one to finish sets the cache.
  static std::mutex lock;
  static std::string lastText;
  static std::array<uint8_t, 32> lastKey{};
  static bool haveKey = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (haveKey && lastText == aKey) return lastKey;
  }
  const std::array<uint8_t, 32> key = DeriveTransferKey(aKey);
  std::lock_guard<std::mutex> guard(lock);
  lastText = aKey;
  lastKey = key;
  haveKey = true;
  return key;
}

void CryptBody(RtcByteArray& aData, const std::string& aKey, const TCounterBlock& aIV) {
  // Empty data returns before any key is derived or any cipher is made.
  if (aData.empty()) return;
  // A fresh cipher per body starts the keystream at aIV's first counter block.
  TCtrCipher cipher(BodyKey(aKey), aIV);
  cipher.Process(aData.data(), aData.size());
}

}  // namespace

// Encryption and decryption are the same CTR keystream XOR, so both call CryptBody.
void RtcEncryptBytes(RtcByteArray& aData, const std::string& aKey, const TCounterBlock& aIV) {
  CryptBody(aData, aKey, aIV);
}

void RtcDecryptBytes(RtcByteArray& aData, const std::string& aKey, const TCounterBlock& aIV) {
  CryptBody(aData, aKey, aIV);
}

}  // namespace hyfs
