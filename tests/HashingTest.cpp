// Digests of byte arrays and stream ranges.
#include "service/storage/HashingAlg.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "service/storage/FileStreams.h"

namespace hyfs {
namespace {

// Copies the text's characters as bytes, without a terminating zero, so "" gives an empty array.
RtcByteArray Bytes(const std::string& aText) { return RtcByteArray(aText.begin(), aText.end()); }

// Known vectors of RFC 1321 and FIPS 180-4 (and its examples).
const struct {
  // Digest is uppercase hex: the checks below compare it exactly, not through SameHash.
  EHashMethod Method;
  const char* Message;
  const char* Digest;
} kVectors[] = {
    {EHM_MD5, "", "D495655882F9D46F63A4F23FEACB0C09"},
    {EHM_MD5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {EHM_MD5, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {EHM_SHA1, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {EHM_SHA1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {EHM_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {EHM_SHA256, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
    {EHM_SHA256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {EHM_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
};

std::string ClassHash(EHashMethod aMethod, const RtcByteArray& aData) {
  switch (aMethod) {
    case EHM_MD5:
      return TMD5Hash::Hash(aData);
    case EHM_SHA1:
      return TSHA1Hash::Hash(aData);
    // Every method other than MD5 and SHA-1 lands here, so only the three methods of kVectors give
    // their own digest through these helpers.
    default:
      return TSHA256Hash::Hash(aData);
  }
}

std::string ClassHash(EHashMethod aMethod, TStream& aStream, int64_t aSize, bool aLeave) {
  switch (aMethod) {
    case EHM_MD5:
      return TMD5Hash::Hash(aStream, aSize, aLeave);
    case EHM_SHA1:
      return TSHA1Hash::Hash(aStream, aSize, aLeave);
    default:
      return TSHA256Hash::Hash(aStream, aSize, aLeave);
  }
}

TEST(HashingTest, KnownVectorsInBothForms) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.Message) + " method " + std::to_string(v.Method));
    EXPECT_EQ(ClassHash(v.Method, Bytes(v.Message)), v.Digest);
    EXPECT_EQ(HashBytes(v.Method, v.Message, std::string(v.Message).size()), v.Digest);
    // The stream form from a position inside the stream, to its end (-1)
    // and by count.
    TBytesStream stream(Bytes(std::string("xyz") + v.Message));
    stream.Seek(3, ESeekOrigin::soBeginning);
    EXPECT_EQ(ClassHash(v.Method, stream, -1, true), v.Digest);
    // Size -1 with aLeave true reads to the end and leaves the position there.
    EXPECT_EQ(stream.Position(), stream.Size());
    stream.Seek(3, ESeekOrigin::soBeginning);
    EXPECT_EQ(HashStream(v.Method, stream, static_cast<int64_t>(std::string(v.Message).size()), false), v.Digest);
    // With aLeave false the position returns to 3 after the counted read.
    EXPECT_EQ(stream.Position(), 3);
  }
}

TEST(HashingTest, MillionAs) {
  const RtcByteArray data(1000000, 'a');
  EXPECT_EQ(TMD5Hash::Hash(data), "7707D6AE4E027C70EEA2A935C2296F21");
  EXPECT_EQ(TSHA1Hash::Hash(data), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  EXPECT_EQ(TSHA256Hash::Hash(data), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(HashingTest, OtherMethodsGiveEmptyTextAndReadNothing) {
  for (const int method : {0, 4, 255}) {
    TBytesStream stream(Bytes("abc"));
    EXPECT_EQ(HashStream(static_cast<EHashMethod>(method), stream, -1, true), "");
    // These methods read nothing even with aLeave true, so the position stays 0.
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(HashBytes(static_cast<EHashMethod>(method), "abc", 3), "");
  }
}

TEST(HashingTest, StreamRanges) {
  const std::string text = "0123456789abcdef";
  // For {10, 100} only six bytes remain, so the digest covers "abcdef" and ends at 16; from 20,
  // past the 16-byte end, nothing is read and the position stays 20.
  static const struct {
    int64_t Start;
    int64_t Size;
    const char* Covered;  // the bytes the digest must cover
    int64_t EndPosition;  // with aLeavePosition true
  } kCases[] = {
      {0, -1, "0123456789abcdef", 16},
      {4, 3, "456", 7},
      {4, 0, "", 4},
      {10, 100, "abcdef", 16},  // more than is left: what is left
      {16, -1, "", 16},
      {20, -5, "", 20},  // past the end: nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Covered);
    TBytesStream stream(Bytes(text));
    stream.Seek(c.Start, ESeekOrigin::soBeginning);
    EXPECT_EQ(TSHA256Hash::Hash(stream, c.Size, true), TSHA256Hash::Hash(Bytes(c.Covered)));
    EXPECT_EQ(stream.Position(), c.EndPosition);
    stream.Seek(c.Start, ESeekOrigin::soBeginning);
    EXPECT_EQ(TMD5Hash::Hash(stream, c.Size, false), TMD5Hash::Hash(Bytes(c.Covered)));
    // aLeave false restores the start position in every case.
    EXPECT_EQ(stream.Position(), c.Start);
  }
}

// A stream of zero bytes whose reads fail once past its first mebibyte.
class TFailingStream : public TStream {
 public:
  int64_t Read(void* aBuffer, int64_t aCount) override {
    // Reads starting below 1 << 20 (1048576) succeed and zero the whole count; any read starting
    // at or past it throws.
    if (FPosition >= kFailAt) throw EInOutError("read failed");
    std::fill_n(static_cast<char*>(aBuffer), aCount, 0);
    FPosition += aCount;
    return aCount;
  }
  void WriteBuffer(const void*, int64_t) override {}
  // Three times the fail point, so hashing to the end (size -1) must reach a failing read.
  int64_t Size() const override { return 3 * kFailAt; }

  static constexpr int64_t kFailAt = 1 << 20;
};

TEST(HashingTest, FailureRestoresThePositionWhenAsked) {
  TFailingStream stream;
  stream.Seek(2, ESeekOrigin::soBeginning);
  // The read throws, yet aLeave false still puts the position back at 2.
  EXPECT_THROW(TSHA1Hash::Hash(stream, -1, false), EInOutError);
  EXPECT_EQ(stream.Position(), 2);
  EXPECT_THROW(TSHA1Hash::Hash(stream, -1, true), EInOutError);
  // With aLeave true the position stays where the last successful read left it, one buffer past 2;
  // this expects kHashReadBuffer of at least 1048574, so the second read starts at or past the
  // fail point.
  EXPECT_EQ(stream.Position(), 2 + static_cast<int64_t>(kHashReadBuffer));
}

TEST(HashingTest, LargeStreamIsReadInPieces) {
  // More than one read buffer, and an odd tail.
  RtcByteArray data(kHashReadBuffer * 2 + 12345);
  // The bytes vary with position, so a piece read twice or skipped changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  TBytesStream stream(data);
  for (const EHashMethod method : {EHM_MD5, EHM_SHA1, EHM_SHA256}) {
    stream.Seek(0, ESeekOrigin::soBeginning);
    // Two full read buffers and a 12345-byte tail must digest as the one-shot HashBytes does.
    EXPECT_EQ(HashStream(method, stream, -1, true), HashBytes(method, data.data(), data.size()));
  }
}

TEST(HashingTest, PiecesDigestAsTheWhole) {
  const RtcByteArray bytes = [] {
    RtcByteArray b(300000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
  }();
  static const struct {
    EHashMethod method;
    size_t size;
    size_t piece;
  } kCases[] = {
      {EHM_MD5, 0, 1},          {EHM_SHA1, 1, 1},        {EHM_SHA256, 63, 7},
      {EHM_SHA256, 300000, 262144}, {EHM_MD5, 300000, 4096}, {EHM_None, 100, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.method)) + ": " + std::to_string(c.size) + " in pieces of " +
                 std::to_string(c.piece));
    TPieceHash digest(c.method);
    // The last piece is cut to what remains: 300000 in pieces of 262144 gives one full piece and
    // one of 37856; size 0 calls Update not at all.
    for (size_t at = 0; at < c.size; at += c.piece) digest.Update(bytes.data() + at, std::min(c.piece, c.size - at));
    // For EHM_None both sides are empty text.
    EXPECT_EQ(digest.Finish(), HashBytes(c.method, bytes.data(), c.size));
  }
}

TEST(HashingTest, SameHashIgnoresLetterCase) {
  EXPECT_TRUE(SameHash("d41d8cd98f00b204e9800998ecf8427e", "D495655882F9D46F63A4F23FEACB0C09"));
  EXPECT_FALSE(SameHash("D495655882F9D46F63A4F23FEACB0C09", "D456284BD9EFE5E50B7F6DD89456E04B"));
  // A prefix does not match: the lengths must agree.
  EXPECT_FALSE(SameHash("D41D", "D41D8"));
}

TEST(HashingTest, BytesStreamWrittenPastItsEndHoldsZerosInTheGap) {
  // Large enough for the block cache, which hands the block of the array
  // just freed (full of other bytes) to the next array of its class.
  static const struct {
    const char* name;
    size_t initial;
    size_t gapStart;
    size_t gapEnd;
  } kCases[] = {
      {"empty stream", 0, 0, (2 << 20) + 10},
      {"after some bytes", 100, 100, (2 << 20) + 10},
      {"within the last block", (2 << 20) + 10, (2 << 20) + 10, (2 << 20) + 500},
  };
  const std::string tail = "tail";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    { RtcByteArray dirty(c.gapEnd + tail.size(), 0xab); }
    TBytesStream stream(RtcByteArray(c.initial, 0x11));
    // Seeking past the end and writing grows the array to gapEnd plus the tail; the bytes in
    // between must read as zero, not 0xab.
    stream.Seek(static_cast<int64_t>(c.gapEnd), ESeekOrigin::soBeginning);
    stream.WriteBuffer(tail.data(), static_cast<int64_t>(tail.size()));
    const RtcByteArray& bytes = stream.Bytes();
    ASSERT_EQ(bytes.size(), c.gapEnd + tail.size());
    // The initial 0x11 bytes before the gap stay as they were.
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.gapStart), 0x11),
              static_cast<std::ptrdiff_t>(c.gapStart));
    EXPECT_EQ(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(c.gapStart),
                         bytes.begin() + static_cast<std::ptrdiff_t>(c.gapEnd), 0),
              static_cast<std::ptrdiff_t>(c.gapEnd - c.gapStart));
    EXPECT_EQ(std::string(bytes.end() - static_cast<std::ptrdiff_t>(tail.size()), bytes.end()), tail);
  }
}

}  // namespace
}  // namespace hyfs
