/*
 * Implements the header list of an HTTP message with ASCII case-insensitive name lookup, the
 * process-wide counters, and the reduction of a request target to its path and query. Find is the
 * linear scan that Get and Has build on; Set and Remove scan the fields in the same way.
 */
#include "rpc/RtcHttp.h"

#include <algorithm>

#include "base/AsciiText.h"

namespace hyfs {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSchemeChar(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// The length of a leading "scheme://host[:port]", or 0 when aTarget has none.
size_t AuthorityPrefixLength(std::string_view aTarget) {
  // A scheme must start with a letter, so a relative target such as "/path" has no authority
  // prefix and yields 0.
  if (aTarget.empty() || !IsAsciiAlpha(aTarget[0])) return 0;
  size_t i = 1;
  while (i < aTarget.size() && IsSchemeChar(aTarget[i])) ++i;
  if (aTarget.substr(i, 3) != "://") return 0;
  size_t end = aTarget.find_first_of("/?", i + 3);
  return end == std::string_view::npos ? aTarget.size() : end;
}

}  // namespace

const std::string* TRtcHttpHeaders::Find(std::string_view aName) const {
  for (const auto& field : FFields) {
    if (SameTextAscii(field.first, aName)) return &field.second;
  }
  return nullptr;
}

std::string TRtcHttpHeaders::Get(std::string_view aName, std::string_view aDefault) const {
  const std::string* value = Find(aName);
  return value != nullptr ? *value : std::string(aDefault);
}

void TRtcHttpHeaders::Set(std::string_view aName, std::string_view aValue) {
  for (auto& field : FFields) {
    if (SameTextAscii(field.first, aName)) {
      field.second.assign(aValue);
      return;
    }
  }
  Add(aName, aValue);
}

void TRtcHttpHeaders::Add(std::string_view aName, std::string_view aValue) {
  FFields.emplace_back(std::string(aName), std::string(aValue));
}

void TRtcHttpHeaders::Remove(std::string_view aName) {
  // Drops every match, where Set changes only the first.
  std::erase_if(FFields, [aName](const auto& field) { return SameTextAscii(field.first, aName); });
}

TRtcCounters& RtcCounters() {
  static TRtcCounters counters;
  return counters;
}

std::string RtcTargetPath(std::string_view aTarget, std::string* aQuery) {
  std::string_view rest = aTarget.substr(AuthorityPrefixLength(aTarget));
  const size_t mark = rest.find('?');
  std::string_view path = rest.substr(0, mark);
  if (aQuery != nullptr) {
    aQuery->assign(mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1));
  }
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace hyfs
