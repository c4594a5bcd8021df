/*
 * Tests the value codec. It checks each type's tagged byte form against the protocol document's
 * vectors, round trips of edge values, shortest LEB128 lengths and counts, and the bound of 64
 * nested containers. It also checks the exact message and offset of each decode error, memory
 * charged while decoding, reuse of a large input buffer, and the record array writer, whose output
 * must read and encode exactly as the same array built from values. FromHex and ToHex turn the
 * tables' spaced hex into bytes and back, so expected and actual encodings compare as text.
 */
#include "rpc/RtcCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "tests/RtcTestSupport.h"

namespace hyfs {
namespace {

using T = TRtcValueType;

// Hex digits to bytes; spaces group the fields and are skipped.
RtcByteArray FromHex(std::string_view aHex) {
  RtcByteArray bytes;
  int high = -1;
  for (char c : aHex) {
    if (c == ' ') continue;
    // Only lower-case digits are read. high holds the first nibble of a pair until its second
    // arrives, so "0b 01" gives the bytes 0x0b and 0x01, and a lone last nibble is never written.
    const int nibble = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

std::string ToHex(const RtcByteArray& aBytes) {
  // Writes two lower-case digits per byte, high nibble first, with no spaces, which is why
  // comparisons pass both sides through ToHex.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : aBytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string Repeat(std::string_view aText, int aTimes) {
  std::string result;
  for (int i = 0; i < aTimes; ++i) result += aText;
  return result;
}

// Calls the given setter of a fresh value, so one-line table entries can build String, WideString,
// Text and Exception values, which share this setter signature.
TRtcValue Scalar(void (TRtcValue::*aSetter)(std::string), std::string aText) {
  TRtcValue value;
  (value.*aSetter)(std::move(aText));
  return value;
}

// The test vectors of docs/protocol.md, in the same order and spelling.
struct TVector {
  const char* name;
  TRtcValue (*make)();
  const char* hex;
};

// Each hex string is one tag byte followed by the payload. Fixed-width numbers are little-endian:
// Integer -2 is 0xfffffffe, written fe ff ff ff. Strings, byte arrays and containers start with a
// LEB128 length or count. Records and calls give each field a length-prefixed name before the
// field's full encoding.
const TVector kVectors[] = {
    {"Null", [] { return TRtcValue(); }, "00"},
    {"Boolean False",
     [] {
       TRtcValue v;
       v.SetBoolean(false);
       return v;
     },
     "01 00"},
    {"Boolean True",
     [] {
       TRtcValue v;
       v.SetBoolean(true);
       return v;
     },
     "01 01"},
    {"Integer -2",
     [] {
       TRtcValue v;
       v.SetInteger(-2);
       return v;
     },
     "02 feffffff"},
    {"LargeInt 5000000000",
     [] {
       TRtcValue v;
       v.SetLargeInt(5000000000);
       return v;
     },
     "03 00f2052a01000000"},
    {"Float 1.5",
     [] {
       TRtcValue v;
       v.SetFloat(1.5);
       return v;
     },
     "04 000000000000f83f"},
    {"DateTime 2024-01-15T12:00:00.000",
     [] {
       TRtcValue v;
       v.SetDateTime(45306.5);
       return v;
     },
     "05 00000000501fe640"},
    {"String \"hi\"", [] { return Scalar(&TRtcValue::SetString, "hi"); }, "06 02 6869"},
    {"WideString \"\xc3\xa9\"", [] { return Scalar(&TRtcValue::SetWideString, "\xc3\xa9"); }, "07 02 c3a9"},
    {"Text \"\"", [] { return Scalar(&TRtcValue::SetText, ""); }, "08 00"},
    {"ByteArray 00 ff",
     [] {
       TRtcValue v;
       v.SetByteArray({0x00, 0xff});
       return v;
     },
     "09 02 00ff"},
    {"ByteStream 01 02 03",
     [] {
       TRtcValue v;
       v.SetByteStream({1, 2, 3});
       return v;
     },
     "0a 03 010203"},
    {"Array [Integer 1, Null, Text \"a\"]",
     [] {
       TRtcValue v;
       TRtcArray& a = v.NewArray();
       a.Add().SetInteger(1);
       // Add() with no setter leaves a Null element, encoded as the single byte 00.
       a.Add();
       a.Add().SetText("a");
       return v;
     },
     "0b 03 02 01000000 00 08 01 61"},
    {"Record {Name: String \"x\", Size: LargeInt 10}",
     [] {
       TRtcValue v;
       TRtcRecord& r = v.NewRecord();
       r.Field("Name").SetString("x");
       r.Field("Size").SetLargeInt(10);
       return v;
     },
     "0c 02 04 4e616d65 06 01 78 04 53697a65 03 0a00000000000000"},
    {"FunctionCall download(filename: Text \"a.txt\", part: LargeInt 2)",
     [] {
       TRtcValue v;
       // The call's name, eight bytes after its length 08, comes before the same count-and-fields
       // list a Record uses.
       TRtcFunctionInfo& f = v.NewFunction("download");
       f.Field("filename").SetText("a.txt");
       f.Field("part").SetLargeInt(2);
       return v;
     },
     "0d 08 646f776e6c6f6164 02 08 66696c656e616d65 08 05 612e747874 04 70617274 03 "
     "0200000000000000"},
    {"Exception \"Disk full\"", [] { return Scalar(&TRtcValue::SetException, "Disk full"); },
     "0e 09 4469736b2066756c6c"},
    {"Record {items: [{n: 1}, {n: 2}], ok: True}",
     [] {
       TRtcValue v;
       TRtcRecord& r = v.NewRecord();
       TRtcArray& items = r.Field("items").NewArray();
       items.Add().NewRecord().Field("n").SetInteger(1);
       items.Add().NewRecord().Field("n").SetInteger(2);
       r.Field("ok").SetBoolean(true);
       return v;
     },
     "0c 02 05 6974656d73 0b 02 0c 01 01 6e 02 01000000 0c 01 01 6e 02 02000000 02 6f6b 01 01"},
};

// Both directions are checked against the same bytes, and EncodedValueSize must equal the
// encoding's length.
TEST(RtcCodecTest, ProtocolVectorsEncodeAndDecodeExactly) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const TRtcValue value = v.make();
    const RtcByteArray expected = FromHex(v.hex);
    EXPECT_EQ(ToHex(EncodeValue(value)), ToHex(expected));
    EXPECT_EQ(EncodedValueSize(value), expected.size());
    const TRtcValue decoded = DecodeValue(expected);
    EXPECT_EQ(decoded.Type(), value.Type());
    EXPECT_EQ(decoded, value);
  }
}

// The document is the contract for client authors: its vectors must be the
// ones tested here.
TEST(RtcCodecTest, ProtocolDocumentShowsTheVectors) {
  // HYFS_PROTOCOL_DOCUMENT is a path macro given to the build. Each vector's hex must appear
  // verbatim between backticks, spaces included, so respelling a vector here needs the same change
  // in the document.
  const std::filesystem::path path = HYFS_PROTOCOL_DOCUMENT;
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  for (const auto& v : kVectors) {
    EXPECT_NE(text.str().find(std::string("`") + v.hex + "`"), std::string::npos) << v.name << ": " << v.hex;
  }
}

// Every proper prefix of a valid encoding is incomplete, and one more byte
// is trailing: both are refused.
TEST(RtcCodecTest, TruncatedOrExtendedVectorsAreRejected) {
  // Every prefix, the empty one included, goes through the pointer-and-size overload, so each byte
  // of every vector is shown to be required.
  for (const auto& v : kVectors) {
    const RtcByteArray bytes = FromHex(v.hex);
    for (size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_THROW(DecodeValue(bytes.data(), size), ERtcDecodeError) << v.name << " cut at " << size;
    }
    RtcByteArray longer = bytes;
    longer.push_back(0);
    EXPECT_THROW(DecodeValue(longer), ERtcDecodeError) << v.name;
  }
}

// Each value is encoded, decoded and encoded again. Comparing the second encoding with the first
// also compares bit patterns such as NaN and -0 byte for byte.
TEST(RtcCodecTest, EdgeValuesRoundTrip) {
  static const struct {
    const char* name;
    TRtcValue (*make)();
  } kCases[] = {
      {"Integer min",
       [] {
         TRtcValue v;
         v.SetInteger(std::numeric_limits<int32_t>::min());
         return v;
       }},
      {"Integer max",
       [] {
         TRtcValue v;
         v.SetInteger(std::numeric_limits<int32_t>::max());
         return v;
       }},
      {"LargeInt min",
       [] {
         TRtcValue v;
         v.SetLargeInt(std::numeric_limits<int64_t>::min());
         return v;
       }},
      {"LargeInt max",
       [] {
         TRtcValue v;
         v.SetLargeInt(std::numeric_limits<int64_t>::max());
         return v;
       }},
      {"Float NaN",
       [] {
         TRtcValue v;
         v.SetFloat(std::numeric_limits<double>::quiet_NaN());
         return v;
       }},
      {"Float -0",
       [] {
         TRtcValue v;
         v.SetFloat(-0.0);
         return v;
       }},
      {"Float -inf",
       [] {
         TRtcValue v;
         v.SetFloat(-std::numeric_limits<double>::infinity());
         return v;
       }},
      {"Float denormal",
       [] {
         TRtcValue v;
         v.SetFloat(std::numeric_limits<double>::denorm_min());
         return v;
       }},
      {"DateTime before 1899",
       [] {
         TRtcValue v;
         v.SetDateTime(-693593.5);
         return v;
       }},
      {"String with NUL and invalid UTF-8",
       [] { return Scalar(&TRtcValue::SetString, std::string("a\0\xff\xfe", 4)); }},
      {"Text 128 bytes", [] { return Scalar(&TRtcValue::SetText, std::string(128, 't')); }},
      {"ByteStream 70000 bytes",
       [] {
         TRtcValue v;
         RtcByteArray bytes(70000);
         // Bytes vary with i, so misplaced offsets would not round trip. 70000 needs a three-byte
         // LEB128 length because it is at least 16384.
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
         v.SetByteStream(std::move(bytes));
         return v;
       }},
      {"Empty containers",
       [] {
         TRtcValue v;
         TRtcArray& a = v.NewArray();
         a.Add().NewArray();
         a.Add().NewRecord();
         // A call with an empty name and no parameters is the empty form of a FunctionCall.
         a.Add().NewFunction("");
         return v;
       }},
      {"Record with 300 fields, empty name first",
       [] {
         TRtcValue v;
         TRtcRecord& r = v.NewRecord();
         // The empty name comes first, and 300 fields need a two-byte count.
         r.Field("").SetNull();
         for (int i = 0; i < 299; ++i) r.Field("f" + std::to_string(i)).SetInteger(i);
         return v;
       }},
      {"FunctionCall holding a FunctionCall and an Exception",
       [] {
         TRtcValue v;
         TRtcFunctionInfo& f = v.NewFunction("batch");
         f.Field("call").NewFunction("inner").Field("X").SetDateTime(1.25);
         f.Field("error").SetException("failed (EInOutError)");
         return v;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const TRtcValue value = c.make();
    const RtcByteArray encoded = EncodeValue(value);
    EXPECT_EQ(EncodedValueSize(value), encoded.size());
    const TRtcValue decoded = DecodeValue(encoded);
    EXPECT_EQ(decoded, value);
    EXPECT_EQ(EncodeValue(decoded), encoded);
  }
}

// Lengths and counts are unsigned LEB128: 7 bits a byte, low bits first.
TEST(RtcCodecTest, LengthsAreShortestLeb128) {
  // Worked example for 300, which is binary 1 0010 1100: its low seven bits 0x2c plus the
  // continuation bit 0x80 give ac, and 300 >> 7 = 2 gives 02. Likewise 128 becomes 80 01, and
  // 16384 = 2^14 is the first length that takes three bytes.
  static const struct {
    size_t length;
    const char* prefix;  // the bytes after the tag
  } kCases[] = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"},
  };
  for (const auto& c : kCases) {
    TRtcValue value;
    value.SetByteArray(RtcByteArray(c.length, 0xab));
    const std::string hex = ToHex(EncodeValue(value));
    // The hex must start with the ByteArray tag 09 and then the prefix. Its total length is the
    // tag's two digits, the prefix and two digits per 0xab byte.
    EXPECT_EQ(hex.substr(0, 2 + std::string(c.prefix).size()), std::string("09") + c.prefix) << c.length;
    EXPECT_EQ(hex.size(), 2 + std::string(c.prefix).size() + 2 * c.length) << c.length;
  }
}

TEST(RtcCodecTest, EncodeAppendsAfterExistingBytes) {
  // The output vector is extended, not replaced: the two existing bytes stay in front of both
  // encodings.
  RtcByteArray out = {0xaa, 0xbb};
  TRtcValue value;
  value.SetInteger(1);
  EncodeValue(value, out);
  EncodeValue(value, out);
  EXPECT_EQ(ToHex(out),
            "aabb"
            "0201000000"
            "0201000000");
}

// A value nested `depth` containers deep, built in memory, with its encoding.
struct TNesting {
  const char* name;
  // Builds aDepth containers, each holding the next as its one element, with the innermost left
  // empty.
  void (*nest)(TRtcValue& aValue, int aDepth);
  const char* open;   // hex of each container level before the innermost value
  const char* inner;  // hex of the innermost container
};

const TNesting kNestings[] = {
    {"Array",
     [](TRtcValue& v, int depth) {
       TRtcValue* at = &v;
       // at moves into the new element each round. The loop runs aDepth - 1 times and the final
       // call makes the innermost container, so aDepth counts every container.
       for (int i = 1; i < depth; ++i) at = &at->NewArray().Add();
       at->NewArray();
     },
     "0b01", "0b00"},
    {"Record",
     [](TRtcValue& v, int depth) {
       TRtcValue* at = &v;
       for (int i = 1; i < depth; ++i) at = &at->NewRecord().Field("a");
       at->NewRecord();
     },
     "0c010161", "0c00"},
    {"FunctionCall",
     [](TRtcValue& v, int depth) {
       TRtcValue* at = &v;
       for (int i = 1; i < depth; ++i) at = &at->NewFunction("f").Field("a");
       at->NewFunction("f");
     },
     "0d0166010161", "0d016600"},
};

TEST(RtcCodecTest, NestingIsBoundedAt64Containers) {
  for (const auto& n : kNestings) {
    SCOPED_TRACE(n.name);
    TRtcValue deepest;
    // kRtcMaxDepth containers encode as kRtcMaxDepth - 1 one-element opens followed by the empty
    // inner one, and they decode back to the same value.
    n.nest(deepest, kRtcMaxDepth);
    const std::string hex = Repeat(n.open, kRtcMaxDepth - 1) + n.inner;
    EXPECT_EQ(ToHex(EncodeValue(deepest)), hex);
    EXPECT_EQ(DecodeValue(FromHex(hex)), deepest);

    TRtcValue tooDeep;
    n.nest(tooDeep, kRtcMaxDepth + 1);
    RtcByteArray out = {1, 2};
    // One container too many fails with EConvertError before anything is appended, so out keeps
    // exactly its two earlier bytes. The size function refuses the same value.
    EXPECT_THROW(EncodeValue(tooDeep, out), EConvertError);
    EXPECT_EQ(out, (RtcByteArray{1, 2}));
    EXPECT_THROW(EncodedValueSize(tooDeep), EConvertError);

    const std::string tooDeepHex = Repeat(n.open, kRtcMaxDepth) + n.inner;
    // The error names the offset of the 65th container's tag, which 64 opens precede. That gives
    // 128 for Array (2 bytes an open), 256 for Record (4 bytes) and 384 for FunctionCall (6
    // bytes).
    const size_t innerOffset = kRtcMaxDepth * (std::string(n.open).size() / 2);
    try {
      DecodeValue(FromHex(tooDeepHex));
      ADD_FAILURE() << "65 containers decoded";
    } catch (const ERtcDecodeError& e) {
      EXPECT_EQ(e.Message(),
                std::string(n.name) + " nested deeper than 64 containers at offset " + std::to_string(innerOffset));
      EXPECT_STREQ(e.ClassName(), "ERtcDecodeError");
    }
  }
}

// Offsets count from the first input byte and name where the fault was found. In "0b 02 00 0f" the
// tag is at 0, the count at 1, the Null element at 2 and the unknown tag at 3. Lengths and counts
// are checked against the bytes left, and a record field is counted as at least two bytes, so 2
// fields need 4 bytes but only 3 are left.
TEST(RtcCodecTest, MalformedInputIsRejected) {
  static const struct {
    const char* name;
    const char* hex;
    const char* message;
  } kCases[] = {
      {"empty input", "", "Empty input: no value at offset 0"},
      {"unknown tag 15", "0f", "Unknown value tag 15 at offset 0"},
      {"unknown tag 255", "ff", "Unknown value tag 255 at offset 0"},
      {"unknown tag inside an array", "0b 02 00 0f", "Unknown value tag 15 at offset 3"},
      {"trailing byte", "00 00", "1 trailing byte(s) after the value at offset 1"},
      {"trailing bytes", "02 01000000 ffff", "2 trailing byte(s) after the value at offset 5"},
      {"Boolean missing", "01", "Input ends inside a Boolean: 1 bytes needed, 0 left at offset 1"},
      {"Boolean 2", "01 02", "Boolean byte 2 is neither 0 nor 1 at offset 1"},
      {"Boolean ff in a record", "0c 01 01 62 01 ff", "Boolean byte 255 is neither 0 nor 1 at offset 5"},
      {"Integer cut", "02 010000", "Input ends inside an Integer: 4 bytes needed, 3 left at offset 1"},
      {"LargeInt cut", "03 00", "Input ends inside a LargeInt: 8 bytes needed, 1 left at offset 1"},
      {"Float cut", "04 00000000000000", "Input ends inside a Float: 8 bytes needed, 7 left at offset 1"},
      {"DateTime cut", "05", "Input ends inside a DateTime: 8 bytes needed, 0 left at offset 1"},
      {"String length missing", "06", "Input ends inside the LEB128 String length at offset 1"},
      {"String length past the end", "06 05 6869", "String length 5 exceeds the 2 bytes left at offset 1"},
      {"WideString length cut", "07 80", "Input ends inside the LEB128 WideString length at offset 1"},
      {"Exception length past the end", "0e 01", "Exception length 1 exceeds the 0 bytes left at offset 1"},
      {"ByteStream length 2^64-1", "0a ffffffffffffffffff01 00",
       "ByteStream length 18446744073709551615 exceeds the 1 bytes left at offset 1"},
      {"Array count past the end", "0b 02 00", "Array count 2 exceeds the 1 bytes left at offset 1"},
      {"Array element cut", "0b 02 00 01", "Input ends inside a Boolean: 1 bytes needed, 0 left at offset 4"},
      {"Array element missing", "0b 02 0b 01 00", "Input ends where a value is expected at offset 5"},
      {"Array count 2^40", "0b 808080808020 00", "Array count 1099511627776 exceeds the 1 bytes left at offset 1"},
      {"Record count 2^40", "0c 808080808020 0000",
       "Field count 1099511627776 exceeds the 2 bytes left (a field takes 2 at least) at offset 1"},
      {"Record count needs 2 bytes a field", "0c 02 0000 00",
       "Field count 2 exceeds the 3 bytes left (a field takes 2 at least) at offset 1"},
      {"field name past the end", "0c 01 05 6162", "field name length 5 exceeds the 2 bytes left at offset 2"},
      {"duplicate field name", "0c 02 01 61 00 01 41 00", "Duplicate field name \"A\" at offset 5"},
      {"duplicate field name escaped", "0c 02 02 c3 22 00 02 c3 22 00",
       "Duplicate field name \"\\xc3\\x22\" at offset 6"},
      {"FunctionCall name past the end", "0d 09 6162",
       "FunctionCall name length 9 exceeds the 2 bytes left at offset 1"},
      {"FunctionCall without parameters", "0d 03 616263", "Input ends inside the LEB128 field count at offset 5"},
      {"non-minimal LEB128 zero", "06 8000", "LEB128 String length is not in its shortest form at offset 1"},
      {"non-minimal LEB128 one", "06 8100 61", "LEB128 String length is not in its shortest form at offset 1"},
      {"non-minimal LEB128 count", "0b ff808080808080808000",
       "LEB128 Array count is not in its shortest form at offset 1"},
      {"LEB128 longer than 10 bytes", "06 8080808080808080808000",
       "LEB128 String length is longer than 10 bytes at offset 1"},
      {"LEB128 beyond 64 bits", "0c ffffffffffffffffff02", "LEB128 field count does not fit in 64 bits at offset 1"},
  };
  // Worked LEB128 cases: "ffffffffffffffffff01" is nine bytes of seven set bits and then one more
  // bit, 2^64 - 1; ending with 02 instead would set bit 64, so it does not fit. "8000" spells zero
  // in two bytes and is refused as not shortest. "808080808020" is 0x20 << 35 = 2^40.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      const TRtcValue value = DecodeValue(FromHex(c.hex));
      ADD_FAILURE() << "decoded as " << value.TypeName();
    } catch (const ERtcDecodeError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// Large records find duplicates through a hash set; the rule is the same.
TEST(RtcCodecTest, DuplicateFieldInLargeRecordIsRejected) {
  // Field counts fall on both sides of 16 and past 127. When there is a duplicate, it replaces the
  // last name with an upper-case F copy of an earlier one, so this test requires names to collide
  // regardless of letter case.
  static const struct {
    int fields;
    int duplicateOf;  // -1: none
  } kCases[] = {{16, -1}, {16, 3}, {17, -1}, {17, 15}, {200, -1}, {200, 0}, {200, 150}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.fields) + " fields, duplicate of " + std::to_string(c.duplicateOf));
    // Names "f000".."f199"; the last is replaced by an upper-case copy of another.
    RtcByteArray bytes = {0x0c, static_cast<uint8_t>(c.fields)};
    // Counts from 128 need two LEB128 bytes. For example, 200 gives 0xc8 (0x80 | 72) and then
    // 0x01.
    if (c.fields >= 128)
      bytes = {0x0c, static_cast<uint8_t>(0x80 | (c.fields & 0x7f)), static_cast<uint8_t>(c.fields >> 7)};
    size_t lastNameOffset = 0;
    for (int i = 0; i < c.fields; ++i) {
      char name[8];
      const bool last = i == c.fields - 1;
      std::snprintf(name, sizeof name, "%c%03d", last && c.duplicateOf >= 0 ? 'F' : 'f',
                    last && c.duplicateOf >= 0 ? c.duplicateOf : i);
      // The expected error offset is that of the duplicate field's name length byte, recorded
      // before the field is appended.
      lastNameOffset = bytes.size();
      // Each field is a length of 4, four name bytes and the Null tag 00, so every field takes six
      // bytes.
      bytes.push_back(4);
      bytes.insert(bytes.end(), name, name + 4);
      bytes.push_back(0);
    }
    if (c.duplicateOf < 0) {
      EXPECT_EQ(DecodeValue(bytes).asRecord().Count(), static_cast<size_t>(c.fields));
    } else {
      try {
        DecodeValue(bytes);
        ADD_FAILURE() << "duplicate accepted";
      } catch (const ERtcDecodeError& e) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "Duplicate field name \"F%03d\" at offset %zu", c.duplicateOf,
                      lastNameOffset);
        EXPECT_EQ(e.Message(), expected);
      }
    }
  }
}

TEST(RtcCodecTest, DecodedStringsAreCopiesOfTheInput) {
  // One field "k" holds a two-byte ByteArray. Zeroing the input after decoding shows that the
  // decoded name and bytes do not refer to it, and Value("K") must still find "k".
  RtcByteArray bytes = FromHex("0c 01 01 6b 09 02 0102");
  const TRtcValue value = DecodeValue(bytes.data(), bytes.size());
  std::fill(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(value.asRecord().FieldName(0), "k");
  EXPECT_EQ(value.asRecord().Value("K").asByteArray(), (RtcByteArray{1, 2}));
  // A null pointer with size zero is refused like any other empty input.
  EXPECT_THROW(DecodeValue(nullptr, 0), ERtcDecodeError);
}

// The bytes of the first ByteArray or ByteStream in aValue, depth first.
const RtcByteArray* FirstBytes(TRtcValue& aValue, RtcByteArray& aTaken) {
  // Record and FunctionCall both give their fields through asRecord. TakeByteArray moves the bytes
  // into aTaken, whose address is answered, so the data pointer compared is the decoded storage
  // itself.
  switch (aValue.Type()) {
    case T::rtc_ByteArray:
    case T::rtc_ByteStream:
      aTaken = aValue.TakeByteArray();
      return &aTaken;
    case T::rtc_Array:
      for (size_t i = 0; i < aValue.asArray().Count(); ++i) {
        if (const RtcByteArray* found = FirstBytes(aValue.asArray()[i], aTaken)) return found;
      }
      return nullptr;
    case T::rtc_Record:
    case T::rtc_FunctionCall:
      for (size_t i = 0; i < aValue.asRecord().Count(); ++i) {
        if (const RtcByteArray* found = FirstBytes(aValue.asRecord().FieldValue(i), aTaken)) return found;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

TEST(RtcCodecTest, LargeByteArrayTakesTheBufferItIsDecodedFrom) {
  // Taken marks the cases where the decoded bytes must sit in the input buffer's own allocation: a
  // lone value, or a 100 KiB parameter of a call of at most 16 fields. Array elements, calls of 17
  // fields, two equal halves and a 1000-byte parameter must not.
  constexpr size_t kLarge = 100 * 1024;
  // Each byte depends on its index and aFirst, so different fields hold different contents.
  auto bytes = [](size_t aSize, uint8_t aFirst) {
    RtcByteArray out(aSize);
    for (size_t i = 0; i < aSize; ++i) out[i] = static_cast<uint8_t>(aFirst + i * 7);
    return out;
  };
  auto call = [&](int aFields, size_t aSize, bool aStream) {
    TRtcValue value;
    TRtcFunctionInfo& function = value.NewFunction("upload");
    function.Field("name").SetText("a.txt");
    if (aStream) {
      function.Field("data").SetByteStream(bytes(aSize, 1));
    } else {
      function.Field("data").SetByteArray(bytes(aSize, 1));
    }
    for (int i = 2; i < aFields; ++i) function.Field("f" + std::to_string(i)).SetInteger(i);
    return value;
  };
  TRtcValue whole;
  whole.SetByteArray(bytes(kLarge, 3));
  TRtcValue inArray;
  inArray.NewArray().Add().SetByteArray(bytes(kLarge, 5));
  TRtcValue halves;
  halves.NewRecord().Field("a").SetByteArray(bytes(kLarge, 7));
  halves.asRecord().Field("b").SetByteArray(bytes(kLarge, 9));

  // The value is encoded after two 0xee bytes, and DecodeValue is given that offset so it starts
  // past them.
  static const size_t kHeader = 2;  // bytes before the value in the buffer
  const struct {
    const char* Name;
    TRtcValue Value;
    bool Taken;
  } kCases[] = {
      {"the whole value", whole, true},
      {"a call's parameter", call(2, kLarge, false), true},
      {"a ByteStream parameter", call(2, kLarge, true), true},
      {"a parameter of a call of 16", call(16, kLarge, false), true},
      {"a parameter of a call of 17 (fields may move)", call(17, kLarge, false), false},
      {"an array's element (elements may move)", inArray, false},
      {"two halves, neither the larger half", halves, false},
      {"a small parameter", call(2, 1000, false), false},
  };
  for (const auto& c : kCases) {
    RtcByteArray buffer(kHeader, 0xee);
    EncodeValue(c.Value, buffer);
    // The address is read before the move. When the result equals the first decoded bytes' data
    // pointer, that array reuses the buffer's allocation with its bytes moved to the front.
    const uint8_t* block = buffer.data();
    TRtcValue decoded = DecodeValue(std::move(buffer), kHeader);
    EXPECT_EQ(decoded, c.Value) << c.Name;
    RtcByteArray taken;
    const RtcByteArray* first = FirstBytes(decoded, taken);
    ASSERT_NE(first, nullptr) << c.Name;
    EXPECT_EQ(first->data() == block, c.Taken) << c.Name;
  }

  // Malformed input leaves the buffer as it was.
  RtcByteArray buffer;
  EncodeValue(call(2, kLarge, false), buffer);
  buffer.push_back(0);
  const RtcByteArray before = buffer;
  // The trailing zero makes decoding throw, and the moved-from buffer must still hold every byte
  // it had.
  EXPECT_THROW(DecodeValue(std::move(buffer)), ERtcDecodeError);
  EXPECT_EQ(buffer, before);
}

// What a decode holds is counted as it decodes, element by element, and
// charged in steps: a value whose elements cost more than the limit is
// refused however few bytes encode it, and a charge that refuses stops the
// decode at once.
TEST(RtcCodecTest, DecodedElementsAreCountedAndChargedAsTheyAreMade) {
  // nullsCost = 100000 * sizeof(TRtcValue) and textsCost = 100 * 1000 = 100000 are the least each
  // full decode is charged. 100000 already exceeds the 64 KiB (65536) bound of the texts cases.
  constexpr size_t kNulls = 100000;
  TRtcValue nulls;
  TRtcArray& array = nulls.NewArray();
  for (size_t i = 0; i < kNulls; ++i) array.Add();
  TRtcValue texts;
  TRtcRecord& record = texts.NewRecord();
  for (int i = 0; i < 100; ++i) record.Field("field name number " + std::to_string(i)).SetText(std::string(1000, 't'));
  // The least each costs: a slot of the value model per element, the
  // characters of each text.
  const uint64_t nullsCost = kNulls * sizeof(TRtcValue);
  const uint64_t textsCost = 100 * 1000;

  static const struct {
    const char* Name;
    bool Texts;
    uint64_t MaxBytes;
    uint64_t Allowed;  // what the charge takes before it refuses
    int Outcome;       // 0: decodes, 1: ERtcDecodeError, 2: ERtcBudgetError
  } kCases[] = {
      {"nulls, no bounds", false, UINT64_MAX, UINT64_MAX, 0},
      {"nulls past the limit", false, 1024 * 1024, UINT64_MAX, 1},
      {"nulls past the charge", false, UINT64_MAX, 1024 * 1024, 2},
      {"texts, no bounds", true, UINT64_MAX, UINT64_MAX, 0},
      {"texts past the limit", true, 64 * 1024, UINT64_MAX, 1},
      {"texts past the charge", true, UINT64_MAX, 64 * 1024, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const TRtcValue& value = c.Texts ? texts : nulls;
    const RtcByteArray encoded = EncodeValue(value);
    uint64_t taken = 0;
    uint64_t largestStep = 0;
    const TRtcMemoryCharge charge = [&](uint64_t aBytes) {
      // Refuses a step larger than what is left of Allowed. min keeps the subtraction from
      // wrapping, and taken grows only when a step is accepted, so it never passes Allowed.
      if (aBytes > c.Allowed - std::min(c.Allowed, taken)) return false;
      taken += aBytes;
      largestStep = std::max(largestStep, aBytes);
      return true;
    };
    // MaxBytes bounds what the decoded value may hold and is refused with ERtcDecodeError. A
    // refusal by the charge callback instead surfaces as ERtcBudgetError.
    const TRtcDecodeLimit limit{c.MaxBytes, &charge};
    switch (c.Outcome) {
      case 0:
        EXPECT_EQ(DecodeValue(encoded.data(), encoded.size(), limit), value);
        EXPECT_GE(taken, c.Texts ? textsCost : nullsCost);
        break;
      case 1:
        try {
          (void)DecodeValue(encoded.data(), encoded.size(), limit);
          ADD_FAILURE() << "decoded";
        } catch (const ERtcDecodeError& e) {
          EXPECT_EQ(e.Message(), "The value takes more than " + std::to_string(c.MaxBytes) + " bytes once decoded");
        }
        // The limit must refuse before more than MaxBytes has been charged.
        EXPECT_LE(taken, c.MaxBytes);
        break;
      default:
        EXPECT_THROW(DecodeValue(encoded.data(), encoded.size(), limit), ERtcBudgetError);
        EXPECT_LE(taken, c.Allowed);
    }
    // No single charge may greatly exceed kRtcDecodeChargeStep, so a refusal comes close to the
    // point where the bound was reached.
    EXPECT_LE(largestStep, kRtcDecodeChargeStep + 64 * 1024);
  }
}

// Records of aShape's fields, aCount of them, each made by aFill from its
// index, as an Array of values.
TRtcValue Records(const TRtcValue& aShape, size_t aCount, const std::function<void(TRtcRecord&, size_t)>& aFill) {
  // Each record starts as a copy of aShape, so its fields keep the shape's names, order and types,
  // and aFill then sets their values by position.
  TRtcValue array;
  TRtcArray& records = array.NewArray();
  for (size_t i = 0; i < aCount; ++i) {
    TRtcValue& record = records.Add();
    record = aShape;
    aFill(record.asRecord(), i);
  }
  return array;
}

TRtcValue Shape(std::initializer_list<std::pair<std::string, T>> aFields) {
  TRtcValue shape;
  TRtcRecord& record = shape.NewRecord();
  for (const auto& [name, type] : aFields) {
    TRtcValue& field = record.Field(name);
    // Any type not listed here, DateTime included, becomes a DateTime field of 0.0. Only the held
    // value gives each field its type.
    switch (type) {
      case T::rtc_String:
        field.SetString("");
        break;
      case T::rtc_WideString:
        field.SetWideString("");
        break;
      case T::rtc_Text:
        field.SetText("");
        break;
      case T::rtc_LargeInt:
        field.SetLargeInt(0);
        break;
      default:
        field.SetDateTime(0.0);
        break;
    }
  }
  return shape;
}

// The writer's bytes are those of the same array built as values, whatever
// the record count, the field kinds and lengths, and however many blocks
// the bytes take.
TEST(RtcCodecTest, RecordArrayWriterWritesTheValuesEncoding) {
  // A 200-character name needs a two-byte LEB128 length.
  const std::string longName(200, 'n');
  const TRtcValue kinds = Shape({{"s", T::rtc_String},
                                 {"w", T::rtc_WideString},
                                 {"t", T::rtc_Text},
                                 {"big", T::rtc_LargeInt},
                                 {"when", T::rtc_DateTime},
                                 {longName, T::rtc_DateTime}});
  const TRtcValue none = Shape({});
  const struct {
    const char* name;
    const TRtcValue& shape;
    TRtcValue array;
  } kCases[] = {
      {"no records", test::EntryShape(), Records(test::EntryShape(), 0, test::FillEntry)},
      {"one entry", test::EntryShape(), Records(test::EntryShape(), 1, test::FillEntry)},
      {"every kind it writes, edge values", kinds,
       Records(kinds, 3,
               [](TRtcRecord& r, size_t i) {
                 // Record 0 gets an empty string, and the others get ten bytes with a NUL, quotes
                 // and a control byte, kept by the explicit length.
                 r.FieldValue(0).SetString(i == 0 ? "" : std::string("nul\0 \"q\" \x01", 10));
                 r.FieldValue(1).SetWideString("\xE2\x82\xAC wide");
                 // 127 and 128 characters fall on either side of the one-to-two byte LEB128
                 // length.
                 r.FieldValue(2).SetText(std::string(i == 2 ? 128 : 127, 't'));
                 r.FieldValue(3).SetLargeInt(i == 0 ? std::numeric_limits<int64_t>::min()
                                                    : std::numeric_limits<int64_t>::max());
                 r.FieldValue(4).SetDateTime(i == 0 ? -0.0 : std::numeric_limits<double>::quiet_NaN());
                 r.FieldValue(5).SetDateTime(std::numeric_limits<double>::infinity());
               })},
      {"records of no fields", none, Records(none, 3, [](TRtcRecord&, size_t) {})},
      {"127 records", test::EntryShape(), Records(test::EntryShape(), 127, test::FillEntry)},
      {"128 records (a two-byte count)", test::EntryShape(), Records(test::EntryShape(), 128, test::FillEntry)},
      {"records over several blocks", test::EntryShape(), Records(test::EntryShape(), 25000, test::FillEntry)},
      {"a text larger than a block", test::EntryShape(),
       Records(test::EntryShape(), 3,
               [](TRtcRecord& r, size_t i) {
                 test::FillEntry(r, i);
                 // Only record 1 gets a text longer than kRtcEncodedBlockBytes, so one field's
                 // bytes must span blocks.
                 if (i == 1) r.FieldValue(6).SetText(std::string(kRtcEncodedBlockBytes + 3, 'x'));
               })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The writer's result, read as a value, must match the encoding of the value-built array in
    // predicted size, in full encoding and in joined pieces, and must compare equal to that array.
    const TRtcValue written = test::WrittenRecords(c.shape.asRecord(), c.array);
    const RtcByteArray want = EncodeValue(c.array);
    EXPECT_EQ(EncodedValueSize(written), want.size());
    EXPECT_TRUE(EncodeValue(written) == want);
    TRtcEncodedPieces pieces;
    EncodeValuePieces(written, 1, pieces);
    EXPECT_TRUE(pieces.Join() == want);
    // Read, it is the array of values.
    EXPECT_EQ(written.Type(), T::rtc_Array);
    EXPECT_EQ(written.asArray().Count(), c.array.asArray().Count());
    EXPECT_TRUE(written == c.array);
    // Encoding again after reading the result must still give the same bytes.
    EXPECT_TRUE(EncodeValue(written) == want);
  }
  // One record, byte by byte (docs/protocol.md's form of an Array of Records).
  const TRtcValue two = Shape({{"name", T::rtc_Text}, {"size", T::rtc_LargeInt}});
  const TRtcValue one = Records(two, 1, [](TRtcRecord& r, size_t) {
    r.FieldValue(0).SetText("a");
    r.FieldValue(1).SetLargeInt(1);
  });
  // Worked example: 0b01 is an Array of one and 0c02 a Record of two fields. Each field then has a
  // length-prefixed name, 4 bytes for name and 4 for size, before its value: Text "a" with length
  // 1, and LargeInt 1 as eight little-endian bytes.
  EXPECT_EQ(ToHex(EncodeValue(test::WrittenRecords(two.asRecord(), one))),
            "0b01"
            "0c02"
            "046e616d65"
            "080161"
            "0473697a65"
            "030100000000000000");
}

// Each case fills one record of a name:Text, size:LargeInt shape wrongly. The writer must throw
// EConvertError naming the field and both types, or naming the missing or extra field.
TEST(RtcCodecTest, RecordArrayWriterTakesOnlyTheShapesFields) {
  static const struct {
    const char* name;
    void (*write)(TRtcRecordArrayWriter&);
    const char* message;
  } kCases[] = {
      {"a LargeInt for a Text", [](TRtcRecordArrayWriter& w) { w.PutLargeInt(1); },
       "Field \"name\" is of type Text, not LargeInt"},
      {"a Text for a LargeInt",
       [](TRtcRecordArrayWriter& w) {
         w.PutText("a");
         w.PutText("b");
       },
       "Field \"size\" is of type LargeInt, not Text"},
      {"a DateTime for a LargeInt",
       [](TRtcRecordArrayWriter& w) {
         w.PutText("a");
         w.PutDateTime(2.0);
       },
       "Field \"size\" is of type LargeInt, not DateTime"},
      {"a field too many",
       [](TRtcRecordArrayWriter& w) {
         w.PutText("a");
         w.PutLargeInt(1);
         w.PutText("c");
       },
       "A record of the array has no field for Text"},
      {"a field left out",
       [](TRtcRecordArrayWriter& w) {
         w.PutText("a");
         w.EndRecord();
       },
       "A record of the array ends before its field \"size\""},
  };
  const TRtcValue two = Shape({{"name", T::rtc_Text}, {"size", T::rtc_LargeInt}});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // SIZE_MAX lifts the size bound, so only the shape checks can throw.
    TRtcRecordArrayWriter writer(two.asRecord(), SIZE_MAX);
    writer.BeginRecord();
    try {
      c.write(writer);
      ADD_FAILURE() << "taken";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// A record that would take the array past the largest size is refused with
// the largest-body error, one byte beyond it and not before; the count's
// own length counts.
TEST(RtcCodecTest, RecordArrayWriterStopsAtItsLargestSize) {
  // 127 and 128 records fall on either side of the one-to-two byte count. With the exact encoded
  // size as the bound, every record fits.
  for (size_t count : {1, 127, 128, 3000}) {
    SCOPED_TRACE(count);
    const TRtcValue array = Records(test::EntryShape(), count, test::FillEntry);
    const size_t size = EncodedValueSize(array);
    EXPECT_TRUE(test::WrittenRecords(test::EntryShape().asRecord(), array, size) == array);

    // With one byte less, every record but the last is taken, and the last is refused with
    // ERtcExecuteError.
    TRtcRecordArrayWriter writer(test::EntryShape().asRecord(), size - 1);
    for (size_t i = 0; i + 1 < count; ++i) test::PutRecord(writer, array.asArray()[i].asRecord());
    try {
      test::PutRecord(writer, array.asArray()[count - 1].asRecord());
      ADD_FAILURE() << "the last record was taken";
    } catch (const ERtcExecuteError& e) {
      EXPECT_EQ(e.Message(), "The result is larger than the largest body of " + std::to_string(size - 1) + " bytes");
    }
  }
}

// A written array is a value like any other: copied deeply, nested in other
// values, held to the nesting bound as the same array of values.
TEST(RtcCodecTest, WrittenArrayNestsAndCopiesAsItsValues) {
  const TRtcValue array = Records(test::EntryShape(), 20000, test::FillEntry);
  const TRtcValue written = test::WrittenRecords(test::EntryShape().asRecord(), array);
  const RtcByteArray want = EncodeValue(array);

  // The copy is deep: changing its first record's first field leaves written's encoding as before
  // and makes the two unequal.
  TRtcValue copy = written;
  EXPECT_TRUE(EncodeValue(copy) == want);
  copy.asArray()[0].asRecord().FieldValue(0).SetText("changed");
  EXPECT_TRUE(EncodeValue(written) == want);
  EXPECT_FALSE(copy == written);

  TRtcValue inRecord;
  inRecord.NewRecord().Field("list") = written;
  inRecord.asRecord().Field("after").SetInteger(7);
  TRtcValue inRecordValues;
  inRecordValues.NewRecord().Field("list") = array;
  inRecordValues.asRecord().Field("after").SetInteger(7);
  // Nested as a field and followed by another field, the written array encodes exactly as the
  // value-built one.
  EXPECT_TRUE(EncodeValue(inRecord) == EncodeValue(inRecordValues));

  // Inside 62 arrays its records are the 64th container; inside 63, one too many.
  for (int around : {62, 63}) {
    TRtcValue deep, deepValues;
    TRtcValue* at = &deep;
    TRtcValue* atValues = &deepValues;
    for (int i = 0; i < around; ++i) {
      at = &at->NewArray().Add();
      atValues = &atValues->NewArray().Add();
    }
    *at = test::WrittenRecords(test::EntryShape().asRecord(), Records(test::EntryShape(), 2, test::FillEntry));
    *atValues = Records(test::EntryShape(), 2, test::FillEntry);
    if (around == 62) {
      EXPECT_TRUE(EncodeValue(deep) == EncodeValue(deepValues));
    } else {
      // Both forms are refused alike, in encoding and in the size function.
      EXPECT_THROW(EncodeValue(deepValues), EConvertError);
      EXPECT_THROW(EncodeValue(deep), EConvertError);
      EXPECT_THROW(EncodedValueSize(deep), EConvertError);
    }
  }
}

}  // namespace
}  // namespace hyfs
