/*
 * Tests for TRtcValue: the typed reads and their EConvertError messages, the DateTime text round
 * trip, that each kind survives encoding, equality rules, case-folded record names, deep copies,
 * TakeByteArray and setters. Most tests are tables: each row holds a TSource literal, Make turns
 * it into a live value, and Read runs one accessor and renders its result as text. That lets one
 * table list both the results a read must give and the exact messages a read must throw. Rows are
 * checked one after another, with a trace naming the failing row.
 */
#include "base/AsciiText.h"
#include "rpc/RtcValue.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/Exceptions.h"
#include "rpc/RtcCodec.h"

namespace hyfs {
namespace {

using T = TRtcValueType;

// The NaN and infinity constants let rows probe reads of values that no integer range or date
// range can hold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A value described as a literal, so that tables of cases can hold it.
struct TSource {
  // type picks which member Make uses: i for Boolean, Integer and LargeInt; d for Float and
  // DateTime; s for the string kinds, the byte kinds, a function name and an exception message.
  T type;
  int64_t i = 0;
  double d = 0.0;
  const char* s = "";
};

// Aggregate initialisation leaves the unnamed members at their defaults, so Bool(true) is
// {rtc_Boolean, 1, 0.0, ""}. Int widens its int32 into i, and Make narrows it back.
constexpr TSource Null() { return {T::rtc_Null}; }
constexpr TSource Bool(bool v) { return {T::rtc_Boolean, v ? 1 : 0}; }
constexpr TSource Int(int32_t v) { return {T::rtc_Integer, v}; }
constexpr TSource Large(int64_t v) { return {T::rtc_LargeInt, v}; }
constexpr TSource Flt(double v) { return {T::rtc_Float, 0, v}; }
constexpr TSource Date(double v) { return {T::rtc_DateTime, 0, v}; }
// Text serves every kind built from s, including ByteArray and ByteStream, whose bytes are the
// string's chars, and FunctionCall and Exception, whose name or message is the string.
constexpr TSource Text(T kind, const char* v) { return {kind, 0, 0.0, v}; }
constexpr TSource Str(const char* v) { return Text(T::rtc_String, v); }
// s stays "", so Make gives an empty container, empty bytes or text, or a function call with an
// empty name.
constexpr TSource Kind(T kind) { return {kind}; }  // an empty value of that kind

// Builds the live value for a row. s is copied into a std::string once, before the switch, so
// every text-based case reads the same copy.
TRtcValue Make(const TSource& aSource) {
  TRtcValue value;
  const std::string text = aSource.s;
  switch (aSource.type) {
    // The default-constructed value is left untouched; KindsAreKeptThroughEncoding expects its
    // Type() to be rtc_Null.
    case T::rtc_Null:
      break;
    case T::rtc_Boolean:
      value.SetBoolean(aSource.i != 0);
      break;
    case T::rtc_Integer:
      // The cast cannot lose bits, because only Int writes rtc_Integer rows and it stores an
      // int32.
      value.SetInteger(static_cast<int32_t>(aSource.i));
      break;
    case T::rtc_LargeInt:
      value.SetLargeInt(aSource.i);
      break;
    case T::rtc_Float:
      value.SetFloat(aSource.d);
      break;
    case T::rtc_DateTime:
      value.SetDateTime(aSource.d);
      break;
    case T::rtc_String:
      value.SetString(text);
      break;
    case T::rtc_WideString:
      value.SetWideString(text);
      break;
    case T::rtc_Text:
      value.SetText(text);
      break;
    case T::rtc_ByteArray:
      // Each char becomes one byte, so Text(T::rtc_ByteStream, "\x01\x02") holds {1, 2}, which Hex
      // later prints as "0102".
      value.SetByteArray(RtcByteArray(text.begin(), text.end()));
      break;
    case T::rtc_ByteStream:
      value.SetByteStream(RtcByteArray(text.begin(), text.end()));
      break;
    // The containers are left empty, so Read can recognise them by a Count() of zero.
    case T::rtc_Array:
      value.NewArray();
      break;
    case T::rtc_Record:
      value.NewRecord();
      break;
    case T::rtc_FunctionCall:
      // Gives a call with name s and no fields.
      value.NewFunction(text);
      break;
    case T::rtc_Exception:
      value.SetException(text);
      break;
  }
  return value;
}

// Selects the accessor that Read calls. Its underlying number appears in the trace as "read #n";
// for example, Float is #3.
enum class TRead { Boolean, Integer, LargeInt, Float, DateTime, String, ByteArray, Exception, Array, Record, Function };

// std::to_chars without a format writes the shortest text that reads back to the same double. So
// 0.0 gives "0", 45306.5 gives "45306.5", NaN gives "nan" and negative infinity gives "-inf". The
// string spans from buffer to the returned end pointer, so no terminator is needed.
std::string FloatText(double aValue) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, aValue).ptr);
}

// Writes two lowercase digits per byte, high nibble first: 0xc3 gives "c3". An empty array gives
// "".
std::string Hex(const RtcByteArray& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : aBytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The result of one typed read, as text: numbers in decimal, bytes in hex,
// containers by their type name.
std::string Read(const TRtcValue& aValue, TRead aRead) {
  // Each case calls exactly one accessor, so any EConvertError it throws reaches the test's catch
  // without being handled here.
  switch (aRead) {
    case TRead::Boolean:
      return aValue.asBoolean() ? "true" : "false";
    case TRead::Integer:
      return std::to_string(aValue.asInteger());
    case TRead::LargeInt:
      return std::to_string(aValue.asLargeInt());
    case TRead::Float:
      return FloatText(aValue.asFloat());
    case TRead::DateTime:
      return FloatText(aValue.asDateTime());
    case TRead::String:
      return aValue.asString();
    case TRead::ByteArray:
      return Hex(aValue.asByteArray());
    case TRead::Exception:
      return aValue.asException();
    case TRead::Array:
      // Make only builds empty containers, so "Array" means the read succeeded. "?" would expose a
      // container that unexpectedly has elements.
      return aValue.asArray().Count() == 0 ? "Array" : "?";
    case TRead::Record:
      return aValue.asRecord().Count() == 0 ? "Record" : "?";
    case TRead::Function:
      return aValue.asFunction().FunctionName();
  }
  // Reached only for a TRead outside the enum's listed values. It gives the function a return on
  // every path.
  return "?";
}

// Each row either expects Read's text to equal expected, or expects an EConvertError whose message
// is exactly error. An error row's expected is never read.
TEST(RtcValueTest, TypedReadsConvertOrRefuse) {
  // expected: the read's result; error: the whole EConvertError message, or
  // nullptr when the read must succeed.
  static const struct {
    // Rows also pin down conversions. Float and DateTime reads as Integer truncate toward zero
    // (2.9 gives 2, -2.9 gives -2). Large 2^53+1 read as Float rounds to 9007199254740992.
    // DateTime counts days from 1899-12-30T00:00:00, so 45306.5 is 2024-01-15T12:00:00.000.
    TSource source;
    TRead read;
    const char* expected;
    // Messages take three forms. "Value of type X can not be read as Y" means the kind never
    // converts. "Kind \"text\" can not be read as Y" means the text does not parse. "Kind value is
    // out of Y range" means the value does not fit. Text longer than 40 chars is cut to 40 and
    // followed by "...", as in the 43-digit Integer row.
    const char* error;
  } kCases[] = {
      // Null reads as every kind's default, but not as a container or error.
      {Null(), TRead::Boolean, "false", nullptr},
      {Null(), TRead::Integer, "0", nullptr},
      {Null(), TRead::LargeInt, "0", nullptr},
      {Null(), TRead::Float, "0", nullptr},
      {Null(), TRead::DateTime, "0", nullptr},
      {Null(), TRead::String, "", nullptr},
      {Null(), TRead::ByteArray, "", nullptr},
      {Null(), TRead::Exception, "", "Value of type Null can not be read as Exception"},
      {Null(), TRead::Array, "", "Value of type Null can not be read as Array"},
      {Null(), TRead::Record, "", "Value of type Null can not be read as Record"},
      {Null(), TRead::Function, "", "Value of type Null can not be read as FunctionCall"},

      // Boolean
      {Bool(true), TRead::Boolean, "true", nullptr},
      {Int(0), TRead::Boolean, "false", nullptr},
      {Int(-3), TRead::Boolean, "true", nullptr},
      {Large(int64_t{1} << 40), TRead::Boolean, "true", nullptr},
      {Flt(0.25), TRead::Boolean, "true", nullptr},
      {Flt(-0.0), TRead::Boolean, "false", nullptr},
      {Date(0.0), TRead::Boolean, "false", nullptr},
      {Str("TRUE"), TRead::Boolean, "true", nullptr},
      {Text(T::rtc_Text, "fAlSe"), TRead::Boolean, "false", nullptr},
      {Str("0"), TRead::Boolean, "false", nullptr},
      {Str("-000"), TRead::Boolean, "false", nullptr},
      {Str("+7"), TRead::Boolean, "true", nullptr},
      {Str("99999999999999999999999"), TRead::Boolean, "true", nullptr},
      {Str("yes"), TRead::Boolean, "", "String \"yes\" can not be read as Boolean"},
      {Text(T::rtc_WideString, ""), TRead::Boolean, "", "WideString \"\" can not be read as Boolean"},
      {Str(" 1"), TRead::Boolean, "", "String \" 1\" can not be read as Boolean"},
      {Str("1.0"), TRead::Boolean, "", "String \"1.0\" can not be read as Boolean"},
      {Text(T::rtc_ByteArray, "1"), TRead::Boolean, "", "Value of type ByteArray can not be read as Boolean"},
      {Text(T::rtc_Exception, "1"), TRead::Boolean, "", "Value of type Exception can not be read as Boolean"},

      // Integer
      {Bool(true), TRead::Integer, "1", nullptr},
      {Large(2147483647), TRead::Integer, "2147483647", nullptr},
      {Large(-2147483648), TRead::Integer, "-2147483648", nullptr},
      {Large(2147483648), TRead::Integer, "", "LargeInt 2147483648 is out of Integer range"},
      {Large(5000000000), TRead::Integer, "", "LargeInt 5000000000 is out of Integer range"},
      {Large(-2147483649), TRead::Integer, "", "LargeInt -2147483649 is out of Integer range"},
      {Flt(2.9), TRead::Integer, "2", nullptr},
      {Flt(-2.9), TRead::Integer, "-2", nullptr},
      {Flt(2147483647.9), TRead::Integer, "2147483647", nullptr},
      {Flt(-2147483648.9), TRead::Integer, "-2147483648", nullptr},
      {Flt(2147483648.0), TRead::Integer, "", "Float 2147483648 is out of Integer range"},
      {Flt(-2147483649.0), TRead::Integer, "", "Float -2147483649 is out of Integer range"},
      {Flt(kNaN), TRead::Integer, "", "Float nan is out of Integer range"},
      {Flt(-kInf), TRead::Integer, "", "Float -inf is out of Integer range"},
      {Date(45306.75), TRead::Integer, "45306", nullptr},
      {Str("42"), TRead::Integer, "42", nullptr},
      {Str("-17"), TRead::Integer, "-17", nullptr},
      {Text(T::rtc_WideString, "+8"), TRead::Integer, "8", nullptr},
      {Str("-2147483648"), TRead::Integer, "-2147483648", nullptr},
      {Str("2147483648"), TRead::Integer, "", "String \"2147483648\" is out of Integer range"},
      {Text(T::rtc_Text, "99999999999999999999"), TRead::Integer, "",
       "Text \"99999999999999999999\" is out of Integer range"},
      {Str("1.5"), TRead::Integer, "", "String \"1.5\" can not be read as Integer"},
      {Str("12abc"), TRead::Integer, "", "String \"12abc\" can not be read as Integer"},
      {Str(""), TRead::Integer, "", "String \"\" can not be read as Integer"},
      {Str("-"), TRead::Integer, "", "String \"-\" can not be read as Integer"},
      {Str("+-1"), TRead::Integer, "", "String \"+-1\" can not be read as Integer"},
      {Str("0x10"), TRead::Integer, "", "String \"0x10\" can not be read as Integer"},
      {Str("7 "), TRead::Integer, "", "String \"7 \" can not be read as Integer"},
      {Str("1234567890123456789012345678901234567890123"), TRead::Integer, "",
       "String \"1234567890123456789012345678901234567890...\" is out of Integer range"},
      {Kind(T::rtc_Record), TRead::Integer, "", "Value of type Record can not be read as Integer"},
      {Text(T::rtc_ByteStream, "5"), TRead::Integer, "", "Value of type ByteStream can not be read as Integer"},

      // LargeInt
      {Int(-5), TRead::LargeInt, "-5", nullptr},
      {Large(kInt64Min), TRead::LargeInt, "-9223372036854775808", nullptr},
      {Flt(-9223372036854775808.0), TRead::LargeInt, "-9223372036854775808", nullptr},
      {Flt(9223372036854775808.0), TRead::LargeInt, "", "Float 9223372036854775808 is out of LargeInt range"},
      {Flt(1e18), TRead::LargeInt, "1000000000000000000", nullptr},
      {Date(-1.5), TRead::LargeInt, "-1", nullptr},
      {Date(kInf), TRead::LargeInt, "", "DateTime inf is out of LargeInt range"},
      {Str("9223372036854775807"), TRead::LargeInt, "9223372036854775807", nullptr},
      {Str("-9223372036854775808"), TRead::LargeInt, "-9223372036854775808", nullptr},
      {Str("9223372036854775808"), TRead::LargeInt, "", "String \"9223372036854775808\" is out of LargeInt range"},
      {Kind(T::rtc_Array), TRead::LargeInt, "", "Value of type Array can not be read as LargeInt"},

      // Float
      {Bool(true), TRead::Float, "1", nullptr},
      {Int(-7), TRead::Float, "-7", nullptr},
      {Large((int64_t{1} << 53) + 1), TRead::Float, "9007199254740992", nullptr},
      {Date(45306.5), TRead::Float, "45306.5", nullptr},
      {Str("2.5"), TRead::Float, "2.5", nullptr},
      {Str("-1e3"), TRead::Float, "-1000", nullptr},
      {Str("+.5"), TRead::Float, "0.5", nullptr},
      {Str("inf"), TRead::Float, "inf", nullptr},
      {Str("-Infinity"), TRead::Float, "-inf", nullptr},
      {Str("1e400"), TRead::Float, "", "String \"1e400\" is out of Float range"},
      {Str("1,5"), TRead::Float, "", "String \"1,5\" can not be read as Float"},
      {Str("0x1p3"), TRead::Float, "", "String \"0x1p3\" can not be read as Float"},
      {Str(""), TRead::Float, "", "String \"\" can not be read as Float"},
      {Str("+-2"), TRead::Float, "", "String \"+-2\" can not be read as Float"},
      {Str("2024-01-15T12:00:00.000"), TRead::Float, "", "String \"2024-01-15T12:00:00.000\" can not be read as Float"},
      {Text(T::rtc_Exception, "1"), TRead::Float, "", "Value of type Exception can not be read as Float"},

      // DateTime: numbers as Float does, plus the text form asString writes.
      {Int(3), TRead::DateTime, "3", nullptr},
      {Str("45306.5"), TRead::DateTime, "45306.5", nullptr},
      {Str("2024-01-15T12:00:00.000"), TRead::DateTime, "45306.5", nullptr},
      {Text(T::rtc_Text, "1899-12-30T00:00:00"), TRead::DateTime, "0", nullptr},
      {Str("1899-12-29T18:00:00.000"), TRead::DateTime, "-0.25", nullptr},
      {Str("0001-01-01T00:00:00.000"), TRead::DateTime, "-693593", nullptr},
      {Str("2024-02-29T00:00:00.000"), TRead::DateTime, "45351", nullptr},
      {Str("2023-02-29T00:00:00.000"), TRead::DateTime, "",
       "String \"2023-02-29T00:00:00.000\" can not be read as DateTime"},
      {Str("2024-01-15T24:00:00.000"), TRead::DateTime, "",
       "String \"2024-01-15T24:00:00.000\" can not be read as DateTime"},
      {Str("2024-01-15 12:00:00.000"), TRead::DateTime, "",
       "String \"2024-01-15 12:00:00.000\" can not be read as DateTime"},
      {Str("0000-12-31T00:00:00.000"), TRead::DateTime, "",
       "String \"0000-12-31T00:00:00.000\" can not be read as DateTime"},
      {Str("2024-01-15T12:00:00.5"), TRead::DateTime, "",
       "String \"2024-01-15T12:00:00.5\" can not be read as DateTime"},
      {Kind(T::rtc_ByteArray), TRead::DateTime, "", "Value of type ByteArray can not be read as DateTime"},

      // String
      {Bool(false), TRead::String, "False", nullptr},
      {Int(-2147483647 - 1), TRead::String, "-2147483648", nullptr},
      {Large(kInt64Max), TRead::String, "9223372036854775807", nullptr},
      {Flt(0.1), TRead::String, "0.1", nullptr},
      {Flt(1.0 / 3.0), TRead::String, "0.3333333333333333", nullptr},
      {Flt(1e20), TRead::String, "1e+20", nullptr},
      {Flt(-0.0), TRead::String, "-0", nullptr},
      {Date(45306.5), TRead::String, "2024-01-15T12:00:00.000", nullptr},
      {Date(-0.25), TRead::String, "1899-12-29T18:00:00.000", nullptr},
      {Date(1.0 / 86400000), TRead::String, "1899-12-30T00:00:00.001", nullptr},
      {Date(-693593.0), TRead::String, "0001-01-01T00:00:00.000", nullptr},
      {Date(2958465.9999999995), TRead::String, "9999-12-31T23:59:59.999", nullptr},
      {Date(2958466.0), TRead::String, "", "DateTime 2958466 is out of the range 0001-01-01 to 9999-12-31"},
      {Date(-693593.5), TRead::String, "", "DateTime -693593.5 is out of the range 0001-01-01 to 9999-12-31"},
      {Date(kNaN), TRead::String, "", "DateTime nan is out of the range 0001-01-01 to 9999-12-31"},
      {Text(T::rtc_WideString, "\xc3\xa9t\xc3\xa9"), TRead::String, "\xc3\xa9t\xc3\xa9", nullptr},
      {Text(T::rtc_ByteStream, "hi"), TRead::String, "hi", nullptr},
      {Text(T::rtc_Exception, "Disk full"), TRead::String, "Disk full", nullptr},
      {Kind(T::rtc_Array), TRead::String, "", "Value of type Array can not be read as String"},
      {Text(T::rtc_FunctionCall, "f"), TRead::String, "", "Value of type FunctionCall can not be read as String"},

      // ByteArray
      {Text(T::rtc_ByteStream, "\x01\x02"), TRead::ByteArray, "0102", nullptr},
      {Text(T::rtc_Text, "\xc3\xa9"), TRead::ByteArray, "c3a9", nullptr},
      {Int(5), TRead::ByteArray, "", "Value of type Integer can not be read as ByteArray"},
      {Text(T::rtc_Exception, "x"), TRead::ByteArray, "", "Value of type Exception can not be read as ByteArray"},

      // Error values and containers
      {Text(T::rtc_Exception, "Disk full"), TRead::Exception, "Disk full", nullptr},
      {Str("Disk full"), TRead::Exception, "", "Value of type String can not be read as Exception"},
      {Kind(T::rtc_Array), TRead::Array, "Array", nullptr},
      {Kind(T::rtc_Record), TRead::Array, "", "Value of type Record can not be read as Array"},
      {Kind(T::rtc_Record), TRead::Record, "Record", nullptr},
      {Kind(T::rtc_FunctionCall), TRead::Record, "Record", nullptr},
      {Str(""), TRead::Record, "", "Value of type String can not be read as Record"},
      {Text(T::rtc_FunctionCall, "download"), TRead::Function, "download", nullptr},
      {Kind(T::rtc_Record), TRead::Function, "", "Value of type Record can not be read as FunctionCall"},
  };
  // Each row builds a fresh value, so no row depends on another.
  for (const auto& c : kCases) {
    const TRtcValue value = Make(c.source);
    // The trace holds the kind, the source text, the read number and what the row expects, so a
    // failure can be matched to its row. Numeric rows show "()" because their s is "".
    SCOPED_TRACE(std::string(value.TypeName()) + " (" + c.source.s + ") read #" +
                 std::to_string(static_cast<int>(c.read)) + ", expecting " + (c.error ? c.error : c.expected));
    if (c.error == nullptr) {
      EXPECT_EQ(Read(value, c.read), c.expected);
    } else {
      // If Read answers instead of throwing, ADD_FAILURE records that answer. An exception of
      // another type is not caught here, so it fails the whole test.
      try {
        const std::string result = Read(value, c.read);
        ADD_FAILURE() << "read answered \"" << result << "\"";
      } catch (const EConvertError& e) {
        // The message is compared whole, and ClassName must also report EConvertError.
        EXPECT_EQ(e.Message(), c.error);
        EXPECT_STREQ(e.ClassName(), "EConvertError");
      }
    }
  }
}

// What asString writes for a DateTime, asDateTime reads back to the
// millisecond, for days before and after the epoch.
TEST(RtcValueTest, DateTimeTextRoundTrips) {
  // Day counts from the epoch: noon, times before the epoch such as -0.25 and -1.75, one second
  // before midnight (0.999988425925926), the first day 0001-01-01 (-693593), the last second
  // before 10000-01-01, and one second into day 36526.
  static const double kCases[] = {0.0,       45306.5,           -0.25,          -1.75, 0.999988425925926,
                                  -693593.0, 2958465.999988426, 36526.000011574};
  for (double days : kCases) {
    TRtcValue date;
    date.SetDateTime(days);
    TRtcValue text;
    // Stored as Text, so asDateTime must parse the ISO form rather than read a number.
    text.SetText(date.asString());
    SCOPED_TRACE(text.asString());
    // The tolerance is half a millisecond expressed in days (0.5 / 86400000), because the text
    // keeps only milliseconds.
    EXPECT_NEAR(text.asDateTime(), days, 0.5 / 86400000);
    // A second pass must print the same text, so the form is stable after one round trip.
    date.SetDateTime(text.asDateTime());
    EXPECT_EQ(date.asString(), text.asString());
  }
}

// Each kind is kept as set, in memory and through the wire form, even where
// two kinds hold the same data.
TEST(RtcValueTest, KindsAreKeptThroughEncoding) {
  // One row per kind, each paired with the name TypeName and RtcTypeName must give.
  static const struct {
    TSource source;
    const char* typeName;
  } kCases[] = {
      {Null(), "Null"},
      {Bool(true), "Boolean"},
      {Int(1), "Integer"},
      {Large(1), "LargeInt"},
      {Flt(1.0), "Float"},
      {Date(1.0), "DateTime"},
      {Str("a"), "String"},
      {Text(T::rtc_WideString, "a"), "WideString"},
      {Text(T::rtc_Text, "a"), "Text"},
      {Text(T::rtc_ByteArray, "a"), "ByteArray"},
      {Text(T::rtc_ByteStream, "a"), "ByteStream"},
      {Kind(T::rtc_Array), "Array"},
      {Kind(T::rtc_Record), "Record"},
      {Text(T::rtc_FunctionCall, "a"), "FunctionCall"},
      {Text(T::rtc_Exception, "a"), "Exception"},
  };
  // Ties the table to kRtcValueTypeCount, so a kind added without a row stops compilation.
  static_assert(std::size(kCases) == kRtcValueTypeCount);
  for (const auto& c : kCases) {
    const TRtcValue value = Make(c.source);
    EXPECT_EQ(value.Type(), c.source.type);
    EXPECT_STREQ(value.TypeName(), c.typeName);
    // The free function on the enum and the member on a value must agree on each name.
    EXPECT_STREQ(RtcTypeName(c.source.type), c.typeName);
    // Encoding and then decoding must keep both the kind and equality.
    const TRtcValue decoded = DecodeValue(EncodeValue(value));
    EXPECT_EQ(decoded.Type(), c.source.type) << c.typeName;
    EXPECT_EQ(decoded, value) << c.typeName;
    // Same contents, other kind: never equal.
    for (const auto& other : kCases) {
      if (other.source.type != c.source.type) {
        EXPECT_NE(Make(other.source), value);
      }
    }
  }
}

TEST(RtcValueTest, EqualityComparesFloatBitsAndFieldOrder) {
  TRtcValue nan1, nan2, zero, negativeZero;
  nan1.SetFloat(kNaN);
  nan2 = nan1;
  zero.SetFloat(0.0);
  negativeZero.SetFloat(-0.0);
  EXPECT_EQ(nan1, nan2);
  EXPECT_NE(zero, negativeZero);

  TRtcValue ab, ba, upper;
  // ab and ba hold the same fields in swapped order, and upper differs only in the case of one
  // name. Both are unequal to ab, so equality depends on field order and on exact spelling, even
  // though lookup ignores case.
  ab.NewRecord().Field("a").SetInteger(1);
  ab.asRecord().Field("b").SetInteger(2);
  ba.NewRecord().Field("b").SetInteger(2);
  ba.asRecord().Field("a").SetInteger(1);
  upper.NewRecord().Field("A").SetInteger(1);
  upper.asRecord().Field("b").SetInteger(2);
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, upper);

  TRtcValue f1, f2;
  // Function names compare by case, and SetFunctionName alone makes the two calls equal again.
  f1.NewFunction("get").Field("x").SetInteger(1);
  f2.NewFunction("Get").Field("x").SetInteger(1);
  EXPECT_NE(f1, f2);
  f2.asFunction().SetFunctionName("get");
  EXPECT_EQ(f1, f2);
}

// Only the 26 letter pairs fold. Characters that differ by 0x20 but are not letters stay distinct,
// and so do non-ASCII letters.
TEST(RtcValueTest, SameTextAsciiFoldsOnlyAsciiLetters) {
  static const struct {
    const char* a;
    const char* b;
    bool same;
  } kCases[] = {
      {"FileName", "filename", true},
      {"", "", true},
      {"abc", "abd", false},
      {"a", "", false},
      {"[", "{", false},  // differ by 0x20 but are not letters
      {"@", "`", false},
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: only ASCII folds
      {"part1", "PART1", true},
  };
  // Both strings go into the message, so a failing row names its pair.
  for (const auto& c : kCases) {
    EXPECT_EQ(SameTextAscii(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(RtcValueTest, RecordNamesIgnoreCaseAndKeepSpellingAndOrder) {
  // Field finds an existing field regardless of case and adds a field only when none matches. The
  // added field keeps the first spelling it was given.
  TRtcRecord record;
  record.Field("FileName").SetText("a.txt");
  record.Field("part").SetLargeInt(1);
  record.Field("Size").SetInteger(3);
  // Matches FileName, so the text is replaced while the count and the stored spelling stay the
  // same.
  record.Field("FILENAME").SetText("b.txt");  // the same field
  record.Field("PART").SetLargeInt(2);

  ASSERT_EQ(record.Count(), 3u);
  EXPECT_EQ(record.FieldName(0), "FileName");
  EXPECT_EQ(record.FieldName(1), "part");
  EXPECT_EQ(record.FieldName(2), "Size");
  // Lookup by any case reaches the replaced values: "b.txt" and 2.
  EXPECT_EQ(record.Value("filename").asString(), "b.txt");
  EXPECT_EQ(record.Value("Part").asLargeInt(), 2);
  EXPECT_TRUE(record.HasField("sIZE"));

  // A missing field reads as null and is not added by reading.
  EXPECT_TRUE(record.isNull("missing"));
  EXPECT_EQ(record.Value("missing").asInteger(), 0);
  EXPECT_EQ(record.Find("missing"), nullptr);
  EXPECT_EQ(record.Count(), 3u);
  // Only ASCII folds.
  record.Field("\xc3\xa9").SetInteger(1);
  EXPECT_FALSE(record.HasField("\xc3\x89"));

  // Removal matches by any case. It returns true once and then false. Adding the é field made four
  // fields, so removing "part" leaves three: FileName, Size and é.
  EXPECT_TRUE(record.Remove("PART"));
  EXPECT_FALSE(record.Remove("part"));
  ASSERT_EQ(record.Count(), 3u);
  EXPECT_EQ(record.FieldName(1), "Size");

  // Spelling and order survive the wire.
  TRtcValue value;
  // NewRecord makes value a Record and returns it, and the assignment fills it with record's
  // fields.
  value.NewRecord() = record;
  const TRtcValue decoded = DecodeValue(EncodeValue(value));
  ASSERT_EQ(decoded.asRecord().Count(), 3u);
  EXPECT_EQ(decoded.asRecord().FieldName(0), "FileName");
  EXPECT_EQ(decoded.asRecord().FieldName(1), "Size");
  EXPECT_EQ(decoded.asRecord().FieldName(2), "\xc3\xa9");
}

TEST(RtcValueTest, CopiesAreDeepAndIndependent) {
  TRtcValue original;
  // Builds a call holding an array with a byte array and a record. parts keeps referring into
  // original after the copy.
  TRtcFunctionInfo& call = original.NewFunction("upload");
  TRtcArray& parts = call.Field("parts").NewArray();
  parts.Add().SetByteArray({1, 2, 3});
  parts.Add().NewRecord().Field("name").SetString("x");

  TRtcValue copy = original;
  ASSERT_EQ(copy, original);
  // Changes at every depth of the copy, including the function name, must leave original as it
  // was.
  TRtcArray& copiedParts = copy.asFunction().Field("parts").asArray();
  copiedParts[0].SetByteArray({9});
  copiedParts[1].asRecord().Field("name").SetString("changed");
  copy.asFunction().SetFunctionName("other");

  EXPECT_EQ(parts[0].asByteArray(), (RtcByteArray{1, 2, 3}));
  EXPECT_EQ(parts[1].asRecord().Value("name").asString(), "x");
  EXPECT_EQ(original.asFunction().FunctionName(), "upload");

  TRtcValue assigned;
  assigned.SetInteger(1);
  // Assignment replaces an Integer with the whole function call.
  assigned = original;
  EXPECT_EQ(assigned, original);
  // asRecord reads the FunctionCall's fields, matching the table row in which a FunctionCall reads
  // as Record.
  assigned.asRecord().Remove("parts");
  EXPECT_TRUE(original.asRecord().HasField("parts"));

  // Assigning a value its own part: the part is copied before the whole goes.
  TRtcValue nested;
  nested.NewRecord().Field("inner").NewArray().Add().SetText("kept");
  nested = nested.asRecord().Field("inner");
  ASSERT_EQ(nested.Type(), T::rtc_Array);
  EXPECT_EQ(nested.asArray()[0].asString(), "kept");

  // Binding a const reference makes the next line assign the value to itself.
  const TRtcValue& same = nested;
  nested = same;  // self-assignment keeps the value
  EXPECT_EQ(nested.asArray()[0].asString(), "kept");
}

TEST(RtcValueTest, TakeByteArrayMovesBytesOutAndLeavesOtherKinds) {
  static const struct {
    const char* Name;
    // Each row's setter is a captureless lambda, which converts to this plain function pointer.
    void (*Set)(TRtcValue&);
    RtcByteArray Bytes;
    T After;  // the value's kind once taken
  } kCases[] = {
      {"byte array",
       [](TRtcValue& v) {
         v.SetByteArray({1, 2, 3});
       },
       {1, 2, 3},
       T::rtc_Null},
      {"byte stream",
       [](TRtcValue& v) {
         v.SetByteStream({0, 255});
       },
       {0, 255},
       T::rtc_Null},
      {"empty bytes", [](TRtcValue& v) { v.SetByteArray({}); }, {}, T::rtc_Null},
      {"text", [](TRtcValue& v) { v.SetText("ab"); }, {'a', 'b'}, T::rtc_Text},
      {"null", [](TRtcValue& v) { v.SetNull(); }, {}, T::rtc_Null},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    TRtcValue value;
    c.Set(value);
    // A byte kind hands over its bytes and is left Null. Text yields its bytes but stays Text.
    // Null yields an empty array.
    EXPECT_EQ(value.TakeByteArray(), c.Bytes);
    EXPECT_EQ(value.Type(), c.After);
    // Taking again finds nothing left of moved bytes, and the same text.
    EXPECT_EQ(value.TakeByteArray(), c.After == T::rtc_Null ? RtcByteArray() : c.Bytes);
  }
  TRtcValue number;
  number.SetInteger(1);
  // Integer has no bytes, so TakeByteArray throws, and the value must still read as 1 afterwards.
  EXPECT_THROW(number.TakeByteArray(), EConvertError);
  EXPECT_EQ(number.asInteger(), 1);
}

TEST(RtcValueTest, SettersReplaceTheKind) {
  TRtcValue value;
  value.NewRecord().Field("a").SetInteger(1);
  // SetString discards the record entirely, so asRecord now throws.
  value.SetString("s");
  EXPECT_EQ(value.Type(), T::rtc_String);
  EXPECT_THROW(value.asRecord(), EConvertError);
  value.SetNull();
  EXPECT_TRUE(value.isNull());
  // A value reset to Null reads as an empty string.
  EXPECT_EQ(value.asString(), "");
}

}  // namespace
}  // namespace hyfs
