// End-to-end test of every remote function: the real service on ports and a
// settings folder of its own, called over 127.0.0.1 in one logged-on session,
// each function with parameters that make it do real work in a folder of the
// test's own. Each call must answer the kind its function is documented to
// answer (or its exact error text), never a "not built yet" stub or an
// unknown-function error.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcValue.h"
#include "settings/HostInfo.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TServiceProcess;
using test::TServiceSandbox;
using K = TRtcValueType;

// The 44 functions the service registers.
const char* const kAllFunctions[] = {"list",
                                     "listex",
                                     "delete",
                                     "rename",
                                     "getattrs",
                                     "getntfssecurity",
                                     "setntfssecurity",
                                     "getdirattrs",
                                     "setattrs",
                                     "setdirattrs",
                                     "uploadstart",
                                     "uploadstartwithquery",
                                     "uploadpart",
                                     "uploadfinish",
                                     "uploadabort",
                                     "download",
                                     "downloadstart",
                                     "downloaddeltafinish",
                                     "getdates",
                                     "setdates",
                                     "commondirs",
                                     "evalvariable",
                                     "makedir",
                                     "rmdir",
                                     "movedir",
                                     "fileexists",
                                     "direxists",
                                     "getdirdates",
                                     "setdirdates",
                                     "fsdetails",
                                     "hash",
                                     "hashasync",
                                     "logon",
                                     "getsettings",
                                     "setsettings",
                                     "setshadowcopymode",
                                     "getshadowcopystate",
                                     "getversioninfo",
                                     "shutdownrequest",
                                     "querydelta",
                                     "requestdeltahash",
                                     "requestransomdetectstate",
                                     "initransomdetection",
                                     "doesdriveexist"};

// Exact error text of the functions that this system answers with an exception: setntfssecurity,
// setshadowcopymode and getshadowcopystate.
constexpr char kNotSupported[] = "This function is not supported on this system!";
// Body of the uploaded file: 11 bytes. The listing and download checks below count on that size.
constexpr char kContent[] = "hello world";
// Expected MD5 of kContent. The upload, the two hash functions and the ransom marker all use it,
// and the hash answers are lowercased before they are compared with it.
constexpr char kContentMD5[] = "5eb63bbbe01eeed093cb22bb8f5acdc3";
// Date-time values are counted in days, so the whole number is the day and the fraction is the
// time of day. The date checks below therefore allow 1.0 / 86400, which is one second.
constexpr double kMod = 45306.5;  // 2024-01-15 12:00
constexpr double kAccess = 45307.75;
constexpr double kCreate = 45300.25;

// Copies the characters byte for byte into the byte array that the data parameters and the
// download check use.
RtcByteArray Bytes(const std::string& aText) { return RtcByteArray(aText.begin(), aText.end()); }

std::string Lower(std::string aText) {
  // Each char is cast to unsigned char before std::tolower, because passing a negative char value
  // is undefined.
  std::transform(aText.begin(), aText.end(), aText.begin(), [](unsigned char c) { return std::tolower(c); });
  return aText;
}

// A call built field by field.
class TCall {
 public:
  // The name given here is the function the client calls. The Str…Date and Data methods then add
  // one typed field each.
  explicit TCall(const char* aName) : FInfo(aName) {}
  // Each builder is &&-qualified and hands *this back as an rvalue. A chain can therefore only
  // start from a temporary TCall, and the finished call moves straight into add or fails without a
  // copy.
  TCall&& Str(const char* aName, std::string aValue) && {
    FInfo.Field(aName).SetWideString(std::move(aValue));
    return std::move(*this);
  }
  TCall&& Int(const char* aName, int32_t aValue) && {
    FInfo.Field(aName).SetInteger(aValue);
    return std::move(*this);
  }
  TCall&& Large(const char* aName, int64_t aValue) && {
    FInfo.Field(aName).SetLargeInt(aValue);
    return std::move(*this);
  }
  TCall&& Bool(const char* aName, bool aValue) && {
    FInfo.Field(aName).SetBoolean(aValue);
    return std::move(*this);
  }
  TCall&& Date(const char* aName, double aValue) && {
    FInfo.Field(aName).SetDateTime(aValue);
    return std::move(*this);
  }
  TCall&& Data(const char* aName, const std::string& aValue) && {
    FInfo.Field(aName).SetByteArray(Bytes(aValue));
    return std::move(*this);
  }
  // The creation date is left as it is, and its step reports nothing.
  TCall&& Dates() && { return std::move(*this).Date("mod", kMod).Date("create", kCreate).Date("access", kAccess); }
  // The coverage check reads FunctionName from this, and the client sends it.
  const TRtcFunctionInfo& Info() const { return FInfo; }

 private:
  TRtcFunctionInfo FInfo;
};

// What an operation that reports its steps answers when every step worked.
void NoStepFailed(const TRtcValue& aResult) { EXPECT_EQ(aResult.asRecord().Value("errors").asInteger(), 0); }

// Returns a pointer into aListing, or nullptr when no entry has that name. The pointer is valid
// only while the listing lives.
const TRtcValue* EntryNamed(const TRtcArray& aListing, const std::string& aName) {
  for (size_t i = 0; i < aListing.Count(); ++i)
    if (aListing[i].asRecord().Value("name").asString() == aName) return &aListing[i];
  return nullptr;
}

// Connects to the sandboxed service over loopback with the test transfer key. The 20 s socket
// timeout gives slow steps such as hashing and listing room.
TRtcClientModuleSettings ClientSettings(uint16_t aPort) {
  TRtcClientModuleSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = aPort;
  settings.SecureKey = test::kTestTransferKey;
  settings.ConnectTimeout = 5s;
  settings.SocketTimeout = 20s;
  return settings;
}

// The steps run in order against one session. Each step depends on the files, folders and logon
// state that the steps before it left behind.
TEST(AllFunctionsE2ETest, EveryFunctionAnswersItsDocumentedKind) {
  TServiceSandbox sandbox;
  TServiceProcess service(sandbox);
  // No call is made until the service prints that it is listening on the sandbox port. If it never
  // does, its output goes into the failure message.
  ASSERT_TRUE(service.WaitFor(" at port " + std::to_string(sandbox.Port()) + "\n")) << service.Output();

  // Every path the steps touch lies under this folder inside the shared folder, so the service's
  // own settings are never touched.
  const std::string work = sandbox.SharedFolder() + "/work";
  std::filesystem::create_directory(work);
  const std::string docs = work + "/docs";
  const std::string moved = work + "/moved";
  const std::string empty = work + "/empty";
  const std::string fileA = docs + "/a.txt";
  const std::string fileB = docs + "/b.txt";
  const std::string fileC = docs + "/c.txt";
  const std::string marker = work + "/marker.bin";

  // One call of the run: the value kind it must answer with, the exact error text when that kind
  // is an exception, and an optional check of the value.
  struct TStep {
    TCall Call;
    K Kind;
    std::string Error;  // the exact error text when Kind is rtc_Exception
    std::function<void(const TRtcValue&)> Check;
  };
  // The whole table is built before any call is made, so the coverage check below can report
  // functions that are never called before the run starts.
  const std::vector<TStep> steps = [&] {
    std::vector<TStep> s;
    // Adds a step that must succeed with aKind, and leaves Error empty.
    auto add = [&](TCall&& aCall, K aKind, std::function<void(const TRtcValue&)> aCheck = nullptr) {
      s.push_back({std::move(aCall), aKind, "", std::move(aCheck)});
    };
    // Adds a step that must answer an exception with exactly aError.
    auto fails = [&](TCall&& aCall, std::string aError) {
      s.push_back({std::move(aCall), K::rtc_Exception, std::move(aError), nullptr});
    };
    // Before the logon only the version and the logon itself answer.
    add(TCall("getversioninfo"), K::rtc_Record, [&](const TRtcValue& r) {
      // Expects the transfer port to be one above the HTTP port, and the login method to be the
      // password one.
      EXPECT_EQ(r.asRecord().Value("tcptransfersport").asInteger(), sandbox.Port() + 1);
      EXPECT_EQ(r.asRecord().Value("loginmethod").asInteger(), ELM_Password);
    });
    // Proves the credential gate: a file function called before logon is refused.
    fails(TCall("fsdetails"), "Invalid user credentials! (Exception)");
    // Logs on with an empty password. Every step from here until the logoff near the end runs
    // inside this session.
    add(TCall("logon").Str("username", "tester").Str("password", "").Str("action", "login"), K::rtc_Boolean,
        [](const TRtcValue& r) { EXPECT_TRUE(r.asBoolean()); });

    add(TCall("fsdetails"), K::rtc_Record, [](const TRtcValue& r) {
      EXPECT_EQ(r.asRecord().Value("slash").asString(), "/");
      EXPECT_FALSE(r.asRecord().Value("driveletters").asBoolean());
    });
    // The temporary folder must come back as an absolute path.
    add(TCall("commondirs").Int("dir", ECD_Temp), K::rtc_WideString,
        [](const TRtcValue& r) { EXPECT_TRUE(r.asString().starts_with("/")) << r.asString(); });
    // Only the variable inside the brackets is expanded. The shared folder comes back with a
    // trailing slash.
    add(TCall("evalvariable").Str("variable", "[%HYFS_SHARED_FOLDER%]"), K::rtc_WideString,
        [&](const TRtcValue& r) { EXPECT_EQ(r.asString(), "[" + sandbox.SharedFolder() + "/]"); });

    // A folder with one uploaded file.
    add(TCall("makedir").Str("path", docs).Dates().Large("attrs", -1), K::rtc_Record, NoStepFailed);
    // Confirms that makedir created the folder before a file is uploaded into it.
    add(TCall("direxists").Str("path", docs), K::rtc_Boolean, [](const TRtcValue& r) { EXPECT_TRUE(r.asBoolean()); });
    // The service must agree to a multipart upload, because the next step sends the body as one
    // part.
    add(TCall("uploadstartwithquery").Str("filename", fileA).Str("secret", "s1"), K::rtc_Record,
        [](const TRtcValue& r) { EXPECT_TRUE(r.asRecord().Value("multipart").asBoolean()); });
    // Sends the whole body at offset 0 along with its MD5. The service can check the part against
    // that hash.
    add(TCall("uploadpart")
            .Str("filename", fileA)
            .Large("pos", 0)
            .Data("data", kContent)
            .Str("hash", kContentMD5)
            .Int("hashmethod", EHM_MD5),
        K::rtc_Null);
    // Finishing the upload also applies the dates and the attrs of -1, and must report no failed
    // step.
    add(TCall("uploadfinish").Str("filename", fileA).Large("attrs", -1).Dates(), K::rtc_Record, NoStepFailed);
    add(TCall("fileexists").Str("filename", fileA), K::rtc_Boolean,
        [](const TRtcValue& r) { EXPECT_TRUE(r.asBoolean()); });
    // An upload that is started and then aborted must leave no file behind, as the fileexists
    // check two steps on confirms.
    add(TCall("uploadstart").Str("filename", fileB).Str("secret", "s2"), K::rtc_Null);
    add(TCall("uploadabort").Str("filename", fileB), K::rtc_Null);
    add(TCall("fileexists").Str("filename", fileB), K::rtc_Boolean,
        [](const TRtcValue& r) { EXPECT_FALSE(r.asBoolean()); });

    // Reading it back.
    for (const char* list : {"list", "listex"}) {
      // The same folder is read through both listing functions.
      add(TCall(list).Str("path", docs), K::rtc_Array, [](const TRtcValue& r) {
        // ".", ".." and the file.
        ASSERT_EQ(r.asArray().Count(), 3u);
        // Expects the parent entry to be listed alongside the file.
        EXPECT_NE(EntryNamed(r.asArray(), ".."), nullptr);
        const TRtcValue* entry = EntryNamed(r.asArray(), "a.txt");
        ASSERT_NE(entry, nullptr);
        // 11 is the byte size of kContent.
        EXPECT_EQ(entry->asRecord().Value("size").asLargeInt(), 11);
      });
    }
    // Part 1 of size 4 is the first four bytes, "hell". Remaining is 11 − 4 = 7, which shows that
    // parts are counted from 1.
    add(TCall("download").Str("filename", fileA).Large("part", 1).Large("size", 4).Int("hash", EHM_MD5), K::rtc_Record,
        [](const TRtcValue& r) {
          const TRtcRecord& record = r.asRecord();
          // The data must arrive as a byte stream and not as text.
          EXPECT_EQ(record.Value("data").Type(), K::rtc_ByteStream);
          EXPECT_EQ(record.Value("data").asByteArray(), Bytes("hell"));
          EXPECT_EQ(record.Value("filesize").asLargeInt(), 11);
          EXPECT_EQ(record.Value("remaining").asLargeInt(), 7);
          EXPECT_FALSE(record.Value("hash").asString().empty());
        });
    // The answer echoes the requested file name.
    add(TCall("downloadstart").Str("filename", fileA).Str("secret", "s3"), K::rtc_Record,
        [&](const TRtcValue& r) { EXPECT_EQ(r.asRecord().Value("filename").asString(), fileA); });
    // These three delta functions answer only null when given an existing file.
    add(TCall("downloaddeltafinish").Str("filename", fileA), K::rtc_Null);
    add(TCall("querydelta").Str("filename", fileA).Bool("abort", false), K::rtc_Null);
    add(TCall("requestdeltahash").Str("filename", fileA), K::rtc_Null);
    // Lowercased first, so a hash in upper case still matches.
    add(TCall("hash").Str("filename", fileA).Int("hash", EHM_MD5), K::rtc_Text,
        [](const TRtcValue& r) { EXPECT_EQ(Lower(r.asString()), kContentMD5); });
    // A file of 11 bytes is hashed at once: the state is already HasValue and the value is
    // included.
    add(TCall("hashasync").Str("filename", fileA).Int("hash", EHM_MD5).Large("filesize", 11), K::rtc_Record,
        [](const TRtcValue& r) {
          EXPECT_EQ(r.asRecord().Value("state").asInteger(), EHS_HasValue);
          EXPECT_EQ(Lower(r.asRecord().Value("hashvalue").asString()), kContentMD5);
        });

    // Attributes, dates and security.
    // Attribute words set the file's fixed permissions; no directory bit on a file.
    add(TCall("setattrs").Str("filename", fileA).Large("attrs", 32), K::rtc_Null);
    // Bit 16 is the directory bit, and it must be clear on a file.
    add(TCall("getattrs").Str("filename", fileA), K::rtc_LargeInt,
        [](const TRtcValue& r) { EXPECT_EQ(r.asLargeInt() & 16, 0); });
    // The dates that are set are read back next; the modified date must match to within a second.
    add(TCall("setdates").Str("filename", fileA).Dates(), K::rtc_Record, NoStepFailed);
    add(TCall("getdates").Str("filename", fileA), K::rtc_Record,
        [](const TRtcValue& r) { EXPECT_NEAR(r.asRecord().Value("mod").asDateTime(), kMod, 1.0 / 86400); });
    // Security text comes back empty on this system, while setting it is refused.
    add(TCall("getntfssecurity").Str("filenameorpath", fileA), K::rtc_Text,
        [](const TRtcValue& r) { EXPECT_EQ(r.asString(), ""); });
    fails(TCall("setntfssecurity").Str("filenameorpath", fileA).Str("ntfssecurity", "O:BA"), kNotSupported);
    add(TCall("setdirattrs").Str("path", docs).Large("attrs", 16), K::rtc_Null);
    // The directory bit must be set on a folder.
    add(TCall("getdirattrs").Str("path", docs), K::rtc_LargeInt,
        [](const TRtcValue& r) { EXPECT_EQ(r.asLargeInt() & 16, 16); });
    // Setting attributes on a folder that does not exist still answers null, not an exception.
    add(TCall("setdirattrs").Str("path", work + "/missing").Large("attrs", 0), K::rtc_Null);
    // Sets the folder's dates after the file changes, so the modified date read back is the one
    // set here.
    add(TCall("setdirdates").Str("path", docs).Dates(), K::rtc_Record, NoStepFailed);
    add(TCall("getdirdates").Str("path", docs), K::rtc_Record,
        [](const TRtcValue& r) { EXPECT_NEAR(r.asRecord().Value("mod").asDateTime(), kMod, 1.0 / 86400); });

    // Renaming, moving, deleting.
    add(TCall("rename").Str("oldfilename", fileA).Str("newfilename", fileC), K::rtc_Null);
    add(TCall("movedir").Str("oldpath", docs).Str("newpath", moved), K::rtc_Null);
    add(TCall("direxists").Str("path", docs), K::rtc_Boolean, [](const TRtcValue& r) { EXPECT_FALSE(r.asBoolean()); });
    add(TCall("fileexists").Str("filename", moved + "/c.txt"), K::rtc_Boolean,
        [](const TRtcValue& r) { EXPECT_TRUE(r.asBoolean()); });
    // Deleting c.txt leaves moved with no file.
    add(TCall("delete").Str("filename", moved + "/c.txt"), K::rtc_Null);
    // A folder made without dates, only so that rmdir has an empty folder to remove.
    add(TCall("makedir").Str("path", empty).Large("attrs", -1), K::rtc_Record, NoStepFailed);
    add(TCall("rmdir").Str("path", empty), K::rtc_Null);
    // The working folder's drive must exist and have a disk. The drive is also flushed.
    add(TCall("doesdriveexist").Str("path", work).Bool("flushdrive", true), K::rtc_Record, [](const TRtcValue& r) {
      EXPECT_TRUE(r.asRecord().Value("exists").asBoolean());
      EXPECT_FALSE(r.asRecord().Value("nodisk").asBoolean());
    });

    // Settings; an empty management-server address probes nothing.
    add(TCall("setsettings")
            .Str("HYMSaddress", "")
            .Str("password", "")
            .Bool("resetpasswordtoblank", false)
            .Int("HYMSport", 8123)
            .Int("HYFSport", sandbox.Port())
            .Large("cachesize", 123456789),
        K::rtc_Null);
    // Reads back what setsettings stored. Only the cache size is not kept.
    add(TCall("getsettings"), K::rtc_Record, [&](const TRtcValue& r) {
      const TRtcRecord& record = r.asRecord();
      EXPECT_EQ(record.Value("HYFSport").asInteger(), sandbox.Port());
      EXPECT_EQ(record.Value("HYMSport").asInteger(), 8123);
      EXPECT_EQ(record.Value("cachesize").asLargeInt(), 0) << "the cache size is not kept";
      EXPECT_EQ(record.Value("HYMSaddress").asString(), "");
      // The field's presence is asserted first, so that a missing field fails here rather than in
      // asBoolean.
      ASSERT_TRUE(record.HasField("impersonation"));
      EXPECT_FALSE(record.Value("impersonation").asBoolean());
    });
    fails(TCall("setshadowcopymode").Int("mode", ESC_Never), kNotSupported);
    fails(TCall("getshadowcopystate"), kNotSupported);

    // The marker file: on, checked, off.
    add(TCall("requestransomdetectstate"), K::rtc_Record,
        [](const TRtcValue& r) { EXPECT_EQ(r.asRecord().Value("state").asInteger(), ERS_NoInit); });
    // Turning detection on with a marker file, its MD5 and its contents makes the state Safe and
    // reports that file.
    add(TCall("initransomdetection").Str("filename", marker).Str("md5hash", kContentMD5).Data("data", kContent),
        K::rtc_Null);
    add(TCall("requestransomdetectstate"), K::rtc_Record, [&](const TRtcValue& r) {
      EXPECT_EQ(r.asRecord().Value("state").asInteger(), ERS_Safe);
      EXPECT_EQ(r.asRecord().Value("filename").asString(), marker);
    });
    // An init call with no parameters turns detection off again; the next state is NoInit.
    add(TCall("initransomdetection"), K::rtc_Null);
    add(TCall("requestransomdetectstate"), K::rtc_Record,
        [](const TRtcValue& r) { EXPECT_EQ(r.asRecord().Value("state").asInteger(), ERS_NoInit); });

    // A shutdown request is answered and ignored; logging off closes the gate.
    add(TCall("shutdownrequest"), K::rtc_Null);
    // A function that needs no logon still answers after the shutdown request.
    add(TCall("getversioninfo"), K::rtc_Record);
    // An empty action is not "login", so it logs the session off and answers True.
    add(TCall("logon").Str("action", ""), K::rtc_Boolean, [](const TRtcValue& r) { EXPECT_TRUE(r.asBoolean()); });
    // After the logoff the credential gate is closed again.
    fails(TCall("list").Str("path", work), "Invalid user credentials! (Exception)");
    return s;
  }();

  // Each of the 44 registered functions must appear in the table. A missing one is reported, but
  // the run goes on.
  std::set<std::string> called;
  for (const TStep& step : steps) called.insert(step.Call.Info().FunctionName());
  for (const char* name : kAllFunctions) EXPECT_TRUE(called.count(name)) << name << " is not called";

  // A single client keeps one session cookie, so the logon carries over to the steps that follow
  // it.
  TRtcClientModule client(ClientSettings(sandbox.Port()));
  for (size_t i = 0; i < steps.size(); ++i) {
    const TStep& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + step.Call.Info().FunctionName());
    const TRtcValue result = client.Call(step.Call.Info());
    // Every exception is first checked for stub or unregistered-function text. Even a step that
    // expects an exception fails if it hits one of those.
    if (result.Type() == K::rtc_Exception) {
      EXPECT_EQ(result.asException().find("not built yet"), std::string::npos) << result.asException();
      EXPECT_EQ(result.asException().find("is not registered"), std::string::npos) << result.asException();
    }
    // A wrong kind stops the run, because later steps rely on this one having worked. An
    // exception's text is added to the message.
    ASSERT_EQ(result.Type(), step.Kind) << result.TypeName()
                                        << (result.Type() == K::rtc_Exception ? ": " + result.asException() : "");
    if (step.Kind == K::rtc_Exception) {
      // Failing steps must match their error text character for character.
      EXPECT_EQ(result.asException(), step.Error);
    }
    if (step.Check) step.Check(result);
  }

  // The service must survive every step, including the shutdown request, before it is killed.
  EXPECT_TRUE(service.Running());
  service.Kill();
  const std::string errors = service.ErrorOutput();
  // Everything the process wrote to its error stream is searched for a sanitizer report.
  EXPECT_FALSE(test::HasSanitizerReport(errors)) << errors;
}

}  // namespace
}  // namespace hyfs
