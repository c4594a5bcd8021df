// Tests of the attribute words, path tests, set-attribute functions,
// DeleteFileEx/RenameFileEx, the wire date convention and the safe-copy list.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "platform/PlatformFiles.h"
#include "protocol/HYFSCommon.h"
#include "service/storage/ChangePath.h"
#include "service/storage/DateConvention.h"
#include "service/storage/FilesFMX.h"
#include "service/storage/SafeFilesList.h"
#include "tests/FilesTestSupport.h"

namespace hyfs {
namespace {

using test::TFilesFolder;

// The class name and message of what aCall throws; "" when it throws nothing.
template <typename F>
std::string Thrown(F aCall) {
  // Only Exception is caught. Any other thrown type leaves the lambda and fails the test.
  try {
    aCall();
  } catch (const Exception& e) {
    // The "Class: message" form that the expected texts in the tables use.
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return std::string();
}

// Each row pairs an input with the word MapSearchAttr gives. -1 passes through unchanged. The
// all-bits row is the union of the other words: 0x20000|0x137|0x4000|0x10000|0x800 = 0x34937. So
// inputs that map to 0, such as 0x80 or 0x8, add nothing to it.
TEST(FilesAttributeWords, SearchWords) {
  static const struct {
    int32_t In;
    int64_t Word;
  } kCases[] = {
      {-1, -1},           {0x400, 0x20000}, {0x80, 0},    {0x1FF, 0x137},   {0x8, 0},
      {0x1, 0x1},         {0x2, 0x2},       {0x10, 0x10}, {0x412, 0x20012}, {0x4000, 0x4000},
      {0x10000, 0x10000}, {0x800, 0x800},   {0x40, 0},    {0x200, 0},       {0x7FFFFFFF, 0x34937},
  };
  // The failing input is printed in hex.
  for (const auto& c : kCases) EXPECT_EQ(MapSearchAttr(c.In), c.Word) << std::hex << c.In;
}

// Every mode here maps to a word, and MapToFileAttributes maps that word back to exactly the same
// mode.
TEST(FilesAttributeWords, FileWordsAndTheirInverse) {
  static const struct {
    uint32_t Mode;
    int64_t Word;
  } kCases[] = {
      {S_IFREG | 0644, 0x4B00000},
      {S_IFDIR | 0755, 0x16F00010},
      {S_IFREG, 0},
      {S_IFREG | 0777, 0x1FF00000},
      {S_IFREG | 04000, 0x20000000},
      {S_IFREG | 02000, 0x40000000},
      {S_IFDIR | 01777, 0x9FF00010LL},  // sticky: 2^31 added, never negative
      {S_IFREG | 07777, 0xFFF00000LL},
      {S_IFCHR | 0600, 0x300008},
      {S_IFIFO, 0x80},
      {S_IFBLK, 0x8000},
      {S_IFLNK | 0777, 0x1FF20000},
      {S_IFSOCK, 0x40000},
      {0160000, 0x80000},  // whiteout
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MapFileAttributes(c.Mode), c.Word) << std::oct << c.Mode;
    EXPECT_EQ(MapToFileAttributes(c.Word), c.Mode) << std::hex << c.Word;
    // The word is 64 bits, so a mode whose word reaches bit 31 (the sticky rows) still gives a
    // positive value.
    EXPECT_GE(MapFileAttributes(c.Mode), 0);
  }
  // Bits the word does not define are ignored; no defined bit: a regular file.
  EXPECT_EQ(MapToFileAttributes(0), static_cast<uint32_t>(S_IFREG));
  // Of the four bits given here, only the owner read bit 0400 comes back, on a regular file.
  EXPECT_EQ(MapToFileAttributes(0x1 | 0x2 | 0x100000 | (int64_t{1} << 40)), static_cast<uint32_t>(S_IFREG | 0400));
}

// GetFileAttrs follows the link to the file and GetFolderAttrs accepts a plain file.
// FileAttrsOrZero answers 0 for a missing entry or a dangling link instead of throwing.
TEST(FilesAttributeWords, RealFilesAndFolders) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x", 0644);
  test::MakeFolder(dir / "d", 0755);
  test::MakeLink("f", dir / "lf");
  EXPECT_EQ(GetFileAttrs(dir / "f"), 0x4B00000);
  EXPECT_EQ(GetFileAttrs(dir / "lf"), 0x4B00000);  // links followed
  EXPECT_EQ(GetFolderAttrs(dir / "d"), 0x16F00010);
  EXPECT_EQ(GetFolderAttrs(dir / "f"), 0x4B00000);
  EXPECT_EQ(FileAttrsOrZero(dir / "d"), 0x16F00010);
  test::MakeLink("gone", dir / "dangling");
  EXPECT_EQ(FileAttrsOrZero(dir / "dangling"), 0);
  EXPECT_EQ(FileAttrsOrZero(dir / "missing"), 0);
}

// The rows show the order of the checks. A blank path counts as empty even when it holds tabs or
// newlines. The length is tested before the characters, so a too-long path with a tab reports
// length. Length counts characters, not bytes: 1024 ASCII characters fail, and 1023 pass.
TEST(FilesPathTests, TextTestsInOrder) {
  const std::string longPath = "/" + std::string(1023, 'a');
  std::string longWide = "/";  // 1023 characters in 2046 bytes: not too long
  for (int i = 0; i < 1022; ++i) longWide += "\xC3\xA9";
  static const struct {
    std::string Path;
    std::string Thrown;
  } kCases[] = {
      {"", "EInOutArgumentException: Path is empty"},
      {"   ", "EInOutArgumentException: Path is empty"},
      {" \t\n", "EInOutArgumentException: Path is empty"},
      {"/tmp/a\tb", "EInOutArgumentException: Invalid characters in path"},
      {"/tmp/a\x1f", "EInOutArgumentException: Invalid characters in path"},
      {longPath, "EPathTooLongException: The specified path is too long"},
      {longPath + "\t", "EPathTooLongException: The specified path is too long"},
      {longPath.substr(1), ""},
      {longWide, ""},
      {"/tmp/a b ", ""},
  };
  // The path's size is printed rather than the path, which may be over a thousand characters.
  for (const auto& c : kCases) EXPECT_EQ(Thrown([&] { CheckPathText(c.Path); }), c.Thrown) << c.Path.size();
}

// Links count as what they point to, and a dangling link counts as nothing. A trailing slash on a
// folder name still finds the folder.
TEST(FilesPathTests, ExistingFileAndFolder) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "d");
  test::MakeLink("f", dir / "lf");
  test::MakeLink("d", dir / "ld");
  test::MakeLink("gone", dir / "dangling");
  const std::string kNoFile = "EFileNotFoundException: The specified file was not found";
  const std::string kNoParent = "EDirectoryNotFoundException: The specified path was not found";
  static const struct {
    const char* Name;
    bool File, Folder;
    const char* FileThrown;  // null: kNoFile
  } kCases[] = {
      {"f", true, false, ""},
      {"lf", true, false, ""},
      {"d", false, true, nullptr},
      {"ld", false, true, nullptr},
      {"dangling", false, false, nullptr},
      {"missing", false, false, nullptr},
      {"missing/f", false, false, "parent"},
      {"f/x", false, false, "parent"},
      {"d/", false, true, nullptr},
  };
  for (const auto& c : kCases) {
    const std::string path = dir / c.Name;
    EXPECT_EQ(IsExistingFile(path), c.File) << c.Name;
    EXPECT_EQ(IsExistingFolder(path), c.Folder) << c.Name;
    // Maps the table's marker to the expected text: null gives kNoFile, "parent" gives kNoParent,
    // and any other text is used as given.
    const std::string expected = c.FileThrown == nullptr                 ? kNoFile
                                 : std::string(c.FileThrown) == "parent" ? kNoParent
                                                                         : c.FileThrown;
    EXPECT_EQ(Thrown([&] { CheckExistingFile(path); }), expected) << c.Name;
    // CheckExistingFolder has one answer for any non-folder: file, missing entry or broken parent.
    EXPECT_EQ(Thrown([&] { CheckExistingFolder(path); }), c.Folder ? "" : kNoParent) << c.Name;
  }
  // GetFileAttrs on a folder throws file-not-found. GetFolderAttrs on a missing path throws
  // EPathNotFoundException, a different class from the EDirectoryNotFoundException of
  // CheckExistingFolder.
  EXPECT_EQ(Thrown([&] { GetFileAttrs(dir / "d"); }), kNoFile);
  EXPECT_EQ(Thrown([&] { GetFolderAttrs(dir / "missing"); }),
            "EPathNotFoundException: The specified path was not found");
  // The text checks run before any lookup, so an empty path reports emptiness.
  EXPECT_EQ(Thrown([&] { GetFolderAttrs(""); }), "EInOutArgumentException: Path is empty");
}

// The word's permission bits are not used. Any non-negative word gives 0660 to a file and 0770 to
// a folder, while a negative word leaves both as they were.
TEST(FilesSetAttrs, FixedModesWhateverTheWord) {
  TFilesFolder dir;
  static const struct {
    int64_t Word;
    mode_t FileMode, FolderMode;
  } kCases[] = {
      {-1, 0604, 0705},  // negative: unchanged
      {0, 0660, 0770},
      {0x4B00000, 0660, 0770},
      {0x7FFFFFFFFFFF, 0660, 0770},  // set-ID, sticky and others' bits not applied
  };
  for (const auto& c : kCases) {
    test::WriteFile(dir / "f", "x", 0604);
    // Adds the set-user and set-group ID bits, so the rows show whether the call keeps or clears
    // them.
    ASSERT_EQ(::chmod((dir / "f").c_str(), 06604), 0);
    test::MakeFolder(dir / "d", 0705);
    // Read after the chmod, because the negative row expects exactly this mode to survive.
    const mode_t fileBefore = test::PermissionsOf(dir / "f");
    EXPECT_EQ(SetFileAttrs(dir / "f", c.Word), "");
    EXPECT_EQ(SetFolderAttrs(dir / "d", c.Word), "");
    EXPECT_EQ(test::PermissionsOf(dir / "f"), c.Word < 0 ? fileBefore : c.FileMode) << c.Word;
    EXPECT_EQ(test::PermissionsOf(dir / "d"), c.FolderMode) << c.Word;
    // Both are removed each round so the next row starts from the same modes.
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    ASSERT_EQ(::rmdir((dir / "d").c_str()), 0);
  }
}

// Failed path checks answer their message as text instead of throwing. SetFileAttrs on a folder
// answers file-not-found and leaves the folder's mode alone.
TEST(FilesSetAttrs, PathTestsAndRefusals) {
  TFilesFolder dir;
  test::MakeFolder(dir / "d", 0705);
  EXPECT_EQ(SetFileAttrs(dir / "d", 0), "The specified file was not found");
  EXPECT_EQ(test::PermissionsOf(dir / "d"), 0705u);
  EXPECT_EQ(SetFileAttrs("", 0), "Path is empty");
  EXPECT_EQ(SetFolderAttrs("a\tb", 0), "Invalid characters in path");
  // Once the path tests pass, a mode change the system refuses answers the
  // empty text: a folder that is not there, or entries whose mode the kernel
  // keeps whoever asks (procfs).
  static const struct {
    std::string Path;
    bool Folder;
    mode_t Before;  // 0: no such path
  } kRefused[] = {
      {dir / "missing", true, 0},
      {"/proc/self/status", false, test::PermissionsOf("/proc/self/status")},
      {"/proc/self/fdinfo", true, test::PermissionsOf("/proc/self/fdinfo")},
  };
  for (const auto& c : kRefused) {
    for (const int64_t word : {int64_t{0}, int64_t{-1}, int64_t{0x4B00000}})
      EXPECT_EQ((c.Folder ? SetFolderAttrs : SetFileAttrs)(c.Path, word), "") << c.Path << " " << word;
    if (c.Before != 0) {
      EXPECT_EQ(test::PermissionsOf(c.Path), c.Before) << c.Path;
    }
  }
  // Setting attributes on a missing folder does not create it.
  EXPECT_FALSE(test::Lstat(dir / "missing").has_value());
}

// DeleteFileEx answers the empty text in every row, folder and missing entry included. Only
// whether the entry is gone afterwards differs.
TEST(FilesDeleteFileEx, OnlyExistingNonFolders) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  test::WriteFile(dir / "target", "t");
  test::MakeFolder(dir / "d");
  test::MakeLink("target", dir / "lf");
  test::MakeLink("d", dir / "ld");
  test::MakeLink("gone", dir / "dangling");
  static const struct {
    const char* Name;
    bool Removed;
  } kCases[] = {
      // Links are removed themselves, whatever they point to (or not).
      {"f", true}, {"lf", true}, {"d", false}, {"ld", true}, {"dangling", true}, {"missing", false},
  };
  for (const auto& c : kCases) {
    // Lstat does not follow links, so a dangling link counts as existing before the call.
    const bool existed = test::Lstat(dir / c.Name).has_value();
    EXPECT_EQ(DeleteFileEx(dir / c.Name), "") << c.Name;
    EXPECT_EQ(test::Lstat(dir / c.Name).has_value(), existed && !c.Removed) << c.Name;
  }
  EXPECT_EQ(test::ReadFile(dir / "target"), "t");  // the link went, not its target
  EXPECT_TRUE(test::Lstat(dir / "d").has_value());
}

TEST(FilesDeleteFileEx, RefusalAnswersDeleteFailed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove entries from a read-only folder";
  TFilesFolder dir;
  test::MakeFolder(dir / "ro");
  test::WriteFile(dir / "ro/f", "x");
  // The read-only parent makes the system refuse the unlink.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  EXPECT_EQ(DeleteFileEx(dir / "ro/f"), "Delete failed");
  EXPECT_TRUE(test::ReadFile(dir / "ro/f").has_value());
  // Write permission is restored so TFilesFolder can remove the folder.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
}

// Only a name that is not there counts as deleted; a walk that cannot look
// (too many links, a folder it may not search) answers "Delete failed" and
// leaves the file.
TEST(FilesDeleteFileEx, OnlyAMissingNameCountsAsDeleted) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "real");
  test::WriteFile(dir / "real/f", "x");
  // One link more than a path may lead through, each to the next.
  test::MakeLink("real", dir / ("l" + std::to_string(kMaxChangeLinks)));
  for (int i = kMaxChangeLinks; i > 0; --i) test::MakeLink("l" + std::to_string(i), dir / ("l" + std::to_string(i - 1)));
  // A folder only its owner may search.
  test::MakeFolder(dir / "closed");
  test::WriteFile(dir / "closed/f", "x");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  // Others may search dir itself, so only "closed" stops them.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  static const struct {
    const char* Name;
    bool AsOther;  // as a user that may not search "closed" (needs root)
    const char* Answer;
  } kCases[] = {
      {"missing/f", false, ""},
      {"f/x", false, ""},
      {"real/missing", false, ""},
      {"l0/f", false, "Delete failed"},
      {"closed/f", true, "Delete failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    // A missing parent, a file used as a parent and a missing name in a real folder all count as
    // deleted, with an empty answer.
    if (!c.AsOther) {
      EXPECT_EQ(DeleteFileEx(dir / c.Name), c.Answer);
      continue;
    }
    // Skipped without a message unless running as root, since only root can become another
    // account.
    if (::geteuid() != 0) continue;
    // The answer comes back through a pipe from a child that became nobody.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Extra groups and the group are dropped while still root. The user comes last, because
      // after that no ID can be changed. Exit codes 2 and 3 make the status check below fail.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(2);
      const std::string answer = DeleteFileEx(dir / c.Name);
      ::_exit(::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 3);
    }
    ::close(out[1]);
    char buffer[256];
    // One read is enough for these short answers. A failed read gives -1, which is clamped to an
    // empty text below.
    const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0))), c.Answer);
  }
  // The file stays both behind the over-long link chain and inside the folder the other account
  // could not search.
  EXPECT_TRUE(test::ReadFile(dir / "real/f").has_value());
  EXPECT_TRUE(test::ReadFile(dir / "closed/f").has_value());
}

// Each row renames in a fresh folder holding the same entries. It checks the answer or the thrown
// error, what is at the new name and whether the old name remains. A folder onto a non-empty
// folder throws the file-not-found error. A file onto a folder answers "Rename failed" without
// throwing.
TEST(FilesRenameFileEx, AnswersAndNothingLost) {
  const std::string kNoFile = "EFileNotFoundException: The specified file was not found";
  static const struct {
    const char* What;
    const char* Old;
    const char* New;
    const char* Answer;      // the text, or "throw:<class: message>"
    const char* NewContent;  // content at the new name afterwards; "dir" for a folder
    bool OldRemains;
  } kCases[] = {
      {"file onto file replaces it", "a", "b", "", "A", false},
      {"file onto missing name", "a", "new", "", "A", false},
      {"file onto dangling link replaces the link", "a", "dangling", "", "A", false},
      {"file onto link to file replaces the link", "a", "lb", "", "A", false},
      {"missing old keeps the new file", "missing", "b", "throw", "B", false},
      {"missing parent", "nodir/x", "b", "throw-parent", "B", false},
      {"same name keeps the file", "a", "a", "", "A", true},
      {"folder onto missing name", "d", "nd", "", "dir", false},
      {"folder named with a trailing slash", "d/", "nd/", "", "dir", false},
      {"folder onto file replaces the file", "d", "b", "", "dir", false},
      {"folder onto link to file replaces the link", "d", "lb", "", "dir", false},
      {"folder onto non-empty folder", "d", "full", "throw", "dir", true},
      {"file onto folder", "a", "full", "Rename failed", "dir", true},
  };
  for (const auto& c : kCases) {
    TFilesFolder dir;
    test::WriteFile(dir / "a", "A");
    test::WriteFile(dir / "b", "B");
    test::MakeLink("b", dir / "lb");
    test::MakeLink("gone", dir / "dangling");
    test::MakeFolder(dir / "d");
    test::WriteFile(dir / "d/inner", "I");
    test::MakeFolder(dir / "full");
    test::WriteFile(dir / "full/x", "X");
    std::string answer;
    // answer is only assigned when RenameFileEx returns rather than throws.
    const std::string thrown = Thrown([&] { answer = RenameFileEx(dir / c.Old, dir / c.New); });
    const std::string what(c.Answer);
    if (what == "throw") {
      EXPECT_EQ(thrown, kNoFile) << c.What;
    } else if (what == "throw-parent") {
      EXPECT_EQ(thrown, "EDirectoryNotFoundException: The specified path was not found") << c.What;
    } else {
      EXPECT_EQ(thrown, "") << c.What;
      EXPECT_EQ(answer, what) << c.What;
    }
    if (std::string(c.NewContent) == "dir") {
      EXPECT_TRUE(IsExistingFolder(dir / c.New)) << c.What;
    } else {
      EXPECT_EQ(test::ReadFile(dir / c.New), c.NewContent) << c.What;
    }
    EXPECT_EQ(test::Lstat(dir / c.Old).has_value(), c.OldRemains) << c.What;
    // When folder d was moved, its inner file moved with it.
    if (std::string(c.Old) == "d" && !c.OldRemains) {
      EXPECT_EQ(test::ReadFile(dir / c.New + "/inner"), "I") << c.What;
    }
  }
}

// a and b are two links to one file. The rename answers the empty text and b still holds the
// content.
TEST(FilesRenameFileEx, HardLinksOfOneFileKeepBoth) {
  TFilesFolder dir;
  test::WriteFile(dir / "a", "A");
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(RenameFileEx(dir / "a", dir / "b"), "");
  EXPECT_EQ(test::ReadFile(dir / "b"), "A");
}

// Each row pairs Unix seconds with a wire date, the day count with the time of day as a fraction.
// For example, 43200 s is half a day past 25569.0, giving 25569.5. WireDateToUnixTime accepts only
// dates above 1.0, so the 1.0 and 0.0 rows do not convert back.
TEST(FilesDates, WireDatesOfWholeSeconds) {
  static const struct {
    int64_t Seconds;
    double Date;
  } kCases[] = {
      {0, 25569.0},
      {43200, 25569.5},
      {-86400, 25568.0},
      {-2209075200LL, 1.0},              // 1899-12-31 00:00
      {-2209161600LL, 0.0},              // 1899-12-30 00:00
      {1688205600, 45108.416666666667},  // 2023-07-01 10:00:00
  };
  for (const auto& c : kCases) {
    EXPECT_NEAR(UnixTimeToWireDate(c.Seconds), c.Date, 1e-9) << c.Seconds;
    int64_t back = 12345;
    EXPECT_EQ(WireDateToUnixTime(c.Date, back), c.Date > 1.0) << c.Seconds;
    if (c.Date > 1.0) {
      EXPECT_EQ(back, c.Seconds);
    }
  }
}

// Each row says whether a received value is accepted and which second it gives. Values at or below
// 1.0, NaN, infinity and too-large values are refused. Accepted values round toward the earlier
// second, so 36000.7 s gives 36000 and half a second before 1970 gives -1.
TEST(FilesDates, ReceivedValues) {
  const double kSecond = 1.0 / 86400;
  static const struct {
    double Value;
    bool Given;
    int64_t Seconds;
  } kCases[] = {
      {1.0, false, 0},
      {0.0, false, 0},
      {-5.0, false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {1e300, false, 0},
      {2958466.0, false, 0},                       // year 10000
      {25569.0 + 36000.7 * kSecond, true, 36000},  // the fraction of a second is dropped
      {25569.0 + 36000.999 * kSecond, true, 36000},
      {25569.0 - 0.5 * kSecond, true, -1},  // before 1970: toward the earlier second
      {1.0 + kSecond, true, -2209075199LL},
  };
  for (const auto& c : kCases) {
    int64_t seconds = 777;
    EXPECT_EQ(WireDateToUnixTime(c.Value, seconds), c.Given) << c.Value;
    // A refused value leaves the output at its preset 777.
    EXPECT_EQ(seconds, c.Given ? c.Seconds : 777) << c.Value;
  }
}

// Checks the round trip with a fixed seed. The first 1000 values are -500..499 around 1970, and
// the rest are drawn across the range TryUnixTimeToWireDate accepts.
TEST(FilesDates, EverySecondComesBackExactly) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> seconds(-62135596800LL, 253402300799LL);
  for (int i = 0; i < 200000; ++i) {
    const int64_t s = i < 1000 ? i - 500 : seconds(random);
    double date = 0;
    ASSERT_TRUE(TryUnixTimeToWireDate(s, date)) << s;
    int64_t back = 0;
    // Dates at or below 1.0 are never read back, so these seconds are skipped.
    if (date <= 1.0) continue;
    ASSERT_TRUE(WireDateToUnixTime(date, back)) << s;
    ASSERT_EQ(back, s);
  }
  double date = 5.0;
  EXPECT_FALSE(TryUnixTimeToWireDate(253402300800LL, date));
  EXPECT_FALSE(TryUnixTimeToWireDate(-62135596801LL, date));
  // One second beyond either end is refused, and the output keeps its preset value.
  EXPECT_EQ(date, 5.0);
}

// ReadWireDates follows the link, and the 0.7 s in the modification time does not appear in Mod.
// Create is the birth time where the platform gives one, and otherwise the unknown value passed
// in. A missing file gives 0.0 for all three.
TEST(FilesDates, ReadWireDatesFollowsLinksAndTellsUnknown) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  test::SetTimes(dir / "f", {1688205600, 700000000}, {1600000000, 0});
  test::MakeLink("f", dir / "lf");
  const TWireDates dates = ReadWireDates(dir / "lf", kWireDateUnknownRead);
  EXPECT_EQ(dates.Mod, UnixTimeToWireDate(1688205600));
  EXPECT_EQ(dates.Access, UnixTimeToWireDate(1600000000));
  TPlatformStat st;
  ASSERT_TRUE(PlatformStat(dir / "f", true, st));
  EXPECT_EQ(dates.Create, st.HasBirthTime ? UnixTimeToWireDate(st.BirthTime) : kWireDateUnknownRead);
  const TWireDates missing = ReadWireDates(dir / "missing", kWireDateUnknownRead);
  EXPECT_EQ(missing.Mod, 0.0);
  EXPECT_EQ(missing.Create, 0.0);
  EXPECT_EQ(missing.Access, 0.0);
}

// The right kind of entry sets both times, dropping the 0.7 s. The wrong kind, a missing entry or
// a missing parent gives the same error mask and the same message in all three error fields.
TEST(FilesSetDates, StepsAndTheirBits) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "d");
  const double kMod = UnixTimeToWireDate(1688205600) + 0.7 / 86400;  // 0.7 s dropped
  const double kAccess = UnixTimeToWireDate(1600000000);
  static const struct {
    const char* Name;
    bool Folder;
    int32_t Errors;
    const char* Message;  // of every failed step
  } kCases[] = {
      {"f", false, 0, ""},
      {"missing", false, 112, "The specified file was not found"},
      {"d", false, 112, "The specified file was not found"},
      {"nodir/f", false, 112, "The specified path was not found"},
      {"d", true, 0, ""},
      {"f", true, 112, "The specified path was not found"},
  };
  for (const auto& c : kCases) {
    const std::string path = dir / c.Name;
    // Both entries go back to 1000 and 2000 so each row starts alike.
    test::SetTimes(dir / "f", {1000, 0}, {2000, 0});
    test::SetTimes(dir / "d", {1000, 0}, {2000, 0});
    TPlatformStat st;
    const double create = UnixTimeToWireDate(86400);  // never a birth time here
    TIOResultDetails details;
    details.Init();
    // The creation date is left as it is, whether or not it differs.
    (c.Folder ? SetFolderDates : SetFileDates)(path, details, kMod, create, kAccess);
    EXPECT_EQ(details.ErrorsMask, c.Errors) << c.Name;
    if (c.Errors != 0) {
      EXPECT_EQ(details.DateModifiedError, c.Message) << c.Name;
      EXPECT_EQ(details.DateCreatedError, c.Message) << c.Name;
      EXPECT_EQ(details.DateAccessedError, c.Message) << c.Name;
    } else {
      ASSERT_TRUE(PlatformStat(path, true, st));
      EXPECT_EQ(st.ModTime, 1688205600) << c.Name;
      EXPECT_EQ(st.AccessTime, 1600000000) << c.Name;
    }
  }
}

// Each row sets or skips each stamp and checks the result. A stamp at or below 1.0 leaves that
// time alone without an error, as mod 1.0 keeping 1000 shows. The creation date never changes
// anything or reports anything, and neither does the birth time. An over-large modification date
// sets kDateModifiedError.
TEST(FilesSetDates, EachStampAloneAndUnknownValues) {
  TFilesFolder dir;
  test::WriteFile(dir / "f", "x");
  static const struct {
    double Mod, Create, Access;
    int64_t ModAfter, AccessAfter;
    int32_t Errors;
  } kCases[] = {
      {UnixTimeToWireDate(5000), 1.0, 0.0, 5000, 2000, 0},
      {1.0, 0.5, UnixTimeToWireDate(6000), 1000, 6000, 0},
      {1.0, 1.0, 1.0, 1000, 2000, 0},
      // A creation date alone: no bit, no time stamp changed, whatever it is.
      {1.0, UnixTimeToWireDate(7000), -3.0, 1000, 2000, 0},
      {1.0, 1e300, 1.0, 1000, 2000, 0},
      {1e300, 1.0, 1.0, 1000, 2000, TIOResultDetails::kDateModifiedError},
  };
  for (const auto& c : kCases) {
    test::SetTimes(dir / "f", {1000, 0}, {2000, 0});
    TPlatformStat before;
    ASSERT_TRUE(PlatformStat(dir / "f", true, before));
    TIOResultDetails details;
    details.Init();
    SetFileDates(dir / "f", details, c.Mod, c.Create, c.Access);
    EXPECT_EQ(details.ErrorsMask, c.Errors) << c.Mod;
    EXPECT_EQ(details.DateCreatedError, "") << c.Mod;
    TPlatformStat st;
    ASSERT_TRUE(PlatformStat(dir / "f", true, st));
    EXPECT_EQ(st.ModTime, c.ModAfter) << c.Mod;
    EXPECT_EQ(st.AccessTime, c.AccessAfter) << c.Mod;
    // Compared with the stat taken before the call, since birth time support depends on the
    // platform.
    EXPECT_EQ(st.HasBirthTime, before.HasBirthTime) << c.Mod;
    EXPECT_EQ(st.BirthTime, before.BirthTime) << c.Mod;
  }
}

// Runs aCall in a child process that has given up root for the "nobody"
// account, and answers what it wrote to its pipe. Only as root.
template <typename F>
std::string AsAnotherUser(F aCall) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string answer = "could not give up root";
    // aCall runs only if dropping root took effect. Otherwise the fixed answer is written instead.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() != 0) answer = aCall();
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// As an account that owns neither entry, the times stay as they were, yet both error masks are 0.
// The missing file's non-zero mask shows the same steps did run and report there.
TEST(FilesSetDates, ATimeChangeTheSystemRefusesIsNotReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an account that does not own the file";
  TFilesFolder dir;
  // Others may search dir, so the other account can reach the entries but not change them.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // the other account may look, not change
  test::WriteFile(dir / "f", "x", 0644);
  test::MakeFolder(dir / "d", 0755);
  test::SetTimes(dir / "f", {1000, 0}, {2000, 0});
  test::SetTimes(dir / "d", {1000, 0}, {2000, 0});
  const double kDate = UnixTimeToWireDate(1688205600);
  const std::string answer = AsAnotherUser([&] {
    TIOResultDetails file;
    file.Init();
    SetFileDates(dir / "f", file, kDate, kDate, kDate);
    TIOResultDetails folder;
    folder.Init();
    SetFolderDates(dir / "d", folder, kDate, kDate, kDate);
    // What a missing file gives, to show that the steps did run.
    TIOResultDetails missing;
    missing.Init();
    SetFileDates(dir / "missing", missing, kDate, 1.0, 1.0);
    return std::to_string(file.ErrorsMask) + " " + std::to_string(folder.ErrorsMask) + " " +
           std::to_string(missing.ErrorsMask);
  });
  EXPECT_EQ(answer, "0 0 32");
  for (const char* name : {"f", "d"}) {
    TPlatformStat st;
    ASSERT_TRUE(PlatformStat(dir / name, true, st));
    EXPECT_EQ(st.ModTime, 1000) << name;  // refused indeed
    EXPECT_EQ(st.AccessTime, 2000) << name;
  }
}

// Removal compares names exactly, so "upload.tmp" does not match "Upload.tmp", yet still answers
// true. Removing name takes out both of its duplicate entries at once.
TEST(FilesSafeList, RemoveComparesExactly) {
  TFilesFolder dir;
  const std::string name = dir / "Upload.tmp";
  ASSERT_TRUE(AddSafeFile(name));
  ASSERT_TRUE(AddSafeFile(name));
  ASSERT_TRUE(AddSafeFile(dir / "other"));
  EXPECT_TRUE(RemoveSafeFile(dir / "upload.tmp"));
  EXPECT_EQ(SafeFilesSnapshot(), (std::vector<std::string>{name, name, dir / "other"}));
  EXPECT_TRUE(RemoveSafeFile(name));
  EXPECT_EQ(SafeFilesSnapshot(), (std::vector<std::string>{dir / "other"}));
  EXPECT_TRUE(RemoveSafeFile(dir / "other"));
  EXPECT_TRUE(SafeFilesSnapshot().empty());
}

// DeleteSafeFiles(false) deletes listed files, passes over missing names and folders, then empties
// the list and keeps it usable. With true it also releases the list, after which adding and
// removing answer false and a second call does nothing.
TEST(FilesSafeList, DeleteSafeFilesDeletesAndKeepsOrFreesTheList) {
  TFilesFolder dir;
  test::WriteFile(dir / "a", "x");
  test::MakeFolder(dir / "d");
  ASSERT_TRUE(AddSafeFile(dir / "a"));
  ASSERT_TRUE(AddSafeFile(dir / "gone"));
  ASSERT_TRUE(AddSafeFile(dir / "d"));
  DeleteSafeFiles(false);
  EXPECT_FALSE(test::Lstat(dir / "a").has_value());
  EXPECT_TRUE(IsExistingFolder(dir / "d"));  // DeleteFileEx leaves folders alone
  EXPECT_TRUE(SafeFilesSnapshot().empty());
  EXPECT_TRUE(AddSafeFile(dir / "a"));
  EXPECT_TRUE(RemoveSafeFile(dir / "a"));

  // Releasing the list is for good, so it runs in a child process.
  test::WriteFile(dir / "b", "x");
  // Releasing is permanent for the process, so it runs in a child that exits with 0 only if every
  // check held.
  EXPECT_EXIT(
      {
        const bool added = AddSafeFile(dir / "b");
        DeleteSafeFiles(true);
        const bool gone = !test::Lstat(dir / "b").has_value();
        const bool refused = !AddSafeFile(dir / "c") && !RemoveSafeFile(dir / "c");
        DeleteSafeFiles(true);  // no list: nothing happens
        std::_Exit(added && gone && refused && SafeFilesSnapshot().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hyfs
