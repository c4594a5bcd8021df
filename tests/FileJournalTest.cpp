// The file journal: what a killed process of the service left behind is
// removed at the next start, and only when it still is the file the service
// made, reached without following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/FileDescriptor.h"
#include "rpc/RtcValue.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/FileJournal.h"
#include "service/storage/FileStreams.h"
#include "service/storage/SafeFilesList.h"
#include "tests/FilesTestSupport.h"

namespace hyfs {
namespace {

using test::Lstat;
using test::ReadFile;
using test::TFilesFolder;
using test::WriteFile;

class FileJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartFileJournal(Journal()), 0); }
  void TearDown() override { StopFileJournal(); }

  std::string Journal() const { return FFolder / "HYFS.journal"; }
  // A file made as the service makes a safe copy, and journaled.
  std::string MakeSafeCopy(const std::string& aPath, const std::string& aBytes) {
    TFileStream file(aPath, TFileStream::fmCreate);
    file.WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
    JournalAddFile(file.Handle(), aPath);
    return aPath;
  }

  TFilesFolder FFolder;
};

// A killed process's files (journal kept, as SIGKILL keeps it): those still in
// place go at the next start; every replaced path stays as it is, also when
// the link leads to the very file the service made.
TEST_F(FileJournalTest, StartRemovesOnlyWhatTheServiceMadeThere) {
  WriteFile(FFolder / "bystander", "keep");
  test::MakeFolder(FFolder / "d");
  const std::string kept = MakeSafeCopy(FFolder / "kept.safe", "partial");
  const std::string linked = MakeSafeCopy(FFolder / "linked.safe", "mine");
  const std::string other = MakeSafeCopy(FFolder / "other.safe", "mine");
  const std::string inFolder = MakeSafeCopy(FFolder / "d/x.safe", "mine");
  const std::string gone = MakeSafeCopy(FFolder / "gone.safe", "mine");
  // Killed between announcing a file and recording what it made: a file
  // born since goes; one that was there before stays.
  const std::string intended = FFolder / "intended.safe";
  const std::string older = FFolder / "older.safe";
  WriteFile(older, "older");
  JournalIntendFile(older, ::geteuid());
  JournalIntendFile(intended, ::geteuid());
  WriteFile(intended, "new");
  // A replacement file the kill left before its rename: made and recorded as
  // the transfer makes one, then never renamed or removed.
  const std::string part = FFolder / ".target.1-1.part";
  JournalIntendFile(part, ::geteuid());
  {
    const TFileDescriptor made(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    ASSERT_TRUE(made.Valid());
    ASSERT_EQ(::write(made.Get(), "abc", 3), 3);
    JournalAddFile(made.Get(), part);
  }
  EXPECT_TRUE(JournalHasFile(part));
  StopFileJournal();

  // What others did with the paths meanwhile.
  std::filesystem::rename(linked, FFolder / "moved");
  test::MakeLink(FFolder / "moved", linked);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  WriteFile(other, "someone else's");
  std::filesystem::rename(FFolder / "d", FFolder / "d2");
  test::MakeLink(FFolder / "d2", FFolder / "d");
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // A record the kill cut short ends the reading; the ones before it count.
  std::ofstream(Journal(), std::ios::app) << "+1 2049 123";
  // A journal write the kill cut short, and a link of the same form.
  WriteFile(Journal() + ".tmp-AbCdEf", "HYFS.journal 1\n");
  test::MakeLink(FFolder / "bystander", Journal() + ".tmp-GhIjKl");

  // Where the file system keeps no birth times, an announced file stays.
  struct statx birth;
  const bool births = ::statx(AT_FDCWD, intended.c_str(), 0, STATX_BTIME, &birth) == 0 &&
                      (birth.stx_mask & STATX_BTIME) != 0;
  EXPECT_EQ(StartFileJournal(Journal()), births ? 3 : 2);
  EXPECT_EQ(Lstat(intended).has_value(), !births);
  EXPECT_EQ(ReadFile(older), "older");
  EXPECT_FALSE(Lstat(Journal() + ".tmp-AbCdEf").has_value());
  EXPECT_TRUE(Lstat(Journal() + ".tmp-GhIjKl").has_value());
  EXPECT_FALSE(Lstat(kept).has_value());
  EXPECT_FALSE(Lstat(part).has_value());
  ASSERT_TRUE(Lstat(linked).has_value());
  EXPECT_TRUE(S_ISLNK(Lstat(linked)->st_mode));
  EXPECT_EQ(ReadFile(FFolder / "moved"), "mine");
  EXPECT_EQ(ReadFile(other), "someone else's");
  EXPECT_TRUE(S_ISLNK(Lstat(FFolder / "d")->st_mode));
  EXPECT_EQ(ReadFile(FFolder / "d2/x.safe"), "mine");
  EXPECT_EQ(ReadFile(FFolder / "bystander"), "keep");
  // The journal starts empty, mode 0600, and a second start removes nothing.
  EXPECT_EQ(ReadFile(Journal()), "HYFS.journal 1\n");
  EXPECT_EQ(test::PermissionsOf(Journal()), 0600u);
  StopFileJournal();
  EXPECT_EQ(StartFileJournal(Journal()), 0);
}

// A file announced for another owner is made as the service's own user and
// given away after: killed in between, the file is still the service's and
// goes; a file of a third user at that name stays, and so does a recorded
// file whose owner changed after it was recorded.
TEST_F(FileJournalTest, AnIntentCoversTheFileBeforeItIsGivenAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  static const struct {
    const char* Name;
    uid_t OwnerAtKill;  // 0: still the service's (root's)
    bool Recorded;      // JournalAddFile ran before the change of owner
    bool Removed;
  } kCases[] = {
      {"still the service's", 0, false, true},
      {"given away", 65534, false, true},
      {"a third user's", 12345, false, false},
      {"recorded, then given to another", 12345, true, false},
  };
  for (const auto& c : kCases) {
    const std::string path = FFolder / (std::string(".") + c.Name + ".part");
    JournalIntendFile(path, 65534);
    const TFileDescriptor made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    ASSERT_TRUE(made.Valid());
    if (c.Recorded) JournalAddFile(made.Get(), path);
    if (c.OwnerAtKill != 0) {
      ASSERT_EQ(::fchown(made.Get(), c.OwnerAtKill, c.OwnerAtKill), 0);
    }
  }
  StopFileJournal();
  struct statx birth;
  if (::statx(AT_FDCWD, FFolder.Path().c_str(), 0, STATX_BTIME, &birth) != 0 || (birth.stx_mask & STATX_BTIME) == 0)
    GTEST_SKIP() << "no birth times here: an intent removes nothing";
  EXPECT_EQ(StartFileJournal(Journal()), 2);
  for (const auto& c : kCases) {
    EXPECT_EQ(Lstat(FFolder / (std::string(".") + c.Name + ".part")).has_value(), !c.Removed) << c.Name;
  }
}

// Records are appended; a long run rewrites the journal with only its
// entries before it grows past a few hundred KiB, and what it names is still
// found at the next start.
TEST_F(FileJournalTest, LongRunKeepsTheJournalSmall) {
  const std::string kept = MakeSafeCopy(FFolder / "kept.safe", "partial");
  std::string churn = FFolder.Path();
  for (int i = 0; i < 5; ++i) churn += "/" + std::string(200, 'c');
  off_t largest = 0;
  for (int i = 0; i < 400; ++i) {
    JournalIntendFile(churn, ::geteuid());
    JournalDropFile(churn);
    largest = std::max(largest, Lstat(Journal())->st_size);
  }
  EXPECT_GT(largest, 200 << 10);
  EXPECT_LT(largest, 300 << 10);
  StopFileJournal();
  EXPECT_EQ(StartFileJournal(Journal()), 1);
  EXPECT_FALSE(Lstat(kept).has_value());
}

// A journal the service cannot be sure it wrote itself is not read: anyone
// who can write the settings folder could otherwise name any file.
TEST_F(FileJournalTest, UntrustedJournalIsNotRead) {
  static const struct {
    const char* name;
    std::function<void(const std::string& aJournal, const std::string& aFolder)> change;
  } kCases[] = {
      {"mode 0644", [](const std::string& j, const std::string&) { ASSERT_EQ(::chmod(j.c_str(), 0644), 0); }},
      {"a link to the journal",
       [](const std::string& j, const std::string& f) {
         std::filesystem::rename(j, f + "/elsewhere");
         test::MakeLink(f + "/elsewhere", j);
       }},
      {"a second name", [](const std::string& j, const std::string& f) { std::filesystem::create_hard_link(j, f + "/second"); }},
      {"another owner", [](const std::string& j, const std::string&) { ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TFilesFolder folder;
    ASSERT_EQ(StartFileJournal(folder / "HYFS.journal"), 0);
    const std::string victim = MakeSafeCopy(folder / "victim", "data");
    StopFileJournal();
    c.change(folder / "HYFS.journal", folder.Path());
    StartFileJournal(folder / "HYFS.journal");
    EXPECT_EQ(ReadFile(victim), "data");
    StopFileJournal();
  }
  StartFileJournal(Journal());
}

// Entries come with the file and go when it is moved into place or deleted:
// the TCP transfer's temporary file, and a safe copy through each of its ends.
TEST_F(FileJournalTest, EntriesFollowTheFilesLife) {
  for (const bool commit : {true, false}) {
    std::string part;
    {
      TReplacementFile temp(FFolder / "target");
      part = temp.File().Path();
      EXPECT_TRUE(JournalHasFile(part));
      if (commit) temp.Commit();  // otherwise removed as it goes
    }
    EXPECT_FALSE(JournalHasFile(part)) << commit;
    EXPECT_FALSE(std::filesystem::exists(part)) << commit;
  }

  TAppSrvFunctions functions;
  const std::string safe = FFolder / "up.safe";
  static const struct {
    const char* name;
    std::function<void(TAppSrvFunctions&, const std::string&, const std::string&)> end;
  } kEnds[] = {
      {"uploadfinish",
       [](TAppSrvFunctions& f, const std::string& s, const std::string& t) {
         TRtcValue r;
         f.UploadFinish(s, t, "", -1, 45000.0, 45000.0, 45000.0, 0, r);
       }},
      {"uploadabort",
       [](TAppSrvFunctions& f, const std::string& s, const std::string&) {
         TRtcValue r;
         f.UploadAbort(s, r);
       }},
      {"delete",
       [](TAppSrvFunctions& f, const std::string& s, const std::string&) {
         TRtcValue r;
         f.Delete(s, r);
       }},
  };
  for (const auto& e : kEnds) {
    SCOPED_TRACE(e.name);
    TRtcValue result;
    functions.UploadStart(safe, true, EDM_None, "", "", ESC_Never, 0, result);
    EXPECT_TRUE(JournalHasFile(safe));
    EXPECT_NE(ReadFile(Journal())->find(safe), std::string::npos);
    e.end(functions, safe, FFolder / "final");
    EXPECT_FALSE(JournalHasFile(safe));
    EXPECT_TRUE(ReadFile(Journal())->ends_with("-" + std::to_string(safe.size()) + " " + safe + "\n"));
  }
  // A plain upload is no safe copy: nothing to journal.
  TRtcValue result;
  functions.UploadStart(FFolder / "plain", false, EDM_None, "", "", ESC_Never, 0, result);
  EXPECT_FALSE(JournalHasFile(FFolder / "plain"));
}

}  // namespace
}  // namespace hyfs
