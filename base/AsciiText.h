// ASCII case rules, as names compare everywhere in the system: record field
// and function names, settings sections and keys, HTTP paths and headers.
// Only the letters a to z and A to Z have a case; every other byte (UTF-8
// sequences included) is kept and compares exactly.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace hyfs {

inline char LowerCaseAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperCaseAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerCaseAscii(std::string_view aText);
std::string UpperCaseAscii(std::string_view aText);

// ASCII-case-insensitive equality.
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace hyfs
