// The planted-link attack on the real service: user nobody links a name in a
// folder of its own to a root-only file (or its folder to a root-only folder),
// and a logged-on client restoring a backup to that name would overwrite the
// root file, the service running as root. Every way the service writes for a
// client (the TCP and HTTP "/UPLOADEX", the part upload functions, delete,
// rename, attributes, dates, folders) must refuse such a link, naming it,
// and leave the root file as it was; links of the target's owner and of root
// still work.
//
// The links are planted by a child process that has become nobody; the tests
// run as root (as CI runs them) and skip otherwise.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "service/storage/DateConvention.h"
#include "tests/FileBytes.h"
#include "tests/FileState.h"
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
constexpr time_t kVictimTime = 1000000000;

// Makes the links {name, target} in aFolder as user nobody: a child opens
// the folder, gives up root for good, and links there.
void PlantAsNobody(const std::string& aFolder, const std::vector<std::pair<std::string, std::string>>& aLinks) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int folder = ::open(aFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    for (const auto& [name, target] : aLinks)
      if (::symlinkat(target.c_str(), folder, name.c_str()) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting failed: " << status;
  for (const auto& link : aLinks) {
    struct stat planted;
    ASSERT_EQ(::lstat((aFolder + "/" + link.first).c_str(), &planted), 0);
    ASSERT_TRUE(S_ISLNK(planted.st_mode));
    ASSERT_EQ(planted.st_uid, kNobody);
  }
}

std::string Refusal(const std::string& aLink) {
  return "The symbolic link \"" + aLink + "\" is not owned by root or by the owner of its target";
}

class LinkAttackE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    // Root's things: a file and a folder only root may touch.
    fs::create_directories(Root());
    MakeVictim(Victim());
    ASSERT_EQ(::mkdir(RootFolder().c_str(), 0700), 0);
    MakeVictim(RootFolder() + "/secret");
    ASSERT_EQ(::mkdir((RootFolder() + "/empty").c_str(), 0700), 0);
    // Nobody's folder, where nobody plants its links.
    ASSERT_EQ(::mkdir(Nobody().c_str(), 0755), 0);
    ASSERT_EQ(::chown(Nobody().c_str(), kNobody, kNoGroup), 0);
    PlantAsNobody(Nobody(), {{"target", Victim()}, {"etc", RootFolder()}});
    // The client's own restore folder.
    fs::create_directories(Mine());
    WriteFile(Mine() + "/source", "restored\n");

    FService = std::make_unique<TServiceProcess>(FSandbox);
    ASSERT_TRUE(FService->WaitFor("\nListening ")) << FService->Output();
    FClient = test::NewClient(FSandbox.Port());
    ASSERT_TRUE(test::Logon(*FClient));
    // The TCP transfer port opens after the "Listening" line.
    ASSERT_TRUE(test::TransferPortOpens(TcpPort()));
  }

  void TearDown() override {
    if (!FService) return;
    EXPECT_TRUE(FService->Running()) << "the service ended during the attack";
    FService->Kill();
    EXPECT_FALSE(test::HasSanitizerReport(FService->ErrorOutput())) << FService->ErrorOutput();
  }

  std::string Root() const { return FSandbox.SharedFolder() + "/links"; }
  std::string Victim() const { return Root() + "/shadow"; }
  std::string RootFolder() const { return Root() + "/etc"; }
  std::string Nobody() const { return Root() + "/nobody"; }
  std::string Mine() const { return Root() + "/mine"; }
  uint16_t TcpPort() const { return static_cast<uint16_t>(FSandbox.Port() + 1); }

  static void MakeVictim(const std::string& aPath) {
    WriteFile(aPath, "root:$6$secret:19000:0:99999:7:::\n");
    ASSERT_EQ(::chmod(aPath.c_str(), 0600), 0);
    const struct timespec times[2] = {{kVictimTime, 0}, {kVictimTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, aPath.c_str(), times, 0), 0);
  }

  static TRtcValue Text(const std::string& aPath) { return test::TextValue(EncodeFileName(aPath)); }

 public:  // for the tables of ways in
  TRtcValue Call(const std::string& aName, test::TRtcParams aParams) {
    return test::CallWith(*FClient, aName, aParams);
  }

  // The TCP "/UPLOADEX" of aBytes to aPath (plain): the service's last line.
  // A refused name is answered at once, before the size: with aSendData
  // false the client waits for that answer after the name.
  std::string TcpUpload(const std::string& aPath, const std::string& aBytes, bool aSendData = true) {
    // The secret the transfer answers with, set by a start of the client's
    // own (each transfer uses it up).
    if (!Call("uploadstart", {{"filename", Text(Mine() + "/started")}, {"secret", test::StringValue("s3cret")}})
             .isNull())
      return "no start";
    test::TTransferClient tcp(TcpPort());
    const std::string secret = tcp.Open(*FClient, "/UPLOADEX", Base64Encode(EncodeFileName(aPath)));
    if (secret != "s3cret") return "no secret: " + secret;
    if (aSendData) {
      tcp.WriteInt64(static_cast<int64_t>(aBytes.size()));
      tcp.WriteData(aBytes);
    }
    try {
      return tcp.ReadLine();
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The HTTP "/UPLOADEX" of aBytes at 0: the answer's "exception", if any.
  std::string HttpUpload(const std::string& aPath, const std::string& aBytes) {
    TRtcHttpRequest request = test::UploadRequest(aPath, aBytes);
    const TRtcNonce nonce = FClient->SealRequest(request, kHttpTransferRequestFields);
    TRtcHttpClientSettings settings;
    settings.Port = FSandbox.Port();
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 20s;
    TRtcHttpClient http(settings);
    TRtcHttpResponse answer = http.Send(request);
    FClient->OpenAnswer(answer, "/UPLOADEX", nonce, kHttpTransferAnswerFields);
    return Base64Decode(answer.Headers.Get("exception"));
  }

  // The steps record of a call as its error texts, "" when no step failed.
  static std::string StepErrors(const TRtcValue& aValue) {
    if (aValue.Type() != TRtcValueType::rtc_Record) return ValueText(aValue);
    TIOResultDetails details;
    details.MoveFromRtcRecord(aValue.asRecord());
    std::string errors;
    for (const std::string* step : {&details.RenameError, &details.SetAttribError, &details.DateModifiedError,
                                    &details.DateAccessedError, &details.CreateDirError}) {
      if (!step->empty()) errors += (errors.empty() ? "" : " | ") + *step;
    }
    return errors;
  }

 protected:
  TServiceSandbox FSandbox;
  std::unique_ptr<TServiceProcess> FService;
  std::unique_ptr<TRtcClientModule> FClient;
};

// Every write path, through nobody's link to root's file (the last name) and
// through nobody's link to root's folder (a name on the way): refused with
// the link named, root's file unchanged in bytes, mode, owner and dates, and
// nothing new beside it.
TEST_F(LinkAttackE2ETest, NoWriteThroughALinkNobodyPlanted) {
  // Each way in answers the error text it gave the client ("" for none).
  static const struct {
    const char* What;
    std::function<std::string(LinkAttackE2ETest&, const std::string& aPath)> Write;
    const char* Message;  // "%p": the path; then " " and the refusal
  } kWays[] = {
      {"TCP /UPLOADEX", [](auto& t, auto& p) { return t.TcpUpload(p, "PWNED\n", false); },
       "Error creating file: Cannot create file \"%p\"."},
      {"HTTP /UPLOADEX", [](auto& t, auto& p) { return t.HttpUpload(p, "PWNED\n"); },
       "The file cannot be uploaded because the upload was not started correctly: Cannot open file \"%p\"."},
      {"uploadstart",
       [](auto& t, auto& p) {
         return ValueText(t.Call("uploadstart", {{"filename", Text(p)}}));
       },
       "Cannot create file \"%p\"."},
      {"uploadstartwithquery",
       [](auto& t, auto& p) {
         return ValueText(t.Call("uploadstartwithquery", {{"filename", Text(p)}}));
       },
       "Cannot create file \"%p\"."},
      {"uploadpart",
       [](auto& t, auto& p) {
         TRtcValue bytes;
         bytes.SetByteArray({'P', 'W', 'N', 'E', 'D', '\n'});
         const TRtcValue answer = t.Call("uploadpart",
                                         {{"filename", Text(p)}, {"data", bytes}, {"pos", test::LargeIntValue(0)}});
         return answer.isNull() ? std::string() : ValueText(answer);
       },
       "The file cannot be uploaded because the upload was not started correctly: Cannot open file \"%p\"."},
      {"uploadfinish (mode and dates)",
       [](auto& t, auto& p) {
         const double date = UnixTimeToWireDate(1700000000);
         return StepErrors(t.Call("uploadfinish", {{"safefilename", Text("")},
                                                   {"filename", Text(p)},
                                                   {"attrs", test::LargeIntValue(0)},
                                                   {"mod", test::DateValue(date)},
                                                   {"access", test::DateValue(date)}}));
       },
       "Cannot set the attributes of \"%p\". | Cannot set the dates of \"%p\". | Cannot set the dates of \"%p\"."},
      {"setattrs",
       [](auto& t, auto& p) {
         const TRtcValue answer = t.Call("setattrs", {{"filename", Text(p)}, {"attrs", test::LargeIntValue(0)}});
         return answer.isNull() ? std::string() : ValueText(answer);
       },
       "Cannot set the attributes of \"%p\"."},
      {"setdates",
       [](auto& t, auto& p) {
         const double date = UnixTimeToWireDate(1700000000);
         return StepErrors(t.Call(
             "setdates", {{"filename", Text(p)}, {"mod", test::DateValue(date)}, {"access", test::DateValue(date)}}));
       },
       "Cannot set the dates of \"%p\". | Cannot set the dates of \"%p\"."},
  };
  static const struct {
    const char* Where;
    const char* Path;  // below Root()
    const char* Link;  // the refused link, below Root()
    const char* Victim;
  } kPlaces[] = {
      {"link as the last name", "nobody/target", "nobody/target", "shadow"},
      {"link on the way", "nobody/etc/secret", "nobody/etc", "etc/secret"},
  };
  for (const auto& place : kPlaces) {
    const std::string path = Root() + "/" + place.Path;
    const std::string victim = Root() + "/" + place.Victim;
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(way.What) + ", " + place.Where);
      const TFileState before = StateOf(victim);
      ASSERT_EQ(before.Mode & 07777, 0600u);
      const std::string answer = way.Write(*this, path);
      // Every part of the message names the path and the refused link.
      std::string expected = way.Message;
      for (size_t at; (at = expected.find("%p")) != std::string::npos;) expected.replace(at, 2, path);
      const std::string refusal = " " + Refusal(Root() + "/" + place.Link);
      for (size_t at = 0; (at = expected.find("\".", at)) != std::string::npos; at += refusal.size() + 2)
        expected.insert(at + 2, refusal);
      // Classed errors end with their class name.
      if (answer.size() > expected.size() && answer.compare(0, expected.size(), expected) == 0) {
        EXPECT_EQ(answer.substr(expected.size()), " (EFCreateError)");
      } else {
        EXPECT_EQ(answer, expected);
      }
      EXPECT_EQ(StateOf(victim), before);
      EXPECT_EQ(StateOf(Victim()).Bytes, "root:$6$secret:19000:0:99999:7:::\n");
    }
  }
  // Nothing was made beside root's files.
  EXPECT_EQ(std::distance(fs::directory_iterator(RootFolder()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(Root()), fs::directory_iterator()), 4);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Nobody() + "/target")));
}

// Removal, renaming and folders through nobody's link to root's folder:
// refused with the link named, root's folder as it was.
TEST_F(LinkAttackE2ETest, NoRemovalOrRenameThroughALinkedFolder) {
  const std::string secret = Nobody() + "/etc/secret";
  const std::string refusal = Refusal(Nobody() + "/etc");
  const std::string source = Mine() + "/source";
  static const struct {
    const char* Function;
    const char* First;   // parameter given the path in root's folder
    const char* Second;  // parameter given the client's own file, or ""
    const char* Name;    // below nobody/etc
    const char* Message;
  } kCases[] = {
      {"delete", "filename", "", "secret", "Cannot delete file \"%p\". "},
      {"uploadabort", "filename", "", "secret", "Cannot delete file \"%p\". "},
      {"rename", "newfilename", "oldfilename", "secret", "Cannot rename \"%s\" to \"%p\". "},
      {"rename", "oldfilename", "newfilename", "secret", "Cannot rename \"%p\" to \"%s\". "},
      {"rmdir", "path", "", "empty", "Could not delete directory: %p. "},
      {"makedir", "path", "", "new", "Could not create directory: %p. "},
      {"setdirattrs", "path", "", "empty", "Cannot set the attributes of \"%p\". "},
  };
  const TFileState secretBefore = StateOf(RootFolder() + "/secret");
  const TFileState emptyBefore = StateOf(RootFolder() + "/empty");
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Function) + " " + c.First);
    const std::string path = Nobody() + "/etc/" + c.Name;
    TRtcFunctionInfo call(c.Function);
    call.Field(c.First).SetText(EncodeFileName(path));
    if (*c.Second) call.Field(c.Second).SetText(EncodeFileName(source));
    call.Field("attrs").SetLargeInt(0);
    const TRtcValue answer = FClient->Call(call);
    std::string expected = c.Message;
    expected.replace(expected.find("%p"), 2, path);
    if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, source);
    EXPECT_EQ(ValueText(answer), expected + refusal);
    EXPECT_EQ(StateOf(RootFolder() + "/secret"), secretBefore);
    EXPECT_EQ(StateOf(RootFolder() + "/empty"), emptyBefore);
    EXPECT_EQ(ReadFile(source), "restored\n");
  }
  EXPECT_FALSE(fs::exists(RootFolder() + "/new"));
  // A finished safe copy renamed onto root's file through the link.
  const TRtcValue finished = test::CallWith(
      *FClient, "uploadfinish",
      {{"safefilename", Text(source)}, {"filename", Text(secret)}, {"attrs", test::LargeIntValue(0)}});
  EXPECT_EQ(StepErrors(finished), "Cannot rename \"" + source + "\" to \"" + secret + "\". " + refusal);
  EXPECT_EQ(StateOf(RootFolder() + "/secret"), secretBefore);
  EXPECT_EQ(ReadFile(source), "restored\n");
  // A folder moved into root's folder through the link stays where it is.
  fs::create_directory(Mine() + "/folder");
  const TRtcValue moved = test::CallWith(
      *FClient, "movedir", {{"oldpath", Text(Mine() + "/folder")}, {"newpath", Text(Nobody() + "/etc/moved")}});
  EXPECT_EQ(ValueText(moved), Nobody() + "/etc/moved: " + refusal);
  EXPECT_TRUE(fs::is_directory(Mine() + "/folder"));
  EXPECT_FALSE(fs::exists(RootFolder() + "/moved"));
  EXPECT_EQ(std::distance(fs::directory_iterator(RootFolder()), fs::directory_iterator()), 2);
}

// The links that pass: nobody's link to nobody's own file, and root's links
// (in root's folder and in nobody's) to root's file. Every write path goes
// through them to the target as before, and the link stays a link.
TEST_F(LinkAttackE2ETest, LinksOfTheTargetsOwnerAndOfRootStillWork) {
  // Nobody's own file, made by nobody, and its link to it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int folder = ::open(Nobody().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(kNoGroup, kNoGroup, kNoGroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    const int fd = ::openat(folder, "own", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ::_exit(fd >= 0 && ::write(fd, "old\n", 4) == 4 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  PlantAsNobody(Nobody(), {{"to-own", "own"}});
  ASSERT_EQ(::symlink(Victim().c_str(), (Root() + "/root-link").c_str()), 0);
  ASSERT_EQ(::symlink(Victim().c_str(), (Nobody() + "/root-link").c_str()), 0);

  static const struct {
    const char* Link;    // below Root()
    const char* Target;  // below Root()
  } kLinks[] = {
      {"nobody/to-own", "nobody/own"},
      {"root-link", "shadow"},
      {"nobody/root-link", "shadow"},
  };
  static const struct {
    const char* What;
    std::function<std::string(LinkAttackE2ETest&, const std::string& aPath, const std::string& aBytes)> Write;
    bool OverWrites;  // writes over the start of the file, keeping the rest
  } kWays[] = {
      {"HTTP /UPLOADEX", [](auto& t, auto& p, auto& b) { return t.HttpUpload(p, b) == "" ? "OK" : "failed"; }, true},
      {"TCP /UPLOADEX", [](auto& t, auto& p, auto& b) { return t.TcpUpload(p, b); }, false},
      {"uploadstart and uploadpart",
       [](auto& t, auto& p, auto& b) {
         const TRtcValue started = t.Call("uploadstart", {{"filename", Text(p)}});
         if (!started.isNull()) return ValueText(started);
         TRtcValue bytes;
         bytes.SetByteArray(RtcByteArray(b.begin(), b.end()));
         const TRtcValue part = t.Call("uploadpart",
                                       {{"filename", Text(p)}, {"data", bytes}, {"pos", test::LargeIntValue(0)}});
         return part.isNull() ? std::string("OK") : ValueText(part);
       },
       false},
  };
  for (const auto& link : kLinks) {
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(way.What) + " through " + link.Link);
      const std::string content = std::string("written by ") + way.What + "\n";
      EXPECT_EQ(way.Write(*this, Root() + "/" + link.Link, content), "OK");
      const std::string written = ReadFile(Root() + "/" + link.Target);
      EXPECT_EQ(way.OverWrites ? written.substr(0, content.size()) : written, content);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Root() + "/" + link.Link)));
    }
    SCOPED_TRACE(link.Link);
    const double date = UnixTimeToWireDate(1700000000);
    EXPECT_EQ(
        StepErrors(Call("setdates", {{"filename", Text(Root() + "/" + link.Link)}, {"mod", test::DateValue(date)}})),
        "");
    EXPECT_EQ(StateOf(Root() + "/" + link.Target).Modified, 1700000000);
    EXPECT_TRUE(
        Call("setattrs", {{"filename", Text(Root() + "/" + link.Link)}, {"attrs", test::LargeIntValue(0)}}).isNull());
    EXPECT_EQ(StateOf(Root() + "/" + link.Target).Mode & 07777, 0660u);
  }
}

}  // namespace
}  // namespace hyfs
