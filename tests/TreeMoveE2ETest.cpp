// "movedir" on the real service where a path or a tree is not what its text
// suggests: a destination that reaches back into the moved folder through
// folders that do not exist yet ("gone/../src/new") or through a link, and
// trees far deeper than any path a client can name. The first are refused
// and leave the tree as it was; the deep ones move whole, every file at its
// old place or its new one, and the service goes on serving.
//
// Deep trees are made, read and removed one folder at a time with the *at()
// calls: their paths are far longer than the system takes in one piece.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/FileDescriptor.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "tests/FileBytes.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using test::TServiceProcess;
using test::TServiceSandbox;
using test::ValueText;
namespace fs = std::filesystem;

// Deep enough that a walk with a stack frame per level overflows a 2 MiB
// thread stack, and that one with two descriptors open per level runs out of
// them under a limit of 20,000; quick to make and move (well under a second
// each without sanitizers).
constexpr int kDeepLevels = 12000;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string LevelBytes(int aLevel) { return "level " + std::to_string(aLevel) + "\n"; }

// Makes aLevels nested folders "d" under aTop, each holding a file "f" with
// its level's bytes (LevelBytes).
void MakeDeepTree(const std::string& aTop, int aLevels) {
  ASSERT_EQ(::mkdir(aTop.c_str(), 0755), 0) << aTop;
  TFileDescriptor at(::open(aTop.c_str(), kOpenFolder));
  ASSERT_TRUE(at.Valid());
  for (int level = 1; level <= aLevels; ++level) {
    ASSERT_EQ(::mkdirat(at.Get(), "d", 0755), 0) << level;
    TFileDescriptor next(::openat(at.Get(), "d", kOpenFolder));
    ASSERT_TRUE(next.Valid()) << level;
    at = std::move(next);
    TFileDescriptor file(::openat(at.Get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const std::string bytes = LevelBytes(level);
    ASSERT_EQ(::write(file.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << level;
  }
}

std::string ReadAt(int aFolder, const char* aName) {
  TFileDescriptor file(::openat(aFolder, aName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string bytes;
  char buffer[256];
  for (ssize_t got; file.Valid() && (got = ::read(file.Get(), buffer, sizeof(buffer))) > 0;)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

// The entries of an open folder, "." and ".." left out.
std::vector<std::string> NamesAt(int aFolder) {
  std::vector<std::string> names;
  TFileDescriptor copy(::openat(aFolder, ".", kOpenFolder));
  DIR* dir = ::fdopendir(copy.Release());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The files "f" of a tree MakeDeepTree made, aFirst being its first level's
// folder: each level's bytes by level, down the folders "d" as far as they go.
std::map<int, std::string> FilesAt(const std::string& aFirst) {
  std::map<int, std::string> files;
  TFileDescriptor at(::open(aFirst.c_str(), kOpenFolder));
  for (int level = 1; at.Valid(); ++level) {
    struct stat status;
    if (::fstatat(at.Get(), "f", &status, AT_SYMLINK_NOFOLLOW) == 0) files[level] = ReadAt(at.Get(), "f");
    at.Reset(::openat(at.Get(), "d", kOpenFolder));
  }
  return files;
}

// The levels among 1 to aLevels whose file is not exactly once at its old
// place (aOld) or its new one (aNew) with its bytes; empty when none is.
std::string NothingLost(const std::map<int, std::string>& aOld, const std::map<int, std::string>& aNew, int aLevels) {
  std::string lost;
  for (int level = 1; level <= aLevels; ++level) {
    const auto old = aOld.find(level);
    const auto moved = aNew.find(level);
    const bool atOld = old != aOld.end() && old->second == LevelBytes(level);
    const bool atNew = moved != aNew.end() && moved->second == LevelBytes(level);
    if (atOld + atNew + (old == aOld.end()) + (moved == aNew.end()) != 2) lost += " " + std::to_string(level);
  }
  return lost;
}

// Removes aTop and everything under it, one folder open at a time.
void RemoveTree(const std::string& aTop) {
  std::vector<std::string> down;  // the folders entered below aTop
  TFileDescriptor at(::open(aTop.c_str(), kOpenFolder));
  while (at.Valid()) {
    std::string folder;
    for (const std::string& name : NamesAt(at.Get())) {
      if (::unlinkat(at.Get(), name.c_str(), 0) == 0) continue;
      if (errno == EISDIR && folder.empty()) folder = name;
    }
    if (!folder.empty()) {
      at.Reset(::openat(at.Get(), folder.c_str(), kOpenFolder));
      down.push_back(folder);
      continue;
    }
    if (down.empty()) break;
    at.Reset(::openat(at.Get(), "..", kOpenFolder));
    if (at.Valid()) ::unlinkat(at.Get(), down.back().c_str(), AT_REMOVEDIR);
    down.pop_back();
  }
  ::rmdir(aTop.c_str());
}

// Each entry under aTop as its path below aTop with its inode: the tree's
// state, compared before and after a refused move.
std::map<std::string, ino_t> TreeState(const std::string& aTop) {
  std::map<std::string, ino_t> state;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(aTop)) {
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) == 0) state[fs::relative(entry.path(), aTop).string()] = status.st_ino;
  }
  return state;
}

class TreeMoveE2ETest : public ::testing::Test {
 protected:
  // Deep trees live on /dev/shm: removing a folder is cheap there, while on
  // a disk that discards freed blocks each removal waits for the disk.
  void SetUp() override {
    char shm[] = "/dev/shm/hyfs-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    FShm = shm;
  }

  // The service's threads get 2 MiB stacks, as on systems whose default is
  // that small.
  void Start() {
    FService = std::make_unique<TServiceProcess>(FSandbox,
                                                 std::vector<std::string>{"/usr/bin/prlimit", "--stack=2097152", "--"});
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    FClient = test::NewClient(FSandbox.Port());
    ASSERT_TRUE(test::Logon(*FClient));
  }

  void TearDown() override {
    if (!FShm.empty()) RemoveTree(FShm);
    if (!FService) return;
    EXPECT_TRUE(FService->Running()) << "the service ended";
    FService->Kill();
    EXPECT_FALSE(test::HasSanitizerReport(FService->ErrorOutput())) << FService->ErrorOutput();
  }

  std::string Top() const { return FSandbox.SharedFolder() + "/tree"; }

  TRtcValue MoveDir(const std::string& aOld, const std::string& aNew) {
    return test::CallWith(
        *FClient, "movedir",
        {{"oldpath", test::TextValue(EncodeFileName(aOld))}, {"newpath", test::TextValue(EncodeFileName(aNew))}});
  }

  // The service still answers, and sees aPath as a folder.
  bool Serving(const std::string& aPath) {
    const TRtcValue answer = test::CallWith(*FClient, "direxists", {{"path", test::TextValue(EncodeFileName(aPath))}});
    return answer.Type() == TRtcValueType::rtc_Boolean && answer.asBoolean();
  }

  TServiceSandbox FSandbox;
  std::string FShm;
  std::unique_ptr<TServiceProcess> FService;
  std::unique_ptr<TRtcClientModule> FClient;
};

// However the destination is spelt, a folder is never moved into itself:
// what decides is the folder the destination leads to, after its missing
// folders are made. The answer is the refusal, and the tree is as it was:
// the same entries with the same inodes, and no folder the refused move made.
TEST_F(TreeMoveE2ETest, MoveIntoItselfIsRefusedAndChangesNothing) {
  fs::create_directories(Top() + "/src/inner");
  test::WriteFile(Top() + "/src/file", "F");
  ASSERT_EQ(::symlink("src", (Top() + "/to-src").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::map<std::string, ino_t> before = TreeState(Top());

  static const struct {
    const char* New;
    const char* Error;
  } kCases[] = {
      {"gone/../src/new", "The destination directory lies inside the source directory"},
      {"a/b/../../src/new", "The destination directory lies inside the source directory"},
      {"a/b/../../src/inner/x/y", "The destination directory lies inside the source directory"},
      {"src/new", "The destination directory lies inside the source directory"},
      {"to-src/new", "The destination directory lies inside the source directory"},
      {"gone/../to-src/inner/new", "The destination directory lies inside the source directory"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ValueText(MoveDir(Top() + "/src", Top() + "/" + c.New)), c.Error) << c.New;
    EXPECT_EQ(TreeState(Top()), before) << c.New;
  }
  EXPECT_EQ(test::ReadFile(Top() + "/src/file"), "F");
  EXPECT_TRUE(Serving(Top() + "/src/inner"));
}

// A tree far deeper than any path moves whole: every level's file at its new
// place with its bytes, nothing left at the old one, and the service serves on.
TEST_F(TreeMoveE2ETest, DeepTreeMovesWhole) {
  const std::string top = FShm + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeDeepTree(top, kDeepLevels));
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::string moved = FShm + "/moved/here";
  const TRtcValue answer = MoveDir(top + "/d", moved);
  EXPECT_TRUE(answer.isNull()) << ValueText(answer);
  EXPECT_EQ(NothingLost({}, FilesAt(moved), kDeepLevels), "");
  EXPECT_TRUE(NamesAt(TFileDescriptor(::open(top.c_str(), kOpenFolder)).Get()).empty());
  EXPECT_TRUE(Serving(moved));
}

// Onto another file system no entry can be renamed, so the move walks the
// whole tree, making each folder anew: every file stays at its old place
// with its bytes, the answer names one left behind, and the service serves
// on. The other file system is /dev, which the tests may write as root.
TEST_F(TreeMoveE2ETest, DeepTreeOntoAnotherFileSystemLosesNothing) {
  struct stat shm, dev;
  ASSERT_EQ(::stat(FShm.c_str(), &shm), 0);
  char other[] = "/dev/hyfs-tree-XXXXXX";
  if (::stat("/dev", &dev) != 0 || dev.st_dev == shm.st_dev || ::mkdtemp(other) == nullptr)
    GTEST_SKIP() << "needs /dev writable and apart from /dev/shm";
  const std::string top = FShm + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeDeepTree(top, kDeepLevels));
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::string moved = std::string(other) + "/moved";
  const std::string answer = ValueText(MoveDir(top + "/d", moved));
  RemoveTree(other);
  EXPECT_TRUE(answer.starts_with("Could not move " + top + "/d/")) << answer;
  EXPECT_TRUE(answer.ends_with(": Invalid cross-device link")) << answer;
  EXPECT_EQ(NothingLost(FilesAt(top + "/d"), {}, kDeepLevels), "");
  EXPECT_TRUE(Serving(top + "/d"));
}

// One file that cannot move (it is immutable) stays where it was and is
// named in the answer; every other entry moves.
TEST_F(TreeMoveE2ETest, AFileThatCannotMoveStaysAndIsNamed) {
  const std::string source = FShm + "/src";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) test::WriteFile(source + "/f" + std::to_string(i), LevelBytes(i));
  ASSERT_NO_FATAL_FAILURE(Start());
  // Immutable only around the call, so that nothing keeps the folder from
  // being removed after the test.
  TFileDescriptor stuck(::open((source + "/f500").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = FS_IMMUTABLE_FL;
  if (::ioctl(stuck.Get(), FS_IOC_SETFLAGS, &flags) != 0)
    GTEST_SKIP() << "cannot make a file immutable here: " << std::strerror(errno);
  const std::string moved = FShm + "/moved";
  const std::string answer = ValueText(MoveDir(source, moved));
  flags = 0;
  EXPECT_EQ(::ioctl(stuck.Get(), FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_EQ(answer, "Could not move " + source + "/f500: Operation not permitted");
  EXPECT_EQ(NamesAt(TFileDescriptor(::open(source.c_str(), kOpenFolder)).Get()), std::vector<std::string>{"f500"});
  EXPECT_EQ(test::ReadFile(source + "/f500"), LevelBytes(500));
  for (int i = 0; i < kFiles; ++i)
    if (i != 500) {
      EXPECT_EQ(test::ReadFile(moved + "/f" + std::to_string(i)), LevelBytes(i)) << i;
    }
  EXPECT_TRUE(Serving(moved));
}

}  // namespace
}  // namespace hyfs
