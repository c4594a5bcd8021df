// The HTTP file transfer over a real HTTP server: the server module in this
// process, a logged-on session, and plain HTTP requests. The part operations
// are replaced where a test needs to see their arguments or shape their
// answer; everything else is the service's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "service/operations/FuncInterface.h"
#include "service/servers/AppServer_Module.h"
#include "service/servers/AppServer_Transfers.h"
#include "settings/ServiceKeys.h"
#include "tests/FolderSandbox.h"
#include "tests/ForeignLock.h"

namespace hyfs {
namespace {

// The service's operations, with Download and UploadPart recorded and
// answered as the test says.
class TFakePartFunctions : public TAppSrvFunctions {
 public:
  struct TDownloadCall {
    std::string name;
    int64_t part, size;
    EHashMethod method;
    EShadowCopyMode mode;
    std::string user;
    int32_t secType;
    bool array;
  };
  struct TUploadCall {
    std::string name;
    RtcByteArray data;
    int64_t pos;
    std::string hash;
    EHashMethod method;
  };

  // Each stubbed call is recorded under the lock before anything can fail, so a download that ends
  // in the open error still counts in downloads; the tests rely on this when they compare counts.
  void Download(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                bool aUseArrayAsOutput, TRtcValue& aResult) override {
    if (realDownload) {
      TAppSrvFunctions::Download(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser,
                                 aNTFSSecType, aUseArrayAsOutput, aResult);
      return;
    }
    // The module serves with four threads, so calls can arrive on server threads while the test
    // thread reads the vectors; the mutex orders the pushes.
    std::lock_guard<std::mutex> guard(lock);
    downloads.push_back(
        {aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser, aNTFSSecType, aUseArrayAsOutput});
    // Download reports failure by throwing. UploadPart below reports it through SetException on
    // the result instead. The tests expect both forms to come back as the same "exception" header.
    if (!downloadError.empty()) throw EFOpenError(downloadError);
    aResult = downloadAnswer;
  }
  // "/DOWNLOADEX" asks for the part with a piece sink: Download above, then
  // the sink over the whole part (the interface's own form).
  void DownloadPieces(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                      EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                      bool aUseArrayAsOutput, const TPieceSink& aOnPiece, TRtcValue& aResult) override {
    if (realDownload) {
      TAppSrvFunctions::DownloadPieces(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser,
                                       aNTFSSecType, aUseArrayAsOutput, aOnPiece, aResult);
      return;
    }
    // This skips TAppSrvFunctions' own version and goes to the interface's, so the recorded
    // Download above is what the piece path reaches.
    IHYFSSrvFunctions::DownloadPieces(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser,
                                      aNTFSSecType, aUseArrayAsOutput, aOnPiece, aResult);
  }
  void UploadPart(const std::string& aFilename, const RtcByteArray& aData, int64_t aPos, const std::string& aHash,
                  EHashMethod aHashMethod, TRtcValue& aResult) override {
    std::lock_guard<std::mutex> guard(lock);
    uploads.push_back({aFilename, aData, aPos, aHash, aHashMethod});
    // The call is recorded first and only then marked as failed, so a refused part still appears
    // in uploads with its data and position.
    if (!uploadError.empty()) aResult.SetException(uploadError);
  }

  std::mutex lock;
  std::vector<TDownloadCall> downloads;
  std::vector<TUploadCall> uploads;
  TRtcValue downloadAnswer;
  std::string downloadError;
  std::string uploadError;
  bool realDownload = false;  // the service's own Download, not recorded
};

// Every test runs against a live module and one logged-on session. Requests sent with Send ride
// that session; SendRaw requests carry no seal at all.
class FileTransferHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = FSandbox.Shared();
    FFunctions = std::make_shared<TFakePartFunctions>();
    TServerChannelSettings settings;
    // The test does not fix a port: both clients below take whatever HttpPort() reports once Start
    // has returned.
    settings.Port = 0;
    settings.Threads = 4;
    FModule = std::make_unique<TAppSrv_Module>(settings, nullptr, FFunctions);
    FModule->Start();
    ASSERT_TRUE(FModule->Listening());
    TRtcClientModuleSettings cs;
    cs.Port = FModule->HttpPort();
    // The session client uses the same transfer key the module uses, so its seals can be checked
    // and its answers opened.
    cs.SecureKey = TransferKeyString();
    FClient = std::make_unique<TRtcClientModule>(cs);
    TRtcFunctionInfo logon("logon");
    logon.Field("action").SetString("login");
    // The login must succeed before any Send, because sealed transfer requests are tied to this
    // session.
    ASSERT_TRUE(FClient->Call(logon).asBoolean());
    TRtcHttpClientSettings hs;
    hs.Port = FModule->HttpPort();
    FHttp = std::make_unique<TRtcHttpClient>(hs);
  }
  // Both clients are dropped before the module they talk to is torn down.
  void TearDown() override {
    FHttp.reset();
    FClient.reset();
    FModule.reset();
  }

  using THeaderList = std::vector<std::pair<std::string, std::string>>;
  static TRtcHttpRequest Request(const std::string& aPath, const THeaderList& aHeaders, RtcByteArray aBody,
                                 const std::string& aMethod) {
    TRtcHttpRequest request;
    request.Method = aMethod;
    request.Target = aPath;
    for (const auto& [name, value] : aHeaders) request.Headers.Set(name, value);
    request.Body = std::move(aBody);
    return request;
  }
  // Sent as it is, unsealed.
  TRtcHttpResponse SendRaw(const std::string& aPath, const THeaderList& aHeaders, RtcByteArray aBody = {},
                           const std::string& aMethod = "GET") {
    return FHttp->Send(Request(aPath, aHeaders, std::move(aBody), aMethod));
  }
  // Sealed in the logged-on client's session; the answer checked and its
  // body deciphered.
  TRtcHttpResponse Send(const std::string& aPath, const THeaderList& aHeaders, RtcByteArray aBody = {},
                        const std::string& aMethod = "GET") {
    // The request is sealed over kHttpTransferRequestFields, and the answer is checked over
    // kHttpTransferAnswerFields. A tampered answer therefore fails inside SendSealed rather than
    // reaching the test.
    return FClient->SendSealed(Request(aPath, aHeaders, std::move(aBody), aMethod), kHttpTransferRequestFields,
                               kHttpTransferAnswerFields);
  }
  // Asks for part 3 of 40 bytes. The hash value 258 and the security type 7 let the tests check
  // how each header is parsed.
  THeaderList DownloadHeaders(const std::string& aPeerName) {
    return {
        {"filename", Base64Encode(aPeerName)}, {"part", "3"}, {"size", "40"}, {"hash", "258"}, {"ntfssectype", "7"}};
  }
  // The response's header names from the first one set by the transfer on.
  static std::vector<std::string> Names(const TRtcHttpResponse& aResponse) {
    std::vector<std::string> names;
    // Names are kept in wire order with any repeats, so the order check below can walk them.
    for (size_t i = 0; i < aResponse.Headers.Count(); ++i) names.push_back(aResponse.Headers[i].first);
    return names;
  }
  static std::string Exception(const TRtcHttpResponse& aResponse) {
    // Failures travel Base64-encoded in the "exception" header; this helper decodes it for
    // comparison with plain text.
    return Base64Decode(aResponse.Headers.Get("exception"));
  }

  test::TFolderSandbox FSandbox;  // HYFS_SHARED_FOLDER and a private home
  std::string FFolder;
  std::shared_ptr<TFakePartFunctions> FFunctions;
  std::unique_ptr<TAppSrv_Module> FModule;
  std::unique_ptr<TRtcClientModule> FClient;
  std::unique_ptr<TRtcHttpClient> FHttp;
};

TEST_F(FileTransferHttpTest, WithoutALoggedOnSessionTheAnswerIsTheCredentialsError) {
  TRtcClientModuleSettings cs;
  cs.Port = FModule->HttpPort();
  cs.SecureKey = TransferKeyString();
  // Both clients are built with the right key, so any refusal comes from the missing or ended
  // session, not from the seal.
  TRtcClientModule stranger(cs);   // no session at all
  TRtcClientModule loggedOff(cs);  // a session whose user logged off
  TRtcFunctionInfo logon("logon");
  logon.Field("action").SetString("login");
  ASSERT_TRUE(loggedOff.Call(logon).asBoolean());
  logon.Field("action").SetString("logout");
  loggedOff.Call(logon);
  // After logout the client still holds and sends a session ID. The refusal is therefore about the
  // logged-off user, not an absent ID.
  ASSERT_FALSE(loggedOff.SessionID().empty());
  // Upper and lower case paths are both routed to the transfer handlers.
  for (const char* path : {"/DOWNLOADEX", "/uploadex"}) {
    for (TRtcClientModule* client : {&stranger, &loggedOff}) {
      SCOPED_TRACE(path);
      const TRtcHttpResponse r = client->SendSealed(Request(path, {{"pos", "0"}, {"part", "1"}}, {}, "POST"),
                                                    kHttpTransferRequestFields, kHttpTransferAnswerFields);
      EXPECT_EQ(r.Status, 200u);
      // The header is compared in its encoded form, exactly as it travels.
      EXPECT_EQ(r.Headers.Get("exception"), "SW52YWxpZCB1c2VyIGNyZWRlbnRpYWxzIQ==");
      EXPECT_TRUE(r.Headers.Has("seal"));
      // Refusals carry none of the no-cache headers that a download failure further down does
      // carry.
      EXPECT_FALSE(r.Headers.Has("Cache-Control"));
      EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
      EXPECT_TRUE(r.Body.empty());
    }
    // Unsealed, even naming the logged-on session in clear: refused, and the
    // answer can only say why.
    const TRtcHttpResponse r = SendRaw(path, {{"sid", FClient->SessionID()}, {"pos", "0"}, {"part", "1"}}, {}, "POST");
    EXPECT_EQ(Exception(r), "The request has no \"seal\" header");
    EXPECT_FALSE(r.Headers.Has("seal"));
    EXPECT_FALSE(r.Headers.Has("Cache-Control"));
  }
  // No refused request reached either part operation.
  EXPECT_TRUE(FFunctions->downloads.empty());
  EXPECT_TRUE(FFunctions->uploads.empty());
}

TEST_F(FileTransferHttpTest, TamperedOrReplayedRequestsAreRefusedAndTouchNothing) {
  const THeaderList upload = {{"filename", Base64Encode("\\f")}, {"pos", "0"}, {"hash", ""}, {"hashmethod", "0"}};
  // Each call builds and seals a new request, so every request has its own nonce and none is a
  // replay of another.
  auto sealed = [&](TRtcNonce* aNonce = nullptr) {
    TRtcHttpRequest request = Request("/UPLOADEX", upload, {'d', 'a', 't', 'a'}, "POST");
    const TRtcNonce nonce = FClient->SealRequest(request, kHttpTransferRequestFields);
    if (aNonce) *aNonce = nonce;
    return request;
  };
  // Each case changes one thing after sealing. Every case except "no tag" must fail
  // authentication; a missing tag is named in the error instead.
  static const struct {
    const char* name;
    std::function<void(TRtcHttpRequest&)> alter;
    const char* reason;
  } kCases[] = {
      {"other file", [](TRtcHttpRequest& r) { r.Headers.Set("filename", Base64Encode("\\g")); },
       "does not authenticate"},
      {"other position", [](TRtcHttpRequest& r) { r.Headers.Set("pos", "-1"); }, "does not authenticate"},
      {"added parameter", [](TRtcHttpRequest& r) { r.Headers.Set("part", "2"); }, "does not authenticate"},
      {"body bit", [](TRtcHttpRequest& r) { r.Body[1] ^= 4; }, "does not authenticate"},
      {"body cut", [](TRtcHttpRequest& r) { r.Body.pop_back(); }, "does not authenticate"},
      {"tag", [](TRtcHttpRequest& r) { r.Headers.Set("bodytag", std::string(32, '0')); }, "does not authenticate"},
      {"no tag", [](TRtcHttpRequest& r) { r.Headers.Remove("bodytag"); }, "\"bodytag\""},
      {"seal bit",
       [](TRtcHttpRequest& r) {
         std::string seal = Base64Decode(r.Headers.Get("seal"));
         // Flips one bit inside the decoded seal, then re-encodes it, so the header is still valid
         // Base64 and only the seal check can catch the change.
         seal[20] ^= 1;
         r.Headers.Set("seal", Base64Encode(seal));
       },
       "does not authenticate"},
      {"other path", [](TRtcHttpRequest& r) { r.Target = "/DOWNLOADEX"; }, "does not authenticate"},
  };
  for (const auto& c : kCases) {
    // A fresh request per case means the only difference from a genuine request is that case's
    // alteration.
    TRtcHttpRequest request = sealed();
    c.alter(request);
    const TRtcHttpResponse r = FHttp->Send(request);
    EXPECT_NE(Exception(r).find(c.reason), std::string::npos) << c.name << ": " << Exception(r);
  }
  // Not one altered request reached UploadPart.
  EXPECT_TRUE(FFunctions->uploads.empty());

  // The genuine request once, then its replay.
  TRtcNonce nonce;
  const TRtcHttpRequest genuine = sealed(&nonce);
  TRtcHttpResponse first = FHttp->Send(genuine);
  // The first answer is opened under the nonce its request was sealed with; only then is its
  // "exception" header readable.
  FClient->OpenAnswer(first, "/UPLOADEX", nonce, kHttpTransferAnswerFields);
  EXPECT_FALSE(first.Headers.Has("exception")) << Exception(first);
  // The byte-identical request sent again is refused as already used. UploadPart still has exactly
  // one call.
  const TRtcHttpResponse replay = FHttp->Send(genuine);
  EXPECT_NE(Exception(replay).find("taken before"), std::string::npos) << Exception(replay);
  ASSERT_EQ(FFunctions->uploads.size(), 1u);
  EXPECT_EQ(FFunctions->uploads[0].data, (RtcByteArray{'d', 'a', 't', 'a'}));

  // An answer moved onto another request does not open.
  TRtcNonce otherNonce;
  TRtcHttpRequest other = sealed(&otherNonce);
  TRtcHttpResponse otherAnswer = FHttp->Send(other);
  TRtcHttpResponse moved = first;
  // A copy of the first answer does not open under the second request's nonce, while that
  // request's own answer does. An answer is thus bound to the request it replies to.
  EXPECT_THROW(FClient->OpenAnswer(moved, "/UPLOADEX", otherNonce, kHttpTransferAnswerFields), ERtcExecuteError);
  EXPECT_NO_THROW(FClient->OpenAnswer(otherAnswer, "/UPLOADEX", otherNonce, kHttpTransferAnswerFields));
}

TEST_F(FileTransferHttpTest, LastPartCarriesEveryHeaderInOrderAndAnEncipheredBody) {
  // The record's fields become response headers. "access" is left unset and must come back as "0".
  TRtcRecord& record = FFunctions->downloadAnswer.NewRecord();
  record.Field("shadowcopymode").SetInteger(2);
  record.Field("data").SetByteArray({'p', 'a', 'r', 't'});
  record.Field("filesize").SetLargeInt(84);
  record.Field("partsize").SetLargeInt(4);
  record.Field("remaining").SetLargeInt(0);
  record.Field("attrs").SetLargeInt(32);
  // Date fields are written with FormatGeneralFloat, so 45291.5 stays as it is and 1.0 becomes
  // "1".
  record.Field("mod").SetDateTime(45291.5);
  record.Field("create").SetDateTime(1.0);
  record.Field("hash").SetText("ABCDEF");

  const TRtcHttpResponse r = Send("/downloadex", DownloadHeaders("\\dir\\a%3Ab"));
  ASSERT_FALSE(r.Headers.Has("exception")) << Exception(r);
  ASSERT_EQ(FFunctions->downloads.size(), 1u);
  const auto& call = FFunctions->downloads[0];
  // Backslashes became slashes and %3A was decoded to ':', as the expectation shows.
  EXPECT_EQ(call.name, "/dir/a:b");
  EXPECT_EQ(call.part, 3);
  EXPECT_EQ(call.size, 40);
  EXPECT_EQ(call.method, EHM_SHA1);  // 258: the low 8 bits
  EXPECT_EQ(call.mode, ESC_Never);
  EXPECT_EQ(call.user, "$HYTLocalUser$");
  EXPECT_EQ(call.secType, 7);
  // The handler always asks Download for the byte-array form of the data.
  EXPECT_TRUE(call.array);

  static const struct {
    const char* name;
    const char* value;
  } kHeaders[] = {
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Vary", "*"},
      {"shadowcopymode", "2"},
      {"hash", "ABCDEF"},
      {"filesize", "84"},
      {"partsize", "4"},
      {"remaining", "0"},
      {"attrs", "32"},
      {"ntfssecurity", ""},
      {"mod", "45291.5"},
      {"create", "1"},
      {"access", "0"},
      {"fileMD5hash", ""},
      {"hasherrmsg", ""},
  };
  const std::vector<std::string> names = Names(r);
  size_t at = 0;
  // Each search starts just past the previous match. The listed headers must therefore appear in
  // this order, though others may sit between them.
  for (const auto& h : kHeaders) {
    const auto found = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), h.name);
    ASSERT_NE(found, names.end()) << h.name << " missing or out of order";
    at = static_cast<size_t>(found - names.begin()) + 1;
    EXPECT_EQ(r.Headers.Get(h.name), h.value) << h.name;
  }
  EXPECT_EQ(r.Headers.Get("Content-Length"), "4");
  // 24 characters is the Base64 length of 16 bytes. The tag's 32 characters match the length the
  // tamper case above fakes.
  EXPECT_EQ(r.Headers.Get("bodyiv").size(), 24u);
  EXPECT_EQ(r.Headers.Get("bodytag").size(), 32u);
  EXPECT_EQ(r.Body, (RtcByteArray{'p', 'a', 'r', 't'}));  // deciphered by the client

  // On the wire the body is enciphered, under a nonce of its own each time.
  TRtcHttpRequest request = Request("/DOWNLOADEX", DownloadHeaders("\\f"), {}, "GET");
  // The request is sealed but sent through the plain HTTP client, so the answer is seen exactly as
  // it travels.
  FClient->SealRequest(request, kHttpTransferRequestFields);
  const TRtcHttpResponse raw = FHttp->Send(request);
  // The enciphered body has the same 4 bytes as the plain one; no padding is added.
  EXPECT_EQ(raw.Body.size(), 4u);
  EXPECT_NE(raw.Body, (RtcByteArray{'p', 'a', 'r', 't'}));
  // The same content gets a different bodyiv on each answer.
  EXPECT_NE(raw.Headers.Get("bodyiv"), r.Headers.Get("bodyiv"));
}

TEST_F(FileTransferHttpTest, EarlierPartsAndEmptyParts) {
  TRtcRecord& record = FFunctions->downloadAnswer.NewRecord();
  record.Field("shadowcopymode").SetInteger(2);
  record.Field("data").SetByteArray({1, 2, 3});
  record.Field("filesize").SetLargeInt(100);
  record.Field("partsize").SetLargeInt(3);
  record.Field("remaining").SetLargeInt(60);
  record.Field("hash").SetText("");
  TRtcHttpResponse r = Send("/DOWNLOADEX", DownloadHeaders("\\f"));
  // With 60 bytes still remaining, this is an earlier part. None of the last-part headers checked
  // in the loop below are sent.
  EXPECT_EQ(r.Headers.Get("remaining"), "60");
  for (const char* name : {"attrs", "ntfssecurity", "mod", "create", "access", "fileMD5hash", "hasherrmsg"})
    EXPECT_FALSE(r.Headers.Has(name)) << name;
  EXPECT_EQ(r.Body.size(), 3u);

  // Part 1 of an empty file: the last-part headers and no body at all.
  record.Field("data").SetByteArray({});
  record.Field("filesize").SetLargeInt(0);
  record.Field("partsize").SetLargeInt(0);
  record.Field("remaining").SetLargeInt(0);
  r = Send("/DOWNLOADEX", DownloadHeaders("\\f"));
  EXPECT_EQ(r.Headers.Get("filesize"), "0");
  EXPECT_EQ(r.Headers.Get("remaining"), "0");
  EXPECT_TRUE(r.Headers.Has("attrs"));
  EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
  EXPECT_FALSE(r.Headers.Has("bodyiv"));
  EXPECT_TRUE(r.Body.empty());
}

TEST_F(FileTransferHttpTest, DownloadFailuresComeBackInTheExceptionHeader) {
  FFunctions->downloadError = "Cannot open file \"/f\". No such file or directory";
  // Every header is parsed before Download is called. The case with a missing part, an over-long
  // hash, a fraction and bad Base64 all fail during parsing. 99999999999 is rejected even though
  // it is a whole number. Only the last case gets through to the stub's open error.
  static const struct {
    const char* header;
    const char* value;  // nullptr: removed
    const char* message;
  } kCases[] = {
      {"part", nullptr, "'' is not a valid integer value"},
      {"size", "ten", "'ten' is not a valid integer value"},
      {"hash", "99999999999", "'99999999999' is not a valid integer value"},
      {"ntfssectype", "1.5", "'1.5' is not a valid integer value"},
      {"filename", "not base64!", "Invalid Base64 text"},
      {"part", "1", "Cannot open file \"/f\". No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto headers = DownloadHeaders("\\f");
    for (auto& [name, value] : headers)
      if (name == c.header && c.value) value = c.value;
    // A removed header reads as an empty string, which is where the "''" in the first message
    // comes from.
    if (!c.value) std::erase_if(headers, [&](const auto& h) { return h.first == c.header; });
    const TRtcHttpResponse r = Send("/DOWNLOADEX", headers);
    EXPECT_EQ(Exception(r), c.message);
    // Failed downloads still carry the no-cache header, unlike the credentials refusal above.
    EXPECT_EQ(r.Headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
  }
  // Five of the six requests failed while their headers were being read and never reached
  // Download.
  EXPECT_EQ(FFunctions->downloads.size(), 1u);  // only the request with readable headers
}

// Another process's write lock on the file fails the download with the open
// error; its read lock lets the download through.
TEST_F(FileTransferHttpTest, AnotherProcesssLockOnTheFile) {
  // The service's own Download runs here, so the real file open meets the other process's lock.
  FFunctions->realDownload = true;
  const std::string local = FFolder + "/locked";
  // The file holds 100 bytes, so part 3 of 40 is its final, partial part.
  std::ofstream(local) << std::string(100, 'x');
  {
    test::TForeignLock lock(local, F_WRLCK);
    ASSERT_TRUE(lock.Held());
    const TRtcHttpResponse r = Send("/DOWNLOADEX", DownloadHeaders(EncodeFileName(local)));
    // The open error names the local path and the system's message for a lock that is held.
    EXPECT_EQ(Exception(r), "Cannot open file \"" + local + "\". Resource temporarily unavailable");
  }
  test::TForeignLock lock(local, F_RDLCK);
  ASSERT_TRUE(lock.Held());
  const TRtcHttpResponse r = Send("/DOWNLOADEX", DownloadHeaders(EncodeFileName(local)));
  EXPECT_FALSE(r.Headers.Has("exception")) << Exception(r);
  // Parts count from 1, so part 3 of 40 starts at byte 80 of the 100-byte file and only 20 bytes
  // are left.
  EXPECT_EQ(r.Headers.Get("partsize"), "20");
}

TEST_F(FileTransferHttpTest, UploadDeciphersTheBodyAndPassesTheHeaders) {
  RtcByteArray body = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};
  TRtcHttpResponse r = Send(
      "/UPLOADEX", {{"filename", Base64Encode("\\up\\f%5Cg")}, {"pos", "-1"}, {"hash", "abc"}, {"hashmethod", "259"}},
      body, "POST");
  EXPECT_FALSE(r.Headers.Has("exception")) << Exception(r);
  EXPECT_EQ(r.Headers.Get("Vary"), "*");
  EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
  ASSERT_EQ(FFunctions->uploads.size(), 1u);
  // Backslashes are turned into slashes before %5C is decoded. The decoded backslash therefore
  // survives as part of the name "f\g".
  EXPECT_EQ(FFunctions->uploads[0].name, "/up/f\\g");
  EXPECT_EQ(FFunctions->uploads[0].data, (RtcByteArray{'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(FFunctions->uploads[0].pos, -1);
  EXPECT_EQ(FFunctions->uploads[0].hash, "abc");
  // 259's low 8 bits are 3, which the test expects as EHM_SHA256, just as 258 gave EHM_SHA1 above.
  EXPECT_EQ(FFunctions->uploads[0].method, EHM_SHA256);

  // An empty body needs no counter block.
  r = Send("/UPLOADEX", {{"filename", Base64Encode("\\f")}, {"pos", "0"}, {"hash", ""}, {"hashmethod", "0"}}, {},
           "PUT");
  EXPECT_FALSE(r.Headers.Has("exception")) << Exception(r);
  ASSERT_EQ(FFunctions->uploads.size(), 2u);
  EXPECT_TRUE(FFunctions->uploads[1].data.empty());
}

TEST_F(FileTransferHttpTest, UploadFailuresComeBackInTheExceptionHeader) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"filename", Base64Encode("\\f")}, {"pos", "0"}, {"hash", "X"}, {"hashmethod", "1"}};
  static const struct {
    const char* header;
    const char* value;  // nullptr: removed
    const char* message;
  } kCases[] = {
      {"pos", nullptr, "'' is not a valid integer value"},
      {"pos", "+1", "'+1' is not a valid integer value"},
      {"hashmethod", nullptr, "'' is not a valid integer value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    auto headers = base;
    for (auto& [name, value] : headers)
      if (name == c.header && c.value) value = c.value;
    if (!c.value) std::erase_if(headers, [&](const auto& h) { return h.first == c.header; });
    const TRtcHttpResponse r = Send("/UPLOADEX", headers, {1, 2, 3}, "POST");
    EXPECT_EQ(Exception(r), c.message);
    EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
  }
  // None of the malformed requests reached UploadPart.
  EXPECT_TRUE(FFunctions->uploads.empty());

  FFunctions->uploadError = "Written data is corrupt, pos=0, length=3, hashMethod=1";
  // With the stub now failing, the error set on the result comes back unchanged. This is the only
  // upload recorded in the whole test.
  const TRtcHttpResponse r = Send("/UPLOADEX", base, {1, 2, 3}, "POST");
  EXPECT_EQ(Exception(r), FFunctions->uploadError);
  EXPECT_EQ(FFunctions->uploads.size(), 1u);
}

TEST_F(FileTransferHttpTest, VersionTwoPathsAnswerAtOnceWithAnException) {
  for (const char* path : {"/DOWNLOADEXV2", "/uploadexv2"}) {
    // These paths answer with an exception that points to the TCP transfer, without looking at any
    // headers.
    const TRtcHttpResponse r = Send(path, {});
    EXPECT_NE(Exception(r).find("TCP transfer"), std::string::npos) << Exception(r);
    EXPECT_EQ(r.Headers.Get("Content-Length"), "0");
  }
  // An unknown version is not routed at all, so the server answers 404.
  EXPECT_EQ(SendRaw("/DOWNLOADEXV3", {}).Status, 404u);
}

TEST(FormatGeneralFloat, GeneralFormatWithADotWhateverTheLocale) {
  // The cases show the rules: up to 15 significant digits, trailing zeros dropped, and an
  // uppercase E with no "+" or leading zeros. 0.1+0.2 rounds to "0.3" at 15 digits. The 15-digit
  // 999999999999999 stays plain but 1e15 switches to "1E15". 1e-5 is written plainly while 1e-6
  // becomes "1E-6".
  static const struct {
    double value;
    const char* text;
  } kCases[] = {
      {45291.5, "45291.5"},
      {1.0, "1"},
      {0.0, "0"},
      {-2.25, "-2.25"},
      {45291.123456789012345, "45291.123456789"},
      {0.1 + 0.2, "0.3"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1.5e20, "1.5E20"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {-1.25e-7, "-1.25E-7"},
      {45000.999999999999, "45001"},
  };
  // A locale whose decimal separator is a comma, for the C++ library.
  struct TCommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale takes ownership of the facet. The returned locale is kept so it can be restored at
  // the end.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new TCommaPunct));
  std::ostringstream probe;
  probe << 1.5;
  // This checks that the C++ library really writes a comma now, so a passing case below proves
  // FormatGeneralFloat ignores the locale.
  EXPECT_EQ(probe.str(), "1,5") << "the comma locale is in force";
  for (const auto& c : kCases) EXPECT_EQ(FormatGeneralFloat(c.value), c.text) << c.text;
  // The loop uses EXPECT rather than ASSERT, so a failing case still reaches this restore.
  std::locale::global(old);
}

// At the ends of the range the written text reads back as a finite number
// within its 15 digits: rounding up past the largest double would read back
// as infinity, and the smallest numbers keep their value.
TEST(FormatGeneralFloat, ExtremesReadBack) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMin = std::numeric_limits<double>::min();
  // denorm_min is the smallest positive subnormal double.
  constexpr double kTrue = std::numeric_limits<double>::denorm_min();
  // kMax is 1.7976931348623157E308. Rounding it at 15 digits would give ...232E308, which is above
  // kMax, so the text keeps ...231. kMin at 15 digits ends in a zero, and the zero is dropped to
  // give "2.2250738585072E-308".
  static const struct {
    double value;
    const char* text;
  } kCases[] = {
      {kMax, "1.79769313486231E308"},
      {-kMax, "-1.79769313486231E308"},
      // The largest doubles whose 15-digit form rounds up past kMax.
      {std::nextafter(kMax, 0.0), "1.79769313486231E308"},
      {1.797693134862315e308, "1.79769313486231E308"},
      {-1.7976931348623155e308, "-1.79769313486231E308"},
      // Below them rounding up stays in range.
      {1.797693134862314e308, "1.79769313486231E308"},
      {1.79769313486230e308, "1.7976931348623E308"},
      {1e308, "1E308"},
      {kMin, "2.2250738585072E-308"},
      {-kMin, "-2.2250738585072E-308"},
      {kTrue, "4.94065645841247E-324"},
      {-kTrue, "-4.94065645841247E-324"},
      {std::nextafter(kMin, 0.0), "2.2250738585072E-308"},
      {1e-320, "9.99988867182683E-321"},
  };
  for (const auto& c : kCases) {
    const std::string text = FormatGeneralFloat(c.value);
    EXPECT_EQ(text, c.text) << c.text;
    const double back = std::strtod(text.c_str(), nullptr);
    EXPECT_TRUE(std::isfinite(back)) << text;
    // The relative slack covers the 15-digit rounding. The added 1e-323 covers subnormals, where
    // spacing near 4.9E-324 makes relative error large, as with 1e-320 reading back as
    // 9.99988867182683E-321.
    EXPECT_LE(std::fabs(back - c.value), std::fabs(c.value) * 1e-14 + 1e-323) << text;
  }
}

}  // namespace
}  // namespace hyfs
