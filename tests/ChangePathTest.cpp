// Tests of ResolveChangePath: which links a change may follow (owned by root
// or by the owner of what they resolve to), where the walk ends (folder and
// last name), and the walk's limits: loops, dangling links, ".." after a
// link, long chains.
//
// Links and files of another user are made as root and handed over with
// lchown, so these tests need root (as CI runs them); they skip otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "protocol/HYFSCommon.h"
#include "service/storage/ChangePath.h"
#include "service/storage/DateConvention.h"
#include "service/storage/FileStreams.h"
#include "service/storage/FilesFMX.h"
#include "tests/FilesTestSupport.h"

namespace hyfs {
namespace {

using test::TFilesFolder;

constexpr uid_t kUser = 12345;

void Own(const std::string& aPath, uid_t aOwner) {
  if (::lchown(aPath.c_str(), aOwner, aOwner) != 0) throw std::runtime_error("cannot chown " + aPath);
}

void UserLink(const std::string& aTarget, const std::string& aLink) {
  test::MakeLink(aTarget, aLink);
  Own(aLink, kUser);
}

// A root folder with a root-only file and folder, and a folder of kUser's in
// it with the user's own file, links to both owners' things, and chains.
class ChangePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another owner";
    test::WriteFile(FDir / "root-file", "root", 0600);
    test::MakeFolder(FDir / "root-folder", 0700);
    test::WriteFile(FDir / "root-folder/secret", "secret", 0600);
    test::MakeFolder(FDir / "user", 0755);
    Own(FDir / "user", kUser);
    test::WriteFile(FDir / "user/own-file", "own");
    Own(FDir / "user/own-file", kUser);
    test::MakeFolder(FDir / "user/sub");
    Own(FDir / "user/sub", kUser);

    UserLink("../root-file", FDir / "user/to-root-file");
    UserLink("/" + Rel("root-folder"), FDir / "user/to-root-folder");
    UserLink("own-file", FDir / "user/to-own-file");
    UserLink("sub", FDir / "user/to-sub");
    UserLink("sub/..", FDir / "user/up");
    UserLink("missing", FDir / "user/dangling");
    UserLink("../new-root-file", FDir / "user/dangling-in-root");
    UserLink("loop-b", FDir / "user/loop-a");
    UserLink("loop-a", FDir / "user/loop-b");
    UserLink("self", FDir / "user/self");
    UserLink("root-link", FDir / "user/via-root-link");
    UserLink("to-root-folder/secret", FDir / "user/deep");
    UserLink("own-file/x", FDir / "user/through-file");
    // Root's own links are followed wherever they point.
    test::MakeLink("../root-file", FDir / "user/root-link");
    test::MakeLink("/" + Rel("root-folder"), FDir / "user/root-folder-link");
    // A chain of kMaxChangeLinks links of the user's ends at its file; one
    // more link makes it too long.
    for (int i = 0; i < kMaxChangeLinks; ++i) {
      const std::string next = i + 1 < kMaxChangeLinks ? "c" + std::to_string(i + 1) : "own-file";
      UserLink(next, FDir / ("user/c" + std::to_string(i)));
    }
    UserLink("c0", FDir / "user/too-long");
  }

  // aPath without the leading "/" (the folder's path is absolute).
  std::string Rel(const std::string& aName) const { return (FDir / aName).substr(1); }

  TFilesFolder FDir;
};

TEST_F(ChangePathTest, LinksFollowedOnlyForRootOrTheTargetsOwner) {
  static const struct {
    const char* Path;  // below the test's folder
    ELastName Last;
    int Error;
    const char* Refused;  // the refused link, below the test's folder
    const char* Place;    // Path() of the answer, below the test's folder
  } kCases[] = {
      // Plain names, and links as the last name left as entries.
      {"user/own-file", ELastName::lnFollow, 0, "", "user/own-file"},
      {"user/new", ELastName::lnFollow, 0, "", "user/new"},
      {"user/to-root-file", ELastName::lnEntry, 0, "", "user/to-root-file"},
      {"user/self", ELastName::lnEntry, 0, "", "user/self"},
      // A link as the last name, followed.
      {"user/to-root-file", ELastName::lnFollow, EACCES, "user/to-root-file", ""},
      {"user/to-own-file", ELastName::lnFollow, 0, "", "user/own-file"},
      {"user/root-link", ELastName::lnFollow, 0, "", "root-file"},
      {"user/via-root-link", ELastName::lnFollow, EACCES, "user/via-root-link", ""},
      // A dangling link: its owner against the folder the name would be in.
      {"user/dangling", ELastName::lnFollow, 0, "", "user/missing"},
      {"user/dangling-in-root", ELastName::lnFollow, EACCES, "user/dangling-in-root", ""},
      // Links on the way, for every kind of change.
      {"user/to-root-folder/secret", ELastName::lnEntry, EACCES, "user/to-root-folder", ""},
      {"user/to-root-folder/secret", ELastName::lnFollow, EACCES, "user/to-root-folder", ""},
      {"user/to-root-folder/new", ELastName::lnFollow, EACCES, "user/to-root-folder", ""},
      {"user/root-folder-link/secret", ELastName::lnEntry, 0, "", "root-folder/secret"},
      {"user/to-sub/x", ELastName::lnEntry, 0, "", "user/sub/x"},
      {"user/deep", ELastName::lnFollow, EACCES, "user/to-root-folder", ""},
      {"user/deep", ELastName::lnEntry, 0, "", "user/deep"},
      // ".." goes up from where a link led, and from the folder itself.
      {"user/up/own-file", ELastName::lnFollow, 0, "", "user/own-file"},
      {"user/to-sub/../own-file", ELastName::lnEntry, 0, "", "user/own-file"},
      {"user/to-root-folder/../root-file", ELastName::lnEntry, EACCES, "user/to-root-folder", ""},
      {"user/sub/../../root-file", ELastName::lnFollow, 0, "", "root-file"},
      {"user/sub/..", ELastName::lnEntry, 0, "", "user"},
      {"user/to-sub/", ELastName::lnEntry, 0, "", "user/sub"},
      // Loops, chains and wrong kinds.
      {"user/loop-a", ELastName::lnFollow, ELOOP, "", ""},
      {"user/self", ELastName::lnFollow, ELOOP, "", ""},
      {"user/loop-a/x", ELastName::lnEntry, ELOOP, "", ""},
      {"user/c0", ELastName::lnFollow, 0, "", "user/own-file"},
      {"user/too-long", ELastName::lnFollow, ELOOP, "", ""},
      {"user/through-file", ELastName::lnFollow, ENOTDIR, "", ""},
      {"user/own-file/x", ELastName::lnEntry, ENOTDIR, "", ""},
      {"user/dangling/x", ELastName::lnEntry, ENOENT, "", ""},
      {"user/no-folder/x", ELastName::lnFollow, ENOENT, "", ""},
  };
  for (const auto& c : kCases) {
    const std::string path = FDir / c.Path;
    SCOPED_TRACE(std::string(c.Path) + (c.Last == ELastName::lnFollow ? " (followed)" : " (entry)"));
    const TChangePath place = ResolveChangePath(path, c.Last);
    EXPECT_EQ(place.Error(), c.Error);
    EXPECT_EQ(place.Ok(), c.Error == 0);
    const std::string refused = *c.Refused ? FDir / c.Refused : "";
    EXPECT_EQ(place.RefusedLink(), refused);
    if (*c.Refused) {
      EXPECT_EQ(place.Reason(),
                "The symbolic link \"" + refused + "\" is not owned by root or by the owner of its target");
    }
    if (!place.Ok()) continue;
    EXPECT_EQ(place.Path(), FDir / c.Place);
    // The descriptor is the folder the path says: the same entry is there.
    struct stat viaFolder;
    struct stat viaPath;
    const bool there = ::fstatat(place.Folder(), place.Name().c_str(), &viaFolder, AT_SYMLINK_NOFOLLOW) == 0;
    EXPECT_EQ(there, ::lstat(place.Path().c_str(), &viaPath) == 0);
    if (there) {
      EXPECT_EQ(viaFolder.st_ino, viaPath.st_ino);
      EXPECT_EQ(viaFolder.st_dev, viaPath.st_dev);
    }
  }
}

// The folder is held open: a link planted on the path after the walk
// changes nothing for the change that follows.
TEST_F(ChangePathTest, TheWalkedFolderStaysWhateverHappensToThePath) {
  const TChangePath place = ResolveChangePath(FDir / "user/sub/file", ELastName::lnFollow);
  ASSERT_TRUE(place.Ok()) << place.Reason();
  ASSERT_EQ(::rename((FDir / "user/sub").c_str(), (FDir / "user/moved").c_str()), 0);
  UserLink("/" + Rel("root-folder"), FDir / "user/sub");
  const int fd = ::openat(place.Folder(), place.Name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(test::Lstat(FDir / "user/moved/file").has_value());
  EXPECT_FALSE(test::Lstat(FDir / "root-folder/file").has_value());
}

TEST(ChangePathPlain, RootAndRelativePaths) {
  const TChangePath root = ResolveChangePath("/", ELastName::lnFollow);
  ASSERT_TRUE(root.Ok());
  EXPECT_EQ(root.Path(), "/");
  EXPECT_EQ(root.Name(), ".");
  const TChangePath up = ResolveChangePath("/../..//tmp", ELastName::lnEntry);
  ASSERT_TRUE(up.Ok());
  EXPECT_EQ(up.Path(), "/tmp");
  const TChangePath relative = ResolveChangePath("a/../b", ELastName::lnEntry);
  EXPECT_EQ(relative.Error(), ENOENT);  // no "a" in the working folder
  const TChangePath empty = ResolveChangePath("", ELastName::lnEntry);
  EXPECT_EQ(empty.Error(), ENOENT);
  EXPECT_EQ(empty.Reason(), "No such file or directory");
  const TChangePath nul = ResolveChangePath(std::string("/tmp/a\0b", 8), ELastName::lnEntry);
  EXPECT_EQ(nul.Error(), ENOENT);
}

// What a change may alter of a file: bytes, mode, owner, dates, identity.
struct TFileState {
  std::string Bytes;
  mode_t Mode = 0;
  uid_t Owner = 0;
  time_t Modified = 0;
  ino_t Inode = 0;
  friend bool operator==(const TFileState&, const TFileState&) = default;
};

std::ostream& operator<<(std::ostream& aOut, const TFileState& aState) {
  return aOut << "\"" << aState.Bytes << "\" mode " << std::oct << aState.Mode << std::dec << " owner " << aState.Owner
              << " modified " << aState.Modified << " inode " << aState.Inode;
}

TFileState StateOf(const std::string& aPath) {
  TFileState state;
  struct stat status;
  if (::lstat(aPath.c_str(), &status) != 0) return state;
  if (S_ISREG(status.st_mode)) state.Bytes = test::ReadFile(aPath).value_or("");
  state.Mode = status.st_mode;
  state.Owner = status.st_uid;
  state.Modified = status.st_mtime;
  state.Inode = status.st_ino;
  return state;
}

// Every change of the storage layer, each answering its error text ("" when
// it went through). "%p" in Message stands for the path, "%s" for the
// renamed file.
struct TChange {
  const char* What;
  const char* Message;
  std::function<std::string(const std::string& aPath, const std::string& aSource)> Run;
};

std::string Caught(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const Exception& e) {
    return e.Message();
  }
  return std::string();
}

std::string DateErrors(const std::string& aPath, bool aFolder) {
  TIOResultDetails details;
  details.Init();
  const double date = UnixTimeToWireDate(1600000000);
  (aFolder ? SetFolderDates : SetFileDates)(aPath, details, date, 0, date);
  if (details.ErrorsMask == 0) return std::string();
  EXPECT_EQ(details.ErrorsMask, TIOResultDetails::kDateModifiedError | TIOResultDetails::kDateAccessedError);
  EXPECT_EQ(details.DateAccessedError, details.DateModifiedError);
  return details.DateModifiedError;
}

const TChange kChanges[] = {
    {"create", "Cannot create file \"%p\".",
     [](auto& p, auto&) { return Caught([&] { TFileStream(p, TFileStream::fmCreate).WriteBuffer("new", 3); }); }},
    {"write", "Cannot open file \"%p\".",
     [](auto& p, auto&) { return Caught([&] { TFileStream(p, TFileStream::fmReadWrite).WriteBuffer("new", 3); }); }},
    {"replace", "Cannot create file \"%p\".",
     [](auto& p, auto&) {
       return Caught([&] {
         TReplacementFile file(p);
         file.File().WriteBuffer("new", 3);
         file.Commit();
       });
     }},
    {"set attributes", "Cannot set the attributes of \"%p\".", [](auto& p, auto&) { return SetFileAttrs(p, 0); }},
    {"set folder attributes", "Cannot set the attributes of \"%p\".",
     [](auto& p, auto&) { return SetFolderAttrs(p, 0); }},
    {"set dates", "Cannot set the dates of \"%p\".", [](auto& p, auto&) { return DateErrors(p, false); }},
    {"delete", "Cannot delete file \"%p\".", [](auto& p, auto&) { return DeleteFileEx(p); }},
    {"rename onto", "Cannot rename \"%s\" to \"%p\".", [](auto& p, auto& s) { return RenameFileEx(s, p); }},
    {"rename from", "Cannot rename \"%p\" to \"%s\".", [](auto& p, auto& s) { return RenameFileEx(p, s); }},
};

std::string Expand(std::string aText, const std::string& aPath, const std::string& aSource) {
  for (size_t at; (at = aText.find("%p")) != std::string::npos;) aText.replace(at, 2, aPath);
  for (size_t at; (at = aText.find("%s")) != std::string::npos;) aText.replace(at, 2, aSource);
  return aText;
}

// Through a link of the user's to root's file or folder, no change goes:
// each answers its message naming the link, and root's file stays as it was
// in every respect. A link as the last name that the change acts on itself
// (delete, rename) is the exception: the link goes, the file stays.
TEST_F(ChangePathTest, NoChangeThroughAnotherOwnersLink) {
  static const struct {
    const char* Path;
    const char* Link;    // the refused link
    const char* Victim;  // root's file behind it
  } kPaths[] = {
      {"user/to-root-file", "user/to-root-file", "root-file"},
      {"user/to-root-folder/secret", "user/to-root-folder", "root-folder/secret"},
      {"user/deep", "user/to-root-folder", "root-folder/secret"},
  };
  for (const auto& where : kPaths) {
    for (const TChange& change : kChanges) {
      SCOPED_TRACE(std::string(change.What) + " " + where.Path);
      const bool entry = std::string(change.What).rfind("delete", 0) == 0 ||
                         std::string(change.What).rfind("rename", 0) == 0;
      const bool linkItself = entry && std::string(where.Path) != "user/to-root-folder/secret";
      const std::string path = FDir / where.Path;
      const std::string source = FDir / "user/source";
      test::WriteFile(source, "source");
      const TFileState before = StateOf(FDir / where.Victim);
      const std::string message = change.Run(path, source);
      if (linkItself) {
        EXPECT_EQ(message, "");
      } else {
        EXPECT_EQ(message, Expand(change.Message, path, source) + " The symbolic link \"" + (FDir / where.Link) +
                               "\" is not owned by root or by the owner of its target");
      }
      EXPECT_EQ(StateOf(FDir / where.Victim), before);
      EXPECT_EQ(test::ReadFile(FDir / "root-folder/secret"), "secret");
      // Put back what a change of the link itself took away.
      (void)::unlink((FDir / "user/source").c_str());
      if (linkItself) {
        (void)::unlink(path.c_str());
        UserLink(where.Path == std::string("user/deep") ? "to-root-folder/secret" : "../root-file", path);
      }
    }
  }
  // A folder's mode and dates, through a link to it.
  const std::string folder = FDir / "user/to-root-folder";
  const std::string refused = "The symbolic link \"" + folder + "\" is not owned by root or by the owner of its target";
  const TFileState before = StateOf(FDir / "root-folder");
  EXPECT_EQ(SetFolderAttrs(folder, 0), "Cannot set the attributes of \"" + folder + "\". " + refused);
  EXPECT_EQ(DateErrors(folder, true), "Cannot set the dates of \"" + folder + "\". " + refused);
  EXPECT_EQ(StateOf(FDir / "root-folder"), before);
  // No new file was left beside root's.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(FDir / "root-folder"), std::filesystem::directory_iterator()),
      1);
}

// Links of the target's owner and links of root's are followed as before.
TEST_F(ChangePathTest, ChangesThroughPermittedLinks) {
  static const struct {
    const char* Path;
    const char* Target;
  } kPaths[] = {
      {"user/to-own-file", "user/own-file"},
      {"user/root-link", "root-file"},
      {"user/root-folder-link/secret", "root-folder/secret"},
  };
  static const char* const kFollowing[] = {"create", "write", "replace", "set attributes", "set dates"};
  for (const auto& where : kPaths) {
    for (const TChange& change : kChanges) {
      if (std::find_if(std::begin(kFollowing), std::end(kFollowing),
                       [&](const char* aName) { return std::string(aName) == change.What; }) == std::end(kFollowing))
        continue;
      SCOPED_TRACE(std::string(change.What) + " " + where.Path);
      const std::string target = FDir / where.Target;
      test::WriteFile(target, "old", 0644);
      EXPECT_EQ(change.Run(FDir / where.Path, ""), "");
      const TFileState after = StateOf(target);
      if (std::string(change.What) == "set attributes") {
        EXPECT_EQ(after.Mode & 07777, 0660u);
      } else if (std::string(change.What) == "set dates") {
        EXPECT_EQ(after.Modified, 1600000000);
      } else {
        EXPECT_EQ(after.Bytes, "new");
      }
      EXPECT_TRUE(S_ISREG(after.Mode));
    }
  }
  // A file that replaces a link whose target is missing replaces the link.
  {
    TReplacementFile file(FDir / "user/dangling");
    file.File().WriteBuffer("new", 3);
    file.Commit();
  }
  EXPECT_TRUE(S_ISREG(test::Lstat(FDir / "user/dangling")->st_mode));
  EXPECT_EQ(test::ReadFile(FDir / "user/dangling"), "new");
  EXPECT_FALSE(test::Lstat(FDir / "user/missing").has_value());
  EXPECT_TRUE(S_ISLNK(test::Lstat(FDir / "user/to-own-file")->st_mode));
  EXPECT_TRUE(S_ISLNK(test::Lstat(FDir / "user/root-link")->st_mode));
}

}  // namespace
}  // namespace hyfs
