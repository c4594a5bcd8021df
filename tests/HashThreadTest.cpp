// The background hasher and "hashasync".
#include "service/storage/HashThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "service/operations/FuncInterface.h"
#include "service/servers/AppServer_Module.h"
#include "service/storage/HashingAlg.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;

// A digest function that the test lets finish: each file's digest waits until
// released, then answers "D:<name>:<method>", or throws for names that begin
// with "bad".
class TGate {
 public:
  // The returned function keeps a pointer to this gate, so the gate has to outlive every hasher
  // built on it; each test declares the gate before its hasher, so the gate is destroyed last.
  TAsyncHasher::THashFunction Function() {
    return [this](const std::string& aName, EHashMethod aMethod) {
      std::unique_lock<std::mutex> lock(FLock);
      ++FStarted;
      FChanged.notify_all();
      // Each digest consumes one release: ReleaseOne adds one, so one waiting digest passes per
      // call, while ReleaseAll's large count lets every later digest pass without waiting.
      FChanged.wait(lock, [&] { return FReleased > 0; });
      --FReleased;
      // rfind at position 0 is a prefix test, so "bad" and "bad-one" both throw; the hasher keeps
      // the message as its EHS_Error value, as "cannot open bad" in the table shows.
      if (aName.rfind("bad", 0) == 0) throw EFOpenError("cannot open " + aName);
      // The method prints as its number; the expectations below show EHM_None as 0, EHM_MD5 as 1,
      // EHM_SHA1 as 2 and EHM_SHA256 as 3, so "D:a:3" is file a digested with the default SHA-256.
      return "D:" + aName + ":" + std::to_string(aMethod);
    };
  }
  // Lets the running digest of aHasher finish and waits until its result is
  // stored.
  void ReleaseOne(const TAsyncHasher& aHasher) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ++FReleased;
      FChanged.notify_all();
    }
    // Waits up to 10 s for the hasher to leave EHS_Hashing, which it does once the digest's value
    // or error is stored; a release given before the digest reached the gate still counts, since
    // FReleased stays above zero.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (aHasher.State() == EHS_Hashing && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // ASSERT in a void helper returns only from ReleaseOne, but still marks the test failed.
    ASSERT_NE(aHasher.State(), EHS_Hashing);
  }
  int Started() {
    std::lock_guard<std::mutex> lock(FLock);
    return FStarted;
  }
  // Lets every digest run through, now and later (before a hasher goes).
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(FLock);
    // 1 << 20 is 1048576 releases, more than any test starts; a digest left waiting would block
    // the hasher's destructor, which waits for the digest under way.
    FReleased = 1 << 20;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FStarted = 0;
  // Releases given and not yet consumed; guarded by FLock like FStarted.
  int FReleased = 0;
};

// A poll: the state and value a request answers, once the hasher has
// settled where the step says it settles.
struct TPoll {
  EHasherState State;
  std::string Value;
};

TPoll Poll(TAsyncHasher& aHasher, const std::string& aName, EHashMethod aMethod = EHM_SHA256) {
  TPoll poll;
  // Seeding the out value with "stale" makes every expected value, empty or not, prove that
  // HashFileName wrote it in that state.
  poll.Value = "stale";
  poll.State = aHasher.HashFileName(aName, aMethod, poll.Value);
  return poll;
}

TEST(AsyncHasherTest, RequestAndPollTable) {
  TGate gate;
  {
    // Inner scope: the hasher is destroyed before the gate, after ReleaseAll.
    TAsyncHasher hasher(gate.Function());
    static const struct {
      const char* Step;
      const char* Name;  // the request's file name
      bool Release;      // let the running digest finish first
      EHasherState State;
      const char* Value;
    } kSteps[] = {
        {"nothing remembered, empty name", "", false, EHS_Ready, ""},
        {"first request starts a", "a", false, EHS_Hashing, ""},
        {"poll while hashing", "a", false, EHS_Hashing, ""},
        {"other file while hashing", "b", false, EHS_OtherFile, ""},
        {"poll after the digest", "a", true, EHS_HasValue, "D:a:3"},
        {"next poll starts anew", "a", false, EHS_Hashing, ""},
        {"digest waits; b takes over", "b", true, EHS_Hashing, ""},
        {"a refused while b runs", "a", false, EHS_OtherFile, ""},
        {"b done, a discards it", "a", true, EHS_Hashing, ""},
        {"a done, b discards it", "b", true, EHS_Hashing, ""},
        {"b handed out", "b", true, EHS_HasValue, "D:b:3"},
        // The name is forgotten, the digest is not: a peer whose answer got
        // lost asks with the empty name and gets it again, as often as it asks.
        {"the empty name: the last digest", "", false, EHS_Ready, "D:b:3"},
        {"and again", "", false, EHS_Ready, "D:b:3"},
        {"failing file starts", "bad", false, EHS_Hashing, ""},
        {"error after failure", "bad", true, EHS_Error, "cannot open bad"},
        {"error stays", "bad", false, EHS_Error, "cannot open bad"},
        {"another file clears it", "c", false, EHS_Hashing, ""},
        {"c handed out", "c", true, EHS_HasValue, "D:c:3"},
    };
    // Each step first releases the digest under way if asked, then polls once; a poll that is
    // handed a value makes the next poll of that name start a new digest.
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.Step);
      if (step.Release) gate.ReleaseOne(hasher);
      const TPoll poll = Poll(hasher, step.Name);
      EXPECT_EQ(poll.State, step.State);
      EXPECT_EQ(poll.Value, step.Value);
    }
    // Each EHS_Hashing answer starts a digest except the poll of the name already running, which
    // gives these seven.
    EXPECT_EQ(gate.Started(), 7);  // a, a, b, a, b, bad, c
    // No digest is under way after the last step; this keeps the destructor from blocking if a
    // failed step left one waiting.
    gate.ReleaseAll();
  }
}

TEST(AsyncHasherTest, NamesCompareExactlyAndTheMethodIsTheRequests) {
  TGate gate;
  TAsyncHasher hasher(gate.Function());
  // The digest starts with MD5, so the value collected below by a SHA-1 poll ends in ":1".
  EXPECT_EQ(Poll(hasher, "File", EHM_MD5).State, EHS_Hashing);
  EXPECT_EQ(Poll(hasher, "file", EHM_MD5).State, EHS_OtherFile);
  gate.ReleaseOne(hasher);
  // The method of a poll does not change the digest under way.
  const TPoll poll = Poll(hasher, "File", EHM_SHA1);
  EXPECT_EQ(poll.State, EHS_HasValue);
  EXPECT_EQ(poll.Value, "D:File:1");
  gate.ReleaseAll();
}

TEST(AsyncHasherTest, DestructionWaitsForTheDigestInProgress) {
  TGate gate;
  std::atomic<bool> released{false};
  std::thread releaser;
  {
    TAsyncHasher hasher(gate.Function());
    // The poll only starts the digest; the loop waits up to about 1 s for it to reach the gate, so
    // the destructor below meets a digest in progress.
    EXPECT_EQ(Poll(hasher, "a").State, EHS_Hashing);
    for (int i = 0; i < 1000 && gate.Started() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate.Started(), 1);
    // The flag is set before the gate opens, so the digest, and the destructor waiting for it, can
    // finish only after released is true.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      released = true;
      gate.ReleaseAll();
    });
  }
  // Holds because leaving the scope above blocked in the hasher's destructor until the releaser
  // opened the gate.
  EXPECT_TRUE(released);
  releaser.join();
}

TEST(AsyncHasherTest, ConcurrentPolls) {
  TGate gate;
  // With the gate open before any digest, polls race only with the worker storing results.
  gate.ReleaseAll();  // digests finish as soon as they run
  TAsyncHasher hasher(gate.Function());
  static const char* const kNames[] = {"one", "two", "three"};
  std::atomic<int> handedOut{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread keeps a name for 50 polls, then moves on; the offset by t spreads the 16
        // threads over all three names at once, so many polls meet EHS_OtherFile.
        const std::string name = kNames[(t + i / 50) % 3];
        std::string value;
        const EHasherState state = hasher.HashFileName(name, EHM_MD5, value);
        switch (state) {
          case EHS_HasValue:
            ++handedOut;
            // A handed-out value must belong to the polled name with MD5 shown as 1; a value under
            // another state, or EHS_Error or any other state, counts as wrong.
            if (value != "D:" + name + ":1") ++wrong;
            break;
          case EHS_Ready:
          case EHS_Hashing:
          case EHS_OtherFile:
            if (!value.empty()) ++wrong;
            break;
          default:
            ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(handedOut, 0);
}

TEST(AsyncHasherTest, DigestsRealFiles) {
  // The process id keeps the folders of parallel test processes apart.
  const std::string folder = ::testing::TempDir() + "hasher-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/abc.txt";
  std::ofstream(path) << "abc";
  TAsyncHasher hasher;
  auto settle = [&](const std::string& aName) {
    TPoll poll;
    // Up to 2000 polls 2 ms apart, about 4 s, stopping at the first answer other than EHS_Hashing
    // so no further poll starts the file anew.
    for (int i = 0; i < 2000; ++i) {
      poll = Poll(hasher, aName, EHM_SHA1);
      if (poll.State != EHS_Hashing) break;
      std::this_thread::sleep_for(2ms);
    }
    return poll;
  };
  EXPECT_EQ(Poll(hasher, path, EHM_SHA1).State, EHS_Hashing);
  TPoll poll = settle(path);
  EXPECT_EQ(poll.State, EHS_HasValue);
  EXPECT_EQ(poll.Value, "A9993E364706816ABA3E25717850C26C9CD0D89D");

  const std::string missing = folder + "/missing";
  EXPECT_EQ(Poll(hasher, missing, EHM_SHA1).State, EHS_Hashing);
  poll = settle(missing);
  EXPECT_EQ(poll.State, EHS_Error);
  EXPECT_NE(poll.Value.find(missing), std::string::npos) << poll.Value;
  std::filesystem::remove_all(folder);
}

// "hashasync" over a hasher the test installs as the process-wide one.
class HashAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = ::testing::TempDir() + "hashasync-" + std::to_string(::getpid());
    std::filesystem::create_directories(FFolder);
    FHasher = std::make_shared<TAsyncHasher>(FGate.Function());
    // HashAsync's background case reads AsyncHasher, so storing the fixture's hasher routes it
    // through the gate.
    AsyncHasher.store(FHasher);
  }
  void TearDown() override {
    // Unpublish, open the gate, then drop the fixture's reference: the hasher's destructor, run
    // here if no one else holds it, waits for any gated digest, which ReleaseAll has let through.
    AsyncHasher.store(nullptr);
    FGate.ReleaseAll();
    FHasher.reset();
    std::filesystem::remove_all(FFolder);
  }
  TRtcValue Call(const std::string& aName, EHashMethod aMethod, int64_t aSize) {
    TRtcValue result;
    FFunctions.HashAsync(aName, aMethod, aSize, result);
    return result;
  }
  // A sparse file of aSize bytes.
  std::string Sparse(const std::string& aName, int64_t aSize) {
    const std::string path = FFolder + "/" + aName;
    // ftruncate sets the length without writing any data.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, aSize), 0);
    ::close(fd);
    return path;
  }

  std::string FFolder;
  TGate FGate;
  std::shared_ptr<TAsyncHasher> FHasher;
  TAppSrvFunctions FFunctions;
};

void ExpectState(const TRtcValue& aResult, EHasherState aState, const std::string& aValue) {
  ASSERT_EQ(aResult.Type(), TRtcValueType::rtc_Record) << aResult.TypeName();
  const TRtcRecord& record = aResult.asRecord();
  // Exactly two fields in this order: "state" as an integer equal to the EHasherState, then
  // "hashvalue" as text.
  ASSERT_EQ(record.Count(), 2u);
  EXPECT_EQ(record.FieldName(0), "state");
  EXPECT_EQ(record.FieldValue(0).Type(), TRtcValueType::rtc_Integer);
  EXPECT_EQ(record.FieldValue(0).asInteger(), aState);
  EXPECT_EQ(record.FieldName(1), "hashvalue");
  EXPECT_EQ(record.FieldValue(1).asText(), aValue);
}

TEST_F(HashAsyncTest, SizeDecidesWhereTheDigestRuns) {
  // The stated size decides, not the file's: one sparse file serves all.
  const std::string path = Sparse("big", 419430401);
  // 419430400 is 400 × 1048576: stated sizes up to it run inline, larger ones in the background;
  // of the negative sizes only -1 goes to the background, while -2 and INT64_MIN run inline like
  // 0.
  static const struct {
    int64_t Size;
    bool Background;
  } kCases[] = {
      {419430400, false}, {419430401, true}, {-1, true}, {-2, false}, {0, false}, {INT64_MAX, true}, {INT64_MIN, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Size);
    // Method 0 opens the file but digests nothing, so the inline case is quick.
    const TRtcValue result = Call(path, EHM_None, c.Size);
    if (c.Background) {
      // Background: the first call starts the digest, one release lets it finish, and the second
      // call collects "D:<path>:0", with the method the request named.
      ExpectState(result, EHS_Hashing, "");
      FGate.ReleaseOne(*FHasher);
      ExpectState(Call(path, EHM_None, c.Size), EHS_HasValue, "D:" + path + ":0");
    } else {
      // Inline: the value comes in the same call, empty because method 0 yields no digest.
      ExpectState(result, EHS_HasValue, "");
    }
  }
}

TEST_F(HashAsyncTest, InlineDigestsAndErrors) {
  const std::string path = FFolder + "/abc";
  std::ofstream(path) << "abc";
  ExpectState(Call(path, EHM_MD5, 3), EHS_HasValue, "900150983CD24FB0D6963F7D28E17F72");
  ExpectState(Call(path, EHM_SHA256, 3), EHS_HasValue,
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // An unknown method number runs inline and yields an empty digest, not an error.
  ExpectState(Call(path, static_cast<EHashMethod>(7), 3), EHS_HasValue, "");
  const TRtcValue missing = Call(FFolder + "/missing", EHM_MD5, 3);
  ASSERT_EQ(missing.Type(), TRtcValueType::rtc_Exception);
  // An inline open failure is reported with the path quoted and without the exception's class
  // name.
  EXPECT_EQ(missing.asException().rfind("Hash Exception: Cannot open file \"" + FFolder + "/missing\"", 0), 0u)
      << missing.asException();
  EXPECT_EQ(missing.asException().find("EFOpenError"), std::string::npos);
}

TEST_F(HashAsyncTest, BackgroundErrorStaysUntilAnotherFile) {
  ExpectState(Call("bad-one", EHM_MD5, -1), EHS_Hashing, "");
  FGate.ReleaseOne(*FHasher);
  // Reading the error does not consume it: both polls get it, unlike a handed-out value, after
  // which the file starts anew.
  for (int i = 0; i < 2; ++i) {
    const TRtcValue result = Call("bad-one", EHM_MD5, -1);
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
    EXPECT_EQ(result.asException(), "Hash Exception: cannot open bad-one");
  }
  ExpectState(Call("good", EHM_MD5, -1), EHS_Hashing, "");
  // While "good" runs, the empty name is refused as another file instead of answering EHS_Ready.
  ExpectState(Call("", EHM_MD5, -1), EHS_OtherFile, "");
}

TEST_F(HashAsyncTest, TheEmptyNameAnswersTheDigestHandedOutLast) {
  ExpectState(Call("big", EHM_SHA1, -1), EHS_Hashing, "");
  FGate.ReleaseOne(*FHasher);
  ExpectState(Call("big", EHM_SHA1, -1), EHS_HasValue, "D:big:2");
  ExpectState(Call("", EHM_SHA1, -1), EHS_Ready, "D:big:2");
  // The remembered digest is returned whatever method the empty-name request names.
  ExpectState(Call("", EHM_MD5, -1), EHS_Ready, "D:big:2");
  // The file itself starts anew.
  ExpectState(Call("big", EHM_SHA1, -1), EHS_Hashing, "");
}

TEST_F(HashAsyncTest, WithoutAHasherTheBackgroundCaseFails) {
  // With no hasher published, the background case (size -1) answers an exception, not a state
  // record.
  AsyncHasher.store(nullptr);
  const TRtcValue result = Call("x", EHM_MD5, -1);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(result.asException().rfind("Hash Exception: ", 0), 0u);
}

TEST(HashTest, WholeFileDigestOrOpenError) {
  const std::string folder = ::testing::TempDir() + "hash-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/empty");
  std::ofstream(folder + "/abc") << "abc";
  static const struct {
    const char* Name;
    int Method;
    const char* Digest;
  } kCases[] = {
      {"empty", EHM_MD5, "D41D8CD98F00B204E9800998ECF8427E"},
      {"empty", EHM_SHA1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"empty", EHM_SHA256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", EHM_MD5, "900150983CD24FB0D6963F7D28E17F72"},
      {"abc", EHM_SHA1, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abc", EHM_SHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abc", EHM_None, ""},
      {"abc", 4, ""},
  };
  TAppSrvFunctions functions;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Method));
    TRtcValue result;
    functions.Hash(folder + "/" + c.Name, static_cast<EHashMethod>(c.Method), result);
    EXPECT_EQ(result.Type(), TRtcValueType::rtc_Text);
    EXPECT_EQ(result.asText(), c.Digest);
  }
  // The empty name makes the path the folder itself, which must throw EFOpenError like the missing
  // file.
  for (const char* name : {"missing", ""}) {
    TRtcValue result;
    // Also for a method without a digest: the file is opened either way.
    EXPECT_THROW(functions.Hash(folder + "/" + name, EHM_None, result), EFOpenError) << name;
  }
  std::filesystem::remove_all(folder);
}

TEST(AsyncHasherLifetime, TheServerModulePublishesItsHasherWhileItLives) {
  // Fails if an earlier test left a hasher published.
  ASSERT_EQ(AsyncHasher.load(), nullptr);
  TServerChannelSettings settings;
  settings.Encrypt = false;
  settings.Port = 0;
  auto first = std::make_unique<TAppSrv_Module>(settings, nullptr, nullptr);
  // The weak pointer watches the first hasher without keeping it alive, so expired() shows when
  // its module let it go.
  std::weak_ptr<TAsyncHasher> firstHasher = AsyncHasher.load();
  ASSERT_FALSE(firstHasher.expired());
  std::string value;
  EXPECT_EQ(firstHasher.lock()->HashFileName("", EHM_MD5, value), EHS_Ready);

  // A later module publishes its own, which the earlier one leaves in place
  // when it goes; the earlier hasher goes with its module.
  auto second = std::make_unique<TAppSrv_Module>(settings, nullptr, nullptr);
  const std::shared_ptr<TAsyncHasher> secondHasher = AsyncHasher.load();
  EXPECT_NE(secondHasher, firstHasher.lock());
  // Destroying the first module ends its hasher and leaves the second module's published hasher in
  // place.
  first.reset();
  EXPECT_TRUE(firstHasher.expired());
  EXPECT_EQ(AsyncHasher.load(), secondHasher);
  second.reset();
  EXPECT_EQ(AsyncHasher.load(), nullptr);
  // A count of one: the test's copy is the only owner left.
  EXPECT_EQ(secondHasher.use_count(), 1);
}

}  // namespace
}  // namespace hyfs
