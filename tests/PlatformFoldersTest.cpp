/*
 * Tests the platform folder helpers against a sandboxed home: reading one key out of a
 * user-dirs.dirs text, finding or making the standard folders with their modes, following XDG
 * variables and the user database, and probing whether a folder's file system tells letter case
 * apart. Each test builds its own TFolderSandbox, whose Home and Root give the folders the
 * expected paths are built from, and changes variables through its Set. Failing calls report
 * through an optional errno out-parameter.
 */
#include "platform/PlatformFolders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/FolderSandbox.h"

namespace hyfs {
namespace {

using test::IsFolder;
using test::ModeOf;
using test::TFolderSandbox;
using test::TScopedUmask;
using test::WriteBytes;

// Each case parses Config for Key with "/h" as the home, and an empty Expected means no entry is
// found. A leading "$HOME" is replaced only when "/" or the closing quote follows it, and a
// trailing "/" is dropped. Backslash escapes of a quote or a dollar sign are undone. When the key
// occurs twice, the last line that parses wins, and a later line that does not parse leaves the
// earlier one in place.
TEST(PlatformFoldersTest, ParseUserDirsEntry) {
  static const struct {
    const char* Config;
    const char* Key;
    const char* Expected;
  } kCases[] = {
      {"XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", "XDG_MUSIC_DIR", "/h/Tunes"},
      {"XDG_MUSIC_DIR=\"/srv/music/\"\n", "XDG_MUSIC_DIR", "/srv/music"},
      {"XDG_MUSIC_DIR=\"$HOME\"\n", "XDG_MUSIC_DIR", "/h"},
      {"  XDG_MUSIC_DIR=\"$HOME/A\"", "XDG_MUSIC_DIR", "/h/A"},  // indented, no final line feed
      {"# XDG_MUSIC_DIR=\"$HOME/A\"\n", "XDG_MUSIC_DIR", ""},
      {"XDG_MUSIC_DIR=\"Music\"\n", "XDG_MUSIC_DIR", ""},     // relative: means nothing
      {"XDG_MUSIC_DIR=\"$HOMEX/A\"\n", "XDG_MUSIC_DIR", ""},  // not $HOME
      {"XDG_MUSIC_DIR=$HOME/A\n", "XDG_MUSIC_DIR", ""},       // unquoted
      {"XDG_MUSIC_DIR=\"$HOME/A\n", "XDG_MUSIC_DIR", ""},     // unclosed
      {"XDG_MUSIC_DIRS=\"$HOME/A\"\n", "XDG_MUSIC_DIR", ""},  // another key
      {"XDG_VIDEOS_DIR=\"$HOME/V\"\n", "XDG_MUSIC_DIR", ""},
      {"XDG_MUSIC_DIR=\"$HOME/My \\\"Q\\\" \\$x\"\n", "XDG_MUSIC_DIR", "/h/My \"Q\" $x"},
      {"XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"$HOME/B\"\n", "XDG_MUSIC_DIR", "/h/B"},
      {"XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"B\"\n", "XDG_MUSIC_DIR", "/h/A"},
      {"", "XDG_MUSIC_DIR", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Config);
    EXPECT_EQ(ParseUserDirsEntry(c.Config, c.Key, "/h"), c.Expected);
  }
}

// Each folder must not exist beforehand and is made when asked for. The two data folders under the
// home's hidden paths get 0700 and the rest get 0755.
TEST(PlatformFoldersTest, StandardFoldersAreMadeUnderTheHome) {
  static const struct {
    EStandardFolder Folder;
    const char* Relative;
    int Mode;
  } kCases[] = {
      {EStandardFolder::Documents, "/Documents", 0755}, {EStandardFolder::Library, "/.local/share", 0700},
      {EStandardFolder::Caches, "/.cache", 0700},       {EStandardFolder::Public, "/Public", 0755},
      {EStandardFolder::Pictures, "/Pictures", 0755},   {EStandardFolder::Music, "/Music", 0755},
      {EStandardFolder::Movies, "/Videos", 0755},       {EStandardFolder::Downloads, "/Downloads", 0755},
  };
  TFolderSandbox sandbox;
  // Fixing the umask keeps the compared modes independent of the one the test process starts with.
  TScopedUmask umask(022);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Relative);
    const std::string expected = sandbox.Home() + c.Relative;
    ASSERT_FALSE(IsFolder(expected));
    std::string path;
    ASSERT_TRUE(PlatformStandardFolder(c.Folder, path));
    EXPECT_EQ(path, expected);
    EXPECT_TRUE(IsFolder(expected));
    EXPECT_EQ(ModeOf(expected), c.Mode);
    // Asking again finds the folder that is there.
    ASSERT_TRUE(PlatformStandardFolder(c.Folder, path));
    EXPECT_EQ(path, expected);
  }
}

TEST(PlatformFoldersTest, UserDirsAndBaseVariablesAreFollowed) {
  TFolderSandbox sandbox;
  const std::string config = sandbox.Root() + "/config";
  std::filesystem::create_directories(config);
  WriteBytes(config + "/user-dirs.dirs", "# written by hand\nXDG_MUSIC_DIR=\"$HOME/Sound/Tunes\"\nXDG_DOWNLOAD_DIR=\"" +
                                             sandbox.Root() + "/dl/\"\n");
  sandbox.Set("XDG_CONFIG_HOME", config.c_str());
  const std::string data = sandbox.Root() + "/data";
  sandbox.Set("XDG_DATA_HOME", data.c_str());
  sandbox.Set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored

  // user-dirs.dirs is read from XDG_CONFIG_HOME. Music's $HOME path expands to the sandbox home
  // (Root() + "/home", as the expected paths show), and the nested Sound/Tunes is made. Downloads'
  // absolute path loses its trailing "/", and Pictures falls back to its default. Library follows
  // the absolute XDG_DATA_HOME, while Caches ignores the relative XDG_CACHE_HOME.
  static const struct {
    EStandardFolder Folder;
    const char* UnderRoot;  // expected path below the sandbox root
  } kCases[] = {
      {EStandardFolder::Music, "/home/Sound/Tunes"}, {EStandardFolder::Downloads, "/dl"},
      {EStandardFolder::Pictures, "/home/Pictures"},  // not in the file: its default
      {EStandardFolder::Library, "/data"},           {EStandardFolder::Caches, "/home/.cache"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.UnderRoot);
    std::string path;
    ASSERT_TRUE(PlatformStandardFolder(c.Folder, path));
    EXPECT_EQ(path, sandbox.Root() + c.UnderRoot);
    EXPECT_TRUE(IsFolder(path));
  }
}

// A plain file at the folder's place makes creation fail with ENOTDIR, and the out path keeps its
// earlier text. A relative HOME fails with EINVAL, and nothing is made relative to the working
// folder.
TEST(PlatformFoldersTest, FolderThatCannotBeMadeFails) {
  TFolderSandbox sandbox;
  WriteBytes(sandbox.Home() + "/Music", "a file where the folder belongs");
  std::string path = "unchanged";
  int error = 0;
  EXPECT_FALSE(PlatformStandardFolder(EStandardFolder::Music, path, &error));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_EQ(path, "unchanged");

  sandbox.Set("HOME", "relative/home");
  EXPECT_FALSE(PlatformStandardFolder(EStandardFolder::Documents, path, &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(IsFolder("relative"));
}

// With HOME set, the home is the sandbox's. With HOME given as null and as empty, the effective
// user's entry in the password database gives it.
TEST(PlatformFoldersTest, HomeComesFromTheUserDatabaseWithoutHOME) {
  TFolderSandbox sandbox;
  std::string home;
  ASSERT_TRUE(PlatformHomeFolder(home));
  EXPECT_EQ(home, sandbox.Home());

  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    sandbox.Set("HOME", value);
    ASSERT_TRUE(PlatformHomeFolder(home));
    EXPECT_EQ(home, entry->pw_dir);
  }
}

// The file system under the temporary folder, asked directly.
bool TellsCaseApart(const std::string& aFolder) {
  // Writes a lower-case name and asks stat for its upper-case spelling. When stat fails, the two
  // names are different files, so the file system is case sensitive. The probe file is removed
  // afterwards so the folder stays empty.
  WriteBytes(aFolder + "/casecheck", "x");
  struct stat status;
  const bool sensitive = ::stat((aFolder + "/CASECHECK").c_str(), &status) != 0;
  ::unlink((aFolder + "/casecheck").c_str());
  return sensitive;
}

TEST(PlatformFoldersTest, CaseProbeDescribesTheFileSystemAndLeavesNothing) {
  TFolderSandbox sandbox;
  // Starting from the opposite answer proves the call writes its result rather than leaving the
  // variable as it was.
  bool sensitive = !TellsCaseApart(sandbox.Home());
  ASSERT_TRUE(PlatformCaseSensitive(sandbox.Home(), sensitive));
  EXPECT_EQ(sensitive, TellsCaseApart(sandbox.Home()));
  // Whatever probe file PlatformCaseSensitive makes must be gone once it returns.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.Home()));

  // A folder written with a trailing "/" is the same folder.
  ASSERT_TRUE(PlatformCaseSensitive(sandbox.Home() + "/", sensitive));
  EXPECT_EQ(sensitive, TellsCaseApart(sandbox.Home()));
}

TEST(PlatformFoldersTest, CaseProbeFailsWhereNoFileCanBeMade) {
  TFolderSandbox sandbox;
  bool sensitive = false;
  int error = 0;
  // A missing folder reports ENOENT. An empty or relative folder is refused with EINVAL, and after
  // every one of these failures the result variable still holds false.
  EXPECT_FALSE(PlatformCaseSensitive(sandbox.Root() + "/missing", sensitive, &error));
  EXPECT_EQ(error, ENOENT);
  // Neither in the root folder nor in the working folder.
  for (const char* folder : {"", "relative"}) {
    SCOPED_TRACE(folder);
    error = 0;
    EXPECT_FALSE(PlatformCaseSensitive(folder, sensitive, &error));
    EXPECT_EQ(error, EINVAL);
  }
  EXPECT_FALSE(sensitive);
}

}  // namespace
}  // namespace hyfs
