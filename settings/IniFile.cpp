#include "settings/IniFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "base/AsciiText.h"
#include "base/Exceptions.h"
#include "base/SystemError.h"
#include "base/Utf8.h"
#include "settings/SettingsAccess.h"

namespace hyfs {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LEBom = "\xFF\xFE";
constexpr std::string_view kUtf16BEBom = "\xFE\xFF";

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int DigitValue(char c, int aBase) {
  int value;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  else return -1;
  return value < aBase ? value : -1;
}

bool ParseInteger(std::string_view s, int32_t& aValue) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("$")) {
    base = 16;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // One past INT32_MAX, so that the most negative value still parses.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (char c : s) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return false;
    magnitude = magnitude * base + digit;
    if (magnitude > kLimit) return false;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return false;
  aValue = static_cast<int32_t>(value);
  return true;
}

// Answers false when the file does not exist, so that it reads as empty.
bool ReadWholeFile(const std::string& aPath, std::string& aBytes) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a pipe;
  // it has no effect on a regular file. O_NOFOLLOW: a link there may point
  // anywhere.
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR: a part of the folder is a file, so the file cannot exist.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    if (errno == ELOOP) throw EFOpenError(aPath + ": a symbolic link, which is not followed");
    throw EFOpenError(PathReason(aPath, errno));
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    throw EFOpenError(PathReason(aPath, error));
  }
  // A folder cannot be read as a file, and a pipe or device could block.
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    throw EFOpenError(aPath + ": not a regular file");
  }
  TightenFoundEntry(fd, status, /*aFolder=*/false);
  aBytes.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      aBytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw EFOpenError(PathReason(aPath, error));
    }
  }
  ::close(fd);
  return true;
}

// The error for UTF-8 text aText that is not valid: aPath and the number of
// the line (from 1) that holds the first bad byte. No UTF-8 sequence holds a
// line-end byte, so the lines can be checked one by one.
EConvertError InvalidUtf8(const std::string& aPath, std::string_view aText) {
  size_t line = 1;
  while (!aText.empty()) {
    const size_t end = aText.find_first_of("\r\n");
    if (!IsValidUtf8(aText.substr(0, end))) break;
    if (end == std::string_view::npos) break;
    const bool crlf = aText[end] == '\r' && end + 1 < aText.size() && aText[end + 1] == '\n';
    aText.remove_prefix(end + (crlf ? 2 : 1));
    ++line;
  }
  return EConvertError(aPath + ": invalid UTF-8 text in line " + std::to_string(line));
}

std::string DecodeUtf16(const std::string& aPath, std::string_view aBytes, bool aBigEndian) {
  if (aBytes.size() % 2 != 0) throw EConvertError(aPath + ": odd number of bytes in UTF-16 text");
  std::u16string units;
  units.reserve(aBytes.size() / 2);
  for (size_t i = 0; i < aBytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(aBytes[i]);
    const auto second = static_cast<unsigned char>(aBytes[i + 1]);
    units += aBigEndian ? static_cast<char16_t>(first << 8 | second) : static_cast<char16_t>(second << 8 | first);
  }
  std::string text;
  if (!Utf16ToUtf8(units, text)) throw EConvertError(aPath + ": invalid UTF-16 text");
  return text;
}

// Answers 0, or the errno of the step that failed.
int FillTempFile(int aFd, std::string_view aBytes) {
  if (::fcntl(aFd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  // The administrators' group and its mode, whatever the umask and the
  // writer's own group.
  if (const int error = SetMadeEntryAccess(aFd, /*aFolder=*/false); error != 0) return error;
  while (!aBytes.empty()) {
    const ssize_t n = ::write(aFd, aBytes.data(), aBytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    aBytes.remove_prefix(static_cast<size_t>(n));
  }
  // Without this, a crash soon after the rename can leave an empty file on
  // file systems that write data back later than the rename.
  if (::fsync(aFd) != 0) return errno;
  return 0;
}

// The temporary files of ReplaceFile are named aPath + kTempInfix + six
// characters of mkstemp.
constexpr std::string_view kTempInfix = ".tmp-";
// A temporary file older than this was left by a writer that was killed
// between creating and renaming it: a live writer takes milliseconds.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

// Removes the temporary files of aPath that writers killed mid-write left
// behind, so that they do not pile up beside the file. Best effort: a file
// that cannot be looked at or removed stays.
void RemoveStaleTempFiles(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : aPath.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? aPath : aPath.substr(slash + 1)) + std::string(kTempInfix);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string path = folder + "/" + std::string(name);
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(status.st_mtime);
    if (now - modified > kStaleTempAge) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// Replaces aPath with a file holding aBytes, so that a reader opening aPath
// sees either the old file or the new one, whole: the bytes go to a
// temporary file in the same folder (rename is only atomic within one file
// system), which is then renamed over aPath.
void ReplaceFile(const std::string& aPath, std::string_view aBytes) {
  std::string tempPath = aPath + std::string(kTempInfix) + "XXXXXX";
  const int fd = ::mkstemp(tempPath.data());
  if (fd < 0) throw EFCreateError(PathReason(aPath, errno));
  int error = FillTempFile(fd, aBytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tempPath.c_str(), aPath.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tempPath.c_str());
    throw EFCreateError(PathReason(aPath, error));
  }
  RemoveStaleTempFiles(aPath);
}

// A control character: C0, DEL or C1 (U+0080 to U+009F, which UTF-8 writes
// as 0xC2 followed by 0x80 to 0x9F). Some are line ends to other readers
// (vertical tab, form feed, U+0085), so none may stand in a line of the file.
size_t FindControl(std::string_view aText) {
  for (size_t i = 0; i < aText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c < 0x20 || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < aText.size() && static_cast<unsigned char>(aText[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(aText[i + 1]) <= 0x9F)
      return i;
  }
  return std::string_view::npos;
}

// What would not come back as written, or would change other keys: a line
// break or another control character anywhere, text that is not UTF-8.
void CheckLine(std::string_view aText, std::string_view aWhat) {
  if (aText.find_first_of("\r\n") != std::string_view::npos)
    throw EArgumentException(std::string(aWhat) + " holds a line break");
  if (!IsValidUtf8(aText)) throw EConvertError(std::string(aWhat) + " is not valid UTF-8");
  if (FindControl(aText) != std::string_view::npos)
    throw EArgumentException(std::string(aWhat) + " holds a control character");
}

// Reading trims blanks around names, so such a name would be read back as
// another one. (Values are trimmed too, and may keep their blanks: the
// trimmed value is what the file means.)
void CheckUntrimmed(std::string_view aText, std::string_view aWhat) {
  if (!aText.empty() && (IsBlank(aText.front()) || IsBlank(aText.back())))
    throw EArgumentException(std::string(aWhat) + " \"" + std::string(aText) + "\" begins or ends with a blank");
}

}  // namespace

TIniFile::TIniFile(std::string aFileName) : FFileName(std::move(aFileName)) {
  std::string bytes;
  if (!ReadWholeFile(FFileName, bytes)) return;
  const std::string_view view = bytes;
  if (view.starts_with(kUtf8Bom)) {
    std::string_view body = view.substr(kUtf8Bom.size());
    if (!IsValidUtf8(body)) throw InvalidUtf8(FFileName, body);
    Parse(body);
  } else if (view.starts_with(kUtf16LEBom)) {
    FEncoding = TIniEncoding::Utf16LE;
    Parse(DecodeUtf16(FFileName, view.substr(2), false));
  } else if (view.starts_with(kUtf16BEBom)) {
    FEncoding = TIniEncoding::Utf16BE;
    Parse(DecodeUtf16(FFileName, view.substr(2), true));
  } else {
    if (!IsValidUtf8(view)) throw InvalidUtf8(FFileName, view);
    Parse(view);
  }
}

void TIniFile::Parse(std::string_view aText) {
  TSection* current = nullptr;
  while (!aText.empty()) {
    const size_t end = aText.find_first_of("\r\n");
    const std::string_view line = Trim(aText.substr(0, end == std::string_view::npos ? aText.size() : end));
    aText.remove_prefix(end == std::string_view::npos ? aText.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      // A repeated header continues its section rather than hiding it.
      current = FindSection(name);
      if (current == nullptr) {
        FSections.push_back(TSection{std::string(name), {}});
        current = &FSections.back();
      }
      continue;
    }
    const size_t equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    current->Entries.push_back(
        TEntry{std::string(Trim(line.substr(0, equals))), std::string(TrimLeft(line.substr(equals + 1)))});
  }
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view aSection) const {
  for (const TSection& section : FSections)
    if (SameTextAscii(section.Name, aSection)) return &section;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view aSection) {
  return const_cast<TSection*>(std::as_const(*this).FindSection(aSection));
}

bool TIniFile::SectionExists(std::string_view aSection) const { return FindSection(aSection) != nullptr; }

bool TIniFile::ValueExists(std::string_view aSection, std::string_view aKey) const {
  const TSection* section = FindSection(aSection);
  if (section == nullptr) return false;
  for (const TEntry& entry : section->Entries)
    if (SameTextAscii(entry.Key, aKey)) return true;
  return false;
}

std::string TIniFile::ReadString(std::string_view aSection, std::string_view aKey, std::string_view aDefault) const {
  if (const TSection* section = FindSection(aSection)) {
    for (const TEntry& entry : section->Entries)
      if (SameTextAscii(entry.Key, aKey)) return entry.Value;
  }
  return std::string(aDefault);
}

int32_t TIniFile::ReadInteger(std::string_view aSection, std::string_view aKey, int32_t aDefault) const {
  int32_t value;
  if (ParseInteger(ReadString(aSection, aKey, ""), value)) return value;
  return aDefault;
}

void TIniFile::WriteString(std::string_view aSection, std::string_view aKey, std::string_view aValue) {
  CheckLine(aSection, "section name");
  CheckLine(aKey, "key name");
  CheckLine(aValue, "value");
  // Such keys would read back as a comment, a section or another key.
  if (aKey.find('=') != std::string_view::npos || aKey.starts_with(";") || aKey.starts_with("["))
    throw EArgumentException("key name \"" + std::string(aKey) + "\" cannot be stored");
  CheckUntrimmed(aSection, "section name");
  CheckUntrimmed(aKey, "key name");

  TSection* section = FindSection(aSection);
  if (section == nullptr) {
    FSections.push_back(TSection{std::string(aSection), {}});
    section = &FSections.back();
  }
  FModified = true;
  for (TEntry& entry : section->Entries) {
    if (SameTextAscii(entry.Key, aKey)) {
      entry.Value = aValue;
      return;
    }
  }
  section->Entries.push_back(TEntry{std::string(aKey), std::string(aValue)});
}

void TIniFile::WriteInteger(std::string_view aSection, std::string_view aKey, int32_t aValue) {
  WriteString(aSection, aKey, std::to_string(aValue));
}

std::string TIniFile::Compose() const {
  std::string text;
  for (const TSection& section : FSections) {
    text += '[';
    text += section.Name;
    text += "]\n";
    for (const TEntry& entry : section.Entries) {
      text += entry.Key;
      text += '=';
      text += entry.Value;
      text += '\n';
    }
    text += '\n';
  }
  return text;
}

void TIniFile::UpdateFile() {
  if (!FModified) return;
  const std::string text = Compose();
  std::string bytes;
  if (FEncoding == TIniEncoding::Utf8) {
    bytes.reserve(kUtf8Bom.size() + text.size());
    bytes += kUtf8Bom;
    bytes += text;
  } else {
    const bool bigEndian = FEncoding == TIniEncoding::Utf16BE;
    std::u16string units;
    // Every text was checked when it was read or written, so this holds.
    Utf8ToUtf16(text, units);
    bytes.reserve(2 + units.size() * 2);
    bytes += bigEndian ? kUtf16BEBom : kUtf16LEBom;
    for (const char16_t unit : units) {
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += bigEndian ? high : low;
      bytes += bigEndian ? low : high;
    }
  }
  ReplaceFile(FFileName, bytes);
  FModified = false;
}

}  // namespace hyfs
