/*
 * Encodes and decodes standard padded Base64 through a character table and a sextet table built at
 * compile time. Encoding packs each three bytes into 24 bits and writes four characters, padding a
 * short last block. Decoding checks the length and decodes every full block but the last, then
 * decodes the last one apart so its padding decides how many bytes it yields.
 */
#include "base/Base64.h"

#include <array>

#include "base/Exceptions.h"

namespace hyfs {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's six bits, or kNotBase64 for a character outside the
// alphabet ("=" too: padding is handled apart).
constexpr uint8_t kNotBase64 = 0xFF;
constexpr std::array<uint8_t, 256> kSextets = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}();

[[noreturn]] void Malformed() { throw EConvertError("Invalid Base64 text"); }

}  // namespace

void Base64EncodeTo(const uint8_t* aBytes, size_t aSize, char* aText) {
  size_t i = 0;
  for (; i + 3 <= aSize; i += 3) {
    const uint32_t n = uint32_t{aBytes[i]} << 16 | uint32_t{aBytes[i + 1]} << 8 | aBytes[i + 2];
    *aText++ = kAlphabet[n >> 18];
    *aText++ = kAlphabet[(n >> 12) & 63];
    *aText++ = kAlphabet[(n >> 6) & 63];
    *aText++ = kAlphabet[n & 63];
  }
  // Example: 4 bytes leave rest 1, giving two characters and "=="; 5 bytes leave rest 2, giving
  // three characters and one "=".
  const size_t rest = aSize - i;
  if (rest > 0) {
    uint32_t n = uint32_t{aBytes[i]} << 16;
    if (rest == 2) n |= uint32_t{aBytes[i + 1]} << 8;
    *aText++ = kAlphabet[n >> 18];
    *aText++ = kAlphabet[(n >> 12) & 63];
    *aText++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *aText = '=';
  }
}

std::string Base64Encode(std::string_view aBytes) {
  std::string text(Base64EncodedSize(aBytes.size()), '\0');
  Base64EncodeTo(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size(), text.data());
  return text;
}

size_t Base64DecodeTo(std::string_view aText, uint8_t* aBytes) {
  if (aText.size() % 4 != 0) Malformed();
  if (aText.empty()) return 0;
  const auto* text = reinterpret_cast<const uint8_t*>(aText.data());
  // The last four characters stay out of the loop, since only they may hold padding.
  const size_t last = aText.size() - 4;
  uint8_t* out = aBytes;
  for (size_t i = 0; i < last; i += 4) {
    const uint32_t a = kSextets[text[i]], b = kSextets[text[i + 1]], c = kSextets[text[i + 2]],
                   d = kSextets[text[i + 3]];
    if (((a | b | c | d) & 0xC0) != 0) Malformed();  // kNotBase64 has those bits
    const uint32_t n = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<uint8_t>(n >> 16);
    *out++ = static_cast<uint8_t>(n >> 8);
    *out++ = static_cast<uint8_t>(n);
  }
  // The last block may end in one or two "=".
  const int pad = text[last + 3] != '=' ? 0 : text[last + 2] == '=' ? 2 : 1;
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    // Padded positions count as zero bits; a "=" earlier in the block maps to kNotBase64 and is
    // refused.
    const uint32_t v = k < 4 - pad ? kSextets[text[last + k]] : 0;
    if (v == kNotBase64) Malformed();
    n = n << 6 | v;
  }
  *out++ = static_cast<uint8_t>(n >> 16);
  // With pad 2 the block gives one byte, with pad 1 two, and without padding three.
  if (pad < 2) *out++ = static_cast<uint8_t>(n >> 8);
  if (pad < 1) *out++ = static_cast<uint8_t>(n);
  return static_cast<size_t>(out - aBytes);
}

std::string Base64Decode(std::string_view aText) {
  std::string bytes(Base64DecodedMaxSize(aText.size()), '\0');
  // Shrinks the buffer from the upper bound to the bytes actually written.
  bytes.resize(Base64DecodeTo(aText, reinterpret_cast<uint8_t*>(bytes.data())));
  return bytes;
}

}  // namespace hyfs
