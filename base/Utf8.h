// UTF-8 and UTF-16 text: validation, conversion between the two, and the
// byte and code-unit classes the scanners of names and paths need.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace hyfs {

// A byte that continues a UTF-8 sequence: it starts no character, so
// counting the others counts characters.
inline bool IsUtf8Continuation(unsigned char aByte) { return (aByte & 0xC0) == 0x80; }
inline bool IsHighSurrogate(char16_t aUnit) { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t aUnit) { return aUnit >= 0xDC00 && aUnit <= 0xDFFF; }

// False for truncated or overlong sequences, surrogates and code points above
// U+10FFFF.
bool IsValidUtf8(std::string_view aText);

// Utf8ToUtf16 answers false for text that is not valid UTF-8 (as
// IsValidUtf8); with aLenient it instead turns every byte that does not start
// a valid sequence into U+FFFD and always answers true.
bool Utf8ToUtf16(std::string_view aText, std::u16string& aUnits, bool aLenient = false);
// Answers false for an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view aUnits, std::string& aText);

}  // namespace hyfs
