#include "rpc/RtcCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/AsciiText.h"

namespace hyfs {

namespace {

using T = TRtcValueType;

constexpr size_t kMaxLeb128Bytes = 10;

// Records up to this many fields look for duplicate names by scanning the
// names before; larger ones use a hash set, so that a record of n fields
// costs O(n), not O(n^2).
constexpr uint64_t kLinearScanFields = 16;

// The most fields a record's count reserves room for before they are read.
constexpr uint64_t kMaxReservedFields = 16;
// What the allocator adds to each block it gives (its header, and rounding).
constexpr uint64_t kAllocationCost = 16;

size_t Leb128Size(uint64_t aValue) {
  size_t size = 1;
  while (aValue >= 0x80) {
    aValue >>= 7;
    ++size;
  }
  return size;
}

void PutLeb128(RtcByteArray& aOut, uint64_t aValue) {
  while (aValue >= 0x80) {
    aOut.push_back(static_cast<uint8_t>(aValue | 0x80));
    aValue >>= 7;
  }
  aOut.push_back(static_cast<uint8_t>(aValue));
}

void PutLittleEndian(RtcByteArray& aOut, uint64_t aBits, size_t aSize) {
  for (size_t i = 0; i < aSize; ++i) {
    aOut.push_back(static_cast<uint8_t>(aBits));
    aBits >>= 8;
  }
}

template <typename Bytes>
void PutBytes(RtcByteArray& aOut, const Bytes& aBytes) {
  PutLeb128(aOut, aBytes.size());
  AppendBytes(aOut, aBytes.data(), aBytes.size());
}

uint64_t GetLittleEndian(const uint8_t* aData, size_t aSize) {
  uint64_t bits = 0;
  for (size_t i = aSize; i-- > 0;) bits = (bits << 8) | aData[i];
  return bits;
}

struct TCaseInsensitiveHash {
  size_t operator()(std::string_view aText) const noexcept {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : aText) {
      hash ^= static_cast<uint8_t>(LowerCaseAscii(c));
      hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
  }
};

struct TCaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return SameTextAscii(a, b); }
};

// A name for an error message: quoted, cut short, bytes outside printable
// ASCII escaped, since the name comes from untrusted input.
std::string QuotedName(std::string_view aName) {
  constexpr size_t kMaxShown = 40;
  static const char kHex[] = "0123456789abcdef";
  std::string result = "\"";
  for (size_t i = 0; i < aName.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<uint8_t>(aName[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      result += static_cast<char>(c);
    } else {
      result += "\\x";
      result += kHex[c >> 4];
      result += kHex[c & 15];
    }
  }
  if (aName.size() > kMaxShown) result += "...";
  result += '"';
  return result;
}

// Byte contents written by reference: where each one cuts into the bytes
// written, and what it refers to.
struct TRtcReferred {
  size_t MinSize = 0;
  std::vector<std::pair<size_t, std::span<const uint8_t>>> Cuts;
};

}  // namespace

// Walks a value twice: once to size the output, once to write it, so that
// the output grows once and an over-deep value is refused before anything
// is written.
class TRtcEncoder {
 public:
  // aDepth: the containers around aValue.
  static size_t Size(const TRtcValue& aValue, int aDepth) {
    if (const TRtcEncodedArray* encoded = Encoded(aValue)) {
      CheckDepth(aDepth + encoded->Depth - 1);
      return encoded->Size();
    }
    switch (aValue.FType) {
      case T::rtc_Null:
        return 1;
      case T::rtc_Boolean:
        return 2;
      case T::rtc_Integer:
        return 5;
      case T::rtc_LargeInt:
      case T::rtc_Float:
      case T::rtc_DateTime:
        return 9;
      case T::rtc_String:
      case T::rtc_WideString:
      case T::rtc_Text:
      case T::rtc_Exception: {
        const size_t length = std::get<std::string>(aValue.FData).size();
        return 1 + Leb128Size(length) + length;
      }
      case T::rtc_ByteArray:
      case T::rtc_ByteStream: {
        const size_t length = std::get<RtcByteArray>(aValue.FData).size();
        return 1 + Leb128Size(length) + length;
      }
      case T::rtc_Array: {
        CheckDepth(aDepth);
        const TRtcArray& array = aValue.asArray();
        size_t size = 1 + Leb128Size(array.Count());
        for (size_t i = 0; i < array.Count(); ++i) size += Size(array[i], aDepth + 1);
        return size;
      }
      case T::rtc_Record:
        CheckDepth(aDepth);
        return 1 + RecordBodySize(aValue.asRecord(), aDepth + 1);
      case T::rtc_FunctionCall: {
        CheckDepth(aDepth);
        const TRtcFunctionInfo& function = aValue.asFunction();
        const size_t nameSize = function.FunctionName().size();
        return 1 + Leb128Size(nameSize) + nameSize + RecordBodySize(function, aDepth + 1);
      }
    }
    return 0;
  }

  // REQUIRES: Size(aValue, aDepth) has succeeded. With aReferred, contents
  // of at least its MinSize bytes are cut out and referred to.
  static void Write(const TRtcValue& aValue, RtcByteArray& aOut, TRtcReferred* aReferred = nullptr) {
    if (const TRtcEncodedArray* encoded = Encoded(aValue)) return WriteEncoded(*encoded, aOut, aReferred);
    aOut.push_back(static_cast<uint8_t>(aValue.FType));
    switch (aValue.FType) {
      case T::rtc_Null:
        break;
      case T::rtc_Boolean:
        aOut.push_back(std::get<bool>(aValue.FData) ? 1 : 0);
        break;
      case T::rtc_Integer:
        PutLittleEndian(aOut, static_cast<uint64_t>(std::get<int64_t>(aValue.FData)), 4);
        break;
      case T::rtc_LargeInt:
        PutLittleEndian(aOut, static_cast<uint64_t>(std::get<int64_t>(aValue.FData)), 8);
        break;
      case T::rtc_Float:
      case T::rtc_DateTime:
        PutLittleEndian(aOut, std::bit_cast<uint64_t>(std::get<double>(aValue.FData)), 8);
        break;
      case T::rtc_String:
      case T::rtc_WideString:
      case T::rtc_Text:
      case T::rtc_Exception:
        PutBytes(aOut, std::get<std::string>(aValue.FData));
        break;
      case T::rtc_ByteArray:
      case T::rtc_ByteStream: {
        const RtcByteArray& bytes = std::get<RtcByteArray>(aValue.FData);
        if (aReferred != nullptr && bytes.size() >= aReferred->MinSize) {
          PutLeb128(aOut, bytes.size());
          aReferred->Cuts.emplace_back(aOut.size(), std::span<const uint8_t>(bytes.data(), bytes.size()));
        } else {
          PutBytes(aOut, bytes);
        }
        break;
      }
      case T::rtc_Array: {
        const TRtcArray& array = aValue.asArray();
        PutLeb128(aOut, array.Count());
        for (size_t i = 0; i < array.Count(); ++i) Write(array[i], aOut, aReferred);
        break;
      }
      case T::rtc_Record:
        WriteRecordBody(aValue.asRecord(), aOut, aReferred);
        break;
      case T::rtc_FunctionCall: {
        const TRtcFunctionInfo& function = aValue.asFunction();
        PutBytes(aOut, function.FunctionName());
        WriteRecordBody(function, aOut, aReferred);
        break;
      }
    }
  }

 private:
  static const TRtcEncodedArray* Encoded(const TRtcValue& aValue) {
    const auto* held = std::get_if<std::unique_ptr<TRtcEncodedArray>>(&aValue.FData);
    return held != nullptr ? held->get() : nullptr;
  }

  // Its blocks as they are: referred to when large enough, else copied.
  static void WriteEncoded(const TRtcEncodedArray& aEncoded, RtcByteArray& aOut, TRtcReferred* aReferred) {
    for (size_t i = 0; i < aEncoded.Blocks.size(); ++i) {
      const std::span<const uint8_t> piece = aEncoded.Piece(i);
      if (aReferred != nullptr && piece.size() >= aReferred->MinSize) {
        aReferred->Cuts.emplace_back(aOut.size(), piece);
      } else {
        AppendBytes(aOut, piece.data(), piece.size());
      }
    }
  }

  static void CheckDepth(int aDepth) {
    if (aDepth >= kRtcMaxDepth)
      throw EConvertError("Value nests more than " + std::to_string(kRtcMaxDepth) +
                          " containers and can not be encoded");
  }

  static size_t RecordBodySize(const TRtcRecord& aRecord, int aDepth) {
    size_t size = Leb128Size(aRecord.Count());
    for (size_t i = 0; i < aRecord.Count(); ++i) {
      const size_t nameSize = aRecord.FieldName(i).size();
      size += Leb128Size(nameSize) + nameSize + Size(aRecord.FieldValue(i), aDepth);
    }
    return size;
  }

  static void WriteRecordBody(const TRtcRecord& aRecord, RtcByteArray& aOut, TRtcReferred* aReferred) {
    PutLeb128(aOut, aRecord.Count());
    for (size_t i = 0; i < aRecord.Count(); ++i) {
      PutBytes(aOut, aRecord.FieldName(i));
      Write(aRecord.FieldValue(i), aOut, aReferred);
    }
  }
};

// Reads one value from untrusted bytes. Every read checks the bytes left
// first, and every length or count is checked against them before anything
// is allocated for it.
//
// Given the buffer the input lies in (aOwned), the decoder lets one large
// ByteArray or ByteStream take that buffer for its bytes instead of a copy:
// the first one that holds at least half of the input and whose value stays
// where it is while the rest is read (the whole value, or a field of a record
// whose fields were reserved; an array's elements may move as it grows). The
// bytes are moved to the front of the buffer once the whole input has been
// read, since until then names elsewhere in the input are still looked at.
class TRtcDecoder {
 public:
  TRtcDecoder(const uint8_t* aData, size_t aSize, RtcByteArray* aOwned, const TRtcDecodeLimit& aLimit)
      : FBegin(aData), FPos(aData), FEnd(aData + aSize), FOwned(aOwned), FLimit(aLimit) {}

  TRtcValue DecodeAll() {
    if (FPos == FEnd) throw ERtcDecodeError("Empty input: no value at offset 0");
    TRtcValue value;
    ReadValue(value, 0, true);
    if (FPos != FEnd) Fail(FPos, std::to_string(Left()) + " trailing byte(s) after the value");
    ChargeHeld();
    if (FAdopter != nullptr) {
      RtcByteArray& buffer = *FOwned;
      const size_t from = static_cast<size_t>(FAdopted.data() - buffer.data());
      const size_t size = FAdopted.size();
      if (from > 0) std::memmove(buffer.data(), buffer.data() + from, size);
      buffer.resize(size);
      if (FAdopterType == T::rtc_ByteStream) {
        FAdopter->SetByteStream(std::move(buffer));
      } else {
        FAdopter->SetByteArray(std::move(buffer));
      }
    }
    return value;
  }

 private:
  size_t Left() const { return static_cast<size_t>(FEnd - FPos); }

  [[noreturn]] void Fail(const uint8_t* aAt, const std::string& aWhat) const {
    throw ERtcDecodeError(aWhat + " at offset " + std::to_string(aAt - FBegin));
  }

  void Need(size_t aSize, const char* aWhat) const {
    if (Left() < aSize)
      Fail(FPos, std::string("Input ends inside ") + aWhat + ": " + std::to_string(aSize) + " bytes needed, " +
                     std::to_string(Left()) + " left");
  }

  // Unsigned LEB128: 7 bits a byte, low group first, the high bit set on
  // every byte but the last. At most 10 bytes, no more than 64 bits, and no
  // needless zero groups, so that each number has one encoding.
  uint64_t ReadLeb128(const char* aWhat) {
    const uint8_t* start = FPos;
    uint64_t value = 0;
    for (size_t i = 0;; ++i) {
      if (FPos == FEnd) Fail(start, std::string("Input ends inside the LEB128 ") + aWhat);
      const uint8_t byte = *FPos++;
      if (i == kMaxLeb128Bytes - 1) {
        if (byte & 0x80)
          Fail(start, std::string("LEB128 ") + aWhat + " is longer than " + std::to_string(kMaxLeb128Bytes) + " bytes");
        if (byte > 1) Fail(start, std::string("LEB128 ") + aWhat + " does not fit in 64 bits");
      }
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) {
        if (byte == 0 && i > 0) Fail(start, std::string("LEB128 ") + aWhat + " is not in its shortest form");
        return value;
      }
    }
  }

  // A LEB128 length and that many bytes; answers a view into the input.
  std::span<const uint8_t> ReadBytes(const char* aWhat) {
    const uint8_t* start = FPos;
    const uint64_t length = ReadLeb128(aWhat);
    if (length > Left())
      Fail(start, std::string(aWhat) + " " + std::to_string(length) + " exceeds the " + std::to_string(Left()) +
                      " bytes left");
    const std::span<const uint8_t> bytes(FPos, static_cast<size_t>(length));
    FPos += length;
    return bytes;
  }

  std::string_view ReadText(const char* aWhat) {
    const std::span<const uint8_t> bytes = ReadBytes(aWhat);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Counts aBytes more that the value is about to hold (TRtcDecodeLimit).
  void Hold(uint64_t aBytes) {
    FHeld += aBytes;
    if (FHeld > FLimit.MaxBytes) {
      throw ERtcDecodeError("The value takes more than " + std::to_string(FLimit.MaxBytes) + " bytes once decoded");
    }
    if (FHeld - FCharged >= kRtcDecodeChargeStep) ChargeHeld();
  }

  void ChargeHeld() {
    if (FLimit.Charge == nullptr || FHeld == FCharged) return;
    if (!(*FLimit.Charge)(FHeld - FCharged)) {
      throw ERtcBudgetError("The service is busy: too many request bodies are being received at once");
    }
    FCharged = FHeld;
  }

  // The heap bytes of a string of aLength characters: none within its
  // inline room, else its characters, the terminator and the allocator's
  // header.
  static uint64_t StringCost(size_t aLength) {
    return aLength < sizeof(std::string) / 2 ? 0 : aLength + 1 + kAllocationCost;
  }

  std::string_view ReadHeldText(const char* aWhat) {
    const std::string_view text = ReadText(aWhat);
    Hold(StringCost(text.size()));
    return text;
  }

  void CheckDepth(const uint8_t* aTag, int aDepth) const {
    if (aDepth >= kRtcMaxDepth)
      Fail(aTag, std::string(RtcTypeName(static_cast<T>(*aTag))) + " nested deeper than " +
                     std::to_string(kRtcMaxDepth) + " containers");
  }

  // The bytes of a ByteArray or ByteStream, copied or (see the class) left
  // for aOut to take at the end.
  RtcByteArray TakeOrCopy(std::span<const uint8_t> aBytes, TRtcValue& aOut, bool aStays, T aType) {
    if (FOwned != nullptr && aStays && FAdopter == nullptr && aBytes.size() >= kRtcMinTakenBytes &&
        aBytes.size() >= static_cast<size_t>(FEnd - FBegin) / 2) {
      FAdopter = &aOut;
      FAdopterType = aType;
      FAdopted = aBytes;
      return {};
    }
    // One memcpy (a range construction copies byte by byte).
    Hold(aBytes.size() + kAllocationCost);
    return CopyBytes(aBytes.data(), aBytes.size());
  }

  // aDepth: the containers around the value. aStays: aOut keeps its address
  // until the whole input has been read.
  void ReadValue(TRtcValue& aOut, int aDepth, bool aStays) {
    const uint8_t* tag = FPos;
    if (FPos == FEnd) Fail(FPos, "Input ends where a value is expected");
    ++FPos;
    switch (*tag) {
      case static_cast<uint8_t>(T::rtc_Null):
        aOut.SetNull();
        break;
      case static_cast<uint8_t>(T::rtc_Boolean):
        Need(1, "a Boolean");
        if (*FPos > 1) Fail(FPos, "Boolean byte " + std::to_string(*FPos) + " is neither 0 nor 1");
        aOut.SetBoolean(*FPos++ == 1);
        break;
      case static_cast<uint8_t>(T::rtc_Integer):
        Need(4, "an Integer");
        aOut.SetInteger(static_cast<int32_t>(static_cast<uint32_t>(GetLittleEndian(FPos, 4))));
        FPos += 4;
        break;
      case static_cast<uint8_t>(T::rtc_LargeInt):
        Need(8, "a LargeInt");
        aOut.SetLargeInt(static_cast<int64_t>(GetLittleEndian(FPos, 8)));
        FPos += 8;
        break;
      case static_cast<uint8_t>(T::rtc_Float):
        Need(8, "a Float");
        aOut.SetFloat(std::bit_cast<double>(GetLittleEndian(FPos, 8)));
        FPos += 8;
        break;
      case static_cast<uint8_t>(T::rtc_DateTime):
        Need(8, "a DateTime");
        aOut.SetDateTime(std::bit_cast<double>(GetLittleEndian(FPos, 8)));
        FPos += 8;
        break;
      case static_cast<uint8_t>(T::rtc_String):
        aOut.SetString(std::string(ReadHeldText("String length")));
        break;
      case static_cast<uint8_t>(T::rtc_WideString):
        aOut.SetWideString(std::string(ReadHeldText("WideString length")));
        break;
      case static_cast<uint8_t>(T::rtc_Text):
        aOut.SetText(std::string(ReadHeldText("Text length")));
        break;
      case static_cast<uint8_t>(T::rtc_Exception):
        aOut.SetException(std::string(ReadHeldText("Exception length")));
        break;
      case static_cast<uint8_t>(T::rtc_ByteArray): {
        const std::span<const uint8_t> bytes = ReadBytes("ByteArray length");
        aOut.SetByteArray(TakeOrCopy(bytes, aOut, aStays, T::rtc_ByteArray));
        break;
      }
      case static_cast<uint8_t>(T::rtc_ByteStream): {
        const std::span<const uint8_t> bytes = ReadBytes("ByteStream length");
        aOut.SetByteStream(TakeOrCopy(bytes, aOut, aStays, T::rtc_ByteStream));
        break;
      }
      case static_cast<uint8_t>(T::rtc_Array): {
        CheckDepth(tag, aDepth);
        const uint8_t* countAt = FPos;
        const uint64_t count = ReadLeb128("Array count");
        // Each element takes at least its tag byte.
        if (count > Left())
          Fail(countAt,
               "Array count " + std::to_string(count) + " exceeds the " + std::to_string(Left()) + " bytes left");
        // No reserve: a count is only a claim until the elements have been
        // read, and the claims of nested arrays overlap, so reserving for each
        // could allocate far more than the input holds.
        Hold(sizeof(TRtcArray) + kAllocationCost);
        TRtcArray& array = aOut.NewArray();
        for (uint64_t i = 0; i < count; ++i) {
          Hold(2 * sizeof(TRtcValue));
          ReadValue(array.Add(), aDepth + 1, false);
        }
        break;
      }
      case static_cast<uint8_t>(T::rtc_Record):
        CheckDepth(tag, aDepth);
        Hold(sizeof(TRtcRecord) + kAllocationCost);
        ReadRecordBody(aOut.NewRecord(), aDepth + 1);
        break;
      case static_cast<uint8_t>(T::rtc_FunctionCall): {
        CheckDepth(tag, aDepth);
        const std::string_view name = ReadHeldText("FunctionCall name length");
        Hold(sizeof(TRtcFunctionInfo) + kAllocationCost);
        ReadRecordBody(aOut.NewFunction(std::string(name)), aDepth + 1);
        break;
      }
      default:
        Fail(tag, "Unknown value tag " + std::to_string(*tag));
    }
  }

  // aDepth: the depth of the fields' values.
  void ReadRecordBody(TRtcRecord& aRecord, int aDepth) {
    const uint8_t* countAt = FPos;
    const uint64_t count = ReadLeb128("field count");
    // Each field takes at least a name length byte and a value tag.
    if (count > Left() / 2)
      Fail(countAt, "Field count " + std::to_string(count) + " exceeds the " + std::to_string(Left()) +
                        " bytes left (a field takes 2 at least)");
    // Exact for the small records that are most of the traffic; capped since a
    // count is only a claim until the fields have been read (see arrays).
    aRecord.FFields.reserve(static_cast<size_t>(std::min(count, kMaxReservedFields)));
    // Views into the input, which outlives the decoder. Not reserved, for the
    // reason given at arrays.
    std::unordered_set<std::string_view, TCaseInsensitiveHash, TCaseInsensitiveEqual> names;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* nameAt = FPos;
      const std::string_view name = ReadHeldText("field name length");
      Hold(2 * sizeof(std::pair<std::string, TRtcValue>));
      const bool duplicate = count > kLinearScanFields ? !names.insert(name).second
                                                       : std::any_of(aRecord.FFields.begin(), aRecord.FFields.end(),
                                                                     [name](const auto& aField) {
                                                                       return SameTextAscii(aField.first, name);
                                                                     });
      if (duplicate) Fail(nameAt, "Duplicate field name " + QuotedName(name));
      ReadValue(aRecord.FFields.emplace_back(std::string(name), TRtcValue()).second, aDepth,
                count <= kMaxReservedFields);
    }
  }

  const uint8_t* const FBegin;
  const uint8_t* FPos;
  const uint8_t* const FEnd;
  RtcByteArray* const FOwned;
  TRtcValue* FAdopter = nullptr;  // the value that takes FOwned, if any
  T FAdopterType = T::rtc_ByteArray;
  std::span<const uint8_t> FAdopted;  // its bytes in FOwned
  const TRtcDecodeLimit FLimit;
  uint64_t FHeld = 0;     // what the value holds so far (Hold)
  uint64_t FCharged = 0;  // of it, what has been charged
};

void EncodeValue(const TRtcValue& aValue, RtcByteArray& aOut) {
  const size_t size = TRtcEncoder::Size(aValue, 0);
  if (aOut.capacity() - aOut.size() < size) aOut.reserve(std::max(aOut.size() + size, 2 * aOut.capacity()));
  TRtcEncoder::Write(aValue, aOut);
}

RtcByteArray EncodeValue(const TRtcValue& aValue) {
  RtcByteArray out;
  EncodeValue(aValue, out);
  return out;
}

size_t EncodedValueSize(const TRtcValue& aValue) { return TRtcEncoder::Size(aValue, 0); }

TRtcEncodedPieces::TRtcEncodedPieces(RtcByteArray aBytes) : Own(std::move(aBytes)) {
  if (!Own.empty()) Pieces.emplace_back(Own.data(), Own.size());
}

size_t TRtcEncodedPieces::Size() const {
  size_t size = 0;
  for (const auto& piece : Pieces) size += piece.size();
  return size;
}

RtcByteArray TRtcEncodedPieces::Join() const {
  RtcByteArray joined;
  joined.reserve(Size());
  for (const auto& piece : Pieces) AppendBytes(joined, piece.data(), piece.size());
  return joined;
}

void EncodeValuePieces(const TRtcValue& aValue, size_t aMinReferred, TRtcEncodedPieces& aOut) {
  (void)TRtcEncoder::Size(aValue, 0);  // refuses an over-deep value before anything is written
  TRtcReferred referred;
  referred.MinSize = std::max<size_t>(aMinReferred, 1);
  TRtcEncoder::Write(aValue, aOut.Own, &referred);
  // Own is complete, so the views into it stay where they are.
  aOut.Pieces.clear();
  const uint8_t* own = aOut.Own.data();
  size_t from = 0;
  for (const auto& [cut, bytes] : referred.Cuts) {
    if (cut > from) aOut.Pieces.emplace_back(own + from, cut - from);
    aOut.Pieces.push_back(bytes);
    from = cut;
  }
  if (aOut.Own.size() > from) aOut.Pieces.emplace_back(own + from, aOut.Own.size() - from);
}

ERtcExecuteError RtcResultTooLarge(size_t aLargest) {
  return ERtcExecuteError("The result is larger than the largest body of " + std::to_string(aLargest) + " bytes");
}

namespace {

// Room before the first record for the array's tag and its count, which is
// known only at the end.
constexpr size_t kArrayHeadRoom = 1 + kMaxLeb128Bytes;

bool IsTextType(T aType) { return aType == T::rtc_String || aType == T::rtc_WideString || aType == T::rtc_Text; }

}  // namespace

// The writer fills its blocks through a pointer, not the vector's own
// growth, which costs a capacity check per byte.
namespace {

uint8_t* PutLeb128At(uint8_t* aAt, uint64_t aValue) {
  while (aValue >= 0x80) {
    *aAt++ = static_cast<uint8_t>(aValue | 0x80);
    aValue >>= 7;
  }
  *aAt++ = static_cast<uint8_t>(aValue);
  return aAt;
}

uint8_t* PutLittleEndian8At(uint8_t* aAt, uint64_t aBits) {
  for (size_t i = 0; i < 8; ++i) aAt[i] = static_cast<uint8_t>(aBits >> (8 * i));
  return aAt + 8;
}

}  // namespace

TRtcRecordArrayWriter::TRtcRecordArrayWriter(const TRtcRecord& aShape, size_t aMaxSize) : FMaxSize(aMaxSize) {
  FRecordHead.push_back(static_cast<uint8_t>(T::rtc_Record));
  PutLeb128(FRecordHead, aShape.Count());
  FFields.reserve(aShape.Count());
  for (size_t i = 0; i < aShape.Count(); ++i) {
    TField field{RtcByteArray(), aShape.FieldValue(i).Type(), aShape.FieldName(i)};
    PutBytes(field.Head, field.Name);
    field.Head.push_back(static_cast<uint8_t>(field.Type));
    FFields.push_back(std::move(field));
  }
  Room(kArrayHeadRoom);
  FAt += kArrayHeadRoom;
  FSize = 0;
}

void TRtcRecordArrayWriter::Room(size_t aBytes) {
  FSize += aBytes;
  if (static_cast<size_t>(FEnd - FAt) >= aBytes) return;
  if (!FBlocks.empty()) FBlocks.back().resize(static_cast<size_t>(FAt - FBlocks.back().data()));
  RtcByteArray& block = FBlocks.emplace_back();
  block.reserve(std::max(kRtcEncodedBlockBytes, aBytes));
  block.resize(block.capacity());
  FAt = block.data();
  FEnd = FAt + block.size();
}

void TRtcRecordArrayWriter::Put(const RtcByteArray& aBytes) {
  std::memcpy(FAt, aBytes.data(), aBytes.size());
  FAt += aBytes.size();
}

void TRtcRecordArrayWriter::BeginRecord() {
  FNext = 0;
  Room(FRecordHead.size());
  Put(FRecordHead);
}

void TRtcRecordArrayWriter::NextField(T aType, size_t aValueBytes) {
  if (FNext == FFields.size()) {
    throw EConvertError(std::string("A record of the array has no field for ") + RtcTypeName(aType));
  }
  const TField& field = FFields[FNext];
  if (aType == T::rtc_Text ? !IsTextType(field.Type) : field.Type != aType) {
    throw EConvertError("Field " + QuotedName(field.Name) + " is of type " + RtcTypeName(field.Type) + ", not " +
                        RtcTypeName(aType));
  }
  ++FNext;
  Room(field.Head.size() + aValueBytes);
  Put(field.Head);
}

void TRtcRecordArrayWriter::PutText(std::string_view aText) {
  NextField(T::rtc_Text, kMaxLeb128Bytes + aText.size());
  FSize -= kMaxLeb128Bytes - Leb128Size(aText.size());
  FAt = PutLeb128At(FAt, aText.size());
  if (!aText.empty()) std::memcpy(FAt, aText.data(), aText.size());
  FAt += aText.size();
}

void TRtcRecordArrayWriter::PutLargeInt(int64_t aValue) {
  NextField(T::rtc_LargeInt, 8);
  FAt = PutLittleEndian8At(FAt, static_cast<uint64_t>(aValue));
}

void TRtcRecordArrayWriter::PutDateTime(double aValue) {
  NextField(T::rtc_DateTime, 8);
  FAt = PutLittleEndian8At(FAt, std::bit_cast<uint64_t>(aValue));
}

void TRtcRecordArrayWriter::EndRecord() {
  if (FNext != FFields.size()) {
    throw EConvertError("A record of the array ends before its field " + QuotedName(FFields[FNext].Name));
  }
  if (FSize + 1 + Leb128Size(FCount + 1) > FMaxSize) throw RtcResultTooLarge(FMaxSize);
  ++FCount;
}

void TRtcRecordArrayWriter::Finish(TRtcValue& aOut) {
  FBlocks.back().resize(static_cast<size_t>(FAt - FBlocks.back().data()));
  FAt = FEnd = nullptr;
  RtcByteArray head{static_cast<uint8_t>(T::rtc_Array)};
  PutLeb128(head, FCount);
  auto encoded = std::make_unique<TRtcEncodedArray>();
  encoded->Skip = kArrayHeadRoom - head.size();
  encoded->Depth = 2;
  std::memcpy(FBlocks.front().data() + encoded->Skip, head.data(), head.size());
  encoded->Blocks = std::move(FBlocks);
  FBlocks.clear();
  aOut.SetNull();
  aOut.FData = std::move(encoded);
  aOut.FType = T::rtc_Array;
}

TRtcValue DecodeValue(const uint8_t* aData, size_t aSize, const TRtcDecodeLimit& aLimit) {
  // A null pointer with size 0 is an empty input, not an error of its own.
  static const uint8_t kNothing = 0;
  return TRtcDecoder(aData ? aData : &kNothing, aData ? aSize : 0, nullptr, aLimit).DecodeAll();
}

TRtcValue DecodeValue(RtcByteArray&& aBuffer, size_t aFrom, const TRtcDecodeLimit& aLimit) {
  if (aFrom >= aBuffer.size()) return DecodeValue(nullptr, 0, aLimit);
  return TRtcDecoder(aBuffer.data() + aFrom, aBuffer.size() - aFrom, &aBuffer, aLimit).DecodeAll();
}

}  // namespace hyfs
