/*
 * Exercises TIniFile against real files in a temporary folder. It covers parsing of sections, keys
 * and values, integer reading, where writes land and what a save rewrites, and texts a file cannot
 * hold. It also covers UTF-8 and UTF-16 encodings, decoding errors with the line they name, and
 * the file-system rules of opening and saving. The constructor reads the whole file, and writes
 * show in Read calls at once. Only UpdateFile touches the disk, and only while Modified is set.
 * Saving goes through a temporary file renamed over the target, with group and mode depending on
 * HYFS_ADMIN_GROUP.
 */
#include "settings/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "tests/SettingsTestSupport.h"

namespace hyfs {
namespace {

using test::ModeOf;
using test::ReadBytes;
using test::Utf16Ascii;
using test::WriteBytes;

using test::kBEBom;
using test::kBom;
using test::kLEBom;

// Each test gets a fresh TTempFolder. Put always writes test.ini, so a case loop overwrites the
// same file and each TIniFile sees only its own case's bytes.
class IniFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& aName) const { return FFolder.Path() + "/" + aName; }
  std::string Put(const std::string& aBytes) {
    const std::string path = PathOf("test.ini");
    WriteBytes(path, aBytes);
    return path;
  }
  // Lists every name in the folder, so a test can show that no temporary file was left beside the
  // target.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FFolder.Path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test::TTempFolder FFolder;
};

// The rows show how lines are read. Blanks and tabs around names and values are trimmed, and only
// the first '=' splits. Section and key names match without regard to case, and the first of two
// equal keys wins. A line whose first non-blank is ';' is a comment, and keys before any header
// and lines without '=' are ignored. CR, LF and CRLF all end a line. Reading never sets Modified.
TEST_F(IniFileTest, ParsesSectionsKeysAndValues) {
  static const struct {
    const char* content;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key is not found
  } kCases[] = {
      {"[S]\nk=v\n", "S", "k", "v"},
      {"  [ S ]  \n   k   =   v  \n", "S", "k", "v"},
      {"[S]\n\tk\t=\tv\t\n", "S", "k", "v"},
      {"[S]\nk=a = b\n", "S", "k", "a = b"},
      {"[S]\r\nk=v\r\n", "S", "k", "v"},
      {"[S]\rk=v", "S", "k", "v"},
      {"[s]\nKEY=v\n", "S", "key", "v"},
      {"[S]\nk=\n", "S", "k", ""},
      {"[S]\nk=caf\xC3\xA9\n", "S", "k", "caf\xC3\xA9"},
      {"[S]\nk=1\nk=2\n", "S", "k", "1"},
      // A repeated header continues the section it names.
      {"[S]\nk=1\n[T]\nx=0\n[s]\nj=2\n", "S", "j", "2"},
      {"[S]\n;k=v\n", "S", "k", nullptr},
      {"[S]\n   ;k=v\n", "S", "k", nullptr},
      {"k=v\n[S]\n", "S", "k", nullptr},
      {"[S]\nk\n", "S", "k", nullptr},
      {"[T]\nk=v\n", "S", "k", nullptr},
      {"[S]\n[T]\nk=v\n", "S", "k", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    const TIniFile ini(Put(c.content));
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.expected != nullptr);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "(default)"), c.expected != nullptr ? c.expected : "(default)");
    EXPECT_FALSE(ini.Modified());
  }
}

// ReadInteger takes an optional sign, decimal with leading zeros read as decimal (010 is 10, not
// octal 8), and hex after 0x, 0X or $; 0x1F90 is 4096 + 15×256 + 9×16 = 8080. Trailing text,
// exponents, empty text and values outside int32 give the default. 0x80000000 and $FFFFFFFF are
// refused rather than read as negative bit patterns.
TEST_F(IniFileTest, ReadsIntegers) {
  constexpr int32_t kDefault = 42;
  static const struct {
    const char* text;
    int32_t expected;
  } kCases[] = {
      {"123", 123},
      {"-123", -123},
      {"+7", 7},
      {"010", 10},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"$1F90", 8080},
      {"$ff", 255},
      {"-0x10", -16},
      {"70000", 70000},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"0x7FFFFFFF", std::numeric_limits<int32_t>::max()},
      // Outside the 32-bit range: the default, never a wrapped value.
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"0x80000000", kDefault},
      {"$FFFFFFFF", kDefault},
      {"99999999999999999999999999", kDefault},
      {"abc", kDefault},
      {"12abc", kDefault},
      {"1 2", kDefault},
      {"1e3", kDefault},
      {"0x", kDefault},
      {"$", kDefault},
      {"0xG", kDefault},
      {"--5", kDefault},
      {"-", kDefault},
      {"", kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const TIniFile ini(Put(std::string("[S]\nn=") + c.text + "\n"));
    EXPECT_EQ(ini.ReadInteger("S", "n", kDefault), c.expected);
  }
  // A key missing from an existing section also yields the default.
  const TIniFile ini(Put("[S]\n"));
  EXPECT_EQ(ini.ReadInteger("S", "missing", kDefault), kDefault);
}

// A new key goes after the last key of its section, and a new section is appended at the end. An
// existing key, matched without regard to case, is replaced at its first occurrence and keeps its
// stored spelling. Each section is followed by a blank line. These UTF-8 files come out with kBom
// in front and LF line ends, even when read with CRLF.
TEST_F(IniFileTest, WritesKeysInPlaceOrAtTheEndOfTheirSection) {
  struct TWrite {
    const char* section;
    const char* key;
    const char* value;
  };
  static const struct {
    const char* before;  // nullptr: no file
    std::vector<TWrite> writes;
    const char* after;  // without the byte-order mark
  } kCases[] = {
      {nullptr, {{"HYFS", "a", "1"}}, "[HYFS]\na=1\n\n"},
      {"[A]\nx=1\n[B]\ny=2\n", {{"A", "z", "3"}}, "[A]\nx=1\nz=3\n\n[B]\ny=2\n\n"},
      {"[A]\nx=1\ny=2\n", {{"a", "X", "9"}}, "[A]\nx=9\ny=2\n\n"},
      {"[A]\nx=1\n", {{"C", "k", "v"}, {"A", "w", ""}}, "[A]\nx=1\nw=\n\n[C]\nk=v\n\n"},
      {"[A]\nk=1\nk=2\n", {{"A", "k", "3"}}, "[A]\nk=3\nk=2\n\n"},
      // Writing an unchanged value still rewrites: comments and lines that
      // hold no key are gone, empty sections stay.
      {"; head\r\n[A]\r\n; c\r\nx=1\r\nnot a key\r\n\r\n[Empty]\r\n", {{"A", "x", "1"}}, "[A]\nx=1\n\n[Empty]\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after);
    const std::string path = PathOf("write.ini");
    // Every row uses the same path, so it is removed first; otherwise a row with no "before" file
    // would read the previous row's output.
    std::filesystem::remove(path);
    if (c.before != nullptr) WriteBytes(path, c.before);
    TIniFile ini(path);
    // Writes change only the in-memory file; the disk is untouched until UpdateFile, which then
    // clears Modified.
    for (const TWrite& w : c.writes) ini.WriteString(w.section, w.key, w.value);
    EXPECT_TRUE(ini.Modified());
    ini.UpdateFile();
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ReadBytes(path), kBom + c.after);
  }
}

// Integers are written in decimal whatever form they were given in, including the int32 minimum,
// whose magnitude has no positive int32.
TEST_F(IniFileTest, WritesIntegersInDecimal) {
  const std::string path = PathOf("int.ini");
  TIniFile ini(path);
  ini.WriteInteger("S", "low", std::numeric_limits<int32_t>::min());
  ini.WriteInteger("S", "hex", 0x1F90);
  ini.UpdateFile();
  EXPECT_EQ(ReadBytes(path), kBom + "[S]\nlow=-2147483648\nhex=8080\n\n");
}

// The original bytes survive, comment, CRLF ends and blanks included, because neither a read nor a
// rejected write sets Modified, so UpdateFile writes nothing.
TEST_F(IniFileTest, SavesOnlyAfterAWrite) {
  const std::string original = "; keep me\r\n[A]\r\n  x = 1 \r\n";
  const std::string path = Put(original);
  {
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
    // A value with a line break must throw before anything changes in memory.
    EXPECT_THROW(ini.WriteString("A", "x", "two\nlines"), Exception);
    ini.UpdateFile();
  }
  EXPECT_EQ(ReadBytes(path), original);

  // A second UpdateFile after a save has nothing left to write.
  TIniFile ini(path);
  ini.WriteString("A", "x", "2");
  ini.UpdateFile();
  WriteBytes(path, "changed elsewhere");
  // The first save cleared Modified, so this UpdateFile must not overwrite the outside change.
  ini.UpdateFile();
  EXPECT_EQ(ReadBytes(path), "changed elsewhere");

  const std::string missing = PathOf("missing.ini");
  // An unmodified TIniFile on a missing path must not create the file.
  TIniFile empty(missing);
  empty.UpdateFile();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Every row must throw Exception and change nothing. The rows cover line breaks, '=' in a key, ';'
// or '[' opening a key, and invalid UTF-8, including an encoded surrogate. They also cover control
// characters anywhere in a name or value, NUL included, and blanks at the edge of a section or key
// name. The checks after the loop show that a rejected section name is not even created.
TEST_F(IniFileTest, RejectsTextsTheFileCannotHold) {
  static const struct {
    std::string section;
    std::string key;
    std::string value;
  } kCases[] = {
      {"S", "k", "a\nb"},
      {"S", "k", "a\rb"},
      {"S\n", "k", "v"},
      {"S", "k\n", "v"},
      {"S", "a=b", "v"},
      {"S", ";k", "v"},
      {"S", "[k", "v"},
      {"S", "k", "\xC3"},
      {"\xFF", "k", "v"},
      {"S", "k\xED\xA0\x80", "v"},
      // Control characters, inside or at an edge: other readers may take
      // them for line ends, and reading trims them at an edge.
      {"S", "k", "v\x01"},
      {"S", "k", "\tv"},
      {"S", "k", "\x1Fv"},
      {"S", "k", "a\tb"},
      {"S", "k",
       "a\x01"
       "b"},
      {"S", "k",
       "a\x0B\x0C"
       "b"},
      {"S", "k", "a\x7F"},
      {"S", "k",
       "a\xC2\x85"
       "b"},
      {"S", "k", std::string("a\0b", 3)},
      {"S", "k\x1Bk", "v"},
      {"S\x01S", "k", "v"},
      {"S", "k\xC2\x9F", "v"},
      // A name with a blank at an edge would come back as another name.
      {"S", " k", "v"},
      {"S ", "k", "v"},
      {"\x1FS", "k", "v"},
      {"S", "k\t", "v"},
  };
  const std::string original = "[S]\nk=old\n";
  const std::string path = Put(original);
  TIniFile ini(path);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.section + "/" + c.key + "=" + c.value);
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), Exception);
  }
  // After all the rejections nothing counts as changed, the old value still reads back, and saving
  // leaves the bytes as they were.
  EXPECT_FALSE(ini.Modified());
  EXPECT_EQ(ini.ReadString("S", "k", ""), "old");
  EXPECT_FALSE(ini.SectionExists("\xFF"));
  ini.UpdateFile();
  EXPECT_EQ(ReadBytes(path), original);
}

// Only values may keep blanks at their edges: ReadString on the same object returns them
// unchanged, while a fresh read of the saved file trims them.
TEST_F(IniFileTest, WritesValuesWithBlanksAtTheirEdges) {
  // Reading trims them again, as it trims any value of the file.
  static const struct {
    const char* value;
    const char* line;  // as written
    const char* read;  // as read back from the file
  } kCases[] = {
      {" myhost ", "k= myhost \n", "myhost"},
      {"  ", "k=  \n", ""},
      {"a b", "k=a b\n", "a b"},
      {" \xC3\xA9", "k= \xC3\xA9\n", "\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const std::string path = Put("[S]\nk=old\nz=1\n");
    {
      TIniFile ini(path);
      ini.WriteString("S", "k", c.value);
      EXPECT_EQ(ini.ReadString("S", "k", ""), c.value);
      ini.UpdateFile();
    }
    // z=1 still following the k line shows the value replaced k in place.
    EXPECT_EQ(ReadBytes(path), kBom + "[S]\n" + c.line + "z=1\n\n");
    const TIniFile reread(path);
    EXPECT_EQ(reread.ReadString("S", "k", "default"), c.read);
    EXPECT_EQ(reread.ReadString("S", "z", ""), "1");
  }
}

// A UTF-16 file is saved in the same byte order with its mark. A UTF-8 file, with or without mark,
// is saved as UTF-8 with a mark. An empty file counts as UTF-8, while a file holding only the
// UTF-16 LE mark keeps that encoding. ReadString always returns UTF-8.
TEST_F(IniFileTest, KeepsTheEncodingItWasReadWith) {
  // "é" is U+00E9; the emoji U+1F600 is the surrogate pair D83D DE00.
  const std::string kValueUtf8 = "\xC3\xA9\xF0\x9F\x98\x80";
  // Little-endian stores each 16-bit unit low byte first (E9 00 for U+00E9, 3D D8 for D83D, 00 DE
  // for DE00); big-endian reverses each pair.
  const std::string kValueLE("\xE9\x00\x3D\xD8\x00\xDE", 6);
  const std::string kValueBE("\x00\xE9\xD8\x3D\xDE\x00", 6);
  // le and be spell the ASCII markup in the byte order of the row, so the rows can put it around
  // the raw value bytes.
  const auto le = [](const char* s) { return Utf16Ascii(s, false); };
  const auto be = [](const char* s) { return Utf16Ascii(s, true); };
  // Not static: the table is built from the local texts above.
  const struct TCase {
    std::string before;
    TIniEncoding encoding;
    std::string value;  // of S/v, as UTF-8
    std::string after;
  } kCases[] = {
      {"", TIniEncoding::Utf8, "", kBom + "[S]\nk=new\n\n"},
      {"[S]\nv=" + kValueUtf8 + "\n", TIniEncoding::Utf8, kValueUtf8, kBom + "[S]\nv=" + kValueUtf8 + "\nk=new\n\n"},
      {kBom + "[S]\nv=" + kValueUtf8 + "\n", TIniEncoding::Utf8, kValueUtf8,
       kBom + "[S]\nv=" + kValueUtf8 + "\nk=new\n\n"},
      {kLEBom, TIniEncoding::Utf16LE, "", kLEBom + le("[S]\nk=new\n\n")},
      {kLEBom + le("[S]\r\nv=") + kValueLE + le("\r\n"), TIniEncoding::Utf16LE, kValueUtf8,
       kLEBom + le("[S]\nv=") + kValueLE + le("\nk=new\n\n")},
      {kBEBom + be("[S]\nv=") + kValueBE + be("\n"), TIniEncoding::Utf16BE, kValueUtf8,
       kBEBom + be("[S]\nv=") + kValueBE + be("\nk=new\n\n")},
  };
  // Each row is checked twice: on the first read, and on reading the saved file back, which must
  // give the same encoding and value.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const TCase& c = kCases[i];
    SCOPED_TRACE(i);
    const std::string path = Put(c.before);
    TIniFile ini(path);
    EXPECT_EQ(ini.Encoding(), c.encoding);
    EXPECT_EQ(ini.ReadString("S", "v", ""), c.value);
    ini.WriteString("S", "k", "new");
    ini.UpdateFile();
    EXPECT_EQ(ReadBytes(path), c.after);
    // What was written reads back the same.
    const TIniFile again(path);
    EXPECT_EQ(again.Encoding(), c.encoding);
    EXPECT_EQ(again.ReadString("S", "v", ""), c.value);
  }
}

// Text above U+FFFF becomes a surrogate pair in a UTF-16 file; U+10000 gives D800 DC00, here
// written high byte first.
TEST_F(IniFileTest, WritesNonAsciiTextAsUtf16) {
  const std::string path = Put(kBEBom + Utf16Ascii("[S]\n", true));
  TIniFile ini(path);
  ini.WriteString("S", "k", "\xF0\x90\x80\x80");  // U+10000: D800 DC00
  ini.UpdateFile();
  EXPECT_EQ(ReadBytes(path),
            kBEBom + Utf16Ascii("[S]\nk=", true) + std::string("\xD8\x00\xDC\x00", 4) + Utf16Ascii("\n\n", true));
}

// Undecodable bytes make the constructor throw EConvertError instead of giving a partly read file.
// For UTF-16 that is an odd byte count or a surrogate without its partner. For UTF-8 it is a
// truncated, overlong, surrogate, out-of-range or stray byte sequence, with or without a mark.
TEST_F(IniFileTest, FailsOnTextThatCannotBeDecoded) {
  static const struct {
    const char* what;
    std::string bytes;
  } kCases[] = {
      {"UTF-16 odd length", kLEBom + std::string("[\0S", 3)},
      {"UTF-16 LE lone low surrogate", kLEBom + std::string("\x00\xDC", 2)},
      {"UTF-16 LE high surrogate at end", kLEBom + "\x3D\xD8"},
      {"UTF-16 LE high surrogate then a letter", kLEBom + std::string("\x3D\xD8\x41\x00", 4)},
      {"UTF-16 BE high surrogate then a letter", kBEBom + std::string("\xD8\x3D\x00\x41", 4)},
      {"UTF-16 BE two high surrogates", kBEBom + "\xD8\x3D\xD8\x3D"},
      {"UTF-8 truncated at end", "[S]\nk=\xC3"},
      {"UTF-8 truncated before a letter", "[S]\nk=\xC3("},
      {"UTF-8 overlong slash", "[S]\nk=\xC0\xAF"},
      {"UTF-8 overlong three bytes", "[S]\nk=\xE0\x80\xAF"},
      {"UTF-8 surrogate", "[S]\nk=\xED\xA0\x80"},
      {"UTF-8 above U+10FFFF", "[S]\nk=\xF4\x90\x80\x80"},
      {"UTF-8 lone continuation byte", "[S]\nk=\x80"},
      {"UTF-8 with mark, invalid byte", kBom + "[S]\nk=\xFE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put(c.bytes);
    EXPECT_THROW(TIniFile ini(path), EConvertError);
  }
}

TEST_F(IniFileTest, InvalidUtf8NamesTheFileAndTheLineOfTheFirstBadByte) {
  static const struct {
    const char* what;
    std::string bytes;
    int line;
  } kCases[] = {
      {"Latin-1 in the first line", "[S\xE9]\nk=v\n", 1},
      {"LF line ends", "[S]\nk=v\nh=caf\xE9\n", 3},
      {"CRLF line ends", "[S]\r\nk=v\r\n\r\nh=caf\xE9\r\n", 4},
      {"CR line ends", "[S]\rk=v\rh=caf\xE9", 3},
      {"after a mark and a valid two-byte letter", kBom + "[S]\nk=\xC3\xA9\nh=\xC3(\n", 3},
      {"the first of two", "[S]\nk=v\na=\x80\nb=\xFF\n", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put(c.bytes);
    try {
      TIniFile ini(path);
      ADD_FAILURE() << "read";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), path + ": invalid UTF-8 text in line " + std::to_string(c.line));
    }
  }
}

// A path that does not exist reads as an empty UTF-8 file, even under a missing folder or under a
// plain file. A path that exists but is a folder, a FIFO or a symbolic link throws EFOpenError.
TEST_F(IniFileTest, MissingFileReadsAsEmptyButOtherPathsFail) {
  WriteBytes(PathOf("plain"), "x");
  for (const char* name : {"none.ini", "nofolder/x.ini", "plain/x.ini"}) {
    SCOPED_TRACE(name);
    const TIniFile ini(PathOf(name));
    EXPECT_FALSE(ini.SectionExists("S"));
    EXPECT_EQ(ini.Encoding(), TIniEncoding::Utf8);
  }

  ASSERT_EQ(::mkdir(PathOf("folder.ini").c_str(), 0700), 0);
  EXPECT_THROW(TIniFile ini(PathOf("folder.ini")), EFOpenError);
  // Must fail at once rather than wait for a writer.
  ASSERT_EQ(::mkfifo(PathOf("pipe.ini").c_str(), 0600), 0);
  EXPECT_THROW(TIniFile ini(PathOf("pipe.ini")), EFOpenError);
  // A link is not followed, to a file or to nothing.
  WriteBytes(PathOf("target.ini"), "[S]\nk=v\n");
  ASSERT_EQ(::symlink("target.ini", PathOf("link.ini").c_str()), 0);
  EXPECT_THROW(TIniFile ini(PathOf("link.ini")), EFOpenError);
  ASSERT_EQ(::symlink("gone.ini", PathOf("dangling.ini").c_str()), 0);
  EXPECT_THROW(TIniFile ini(PathOf("dangling.ini")), EFOpenError);
}

// A saved file is a new one: it gets the settings files' group and full
// mode whatever the umask and the old file's mode, so that every
// administrator can read and replace it, and nobody else can.
TEST_F(IniFileTest, SavesAtomicallyWithTheAdministratorsGroupAndMode) {
  // With kTestGroup the saved file is 0660 and in that group. With kNoGroup it is 0600 and not in
  // the test group. The rows cross both with umask 077 or 0 and a narrower or wider old mode.
  static const struct {
    const char* Group;
    mode_t Umask;
    mode_t OldMode;
    int Mode;
    bool TestGroup;  // the file's group is kTestGroup
  } kCases[] = {
      {test::kTestGroup, 077, 0600, 0660, true},
      {test::kTestGroup, 0, 0666, 0660, true},
      {test::kNoGroup, 0, 0666, 0600, false},
      {test::kNoGroup, 077, 0644, 0600, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Group) + " " + std::to_string(c.OldMode));
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", c.Group);
    const test::TScopedUmask umask(c.Umask);
    const std::string path = PathOf("HYFS.ini");
    WriteBytes(path, "[S]\nk=1\n");
    ASSERT_EQ(::chmod(path.c_str(), c.OldMode), 0);
    TIniFile ini(path);
    ini.WriteString("S", "k", "2");
    ini.UpdateFile();
    EXPECT_EQ(ModeOf(path), c.Mode);
    EXPECT_EQ(test::GroupOf(path) == static_cast<long>(test::TestGroupId()), c.TestGroup);
    EXPECT_EQ(ReadBytes(path), kBom + "[S]\nk=2\n\n");
    // The temporary file was renamed, not left beside it.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"HYFS.ini"});
  }
}

// Reading tightens a file looser than a settings file, and never opens up
// one that is closer.
TEST_F(IniFileTest, ReadingTightensAndNeverLoosens) {
  // The mode after reading is the found mode masked by the ceiling, 0660 with the group and 0600
  // without. For example, 04770 & 0660 gives 0660, dropping the set-user-ID and execute bits, and
  // 0400 & 0600 leaves 0400 as it was.
  static const struct {
    const char* Group;
    bool TestGroup;  // the file is of kTestGroup
    mode_t Found;
    int Mode;
  } kCases[] = {
      {test::kTestGroup, true, 0666, 0660}, {test::kTestGroup, true, 0640, 0640}, {test::kTestGroup, true, 04770, 0660},
      {test::kNoGroup, false, 0666, 0600},  {test::kNoGroup, false, 0644, 0600},  {test::kNoGroup, false, 0400, 0400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Group) + " " + std::to_string(c.Found));
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", c.Group);
    const std::string path = Put("[S]\nk=v\n");
    if (c.TestGroup) {
      // Only the group changes; passing -1 as the owner tells chown to keep the current owner.
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), test::TestGroupId()), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.Found), 0);
    const TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
    EXPECT_EQ(ModeOf(path), c.Mode);
  }
}

// A writer killed between making its temporary file and renaming it leaves
// the file behind; the next save removes such leftovers once they are old
// enough that no live writer can own them, and nothing else.
TEST_F(IniFileTest, SaveRemovesTemporaryFilesLeftByKilledWriters) {
  // Only the old file named like the writer's temporaries (target name, ".tmp-", a six-character
  // suffix as in a1B2c3) is expected to go. The rows keep a fresh file of that form, a
  // three-character suffix, another extension and another base name.
  const struct {
    const char* Name;
    bool Old;
    bool Kept;
  } kCases[] = {
      {"HYFS.ini.tmp-a1B2c3", true, false}, {"HYFS.ini.tmp-zzzzzz", false, true},  // a writer may still be at it
      {"HYFS.ini.tmp-abc", true, true},                                            // not a name the writer makes
      {"HYFS.ini.backup", true, true},      {"other.ini.tmp-a1B2c3", true, true},
  };
  const std::string path = PathOf("HYFS.ini");
  WriteBytes(path, "[S]\nk=1\n");
  for (const auto& c : kCases) {
    WriteBytes(PathOf(c.Name), "[S]\nk=0\n");
    // Setting the modification time five minutes back makes the file count as old; files left at
    // the current time count as possibly in use.
    if (c.Old)
      std::filesystem::last_write_time(PathOf(c.Name),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  // A folder of the writer's name is not the writer's.
  const std::string folder = PathOf("HYFS.ini.tmp-Folder");
  // The folder is old and has a matching name, so only its type can save it; is_directory
  // afterwards checks that it survived.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));

  TIniFile ini(path);
  ini.WriteString("S", "k", "2");
  ini.UpdateFile();
  for (const auto& c : kCases) EXPECT_EQ(std::filesystem::exists(PathOf(c.Name)), c.Kept) << c.Name;
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(ReadBytes(path), kBom + "[S]\nk=2\n\n");
}

// A save that fails at the rename throws EFCreateError naming the target path. It keeps Modified
// set, so the changes still count as unsaved, and removes its temporary file. The second part
// shows that failing to make the temporary file raises the same error.
TEST_F(IniFileTest, FailedSaveLeavesNoTemporaryFile) {
  const std::string path = PathOf("HYFS.ini");
  TIniFile ini(path);
  ini.WriteString("S", "k", "v");
  // A folder now stands where the file is to go, so the rename fails.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  try {
    ini.UpdateFile();
    ADD_FAILURE() << "UpdateFile did not fail";
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_TRUE(ini.Modified());
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"HYFS.ini"});

  // No folder at all: the temporary file cannot be made.
  TIniFile orphan(PathOf("gone/HYFS.ini"));
  orphan.WriteString("S", "k", "v");
  EXPECT_THROW(orphan.UpdateFile(), EFCreateError);
}

}  // namespace
}  // namespace hyfs
