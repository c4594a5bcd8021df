#include "service/storage/HashingAlg.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/AsciiText.h"
#include "base/ByteArray.h"
#include "base/Exceptions.h"

namespace hyfs {

namespace {

struct TMdFree {
  void operator()(EVP_MD_CTX* aContext) const { EVP_MD_CTX_free(aContext); }
};
using TMdContext = std::unique_ptr<EVP_MD_CTX, TMdFree>;

[[noreturn]] void DigestFailed(const char* aWhat) {
  char reason[256] = "unknown reason";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
  ERR_clear_error();
  throw Exception(std::string("Digest failed: ") + aWhat + ": " + reason);
}

// Fetched once per process: an implicit fetch on every EVP_DigestInit costs a
// provider look-up per part.
const EVP_MD* Algorithm(EDigestAlgorithm aAlgorithm) {
  static const EVP_MD* const kMD5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const kSHA1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const kSHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = aAlgorithm == EDigestAlgorithm::daMD5    ? kMD5
                     : aAlgorithm == EDigestAlgorithm::daSHA1 ? kSHA1
                                                              : kSHA256;
  if (md == nullptr) DigestFailed("the algorithm is not available");
  return md;
}

TMdContext Begin(EDigestAlgorithm aAlgorithm) {
  TMdContext context(EVP_MD_CTX_new());
  if (!context) DigestFailed("no context");
  if (EVP_DigestInit_ex2(context.get(), Algorithm(aAlgorithm), nullptr) != 1) DigestFailed("init");
  return context;
}

void Update(EVP_MD_CTX* aContext, const void* aData, size_t aSize) {
  if (aSize > 0 && EVP_DigestUpdate(aContext, aData, aSize) != 1) DigestFailed("update");
}

std::string Finish(EVP_MD_CTX* aContext) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(aContext, digest, &size) != 1) DigestFailed("final");
  static const char kHex[] = "0123456789ABCDEF";
  std::string text(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

bool Selects(EHashMethod aMethod, EDigestAlgorithm& aAlgorithm) {
  switch (aMethod) {
    case EHM_MD5:
      aAlgorithm = EDigestAlgorithm::daMD5;
      return true;
    case EHM_SHA1:
      aAlgorithm = EDigestAlgorithm::daSHA1;
      return true;
    case EHM_SHA256:
      aAlgorithm = EDigestAlgorithm::daSHA256;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string TDigestHash::Hash(EDigestAlgorithm aAlgorithm, TStream& aStream, int64_t aSize, bool aLeavePosition) {
  const int64_t start = aStream.Position();
  try {
    TMdContext context = Begin(aAlgorithm);
    int64_t left = aSize >= 0 ? aSize : aStream.Size() - start;
    if (left > 0) {
      RtcByteArray buffer(static_cast<size_t>(std::min<int64_t>(left, kHashReadBuffer)));
      // Chunks of at most kHashChunkSize, each read through the buffer; a
      // chunk that comes back short means the stream has ended.
      bool ended = false;
      while (left > 0 && !ended) {
        int64_t chunk = std::min(left, kHashChunkSize);
        left -= chunk;
        while (chunk > 0) {
          const int64_t want = std::min<int64_t>(chunk, static_cast<int64_t>(buffer.size()));
          const int64_t got = aStream.Read(buffer.data(), want);
          Update(context.get(), buffer.data(), static_cast<size_t>(got));
          chunk -= got;
          if (got < want) {
            ended = true;
            break;
          }
        }
      }
    }
    std::string text = Finish(context.get());
    if (!aLeavePosition) aStream.Seek(start, ESeekOrigin::soBeginning);
    return text;
  } catch (...) {
    if (!aLeavePosition) aStream.Seek(start, ESeekOrigin::soBeginning);
    throw;
  }
}

std::string TDigestHash::Hash(EDigestAlgorithm aAlgorithm, const void* aData, size_t aSize) {
  TMdContext context = Begin(aAlgorithm);
  Update(context.get(), aData, aSize);
  return Finish(context.get());
}

std::string HashStream(EHashMethod aMethod, TStream& aStream, int64_t aSize, bool aLeavePosition) {
  EDigestAlgorithm algorithm;
  if (!Selects(aMethod, algorithm)) return std::string();
  return TDigestHash::Hash(algorithm, aStream, aSize, aLeavePosition);
}

std::string HashBytes(EHashMethod aMethod, const void* aData, size_t aSize) {
  EDigestAlgorithm algorithm;
  if (!Selects(aMethod, algorithm)) return std::string();
  return TDigestHash::Hash(algorithm, aData, aSize);
}

struct TPieceHash::TContext {
  TMdContext Context;
};

TPieceHash::TPieceHash(EHashMethod aMethod) {
  EDigestAlgorithm algorithm;
  if (Selects(aMethod, algorithm)) FContext = std::make_unique<TContext>(TContext{Begin(algorithm)});
}

TPieceHash::~TPieceHash() = default;

void TPieceHash::Update(const void* aData, size_t aSize) {
  if (FContext) hyfs::Update(FContext->Context.get(), aData, aSize);
}

std::string TPieceHash::Finish() { return FContext ? hyfs::Finish(FContext->Context.get()) : std::string(); }

bool SameHash(const std::string& a, const std::string& b) { return SameTextAscii(a, b); }

}  // namespace hyfs
