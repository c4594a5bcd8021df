#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "base/ByteBlockCache.h"
#include "tests/RtcTestSupport.h"

// Records the largest single allocation while a test asks for it, so the
// inflation bound is checked on what the decoder allocates, not on timing.
namespace {
std::atomic<bool> gTrackAllocations{false};
std::atomic<size_t> gLargestAllocation{0};
}  // namespace

void* operator new(size_t aSize) {
  if (gTrackAllocations.load(std::memory_order_relaxed)) {
    size_t largest = gLargestAllocation.load(std::memory_order_relaxed);
    while (aSize > largest && !gLargestAllocation.compare_exchange_weak(largest, aSize)) {
    }
  }
  if (void* p = std::malloc(aSize == 0 ? 1 : aSize)) return p;
  throw std::bad_alloc();
}
void operator delete(void* aPointer) noexcept { std::free(aPointer); }
void operator delete(void* aPointer, size_t) noexcept { std::free(aPointer); }

namespace hyfs {
namespace {

// Large byte arrays come from the block cache instead of operator new.
class TAllocationWatch {
 public:
  TAllocationWatch() {
    gLargestAllocation = 0;
    TByteBlockCache::Process().ResetLargestTaken();
    gTrackAllocations = true;
  }
  ~TAllocationWatch() { gTrackAllocations = false; }
  size_t Largest() const {
    return std::max<size_t>(gLargestAllocation, TByteBlockCache::Process().Counts().LargestTaken);
  }
};

constexpr size_t kMiB = 1024 * 1024;

RtcByteArray FromHex(std::string_view aHex) {
  RtcByteArray bytes;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(aHex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// aSize bytes drawn evenly from aSymbols distinct values: 256 is noise, fewer
// symbols compress to about log2(aSymbols)/8 of the size.
RtcByteArray Noise(size_t aSize, unsigned aSymbols, uint32_t aSeed) {
  std::mt19937 random(aSeed);
  RtcByteArray bytes(aSize);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % aSymbols);
  return bytes;
}

TRtcValue Bytes(RtcByteArray aBytes) {
  TRtcValue value;
  value.SetByteArray(std::move(aBytes));
  return value;
}

// A ByteArray whose encoding is exactly aEncodedSize bytes.
TRtcValue ZerosEncodedAs(size_t aEncodedSize) {
  size_t n = aEncodedSize;
  while (n > 0 && EncodedValueSize(Bytes(RtcByteArray(n, 0))) > aEncodedSize) --n;
  TRtcValue value = Bytes(RtcByteArray(n, 0));
  EXPECT_EQ(EncodedValueSize(value), aEncodedSize);
  return value;
}

RtcByteArray Deflate(const RtcByteArray& aData, int aLevel = 1) {
  uLongf size = compressBound(aData.size());
  RtcByteArray out(size);
  EXPECT_EQ(compress2(out.data(), &size, aData.data(), aData.size(), aLevel), Z_OK);
  out.resize(size);
  return out;
}

RtcByteArray Payload(uint8_t aVersion, uint8_t aFlags, const RtcByteArray& aBody) {
  RtcByteArray payload{aVersion, aFlags};
  payload.insert(payload.end(), aBody.begin(), aBody.end());
  return payload;
}

TRtcValue Decode(const RtcByteArray& aPayload, size_t aMaxSize = kRtcMaxBodySize) {
  return DecodePayload(aPayload.data(), aPayload.size(), aMaxSize);
}

// The reason DecodePayload gives, or "" when it decodes.
std::string DecodeFailure(const RtcByteArray& aPayload, size_t aMaxSize = kRtcMaxBodySize) {
  try {
    Decode(aPayload, aMaxSize);
    return "";
  } catch (const ERtcDecodeError& e) {
    return e.Message();
  }
}

TRtcValue SampleCall() {
  TRtcValue value;
  TRtcFunctionInfo& call = value.NewFunction("Echo");
  call.Field("text").SetString("hi");
  call.Field("data").SetByteArray(RtcByteArray(5000, 'x'));
  TRtcArray& list = call.Field("list").NewArray();
  for (int i = 0; i < 100; ++i) list.Add().SetInteger(i);
  return value;
}

TEST(RtcPayloadTest, RoundTrips) {
  TRtcValue text;
  text.SetText("h\xc3\xa9llo");
  static const struct {
    const char* name;
    std::function<TRtcValue()> make;
  } kCases[] = {
      {"null", [] { return TRtcValue(); }},
      {"small text", [&] { return text; }},
      {"call", SampleCall},
      {"zeros", [] { return Bytes(RtcByteArray(3 * kMiB, 0)); }},
      {"noise", [] { return Bytes(Noise(200 * 1024, 256, 1)); }},
  };
  for (const auto& c : kCases) {
    const TRtcValue value = c.make();
    for (bool compress : {false, true}) {
      const RtcByteArray payload = EncodePayload(value, compress);
      EXPECT_EQ(Decode(payload), value) << c.name << " compress=" << compress;
      if (!compress) {
        // Uncompressed, the payload is the header and the value's encoding.
        EXPECT_EQ(payload, Payload(1, 0, EncodeValue(value))) << c.name;
      }
    }
  }
}

// The payload in pieces is EncodePayload's, byte for byte, and sealed piece by
// piece it is the same sealed body; the plain form refers to each large byte
// array where the value holds it instead of copying it.
TEST(RtcPayloadTest, PiecesAreThePayloadAndSealAlike) {
  const size_t kRef = kRtcMinReferredBytes;
  auto part = [](TRtcValue aData, bool aStream) {
    TRtcValue value;
    TRtcRecord& record = value.NewRecord();
    record.Field("shadowcopymode").SetInteger(0);
    if (aStream) {
      record.Field("data").SetByteStream(aData.TakeByteArray());
    } else {
      record.Field("data") = std::move(aData);
    }
    record.Field("partsize").SetLargeInt(7);
    record.Field("hash").SetText("AB");
    return value;
  };
  auto nested = [&] {
    TRtcValue value;
    TRtcArray& list = value.NewArray();
    list.Add().SetByteArray(Noise(kRef, 256, 3));
    list.Add().SetByteArray(RtcByteArray());
    TRtcRecord& inner = list.Add().NewRecord();
    inner.Field("a").SetByteStream(Noise(kRef + 1, 256, 4));
    inner.Field("b").SetByteStream(Noise(kRef + 2, 256, 5));
    inner.Field("c").SetText("between");
    list.Add().NewFunction("f").Field("x").SetByteArray(Noise(100, 256, 6));
    return value;
  };
  static const struct {
    const char* name;
    std::function<TRtcValue()> make;
    size_t referred;  // byte arrays left out of the payload's own bytes, uncompressed
  } kCases[] = {
      {"null", [] { return TRtcValue(); }, 0},
      {"empty array", [] { return Bytes(RtcByteArray()); }, 0},
      {"small array", [] { return Bytes(Noise(10, 256, 1)); }, 0},
      {"just below", [] { return Bytes(Noise(kRtcMinReferredBytes - 1, 256, 1)); }, 0},
      {"just at", [] { return Bytes(Noise(kRtcMinReferredBytes, 256, 1)); }, 1},
      {"large noise part", [&] { return part(Bytes(Noise(3 * kMiB + 5, 256, 2)), false); }, 1},
      {"large noise stream", [&] { return part(Bytes(Noise(kMiB, 256, 2)), true); }, 1},
      {"empty stream part", [&] { return part(Bytes(RtcByteArray()), true); }, 0},
      {"large zeros part", [&] { return part(Bytes(RtcByteArray(2 * kMiB)), false); }, 1},
      {"compressible part", [&] { return part(Bytes(Noise(kMiB, 4, 7)), false); }, 1},
      {"nested", nested, 3},
      {"call", SampleCall, 0},
  };
  const TRtcSealKey key("pieces test key");
  const TRtcNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const auto& c : kCases) {
    const TRtcValue value = c.make();
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compress ? " compressed" : " plain"));
      const RtcByteArray payload = EncodePayload(value, compress);
      const TRtcEncodedPieces pieces = EncodePayloadPieces(value, compress);
      EXPECT_EQ(pieces.Size(), payload.size());
      EXPECT_EQ(pieces.Join(), payload);
      EXPECT_EQ(RtcSealPiecesWithNonce(key, "aad", nonce, pieces.Pieces),
                RtcSealWithNonce(key, "aad", nonce, payload.data(), payload.size()));
      // Every byte is in Own but those of the referred pieces.
      size_t referred = 0;
      size_t referredBytes = 0;
      for (const auto& piece : pieces.Pieces) {
        if (piece.data() < pieces.Own.data() || piece.data() >= pieces.Own.data() + pieces.Own.size()) {
          ++referred;
          referredBytes += piece.size();
        }
      }
      const bool packed = payload[1] == kRtcPayloadCompressed;
      EXPECT_EQ(referred, packed ? 0 : c.referred);
      EXPECT_EQ(pieces.Own.size() + referredBytes, payload.size());
    }
  }
  // A referred piece is the value's own buffer.
  TRtcValue big = part(Bytes(Noise(kMiB, 256, 9)), false);
  TRtcValue& data = big.asRecord().Field("data");
  RtcByteArray bytes = data.TakeByteArray();
  const uint8_t* where = bytes.data();
  data.SetByteArray(std::move(bytes));
  const TRtcEncodedPieces pieces = EncodePayloadPieces(big, true);
  ASSERT_EQ(pieces.Pieces.size(), 3u);
  EXPECT_EQ(pieces.Pieces[1].data(), where);
}

// Records written straight into their encoded form make the payload of the
// same records built as values, byte for byte, plain or compressed: the
// compressed form is deflated from the writer's blocks where they lie, and
// the plain one refers to them instead of copying them.
TEST(RtcPayloadTest, WrittenRecordsMakeThePayloadOfTheirValues) {
  const TRtcSealKey key("pieces test key");
  const TRtcNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Too small to compress; one block; several blocks.
  for (size_t count : {2, 3000, 40000}) {
    TRtcValue values;
    TRtcArray& records = values.NewArray();
    for (size_t i = 0; i < count; ++i) {
      TRtcValue& record = records.Add();
      record = test::EntryShape();
      test::FillEntry(record.asRecord(), i);
    }
    const TRtcValue written = test::WrittenRecords(test::EntryShape().asRecord(), values);
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (compress ? " compressed" : " plain"));
      const RtcByteArray want = EncodePayload(values, compress);
      EXPECT_EQ(want[1] == kRtcPayloadCompressed, compress && count > 2);
      EXPECT_TRUE(EncodePayload(written, compress) == want);
      const TRtcEncodedPieces pieces = EncodePayloadPieces(written, compress);
      EXPECT_TRUE(pieces.Join() == want);
      EXPECT_TRUE(RtcSealPiecesWithNonce(key, "aad", nonce, pieces.Pieces) ==
                  RtcSealWithNonce(key, "aad", nonce, want.data(), want.size()));
      if (!compress && count > 2) {
        EXPECT_LT(pieces.Own.size(), 2 + kRtcMinReferredBytes);
      }
    }
  }
}

TEST(RtcPayloadTest, CompressesOnlyWhenItPays) {
  static const struct {
    const char* name;
    std::function<TRtcValue()> make;
    bool compress;
    bool compressed;
  } kCases[] = {
      {"zeros", [] { return Bytes(RtcByteArray(kMiB, 0)); }, true, true},
      {"zeros, compression off", [] { return Bytes(RtcByteArray(kMiB, 0)); }, false, false},
      {"noise", [] { return Bytes(Noise(kMiB, 256, 2)); }, true, false},
      {"at the threshold", [] { return ZerosEncodedAs(kRtcCompressThreshold); }, true, false},
      {"just above the threshold", [] { return ZerosEncodedAs(kRtcCompressThreshold + 1); }, true, true},
      // 6 bits of 8: a sample shrinks to about 75%.
      {"64 symbols", [] { return Bytes(Noise(kMiB, 64, 3)); }, true, true},
      {"64 symbols, smaller than a sample", [] { return Bytes(Noise(3000, 64, 4)); }, true, true},
      // About 7.7 bits of 8: it shrinks, but not by enough to pay for inflating.
      {"200 symbols", [] { return Bytes(Noise(kMiB, 200, 5)); }, true, false},
      // The decision rests on the start: noise up front hides the zeros after it.
      {"noise, then zeros",
       [] {
         RtcByteArray bytes = Noise(128 * 1024, 256, 6);
         bytes.resize(2 * kMiB, 0);
         return Bytes(std::move(bytes));
       },
       true, false},
  };
  for (const auto& c : kCases) {
    const TRtcValue value = c.make();
    const RtcByteArray raw = EncodeValue(value);
    const RtcByteArray payload = EncodePayload(value, c.compress);
    ASSERT_GE(payload.size(), 2u) << c.name;
    EXPECT_EQ(payload[0], kRtcPayloadVersion) << c.name;
    EXPECT_EQ(payload[1], c.compressed ? kRtcPayloadCompressed : 0) << c.name;
    if (c.compressed) {
      EXPECT_LT(payload.size(), raw.size()) << c.name;
      // Level 1, so any zlib reads it.
      EXPECT_EQ(RtcByteArray(payload.begin() + 2, payload.end()), Deflate(raw, 1)) << c.name;
    } else {
      EXPECT_EQ(payload, Payload(1, 0, raw)) << c.name;
    }
    EXPECT_EQ(Decode(payload), value) << c.name;
  }
}

// The vectors of docs/protocol.md, "Payload".
TEST(RtcPayloadTest, ProtocolVectors) {
  TRtcValue call;
  TRtcFunctionInfo& download = call.NewFunction("download");
  download.Field("filename").SetText("a.txt");
  download.Field("part").SetLargeInt(2);
  TRtcValue text;
  text.SetText(std::string(300, 'a'));
  const struct {
    const char* name;
    const TRtcValue& value;
    const char* payloadHex;
  } kCases[] = {
      {"small call", call,
       "0100"
       "0d08646f776e6c6f6164020866696c656e616d650805612e7478740470617274030200000000000000"},
      // Made with Python's zlib.compress(value, 1), not with this code.
      {"300 letters, compressed", text, "01017801e358c394380a880e0100af747263"},
  };
  for (const auto& c : kCases) {
    const RtcByteArray payload = FromHex(c.payloadHex);
    EXPECT_EQ(Decode(payload), c.value) << c.name;
    if (payload[1] == 0) {
      // Small, so never compressed: the exact bytes, whatever the channel says.
      EXPECT_EQ(EncodePayload(c.value, false), payload) << c.name;
      EXPECT_EQ(EncodePayload(c.value, true), payload) << c.name;
    } else {
      // Other zlib builds may deflate to other bytes; only the flag is fixed.
      EXPECT_EQ(EncodePayload(c.value, true)[1], kRtcPayloadCompressed) << c.name;
    }
  }

  static const struct {
    const char* payloadHex;
    const char* reason;
  } kRejected[] = {
      {"", "too short"},
      {"01", "too short"},
      {"020000", "version 2"},
      {"010200", "flags 0x02"},
      {"0101", "cut short"},
      {"01017801e358c394380a880e0100af74", "cut short"},
      {"01017801e358c394380a880e0100af747264", "incorrect data check"},
      {"01017801e358c394380a880e0100af74726300", "1 byte follows"},
      {"01011f8b0800000000000003030000000000000000", "incorrect header check"},
      // Value offsets count from the first byte after the payload header.
      {"01000f", "Unknown value tag 15 at offset 0"},
  };
  for (const auto& c : kRejected) {
    EXPECT_NE(DecodeFailure(FromHex(c.payloadHex)).find(c.reason), std::string::npos) << c.payloadHex;
  }
}

TEST(RtcPayloadTest, RejectsMalformedPayloads) {
  const TRtcValue value = Bytes(RtcByteArray(10000, 'a'));
  const RtcByteArray encoded = EncodeValue(value);
  const RtcByteArray packed = Deflate(encoded);
  RtcByteArray flipped = packed;
  flipped[packed.size() / 2] ^= 0x55;
  RtcByteArray badCheck = packed;
  badCheck.back() ^= 1;
  RtcByteArray trailing = packed;
  trailing.push_back(0);

  // A stream that wants a preset dictionary, which a payload never has.
  RtcByteArray withDictionary(256);
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 1), Z_OK);
    const Bytef kDictionary[] = "aaaa";
    ASSERT_EQ(deflateSetDictionary(&zs, kDictionary, 4), Z_OK);
    zs.next_in = const_cast<Bytef*>(encoded.data());
    zs.avail_in = 100;
    zs.next_out = withDictionary.data();
    zs.avail_out = static_cast<uInt>(withDictionary.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    withDictionary.resize(zs.total_out);
    deflateEnd(&zs);
  }

  const struct {
    const char* name;
    RtcByteArray payload;
    const char* reason;
  } kCases[] = {
      {"empty", {}, "too short"},
      {"version only", {1}, "too short"},
      {"version 0", Payload(0, 0, encoded), "version 0"},
      {"version 2", Payload(2, 0, encoded), "version 2"},
      {"flag bit 1", Payload(1, 0x02, encoded), "flags 0x02"},
      {"flag bit 7 with compression", Payload(1, 0x81, packed), "flags 0x81"},
      {"no value", Payload(1, 0, {}), ""},
      {"value cut short", Payload(1, 0, RtcByteArray(encoded.begin(), encoded.end() - 1)), ""},
      {"corrupt stream", Payload(1, 1, flipped), "corrupt"},
      {"wrong check value", Payload(1, 1, badCheck), "corrupt"},
      {"raw deflate without the zlib wrapper", Payload(1, 1, RtcByteArray(packed.begin() + 2, packed.end())),
       "corrupt"},
      {"gzip wrapper", Payload(1, 1, FromHex("1f8b0800000000000003030000000000000000")), "corrupt"},
      {"preset dictionary", Payload(1, 1, withDictionary), "dictionary"},
      {"empty stream", Payload(1, 1, {}), "cut short"},
      {"stream without its check value", Payload(1, 1, RtcByteArray(packed.begin(), packed.end() - 4)), "cut short"},
      {"stream cut in half", Payload(1, 1, RtcByteArray(packed.begin(), packed.begin() + packed.size() / 2)),
       "cut short"},
      {"bytes after the stream", Payload(1, 1, trailing), "1 byte follows"},
      {"a second stream after the first",
       [&] {
         RtcByteArray twice = Payload(1, 1, packed);
         twice.insert(twice.end(), packed.begin(), packed.end());
         return twice;
       }(),
       "bytes follow"},
      // The stream is sound but what it holds is not a value.
      {"compressed garbage", Payload(1, 1, Deflate(FromHex("ff"))), ""},
  };
  for (const auto& c : kCases) {
    const std::string reason = DecodeFailure(c.payload);
    EXPECT_NE(reason, "") << c.name << ": decoded";
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST(RtcPayloadTest, MaxSizeBoundsTheValueExactly) {
  const TRtcValue value = Bytes(RtcByteArray(100000, 0));
  const size_t size = EncodedValueSize(value);
  static const struct {
    bool compress;
    size_t slack;
    bool fits;
  } kCases[] = {
      {false, 0, true},
      {false, 1, false},
      {true, 0, true},
      {true, 1, false},
  };
  for (const auto& c : kCases) {
    const RtcByteArray payload = EncodePayload(value, c.compress);
    ASSERT_EQ(payload[1], c.compress ? kRtcPayloadCompressed : 0);
    const std::string reason = DecodeFailure(payload, size - c.slack);
    if (c.fits) {
      EXPECT_EQ(reason, "") << c.compress;
    } else {
      EXPECT_NE(reason.find("more than " + std::to_string(size - 1)), std::string::npos)
          << c.compress << ": " << reason;
    }
  }
}

// 300 MiB of zeros framed as a ByteArray, deflated at level 9 to about
// 300 KiB, without ever holding the 300 MiB.
RtcByteArray ZlibBomb() {
  constexpr size_t kBombSize = 300 * kMiB;
  RtcByteArray header{static_cast<uint8_t>(TRtcValueType::rtc_ByteArray)};
  for (size_t n = kBombSize;; n >>= 7) {
    header.push_back(static_cast<uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  const RtcByteArray zeros(kMiB, 0);
  RtcByteArray out{kRtcPayloadVersion, kRtcPayloadCompressed};
  out.resize(2 + kBombSize / 512);
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  zs.next_out = out.data() + 2;
  zs.avail_out = static_cast<uInt>(out.size() - 2);
  zs.next_in = header.data();
  zs.avail_in = static_cast<uInt>(header.size());
  EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
  for (size_t i = 0; i < kBombSize / kMiB; ++i) {
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    const bool last = i + 1 == kBombSize / kMiB;
    EXPECT_EQ(deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH), last ? Z_STREAM_END : Z_OK);
  }
  out.resize(2 + zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(RtcPayloadTest, ZlibBombStopsAtTheBound) {
  const RtcByteArray bomb = ZlibBomb();
  ASSERT_LT(bomb.size(), kMiB);
  TAllocationWatch watch;
  EXPECT_NE(DecodeFailure(bomb, kMiB).find("inflates to more than 1048576 bytes"), std::string::npos);
  // The output buffer stops at the bound (plus the one byte that detects
  // going past it); nothing near the 300 MiB the stream claims.
  EXPECT_LE(watch.Largest(), kMiB + 1);
}

TEST(RtcPayloadTest, InflateBufferFollowsTheOutput) {
  // A small stream under the default 256 MiB bound must not cost 256 MiB.
  const TRtcValue value = Bytes(RtcByteArray(2 * kMiB, 0));
  const RtcByteArray payload = EncodePayload(value, true);
  ASSERT_EQ(payload[1], kRtcPayloadCompressed);
  TAllocationWatch watch;
  EXPECT_EQ(Decode(payload), value);
  EXPECT_LE(watch.Largest(), 8 * kMiB);
}

TEST(RtcPayloadTest, InflatedBytesAreChargedAsTheyCome) {
  const TRtcValue value = Bytes(RtcByteArray(3 * kMiB + 5, 0));
  const RtcByteArray payload = EncodePayload(value, true);
  ASSERT_EQ(payload[1], kRtcPayloadCompressed);
  const uint64_t encoded = EncodeValue(value).size();

  static const struct {
    uint64_t Allowed;  // what the charge takes before it refuses
    bool Decodes;
  } kCases[] = {{UINT64_MAX, true}, {3 * kMiB + 64, true}, {2 * kMiB, false}, {0, false}};
  for (const auto& c : kCases) {
    uint64_t taken = 0;
    uint64_t largestStep = 0;
    const TRtcMemoryCharge charge = [&](uint64_t aBytes) {
      if (aBytes > c.Allowed - std::min(c.Allowed, taken)) return false;
      taken += aBytes;
      largestStep = std::max(largestStep, aBytes);
      return true;
    };
    if (c.Decodes) {
      EXPECT_EQ(DecodePayload(payload.data(), payload.size(), kRtcMaxBodySize, charge), value) << c.Allowed;
      // Every inflated byte, no more, in steps of at most a MiB.
      EXPECT_EQ(taken, encoded) << c.Allowed;
    } else {
      EXPECT_THROW(DecodePayload(payload.data(), payload.size(), kRtcMaxBodySize, charge), ERtcBudgetError)
          << c.Allowed;
      EXPECT_LE(taken, c.Allowed);
    }
    EXPECT_LE(largestStep, kMiB) << c.Allowed;
  }
  // A plain payload inflates nothing: what is charged is the byte array
  // copied out of it, and little more.
  const RtcByteArray plain = EncodePayload(value, false);
  uint64_t plainTaken = 0;
  EXPECT_EQ(DecodePayload(plain.data(), plain.size(), kRtcMaxBodySize,
                          [&](uint64_t aBytes) { return (plainTaken += aBytes, true); }),
            value);
  EXPECT_GE(plainTaken, 3 * kMiB + 5);
  EXPECT_LE(plainTaken, 3 * kMiB + 5 + 64);
}

TEST(RtcPayloadTest, HandedOverPayloadDecodesAlike) {
  TRtcValue call;
  TRtcFunctionInfo& function = call.NewFunction("upload");
  RtcByteArray data(3 * kMiB);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251 < 200 ? 0 : i);
  function.Field("data").SetByteArray(std::move(data));
  function.Field("name").SetText("a.bin");
  for (const bool compress : {false, true}) {
    RtcByteArray payload = EncodePayload(call, compress);
    ASSERT_EQ(payload[1] == kRtcPayloadCompressed, compress);
    EXPECT_EQ(DecodePayload(RtcByteArray(payload)), call) << compress;
    // The plain one's bytes become the call's; the bound holds alike.
    const uint8_t* block = payload.data();
    TRtcValue decoded = DecodePayload(std::move(payload));
    if (!compress) {
      EXPECT_EQ(decoded.asFunction().Field("data").TakeByteArray().data(), block);
    }
    RtcByteArray again = EncodePayload(call, compress);
    EXPECT_THROW(DecodePayload(std::move(again), kMiB), ERtcDecodeError) << compress;
  }
}

}  // namespace
}  // namespace hyfs
