/*
 * Tests the sealing layer: key derivation, authenticated sealing and opening of whole bodies,
 * stamp headers, the associated-data builders, detached and piecewise encryption, and hex text.
 * Helpers at the top build repeatable inputs from a seeded generator and turn a thrown
 * ERtcSealError into its message, so tests can check the reason a seal did not open. The two keys
 * are function-local statics derived once and shared by every test. Known-answer tests pin derived
 * keys and wire bytes to fixed expected values. Round-trip tests check that any changed bit, key
 * or associated data makes opening fail with "does not authenticate".
 */
#include "rpc/RtcSeal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace hyfs {
namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab". An empty range gives
// "".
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
// Reinterprets the characters as bytes, so an associated-data string prints as the hex of its raw
// bytes.
std::string Hex(std::string_view aText) { return Hex(reinterpret_cast<const uint8_t*>(aText.data()), aText.size()); }

// Reads the digits two at a time; a trailing odd digit is dropped because the loop needs i + 1 <
// size. For example, "abc" yields the single byte 0xab.
RtcByteArray FromHex(std::string_view aHex) {
  RtcByteArray bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The same seed always gives the same bytes, so a failing size reproduces. Each byte keeps the low
// 8 bits of one draw.
RtcByteArray Noise(size_t aSize, uint32_t aSeed) {
  std::mt19937 random(aSeed);
  RtcByteArray bytes(aSize);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Takes the sealed buffer whole. RtcOpen throws ERtcSealError when the buffer does not open, which
// OpenFailure relies on.
RtcByteArray Open(const TRtcSealKey& aKey, std::string_view aAad, const RtcByteArray& aSealed) {
  return RtcOpen(aKey, aAad, aSealed.data(), aSealed.size());
}

// The reason RtcOpen gives, or "" when it opens.
std::string OpenFailure(const TRtcSealKey& aKey, std::string_view aAad, const RtcByteArray& aSealed) {
  try {
    Open(aKey, aAad, aSealed);
    // Reaching here means RtcOpen returned without throwing; the opened bytes are discarded.
    return "";
  } catch (const ERtcSealError& e) {
    return e.Message();
  }
}

// Deriving costs 10000 HMAC rounds; the tests share a few keys.
const TRtcSealKey& TestKey() {
  // A static local is derived on first use only, so the costly derivation runs once per process
  // for each key.
  static const TRtcSealKey key("hyfs test key");
  return key;
}
const TRtcSealKey& OtherKey() {
  // Differs from TestKey's text by one trailing character, so a near-identical key is shown not to
  // open.
  static const TRtcSealKey key("hyfs test key!");
  return key;
}

// Tests search for this text inside the message; they never compare the whole message.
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
    // The key is built from the text alone, so equal hex here means the salt and iteration count
    // match the command line above.
    const TRtcSealKey key(c.keyText);
    EXPECT_EQ(Hex(key.Bytes().data(), key.Bytes().size()), c.keyHex) << '"' << c.keyText << '"';
  }
}

TEST(RtcSealTest, OpensWhatItSealed) {
  // Sizes around the AES block size and one large body.
  static const size_t kSizes[] = {0, 1, 15, 16, 17, 1000, 3 * 1024 * 1024 + 5};
  const std::string aad = RtcRequestAad("/TEST", {{"filename", kSid}});
  for (size_t size : kSizes) {
    const RtcByteArray plain = Noise(size, static_cast<uint32_t>(size));
    const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
    // The overhead is fixed, so a 0-byte body seals to exactly kRtcSealOverhead bytes. The nonce
    // comes first, which is why the check below reads the ciphertext at kRtcNonceSize.
    ASSERT_EQ(sealed.size(), size + kRtcSealOverhead);
    if (size >= 16) {
      // Only bodies of at least 16 bytes are compared, where a chance match of ciphertext and
      // plaintext is negligible.
      EXPECT_NE(0, std::memcmp(sealed.data() + kRtcNonceSize, plain.data(), 16)) << size;
    }
    EXPECT_EQ(Open(TestKey(), aad, sealed), plain) << size;
  }
}

TEST(RtcSealTest, WrongKeyDoesNotOpen) {
  const std::string aad = RtcRequestAad("/TEST", {{"filename", kSid}});
  const RtcByteArray plain = Noise(100, 1);
  const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  // Only the reason is checked; a near key must fail authentication rather than yield other bytes.
  EXPECT_NE(OpenFailure(OtherKey(), aad, sealed).find(kNotAuthentic), std::string::npos);
}

// One thread switching keys and failing in between: each message is sealed
// and opened under its own key as if it were the thread's first.
TEST(RtcSealTest, KeysTakeTurnsOnOneThread) {
  const std::string aad = RtcRequestAad("/TEST");
  const RtcByteArray plain = Noise(300, 2);
  // A fixed nonce makes sealing deterministic, so the output of each turn can be compared with
  // mine and other byte for byte.
  TRtcNonce nonce{};
  nonce[0] = 7;
  const RtcByteArray mine = RtcSealWithNonce(TestKey(), aad, nonce, plain.data(), plain.size());
  const RtcByteArray other = RtcSealWithNonce(OtherKey(), aad, nonce, plain.data(), plain.size());
  EXPECT_NE(mine, other);
  static const struct {
    const TRtcSealKey& (*key)();
    bool mineOpens;
  } kTurns[] = {{OtherKey, false}, {TestKey, true}, {OtherKey, false}, {TestKey, true}, {TestKey, true}};
  for (const auto& turn : kTurns) {
    // Compares addresses. TestKey always returns the same static object, so this tells the two
    // keys apart.
    const bool isMine = &turn.key() == &TestKey();
    EXPECT_EQ(RtcSealWithNonce(turn.key(), aad, nonce, plain.data(), plain.size()), isMine ? mine : other);
    // Mine opens only under TestKey; under OtherKey it must fail, which is the failure that
    // happens between turns.
    EXPECT_EQ(OpenFailure(turn.key(), aad, mine).empty(), turn.mineOpens);
    EXPECT_TRUE(OpenFailure(turn.key(), aad, isMine ? mine : other).empty());
  }
}

TEST(RtcSealTest, EveryFlippedBitIsCaught) {
  // Bits of the nonce, of the ciphertext and of the tag.
  const std::string aad = RtcRequestAad("/TEST", {{"filename", kSid}});
  const RtcByteArray plain = Noise(40, 2);
  const RtcByteArray sealed = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  // Covers every bit of the nonce, the ciphertext and the tag. For the 40-byte body that is (40 +
  // kRtcSealOverhead) * 8 flips.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    RtcByteArray altered = sealed;
    // Bit 10, for example, flips bit 2 of byte 1.
    altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_NE(OpenFailure(TestKey(), aad, altered).find(kNotAuthentic), std::string::npos) << "bit " << bit;
  }
}

TEST(RtcSealTest, BodyIsBoundToItsAssociatedData) {
  const TRtcNonce kNonceA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Differs from kNonceA in its last byte only, so a binding to just part of the nonce would be
  // caught.
  const TRtcNonce kNonceB = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  const TRtcSealedFields kFields = {{"filename", "YQ=="}, {"pos", "0"}};
  const struct {
    const char* name;
    std::string sealedWith;
    std::string openedWith;
  } kCases[] = {
      {"other path", RtcRequestAad("/TEST"), RtcRequestAad("/OTHER")},
      {"other field value", RtcRequestAad("/UPLOADEX", kFields),
       RtcRequestAad("/UPLOADEX", {{"filename", "Yg=="}, {"pos", "0"}})},
      {"field dropped", RtcRequestAad("/UPLOADEX", kFields), RtcRequestAad("/UPLOADEX", {{"filename", "YQ=="}})},
      {"field added", RtcRequestAad("/UPLOADEX", kFields),
       RtcRequestAad("/UPLOADEX", {{"filename", "YQ=="}, {"pos", "0"}, {"hash", ""}})},
      // Without the separators these would join to the same bytes.
      {"path and field shifted", RtcRequestAad("/UP", {{"a", "b"}}), RtcRequestAad("/UPa", {{"", "b"}})},
      {"request as answer", RtcRequestAad("/TEST"), RtcResponseAad("/TEST", kNonceA)},
      {"answer as request", RtcResponseAad("/TEST", kNonceA), RtcRequestAad("/TEST")},
      {"answer to another request", RtcResponseAad("/TEST", kNonceA), RtcResponseAad("/TEST", kNonceB)},
      {"answer with other results", RtcResponseAad("/DOWNLOADEX", kNonceA, {{"remaining", "0"}}),
       RtcResponseAad("/DOWNLOADEX", kNonceA, {{"remaining", "1"}})},
      {"body of another stamp", RtcBodyAad(kNonceA), RtcBodyAad(kNonceB)},
  };
  const RtcByteArray plain = Noise(64, 3);
  for (const auto& c : kCases) {
    // Each case first opens with its own associated data, so the failure below comes from the swap
    // alone.
    const RtcByteArray sealed = RtcSeal(TestKey(), c.sealedWith, plain.data(), plain.size());
    EXPECT_EQ(Open(TestKey(), c.sealedWith, sealed), plain) << c.name;
    EXPECT_NE(OpenFailure(TestKey(), c.openedWith, sealed).find(kNotAuthentic), std::string::npos) << c.name;
  }
}

TEST(RtcSealTest, PickedFieldsFollowTheNamesAndRefuseNul) {
  TRtcHttpHeaders headers;
  // The upper-case name is picked as "pos" below, so header lookup ignores case and the field
  // keeps the name spelled in kNames.
  headers.Set("POS", "-1");
  headers.Set("filename", "YQ==");
  headers.Set("other", "x");
  static constexpr std::string_view kNames[] = {"filename", "part", "pos"};
  // "part" is absent and is skipped; "other" is not asked for. The result follows the order of
  // kNames, not the order the headers were set.
  const TRtcSealedFields fields = RtcPickFields(headers, kNames);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>("filename", "YQ==")));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>("pos", "-1")));
  // The explicit length keeps the embedded NUL, which RtcPickFields must refuse rather than cut
  // the value short.
  headers.Set("pos", std::string("1\0x", 3));
  EXPECT_THROW(RtcPickFields(headers, kNames), ERtcSealError);
}

TEST(RtcSealTest, StampsOpenToWhatWasSealedAndRefuseBadHeaders) {
  const std::string aad = RtcRequestAad("/TEST");
  static const struct {
    int64_t time;
    uint64_t sequence;
    const char* sid;
  } kStamps[] = {{0, 0, ""}, {1765432100000, 7, kSid}, {-1, UINT64_MAX, "X"}, {INT64_MIN, 1, kSid}};
  for (const auto& c : kStamps) {
    TRtcStamp stamp;
    stamp.Time = c.time;
    stamp.Sequence = c.sequence;
    stamp.SessionID = c.sid;
    TRtcNonce sealNonce;
    TRtcNonce openNonce;
    // RtcSealStamp chooses the nonce and reports it; RtcOpenStamp must give back the same nonce,
    // because body associated data is built from it.
    const std::string header = RtcSealStamp(TestKey(), aad, stamp, sealNonce);
    const TRtcStamp opened = RtcOpenStamp(TestKey(), aad, header, openNonce);
    EXPECT_EQ(opened.Time, c.time);
    EXPECT_EQ(opened.Sequence, c.sequence);
    EXPECT_EQ(opened.SessionID, c.sid);
    EXPECT_EQ(openNonce, sealNonce);
    // A stamp sealed for one path does not open under another path's associated data.
    EXPECT_THROW(RtcOpenStamp(TestKey(), RtcRequestAad("/OTHER"), header, openNonce), ERtcSealError);
  }
  TRtcStamp tooLong;
  // A 65-character session ID is refused when sealing, not left to the reader to catch.
  tooLong.SessionID.assign(65, 'A');
  TRtcNonce nonce;
  EXPECT_THROW(RtcSealStamp(TestKey(), aad, tooLong, nonce), ERtcSealError);
  // Each bad header is paired with a text that must appear in the thrown reason, covering absent,
  // undecodable, short, long and forged headers.
  static const struct {
    const char* header;
    const char* reason;
  } kBad[] = {
      {"", "no \"seal\" header"},
      {"not base64!", "not Base64"},
      {"AAAA", "too short"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
       "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=",
       "too long"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss", kNotAuthentic},
  };
  for (const auto& c : kBad) {
    try {
      RtcOpenStamp(TestKey(), aad, c.header, nonce);
      // Reaching here means a bad header opened, which is a failure in itself.
      ADD_FAILURE() << c.header;
    } catch (const ERtcSealError& e) {
      EXPECT_NE(e.Message().find(c.reason), std::string::npos) << c.header << ": " << e.Message();
    }
  }
}

TEST(RtcSealTest, DetachedBodiesOpenOnlyWithTheirTagNonceAndData) {
  const TRtcNonce nonce = RtcNewNonce();
  const std::string aad = RtcBodyAad(nonce);
  const RtcByteArray plain = Noise(1000, 5);
  RtcByteArray body = plain;
  // Enciphers in place and hands the tag back apart from the body, so the body keeps its length.
  const TRtcTag tag = RtcEncryptBytes(body, TestKey(), aad, nonce);
  ASSERT_EQ(body.size(), plain.size());
  EXPECT_NE(body, plain);
  RtcByteArray opened = body;
  RtcDecryptBytes(opened, TestKey(), aad, nonce, tag);
  EXPECT_EQ(opened, plain);

  RtcByteArray altered = body;
  // Flips one bit in the middle of the ciphertext.
  altered[500] ^= 1;
  EXPECT_THROW(RtcDecryptBytes(altered, TestKey(), aad, nonce, tag), ERtcSealError);
  // Nothing of what did not authenticate is left to use.
  EXPECT_EQ(altered, RtcByteArray(altered.size(), 0));
  TRtcTag otherTag = tag;
  // The body is intact but the tag is altered, which must fail just the same.
  otherTag[0] ^= 1;
  RtcByteArray copy = body;
  EXPECT_THROW(RtcDecryptBytes(copy, TestKey(), aad, nonce, otherTag), ERtcSealError);
  copy = body;
  // Body associated data built from a fresh nonce differs from the one sealed with, so the same
  // bytes and tag do not open.
  EXPECT_THROW(RtcDecryptBytes(copy, TestKey(), RtcBodyAad(RtcNewNonce()), nonce, tag), ERtcSealError);
}

// Bytes sealed or enciphered in pieces, however they are cut, come out as
// one call over all of them gives; a body opened in its own buffer holds
// what RtcOpen answers, or is wiped when it does not authenticate.
TEST(RtcSealTest, PiecesSealAsTheWholeAndOpenInPlace) {
  static const struct {
    size_t size;
    // Cut offsets never decrease; an offset equal to the one before it makes an empty piece. For
    // example, {0, 500, 500, 1000} over 1000 bytes gives pieces of 0, 500, 0, 500 and 0 bytes.
    std::vector<size_t> cuts;  // where one piece ends and the next begins
  } kCases[] = {
      {0, {}},          {0, {0, 0}},         {1, {}},          {1, {0}},
      {1, {1}},         {17, {1, 16}},       {100, {15, 16, 17}}, {1000, {0, 500, 500, 1000}},
      {300000, {7, 65536, 262144 + 3}},
  };
  const TRtcNonce nonce = RtcNewNonce();
  const std::string aad = RtcBodyAad(nonce);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in " + std::to_string(c.cuts.size() + 1) + " pieces");
    const RtcByteArray plain = Noise(c.size, static_cast<uint32_t>(c.size + 7));
    std::vector<std::span<const uint8_t>> pieces;
    size_t from = 0;
    for (size_t cut : c.cuts) {
      // Each piece runs from the previous cut up to this one.
      pieces.emplace_back(plain.data() + from, cut - from);
      from = cut;
    }
    // The last piece runs from the final cut to the end; with no cuts it is the whole body.
    pieces.emplace_back(plain.data() + from, c.size - from);

    const RtcByteArray sealed = RtcSealPiecesWithNonce(TestKey(), aad, nonce, pieces);
    // Pieces sealed with the same nonce must equal one call over the joined bytes.
    EXPECT_EQ(sealed, RtcSealWithNonce(TestKey(), aad, nonce, plain.data(), plain.size()));

    RtcByteArray whole = plain;
    const TRtcTag tag = RtcEncryptBytes(whole, TestKey(), aad, nonce);
    RtcByteArray inPieces = plain;
    TRtcPieceCipher cipher(TestKey(), aad, nonce);
    for (const auto& piece : pieces) {
      // Maps the piece's offset in plain onto inPieces. Passing the same pointer as input and
      // output enciphers in place.
      uint8_t* at = inPieces.data() + (piece.data() - plain.data());
      cipher.Update(at, at, piece.size());
    }
    // Finish yields the tag only after every piece has gone through Update.
    EXPECT_EQ(cipher.Finish(), tag);
    EXPECT_EQ(inPieces, whole);

    RtcByteArray body = sealed;
    const std::span<uint8_t> opened = RtcOpenInPlace(TestKey(), aad, body);
    // The opened span points into body just past the nonce, so the plaintext is not copied
    // elsewhere.
    EXPECT_EQ(opened.data(), body.data() + kRtcNonceSize);
    EXPECT_EQ(RtcByteArray(opened.begin(), opened.end()), plain);

    body = sealed;
    // The last byte belongs to the tag, so the body no longer authenticates.
    body.back() ^= 1;
    EXPECT_THROW(RtcOpenInPlace(TestKey(), aad, body), ERtcSealError);
    // After a failed open, every byte between the nonce and the tag is zero, so unauthenticated
    // plaintext cannot be used.
    EXPECT_TRUE(std::all_of(body.begin() + kRtcNonceSize, body.end() - kRtcTagSize, [](uint8_t b) { return b == 0; }));
  }
  // One byte too short to hold the nonce and tag.
  RtcByteArray tooShort(kRtcSealOverhead - 1, 0);
  EXPECT_THROW(RtcOpenInPlace(TestKey(), aad, tooShort), ERtcSealError);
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
    // A zero-filled body of exactly kRtcSealOverhead bytes passes the length check and then fails
    // at the tag.
    const RtcByteArray body(c.size, 0);
    EXPECT_NE(OpenFailure(TestKey(), "", body).find(c.reason), std::string::npos) << c.size;
  }
}

TEST(RtcSealTest, EachSealTakesAFreshNonce) {
  const std::string aad = RtcRequestAad("/TEST", {{"filename", kSid}});
  const RtcByteArray plain = Noise(32, 4);
  const RtcByteArray first = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  const RtcByteArray second = RtcSeal(TestKey(), aad, plain.data(), plain.size());
  // RtcSeal picks its own nonce, so two seals of the same input differ in the nonce and in what
  // follows it.
  EXPECT_NE(RtcByteArray(first.begin(), first.begin() + kRtcNonceSize),
            RtcByteArray(second.begin(), second.begin() + kRtcNonceSize));
  EXPECT_NE(RtcByteArray(first.begin() + kRtcNonceSize, first.end()),
            RtcByteArray(second.begin() + kRtcNonceSize, second.end()));
}

// The vectors of docs/protocol.md, "Sealing" and "HTTP file transfer". They
// were made with an independent AES-GCM (Python's cryptography package) from
// the document's text, so a change here is a change of the wire form.
TEST(RtcSealTest, ProtocolVectors) {
  // Fills a nonce with consecutive bytes from aFirst: 0x10 gives 0x10, 0x11, 0x12 and so on.
  auto nonceFrom = [](uint8_t aFirst) {
    TRtcNonce nonce;
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(aFirst + i);
    return nonce;
  };
  const TRtcNonce callStampNonce = nonceFrom(0x00);
  const TRtcNonce answerStampNonce = nonceFrom(0x10);
  const int64_t kTime = 1765432100000;

  // A call: its stamp, then its body bound to the stamp.
  TRtcStamp call;
  call.Time = kTime;
  call.Sequence = 7;
  call.SessionID = kSid;
  EXPECT_EQ(Hex(RtcRequestAad("/TEST")), "726571002f54455354");
  // A fixed nonce makes the stamp header repeatable text.
  const std::string callSeal = RtcSealStampWithNonce(TestKey(), RtcRequestAad("/TEST"), call, callStampNonce);
  EXPECT_EQ(callSeal,
            "AAECAwQFBgcICQoLELmFSohNeFjLUkmcUD0vJNgwNeI0MSTjRSn+mtKD4laUqD1hqO6zDI6MUEysHic9yq73PfFTwkgKgSYiJQG4Ww==");
  // The body's associated data carries the stamp nonce, which ties the body to its stamp.
  EXPECT_EQ(Hex(RtcBodyAad(callStampNonce)), "626f647900000102030405060708090a0b");
  const RtcByteArray callPayload = FromHex(
      "0100"
      "0d08646f776e6c6f6164020866696c656e616d650805612e7478740470617274030200000000000000");
  const char kCallBody[] =
      "202122232425262728292a2b"
      "86b5daf6c1f1ffa2ffe5c962aba677a86cbffedd1d6131e9cc193f3151b53da6188645fb8df32f9557045e"
      "fbaf6ddf7f6e097f1156afc574970f04";
  // The body gets a nonce of its own; a sealed body begins with its nonce, so kCallBody starts
  // with nonceFrom(0x20).
  EXPECT_EQ(Hex(RtcSealWithNonce(TestKey(), RtcBodyAad(callStampNonce), nonceFrom(0x20), callPayload.data(),
                                 callPayload.size())),
            kCallBody);
  TRtcNonce opened;
  // The nonce recovered from the stamp is the one used to build the body's associated data below.
  const TRtcStamp openedCall = RtcOpenStamp(TestKey(), RtcRequestAad("/TEST"), callSeal, opened);
  EXPECT_EQ(openedCall.Time, kTime);
  EXPECT_EQ(openedCall.Sequence, 7u);
  EXPECT_EQ(openedCall.SessionID, kSid);
  EXPECT_EQ(Open(TestKey(), RtcBodyAad(opened), FromHex(kCallBody)), callPayload);

  // Its answer: bound to the call's stamp nonce; the body to the answer's.
  TRtcStamp answer;
  answer.Time = kTime + 250;
  answer.SessionID = "0123456789ABCDEF0123456789ABCDEF";
  // The answer's associated data carries the call's stamp nonce, which binds the answer to that
  // call.
  EXPECT_EQ(Hex(RtcResponseAad("/TEST", callStampNonce)), "72657370002f5445535400000102030405060708090a0b");
  EXPECT_EQ(RtcSealStampWithNonce(TestKey(), RtcResponseAad("/TEST", callStampNonce), answer, answerStampNonce),
            "EBESExQVFhcYGRob9/gqSdNYw4DJEFFfrJGpxAJQVxY0aEhSI2Q625wosZUe7pJcetTv7L/tVYxTAJNqaiwRImRaCa5+xo4+wYX1gg==");
  const RtcByteArray answerPayload = FromHex("0100090200ff");
  EXPECT_EQ(Hex(RtcSealWithNonce(TestKey(), RtcBodyAad(answerStampNonce), nonceFrom(0x30), answerPayload.data(),
                                 answerPayload.size())),
            "303132333435363738393a3bc58831dd67969f725f1836869e9ed042dc702ff62cac");

  // An HTTP transfer upload of "hello" to "\a.txt" at 0, and its answer.
  TRtcHttpHeaders headers;
  // "part", "size" and "ntfssectype" are never set, so only the four set headers are picked, in
  // kFields order.
  headers.Set("filename", "XGEudHh0");
  headers.Set("pos", "0");
  headers.Set("hash", "");
  headers.Set("hashmethod", "0");
  static constexpr std::string_view kFields[] = {"filename",    "part", "size",      "hash",
                                                 "ntfssectype", "pos",  "hashmethod"};
  const std::string uploadAad = RtcRequestAad("/UPLOADEX", RtcPickFields(headers, kFields));
  EXPECT_EQ(Hex(uploadAad),
            "726571002f55504c4f414445580066696c656e616d653d584745756448683000686173683d00706f733d3000686173"
            "686d6574686f643d30");
  // Same time and session as the call, with the next sequence number.
  TRtcStamp upload = call;
  upload.Sequence = 8;
  EXPECT_EQ(RtcSealStampWithNonce(TestKey(), uploadAad, upload, nonceFrom(0x40)),
            "QEFCQ0RFRkdISUpLyxUuBYZhcta/vOc2lSkGjG9WEfK2BlXQkpTRPidH6hGL6mZErZeL0KJ3JsuNppqW4+2xrAQEqUj9/OBHKAGPJw==");
  RtcByteArray body = {'h', 'e', 'l', 'l', 'o'};
  // A detached body: its associated data comes from the upload stamp's nonce 0x40, and it is
  // enciphered under its own nonce 0x50.
  const TRtcTag tag = RtcEncryptBytes(body, TestKey(), RtcBodyAad(nonceFrom(0x40)), nonceFrom(0x50));
  EXPECT_EQ(Hex(body), "2cea5af94e");
  // The tag travels as lowercase hex text.
  EXPECT_EQ(RtcHexText(tag.data(), tag.size()), "b60548833eeafd830c4f9e11f61470f1");
  EXPECT_EQ(Hex(RtcResponseAad("/UPLOADEX", nonceFrom(0x40))),
            "72657370002f55504c4f4144455800404142434445464748494a4b");
  EXPECT_EQ(RtcSealStampWithNonce(TestKey(), RtcResponseAad("/UPLOADEX", nonceFrom(0x40)), answer, nonceFrom(0x60)),
            "YGFiY2RlZmdoaWpra0YCuxE/GJKzjiNx1nPWxOp4JrXrgW02vFtafXPpesom0yRjigSHTAM20gMAKWm8r3sDXQpfQao3Jv59VjtRjw==");
}

TEST(RtcSealTest, HexTextOfNoncesAndTags) {
  const TRtcNonce nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xab, 0xff};
  EXPECT_EQ(RtcHexText(nonce.data(), nonce.size()), "00010203040506070809abff");
  TRtcNonce parsed{};
  // Parsing accepts upper-case digits and yields the same bytes as the lower-case text above.
  EXPECT_TRUE(RtcFromHexText("00010203040506070809ABFF", parsed.data(), parsed.size()));
  EXPECT_EQ(parsed, nonce);
  // Empty text, one digit short, one digit long and a non-hex digit are each refused; only exactly
  // two digits per byte parse.
  for (const char* bad : {"", "00010203040506070809abf", "00010203040506070809abfff", "0001020304050607080gabff"}) {
    EXPECT_FALSE(RtcFromHexText(bad, parsed.data(), parsed.size())) << bad;
  }
}

}  // namespace
}  // namespace hyfs
