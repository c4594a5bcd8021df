// The digests of the file service: MD5 (RFC 1321), SHA-1 and SHA-256
// (FIPS 180-4) of a stream range or a byte array, as upper-case hexadecimal
// text (32, 40 and 64 characters).
//
// The classes have no state and are never instantiated; every call makes and
// frees its own digest context, so any thread may call them at any time.
// Streams are read in pieces of at most kHashReadBuffer bytes and never held
// in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ByteArray.h"
#include "protocol/HYFSCommon.h"
#include "service/storage/FileStreams.h"

namespace hyfs {

// Streams are fed to the digest in chunks of at most this many bytes...
constexpr int64_t kHashChunkSize = 104857600;
// ...each read through a buffer of this size.
constexpr size_t kHashReadBuffer = 1048576;

enum class EDigestAlgorithm { daMD5, daSHA1, daSHA256 };

// The shared implementation of the three classes below.
class TDigestHash {
 public:
  TDigestHash() = delete;

  // Digest of the next aSize bytes of aStream, or of the bytes from the
  // position to the end when aSize is negative. A stream that ends early
  // contributes the bytes it yields. With aLeavePosition false the position
  // on entry is restored, also when the digest raises; errors pass on.
  static std::string Hash(EDigestAlgorithm aAlgorithm, TStream& aStream, int64_t aSize, bool aLeavePosition);
  static std::string Hash(EDigestAlgorithm aAlgorithm, const void* aData, size_t aSize);
};

class TMD5Hash {
 public:
  TMD5Hash() = delete;
  static std::string Hash(TStream& aStream, int64_t aSize, bool aLeavePosition) {
    return TDigestHash::Hash(EDigestAlgorithm::daMD5, aStream, aSize, aLeavePosition);
  }
  static std::string Hash(const RtcByteArray& aData) {
    return TDigestHash::Hash(EDigestAlgorithm::daMD5, aData.data(), aData.size());
  }
};

class TSHA1Hash {
 public:
  TSHA1Hash() = delete;
  static std::string Hash(TStream& aStream, int64_t aSize, bool aLeavePosition) {
    return TDigestHash::Hash(EDigestAlgorithm::daSHA1, aStream, aSize, aLeavePosition);
  }
  static std::string Hash(const RtcByteArray& aData) {
    return TDigestHash::Hash(EDigestAlgorithm::daSHA1, aData.data(), aData.size());
  }
};

class TSHA256Hash {
 public:
  TSHA256Hash() = delete;
  static std::string Hash(TStream& aStream, int64_t aSize, bool aLeavePosition) {
    return TDigestHash::Hash(EDigestAlgorithm::daSHA256, aStream, aSize, aLeavePosition);
  }
  static std::string Hash(const RtcByteArray& aData) {
    return TDigestHash::Hash(EDigestAlgorithm::daSHA256, aData.data(), aData.size());
  }
};

// The digest that aMethod selects (EHM_MD5, EHM_SHA1, EHM_SHA256) through
// the classes above; empty text for every other method.
std::string HashStream(EHashMethod aMethod, TStream& aStream, int64_t aSize, bool aLeavePosition);
std::string HashBytes(EHashMethod aMethod, const void* aData, size_t aSize);

// The digest aMethod selects, fed piece by piece: a part is hashed while each
// piece just read is still in the cache. Finish answers the same text as
// HashBytes over all the pieces in order; empty for a method without a
// digest. One thread at a time; Finish once.
class TPieceHash {
 public:
  explicit TPieceHash(EHashMethod aMethod);
  ~TPieceHash();
  TPieceHash(const TPieceHash&) = delete;
  TPieceHash& operator=(const TPieceHash&) = delete;
  void Update(const void* aData, size_t aSize);
  std::string Finish();

 private:
  struct TContext;
  std::unique_ptr<TContext> FContext;  // null: no digest
};

// Digest texts compared without regard to the case of ASCII letters.
bool SameHash(const std::string& a, const std::string& b);

}  // namespace hyfs
