#include "protocol/TransferCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/Exceptions.h"
#include "settings/ServiceKeys.h"

namespace hyfs {

namespace {

constexpr int kKeyIterations = 2048;

}  // namespace

std::array<uint8_t, 32> DeriveTransferKey(std::string_view aKeyText) {
  std::array<uint8_t, 32> key{};
  static const unsigned char kNoSalt[1] = {0};
  if (PKCS5_PBKDF2_HMAC(aKeyText.data(), static_cast<int>(aKeyText.size()), kNoSalt, 0, kKeyIterations, EVP_sha1(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw Exception("The transfer key cannot be derived");
  }
  return key;
}

class TCtrCipher {
 public:
  TCtrCipher(const std::array<uint8_t, 32>& aKey, const TCounterBlock& aIV) : FIV(aIV) {
    FCtx = EVP_CIPHER_CTX_new();
    if (FCtx == nullptr || EVP_EncryptInit_ex(FCtx, EVP_aes_256_ctr(), nullptr, aKey.data(), FIV.data()) != 1) {
      EVP_CIPHER_CTX_free(FCtx);
      throw Exception("The transfer cipher cannot be made");
    }
  }
  ~TCtrCipher() { EVP_CIPHER_CTX_free(FCtx); }
  TCtrCipher(const TCtrCipher&) = delete;
  TCtrCipher& operator=(const TCtrCipher&) = delete;

  // Back to the first counter block, with no keystream bytes left over.
  void Restart() {
    if (EVP_EncryptInit_ex(FCtx, nullptr, nullptr, nullptr, FIV.data()) != 1)
      throw Exception("The transfer cipher cannot be restarted");
  }

  // Continues the keystream over aSize bytes in place.
  void Process(uint8_t* aBuffer, size_t aSize) {
    while (aSize > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(aSize, INT_MAX / 2));
      int written = 0;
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

THYFSIntercept::THYFSIntercept(const TCounterBlock& aIV) : FIV(aIV) {}

THYFSIntercept::~THYFSIntercept() { FreeKey(); }

void THYFSIntercept::StartCrypto() { SetKey(TransferKeyString()); }

void THYFSIntercept::SetKey(const std::string& aKeyStr) {
  // An all-zero first counter block until the record cipher replaces this
  // one; the key text is what no other installation shares.
  static constexpr TCounterBlock kZeroCounterBlock{};
  const TCounterBlock iv = FIV ? *FIV : kZeroCounterBlock;
  const std::array<uint8_t, 32> key = DeriveTransferKey(aKeyStr);
  // Both made before either is replaced, so a failure leaves the old key.
  auto encr = std::make_unique<TCtrCipher>(key, iv);
  auto decr = std::make_unique<TCtrCipher>(key, iv);
  FreeKey();
  FCryptoEncr = std::move(encr);
  FCryptoDecr = std::move(decr);
  FNoEncryption = false;
}

void THYFSIntercept::FreeKey() noexcept {
  FCryptoEncr.reset();
  FCryptoDecr.reset();
}

void THYFSIntercept::InitStreamTransfer(int64_t aStreamSize) {
  FStreamSize = aStreamSize;
  FPos = 0;
}

void THYFSIntercept::ResetStreamTransfer() {
  FStreamSize = -1;
  FPos = 0;
}

void THYFSIntercept::Receive(uint8_t* aBuffer, size_t aSize) {
  if (FNoEncryption || !FCryptoDecr) return;
  Process(*FCryptoDecr, aBuffer, aSize);
}

void THYFSIntercept::Send(uint8_t* aBuffer, size_t aSize) {
  if (FNoEncryption || !FCryptoEncr) return;
  Process(*FCryptoEncr, aBuffer, aSize);
}

void THYFSIntercept::Process(TCtrCipher& aCipher, uint8_t* aBuffer, size_t aSize) {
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

}  // namespace hyfs
