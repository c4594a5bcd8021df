// The peers' file-name form: components separated by "\", the characters a
// peer's file names cannot hold, and spaces that end a component, written as
// "%XX" with upper-case digits. "%" itself is never escaped, so the mapping is
// not one-to-one: a local name holding an escape text comes back as the
// escaped character.
//
// Escaped characters are all ASCII, so working on UTF-8 bytes gives the same
// result as working on characters.
#include <algorithm>
#include <string_view>
#include <vector>

#include "protocol/HYFSCommon.h"

namespace hyfs {

namespace {

// The escape of a character other than "/" and the space, or nullptr.
const char* EscapeOf(char c) {
  switch (c) {
    case '\\':
      return "%5C";
    case '"':
      return "%22";
    case '*':
      return "%2A";
    case ':':
      return "%3A";
    case '<':
      return "%3C";
    case '>':
      return "%3E";
    case '?':
      return "%3F";
    case '|':
      return "%7C";
    default:
      return nullptr;
  }
}

// The character of one of the escapes that decoding resolves before the
// separators are converted ("%5C" and "%20" are handled apart), or 0.
char UnescapeOf(char d1, char d2) {
  switch (d1) {
    case '2':
      if (d2 == 'A') return '*';
      if (d2 == '2') return '"';
      return 0;
    case '3':
      switch (d2) {
        case 'A':
          return ':';
        case 'F':
          return '?';
        case 'C':
          return '<';
        case 'E':
          return '>';
        default:
          return 0;
      }
    case '7':
      return d2 == 'C' ? '|' : 0;
    default:
      return 0;
  }
}

// Walks aText backwards and hands each character to aEmit together with
// whether it stands in the trailing run of a component (after which only
// separators or more such characters follow). The output is built in reverse.
template <typename Emit>
std::string ReverseWalk(const std::string& aText, char aSeparator, Emit aEmit) {
  std::string reversed;
  reversed.reserve(aText.size() + 8);
  bool atComponentEnd = true;
  for (auto it = aText.rbegin(); it != aText.rend(); ++it) {
    const char c = *it;
    aEmit(reversed, c, atComponentEnd);
    if (c == aSeparator) {
      atComponentEnd = true;
    } else if (atComponentEnd && !aEmit.KeepsComponentEnd(c)) {
      atComponentEnd = false;
    }
  }
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

// aPath with "." and ".." resolved as text (see MakeFilename).
std::string ResolveDotNames(const std::string& aPath) {
  if (aPath.empty()) return aPath;
  const bool absolute = aPath.front() == '/';
  std::vector<std::string_view> names;
  const std::string_view text(aPath);
  // Whether the path, as written, ends in a folder's own form ("x/"); a last
  // "." or ".." leaves the name it resolves to without one.
  bool trailingSlash = false;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(at, end - at);
    trailingSlash = name.empty();
    if (name == "..") {
      if (names.empty()) throw EDirectoryNotFoundException("The specified path was not found");
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  if (names.empty()) return absolute ? "/" : ".";
  std::string resolved;
  resolved.reserve(aPath.size());
  for (const std::string_view name : names) {
    if (absolute || !resolved.empty()) resolved += '/';
    resolved += name;
  }
  if (trailingSlash) resolved += '/';
  return resolved;
}

}  // namespace

std::string EncodeFileName(const std::string& aFileName) {
  // Most names hold nothing to escape: only their separators change.
  if (aFileName.find_first_of("\\\"*:<>?| ") == std::string::npos) {
    std::string plain(aFileName);
    std::replace(plain.begin(), plain.end(), '/', '\\');
    return plain;
  }
  std::string escaped;
  escaped.reserve(aFileName.size() + 8);
  for (char c : aFileName) {
    if (c == '/') {
      escaped += '\\';
    } else if (const char* escape = EscapeOf(c)) {
      escaped += escape;
    } else {
      escaped += c;
    }
  }
  // A space that ends a component becomes "%20" (written reversed here).
  struct {
    void operator()(std::string& out, char c, bool atEnd) const {
      if (c == ' ' && atEnd) {
        out += "02%";
      } else {
        out += c;
      }
    }
    bool KeepsComponentEnd(char c) const { return c == ' '; }
  } emit;
  return ReverseWalk(escaped, '\\', emit);
}

std::string DecodeFileName(const std::string& aFileName) {
  // Without an escape only the separators change.
  if (aFileName.find('%') == std::string::npos) {
    std::string plain(aFileName);
    std::replace(plain.begin(), plain.end(), '\\', '/');
    return plain;
  }
  // Resolve the character escapes and the separators, marking every "%20"
  // with "\", which no longer occurs in the text once separators are "/".
  std::string marked;
  marked.reserve(aFileName.size());
  const size_t n = aFileName.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = aFileName[i];
    if (c == '%' && i + 2 < n) {
      const char d1 = aFileName[i + 1];
      const char d2 = aFileName[i + 2];
      if (d1 == '2' && d2 == '0') {
        marked += '\\';
        i += 2;
        continue;
      }
      if (const char u = UnescapeOf(d1, d2)) {
        marked += u;
        i += 2;
        continue;
      }
    }
    marked += c == '\\' ? '/' : c;
  }
  // A marked "%20" that ends a component is a space; any other is kept.
  struct {
    void operator()(std::string& out, char c, bool atEnd) const {
      if (c != '\\') {
        out += c;
      } else if (atEnd) {
        out += ' ';
      } else {
        out += "02%";
      }
    }
    bool KeepsComponentEnd(char c) const { return c == '\\'; }
  } emit;
  const std::string spaced = ReverseWalk(marked, '/', emit);

  std::string result;
  result.reserve(spaced.size());
  for (size_t i = 0; i < spaced.size(); ++i) {
    if (spaced.compare(i, 3, "%5C") == 0) {
      result += '\\';
      i += 2;
    } else {
      result += spaced[i];
    }
  }
  return result;
}

std::string MakeFilename(const std::string& aFilename) {
  // The system reads a path up to its first NUL: "keep\0.tmp" would name
  // "keep".
  if (aFilename.find('\0') != std::string::npos) throw EInOutArgumentException("The path contains a NUL character");
  return ResolveDotNames(DecodeFileName(aFilename));
}

}  // namespace hyfs
