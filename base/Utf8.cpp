#include "base/Utf8.h"

namespace hyfs {

namespace {

// Decodes the code point that starts at aText[aPos]. On success stores it,
// moves aPos past it and answers true; aPos is unchanged otherwise.
bool NextCodePoint(std::string_view aText, size_t& aPos, char32_t& aCode) {
  const unsigned char lead = static_cast<unsigned char>(aText[aPos]);
  if (lead < 0x80) {
    aCode = lead;
    ++aPos;
    return true;
  }
  size_t trail;
  char32_t code;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    trail = 1, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    trail = 2, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    trail = 3, code = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (aText.size() - aPos <= trail) return false;
  for (size_t i = 1; i <= trail; ++i) {
    const unsigned char next = static_cast<unsigned char>(aText[aPos + i]);
    if ((next & 0xC0) != 0x80) return false;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  aCode = code;
  aPos += trail + 1;
  return true;
}

void AppendUtf8(char32_t aCode, std::string& aText) {
  if (aCode < 0x80) {
    aText += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aText += static_cast<char>(0xC0 | (aCode >> 6));
    aText += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aText += static_cast<char>(0xE0 | (aCode >> 12));
    aText += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aText += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aText += static_cast<char>(0xF0 | (aCode >> 18));
    aText += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aText += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aText += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view aText) {
  size_t pos = 0;
  char32_t code;
  while (pos < aText.size())
    if (!NextCodePoint(aText, pos, code)) return false;
  return true;
}

bool Utf8ToUtf16(std::string_view aText, std::u16string& aUnits, bool aLenient) {
  aUnits.clear();
  size_t pos = 0;
  while (pos < aText.size()) {
    char32_t code;
    if (!NextCodePoint(aText, pos, code)) {
      if (!aLenient) return false;
      code = 0xFFFD;
      ++pos;
    }
    if (code < 0x10000) {
      aUnits += static_cast<char16_t>(code);
    } else {
      code -= 0x10000;
      aUnits += static_cast<char16_t>(0xD800 + (code >> 10));
      aUnits += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view aUnits, std::string& aText) {
  aText.clear();
  for (size_t i = 0; i < aUnits.size(); ++i) {
    char32_t code = aUnits[i];
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 == aUnits.size()) return false;
      const char32_t low = aUnits[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    AppendUtf8(code, aText);
  }
  return true;
}

}  // namespace hyfs
