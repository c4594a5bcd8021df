#include "rpc/RtcSeal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace hyfs {

namespace {

constexpr char kSalt[] = "hyfs-rpc-v1";
constexpr int kIterations = 10000;
// The EVP update calls take an int length.
constexpr size_t kMaxUpdate = size_t{1} << 30;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* aCtx) const { EVP_CIPHER_CTX_free(aCtx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* aCipher) const { EVP_CIPHER_free(aCipher); }
};

// Fetched once: an init with the legacy EVP_aes_256_gcm() object looks the
// implementation up again on every call.
const EVP_CIPHER* Aes256Gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) throw ERtcSealError("AES-256-GCM is not available from OpenSSL");
  return cipher.get();
}

CipherCtx NewContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ERtcSealError("Cannot create a cipher context");
  return ctx;
}

void AddAad(EVP_CIPHER_CTX* aCtx, std::string_view aAad, bool aEncrypt) {
  const auto* aad = reinterpret_cast<const unsigned char*>(aAad.data());
  for (size_t done = 0; done < aAad.size();) {
    const int n = static_cast<int>(std::min(aAad.size() - done, kMaxUpdate));
    int outLen = 0;
    const int ok = aEncrypt ? EVP_EncryptUpdate(aCtx, nullptr, &outLen, aad + done, n)
                            : EVP_DecryptUpdate(aCtx, nullptr, &outLen, aad + done, n);
    if (ok != 1) throw ERtcSealError("Cannot add the associated data");
    done += static_cast<size_t>(n);
  }
}

// GCM is a stream mode: each update writes exactly as many bytes as it reads.
void Crypt(EVP_CIPHER_CTX* aCtx, const uint8_t* aIn, size_t aSize, uint8_t* aOut,
           bool aEncrypt) {
  for (size_t done = 0; done < aSize;) {
    const int n = static_cast<int>(std::min(aSize - done, kMaxUpdate));
    int outLen = 0;
    const int ok = aEncrypt ? EVP_EncryptUpdate(aCtx, aOut + done, &outLen, aIn + done, n)
                            : EVP_DecryptUpdate(aCtx, aOut + done, &outLen, aIn + done, n);
    if (ok != 1 || outLen != n) throw ERtcSealError("The cipher failed");
    done += static_cast<size_t>(n);
  }
}

std::string JoinAad(std::string_view aDirection, std::string_view aPath, std::string_view aSid,
                    size_t aExtra) {
  std::string aad;
  aad.reserve(aDirection.size() + aPath.size() + aSid.size() + 2 + aExtra);
  aad.append(aDirection);
  aad.push_back('\0');
  aad.append(aPath);
  aad.push_back('\0');
  aad.append(aSid);
  return aad;
}

}  // namespace

TRtcSealKey::TRtcSealKey(std::string_view aKeyText) {
  // PKCS5_PBKDF2_HMAC wants a non-null password even when it is empty.
  const char* text = aKeyText.empty() ? "" : aKeyText.data();
  if (aKeyText.size() > INT_MAX ||
      PKCS5_PBKDF2_HMAC(text, static_cast<int>(aKeyText.size()),
                        reinterpret_cast<const unsigned char*>(kSalt), sizeof(kSalt) - 1,
                        kIterations, EVP_sha256(), static_cast<int>(FKey.size()),
                        FKey.data()) != 1) {
    throw ERtcSealError("Cannot derive the channel key");
  }
}

TRtcSealKey::~TRtcSealKey() { OPENSSL_cleanse(FKey.data(), FKey.size()); }

std::string RtcRequestAad(std::string_view aPath, std::string_view aSid) {
  return JoinAad("req", aPath, aSid, 0);
}

std::string RtcResponseAad(std::string_view aPath, std::string_view aSid,
                           const uint8_t (&aRequestNonce)[kRtcNonceSize]) {
  std::string aad = JoinAad("resp", aPath, aSid, 1 + kRtcNonceSize);
  aad.push_back('\0');
  aad.append(reinterpret_cast<const char*>(aRequestNonce), kRtcNonceSize);
  return aad;
}

RtcByteArray RtcSealWithNonce(const TRtcSealKey& aKey, std::string_view aAad,
                              const uint8_t (&aNonce)[kRtcNonceSize], const uint8_t* aData,
                              size_t aSize) {
  RtcByteArray sealed(kRtcNonceSize + aSize + kRtcTagSize);
  std::memcpy(sealed.data(), aNonce, kRtcNonceSize);

  CipherCtx ctx = NewContext();
  // The cipher's default IV length is the 12 bytes GCM is made for.
  if (EVP_EncryptInit_ex2(ctx.get(), Aes256Gcm(), aKey.Bytes().data(), sealed.data(),
                          nullptr) != 1) {
    throw ERtcSealError("Cannot start the cipher");
  }
  AddAad(ctx.get(), aAad, true);
  uint8_t* cipherText = sealed.data() + kRtcNonceSize;
  Crypt(ctx.get(), aData, aSize, cipherText, true);
  int outLen = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipherText + aSize, &outLen) != 1 || outLen != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kRtcTagSize,
                          cipherText + aSize) != 1) {
    throw ERtcSealError("Cannot finish the cipher");
  }
  return sealed;
}

RtcByteArray RtcSeal(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aData,
                     size_t aSize) {
  uint8_t nonce[kRtcNonceSize];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
    throw ERtcSealError("OpenSSL has no random bytes for a nonce");
  }
  return RtcSealWithNonce(aKey, aAad, nonce, aData, aSize);
}

RtcByteArray RtcOpen(const TRtcSealKey& aKey, std::string_view aAad, const uint8_t* aSealed,
                     size_t aSize) {
  if (aSize < kRtcSealOverhead) {
    throw ERtcSealError("The sealed body is too short: " + std::to_string(aSize) +
                        (aSize == 1 ? " byte" : " bytes") + ", at least " +
                        std::to_string(kRtcSealOverhead));
  }
  const size_t textSize = aSize - kRtcSealOverhead;
  const uint8_t* cipherText = aSealed + kRtcNonceSize;
  // SET_TAG takes a non-const buffer.
  uint8_t tag[kRtcTagSize];
  std::memcpy(tag, cipherText + textSize, kRtcTagSize);

  CipherCtx ctx = NewContext();
  if (EVP_DecryptInit_ex2(ctx.get(), Aes256Gcm(), aKey.Bytes().data(), aSealed, nullptr) != 1) {
    throw ERtcSealError("Cannot start the cipher");
  }
  AddAad(ctx.get(), aAad, false);
  RtcByteArray plain(textSize);
  Crypt(ctx.get(), cipherText, textSize, plain.data(), false);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kRtcTagSize, tag) != 1) {
    throw ERtcSealError("Cannot set the tag");
  }
  // GCM's final step writes nothing; the buffer only has to be valid.
  uint8_t none[kRtcTagSize];
  int outLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), none, &outLen) != 1) {
    // Whatever plain holds came from bytes nobody vouched for.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw ERtcSealError("The body does not authenticate (wrong key, altered bytes, or a body "
                        "meant for another path, session or call)");
  }
  return plain;
}

}  // namespace hyfs
