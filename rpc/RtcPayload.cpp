#include "rpc/RtcPayload.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hyfs {

namespace {

constexpr size_t kHeaderSize = 2;
// How much of a value's start is deflated to judge whether the whole pays:
// small enough that trying an incompressible part costs next to nothing
// beside sealing it, large enough for deflate to find what repeats.
constexpr size_t kSampleSize = 4 * 1024;
// zlib counts in uInt; feed it at most this much per call.
constexpr size_t kMaxZlibChunk = size_t{1} << 30;
// The first output buffer of an inflate; it grows from there.
constexpr size_t kMinInflateBuffer = 64 * 1024;
// The most an inflate call writes at once, so its bytes are charged as they
// come and not only once all are held.
constexpr size_t kInflateStep = 1024 * 1024;

// Compression pays only when the sample shrinks to below 9/10 of its size:
// a smaller gain costs the receiver an inflate for almost nothing.
size_t SampleLimit(size_t aSampleSize) { return (aSampleSize * 9 - 1) / 10; }

class TDeflater {
 public:
  TDeflater() {
    const int ret = deflateInit(&FStream, 1);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret != Z_OK) throw Exception("zlib refuses to start a deflate stream");
  }
  ~TDeflater() { deflateEnd(&FStream); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
  z_stream* Stream() { return &FStream; }

 private:
  z_stream FStream{};
};

class TInflater {
 public:
  TInflater() {
    // Default window bits: the zlib wrapper of RFC 1950 and nothing else.
    const int ret = inflateInit(&FStream);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    if (ret != Z_OK) throw Exception("zlib refuses to start an inflate stream");
  }
  ~TInflater() { inflateEnd(&FStream); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  z_stream* Stream() { return &FStream; }

 private:
  z_stream FStream{};
};

// Sizes aOut to aSize, allocating exactly that: resize() alone may take the
// vector's own doubling, which could overshoot a limit.
void ResizeExactly(RtcByteArray& aOut, size_t aSize) {
  aOut.reserve(aSize);
  aOut.resize(aSize);
}

// Doubles aOut, but to at most aLimit bytes; aOut is shorter than aLimit.
void Grow(RtcByteArray& aOut, size_t aLimit) {
  ResizeExactly(aOut, std::min(aLimit, std::max(aOut.size() * 2, aOut.size() + 1)));
}

void FeedInput(z_stream* aStream, const uint8_t*& aNext, size_t& aLeft) {
  if (aStream->avail_in != 0 || aLeft == 0) return;
  const size_t n = std::min(aLeft, kMaxZlibChunk);
  // zlib's next_in is not const only for old API reasons; it never writes.
  aStream->next_in = const_cast<Bytef*>(aNext);
  aStream->avail_in = static_cast<uInt>(n);
  aNext += n;
  aLeft -= n;
}

void SetOutput(z_stream* aStream, RtcByteArray& aOut, size_t aUsed) {
  aStream->next_out = aOut.data() + aUsed;
  aStream->avail_out = static_cast<uInt>(std::min(aOut.size() - aUsed, kMaxZlibChunk));
}

// Bytes in pieces that follow one another.
using TPieces = std::span<const std::span<const uint8_t>>;

// Deflates the bytes of aInput at level 1 and appends the zlib stream to
// aOut, which holds aOut.size() bytes already and may grow to aLimit bytes,
// starting at aInitial. False, with aOut holding partial output, when the
// stream would not fit in aLimit. The stream is the same however the bytes
// are cut into pieces.
bool DeflateAppend(TPieces aInput, size_t aInitial, size_t aLimit, RtcByteArray& aOut) {
  size_t used = aOut.size();
  if (used >= aLimit) return false;
  ResizeExactly(aOut, std::clamp(aInitial, used + 1, aLimit));

  TDeflater deflater;
  z_stream* zs = deflater.Stream();
  size_t piece = 0;
  const uint8_t* next = nullptr;
  size_t left = 0;
  for (;;) {
    while (zs->avail_in == 0 && left == 0 && piece < aInput.size()) {
      next = aInput[piece].data();
      left = aInput[piece].size();
      ++piece;
    }
    FeedInput(zs, next, left);
    if (used == aOut.size()) {
      if (used == aLimit) return false;
      Grow(aOut, aLimit);
    }
    SetOutput(zs, aOut, used);
    const uInt room = zs->avail_out;
    const int flush = (left == 0 && piece == aInput.size()) ? Z_FINISH : Z_NO_FLUSH;
    const int ret = deflate(zs, flush);
    used += room - zs->avail_out;
    if (ret == Z_STREAM_END) break;
    // Z_BUF_ERROR only says no progress was possible without more room.
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw Exception("zlib deflate failed");
  }
  aOut.resize(used);
  return true;
}

// The compressed payload of a value of aSize encoded bytes, or nothing when
// the plain one is to be kept (see EncodePayload). aSample holds the value's
// first min(aSize, kSampleSize) bytes; aWhole answers all of them, in
// pieces, asked only when the sample shrinks and aSize is larger than it.
std::optional<RtcByteArray> Compress(const uint8_t* aSample, size_t aSize, const std::function<TPieces()>& aWhole) {
  const size_t sample = std::min(aSize, kSampleSize);
  const size_t sampleLimit = SampleLimit(sample);
  RtcByteArray packed{kRtcPayloadVersion, kRtcPayloadCompressed};
  const std::span<const uint8_t> sampled(aSample, sample);
  if (sample == aSize) {
    // The sample is the whole value: its deflate is the answer.
    if (!DeflateAppend(TPieces(&sampled, 1), kHeaderSize + sampleLimit, kHeaderSize + sampleLimit, packed)) {
      return std::nullopt;
    }
    return packed;
  }

  RtcByteArray trial;
  if (!DeflateAppend(TPieces(&sampled, 1), sampleLimit, sampleLimit, trial)) return std::nullopt;
  // Guess the whole's size from the sample's ratio; the buffer grows if the
  // rest compresses worse. Keep the result only if it beats the raw form.
  const double ratio = static_cast<double>(trial.size()) / static_cast<double>(sample);
  const size_t guess = kHeaderSize + static_cast<size_t>(static_cast<double>(aSize) * ratio) + aSize / 64 + 64;
  if (!DeflateAppend(aWhole(), guess, kHeaderSize + aSize - 1, packed)) return std::nullopt;
  return packed;
}

// "1 byte", "2 bytes".
std::string ByteCount(size_t aCount) { return std::to_string(aCount) + (aCount == 1 ? " byte" : " bytes"); }

std::string Hex8(uint8_t aByte) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02x", aByte);
  return text;
}

// An inflate's output buffer: aWanted bytes while that is at most a
// sixteenth of aLimit, and aLimit beyond. It starts at four times the
// compressed size and doubles while small; going to aLimit at once then
// costs one copy of at most a sixteenth of the limit beside the value's
// bytes, not the doublings' copies (which held up to 1.5 times the output),
// and the pages of the large block become the process's only as the output
// reaches them.
size_t InflateBufferSize(size_t aWanted, size_t aLimit) { return aWanted > aLimit / 16 ? aLimit : aWanted; }

size_t Twice(size_t aSize, size_t aLimit) { return aSize > aLimit / 2 ? aLimit : std::max(aSize * 2, aSize + 1); }

// Inflates one zlib stream that must fill aData exactly, into at most
// aMaxSize bytes, charging them to aCharge as they come (see DecodePayload),
// and decodes the value it holds, whose largest byte array takes the
// inflated buffer instead of a copy (DecodeValue). aRelease, when set, is
// called once the input has been read, so the caller may free it.
TRtcValue InflateAndDecode(const uint8_t* aData, size_t aSize, size_t aMaxSize, const TRtcMemoryCharge& aCharge,
                           uint64_t aMaxValue, const std::function<void()>& aRelease) {
  // One byte more than allowed tells "exactly aMaxSize" from "more".
  const size_t limit = aMaxSize == SIZE_MAX ? SIZE_MAX : aMaxSize + 1;
  RtcByteArray out;
  ResizeExactly(out, InflateBufferSize(std::max(kMinInflateBuffer, Twice(Twice(aSize, limit), limit)), limit));

  TInflater inflater;
  z_stream* zs = inflater.Stream();
  const uint8_t* next = aData;
  size_t left = aSize;
  size_t used = 0;
  size_t charged = 0;
  for (;;) {
    FeedInput(zs, next, left);
    if (used == out.size()) {
      // Grown by hand: the vector's own growth copies byte by byte.
      RtcByteArray grown;
      ResizeExactly(grown, InflateBufferSize(Twice(out.size(), limit), limit));
      std::memcpy(grown.data(), out.data(), used);
      out.swap(grown);
    }
    zs->next_out = out.data() + used;
    zs->avail_out = static_cast<uInt>(std::min(out.size() - used, kInflateStep));
    const uInt room = zs->avail_out;
    const int ret = inflate(zs, Z_NO_FLUSH);
    used += room - zs->avail_out;
    if (used > aMaxSize) break;
    if (aCharge && used > charged) {
      if (!aCharge(used - charged)) {
        throw ERtcBudgetError("The service is busy: too many request bodies are being received at once");
      }
      charged = used;
    }
    if (ret == Z_STREAM_END) {
      if (zs->avail_in != 0 || left != 0) {
        const size_t extra = zs->avail_in + left;
        throw ERtcDecodeError(ByteCount(extra) + (extra == 1 ? " follows" : " follow") +
                              " the end of the compressed value");
      }
      if (aRelease) aRelease();
      out.resize(used);
      return DecodeValue(std::move(out), 0, {aMaxValue, aCharge ? &aCharge : nullptr});
    }
    if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR) {
      throw ERtcDecodeError(std::string("The compressed value is corrupt: ") +
                            (zs->msg != nullptr ? zs->msg : "needs a preset dictionary"));
    }
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    // Z_OK or Z_BUF_ERROR: either more room or more input is needed, and
    // there is no more input once the room is left unfilled.
    if (zs->avail_out != 0 && zs->avail_in == 0 && left == 0) {
      throw ERtcDecodeError("The compressed value is cut short after " + ByteCount(aSize));
    }
  }
  throw ERtcDecodeError("The compressed value inflates to more than " + std::to_string(aMaxSize) + " bytes");
}

// Checks the header of the payload in aData and answers its flags.
uint8_t PayloadFlags(const uint8_t* aData, size_t aSize) {
  if (aSize < kHeaderSize) {
    throw ERtcDecodeError("The payload is too short: " + ByteCount(aSize) + ", at least 2");
  }
  if (aData[0] != kRtcPayloadVersion) {
    throw ERtcDecodeError("Unknown payload version " + std::to_string(aData[0]));
  }
  const uint8_t flags = aData[1];
  if ((flags & ~kRtcPayloadCompressed) != 0) {
    throw ERtcDecodeError("Unknown payload flags " + Hex8(flags));
  }
  return flags;
}

void CheckPlainSize(size_t aSize, size_t aMaxSize) {
  if (aSize > aMaxSize) {
    throw ERtcDecodeError("The value is " + ByteCount(aSize) + ", more than " + std::to_string(aMaxSize));
  }
}

}  // namespace

RtcByteArray EncodePayload(const TRtcValue& aValue, bool aCompress) {
  RtcByteArray raw{kRtcPayloadVersion, 0};
  EncodeValue(aValue, raw);
  const size_t size = raw.size() - kHeaderSize;
  if (!aCompress || size <= kRtcCompressThreshold) return raw;
  const std::span<const uint8_t> value(raw.data() + kHeaderSize, size);
  std::optional<RtcByteArray> packed = Compress(value.data(), size, [&value] { return TPieces(&value, 1); });
  return packed ? std::move(*packed) : std::move(raw);
}

TRtcEncodedPieces EncodePayloadPieces(const TRtcValue& aValue, bool aCompress) {
  TRtcEncodedPieces pieces;
  pieces.Own = {kRtcPayloadVersion, 0};
  EncodeValuePieces(aValue, kRtcMinReferredBytes, pieces);
  const size_t size = pieces.Size() - kHeaderSize;
  if (!aCompress || size <= kRtcCompressThreshold) return pieces;

  // The value's pieces, the payload header left out. The sample is their
  // first bytes, which may run into a referred piece; the whole is deflated
  // from the pieces where they lie.
  std::vector<std::span<const uint8_t>> value;
  value.reserve(pieces.Pieces.size());
  size_t skip = kHeaderSize;
  for (const auto& piece : pieces.Pieces) {
    const size_t from = std::min(skip, piece.size());
    skip -= from;
    if (piece.size() > from) value.push_back(piece.subspan(from));
  }
  uint8_t sample[kSampleSize];
  size_t sampled = 0;
  for (const auto& piece : value) {
    if (sampled == kSampleSize) break;
    const size_t n = std::min(piece.size(), kSampleSize - sampled);
    std::memcpy(sample + sampled, piece.data(), n);
    sampled += n;
  }
  std::optional<RtcByteArray> packed = Compress(sample, size, [&value] { return TPieces(value); });
  if (!packed) return pieces;
  return TRtcEncodedPieces(std::move(*packed));
}

TRtcValue DecodePayload(const uint8_t* aData, size_t aSize, size_t aMaxSize, const TRtcMemoryCharge& aCharge,
                        uint64_t aMaxValue) {
  const uint8_t flags = PayloadFlags(aData, aSize);
  const uint8_t* body = aData + kHeaderSize;
  const size_t bodySize = aSize - kHeaderSize;
  if ((flags & kRtcPayloadCompressed) == 0) {
    CheckPlainSize(bodySize, aMaxSize);
    return DecodeValue(body, bodySize, {aMaxValue, aCharge ? &aCharge : nullptr});
  }
  return InflateAndDecode(body, bodySize, aMaxSize, aCharge, aMaxValue, {});
}

TRtcValue DecodePayload(RtcByteArray&& aPayload, size_t aMaxSize, const TRtcMemoryCharge& aCharge,
                        uint64_t aMaxValue) {
  const uint8_t flags = PayloadFlags(aPayload.data(), aPayload.size());
  if ((flags & kRtcPayloadCompressed) == 0) {
    CheckPlainSize(aPayload.size() - kHeaderSize, aMaxSize);
    return DecodeValue(std::move(aPayload), kHeaderSize, {aMaxValue, aCharge ? &aCharge : nullptr});
  }
  return InflateAndDecode(aPayload.data() + kHeaderSize, aPayload.size() - kHeaderSize, aMaxSize, aCharge, aMaxValue,
                          [&aPayload] { aPayload = RtcByteArray(); });
}

}  // namespace hyfs
