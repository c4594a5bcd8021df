// The transfer ciphers against vectors computed outside this code:
//   key:       python3 -c 'import hashlib; print(hashlib.pbkdf2_hmac("sha1", b"<text>", b"", 2048, 32).hex())'
//   keystream: head -c N /dev/zero | openssl enc -aes-256-ctr -K <key> -iv <iv> | xxd -p
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Exceptions.h"
#include "protocol/TransferCipher.h"

namespace hyfs {
namespace {

std::vector<uint8_t> FromHex(const std::string& aHex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TCounterBlock Block(const std::string& aHex) {
  TCounterBlock block{};
  const std::vector<uint8_t> bytes = FromHex(aHex);
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

constexpr char kKeyText[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kIV[] = "000102030405060708090A0B0C0D0E0F";
// The first 48 keystream bytes of kKeyText from kIV.
constexpr char kKeystream[] =
    "af7a54f5072f0f4d30fafd89ca01acf7ff0adeb5bd1e21935fbbccb9f878a1d6aebcbb9f851158fe36abf55c0ffdf8a0";

std::vector<uint8_t> Pattern(size_t aSize) {
  std::vector<uint8_t> bytes(aSize);
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return bytes;
}

std::vector<uint8_t> Xor(std::vector<uint8_t> aBytes, const std::vector<uint8_t>& aKeystream) {
  for (size_t i = 0; i < aBytes.size(); ++i) aBytes[i] ^= aKeystream[i];
  return aBytes;
}

TEST(TransferCipher, KeyDerivation) {
  static const struct {
    const char* text;
    const char* key;
  } kCases[] = {
      {"5862080B92F3D9F237E0F1B26162D06F", "e358b07740980cfca4e69dda45e93c221384034a2d09489c2916cc9912469364"},
      {kKeyText, "db53b5807ec6a7cfc2501b0a8b13fea5ff412c3662998b55e605b5069114da7f"},
      {"session-key", "9d946610f4e05d808135d5b0607b9a8b2d2a00a515d23b3a7b5cde7974b7e99e"},
  };
  for (const auto& c : kCases) {
    const auto key = DeriveTransferKey(c.text);
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), FromHex(c.key)) << c.text;
  }
}

TEST(TransferCipher, PassesBytesUnchangedBeforeAKeyIsSet) {
  THYFSIntercept intercept(Block(kIV));
  EXPECT_TRUE(intercept.NoEncryption());
  std::vector<uint8_t> bytes = Pattern(100);
  intercept.Send(bytes.data(), bytes.size());
  intercept.Receive(bytes.data(), bytes.size());
  intercept.InitStreamTransfer(100);
  intercept.Send(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, Pattern(100));
}

TEST(TransferCipher, PerBufferModeRestartsEveryUnitAtTheIV) {
  THYFSIntercept intercept(Block(kIV));
  intercept.SetKey(kKeyText);
  EXPECT_FALSE(intercept.NoEncryption());
  const std::vector<uint8_t> keystream = FromHex(kKeystream);
  // Lengths below, at and across a block; each unit alike in both directions.
  for (const size_t length : {1u, 5u, 16u, 21u, 48u, 5u}) {
    SCOPED_TRACE(length);
    const std::string line = std::string("/DOWNLOADEXV2\r\n/START\r\nsecret line\r\n").substr(0, length);
    const std::vector<uint8_t> plain(line.begin(), line.end());
    std::vector<uint8_t> sent = plain;
    intercept.Send(sent.data(), sent.size());
    EXPECT_EQ(sent, Xor(plain, keystream));
    intercept.Receive(sent.data(), sent.size());
    EXPECT_EQ(sent, plain);
  }
}

TEST(TransferCipher, StreamModeGivesTheSameBytesHoweverTheStreamIsCut) {
  const std::vector<uint8_t> plain = Pattern(100000);
  static const std::vector<size_t> kCuts[] = {
      {100000}, {32768, 32768, 32768, 1696}, {7, 9, 1, 33, 99950}, {50000, 50000}};
  std::vector<uint8_t> first;
  for (const auto& cuts : kCuts) {
    THYFSIntercept intercept(Block(kIV));
    intercept.SetKey(kKeyText);
    intercept.InitStreamTransfer(static_cast<int64_t>(plain.size()));
    std::vector<uint8_t> bytes = plain;
    size_t at = 0;
    for (const size_t cut : cuts) {
      intercept.Send(bytes.data() + at, cut);
      at += cut;
    }
    ASSERT_EQ(at, plain.size());
    if (first.empty()) {
      first = bytes;
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 48),
                Xor(std::vector<uint8_t>(plain.begin(), plain.begin() + 48), FromHex(kKeystream)));
    }
    EXPECT_EQ(bytes, first) << cuts.size() << " cuts";
  }
}

TEST(TransferCipher, StreamStartsAgainAtTheIVAfterItsLastByte) {
  THYFSIntercept intercept(Block(kIV));
  intercept.SetKey(kKeyText);
  intercept.InitStreamTransfer(20);
  std::vector<uint8_t> stream(20, 0);
  intercept.Send(stream.data(), 13);
  intercept.Send(stream.data() + 13, 7);
  const std::vector<uint8_t> keystream = FromHex(kKeystream);
  EXPECT_EQ(stream, std::vector<uint8_t>(keystream.begin(), keystream.begin() + 20));
  std::vector<uint8_t> after(5, 0);
  intercept.Send(after.data(), after.size());
  EXPECT_EQ(after, std::vector<uint8_t>(keystream.begin(), keystream.begin() + 5));
  // Back in per-buffer mode every unit starts afresh.
  intercept.ResetStreamTransfer();
  std::vector<uint8_t> unit(5, 0);
  intercept.Send(unit.data(), unit.size());
  EXPECT_EQ(unit, after);
}

TEST(TransferCipher, CounterIsOneBigEndianNumber) {
  static const struct {
    const char* iv;
    const char* keystream;  // 32 bytes
  } kCases[] = {
      // The last byte wraps and carries into the one before it (...0F00).
      {"000102030405060708090A0B0C0D0EFF", "1cb1949c0dacc28e5e28e3eb3eea5a035b2cd475405a434f7232029cdbf994d6"},
      // All ones wrap to all zeros.
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "d30740539b2b409aecd00bea952c89081a43e7b0adffe6bb0de7b2956c7c048f"},
  };
  for (const auto& c : kCases) {
    THYFSIntercept intercept(Block(c.iv));
    intercept.SetKey(kKeyText);
    intercept.InitStreamTransfer(32);
    std::vector<uint8_t> bytes(32, 0);
    intercept.Send(bytes.data(), 10);  // a cut inside the first block
    intercept.Send(bytes.data() + 10, 22);
    EXPECT_EQ(bytes, FromHex(c.keystream)) << c.iv;
  }
}

TEST(TransferCipher, ReKeyingChangesTheKeystreamFromTheNextUnitAndKeepsTheStream) {
  THYFSIntercept intercept(Block(kIV));
  intercept.SetKey(kKeyText);
  intercept.InitStreamTransfer(40);
  std::vector<uint8_t> part(10, 0);
  intercept.Send(part.data(), part.size());
  intercept.SetKey("session-key");
  EXPECT_EQ(intercept.StreamSize(), 40);
  // The new key's cipher starts at the IV; the stream position is kept, so
  // the stream ends after 30 more bytes, not 40.
  std::vector<uint8_t> rest(30, 0);
  intercept.Send(rest.data(), 10);
  const std::vector<uint8_t> sessionKeystream = FromHex("fee382a945c022cd2b770cb53f24a298b3da18e5");
  EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.begin() + 10),
            std::vector<uint8_t>(sessionKeystream.begin(), sessionKeystream.begin() + 10));
  intercept.Send(rest.data() + 10, 20);
  std::vector<uint8_t> next(4, 0);
  intercept.Send(next.data(), next.size());  // a new stream: from the IV again
  EXPECT_EQ(next, std::vector<uint8_t>(sessionKeystream.begin(), sessionKeystream.begin() + 4));

  intercept.ResetStreamTransfer();
  std::vector<uint8_t> unit(20, 0);
  intercept.Receive(unit.data(), unit.size());
  EXPECT_EQ(unit, sessionKeystream);
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  static const struct {
    const char* bytes;
    const char* text;
  } kCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\\Users\\a\xC3\xA9", "XFVzZXJzXGHDqQ=="}};
  for (const auto& c : kCases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  EXPECT_EQ(Base64Encode(std::string("\xFF\xFE\x00", 3)), "//4A");
  static const char* const kBad[] = {"Zg", "Zg=", "Z===", "Zm9v\r\n", "Zg==Zg==", "Zm9*", "=Zg="};
  for (const char* text : kBad) EXPECT_THROW(Base64Decode(text), EConvertError) << text;
}

}  // namespace
}  // namespace hyfs
