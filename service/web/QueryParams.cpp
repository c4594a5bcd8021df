#include "service/web/QueryParams.h"

#include "base/AsciiText.h"

namespace hyfs {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string GetQueryParam(const TRtcHttpRequest& aRequest, std::string_view aName, std::string_view aDefault) {
  const std::string wanted = UpperCaseAscii(aName);
  std::string_view rest = aRequest.Query;
  while (!rest.empty()) {
    const size_t end = rest.find('&');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    if (UpperCaseAscii(URLDecode(name)) != wanted) continue;
    return std::string(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
  }
  return std::string(aDefault);
}

std::string URLDecode(std::string_view aText) {
  std::string decoded;
  decoded.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 && HexValue(aText[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2]));
      i += 2;
    } else {
      decoded += aText[i];
    }
  }
  return decoded;
}

std::string URLEncode(std::string_view aText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(aText.size());
  for (const char c : aText) {
    if (IsUnreserved(c) || c == '/') {
      encoded += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace hyfs
