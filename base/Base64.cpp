#include "base/Base64.h"

#include <cstdint>

#include "base/Exceptions.h"

namespace hyfs {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void Malformed() { throw EConvertError("Invalid Base64 text"); }

}  // namespace

std::string Base64Encode(std::string_view aBytes) {
  std::string text;
  text.reserve((aBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= aBytes.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(aBytes[i]) << 16 | static_cast<uint8_t>(aBytes[i + 1]) << 8 |
                       static_cast<uint8_t>(aBytes[i + 2]);
    text += kAlphabet[n >> 18];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += kAlphabet[n & 63];
  }
  const size_t rest = aBytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(aBytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(aBytes[i + 1]) << 8;
    text += kAlphabet[n >> 18];
    text += kAlphabet[(n >> 12) & 63];
    text += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string Base64Decode(std::string_view aText) {
  if (aText.size() % 4 != 0) Malformed();
  std::string bytes;
  bytes.reserve(aText.size() / 4 * 3);
  for (size_t i = 0; i < aText.size(); i += 4) {
    const bool last = i + 4 == aText.size();
    int pad = 0;
    if (last && aText[i + 3] == '=') pad = aText[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k < 4 - pad ? Sextet(aText[i + k]) : 0;
      if (v < 0) Malformed();
      n = n << 6 | static_cast<uint32_t>(v);
    }
    bytes += static_cast<char>(n >> 16);
    if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(n & 0xFF);
  }
  return bytes;
}

}  // namespace hyfs
