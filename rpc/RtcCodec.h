// The binary form of remote values (docs/protocol.md, "Values").
//
// EncodeValue writes a value as tagged bytes; DecodeValue reads exactly one
// value back from a buffer holding nothing else. The form is canonical: a
// value has one encoding, and decoding any accepted input then encoding the
// result gives the input back.
//
// The decoder takes untrusted input. It accepts at most kRtcMaxDepth nested
// containers, checks every length and count against the bytes left before it
// allocates, and rejects anything malformed with ERtcDecodeError, whose
// message says what was wrong and at which byte offset. Memory it allocates
// is proportional to the input size.
//
// The functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "rpc/RtcValue.h"

namespace hyfs {

// Containers (Array, Record, FunctionCall) nested in one another, the
// outermost counting as 1.
constexpr int kRtcMaxDepth = 64;

// Malformed encoded input.
class ERtcDecodeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcDecodeError"; }
};

// Takes aBytes that a decode is about to hold from a memory budget; false,
// taking nothing, when they do not fit (see TRtcHttpRequest::ChargeMemory).
using TRtcMemoryCharge = std::function<bool(uint64_t)>;

// A memory budget refused the bytes a decode was about to hold.
class ERtcBudgetError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcBudgetError"; }
};

// What the values a decode makes may hold. Each element is counted, before
// it is made, at what it costs in memory: its place in its container (twice
// the slot, as a growing vector may hold), its object when it is a
// container, the heap bytes of a text or name longer than the inline room of
// a string, and a byte array's bytes unless it takes the input's buffer.
// More than MaxBytes in all throws ERtcDecodeError; the count is charged to
// Charge (when set) as it grows, kRtcDecodeChargeStep bytes at a time and the
// rest at the end, and ERtcBudgetError is thrown as soon as it refuses some.
struct TRtcDecodeLimit {
  uint64_t MaxBytes = UINT64_MAX;
  const TRtcMemoryCharge* Charge = nullptr;
};
constexpr uint64_t kRtcDecodeChargeStep = 64 * 1024;

// The encoding of aValue. Throws EConvertError when aValue nests more than
// kRtcMaxDepth containers, as the decoder would refuse it.
RtcByteArray EncodeValue(const TRtcValue& aValue);
// Appends the encoding of aValue to aOut; on an exception aOut is unchanged.
void EncodeValue(const TRtcValue& aValue, RtcByteArray& aOut);
// The number of bytes EncodeValue writes for aValue; same exception.
size_t EncodedValueSize(const TRtcValue& aValue);

// An encoding laid out in pieces that follow one another: Own holds every
// encoded byte except the contents of the byte arrays and streams of at
// least a given size, which Pieces refer to where the value holds them. Valid
// while the value lives unchanged; moving it keeps the pieces valid.
class TRtcEncodedPieces {
 public:
  TRtcEncodedPieces() = default;
  // One piece: aBytes.
  explicit TRtcEncodedPieces(RtcByteArray aBytes);
  TRtcEncodedPieces(const TRtcEncodedPieces&) = delete;
  TRtcEncodedPieces& operator=(const TRtcEncodedPieces&) = delete;
  TRtcEncodedPieces(TRtcEncodedPieces&&) noexcept = default;
  TRtcEncodedPieces& operator=(TRtcEncodedPieces&&) noexcept = default;

  RtcByteArray Own;
  std::vector<std::span<const uint8_t>> Pieces;

  // The bytes of all pieces.
  size_t Size() const;
  // The pieces copied into one buffer.
  RtcByteArray Join() const;
};

// Appends the encoding of aValue to aOut.Own, referring to the contents of
// byte arrays and streams of aMinReferred bytes or more instead of copying
// them, and lays aOut.Pieces out over aOut.Own (from its start) and those
// contents. Throws as EncodeValue; on an exception aOut is unusable.
void EncodeValuePieces(const TRtcValue& aValue, size_t aMinReferred, TRtcEncodedPieces& aOut);

// The error a result larger than aLargest bytes, the largest body, answers
// instead ("The result is larger than the largest body of <n> bytes").
ERtcExecuteError RtcResultTooLarge(size_t aLargest);

// Byte blocks in which TRtcRecordArrayWriter lays out what it writes: one of
// RtcByteArray's large blocks, which the process's cache hands out again.
constexpr size_t kRtcEncodedBlockBytes = kLargeByteBlock;

// Writes an Array of Records of one shape straight into its encoded form,
// record by record, so that an answer of millions of records (a folder
// listing) costs its encoded bytes and no value per record. The bytes are
// those EncodeValue writes for the same array built as values.
//
// The shape, a Record, gives every record's field names and kinds in order
// (its values are not used). Each record is then BeginRecord, one Put per
// field in the shape's order, and EndRecord. The bytes go into blocks of
// kRtcEncodedBlockBytes that are never copied as the array grows; the
// finished value holds them (TRtcEncodedArray), and the codec writes it from
// them (EncodeValuePieces refers to them rather than copying them).
//
// One thread at a time.
class TRtcRecordArrayWriter {
 public:
  // aMaxSize: the most bytes the encoded array may take.
  TRtcRecordArrayWriter(const TRtcRecord& aShape, size_t aMaxSize);
  TRtcRecordArrayWriter(const TRtcRecordArrayWriter&) = delete;
  TRtcRecordArrayWriter& operator=(const TRtcRecordArrayWriter&) = delete;

  void BeginRecord();
  // The next field's value. Throws EConvertError when the shape has no next
  // field or gives it another kind (PutText writes any of String, WideString
  // and Text, as the shape says).
  void PutText(std::string_view aText);
  void PutLargeInt(int64_t aValue);
  void PutDateTime(double aValue);
  // Throws EConvertError when a field was left out, and RtcResultTooLarge
  // when the array with this record would take more than aMaxSize bytes;
  // after either the writer is of no more use.
  void EndRecord();

  size_t Count() const { return FCount; }
  // Makes aOut the array of the records written; the writer is then done.
  void Finish(TRtcValue& aOut);

 private:
  // Makes room for aBytes more at FAt, in a new block when the current one
  // is short of it, and counts them.
  void Room(size_t aBytes);
  void Put(const RtcByteArray& aBytes);
  // Checks that the next field takes aType (rtc_Text: any text kind), makes
  // room for it and aValueBytes, and writes its name and tag.
  void NextField(TRtcValueType aType, size_t aValueBytes);

  struct TField {
    RtcByteArray Head;  // the name, as a record's field is encoded, and the value's tag
    TRtcValueType Type;
    std::string Name;
  };
  std::vector<TField> FFields;
  RtcByteArray FRecordHead;  // the Record tag and the field count
  const size_t FMaxSize;
  // Each block is sized to its capacity while written; FAt and FEnd bound
  // the unwritten rest of the last one, which Finish cuts off.
  std::vector<RtcByteArray> FBlocks;
  uint8_t* FAt = nullptr;
  uint8_t* FEnd = nullptr;
  size_t FSize = 0;  // bytes written, the array's own tag and count not included
  size_t FCount = 0;
  size_t FNext = 0;  // the field the next Put writes
};

// The one value encoded in data[0, size). Throws ERtcDecodeError, and
// ERtcBudgetError as aLimit says.
TRtcValue DecodeValue(const uint8_t* aData, size_t aSize, const TRtcDecodeLimit& aLimit = {});
inline TRtcValue DecodeValue(std::span<const uint8_t> aData) { return DecodeValue(aData.data(), aData.size()); }

// Byte arrays and streams of at least this many bytes may take the buffer
// they are decoded from (below).
constexpr size_t kRtcMinTakenBytes = 64 * 1024;

// The one value encoded in aBuffer from offset aFrom to its end, without
// copying a large byte array: the first ByteArray or ByteStream of at least
// kRtcMinTakenBytes that holds half or more of those bytes takes
// aBuffer's block for its contents (moved to its front) when it is the whole
// value or a field of a record of at most 16 fields (a call's parameter), so
// such a value costs the buffer and little more. Any other byte array is
// copied. aBuffer is left valid but unspecified once the value is decoded;
// on ERtcDecodeError it is unchanged.
TRtcValue DecodeValue(RtcByteArray&& aBuffer, size_t aFrom = 0, const TRtcDecodeLimit& aLimit = {});

}  // namespace hyfs
