#include <gtest/gtest.h>

#include "protocol/HYFSCommon.h"

namespace hyfs {
namespace {

// Local names and their peer form, where decoding the peer form gives the
// local name back.
static const struct {
  const char* local;
  const char* peer;
} kRoundTrips[] = {
    {"", ""},
    {"report: final?  ", "report%3A final%3F%20%20"},
    {"/Users/a b /c", "\\Users\\a b%20\\c"},
    {"a/  /b", "a\\%20%20\\b"},
    {"a\\b", "a%5Cb"},
    {"  lead and  middle", "  lead and  middle"},
    {"q\"*<>|.txt", "q%22%2A%3C%3E%7C.txt"},
    {"dir /", "dir%20\\"},
    {"/", "\\"},
    {" ", "%20"},
    {"50% off", "50% off"},
    {"caf\xC3\xA9 /x", "caf\xC3\xA9%20\\x"},
    {"trailing/", "trailing\\"},
    {"sp /", "sp%20\\"},
};

TEST(FileNameCodec, RoundTrips) {
  for (const auto& c : kRoundTrips) {
    EXPECT_EQ(EncodeFileName(c.local), c.peer) << "encoding [" << c.local << "]";
    EXPECT_EQ(DecodeFileName(c.peer), c.local) << "decoding [" << c.peer << "]";
  }
}

// Peer forms that do not come from encoding a local name.
static const struct {
  const char* peer;
  const char* local;
} kDecodeOnly[] = {
    {"C:\\Data\\x%20y", "C:/Data/x%20y"},
    {"dir%20\\", "dir /"},
    {"a%3ab%2ac", "a%3ab%2ac"},  // lower-case escapes are not escapes
    {"%20lead", "%20lead"},      // only a component's trailing run
    {"x%20%20y%20", "x%20%20y "},
    {"%5C%20", "\\ "},
    {"%%20", "% "},
    {"%2", "%2"},
    {"%", "%"},
    {"a%7C%22", "a|\""},
    {"%3%3AA", "%3:A"},
};

TEST(FileNameCodec, DecodesPeerForms) {
  for (const auto& c : kDecodeOnly) {
    EXPECT_EQ(DecodeFileName(c.peer), c.local) << "decoding [" << c.peer << "]";
  }
}

// Local names holding an escape text do not survive the round trip: the peer
// cannot tell them from the escaped character.
static const struct {
  const char* local;
  const char* back;
} kLossy[] = {
    {"100%3A", "100:"},
    {"x%20/y", "x /y"},
    {"a%5Cb", "a\\b"},
    {"%22%2A%3C%3E%3F%7C", "\"*<>?|"},
};

TEST(FileNameCodec, EscapeTextsInLocalNamesComeBackAsCharacters) {
  for (const auto& c : kLossy) {
    EXPECT_EQ(DecodeFileName(EncodeFileName(c.local)), c.back) << c.local;
  }
}

// Peer paths and the local paths MakeFilename makes of them: "." and ".."
// resolved as text, so no "." or ".." is left for a walk to step through.
// nullptr: refused, a ".." above the path's root.
static const struct {
  const char* peer;
  const char* local;
} kResolved[] = {
    {"\\u\\a\\b\\..\\..\\x", "/u/x"},
    {"\\u\\a\\b\\..\\..\\newdir\\", "/u/newdir/"},
    {"\\a\\.\\b", "/a/b"},
    {"\\a\\b\\.", "/a/b"},
    {"\\a\\b\\..", "/a"},
    {"\\a\\b\\..\\", "/a/"},
    {"\\a\\..", "/"},
    {"\\.", "/"},
    {"\\", "/"},
    {"\\\\a\\\\b", "/a/b"},  // empty names dropped
    {"a\\..\\b", "b"},          // relative: from the working folder
    {"a\\..", "."},
    {".", "."},
    {".\\", "."},
    {"trailing\\", "trailing/"},
    {"", ""},
    {"%20", " "},
    {".%20\\x", ". /x"},  // ". " and "..." are names
    {"\\...\\..x\\x..", "/.../..x/x.."},
    {"C:\\Data\\..\\x%20y", "C:/x%20y"},
    {"\\..", nullptr},
    {"\\..\\etc", nullptr},
    {"\\a\\..\\..\\etc", nullptr},
    {"..", nullptr},
    {"a\\..\\..\\b", nullptr},
    {"\\a\\.\\.\\..\\..", nullptr},
};

TEST(FileNameCodec, MakeFilenameResolvesDotNamesAsText) {
  for (const auto& c : kResolved) {
    if (c.local == nullptr) {
      try {
        const std::string made = MakeFilename(c.peer);
        ADD_FAILURE() << "[" << c.peer << "] gave [" << made << "]";
      } catch (const EDirectoryNotFoundException& e) {
        EXPECT_EQ(e.Message(), "The specified path was not found") << c.peer;
      }
    } else {
      EXPECT_EQ(MakeFilename(c.peer), c.local) << "[" << c.peer << "]";
    }
  }
}

}  // namespace
}  // namespace hyfs
