// Typed values of the remote-function channel.
//
// A TRtcValue is one value of a call or an answer: null, a scalar, text, bytes,
// an array, a record of named fields, a function call (a name and a record of
// parameters) or an error value. Values own their contents and copy deeply.
//
// Each kind is kept as it was set: String, WideString and Text all hold UTF-8
// text but stay distinct kinds, and so do ByteArray and ByteStream, Integer and
// LargeInt, Float and DateTime. The typed reads (asInteger, asString, ...)
// convert between kinds as docs/protocol.md tabulates; a null value reads as
// the kind's default (False, 0, 0.0, empty), and a conversion that cannot be
// made throws EConvertError.
//
// Record field names are compared without regard to ASCII case and keep the
// spelling and order in which they were first set.
//
// An Array may also be held in its encoded form (TRtcEncodedArray), as a
// writer of the codec lays out an answer too large to build as values first
// (a folder listing, TRtcRecordArrayWriter in rpc/RtcCodec.h). The codec
// writes such a value from its bytes; a read of its contents (asArray,
// comparing) decodes it into values first, once.
//
// Values are not synchronised: a value belongs to one thread at a time, even
// for reading, since a read may decode a value held in its encoded form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ByteArray.h"

namespace hyfs {

// The kinds, in the order of their wire tags (docs/protocol.md).
enum class TRtcValueType : uint8_t {
  rtc_Null = 0,
  rtc_Boolean = 1,
  rtc_Integer = 2,
  rtc_LargeInt = 3,
  rtc_Float = 4,
  rtc_DateTime = 5,
  rtc_String = 6,
  rtc_WideString = 7,
  rtc_Text = 8,
  rtc_ByteArray = 9,
  rtc_ByteStream = 10,
  rtc_Array = 11,
  rtc_Record = 12,
  rtc_FunctionCall = 13,
  rtc_Exception = 14,
};

constexpr int kRtcValueTypeCount = 15;

// The type name of a kind ("Null", "Boolean", ..., "Exception").
const char* RtcTypeName(TRtcValueType aType);

class TRtcArray;
class TRtcRecord;
class TRtcFunctionInfo;
class TRtcEncodedArray;

class TRtcValue {
 public:
  TRtcValue() = default;
  TRtcValue(const TRtcValue& aOther);
  TRtcValue& operator=(const TRtcValue& aOther);
  TRtcValue(TRtcValue&&) noexcept = default;
  TRtcValue& operator=(TRtcValue&&) noexcept = default;
  ~TRtcValue();

  TRtcValueType Type() const { return FType; }
  const char* TypeName() const { return RtcTypeName(FType); }
  bool isNull() const { return FType == TRtcValueType::rtc_Null; }

  // Setters replace whatever the value held.
  void SetNull();
  void SetBoolean(bool aValue);
  void SetInteger(int32_t aValue);
  void SetLargeInt(int64_t aValue);
  void SetFloat(double aValue);
  void SetDateTime(double aValue);  // days since 1899-12-30, fraction = time of day
  void SetString(std::string aValue);
  void SetWideString(std::string aValue);
  void SetText(std::string aValue);
  void SetByteArray(RtcByteArray aValue);
  void SetByteStream(RtcByteArray aValue);
  void SetException(std::string aMessage);  // makes this an error value
  TRtcArray& NewArray();                    // an empty array
  TRtcRecord& NewRecord();                  // an empty record
  TRtcFunctionInfo& NewFunction(std::string aName);

  // Typed reads; see the class comment. Text reads answer UTF-8.
  bool asBoolean() const;
  int32_t asInteger() const;
  int64_t asLargeInt() const;
  double asFloat() const;
  double asDateTime() const;
  std::string asString() const;
  std::string asWideString() const { return asString(); }
  std::string asText() const { return asString(); }
  RtcByteArray asByteArray() const;
  RtcByteArray asByteStream() const { return asByteArray(); }
  // The bytes of a ByteArray or ByteStream value without a copy: they are
  // moved out and the value becomes null. Any other kind answers as
  // asByteArray() and is left as it is.
  RtcByteArray TakeByteArray();
  // The message of an error value; EConvertError for any other kind.
  std::string asException() const;

  // Containers: the value must hold that kind (a function call also reads as
  // the record of its parameters); anything else throws EConvertError.
  const TRtcArray& asArray() const;
  TRtcArray& asArray();
  const TRtcRecord& asRecord() const;
  TRtcRecord& asRecord();
  const TRtcFunctionInfo& asFunction() const;
  TRtcFunctionInfo& asFunction();

  // Same kind and equal contents (record fields compared in order, names
  // exactly). Float and DateTime compare by their bits, so a NaN equals its
  // own copy and 0.0 differs from -0.0, as the wire form tells them apart.
  bool operator==(const TRtcValue& aOther) const;
  bool operator!=(const TRtcValue& aOther) const { return !(*this == aOther); }

 private:
  using Data =
      std::variant<std::monostate, bool, int64_t, double, std::string, RtcByteArray, std::unique_ptr<TRtcArray>,
                   std::unique_ptr<TRtcRecord>, std::unique_ptr<TRtcFunctionInfo>, std::unique_ptr<TRtcEncodedArray>>;
  [[noreturn]] void CannotRead(const char* aWanted) const;
  // Replaces an encoded form by the values it holds; a no-op otherwise.
  void Decoded() const;

  // Writes the held text and bytes without the copies the typed reads make.
  friend class TRtcEncoder;
  // Hands over the encoded form it wrote.
  friend class TRtcRecordArrayWriter;

  TRtcValueType FType = TRtcValueType::rtc_Null;
  // Mutable: reading a value held encoded decodes it (see the class comment).
  mutable Data FData;
};

// An ordered list of values.
class TRtcArray {
 public:
  size_t Count() const { return FItems.size(); }
  const TRtcValue& operator[](size_t aIndex) const { return FItems.at(aIndex); }
  TRtcValue& operator[](size_t aIndex) { return FItems.at(aIndex); }
  // Appends a null value and returns it for setting.
  TRtcValue& Add();
  void Clear() { FItems.clear(); }
  bool operator==(const TRtcArray& aOther) const { return FItems == aOther.FItems; }

 private:
  std::vector<TRtcValue> FItems;
};

// An ordered set of named values.
class TRtcRecord {
 public:
  size_t Count() const { return FFields.size(); }
  const std::string& FieldName(size_t aIndex) const { return FFields.at(aIndex).first; }
  const TRtcValue& FieldValue(size_t aIndex) const { return FFields.at(aIndex).second; }
  TRtcValue& FieldValue(size_t aIndex) { return FFields.at(aIndex).second; }

  // The field's value, or nullptr when there is no such field.
  const TRtcValue* Find(std::string_view aName) const;
  TRtcValue* Find(std::string_view aName);
  // The field's value for reading: a missing field reads as null.
  const TRtcValue& Value(std::string_view aName) const;
  // The field's value for setting: a missing field is added, null, at the end.
  TRtcValue& Field(std::string_view aName);
  bool HasField(std::string_view aName) const { return Find(aName) != nullptr; }
  bool isNull(std::string_view aName) const { return Value(aName).isNull(); }
  // Removes the field; false when there was none.
  bool Remove(std::string_view aName);
  void Clear() { FFields.clear(); }

  bool operator==(const TRtcRecord& aOther) const { return FFields == aOther.FFields; }

 private:
  // The decoder appends fields it has already checked for duplicates, which
  // Field() would search for again at a cost quadratic in the field count.
  friend class TRtcDecoder;

  std::vector<std::pair<std::string, TRtcValue>> FFields;
};

// An Array in its encoded form (docs/protocol.md, "Encoding"): its bytes in
// blocks that follow one another, the first from Skip on. Made by a writer of
// the codec (TRtcRecordArrayWriter) and held by a TRtcValue of kind Array.
class TRtcEncodedArray {
 public:
  std::vector<RtcByteArray> Blocks;
  size_t Skip = 0;
  // The containers nested in the value, itself included (an array of
  // records: 2), which the encoder checks against the depth limit.
  int Depth = 0;

  // The bytes of block aIndex that belong to the value.
  std::span<const uint8_t> Piece(size_t aIndex) const {
    const RtcByteArray& block = Blocks[aIndex];
    const size_t from = aIndex == 0 ? Skip : 0;
    return std::span<const uint8_t>(block.data() + from, block.size() - from);
  }
  size_t Size() const {
    size_t size = 0;
    for (size_t i = 0; i < Blocks.size(); ++i) size += Piece(i).size();
    return size;
  }
};

// A remote call: the function's name and its named parameters.
class TRtcFunctionInfo : public TRtcRecord {
 public:
  TRtcFunctionInfo() = default;
  explicit TRtcFunctionInfo(std::string aName) : FFunctionName(std::move(aName)) {}

  const std::string& FunctionName() const { return FFunctionName; }
  void SetFunctionName(std::string aName) { FFunctionName = std::move(aName); }

  bool operator==(const TRtcFunctionInfo& aOther) const {
    return FFunctionName == aOther.FFunctionName && TRtcRecord::operator==(aOther);
  }

 private:
  std::string FFunctionName;
};

}  // namespace hyfs
