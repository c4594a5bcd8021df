#include "rpc/RtcSeal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace hyfs {
namespace {

std::string Hex(const uint8_t* aData, size_t aSize) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < aSize; ++i) {
    text.push_back(kDigits[aData[i] >> 4]);
    text.push_back(kDigits[aData[i] & 15]);
  }
  return text;
}
std::string Hex(const RtcByteArray& aBytes) { return Hex(aBytes.data(), aBytes.size()); }
std::string Hex(std::string_view aText) {
  return Hex(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

RtcByteArray FromHex(std::string_view aHex) {
  RtcByteArray bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

RtcByteArray Noise(size_t aSize, uint32_t aSeed) {
  std::mt19937 random(aSeed);
  RtcByteArray bytes(aSize);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

RtcByteArray Open(const TRtcSealKey& aKey, std::string_view aAad, const RtcByteArray& aSealed) {
  return RtcOpen(aKey, aAad, aSealed.data(), aSealed.size());
}

// The reason RtcOpen gives, or "" when it opens.
std::string OpenFailure(const TRtcSealKey& aKey, std::string_view aAad,
                        const RtcByteArray& aSealed) {
  try {
    Open(aKey, aAad, aSealed);
    return "";
  } catch (const ERtcSealError& e) {
    return e.Message();
  }
}

// Deriving costs 10000 HMAC rounds; the tests share a few keys.
const TRtcSealKey& TestKey() {
  static const TRtcSealKey key("hyfs test key");
  return key;
}
const TRtcSealKey& OtherKey() {
  static const TRtcSealKey key("hyfs test key!");
  return key;
}

const char kNotAuthentic[] = "does not authenticate";
const char kSid[] = "0123456789abcdef0123456789abcdef";

TEST(RtcSealTest, KeyDerivationMatchesIndependentPbkdf2) {
  // Expected bytes from the OpenSSL command line, not from this code:
  //   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:<key text as hex>
  //     -kdfopt salt:hyfs-rpc-v1 -kdfopt iter:10000 PBKDF2
  // and checked again with Python's hashlib.pbkdf2_hmac("sha256", ...).
  static const struct {
    const char* keyText;
    const char* keyHex;
  } kCases[] = {
      {"hyfs test key", "b3b9da7c025c93f6c4232c850bebce415f538f2d74f7eaadb4c2df466d581e4a"},
      {"", "a0754cf32b24b98a24efe2b6485e606a768c41f728d1da0d2b4b193e9378a265"},
      // "clé": the key text's UTF-8 bytes are what is hashed.
      {"cl\xc3\xa9", "3de5fad5d9fbaeb64f6cf1e7ce8b043235a3f0478c5f36e637e39c008f0cfcfa"},
  };
  for (const auto& c : kCases) {
    const TRtcSealKey key(c.keyText);
    EXPECT_EQ(Hex(key.Bytes().data(), key.Bytes().size()), c.keyHex) << '"' << c.keyText << '"';
  }
}

TEST(RtcSealTest, OpensWhatItSealed) {
  // Sizes around the AES block size and one large body.
  static const size_t kSizes[] = {0, 1, 15, 16, 17, 1000, 3 * 1024 * 1024 + 5};
  const std::string aad = RtcRequestAad("/TEST", kSid);
  for (size_t size : kSizes) {
    const RtcByteArray plain = Noise(size, static_cast<uint32_t>(size));
    const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
    ASSERT_EQ(sealed.size(), size + kRtcSealOverhead);
    if (size >= 16) {
      EXPECT_NE(0, std::memcmp(sealed.data() + kRtcNonceSize, plain.data(), 16)) << size;
    }
    EXPECT_EQ(Open(TestKey(), aad, sealed), plain) << size;
  }
}

TEST(RtcSealTest, WrongKeyDoesNotOpen) {
  const std::string aad = RtcRequestAad("/TEST", kSid);
  const RtcByteArray plain = Noise(100, 1);
  const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  EXPECT_NE(OpenFailure(OtherKey(), aad, sealed).find(kNotAuthentic), std::string::npos);
}

TEST(RtcSealTest, EveryFlippedBitIsCaught) {
  // Bits of the nonce, of the ciphertext and of the tag.
  const std::string aad = RtcRequestAad("/TEST", kSid);
  const RtcByteArray plain = Noise(40, 2);
  const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    RtcByteArray altered = sealed;
    altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_NE(OpenFailure(TestKey(), aad, altered).find(kNotAuthentic), std::string::npos)
        << "bit " << bit;
  }
}

TEST(RtcSealTest, BodyIsBoundToItsAssociatedData) {
  const uint8_t kNonceA[kRtcNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t kNonceB[kRtcNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  const struct {
    const char* name;
    std::string sealedWith;
    std::string openedWith;
  } kCases[] = {
      {"other path", RtcRequestAad("/TEST", kSid), RtcRequestAad("/OTHER", kSid)},
      {"other sid", RtcRequestAad("/TEST", kSid), RtcRequestAad("/TEST", "0123")},
      {"sid dropped", RtcRequestAad("/TEST", kSid), RtcRequestAad("/TEST", "")},
      // Without the separator these two would join to the same bytes.
      {"path and sid shifted", RtcRequestAad("/TEST", "abc"), RtcRequestAad("/TESTa", "bc")},
      {"request as answer", RtcRequestAad("/TEST", kSid), RtcResponseAad("/TEST", kSid, kNonceA)},
      {"answer as request", RtcResponseAad("/TEST", kSid, kNonceA), RtcRequestAad("/TEST", kSid)},
      {"answer to another call", RtcResponseAad("/TEST", kSid, kNonceA),
       RtcResponseAad("/TEST", kSid, kNonceB)},
      {"answer in another session", RtcResponseAad("/TEST", kSid, kNonceA),
       RtcResponseAad("/TEST", "", kNonceA)},
  };
  const RtcByteArray plain = Noise(64, 3);
  for (const auto& c : kCases) {
    const RtcByteArray sealed = RtcSeal(TestKey(), c.sealedWith, plain.data(), plain.size());
    EXPECT_EQ(Open(TestKey(), c.sealedWith, sealed), plain) << c.name;
    EXPECT_NE(OpenFailure(TestKey(), c.openedWith, sealed).find(kNotAuthentic),
              std::string::npos)
        << c.name;
  }
}

TEST(RtcSealTest, ShortBodiesAreRejected) {
  static const struct {
    size_t size;
    const char* reason;
  } kCases[] = {
      {0, "too short"},
      {1, "too short"},
      {kRtcNonceSize, "too short"},
      {kRtcSealOverhead - 1, "too short"},
      // Long enough to hold nonce and tag, but the tag is not genuine.
      {kRtcSealOverhead, kNotAuthentic},
  };
  for (const auto& c : kCases) {
    const RtcByteArray body(c.size, 0);
    EXPECT_NE(OpenFailure(TestKey(), "", body).find(c.reason), std::string::npos) << c.size;
  }
}

TEST(RtcSealTest, EachSealTakesAFreshNonce) {
  const std::string aad = RtcRequestAad("/TEST", kSid);
  const RtcByteArray plain = Noise(32, 4);
  const RtcByteArray first = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  const RtcByteArray second = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  EXPECT_NE(RtcByteArray(first.begin(), first.begin() + kRtcNonceSize),
            RtcByteArray(second.begin(), second.begin() + kRtcNonceSize));
  EXPECT_NE(RtcByteArray(first.begin() + kRtcNonceSize, first.end()),
            RtcByteArray(second.begin() + kRtcNonceSize, second.end()));
}

// The vectors of docs/protocol.md, "Sealing". They were checked against an
// independent AES-GCM (Python's cryptography package), so a change here is a
// change of the wire form.
TEST(RtcSealTest, ProtocolVectors) {
  const uint8_t kRequestNonce[kRtcNonceSize] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const uint8_t kAnswerNonce[kRtcNonceSize] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                               0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
  const std::string requestAad = RtcRequestAad("/TEST", kSid);
  const std::string answerAad = RtcResponseAad("/TEST", kSid, kRequestNonce);
  const struct {
    const char* name;
    const std::string& aad;
    const char* aadHex;
    const uint8_t (&nonce)[kRtcNonceSize];
    const char* payloadHex;
    const char* bodyHex;
  } kCases[] = {
      {"request", requestAad,
       "726571002f5445535400"
       "3031323334353637383961626364656630313233343536373839616263646566",
       kRequestNonce,
       // The payload of download(filename: Text "a.txt", part: LargeInt 2).
       "0100"
       "0d08646f776e6c6f6164020866696c656e616d650805612e7478740470617274030200000000000000",
       "000102030405060708090a0b"
       "b1bd7c4977230f36a03d28f85235494d846469b06d611ad11c3eeb80c5e3f751d6ed0c509cdb853bb6b531"
       "9cd760745b69fbc1938a42919a6d07a4"},
      {"answer", answerAad,
       "72657370002f5445535400"
       "3031323334353637383961626364656630313233343536373839616263646566"
       "00000102030405060708090a0b",
       kAnswerNonce,
       // The payload of ByteArray 00 ff.
       "0100090200ff",
       "101112131415161718191a1b"
       "6cfdd74048a6"
       "0f4731bc4a6cc0ec73c29b9d5c62e9fd"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Hex(c.aad), c.aadHex) << c.name;
    const RtcByteArray payload = FromHex(c.payloadHex);
    const RtcByteArray body =
        RtcSealWithNonce(TestKey(), c.aad, c.nonce, payload.data(), payload.size());
    EXPECT_EQ(Hex(body), c.bodyHex) << c.name;
    EXPECT_EQ(Open(TestKey(), c.aad, FromHex(c.bodyHex)), payload) << c.name;
  }
}

}  // namespace
}  // namespace hyfs
