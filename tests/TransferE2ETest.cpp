// End to end: a whole upload and download over the real service, through the
// sealed, compressing remote-function channel on 127.0.0.1.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "service/storage/DateConvention.h"
#include "service/storage/HashingAlg.h"
#include "tests/ServiceProcess.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::HasSanitizerReport;
using test::TServiceProcess;
using test::TServiceSandbox;

class TransferE2ETest : public ::testing::Test {
 protected:
  // FService takes the sandbox in its constructor; this works because FSandbox is declared before
  // FService, and members are built in declaration order.
  TransferE2ETest() : FService(FSandbox) {}

  void SetUp() override {
    // The leading newline matches a whole "Listening" line of the service's output rather than
    // those letters anywhere in it. The output is printed when the wait fails.
    ASSERT_TRUE(FService.WaitFor("\nListening ")) << FService.Output();
    // The client uses the test transfer key with compression on, so every call below crosses the
    // sealed, compressing channel. It allows 5 s to connect and 30 s per socket operation.
    TRtcClientModuleSettings settings;
    settings.Port = FSandbox.Port();
    settings.SecureKey = test::kTestTransferKey;
    settings.Compress = true;
    settings.ConnectTimeout = 5s;
    settings.SocketTimeout = 30s;
    FClient = std::make_unique<TRtcClientModule>(settings);
    // No password is stored, so the empty one logs on.
    TRtcFunctionInfo logon("logon");
    logon.Field("username").SetString("e2e");
    logon.Field("password").SetWideString("");
    logon.Field("action").SetString("login");
    // Every test depends on this logon. A fatal failure in SetUp makes gtest skip the test body.
    ASSERT_TRUE(FClient->Call(logon).asBoolean());
  }
  void TearDown() override {
    // The service is killed before its error output is read, so the sanitizer check sees the whole
    // output.
    FService.Kill();
    const std::string errors = FService.ErrorOutput();
    EXPECT_FALSE(HasSanitizerReport(errors)) << errors;
  }

  TRtcValue Call(const TRtcFunctionInfo& aCall) { return FClient->Call(aCall); }

  TServiceSandbox FSandbox;
  TServiceProcess FService;
  std::unique_ptr<TRtcClientModule> FClient;
};

TEST_F(TransferE2ETest, UploadThroughASafeCopyThenDownloadInParts) {
  const std::string folder = FSandbox.SharedFolder() + "/e2e data";
  const std::string target = folder + "/file one.bin";
  const std::string safe = folder + "/file one.bin.upload";
  // kPart is 1 MiB. The content is 2 MiB plus 12345 bytes, so it splits into parts of 1 MiB, 1 MiB
  // and 12345 bytes.
  constexpr int64_t kPart = 1 << 20;
  RtcByteArray content(static_cast<size_t>(2 * kPart + 12345));
  // The fixed seed makes the content the same on every run.
  std::mt19937 random(42);
  for (uint8_t& byte : content) byte = static_cast<uint8_t>(random());
  const int64_t when = 1577934245;  // 2020-01-02 03:04:05 UTC

  TRtcFunctionInfo makedir("makedir");
  makedir.Field("path").SetText(EncodeFileName(folder));
  makedir.Field("attrs").SetLargeInt(-1);
  const TRtcValue made = Call(makedir);
  // On failure the message shows the exception text when the call answered one, or else the type
  // name.
  ASSERT_EQ(made.Type(), TRtcValueType::rtc_Record)
      << (made.Type() == TRtcValueType::rtc_Exception ? made.asException() : made.TypeName());
  ASSERT_TRUE(std::filesystem::is_directory(folder));

  TRtcFunctionInfo start("uploadstartwithquery");
  start.Field("filename").SetText(EncodeFileName(safe));
  start.Field("safecopy").SetBoolean(true);
  const TRtcValue started = Call(start);
  ASSERT_EQ(started.Type(), TRtcValueType::rtc_Record);
  EXPECT_TRUE(started.asRecord().Value("multipart").asBoolean());

  // The parts arrive out of order, each at its position with its digest.
  for (const int64_t part : {2, 0, 1}) {
    const int64_t pos = part * kPart;
    // For part 2, pos is 2 MiB, so size = min(1 MiB, 2 MiB + 12345 - 2 MiB) = 12345, the short
    // tail. Parts 0 and 1 get the full 1 MiB.
    const int64_t size = std::min<int64_t>(kPart, static_cast<int64_t>(content.size()) - pos);
    const RtcByteArray data(content.begin() + pos, content.begin() + pos + size);
    TRtcFunctionInfo upload("uploadpart");
    upload.Field("filename").SetText(EncodeFileName(safe));
    upload.Field("pos").SetLargeInt(pos);
    upload.Field("data").SetByteStream(data);
    upload.Field("hash").SetText(TSHA256Hash::Hash(data));
    upload.Field("hashmethod").SetInteger(EHM_SHA256);
    const TRtcValue uploaded = Call(upload);
    // A stored part answers null. Anything else is printed with its exception text or type name.
    EXPECT_TRUE(uploaded.isNull()) << (uploaded.Type() == TRtcValueType::rtc_Exception ? uploaded.asException()
                                                                                       : uploaded.TypeName());
  }

  TRtcFunctionInfo finish("uploadfinish");
  finish.Field("safefilename").SetText(EncodeFileName(safe));
  finish.Field("filename").SetText(EncodeFileName(target));
  finish.Field("attrs").SetLargeInt(0);
  finish.Field("mod").SetDateTime(UnixTimeToWireDate(when));
  finish.Field("create").SetDateTime(1.0);
  finish.Field("access").SetDateTime(UnixTimeToWireDate(when + 60));
  const TRtcValue finished = Call(finish);
  ASSERT_EQ(finished.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(finished.asRecord().Value("errors").asInteger(), 0);
  // After the finish, the safe copy is gone and the target carries mode 0660 for attrs 0 and the
  // sent modification time.
  EXPECT_FALSE(std::filesystem::exists(safe));
  struct stat status;
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0660u);
  EXPECT_EQ(status.st_mtim.tv_sec, when);

  TRtcFunctionInfo list("list");
  list.Field("path").SetText(EncodeFileName(folder));
  const TRtcValue listed = Call(list);
  ASSERT_EQ(listed.Type(), TRtcValueType::rtc_Array) << listed.TypeName();
  // found stays false unless the listing holds the target's decoded name, so a missing entry fails
  // after the loop.
  bool found = false;
  for (size_t i = 0; i < listed.asArray().Count(); ++i) {
    const TRtcRecord& entry = listed.asArray()[i].asRecord();
    if (DecodeFileName(entry.Value("name").asString()) != "file one.bin") continue;
    found = true;
    EXPECT_EQ(entry.Value("size").asLargeInt(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(entry.Value("mod").asDateTime(), UnixTimeToWireDate(when));
  }
  EXPECT_TRUE(found);

  TRtcFunctionInfo downloadStart("downloadstart");
  downloadStart.Field("filename").SetText(EncodeFileName(target));
  const TRtcValue opened = Call(downloadStart);
  ASSERT_EQ(opened.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(opened.asRecord().Value("attrs").asLargeInt(), 0x1B00000);
  EXPECT_EQ(opened.asRecord().Value("mod").asDateTime(), UnixTimeToWireDate(when));

  RtcByteArray received;
  // Download parts are numbered from 1, unlike the byte positions used for upload. With 1 MiB
  // requests the file takes three parts, and the assert at the loop's top stops a service that has
  // not reported the end by part four.
  for (int64_t part = 1;; ++part) {
    ASSERT_LE(part, 4);
    TRtcFunctionInfo download("download");
    download.Field("filename").SetText(EncodeFileName(target));
    download.Field("part").SetLargeInt(part);
    download.Field("size").SetLargeInt(kPart);
    download.Field("hash").SetInteger(EHM_SHA256);
    const TRtcValue reply = Call(download);
    ASSERT_EQ(reply.Type(), TRtcValueType::rtc_Record) << reply.TypeName();
    const TRtcRecord& record = reply.asRecord();
    const RtcByteArray data = record.Value("data").asByteStream();
    EXPECT_EQ(record.Value("hash").asText(), TSHA256Hash::Hash(data));
    EXPECT_EQ(record.Value("partsize").asLargeInt(), static_cast<int64_t>(data.size()));
    received.insert(received.end(), data.begin(), data.end());
    // A remaining of zero or below marks the last part, which is the one that carries the
    // modification date.
    if (record.Value("remaining").asLargeInt() <= 0) {
      EXPECT_EQ(record.Value("mod").asDateTime(), UnixTimeToWireDate(when));
      break;
    }
  }
  EXPECT_EQ(received, content);

  TRtcFunctionInfo hash("hash");
  hash.Field("filename").SetText(EncodeFileName(target));
  hash.Field("hash").SetInteger(EHM_SHA256);
  EXPECT_EQ(Call(hash).asText(), TSHA256Hash::Hash(content));
  TRtcFunctionInfo hashAsync("hashasync");
  hashAsync.Field("filename").SetText(EncodeFileName(target));
  hashAsync.Field("hash").SetInteger(EHM_MD5);
  // With the true file size given, the test expects the first hashasync answer to already hold the
  // value.
  hashAsync.Field("filesize").SetLargeInt(static_cast<int64_t>(content.size()));
  const TRtcValue async = Call(hashAsync);
  ASSERT_EQ(async.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(async.asRecord().Value("state").asInteger(), EHS_HasValue);
  EXPECT_EQ(async.asRecord().Value("hashvalue").asText(), TMD5Hash::Hash(content));

  TRtcFunctionInfo remove("delete");
  remove.Field("filename").SetText(EncodeFileName(target));
  // delete answers null and the file is removed from disk.
  EXPECT_TRUE(Call(remove).isNull());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(TransferE2ETest, BackgroundDigestIsPolledUntilHandedOut) {
  const std::string path = FSandbox.SharedFolder() + "/polled.bin";
  std::ofstream(path) << "abc";
  TRtcFunctionInfo request("hashasync");
  request.Field("filename").SetText(EncodeFileName(path));
  request.Field("hash").SetInteger(EHM_SHA1);
  // With a size of -1 the first answer reports that hashing is still running. The loop then
  // re-sends the same request until it stops or 10 s pass.
  request.Field("filesize").SetLargeInt(-1);
  TRtcValue reply = Call(request);
  ASSERT_EQ(reply.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(reply.asRecord().Value("state").asInteger(), EHS_Hashing);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (reply.asRecord().Value("state").asInteger() == EHS_Hashing && std::chrono::steady_clock::now() < deadline) {
    reply = Call(request);
    ASSERT_EQ(reply.Type(), TRtcValueType::rtc_Record);
  }
  EXPECT_EQ(reply.asRecord().Value("state").asInteger(), EHS_HasValue);
  // The expected value is the upper-case SHA-1 digest of the three bytes "abc" written above.
  EXPECT_EQ(reply.asRecord().Value("hashvalue").asText(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST_F(TransferE2ETest, OversizedPartIsRefusedWithAClearError) {
  const std::string path = FSandbox.SharedFolder() + "/small.bin";
  std::ofstream(path) << "abc";
  TRtcFunctionInfo download("download");
  download.Field("filename").SetText(EncodeFileName(path));
  download.Field("part").SetLargeInt(1);
  // 2^40 bytes is 1099511627776. The refusal text must begin with that size, which rfind at
  // position 0 checks.
  download.Field("size").SetLargeInt(int64_t{1} << 40);
  const TRtcValue reply = Call(download);
  ASSERT_EQ(reply.Type(), TRtcValueType::rtc_Exception);
  EXPECT_EQ(reply.asException().rfind("Invalid part size 1099511627776", 0), 0u) << reply.asException();
}

}  // namespace
}  // namespace hyfs
