// Paths and the files a failure leaves, against the real service:
//
// - a client path's "." and ".." are resolved as text before any walk, so a
//   local user who moves a folder back and forth under a path holding ".."
//   cannot steer root's writes into the folder above (and the forms of such
//   paths land where their text says, or are refused above their root);
// - "delete" that cannot look at the name (too many links on the way)
//   answers "Delete failed" and keeps the safe copy known to the journal, so
//   the next start still removes it;
// - the TCP upload's replacement file, killed at the moment it is given the
//   target's owner (or at its first write), leaves nothing the next start
//   does not remove, with O_TMPFILE and on a file system without it.
//
// The local user is "nobody", taken on by a forked child; the kills come
// from a seccomp filter (hyfs-kill-at-syscall). These tests need root and
// skip otherwise.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "tests/FileBytes.h"
#include "tests/FileState.h"
#include "tests/RawSocket.h"
#include "tests/RtcTestSupport.h"
#include "tests/ServiceClient.h"
#include "tests/ServiceProcess.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TServiceProcess;
using test::TServiceSandbox;
using test::ValueText;
using test::WriteFile;
namespace fs = std::filesystem;

using test::kNobody;
using test::kNoGroup;
using test::StateOf;
using test::TFileState;
constexpr uid_t kNone = static_cast<uid_t>(-1);
const std::string kNotFound = "The specified path was not found (EDirectoryNotFoundException)";

std::set<std::string> Names(const std::string& aFolder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(aFolder)) names.insert(entry.path().filename().string());
  return names;
}

TRtcValue Text(const std::string& aPath) { return test::TextValue(EncodeFileName(aPath)); }

class PathAndDebrisE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody and to give files away";
  }
  void TearDown() override {
    if (!FService) return;
    EXPECT_TRUE(FService->Running()) << "the service ended:\n" << FService->Output();
    FService->Kill();
    EXPECT_FALSE(test::HasSanitizerReport(FService->ErrorOutput())) << FService->ErrorOutput();
  }

  // Starts the service (through aLauncher, if given) and logs a client on.
  void Start(std::vector<std::string> aLauncher = {}) {
    FService = std::make_unique<TServiceProcess>(FSandbox, std::move(aLauncher));
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    FClient = test::NewClient(FSandbox.Port());
    ASSERT_TRUE(test::Logon(*FClient));
    // The TCP transfer port opens after the "Listening" line.
    ASSERT_TRUE(test::TransferPortOpens(TcpPort()));
  }

  TRtcValue Call(const std::string& aName, test::TRtcParams aParams) {
    return test::CallWith(*FClient, aName, aParams);
  }

  uint16_t TcpPort() const { return static_cast<uint16_t>(FSandbox.Port() + 1); }

  // The TCP "/UPLOADEX" of aBytes to the peer path aPeerPath: the service's
  // last line, or what went wrong.
  std::string TcpUpload(const std::string& aPeerPath, const std::string& aBytes) {
    try {
      const TRtcValue started = Call(
          "uploadstart", {{"filename", Text(FSandbox.SharedFolder() + "/started")}, {"secret", test::StringValue("s")}});
      if (!started.isNull()) return "no start: " + ValueText(started);
      test::TTransferClient tcp(TcpPort());
      const std::string secret = tcp.Open(*FClient, "/UPLOADEX", Base64Encode(aPeerPath));
      if (secret != "s") return "no secret: " + secret;
      tcp.WriteInt64(static_cast<int64_t>(aBytes.size()));
      tcp.WriteData(aBytes);
      return tcp.ReadLine();
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TServiceSandbox FSandbox;
  std::unique_ptr<TServiceProcess> FService;
  std::unique_ptr<TRtcClientModule> FClient;
};

// A child that has become nobody and moves aFolder/a/b to aFolder/b and back
// until it is killed (or for at most a minute). Answers its process id.
pid_t StartMover(const std::string& aFolder) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int folder = ::open(aFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0)
    ::_exit(2);
  struct timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned i = 0;; ++i) {
    (void)::renameat(folder, "a/b", folder, "b");
    (void)::renameat(folder, "b", folder, "a/b");
    if ((i & 1023) == 0 && ::clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec - start.tv_sec > 60) ::_exit(0);
  }
}

// Root's folder R holds root's file x and nobody's folder u, in which nobody
// moves u/a/b to u/b and back. A client writes to u/a/b/../../x and makes
// u/a/b/../../newdir: read as text that is u/x and u/newdir, wherever b is.
// A walk that opened b and then went up from it would reach R whenever b had
// just moved to u.
TEST_F(PathAndDebrisE2ETest, DotDotNeverStepsUpThroughAMovedFolder) {
  const std::string root = FSandbox.SharedFolder() + "/dots";
  const std::string u = root + "/u";
  fs::create_directories(u + "/a/b");
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const std::string& folder : {u, u + "/a", u + "/a/b"}) ASSERT_EQ(::chown(folder.c_str(), kNobody, kNoGroup), 0);
  WriteFile(root + "/x", "root's own\n");
  const TFileState before = StateOf(root + "/x");
  Start();

  const pid_t mover = StartMover(u);
  ASSERT_GT(mover, 0);
  const std::string x = EncodeFileName(u + "/a/b/../../x");
  const std::string newdir = EncodeFileName(u + "/a/b/../../newdir");
  int rounds = 0;
  int failures = 0;
  std::string failure;
  // Bounded in count and time; a loaded machine makes fewer rounds, and the
  // effect is checked whatever their number.
  for (const auto end = std::chrono::steady_clock::now() + 8s; rounds < 1500 && std::chrono::steady_clock::now() < end;
       ++rounds) {
    const std::string content = "client " + std::to_string(rounds) + "\n";
    std::string answer = TcpUpload(x, content);
    if (answer == "OK") {
      TRtcValue bytes;
      bytes.SetByteArray({'+'});
      const TRtcValue part = Call("uploadpart", {{"filename", test::TextValue(x)},
                                                 {"data", bytes},
                                                 {"pos", test::LargeIntValue(static_cast<int64_t>(content.size()))}});
      answer = part.isNull() ? "" : ValueText(part);
    }
    const TRtcValue made = Call("makedir", {{"path", test::TextValue(newdir)}, {"attrs", test::LargeIntValue(-1)}});
    if (made.Type() != TRtcValueType::rtc_Record) answer += " | makedir: " + ValueText(made);
    if (!answer.empty() && answer != "OK") {
      ++failures;
      failure = answer;
    }
  }
  ::kill(mover, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(mover, &status, 0), mover);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the mover stopped early: " << status;

  RecordProperty("rounds", rounds);
  EXPECT_GT(rounds, 0);
  // Wherever b was, the text named u/x and u/newdir.
  EXPECT_EQ(failures, 0) << "of " << rounds << " rounds; the last: " << failure;
  EXPECT_EQ(StateOf(root + "/x"), before);
  EXPECT_EQ(Names(root), (std::set<std::string>{"u", "x"}));
  EXPECT_TRUE(fs::is_directory(u + "/newdir"));
  const std::string written = ReadFile(u + "/x");
  EXPECT_TRUE(written.starts_with("client ") && written.ends_with("\n+")) << written;
}

// Path forms end to end: the folder "makedir" makes, and the answer of
// "direxists" for the same form, are those of the path's text with "." and
// ".." resolved; above the root both are refused and nothing is made. A
// link on the way is not entered by a ".." after it: "ln/../v" is v beside
// ln, not in the folder ln leads to.
TEST_F(PathAndDebrisE2ETest, PathFormsResolveAsTheirText) {
  const std::string base = FSandbox.SharedFolder() + "/forms";
  fs::create_directories(base + "/s/deep");
  fs::create_directory_symlink("s/deep", base + "/ln");
  Start();
  static const struct {
    const char* Form;  // below base
    const char* Made;  // below base
  } kForms[] = {
      {"a/./b", "a/b"},
      {"c/d/../e", "c/e"},
      {"f/g/../../h/", "h"},
      {"ln/../viaLink", "viaLink"},
      {"ln/./i", "s/deep/i"},
      {"j/k/./../l/.", "j/l"},
      {"//m//n", "m/n"},
  };
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.Form);
    const std::string local = base + "/" + c.Form;
    const TRtcValue made = Call("makedir", {{"path", Text(local)}, {"attrs", test::LargeIntValue(-1)}});
    EXPECT_EQ(made.Type(), TRtcValueType::rtc_Record) << ValueText(made);
    const TRtcValue exists = Call("direxists", {{"path", Text(local)}});
    EXPECT_TRUE(exists.Type() == TRtcValueType::rtc_Boolean && exists.asBoolean()) << ValueText(exists);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(base + "/" + c.Made)));
  }
  // One ".." more than the folder a path starts from has names climbs above
  // the root. Were it followed as the system follows it (staying at "/"),
  // each form would lead back to base, where nothing new may appear.
  const auto climbFrom = [](const std::string& aFolder) {
    std::string climb;
    for (size_t i = 0; i <= static_cast<size_t>(std::count(aFolder.begin(), aFolder.end(), '/')); ++i) climb += "../";
    return climb;
  };
  const std::string back = base.substr(1) + "/above";
  for (const std::string& local : {base + "/" + climbFrom(base) + back + "1", "/../" + back + "2",
                                   climbFrom(fs::current_path().string()) + back + "3"}) {
    SCOPED_TRACE(local);
    EXPECT_EQ(ValueText(Call("makedir", {{"path", Text(local)}, {"attrs", test::LargeIntValue(-1)}})), kNotFound);
    EXPECT_EQ(ValueText(Call("direxists", {{"path", Text(local)}})), kNotFound);
  }
  EXPECT_EQ(Names(base), (std::set<std::string>{"a", "c", "h", "j", "ln", "m", "s", "viaLink"}));
  EXPECT_EQ(Names(base + "/s/deep"), std::set<std::string>{"i"});
}

// A safe copy whose folder the walk cannot enter (one link more than a path
// may lead through): "delete" and "uploadabort" answer "Delete failed" and
// keep it in the journal, so once the folder is back the next start removes
// it.
TEST_F(PathAndDebrisE2ETest, AFailedDeleteKeepsTheSafeCopyKnown) {
  const std::string shared = FSandbox.SharedFolder();
  fs::create_directories(shared + "/d");
  Start();
  const std::string safe = shared + "/d/f.safe";
  ASSERT_TRUE(Call("uploadstart", {{"filename", Text(safe)}, {"safecopy", test::BoolValue(true)}}).isNull());
  TRtcValue bytes;
  bytes.SetByteArray({'p', 'a', 'r', 't'});
  ASSERT_TRUE(Call("uploadpart", {{"filename", Text(safe)}, {"data", bytes}, {"pos", test::LargeIntValue(0)}}).isNull());

  // d becomes the last of a chain of 41 links (root's own, so the link rule
  // lets each pass).
  fs::rename(shared + "/d", shared + "/d.real");
  constexpr int kLinks = 41;
  fs::create_directory_symlink(shared + "/d.real", shared + "/l" + std::to_string(kLinks - 1));
  for (int i = kLinks - 1; i > 1; --i)
    fs::create_directory_symlink(shared + "/l" + std::to_string(i), shared + "/l" + std::to_string(i - 1));
  fs::create_directory_symlink(shared + "/l1", shared + "/d");
  for (const char* function : {"delete", "uploadabort"})
    EXPECT_EQ(ValueText(Call(function, {{"filename", Text(safe)}})), "Delete failed") << function;

  fs::remove(shared + "/d");
  fs::rename(shared + "/d.real", shared + "/d");
  EXPECT_EQ(ReadFile(safe), "part");
  FService->Kill();
  Start();
  EXPECT_FALSE(fs::exists(fs::symlink_status(safe))) << "the next start kept the safe copy";
}

// The TCP upload over a file of nobody's: the replacement file is killed at
// the moment it is given nobody as owner, or at its first write, with and
// without O_TMPFILE. Made unnamed, the file killed before it has its owner
// leaves nothing at all; named (without O_TMPFILE, or once linked) it is
// left root's or nobody's. The next start leaves the folder as it was: the
// target with its bytes, owner and inode, and no ".part" file.
TEST_F(PathAndDebrisE2ETest, AKilledReplacementFileLeavesNothingBehind) {
  static const struct {
    const char* What;
    std::vector<std::string> Options;
    uid_t LeftOwner;  // of the ".part" file the kill leaves; kNone: none is named yet
  } kKills[] = {
      {"at the change of owner", {"--chown-to", "65534"}, kNone},
      {"at the change of owner, without O_TMPFILE", {"--chown-to", "65534", "--no-tmpfile"}, 0},
      {"at the first write", {"--pwrite"}, kNobody},
      {"at the first write, without O_TMPFILE", {"--pwrite", "--no-tmpfile"}, kNobody},
  };
  const std::string folder = FSandbox.SharedFolder() + "/up";
  const std::string target = folder + "/target.bin";
  fs::create_directories(folder);
  WriteFile(target, "nobody's old bytes\n");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNoGroup), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const TFileState before = StateOf(target);
  struct statx birth;
  const bool births =
      ::statx(AT_FDCWD, target.c_str(), 0, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME) != 0;
  for (const auto& kill : kKills) {
    SCOPED_TRACE(kill.What);
    std::vector<std::string> launcher = {HYFS_KILL_AT_SYSCALL};
    launcher.insert(launcher.end(), kill.Options.begin(), kill.Options.end());
    Start(launcher);
    const std::string answer = TcpUpload(EncodeFileName(target), test::RandomBytes(3, 100000));
    EXPECT_NE(answer, "OK");
    ASSERT_TRUE(test::Eventually([&] { return !FService->Running(); })) << "the service was not killed";
    EXPECT_TRUE(WIFSIGNALED(FService->Status()) && WTERMSIG(FService->Status()) == SIGSYS) << FService->Status();
    FService.reset();
    std::vector<uid_t> left;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "target.bin") left.push_back(StateOf(entry.path()).Owner);
    EXPECT_EQ(left, kill.LeftOwner == kNone ? std::vector<uid_t>{} : std::vector<uid_t>{kill.LeftOwner});
    // Killed named before it got its owner, the file is known only by the
    // journal's intent, which needs birth times to tell it from an older file.
    const bool intentOnly = !births && kill.LeftOwner == 0;
    Start();
    if (!intentOnly) {
      EXPECT_EQ(Names(folder), std::set<std::string>{"target.bin"});
    }
    EXPECT_EQ(StateOf(target), before);
    FService->Kill();
    FService.reset();
  }
}

}  // namespace
}  // namespace hyfs
