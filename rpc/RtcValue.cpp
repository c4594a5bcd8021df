/*
 * Implements TRtcValue: deep copying, the setters, the typed reads that convert between kinds,
 * equality, and the field lookup of TRtcRecord. FType names the kind, and FData holds the payload
 * in a variant that several kinds share: Integer and LargeInt both hold int64, Float and DateTime
 * both hold double, and the three text kinds and Exception all hold a string. Each read therefore
 * switches on FType before it takes an alternative out of FData. An Array held in encoded form is
 * decoded in place by Decoded(), which asArray and operator== call before they touch the contents.
 * Text conversions go through from_chars-based parsers that tell malformed text apart from
 * out-of-range text, so each can throw its own EConvertError message.
 */
#include "rpc/RtcValue.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/AsciiText.h"
#include "base/Exceptions.h"
#include "rpc/RtcCodec.h"

namespace hyfs {

namespace {

// Indexed by the numeric value of TRtcValueType, so the order must follow the enum; RtcTypeName
// checks the index against the table size.
constexpr const char* kTypeNames[kRtcValueTypeCount] = {
    "Null", "Boolean",   "Integer",    "LargeInt", "Float",  "DateTime",     "String",    "WideString",
    "Text", "ByteArray", "ByteStream", "Array",    "Record", "FunctionCall", "Exception",
};

// Indexes of the alternatives of TRtcValue::Data that need more than the
// variant's own copy and comparison.
constexpr size_t kDoubleIndex = 3;
// Each index must equal the position of its alternative in TRtcValue::Data (monostate 0, bool 1,
// int64 2, double 3, string 4, bytes 5, then the four unique_ptrs 6 to 9). Reordering the variant
// without changing these silently breaks copying and comparison.
constexpr size_t kArrayIndex = 6;
constexpr size_t kRecordIndex = 7;
constexpr size_t kFunctionIndex = 8;
constexpr size_t kEncodedIndex = 9;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kMsPerDay = 86400000;

// DateTime 0 is midnight starting 1899-12-30; text forms cover years 1..9999.
constexpr std::chrono::sys_days kDateTimeEpoch{std::chrono::year{1899} / 12 / 30};
// Both counts are whole days from the epoch. The first is negative, and the second is an exclusive
// bound (10000-01-01), so DateTimeToText accepts [kFirstTextDay, kEndTextDay).
constexpr int64_t kFirstTextDay = (std::chrono::sys_days{std::chrono::year{1} / 1 / 1} - kDateTimeEpoch).count();
constexpr int64_t kEndTextDay = (std::chrono::sys_days{std::chrono::year{10000} / 1 / 1} - kDateTimeEpoch).count();

// ASCII only and independent of locale, unlike std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text in quotes for an error message, cut short so that a large value
// cannot make a large message.
std::string Quoted(std::string_view aText) {
  constexpr size_t kMaxShown = 40;
  std::string result = "\"";
  // A 50-character text shows as its first 40 characters followed by ..., all inside the quotes.
  if (aText.size() > kMaxShown) {
    result.append(aText.substr(0, kMaxShown));
    result += "...";
  } else {
    result.append(aText);
  }
  result += '"';
  return result;
}

// 32 bytes hold the longest shortest form of a double and any int64.
std::string FloatToText(double aValue) {
  char buffer[32];
  // to_chars without a format writes the shortest text that reads back to the same double (0.1
  // gives "0.1"). It writes no terminator, so the string ends at the returned ptr.
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, aValue).ptr);
}

std::string IntToText(int64_t aValue) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, aValue).ptr);
}

// An optional sign and one or more decimal digits, nothing else. Answers the
// digits with a leading '-' kept, as from_chars wants them.
bool SplitDecimalInteger(std::string_view aText, std::string_view& aDigits) {
  std::string_view rest = aText;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A bare sign ("-", "+") or empty text is rejected here.
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!IsDigit(c)) return false;
  }
  // from_chars accepts a '-' but not a '+'. So "-007" gives "-007" (the substr starts one
  // character before rest), and "+12" gives "12".
  aDigits = negative ? aText.substr(aText.size() - rest.size() - 1) : rest;
  return true;
}

enum class TParse { Ok, Malformed, OutOfRange };

TParse ParseInt64(std::string_view aText, int64_t& aValue) {
  std::string_view digits;
  if (!SplitDecimalInteger(aText, digits)) return TParse::Malformed;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), aValue);
  // Kept apart from Malformed so that callers can report "out of range" for text that is a valid
  // number but too large.
  if (ec == std::errc::result_out_of_range) return TParse::OutOfRange;
  return (ec == std::errc() && end == digits.data() + digits.size()) ? TParse::Ok : TParse::Malformed;
}

// A decimal number in the C locale's form: what from_chars accepts (digits,
// fraction, exponent, "inf", "nan"), with an optional '+' as well.
TParse ParseDouble(std::string_view aText, double& aValue) {
  std::string_view rest = aText;
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    // After a stripped '+', a second sign would otherwise be accepted by from_chars ("+-1"), so it
    // is rejected here.
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) return TParse::Malformed;
  }
  if (rest.empty()) return TParse::Malformed;
  // from_chars also takes "inf" and "nan" forms, but no leading spaces and no hexadecimal prefix;
  // text left over after the number makes it Malformed.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), aValue);
  if (ec == std::errc::result_out_of_range) return TParse::OutOfRange;
  return (ec == std::errc() && end == rest.data() + rest.size()) ? TParse::Ok : TParse::Malformed;
}

// The caller must ensure aPos + aCount is within aText; ParseDateTimeText checks the length first.
// For example, "0042" gives 42.
bool ParseFixedDigits(std::string_view aText, size_t aPos, size_t aCount, int& aValue) {
  aValue = 0;
  for (size_t i = aPos; i < aPos + aCount; ++i) {
    if (!IsDigit(aText[i])) return false;
    aValue = aValue * 10 + (aText[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional ".mmm", as DateTimeToText writes.
bool ParseDateTimeText(std::string_view aText, double& aValue) {
  // Only the two exact lengths pass, so each separator and digit group sits at a fixed position.
  if (aText.size() != 19 && aText.size() != 23) return false;
  if (aText[4] != '-' || aText[7] != '-' || aText[10] != 'T' || aText[13] != ':' || aText[16] != ':') return false;
  int year, month, day, hour, minute, second, milli = 0;
  if (!ParseFixedDigits(aText, 0, 4, year) || !ParseFixedDigits(aText, 5, 2, month) ||
      !ParseFixedDigits(aText, 8, 2, day) || !ParseFixedDigits(aText, 11, 2, hour) ||
      !ParseFixedDigits(aText, 14, 2, minute) || !ParseFixedDigits(aText, 17, 2, second))
    return false;
  // The fraction, when present, must be exactly three digits after a '.'.
  if (aText.size() == 23 && (aText[19] != '.' || !ParseFixedDigits(aText, 20, 3, milli))) return false;
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects days such as February 30. Four digits cap the year at 9999, and year 0 is
  // refused here.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const int64_t days = (std::chrono::sys_days{date} - kDateTimeEpoch).count();
  // For 18:00:00.000 this gives 64800000 ms, which is 0.75 of a day.
  const int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000 + milli;
  // For example, 1899-12-31T06:00:00 is day 1 plus 0.25, which is 1.25.
  aValue = static_cast<double>(days) + static_cast<double>(ms) / kMsPerDay;
  return true;
}

// The value is a continuous count of days, so the day is its floor and the
// time of day what is left (-0.25 is 1899-12-29T18:00:00.000).
std::string DateTimeToText(double aValue) {
  // The comparison is negated so that NaN fails it as well and throws.
  if (!(aValue >= static_cast<double>(kFirstTextDay) && aValue < static_cast<double>(kEndTextDay)))
    throw EConvertError("DateTime " + FloatToText(aValue) + " is out of the range 0001-01-01 to 9999-12-31");
  // Rounded to the nearest millisecond before the split, so that 0.999999999 does not print as
  // 23:59:59.999 plus a stray fraction.
  int64_t ms = std::llround(aValue * kMsPerDay);
  // Rounding to the millisecond may carry past the last representable one.
  ms = std::min(ms, kEndTextDay * kMsPerDay - 1);
  // C++ division truncates toward zero, so a negative ms leaves a negative remainder, which the
  // block below turns into floor division. For -0.25: ms = -21600000, days = 0 and msOfDay =
  // -21600000, which becomes 64800000 with days = -1.
  int64_t days = ms / kMsPerDay;
  int64_t msOfDay = ms % kMsPerDay;
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --days;
  }
  const std::chrono::year_month_day date{kDateTimeEpoch + std::chrono::days{days}};
  const int64_t seconds = msOfDay / 1000;
  char buffer[32];
  // Always writes the 23-character form with .mmm, which ParseDateTimeText reads back.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(msOfDay % 1000));
  return buffer;
}

// Marked noreturn: callers place it in a case label just before another label (TParse::Malformed)
// without a break, and it never returns into that label.
[[noreturn]] void OutOfRange(const std::string& aShown, const char* aWanted) {
  throw EConvertError(aShown + " is out of " + aWanted + " range");
}

// A finite double truncated toward zero, inside the range of the integer kind.
// aMin is -2^31 or -2^63, so aMin and -aMin (one past the largest) are exact as
// doubles, where the largest value itself may not be.
int64_t DoubleToInt(double aValue, const char* aKind, int64_t aMin, const char* aWanted) {
  // Truncation toward zero: -1.9 gives -1 and 3.99 gives 3.
  const double truncated = std::trunc(aValue);
  // NaN fails both comparisons.
  if (!(truncated >= static_cast<double>(aMin) && truncated < -static_cast<double>(aMin)))
    OutOfRange(std::string(aKind) + " " + FloatToText(aValue), aWanted);
  return static_cast<int64_t>(truncated);
}

}  // namespace

const char* RtcTypeName(TRtcValueType aType) {
  const auto index = static_cast<size_t>(aType);
  // An enum value outside the table, such as one cast from an unchecked byte, reads as "Unknown"
  // instead of indexing past the end.
  return index < kRtcValueTypeCount ? kTypeNames[index] : "Unknown";
}

// ---------------------------------------------------------------------------
// TRtcValue

TRtcValue::TRtcValue(const TRtcValue& aOther) : FType(aOther.FType) {
  // std::variant cannot copy its unique_ptr alternatives, so each owned container is deep-copied
  // by hand and the remaining alternatives are copied by visit.
  switch (aOther.FData.index()) {
    case kArrayIndex:
      FData = std::make_unique<TRtcArray>(*std::get<kArrayIndex>(aOther.FData));
      break;
    case kRecordIndex:
      FData = std::make_unique<TRtcRecord>(*std::get<kRecordIndex>(aOther.FData));
      break;
    case kFunctionIndex:
      FData = std::make_unique<TRtcFunctionInfo>(*std::get<kFunctionIndex>(aOther.FData));
      break;
    // The copy stays encoded: Skip, Depth and every block are duplicated and nothing is decoded.
    case kEncodedIndex: {
      const TRtcEncodedArray& encoded = *std::get<kEncodedIndex>(aOther.FData);
      auto copy = std::make_unique<TRtcEncodedArray>();
      copy->Skip = encoded.Skip;
      copy->Depth = encoded.Depth;
      copy->Blocks.reserve(encoded.Blocks.size());
      for (const RtcByteArray& block : encoded.Blocks) copy->Blocks.push_back(CopyBytes(block.data(), block.size()));
      FData = std::move(copy);
      break;
    }
    default:
      std::visit(
          [this](const auto& aHeld) {
            using T = std::decay_t<decltype(aHeld)>;
            // The if constexpr only lets the unique_ptr alternatives compile; at run time they are
            // handled by the cases above and never reach this point.
            if constexpr (std::is_copy_constructible_v<T>) FData = aHeld;
          },
          aOther.FData);
      break;
  }
}

TRtcValue& TRtcValue::operator=(const TRtcValue& aOther) {
  // Copy first: aOther may live inside this value.
  if (this != &aOther) *this = TRtcValue(aOther);
  return *this;
}

TRtcValue::~TRtcValue() = default;

void TRtcValue::SetNull() {
  FData = std::monostate();
  FType = TRtcValueType::rtc_Null;
}

void TRtcValue::SetBoolean(bool aValue) {
  FData = aValue;
  FType = TRtcValueType::rtc_Boolean;
}

void TRtcValue::SetInteger(int32_t aValue) {
  // Widened because Integer and LargeInt share the int64 alternative; only FType tells them apart.
  FData = static_cast<int64_t>(aValue);
  FType = TRtcValueType::rtc_Integer;
}

void TRtcValue::SetLargeInt(int64_t aValue) {
  FData = aValue;
  FType = TRtcValueType::rtc_LargeInt;
}

void TRtcValue::SetFloat(double aValue) {
  FData = aValue;
  FType = TRtcValueType::rtc_Float;
}

void TRtcValue::SetDateTime(double aValue) {
  FData = aValue;
  FType = TRtcValueType::rtc_DateTime;
}

void TRtcValue::SetString(std::string aValue) {
  FData = std::move(aValue);
  FType = TRtcValueType::rtc_String;
}

// A WideString is held as a UTF-8 std::string, just as String is.
void TRtcValue::SetWideString(std::string aValue) {
  FData = std::move(aValue);
  FType = TRtcValueType::rtc_WideString;
}

void TRtcValue::SetText(std::string aValue) {
  FData = std::move(aValue);
  FType = TRtcValueType::rtc_Text;
}

void TRtcValue::SetByteArray(RtcByteArray aValue) {
  FData = std::move(aValue);
  FType = TRtcValueType::rtc_ByteArray;
}

void TRtcValue::SetByteStream(RtcByteArray aValue) {
  FData = std::move(aValue);
  FType = TRtcValueType::rtc_ByteStream;
}

// Exception shares the string alternative with the text kinds. asString reads it, but IsTextKind
// leaves it out, so number and Boolean reads refuse it.
void TRtcValue::SetException(std::string aMessage) {
  FData = std::move(aMessage);
  FType = TRtcValueType::rtc_Exception;
}

TRtcArray& TRtcValue::NewArray() {
  // The container is allocated before the variant is touched, so a failed allocation leaves the
  // old value intact. The returned reference points into the heap object, so it survives a move of
  // this TRtcValue (for example, when a TRtcArray grows) and lasts until FData is replaced.
  auto& array = FData.emplace<kArrayIndex>(std::make_unique<TRtcArray>());
  FType = TRtcValueType::rtc_Array;
  return *array;
}

TRtcRecord& TRtcValue::NewRecord() {
  auto& record = FData.emplace<kRecordIndex>(std::make_unique<TRtcRecord>());
  FType = TRtcValueType::rtc_Record;
  return *record;
}

TRtcFunctionInfo& TRtcValue::NewFunction(std::string aName) {
  // The TRtcFunctionInfo also serves as the record of parameters, through its TRtcRecord base.
  auto& function = FData.emplace<kFunctionIndex>(std::make_unique<TRtcFunctionInfo>(std::move(aName)));
  FType = TRtcValueType::rtc_FunctionCall;
  return *function;
}

// Concatenates each block's piece (the first starting at Skip) into one buffer of Size() bytes,
// decodes it, and takes over only the decoded FData; FType is already rtc_Array. If DecodeValue
// throws, FData keeps the encoded form.
void TRtcValue::Decoded() const {
  const auto* held = std::get_if<kEncodedIndex>(&FData);
  if (held == nullptr) return;
  const TRtcEncodedArray& encoded = **held;
  RtcByteArray bytes;
  bytes.reserve(encoded.Size());
  for (size_t i = 0; i < encoded.Blocks.size(); ++i) {
    const std::span<const uint8_t> piece = encoded.Piece(i);
    AppendBytes(bytes, piece.data(), piece.size());
  }
  TRtcValue value = DecodeValue(std::move(bytes));
  FData = std::move(value.FData);
}

void TRtcValue::CannotRead(const char* aWanted) const {
  // For example: "Value of type Record can not be read as Boolean".
  throw EConvertError(std::string("Value of type ") + TypeName() + " can not be read as " + aWanted);
}

namespace {

// Exception is left out although it also holds a string.
bool IsTextKind(TRtcValueType aType) {
  return aType == TRtcValueType::rtc_String || aType == TRtcValueType::rtc_WideString ||
         aType == TRtcValueType::rtc_Text;
}

}  // namespace

bool TRtcValue::asBoolean() const {
  switch (FType) {
    case TRtcValueType::rtc_Null:
      return false;
    case TRtcValueType::rtc_Boolean:
      return std::get<bool>(FData);
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt:
      return std::get<int64_t>(FData) != 0;
    case TRtcValueType::rtc_Float:
    case TRtcValueType::rtc_DateTime:
      return std::get<double>(FData) != 0.0;  // NaN reads as True
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text: {
      const std::string& text = std::get<std::string>(FData);
      // Compared without regard to ASCII case, so "TRUE" and "false" are accepted.
      if (SameTextAscii(text, "True")) return true;
      if (SameTextAscii(text, "False")) return false;
      std::string_view digits;
      // Any length of integer will do: only zero or not matters.
      if (SplitDecimalInteger(text, digits)) return digits.find_first_not_of("-0") != std::string_view::npos;
      // Any other text, such as "yes" or "1.0", throws.
      throw EConvertError(std::string(TypeName()) + " " + Quoted(text) + " can not be read as Boolean");
    }
    default:
      // Covers the containers, the bytes and Exception. CannotRead never returns, so the function
      // needs no return after it.
      CannotRead("Boolean");
  }
}

namespace {

// Text holding a decimal integer inside [aMin, aMax].
int64_t TextToInt(const std::string& aText, const char* aKind, int64_t aMin, int64_t aMax, const char* aWanted) {
  int64_t parsed = 0;
  switch (ParseInt64(aText, parsed)) {
    case TParse::Ok:
      // Text that parses as int64 but falls outside the requested range (Integer "3000000000") is
      // reported as out of range, the same as int64 overflow.
      if (parsed >= aMin && parsed <= aMax) return parsed;
      [[fallthrough]];
    case TParse::OutOfRange:
      OutOfRange(std::string(aKind) + " " + Quoted(aText), aWanted);
    case TParse::Malformed:
      break;
  }
  // Reached for malformed text such as "1.5", " 1" or "".
  throw EConvertError(std::string(aKind) + " " + Quoted(aText) + " can not be read as " + aWanted);
}

}  // namespace

int32_t TRtcValue::asInteger() const {
  // Held as int64 so that the bounds can be compared against asLargeInt results and passed to
  // TextToInt.
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  switch (FType) {
    case TRtcValueType::rtc_Null:
    case TRtcValueType::rtc_Boolean:
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt: {
      const int64_t value = asLargeInt();
      // The parentheses are needed because TypeName() is a const char*: the concatenation only
      // works once " " has become a std::string.
      if (value < kMin || value > kMax) OutOfRange(TypeName() + (" " + IntToText(value)), "Integer");
      return static_cast<int32_t>(value);
    }
    case TRtcValueType::rtc_Float:
    case TRtcValueType::rtc_DateTime:
      // The value is truncated, so 3.99 reads as 3, while 2147483648.0 throws instead of wrapping.
      return static_cast<int32_t>(DoubleToInt(std::get<double>(FData), TypeName(), kMin, "Integer"));
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text:
      return static_cast<int32_t>(TextToInt(std::get<std::string>(FData), TypeName(), kMin, kMax, "Integer"));
    default:
      CannotRead("Integer");
  }
}

int64_t TRtcValue::asLargeInt() const {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (FType) {
    case TRtcValueType::rtc_Null:
      return 0;
    case TRtcValueType::rtc_Boolean:
      return std::get<bool>(FData) ? 1 : 0;
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt:
      return std::get<int64_t>(FData);
    case TRtcValueType::rtc_Float:
    case TRtcValueType::rtc_DateTime:
      // The accepted range is [-2^63, 2^63); any larger double, infinity or NaN throws.
      return DoubleToInt(std::get<double>(FData), TypeName(), kMin, "LargeInt");
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text:
      return TextToInt(std::get<std::string>(FData), TypeName(), kMin, kMax, "LargeInt");
    default:
      CannotRead("LargeInt");
  }
}

double TRtcValue::asFloat() const {
  switch (FType) {
    case TRtcValueType::rtc_Null:
      return 0.0;
    case TRtcValueType::rtc_Boolean:
      return std::get<bool>(FData) ? 1.0 : 0.0;
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt:
      // Values beyond 2^53 may round to the nearest double.
      return static_cast<double>(std::get<int64_t>(FData));
    case TRtcValueType::rtc_Float:
    case TRtcValueType::rtc_DateTime:
      return std::get<double>(FData);
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text: {
      const std::string& text = std::get<std::string>(FData);
      double value = 0.0;
      // "1e400" is out of range for Float, while "abc" is malformed.
      switch (ParseDouble(text, value)) {
        case TParse::Ok:
          return value;
        case TParse::OutOfRange:
          OutOfRange(std::string(TypeName()) + " " + Quoted(text), "Float");
        case TParse::Malformed:
          break;
      }
      throw EConvertError(std::string(TypeName()) + " " + Quoted(text) + " can not be read as Float");
    }
    default:
      CannotRead("Float");
  }
}

double TRtcValue::asDateTime() const {
  if (IsTextKind(FType)) {
    const std::string& text = std::get<std::string>(FData);
    double value = 0.0;
    // Text that fails the date form, including an impossible date such as 2023-02-30T00:00:00,
    // falls back to the number parse, which then finds it malformed.
    if (ParseDateTimeText(text, value)) return value;
    switch (ParseDouble(text, value)) {
      case TParse::Ok:
        return value;
      case TParse::OutOfRange:
        OutOfRange(std::string(TypeName()) + " " + Quoted(text), "DateTime");
      case TParse::Malformed:
        break;
    }
    throw EConvertError(std::string(TypeName()) + " " + Quoted(text) + " can not be read as DateTime");
  }
  switch (FType) {
    case TRtcValueType::rtc_Null:
    case TRtcValueType::rtc_Boolean:
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt:
    case TRtcValueType::rtc_Float:
    case TRtcValueType::rtc_DateTime:
      // The numeric kinds read as their value in days, so Integer 2 is 1900-01-01T00:00:00.
      return asFloat();
    default:
      CannotRead("DateTime");
  }
}

std::string TRtcValue::asString() const {
  switch (FType) {
    case TRtcValueType::rtc_Null:
      return std::string();
    case TRtcValueType::rtc_Boolean:
      // These spellings are ones asBoolean reads back.
      return std::get<bool>(FData) ? "True" : "False";
    case TRtcValueType::rtc_Integer:
    case TRtcValueType::rtc_LargeInt:
      return IntToText(std::get<int64_t>(FData));
    case TRtcValueType::rtc_Float:
      return FloatToText(std::get<double>(FData));
    case TRtcValueType::rtc_DateTime:
      // Throws EConvertError for a DateTime outside the years 1 to 9999, or for NaN.
      return DateTimeToText(std::get<double>(FData));
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text:
    case TRtcValueType::rtc_Exception:
      return std::get<std::string>(FData);
    case TRtcValueType::rtc_ByteArray:
    case TRtcValueType::rtc_ByteStream: {
      const RtcByteArray& bytes = std::get<RtcByteArray>(FData);
      // The bytes are copied unchanged, without any check that they are UTF-8.
      return std::string(bytes.begin(), bytes.end());
    }
    default:
      CannotRead("String");
  }
}

RtcByteArray TRtcValue::TakeByteArray() {
  // For any other kind this is a copy or a conversion, and the value keeps its contents.
  if (FType != TRtcValueType::rtc_ByteArray && FType != TRtcValueType::rtc_ByteStream) return asByteArray();
  RtcByteArray bytes = std::move(std::get<RtcByteArray>(FData));
  // The moved-from vector is left in an unspecified state; SetNull gives the value a defined state
  // and kind.
  SetNull();
  return bytes;
}

RtcByteArray TRtcValue::asByteArray() const {
  switch (FType) {
    case TRtcValueType::rtc_Null:
      return RtcByteArray();
    case TRtcValueType::rtc_ByteArray:
    case TRtcValueType::rtc_ByteStream:
      return std::get<RtcByteArray>(FData);
    case TRtcValueType::rtc_String:
    case TRtcValueType::rtc_WideString:
    case TRtcValueType::rtc_Text: {
      const std::string& text = std::get<std::string>(FData);
      // The UTF-8 bytes of the text, with no terminator.
      return RtcByteArray(text.begin(), text.end());
    }
    default:
      CannotRead("ByteArray");
  }
}

std::string TRtcValue::asException() const {
  if (FType != TRtcValueType::rtc_Exception) CannotRead("Exception");
  return std::get<std::string>(FData);
}

const TRtcArray& TRtcValue::asArray() const {
  if (FType != TRtcValueType::rtc_Array) CannotRead("Array");
  // The kind is checked first, so only an Array is ever decoded. After Decoded() the array
  // alternative is held, which std::get requires.
  Decoded();
  return *std::get<kArrayIndex>(FData);
}

TRtcArray& TRtcValue::asArray() {
  if (FType != TRtcValueType::rtc_Array) CannotRead("Array");
  // The non-const overload hands out a mutable array, which stays decoded from here on.
  Decoded();
  return *std::get<kArrayIndex>(FData);
}

const TRtcRecord& TRtcValue::asRecord() const {
  // A function call answers its TRtcFunctionInfo through its TRtcRecord base, so its parameters
  // read as a record. asRecord never calls Decoded(), because only arrays are held encoded.
  if (FType == TRtcValueType::rtc_FunctionCall) return *std::get<kFunctionIndex>(FData);
  if (FType != TRtcValueType::rtc_Record) CannotRead("Record");
  return *std::get<kRecordIndex>(FData);
}

TRtcRecord& TRtcValue::asRecord() {
  if (FType == TRtcValueType::rtc_FunctionCall) return *std::get<kFunctionIndex>(FData);
  if (FType != TRtcValueType::rtc_Record) CannotRead("Record");
  return *std::get<kRecordIndex>(FData);
}

const TRtcFunctionInfo& TRtcValue::asFunction() const {
  if (FType != TRtcValueType::rtc_FunctionCall) CannotRead("FunctionCall");
  return *std::get<kFunctionIndex>(FData);
}

TRtcFunctionInfo& TRtcValue::asFunction() {
  if (FType != TRtcValueType::rtc_FunctionCall) CannotRead("FunctionCall");
  return *std::get<kFunctionIndex>(FData);
}

bool TRtcValue::operator==(const TRtcValue& aOther) const {
  if (FType != aOther.FType) return false;
  // Both operands may be decoded in place, so comparing can change the internal form of two const
  // values, but not their contents.
  Decoded();
  aOther.Decoded();
  switch (FData.index()) {
    case kDoubleIndex:
      // Compared as bits, because variant == would use double ==, where NaN never equals NaN and
      // 0.0 equals -0.0.
      return std::bit_cast<uint64_t>(std::get<kDoubleIndex>(FData)) ==
             std::bit_cast<uint64_t>(std::get<kDoubleIndex>(aOther.FData));
    case kArrayIndex:
      // The pointees are compared, because comparing the unique_ptrs would only compare addresses.
      return *std::get<kArrayIndex>(FData) == *std::get<kArrayIndex>(aOther.FData);
    case kRecordIndex:
      return *std::get<kRecordIndex>(FData) == *std::get<kRecordIndex>(aOther.FData);
    case kFunctionIndex:
      return *std::get<kFunctionIndex>(FData) == *std::get<kFunctionIndex>(aOther.FData);
    default:
      // Strings and bytes compare exactly, case included.
      return FData == aOther.FData;
  }
}

// ---------------------------------------------------------------------------
// TRtcArray, TRtcRecord

TRtcValue& TRtcArray::Add() { return FItems.emplace_back(); }

// A linear scan that returns the first field whose name matches without regard to ASCII case, so
// "name" finds "NAME".
const TRtcValue* TRtcRecord::Find(std::string_view aName) const {
  for (const auto& field : FFields) {
    if (SameTextAscii(field.first, aName)) return &field.second;
  }
  return nullptr;
}

// Reuses the const search; the const_cast only ever applies to fields of a record reached through
// a non-const this.
TRtcValue* TRtcRecord::Find(std::string_view aName) { return const_cast<TRtcValue*>(std::as_const(*this).Find(aName)); }

const TRtcValue& TRtcRecord::Value(std::string_view aName) const {
  // A shared, function-local static that lasts for the whole program; handing it out by const
  // reference keeps callers from changing it.
  static const TRtcValue kNull;
  const TRtcValue* found = Find(aName);
  return found ? *found : kNull;
}

TRtcValue& TRtcRecord::Field(std::string_view aName) {
  if (TRtcValue* found = Find(aName)) return *found;
  // The new field keeps aName's spelling. Like any vector append, it can invalidate references
  // returned earlier by Field or Find.
  return FFields.emplace_back(std::string(aName), TRtcValue()).second;
}

bool TRtcRecord::Remove(std::string_view aName) {
  for (auto it = FFields.begin(); it != FFields.end(); ++it) {
    if (SameTextAscii(it->first, aName)) {
      // Only the first match is removed. Later fields move up and keep their order, and references
      // to them are invalidated.
      FFields.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace hyfs
