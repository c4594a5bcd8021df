// The status web module: its pages as functions of the request, and the
// module attached to an HTTP server of its own on 127.0.0.1.
#include "service/web/WebDM.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/RtcHttpClient.h"
#include "rpc/RtcHttpServer.h"
#include "service/web/QueryParams.h"
#include "tests/FolderSandbox.h"

namespace hyfs {
namespace {

namespace fs = std::filesystem;

TRtcHttpRequest Request(const std::string& aTarget, const std::string& aHost = "192.0.2.1:8080") {
  TRtcHttpRequest request;
  request.Method = "GET";
  request.Target = aTarget;
  request.Path = RtcTargetPath(aTarget, &request.Query);
  request.Headers.Set("Host", aHost);
  return request;
}

// Copies only the buffered body; a response that streams through BodySource leaves Body empty, so
// this yields "" for file downloads answered directly by the module.
std::string BodyText(const TRtcHttpResponse& aResponse) {
  return std::string(aResponse.Body.begin(), aResponse.Body.end());
}

// Pulls a body source as the server does: buffers of 64 KiB, until the
// announced length is out or the source gives nothing.
std::vector<size_t> PumpBody(TRtcHttpResponse& aResponse, std::string& aBytes) {
  // Each call's return value is recorded, including a final 0, so a test can compare the chunking
  // exactly: a 40000-byte file gives 16000, 16000, 8000 even though every buffer offers up to 64
  // KiB.
  std::vector<size_t> sizes;
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t left = aResponse.ContentLength;
  while (left > 0) {
    // The offer never exceeds what is still announced, so the source is never asked for bytes past
    // ContentLength; a 0 ends the loop early and stays in sizes as the sign of a short body.
    const size_t got = aResponse.BodySource(buffer.data(),
                                            static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    sizes.push_back(got);
    if (got == 0) break;
    aBytes.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    left -= got;
  }
  return sizes;
}

// The i / 256 term shifts each block of 256 bytes by one, so a chunk misplaced by a multiple of
// 256 still differs; for example, byte 0 is 0 and byte 256 is (1792 + 1) & 0xFF = 1.
std::string Pattern(size_t aSize) {
  std::string bytes(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// Replaces any earlier content with exactly aBytes; a failed write fails the test and names the
// path.
void WriteFile(const std::string& aPath, const std::string& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aBytes;
  ASSERT_TRUE(out.good()) << aPath;
}

// A fresh home folder (the sandbox's), so that the Documents folder is
// <home>/Documents.
class WebDMTest : public ::testing::Test {
 protected:
  // Documents must exist before any test runs, since /files without a root lists it; FDocuments
  // keeps its trailing slash so names can be appended directly.
  void SetUp() override {
    FHome = FSandbox.Home();
    FDocuments = FHome + "/Documents/";
    fs::create_directories(FDocuments);
  }

  // Mirrors the server's order of calls: CheckRequest first, expected to accept every target used
  // here, then HandleRequest into a fresh response.
  TRtcHttpResponse Answer(const TRtcHttpRequest& aRequest) {
    EXPECT_TRUE(FModule.CheckRequest(aRequest)) << aRequest.Target;
    TRtcHttpResponse response;
    FModule.HandleRequest(aRequest, response);
    return response;
  }
  std::string Page(const std::string& aTarget) { return BodyText(Answer(Request(aTarget))); }

  test::TFolderSandbox FSandbox;
  TWebDataModule FModule;
  std::string FHome;
  std::string FDocuments;  // ends with "/"
};

// Only /status and /files match, in any letter case, with a query or an absolute-form target
// allowed; a trailing slash, a subpath or a percent-encoded letter is rejected, so the path is
// compared as sent rather than decoded.
TEST_F(WebDMTest, AcceptsTheTwoPagesInAnyLetterCase) {
  static const struct {
    const char* target;
    bool accepted;
  } kCases[] = {
      {"/STATUS", true},       {"/status", true},           {"/StAtUs", true},    {"/FILES", true}, {"/files", true},
      {"/Files?root=/", true}, {"http://h:1/status", true}, {"/STATUS/", false},  {"/", false},     {"/TEST", false},
      {"/FILESX", false},      {"/files/x", false},         {"/%53TATUS", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(FModule.CheckRequest(Request(c.target)), c.accepted) << c.target;
}

TEST_F(WebDMTest, StatusPageShowsTheVersionAndTheCounters) {
  TRtcCounters& counters = RtcCounters();
  // These counters are process-wide; each is saved, set to 11, 22, up to 66 so the page shows
  // distinct values in a known order, and restored right after the answer so other tests see the
  // real values again.
  std::atomic<int64_t>* const fields[] = {
      &counters.TotalSessionsCount,   &counters.TotalSessionsLocked,        &counters.TotalSessionsUnlocked,
      &counters.TotalConnectionCount, &counters.TotalClientConnectionCount, &counters.TotalServerConnectionCount,
  };
  int64_t saved[std::size(fields)];
  for (size_t i = 0; i < std::size(fields); ++i) {
    saved[i] = fields[i]->load();
    fields[i]->store(static_cast<int64_t>(11 * (i + 1)));
  }
  const TRtcHttpResponse response = Answer(Request("/Status"));
  for (size_t i = 0; i < std::size(fields); ++i) fields[i]->store(saved[i]);

  EXPECT_EQ(response.Status, 200u);
  EXPECT_EQ(response.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(BodyText(response),
            "<html><title>Halcyra Vinto</title><body><br>"
            "Halcyra Vinto V1.7.11.0<br>"
            "Total Sessions Count = 11<br>"
            "Total Sessions Locked = 22<br>"
            "Total Sessions Unlocked = 33<br>"
            "Total Connection Count = 44<br>"
            "Total Client Connection Count = 55<br>"
            "Total Server Connection Count = 66<br>"
            "</html></body>");
}

// With no root the Documents folder is listed; each entry, "." and ".." included, links back to
// /files with its full path URL-encoded, and the expected order is ., .., a.txt, sub.
TEST_F(WebDMTest, FilesWithoutRootListsTheDocumentsFolder) {
  WriteFile(FDocuments + "a.txt", "a");
  fs::create_directory(FDocuments + "sub");
  const std::string link = "<div><a href=\"http://192.0.2.1:8080/files?root=" + URLEncode(FDocuments);
  EXPECT_EQ(Page("/files"), "<html><header></header><body>" + link + ".\">.</a></div>" + link + "..\">..</a></div>" +
                                link + "a.txt\">a.txt</a></div>" + link +
                                "sub\">sub</a></div>"
                                "</html></body>");
  // An empty "root" is no root at all.
  EXPECT_EQ(Page("/files?root="), Page("/FILES"));
}

// The query name is matched in any case (ROOT here), and a folder given without a trailing slash
// still gets children linked as folder + "/" + name.
TEST_F(WebDMTest, AFolderWithoutTrailingSlashIsListedWithOne) {
  fs::create_directory(FHome + "/Mixed Case");
  WriteFile(FHome + "/Mixed Case/x+y", "");
  const std::string folder = FHome + "/Mixed Case";
  const std::string page = Page("/files?ROOT=" + URLEncode(folder));
  EXPECT_NE(page.find("root=" + URLEncode(folder + "/x+y") + "\">x+y</a>"), std::string::npos) << page;
  // The space becomes %20 and the plus %2B, so a "+" in a file name survives the round trip
  // instead of being read back as a space.
  EXPECT_NE(URLEncode(folder + "/x+y").find("Mixed%20Case/x%2By"), std::string::npos);
  // The path keeps its letter case: only the page name ignores it.
  EXPECT_EQ(Page("/files?root=" + URLEncode(FHome + "/mixed case")),
            "<html><header></header><body>Not found: " + FHome + "/mixed case</html></body>");
}

TEST_F(WebDMTest, TextsFromTheRequestAndTheDiskComeOutEscaped) {
  const std::string name = "<b>&\"it's\".txt";
  WriteFile(FDocuments + name, "x");
  // The Host header carries markup too: it is HTML-escaped inside the href, while the path part of
  // the link is URL-encoded and the link text HTML-escaped, the apostrophe as &#39;.
  const TRtcHttpResponse listing = Answer(Request("/files", "h\"><script>x</script>"));
  const std::string page = BodyText(listing);
  EXPECT_NE(
      page.find("<div><a href=\"http://h&quot;&gt;&lt;script&gt;x&lt;/script&gt;/files?root=" + URLEncode(FDocuments) +
                "%3Cb%3E%26%22it%27s%22.txt\">"
                "&lt;b&gt;&amp;&quot;it&#39;s&quot;.txt</a></div>"),
      std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);

  // A root that is not found is echoed HTML-escaped; the trailing "&" leaves an empty parameter
  // that changes nothing.
  EXPECT_EQ(Page("/files?root=%3Cscript%3Ealert(1)%3C/script%3E&"),
            "<html><header></header><body>Not found: &lt;script&gt;alert(1)&lt;/script&gt;</html></body>");
}

// Files are not buffered: the answer carries ContentLength and a BodySource, and each pull yields
// at most 16000 bytes though PumpBody offers 64 KiB, so 16001 bytes arrive as 16000 then 1.
TEST_F(WebDMTest, AFileGoesOutInChunksOf16000Bytes) {
  static const struct {
    size_t size;
    std::vector<size_t> chunks;
  } kCases[] = {
      {40000, {16000, 16000, 8000}},
      {16000, {16000}},
      {16001, {16000, 1}},
      {1, {1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::string path = FHome + "/data.bin";
    const std::string bytes = Pattern(c.size);
    WriteFile(path, bytes);
    TRtcHttpResponse response = Answer(Request("/files?root=" + URLEncode(path)));
    EXPECT_EQ(response.Status, 200u);
    EXPECT_EQ(response.ContentLength, c.size);
    EXPECT_TRUE(response.Body.empty());
    ASSERT_TRUE(response.BodySource);
    std::string sent;
    EXPECT_EQ(PumpBody(response, sent), c.chunks);
    EXPECT_EQ(sent, bytes);
  }
}

// A zero-length file gets no BodySource at all, so the server has only the head to send.
TEST_F(WebDMTest, AnEmptyFileSendsNothing) {
  WriteFile(FDocuments + "empty", "");
  const TRtcHttpResponse response = Answer(Request("/files?root=" + URLEncode(FDocuments + "empty")));
  EXPECT_EQ(response.Status, 200u);
  EXPECT_EQ(response.ContentLength, 0u);
  EXPECT_FALSE(response.BodySource);
  EXPECT_TRUE(response.Body.empty());
}

TEST_F(WebDMTest, AFileThatShrinksWhileSentEndsTheBodyShort) {
  const std::string path = FHome + "/shrinking";
  WriteFile(path, Pattern(40000));
  // The length is fixed when the answer is made; truncating afterwards leaves 20000 bytes, which
  // come as 16000, then the remaining 4000, then 0 while 20000 are still announced.
  TRtcHttpResponse response = Answer(Request("/files?root=" + URLEncode(path)));
  ASSERT_TRUE(response.BodySource);
  ASSERT_EQ(::truncate(path.c_str(), 20000), 0);
  std::string sent;
  // The 0 tells the server to close the connection rather than send less
  // than it announced.
  EXPECT_EQ(PumpBody(response, sent), (std::vector<size_t>{16000, 4000, 0}));
  EXPECT_EQ(sent, Pattern(20000));
}

TEST_F(WebDMTest, WhatIsNeitherFileNorFolderIsNotFound) {
  ASSERT_EQ(::mkfifo((FHome + "/pipe").c_str(), 0600), 0);
  static const struct {
    std::string target;
    std::string shown;
  } kCases[] = {
      {"/files?root=%2Fno%2Fsuch%2Fthing", "/no/such/thing"},
      {"/files?root=/no/such/thing", "/no/such/thing"},
      // A FIFO would block a reader until a writer came.
      {"/files?root=" + URLEncode(FHome + "/pipe"), FHome + "/pipe"},
      // A NUL byte would make the system see a shorter path, here the home.
      {"/files?root=" + URLEncode(FHome) + "%00x", FHome + std::string(1, '\0') + "x"},
  };
  // Every case gives the same Not found page echoing the decoded root; the NUL case expects the
  // NUL byte kept in the echoed path, so the whole decoded string is what gets checked.
  for (const auto& c : kCases) {
    EXPECT_EQ(Page(c.target), "<html><header></header><body>Not found: " + c.shown + "</html></body>") << c.target;
  }
}

// GetQueryParam returns the still-encoded value of the first parameter whose decoded name matches
// in any case, splits at the first "=" only, gives "" for a name without "=", and falls back to
// the default only when no name matches.
TEST(QueryParamsTest, FirstParameterOfThatNameStillEncoded) {
  static const struct {
    const char* query;
    const char* value;
  } kCases[] = {
      {"root=%2Ftmp%2Fa&root=x", "%2Ftmp%2Fa"},
      {"a=1&ROOT=b", "b"},
      {"Root=c", "c"},
      {"r%6Fot=d", "d"},  // the name is compared decoded
      {"&&root=e&", "e"},
      {"root", ""},
      {"root=", ""},
      {"root=a=b", "a=b"},
      {"rooted=1&roo=2", "default"},
      {"", "default"},
  };
  for (const auto& c : kCases) {
    TRtcHttpRequest request;
    request.Query = c.query;
    EXPECT_EQ(GetQueryParam(request, "root", "default"), c.value) << c.query;
  }
}

TEST(QueryParamsTest, UrlDecodingAndEncoding) {
  static const struct {
    const char* encoded;
    std::string decoded;
  } kDecode[] = {
      {"%41%2f%2F", "A//"}, {"a+b", "a+b"}, {"%2B", "+"},           {"%", "%"},
      {"%4", "%4"},         {"%zz", "%zz"}, {"%C3%A9", "\xC3\xA9"}, {"%00", std::string(1, '\0')},
  };
  // Valid %XX escapes become bytes, %00 included; "+" stays as is, and malformed or truncated
  // escapes are copied through unchanged.
  for (const auto& c : kDecode) EXPECT_EQ(URLDecode(c.encoded), c.decoded) << c.encoded;

  // Letters, digits, "-", ".", "_", "~" and "/" pass through; every other byte, each UTF-8 byte
  // included, becomes an uppercase %XX.
  EXPECT_EQ(URLEncode("/Az09-._~ +&=?#%<>\"'\xC3\xA9"), "/Az09-._~%20%2B%26%3D%3F%23%25%3C%3E%22%27%C3%A9");
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  // The round trip over all 256 byte values shows that no byte is lost or merged by encoding.
  EXPECT_EQ(URLDecode(URLEncode(every)), every);
}

// The module attached to a server of its own, as whoever creates it must.
class WebDMServerTest : public WebDMTest {
 protected:
  void SetUp() override {
    WebDMTest::SetUp();
    TRtcHttpServerSettings settings;
    settings.BindAddress = "127.0.0.1";
    settings.Threads = 4;
    FServer = std::make_unique<TRtcHttpServer>(settings);
    FServer->AddProvider(&FModule);
    FServer->Listen();
    TRtcHttpClientSettings client;
    client.Port = FServer->LocalPort();
    client.SocketTimeout = std::chrono::seconds(20);
    FClient = std::make_unique<TRtcHttpClient>(client);
  }
  // FModule belongs to the base fixture and outlives this method; the client goes first, then the
  // server is stopped and released so it no longer uses the module when the base fixture tears
  // down.
  void TearDown() override {
    FClient.reset();
    FServer->Stop();
    FServer.reset();
    WebDMTest::TearDown();
  }

  TRtcHttpResponse Get(const std::string& aTarget) {
    TRtcHttpRequest request;
    request.Method = "GET";
    request.Target = aTarget;
    return FClient->Send(request);
  }

  std::unique_ptr<TRtcHttpServer> FServer;
  std::unique_ptr<TRtcHttpClient> FClient;
};

// Two rounds on one client, a streamed file then an empty one, show that a streamed body ends
// exactly at its Content-Length and leaves the connection usable for the next request.
TEST_F(WebDMServerTest, ServesTheFileWholeAndKeepsTheConnection) {
  const std::string bytes = Pattern(40000);
  WriteFile(FDocuments + "big.bin", bytes);
  WriteFile(FDocuments + "empty", "");
  for (int round = 0; round < 2; ++round) {
    const TRtcHttpResponse file = Get("/FILES?root=" + URLEncode(FDocuments + "big.bin"));
    EXPECT_EQ(file.Status, 200u);
    EXPECT_EQ(file.Headers.Get("Content-Length"), "40000");
    EXPECT_EQ(BodyText(file), bytes);
    const TRtcHttpResponse empty = Get("/files?root=" + URLEncode(FDocuments + "empty"));
    EXPECT_EQ(empty.Status, 200u);
    EXPECT_EQ(empty.Headers.Get("Content-Length"), "0");
    EXPECT_TRUE(empty.Body.empty());
  }
  EXPECT_TRUE(FClient->isConnected());
}

TEST_F(WebDMServerTest, PagesOverTheWire) {
  const std::string status = BodyText(Get("/status"));
  EXPECT_EQ(status.rfind("<html><title>Halcyra Vinto</title><body><br>Halcyra Vinto V1.7.11.0<br>", 0), 0u) << status;
  // This very connection is open on both sides of this process.
  EXPECT_EQ(status.find("Total Server Connection Count = 0<br>"), std::string::npos) << status;
  EXPECT_EQ(status.find("Total Client Connection Count = 0<br>"), std::string::npos) << status;

  WriteFile(FDocuments + "a b", "");
  const std::string host = "127.0.0.1:" + std::to_string(FServer->LocalPort());
  const std::string listing = BodyText(Get("/Files"));
  EXPECT_NE(
      listing.find("<div><a href=\"http://" + host + "/files?root=" + URLEncode(FDocuments) + "a%20b\">a b</a></div>"),
      std::string::npos)
      << listing;

  // A target the module does not accept gets 404, since no other provider is attached to this
  // server.
  EXPECT_EQ(Get("/TEST").Status, 404u);
}

}  // namespace
}  // namespace hyfs
