/*
 * Checks how %NAME% variables in text are expanded, and the helpers behind that: searching for a
 * pattern, replacing it and collecting names. Built-in names map to folders below the sandbox
 * home. Environment variables may carry the HYT_ENV_ prefix, and the exact name HYT_VARIABLES_TEST
 * gives a test listing. The fixture clears every variable name the cases depend on before each
 * test, and Home() builds the expected paths below the sandbox home. CommonDirsTest reuses that
 * sandbox to check the folder and temporary-folder answers of CommonDirs and EvalVariable.
 */
#include "service/storage/HYFSVariables.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/operations/FuncInterface.h"
#include "tests/FolderSandbox.h"

namespace hyfs {
namespace {

using test::IsFolder;
using test::TFolderSandbox;
using test::WriteBytes;

// Names no test environment defines, but which the tests set themselves.
constexpr char kValueName[] = "HYFS_TEST_VALUE";

class VariablesTest : public ::testing::Test {
 protected:
  // Passing nullptr clears each name, so the only values the tests see are the ones they set; a
  // leftover HYT_DESKTOP or X, for example, would turn an expected untouched %NAME% into a path.
  VariablesTest() {
    for (const char* name :
         {"HYT_DESKTOP", "HYFS_NO_SUCH_VARIABLE", "HYT_VARIABLES_TEST", "hyt_variables_test", "X", "Y", kValueName})
      sandbox.Set(name, nullptr);
  }

  // Expects a relative part starting with "/", so "/Music/a" gives the sandbox home followed by
  // "/Music/a".
  std::string Home(const char* aRelative) const { return sandbox.Home() + aRelative; }

  TFolderSandbox sandbox;
};

TEST_F(VariablesTest, ExpandsBuiltInAndEnvironmentVariables) {
  sandbox.Set(kValueName, "/srv/data");
  // The %PATH% row expects this value plus one "/"; an empty PATH would leave "%PATH%" unexpanded
  // (see the empty-value row below), so the test stops there instead.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ASSERT_FALSE(path.empty());
  // The rows show the rules. Built-in names match in any case and give a home folder ending in
  // "/", except the version. Environment names match only in their own case. Unknown names, lone
  // signs and "%%" stay as written.
  const struct {
    std::string Text;
    std::string Expected;
  } kCases[] = {
      {"%HYT_VERSION%\\Folder", "1.7.11.0\\Folder"},  // no "/" after the version
      {"%hyt_version%", "1.7.11.0"},
      {"%HYT_MYPICTURES%Album", Home("/Pictures/Album")},
      {"%HYT_MYMUSIC%a|%hyt_mymusic%b", Home("/Music/a|") + Home("/Music/b")},
      {"%HYT_MYVIDEO%", Home("/Videos/")},
      {"%HYT_LOCAL_APPDATA%", Home("/Downloads/")},
      {"%HYT_COMMON_MUSIC%%HYT_COMMON_PICTURES%", Home("/Public/") + Home("/Public/")},
      {"%HYT_COMMON_VIDEO%|%HYT_COMMON_APPDATA%", Home("/Public/|") + Home("/Public/")},
      {"%HYT_DESKTOP%", "%HYT_DESKTOP%"},
      {"%HOME%x", Home("/x")},
      {"%HYT_ENV_HOME%x", Home("/x")},
      {"%hyt_env_HOME%x", Home("/x")},
      {"%Hyt_Env_HOME%", Home("/")},
      {"%HOMEHYT_ENV_%", Home("/")},  // the prefix is removed wherever it stands
      {"%home%", "%home%"},           // environment names keep their case
      {"%HYFS_NO_SUCH_VARIABLE%", "%HYFS_NO_SUCH_VARIABLE%"},
      {"%%", "%%"},
      {"100% sure", "100% sure"},
      {"%PATH%", path + "/"},
      {"%HYFS_TEST_VALUE%|%hyfs_test_value%", "/srv/data/|/srv/data/"},
      {"%HYT_ENV_HYFS_TEST_VALUE%%HYFS_TEST_VALUE%", "/srv/data//srv/data/"},
      // The sign between the second and third "%" belongs to no name.
      {"%X%HYFS_TEST_VALUE%Y%", "%X%HYFS_TEST_VALUE%Y%"},
      // After "%%" the second sign opens the next name.
      {"%%HYFS_TEST_VALUE%", "%/srv/data/"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ExpandVariables(c.Text), c.Expected);
  }
}

// One "/" is added only when the value does not already end in one, so "/a/b" and "/a/b/" both
// give "/a/b/".
TEST_F(VariablesTest, EnvironmentValuesGetOneTrailingSlash) {
  static const struct {
    const char* Value;
    const char* Expected;
  } kCases[] = {
      {"/a/b", "/a/b/"}, {"/a/b/", "/a/b/"}, {"word", "word/"}, {"", "%HYFS_TEST_VALUE%"},  // set but empty: no value
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Value);
    // The value is set for this row only, so each row starts from its own value.
    test::TScopedEnv env(kValueName, c.Value);
    EXPECT_EQ(ExpandVariables("%HYFS_TEST_VALUE%"), c.Expected);
  }
}

TEST_F(VariablesTest, NamesThatCannotBeEnvironmentNamesLookUpNothing) {
  // The C library would match "HYFS_TEST_VALUE=x" against this variable and
  // answer "y".
  sandbox.Set(kValueName, "x=y");
  EXPECT_EQ(ExpandVariables("%HYFS_TEST_VALUE=x%"), "%HYFS_TEST_VALUE=x%");
  // The literal is 22 bytes (sign, 15-letter name, zero byte, "tail", sign), so the std::string
  // keeps what follows the zero; a lookup through a C string would stop at the zero and find
  // HYFS_TEST_VALUE.
  const std::string withZero("%HYFS_TEST_VALUE\0tail%", 22);
  EXPECT_EQ(ExpandVariables(withZero), withZero);
  // The plain name still expands, which shows the two misses above come from the form of the name
  // and not from an unset variable.
  EXPECT_EQ(ExpandVariables("%HYFS_TEST_VALUE%"), "x=y/");
}

TEST_F(VariablesTest, BuiltInWithoutFolderStaysInTheText) {
  // A file now stands where the music folder belongs, so only that built-in stays unexpanded; the
  // pictures folder is unaffected.
  WriteBytes(Home("/Music"), "a file where the folder belongs");
  EXPECT_EQ(ExpandVariables("%HYT_MYMUSIC%x"), "%HYT_MYMUSIC%x");
  EXPECT_EQ(ExpandVariables("%HYT_MYPICTURES%x"), Home("/Pictures/x"));
}

TEST_F(VariablesTest, TestListing) {
  sandbox.Set("HYT_DESKTOP", "/desk");
  // Expanding the exact name must give the same text that ListTestVariables returns.
  const std::string listing = ExpandVariables("%HYT_VARIABLES_TEST%");
  EXPECT_EQ(listing, ListTestVariables());
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits on the two-byte separator LF then CR; once the loop ends, "from" points just past the
  // last separator found.
  for (size_t end = listing.find("\n\r"); end != std::string::npos; end = listing.find("\n\r", from)) {
    lines.push_back(listing.substr(from, end - from));
    from = end + 2;
  }
  EXPECT_EQ(from, listing.size()) << "the listing ends with LF CR";
  // Only some of the 42 rows are checked, numbered from 1. Built-ins with no folder here appear as
  // their own %NAME%, and those with a folder appear as a home-relative path. Row 2 takes
  // HYT_DESKTOP from the value set above.
  ASSERT_EQ(lines.size(), 42u);
  static const struct {
    size_t Number;  // counted from 1
    const char* Expected;
    bool UnderHome;
  } kLines[] = {
      {1, "1.7.11.0", false},         {2, "/desk/", false},      {3, "%HYT_PROGRAMS%", false},
      {18, "%HYT_APPDATA%", false},   {20, "/Downloads/", true}, {28, "/Public/", true},
      {29, "/Public/", true},         {30, "/Public/", true},    {31, "%HYT_CDBURN_AREA%", false},
      {38, "%HYT_SYSTEMX86%", false}, {39, "/Public/", true},    {40, "/Music/", true},
      {41, "/Videos/", true},         {42, "/Pictures/", true},
  };
  for (const auto& l : kLines) {
    SCOPED_TRACE(l.Number);
    EXPECT_EQ(lines[l.Number - 1], l.UnderHome ? Home(l.Expected) : l.Expected);
  }
}

TEST_F(VariablesTest, TestListingOnlyForTheExactText) {
  // The listing needs the exact upper-case name as the whole text; any other spelling is an
  // ordinary environment lookup, which expands once such a variable is set.
  EXPECT_EQ(ExpandVariables("%hyt_variables_test%"), "%hyt_variables_test%");
  EXPECT_EQ(ExpandVariables(" %HYT_VARIABLES_TEST%"), " %HYT_VARIABLES_TEST%");
  sandbox.Set("hyt_variables_test", "/listing");
  EXPECT_EQ(ExpandVariables("%hyt_variables_test%"), "/listing/");
}

// Case-insensitive matching finds "%home%" in "%HOME%", while case-sensitive matching does not; an
// empty pattern never matches, whether or not the text is empty, and neither does a pattern longer
// than the text.
TEST(VariableHelpersTest, ContainsPattern) {
  static const struct {
    const char* Text;
    const char* Pattern;
    bool CaseSensitive;
    bool Expected;
  } kCases[] = {
      {"a%HOME%b", "%home%", false, true}, {"a%HOME%b", "%home%", true, false},
      {"a%HOME%b", "%HOME%", true, true},  {"", "", false, false},
      {"abc", "", false, false},           {"", "a", false, false},
      {"ab", "abc", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Text) + " / " + c.Pattern);
    EXPECT_EQ(ContainsPattern(c.Text, c.Pattern, c.CaseSensitive), c.Expected);
  }
}

// The pattern matches in any case ("%v%" too). With Slash, one "/" is added unless the value
// already ends in one. An empty value leaves the text alone. Multi-byte UTF-8 around a match stays
// intact.
TEST(VariableHelpersTest, ReplaceVariable) {
  static const struct {
    const char* Text;
    const char* Value;
    bool Slash;
    const char* Expected;
  } kCases[] = {
      {"%V%x", "/m", true, "/m/x"},
      {"%V%x", "/m/", true, "/m/x"},
      {"%V%x", "/m", false, "/mx"},
      {"%v%-%V%", "1", false, "1-1"},
      {"%V%x", "", true, "%V%x"},  // empty value: unchanged
      {"none", "/m", true, "none"},
      {"%V%V%", "%V%", false, "%V%V%"},  // replaced text is not searched again
      {"\xc3\xa9%v%\xc3\xa9", "/\xc3\xa9", true, "\xc3\xa9/\xc3\xa9/\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    std::string text = c.Text;
    ReplaceVariable(text, "%V%", c.Value, c.Slash);
    EXPECT_EQ(text, c.Expected);
  }
}

// A name is the text between two signs, and may hold spaces or "/". An empty pair "%%" is skipped,
// and its second sign opens the next name, so "%%A%" still yields A. A name already seen, in any
// case, is not added again.
TEST(VariableHelpersTest, CollectVariableNames) {
  static const struct {
    const char* Text;
    std::vector<std::string> Names;  // empty: no list at all
  } kCases[] = {
      {"", {}},
      {"no signs", {}},
      {"one % sign", {}},
      {"%%", {}},
      {"%%%", {}},
      {"%A%", {"A"}},
      {"%A%b%C%", {"A", "C"}},
      {"%a b/c%", {"a b/c"}},
      {"%Home%x%HOME%y%home%", {"Home"}},  // once, as first written
      {"%Home%%HOME%", {"Home"}},
      {"%%A%", {"A"}},
      {"%A%%%B%", {"A", "B"}},
      {"%A", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Text);
    const auto names = CollectVariableNames(c.Text);
    // An empty expected list stands for no optional at all, so this branch checks has_value rather
    // than comparing with an empty vector.
    if (c.Names.empty()) {
      EXPECT_FALSE(names.has_value());
    } else {
      ASSERT_TRUE(names.has_value());
      EXPECT_EQ(*names, c.Names);
    }
  }
}

class CommonDirsTest : public VariablesTest {
 protected:
  // Seeding "stale" means an answer that leaves the value untouched cannot pass as text; the cast
  // lets out-of-range ordinals reach CommonDirs as well.
  TRtcValue Ask(int aOrdinal) {
    TRtcValue result;
    result.SetString("stale");
    functions.CommonDirs(static_cast<ECommonDirectories>(aOrdinal), result);
    return result;
  }

  TAppSrvFunctions functions;
};

// Ordinals 0 to 20 each name a folder below the sandbox home, except 1, which is the temporary
// folder taken from TMP; each home folder must exist as a directory after the call.
TEST_F(CommonDirsTest, EveryOrdinalAnswersItsFolder) {
  sandbox.Set("TMP", "/var/tmp/hyfs/");
  static const struct {
    int Ordinal;
    const char* Relative;  // below the home; null for the temporary folder
  } kCases[] = {
      {0, ""},         {1, nullptr},     {2, "/Documents"}, {3, "/Public"},   {4, "/.local/share"}, {5, "/.cache"},
      {6, "/Public"},  {7, "/Pictures"}, {8, "/Public"},    {9, "/Pictures"}, {10, "/Public"},      {11, "/Music"},
      {12, "/Public"}, {13, "/Videos"},  {14, "/Public"},   {15, "/Music"},   {16, "/Public"},      {17, "/Downloads"},
      {18, "/Public"}, {19, "/Music"},   {20, "/Public"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Ordinal);
    const TRtcValue result = Ask(c.Ordinal);
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_WideString);
    if (c.Relative == nullptr) {
      EXPECT_EQ(result.asString(), "/var/tmp/hyfs");  // without the trailing "/"
    } else {
      EXPECT_EQ(result.asString(), Home(c.Relative));
      EXPECT_TRUE(IsFolder(result.asString()));
    }
  }
}

// Any ordinal past 20 answers null instead of keeping "stale".
TEST_F(CommonDirsTest, OrdinalsAboveTwentyAnswerNull) {
  for (const int ordinal : {21, 22, 100, 255}) {
    SCOPED_TRACE(ordinal);
    EXPECT_TRUE(Ask(ordinal).isNull());
  }
}

// TMP wins over TMPDIR, which wins over TEMP, and /tmp is the answer when none is set. A set but
// empty value is skipped. Trailing slashes are trimmed, but a lone "/" is kept.
TEST_F(CommonDirsTest, TemporaryFolder) {
  static const struct {
    const char* Tmp;
    const char* Tmpdir;
    const char* Temp;
    const char* Expected;
  } kCases[] = {
      {nullptr, nullptr, nullptr, "/tmp"}, {"/a", "/b", "/c", "/a"},     {nullptr, "/b", "/c", "/b"},
      {nullptr, nullptr, "/c", "/c"},      {"", "/b", nullptr, "/b"},  // set but empty names no folder
      {"/a//", nullptr, nullptr, "/a"},    {"/", nullptr, nullptr, "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.Tmp ? c.Tmp : "-") << " " << (c.Tmpdir ? c.Tmpdir : "-") << " "
                                    << (c.Temp ? c.Temp : "-"));
    test::TScopedEnv tmp("TMP", c.Tmp);
    test::TScopedEnv tmpdir("TMPDIR", c.Tmpdir);
    test::TScopedEnv temp("TEMP", c.Temp);
    EXPECT_EQ(Ask(ECD_Temp).asString(), c.Expected);
  }
}

TEST_F(CommonDirsTest, HomeFromTheUserDatabaseWhenHOMEIsEmpty) {
  // With HOME empty, the home comes from the password-database entry of the effective user; the
  // expected value is trimmed the same way, keeping a lone "/".
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  sandbox.Set("HOME", "");
  std::string expected = entry->pw_dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  EXPECT_EQ(Ask(ECD_Home).asString(), expected);
}

TEST_F(CommonDirsTest, FolderThePlatformCannotGiveIsEmptyText) {
  // With a file where the music folder belongs, ordinals 11, 15 and 19 (all the music folder)
  // answer an empty wide string instead of null or a path.
  WriteBytes(Home("/Music"), "a file where the folder belongs");
  for (const int ordinal : {11, 15, 19}) {
    const TRtcValue result = Ask(ordinal);
    EXPECT_EQ(result.Type(), TRtcValueType::rtc_WideString);
    EXPECT_EQ(result.asString(), "");
  }
}

TEST_F(CommonDirsTest, EvalVariableAnswersWideText) {
  TRtcValue result;
  // The text is expanded as in the tests above, and the answer comes back as a wide string.
  functions.EvalVariable("%HYT_MYMUSIC%song", result);
  EXPECT_EQ(result.Type(), TRtcValueType::rtc_WideString);
  EXPECT_EQ(result.asString(), Home("/Music/song"));
}

}  // namespace
}  // namespace hyfs
