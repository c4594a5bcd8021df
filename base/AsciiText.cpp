/*
 * Whole-string forms of the ASCII case rules: each copies its input and maps every byte through
 * the inline single-character versions.
 */
#include "base/AsciiText.h"

namespace hyfs {

std::string LowerCaseAscii(std::string_view aText) {
  std::string out(aText);
  for (char& c : out) c = LowerCaseAscii(c);
  return out;
}

std::string UpperCaseAscii(std::string_view aText) {
  std::string out(aText);
  for (char& c : out) c = UpperCaseAscii(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  // Lengths must match first; the loop then compares byte by byte.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerCaseAscii(a[i]) != LowerCaseAscii(b[i])) return false;
  }
  return true;
}

}  // namespace hyfs
