// TIniFile is an in-memory copy of one INI file: sections of key=value lines.
//
// The constructor reads the whole file; a missing file (or missing folder)
// gives an empty object. The file's encoding is taken from its byte-order
// mark: UTF-8, UTF-16 LE or UTF-16 BE; without a mark it is read as UTF-8.
// Text in memory is always UTF-8. Section and key names are compared without
// regard to ASCII case and keep the spelling they were first given.
//
// Nothing reaches the disk until UpdateFile(), which rewrites the whole file
// (atomically, through a temporary file renamed over it) when anything was
// written, in the encoding it was read with. The destructor never saves: a
// save can fail, and that failure must reach the caller.
//
// Comment lines (";"), lines before the first section and lines without "="
// are not kept: a rewritten file holds sections and keys only.
//
// A TIniFile is owned by one caller and is not thread-safe; guard shared
// access to the file itself with a lock of the caller's (see SettingsLock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hyfs {

enum class TIniEncoding { Utf8, Utf16LE, Utf16BE };

class TIniFile {
 public:
  // Throws EFOpenError when the file exists but cannot be read, is a
  // symbolic link (never followed) or is not a regular file, and
  // EConvertError when its bytes are not valid in its encoding (for UTF-8,
  // the message names the line, from 1, of the first bad byte). A file that
  // is read has its mode tightened (TightenFoundEntry) when it is looser than
  // a settings file's.
  explicit TIniFile(std::string aFileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;
  ~TIniFile() = default;

  const std::string& FileName() const { return FFileName; }
  TIniEncoding Encoding() const { return FEncoding; }
  // True when something was written since the object was read or saved.
  bool Modified() const { return FModified; }

  bool SectionExists(std::string_view aSection) const;
  bool ValueExists(std::string_view aSection, std::string_view aKey) const;

  std::string ReadString(std::string_view aSection, std::string_view aKey, std::string_view aDefault) const;
  // Decimal, or hexadecimal after "0x", "0X" or "$", with an optional sign.
  // Anything else, and any value outside the 32-bit signed range, gives
  // aDefault. No other range check is made.
  int32_t ReadInteger(std::string_view aSection, std::string_view aKey, int32_t aDefault) const;

  // Replaces the value of an existing key where it stands, or appends the
  // key at the end of its section, appending the section at the end of the
  // file when it is missing. Throws EArgumentException when a name or the
  // value holds a line break or another control character (C0, DEL, C1), a
  // name begins or ends with a blank, or the key holds "=" or begins with ";"
  // or "[" (the file could not give them back, or would hold other keys), and
  // EConvertError when a text is not valid UTF-8; the object is unchanged
  // then. A value may begin or end with blanks: they are written, and reading
  // trims them as it trims every value.
  void WriteString(std::string_view aSection, std::string_view aKey, std::string_view aValue);
  void WriteInteger(std::string_view aSection, std::string_view aKey, int32_t aValue);

  // Rewrites the file when Modified(), and does nothing otherwise. Each
  // section is written as "[name]", its "key=value" lines and one empty line,
  // with LF line ends, encoded as read (UTF-8 for a new or unmarked file) and
  // led by that encoding's byte-order mark. The new file is made as the
  // settings store makes its files (SetMadeEntryAccess: the administrators'
  // group and mode 0660, or 0600 without the group) whatever the umask.
  // Throws EFCreateError when the file cannot be replaced; the old file is
  // then left as it was.
  void UpdateFile();

 private:
  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };

  const TSection* FindSection(std::string_view aSection) const;
  TSection* FindSection(std::string_view aSection);
  void Parse(std::string_view aText);
  std::string Compose() const;

  std::string FFileName;
  TIniEncoding FEncoding = TIniEncoding::Utf8;
  std::vector<TSection> FSections;
  bool FModified = false;
};

}  // namespace hyfs
