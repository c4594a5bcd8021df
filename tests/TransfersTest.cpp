// Part transfers: downloads in numbered parts, uploads in positioned parts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "rpc/RtcPayload.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/DateConvention.h"
#include "service/storage/HashingAlg.h"
#include "service/storage/SafeFilesList.h"

namespace hyfs {
namespace {

// These are upper-case digests of zero bytes. They are used for parts with no data and as a digest
// that never matches six bytes.
const char kEmptyMD5[] = "D41D8CD98F00B204E9800998ECF8427E";
const char kEmptySHA1[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
const char kEmptySHA256[] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// Byte i is aSeed + 3i + 1 modulo 256, so seed 0 gives 1, 4, 7 and so on. Because 3 is odd the
// bytes repeat only every 256, and different seeds tell parts apart.
RtcByteArray Pattern(size_t aSize, uint8_t aSeed = 0) {
  RtcByteArray bytes(aSize);
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>(aSeed + i * 3 + 1);
  return bytes;
}

class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process and the test name, so concurrent runs and tests never
    // share files. Removing the folder first clears anything an earlier aborted run left behind.
    FFolder = ::testing::TempDir() + "transfers-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directories(FFolder);
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }

  std::string PathOf(const std::string& aName) const { return FFolder + "/" + aName; }
  // Writes in binary mode and returns the full path, ready to pass to the functions.
  std::string Write(const std::string& aName, const RtcByteArray& aBytes) {
    std::ofstream(PathOf(aName), std::ios::binary)
        .write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
    return PathOf(aName);
  }
  // Reads the whole file as bytes. A path that cannot be opened gives an empty array.
  static RtcByteArray Read(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return RtcByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Calls the function directly with no shadow copy and an empty user. aArray chooses a byte array
  // instead of a byte stream for the data field. Refusals come back as an exception value, but
  // open errors are thrown, as the missing-file test shows.
  TRtcValue Download(const std::string& aPath, int64_t aPart, int64_t aSize, int aMethod = EHM_None,
                     bool aArray = false) {
    TRtcValue result;
    FFunctions.Download(aPath, aPart, aSize, static_cast<EHashMethod>(aMethod), ESC_Never, "", 0, aArray, result);
    return result;
  }
  TRtcValue UploadPart(const std::string& aPath, const RtcByteArray& aData, int64_t aPos, const std::string& aHash = "",
                       int aMethod = EHM_None) {
    TRtcValue result;
    FFunctions.UploadPart(aPath, aData, aPos, aHash, static_cast<EHashMethod>(aMethod), result);
    return result;
  }
  // The create date is always 1.0 and the access date defaults to 1.0, so only the attributes and
  // modification date vary between tests.
  TRtcValue UploadFinish(const std::string& aSafe, const std::string& aTarget, int64_t aAttrs, double aMod,
                         double aAccess = 1.0) {
    TRtcValue result;
    FFunctions.UploadFinish(aSafe, aTarget, "", aAttrs, aMod, 1.0, aAccess, 0, result);
    return result;
  }

  std::string FFolder;
  TAppSrvFunctions FFunctions;
};

// Counts how often aPath appears among the registered safe files, so a duplicate registration
// would show as 2.
size_t SafeEntries(const std::string& aPath) {
  const std::vector<std::string> list = SafeFilesSnapshot();
  return static_cast<size_t>(std::count(list.begin(), list.end(), aPath));
}

// Returns the permission and special bits (07777), or -1 when stat fails.
int ModeOf(const std::string& aPath) {
  struct stat status;
  return ::stat(aPath.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Returns whole seconds of the modification time, or -1 when stat fails.
int64_t ModTimeOf(const std::string& aPath) {
  struct stat status;
  return ::stat(aPath.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

TEST_F(TransfersTest, HundredBytesInParts) {
  const RtcByteArray content = Pattern(100);
  const std::string path = Write("hundred", content);
  // remaining is the file size minus the part's start minus its data length, and goes negative
  // once the start passes the end. Part 4 of 40 starts at 120, gets no data and leaves 100 - 120 =
  // -20. Part 3 of 50 starts exactly at 100 and leaves 0.
  static const struct {
    int64_t Part;
    int64_t Size;
    int64_t PartSize;
    int64_t Remaining;
  } kCases[] = {
      {1, 40, 40, 60}, {2, 40, 40, 20}, {3, 40, 20, 0},   {4, 40, 0, -20},   {1, 50, 50, 50}, {2, 50, 50, 0},
      {3, 50, 0, 0},   {4, 50, 0, -50}, {1, 100, 100, 0}, {1, 1000, 100, 0}, {100, 1, 1, 0},  {101, 1, 0, 0},
  };
  // Every row is checked with both data forms.
  for (const bool array : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE("part " + std::to_string(c.Part) + " of " + std::to_string(c.Size) + (array ? " array" : " stream"));
      const TRtcValue result = Download(path, c.Part, c.Size, EHM_MD5, array);
      ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record) << result.TypeName();
      const TRtcRecord& record = result.asRecord();
      const TRtcValue& data = record.Value("data");
      EXPECT_EQ(data.Type(), array ? TRtcValueType::rtc_ByteArray : TRtcValueType::rtc_ByteStream);
      // The start is clamped at the file size, so the expected slice is empty past the end; for
      // example, part 101 of 1 starts at 100.
      const int64_t offset = std::min<int64_t>((c.Part - 1) * c.Size, 100);
      const RtcByteArray expected(content.begin() + offset, content.begin() + offset + c.PartSize);
      EXPECT_EQ(data.asByteArray(), expected);
      EXPECT_EQ(record.Value("shadowcopymode").asInteger(), ESC_Never);
      EXPECT_EQ(record.Value("filesize").asLargeInt(), 100);
      EXPECT_EQ(record.Value("partsize").asLargeInt(), c.PartSize);
      EXPECT_EQ(record.Value("remaining").asLargeInt(), c.Remaining);
      EXPECT_EQ(record.Value("hash").asText(), TMD5Hash::Hash(expected));
      const bool last = c.Remaining <= 0;
      // The attribute and date fields appear only on the last part, the one whose remaining is
      // zero or below.
      for (const char* field : {"attrs", "mod", "create", "access"}) EXPECT_EQ(record.HasField(field), last) << field;
    }
  }
}

TEST_F(TransfersTest, LastPartFieldsInOrder) {
  const std::string path = Write("f", Pattern(10));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const TRtcValue result = Download(path, 1, 10, EHM_SHA1, true);
  const TRtcRecord& record = result.asRecord();
  // Lists the fields of a last part in the order the record must hold them. The count is checked
  // first, so an extra or absent field fails before any indexing.
  static const struct {
    const char* Name;
    TRtcValueType Type;
  } kFields[] = {
      {"shadowcopymode", TRtcValueType::rtc_Integer}, {"data", TRtcValueType::rtc_ByteArray},
      {"filesize", TRtcValueType::rtc_LargeInt},      {"partsize", TRtcValueType::rtc_LargeInt},
      {"remaining", TRtcValueType::rtc_LargeInt},     {"attrs", TRtcValueType::rtc_LargeInt},
      {"mod", TRtcValueType::rtc_DateTime},           {"create", TRtcValueType::rtc_DateTime},
      {"access", TRtcValueType::rtc_DateTime},        {"hash", TRtcValueType::rtc_Text},
  };
  ASSERT_EQ(record.Count(), std::size(kFields));
  for (size_t i = 0; i < std::size(kFields); ++i) {
    EXPECT_EQ(record.FieldName(i), kFields[i].Name);
    EXPECT_EQ(record.FieldValue(i).Type(), kFields[i].Type) << kFields[i].Name;
  }
  EXPECT_EQ(record.Value("attrs").asLargeInt(), 0x4B00000);
  EXPECT_EQ(record.Value("mod").asDateTime(), UnixTimeToWireDate(ModTimeOf(path)));
  const double create = record.Value("create").asDateTime();
  // The test accepts either a zero create date or one above 1.0.
  EXPECT_TRUE(create == 0.0 || create > 1.0) << create;
}

TEST_F(TransfersTest, EmptyMessageDigestsAtTheEnd) {
  const std::string path = Write("hundred", Pattern(100));
  const std::string empty = Write("empty", {});
  static const struct {
    int Method;
    const char* Digest;
  } kCases[] = {
      {EHM_None, ""}, {EHM_MD5, kEmptyMD5}, {EHM_SHA1, kEmptySHA1}, {EHM_SHA256, kEmptySHA256}, {9, ""},
  };
  // Part 3 of 50 on 100 bytes starts at the end and carries no data, so its digest is of empty
  // input. Method 9, like EHM_None, answers an empty digest while the field is still present.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Method);
    const TRtcValue atEnd = Download(path, 3, 50, c.Method);
    EXPECT_EQ(atEnd.asRecord().Value("hash").asText(), c.Digest);
    EXPECT_TRUE(atEnd.asRecord().HasField("hash"));
    // An empty file's first part is also its last: no data, every size zero, and the date fields
    // present.
    const TRtcValue first = Download(empty, 1, 40, c.Method);
    const TRtcRecord& record = first.asRecord();
    EXPECT_TRUE(record.Value("data").asByteArray().empty());
    EXPECT_EQ(record.Value("filesize").asLargeInt(), 0);
    EXPECT_EQ(record.Value("partsize").asLargeInt(), 0);
    EXPECT_EQ(record.Value("remaining").asLargeInt(), 0);
    EXPECT_TRUE(record.HasField("access"));
    EXPECT_EQ(record.Value("hash").asText(), c.Digest);
  }
}

TEST_F(TransfersTest, PartDigestsOfEachMethod) {
  const RtcByteArray content = Pattern(3000, 7);
  const std::string path = Write("f", content);
  const RtcByteArray second(content.begin() + 1000, content.begin() + 2000);
  // Part 2 of 1000 covers bytes 1000 to 1999, so the digest is of that slice alone, not of the
  // whole file.
  EXPECT_EQ(Download(path, 2, 1000, EHM_MD5).asRecord().Value("hash").asText(), TMD5Hash::Hash(second));
  EXPECT_EQ(Download(path, 2, 1000, EHM_SHA1).asRecord().Value("hash").asText(), TSHA1Hash::Hash(second));
  EXPECT_EQ(Download(path, 2, 1000, EHM_SHA256, true).asRecord().Value("hash").asText(), TSHA256Hash::Hash(second));
}

// The whole part reaches the piece sink in order, in pieces of at most
// 256 KiB (one piece in the interface's own form); the digest covers the
// bytes as read, and the answer holds what the sink left in them.
TEST_F(TransfersTest, PiecesOfAPartGoThroughTheSink) {
  // The interface's form: Download, then the sink over the whole part.
  class TWholePart : public TAppSrvFunctions {
   public:
    // Forwards to the interface's own DownloadPieces instead of TAppSrvFunctions' override, so
    // each case runs in both forms.
    void DownloadPieces(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                        EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                        bool aUseArrayAsOutput, const TPieceSink& aOnPiece, TRtcValue& aResult) override {
      IHYFSSrvFunctions::DownloadPieces(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aSessionUser,
                                        aNTFSSecType, aUseArrayAsOutput, aOnPiece, aResult);
    }
  };
  // A piece is 256 KiB, and the file holds three pieces plus 100 bytes.
  constexpr size_t kPiece = 256 * 1024;
  const RtcByteArray content = Pattern(3 * kPiece + 100, 9);
  const std::string path = Write("big", content);
  // Row {2, 2 * kPiece} starts at 2 * kPiece and gets the remaining kPiece + 100 bytes. Row {5,
  // kPiece} starts past the end, so the sink sees no piece and the total is 0.
  static const struct {
    int64_t Part;
    int64_t Size;
    size_t PartSize;
  } kCases[] = {
      {1, 10, 10}, {1, kPiece, kPiece}, {1, kPiece + 1, kPiece + 1}, {2, 2 * kPiece, kPiece + 100},
      {1, 4 * kPiece, 3 * kPiece + 100}, {5, kPiece, 0},
  };
  TWholePart whole;
  for (const bool pieceByPiece : {true, false}) {
    for (const bool array : {false, true}) {
      for (const auto& c : kCases) {
        SCOPED_TRACE("part " + std::to_string(c.Part) + " of " + std::to_string(c.Size) +
                     (pieceByPiece ? " in pieces" : " whole") + (array ? " array" : " stream"));
        std::vector<size_t> sizes;
        const uint8_t* next = nullptr;
        bool contiguous = true;
        // The sink checks that each piece starts where the previous one ended, records its size
        // and XORs it with 0x5A in place. The record must hold the changed bytes while the digest
        // matches the unchanged ones, so the digest is taken before the sink runs.
        auto sink = [&](uint8_t* aData, size_t aSize) {
          contiguous = contiguous && (next == nullptr || aData == next);
          next = aData + aSize;
          sizes.push_back(aSize);
          for (size_t i = 0; i < aSize; ++i) aData[i] ^= 0x5A;
        };
        TRtcValue result;
        // In pieces uses FFunctions' own override, where each piece is at most kPiece. The whole
        // form may hand over the entire part as one piece.
        IHYFSSrvFunctions& functions = pieceByPiece ? static_cast<IHYFSSrvFunctions&>(FFunctions) : whole;
        functions.DownloadPieces(path, c.Part, c.Size, EHM_SHA1, ESC_Never, "", 0, array, sink, result);
        ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record) << result.TypeName();
        const TRtcRecord& record = result.asRecord();
        // The start is clamped at the file size as in the hundred-byte test, so part 5 starts at
        // the end.
        const size_t offset = std::min(content.size(), static_cast<size_t>((c.Part - 1) * c.Size));
        const RtcByteArray read(content.begin() + offset, content.begin() + offset + c.PartSize);
        RtcByteArray changed = read;
        for (uint8_t& b : changed) b ^= 0x5A;
        EXPECT_EQ(record.Value("data").Type(), array ? TRtcValueType::rtc_ByteArray : TRtcValueType::rtc_ByteStream);
        EXPECT_EQ(record.Value("data").asByteArray(), changed);
        EXPECT_EQ(record.Value("hash").asText(), TSHA1Hash::Hash(read));
        EXPECT_TRUE(contiguous);
        size_t total = 0;
        for (size_t size : sizes) {
          EXPECT_GT(size, 0u);
          EXPECT_LE(size, pieceByPiece ? kPiece : c.PartSize);
          total += size;
        }
        EXPECT_EQ(total, c.PartSize);
      }
    }
  }
}

TEST_F(TransfersTest, PartsThePeerCannotMeanAreRefused) {
  const std::string path = Write("f", Pattern(100));
  // The row for limit + 1 expects 268435457, so the limit is 268435456 bytes, the largest part
  // size still served.
  const int64_t limit = static_cast<int64_t>(kRtcMaxBodySize);
  // Part numbers below 1, and sizes below 1 or above the limit, are refused. INT64_MAX / limit is
  // 34359738367, so the last row's part 34359738369 would start at 34359738368 * 268435456 = 2^63,
  // one past INT64_MAX.
  static const struct {
    int64_t Part;
    int64_t Size;
    const char* Begins;
  } kCases[] = {
      {0, 40, "Invalid part number 0"},
      {-1, 40, "Invalid part number -1"},
      {INT64_MIN, 40, "Invalid part number"},
      {1, 0, "Invalid part size 0"},
      {1, -40, "Invalid part size -40"},
      {1, limit + 1, "Invalid part size 268435457"},
      {1, INT64_MAX, "Invalid part size"},
      {INT64_MAX, 2, "Invalid part number 9223372036854775807"},
      {(INT64_MAX / limit) + 2, limit, "Invalid part number"},
  };
  for (const bool array : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::to_string(c.Part) + " x " + std::to_string(c.Size));
      const TRtcValue result = Download(path, c.Part, c.Size, EHM_MD5, array);
      ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception) << result.TypeName();
      EXPECT_EQ(result.asException().rfind(c.Begins, 0), 0u) << result.asException();
    }
  }
  // The largest part, and the largest offset that fits, are still served.
  EXPECT_EQ(Download(path, 1, limit).asRecord().Value("partsize").asLargeInt(), 100);
  // Part INT64_MAX / limit + 1 starts at 34359738367 * 268435456 = 2^63 - 2^28, which fits. It is
  // served with no data and a remaining far below zero.
  const TRtcValue far = Download(path, INT64_MAX / limit + 1, limit);
  ASSERT_EQ(far.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(far.asRecord().Value("partsize").asLargeInt(), 0);
  EXPECT_EQ(far.asRecord().Value("remaining").asLargeInt(), 100 - (INT64_MAX / limit) * limit);
}

TEST_F(TransfersTest, DownloadOfMissingFileOrFolderFailsToOpen) {
  for (const std::string& path : {PathOf("missing"), FFolder}) {
    // Both a missing file and a folder throw EFOpenError out of Download instead of answering an
    // exception value.
    EXPECT_THROW(Download(path, 1, 10), EFOpenError) << path;
  }
}

TEST_F(TransfersTest, DownloadStart) {
  const std::string path = Write("f", Pattern(5));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  TRtcValue result;
  FFunctions.DownloadStart(path, ESC_Never, "", 0, result);
  const TRtcRecord& record = result.asRecord();
  // The record has five fields, with the file name first as a wide string that echoes the path as
  // given.
  ASSERT_EQ(record.Count(), 5u);
  EXPECT_EQ(record.FieldName(0), "filename");
  EXPECT_EQ(record.FieldValue(0).Type(), TRtcValueType::rtc_WideString);
  EXPECT_EQ(record.Value("filename").asString(), path);
  EXPECT_EQ(record.Value("attrs").asLargeInt(), 0x4B00000);
  EXPECT_EQ(record.Value("mod").asDateTime(), UnixTimeToWireDate(ModTimeOf(path)));
  EXPECT_GT(record.Value("access").asDateTime(), 1.0);

  // Each failure is thrown, and the exception's class name tells the kinds apart: a missing file,
  // a missing folder on the path, an empty path, and a folder given as the file, which counts as a
  // missing file.
  static const struct {
    std::string Path;
    const char* Class;
  } kFailures[] = {
      {PathOf("missing"), "EFileNotFoundException"},
      {PathOf("nofolder/f"), "EDirectoryNotFoundException"},
      {"", "EInOutArgumentException"},
      {FFolder, "EFileNotFoundException"},
  };
  for (const auto& f : kFailures) {
    TRtcValue failed;
    try {
      FFunctions.DownloadStart(f.Path, ESC_Never, "", 0, failed);
      ADD_FAILURE() << f.Path << " did not fail";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), f.Class) << f.Path;
    }
  }
}

TEST_F(TransfersTest, UploadStartCreatesOrEmptiesAndRegistersSafeCopies) {
  const std::string existing = Write("existing", Pattern(30));
  TRtcValue result;
  // Without a safe copy, an existing file is emptied in place and is not registered. The answer is
  // a one-field record whose multipart is true.
  FFunctions.UploadStartWithQuery(existing, false, EDM_None, "", "", ESC_Never, 0, result);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  ASSERT_EQ(result.asRecord().Count(), 1u);
  EXPECT_EQ(result.asRecord().FieldValue(0).Type(), TRtcValueType::rtc_Boolean);
  EXPECT_TRUE(result.asRecord().Value("multipart").asBoolean());
  EXPECT_TRUE(Read(existing).empty());
  EXPECT_EQ(SafeEntries(existing), 0u);

  const std::string safe = PathOf("safe.tmp");
  TRtcValue plain;
  // With a safe copy, the plain start creates the file, answers null and registers the name once.
  FFunctions.UploadStart(safe, true, EDM_None, "", "", ESC_Never, 0, plain);
  EXPECT_TRUE(plain.isNull());
  EXPECT_TRUE(std::filesystem::exists(safe));
  EXPECT_EQ(SafeEntries(safe), 1u);

  // A file that cannot be created: the registration stays, and a second try
  // meets the same reason, not another upload.
  const std::string impossible = PathOf("nofolder/safe.tmp");
  // Each attempt gets the file system's create error, not the live-upload refusal, even though the
  // first attempt's registration is still there.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      FFunctions.UploadStart(impossible, true, EDM_None, "", "", ESC_Never, 0, plain);
      ADD_FAILURE() << "created in a missing folder";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file \"" + impossible + "\". No such file or directory");
    }
  }
  EXPECT_EQ(SafeEntries(impossible), 1u);
  // The fixture does not clear the safe-file list, so entries are removed here to keep other
  // tests' counts right.
  RemoveSafeFile(impossible);
  RemoveSafeFile(safe);
}

// Two clients naming one safe copy: while the first upload is live every
// start of the second is refused and leaves the first one's bytes alone, so
// the first finishes with exactly what it sent. Once the first has finished
// or aborted (or sat idle past the limit) the name is free again.
TEST_F(TransfersTest, SecondUploadIntoALiveSafeCopyIsRefused) {
  const std::string safe = PathOf("doc.safe");
  const std::string target = PathOf("doc");
  const std::string refusal = "Cannot create file \"" + safe + "\". Another upload is writing this safe copy";
  static const struct {
    const char* name;
    bool query;
    bool safeCopy;
  } kSecond[] = {{"uploadstart", false, true}, {"uploadstartwithquery", true, true}, {"plain uploadstart", false, false}};
  TRtcValue result;
  // The first upload registers the name and writes 100 bytes at position 0.
  FFunctions.UploadStart(safe, true, EDM_None, "", "", ESC_Never, 0, result);
  EXPECT_TRUE(UploadPart(safe, Pattern(100, 1), 0).isNull());
  for (const auto& c : kSecond) {
    SCOPED_TRACE(c.name);
    try {
      if (c.query) {
        FFunctions.UploadStartWithQuery(safe, c.safeCopy, EDM_None, "", "", ESC_Never, 0, result);
      } else {
        FFunctions.UploadStart(safe, c.safeCopy, EDM_None, "", "", ESC_Never, 0, result);
      }
      ADD_FAILURE() << "a second upload started into a live safe copy";
    } catch (const EFCreateError& e) {
      EXPECT_EQ(e.Message(), refusal);
    }
    // After each refusal, the safe copy still holds exactly the first upload's bytes and a single
    // registration.
    EXPECT_EQ(Read(safe), Pattern(100, 1));
    EXPECT_EQ(SafeEntries(safe), 1u);
  }
  EXPECT_TRUE(UploadPart(safe, Pattern(50, 2), 100).isNull());
  // The first upload then adds 50 bytes at position 100, and the finish moves all 150 bytes to the
  // target.
  UploadFinish(safe, target, -1, 45000.0);
  RtcByteArray whole = Pattern(100, 1);
  const RtcByteArray tail = Pattern(50, 2);
  whole.insert(whole.end(), tail.begin(), tail.end());
  EXPECT_EQ(Read(target), whole);

  // Finished: the name is free; aborted: free again.
  FFunctions.UploadStart(safe, true, EDM_None, "", "", ESC_Never, 0, result);
  FFunctions.UploadAbort(safe, result);
  FFunctions.UploadStart(safe, true, EDM_None, "", "", ESC_Never, 0, result);
  // An upload idle for the whole limit has ended without saying so.
  EXPECT_FALSE(ClaimSafeFile(safe, true, std::chrono::seconds(60)));
  EXPECT_TRUE(ClaimSafeFile(safe, true, std::chrono::seconds(0)));
  EXPECT_EQ(SafeEntries(safe), 1u);
  RemoveSafeFile(safe);
}

TEST_F(TransfersTest, UploadPartsAtPositionsAndAtTheEnd) {
  const std::string path = Write("up", {});
  const RtcByteArray a = Pattern(10, 1), b = Pattern(7, 2), c = Pattern(5, 3);
  // Position -1 appends at the current end, so b lands at 10 and c at 17.
  EXPECT_TRUE(UploadPart(path, a, 0, TSHA256Hash::Hash(a), EHM_SHA256).isNull());
  EXPECT_TRUE(UploadPart(path, b, -1, TSHA1Hash::Hash(b), EHM_SHA1).isNull());
  // Any letter case of the digest is accepted.
  std::string lower = TMD5Hash::Hash(c);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_TRUE(UploadPart(path, c, -1, lower, EHM_MD5).isNull());
  RtcByteArray expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(Read(path), expected);

  // Overwrite inside, then a gap past the end that reads as zeros.
  EXPECT_TRUE(UploadPart(path, c, 2).isNull());
  std::copy(c.begin(), c.end(), expected.begin() + 2);
  EXPECT_TRUE(UploadPart(path, a, 30, TSHA256Hash::Hash(a), EHM_SHA256).isNull());
  expected.resize(30, 0);
  expected.insert(expected.end(), a.begin(), a.end());
  EXPECT_EQ(Read(path), expected);

  // Empty data: nothing written, null.
  EXPECT_TRUE(UploadPart(path, {}, 5, "WRONG", EHM_MD5).isNull());
  EXPECT_EQ(Read(path), expected);
}

TEST_F(TransfersTest, WrongDigestKeepsTheBytesAndSaysWhere) {
  const std::string path = Write("up", Pattern(4));
  const RtcByteArray part = Pattern(6, 9);
  // The digest sent is the one for empty input, so it never matches six bytes. The message repeats
  // the position as sent, -1 included, along with the method's number.
  static const struct {
    int64_t Pos;
    int Method;
    const char* Message;
  } kCases[] = {
      {2, EHM_MD5, "Written data is corrupt, pos=2, length=6, hashMethod=1"},
      {-1, EHM_SHA1, "Written data is corrupt, pos=-1, length=6, hashMethod=2"},
      {0, EHM_SHA256, "Written data is corrupt, pos=0, length=6, hashMethod=3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Message);
    // before is the file size ahead of each write, which is where position -1 puts the part. The
    // write at 2 grows the file from 4 to 8 bytes, so the append lands at 8.
    const int64_t before = static_cast<int64_t>(Read(path).size());
    const TRtcValue result = UploadPart(path, part, c.Pos, kEmptySHA256, c.Method);
    ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception);
    EXPECT_EQ(result.asException(), c.Message);
    const RtcByteArray now = Read(path);
    const int64_t at = c.Pos >= 0 ? c.Pos : before;
    ASSERT_GE(static_cast<int64_t>(now.size()), at + 6);
    // The failed check leaves the written bytes in place.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), now.begin() + at));
  }
  // A digest without a method, or with an unknown one, is not checked.
  EXPECT_TRUE(UploadPart(path, part, 0, "not a digest", EHM_None).isNull());
  EXPECT_TRUE(UploadPart(path, part, 0, "not a digest", 4).isNull());
}

TEST_F(TransfersTest, UploadPartWithoutStart) {
  // Without a start, no part is written, whether for a missing file or a folder and with or
  // without data. The message ends with the open error for the path.
  const std::string prefix = "The file cannot be uploaded because the upload was not started correctly: ";
  for (const std::string& path : {PathOf("missing"), FFolder}) {
    for (const RtcByteArray& data : {RtcByteArray{}, Pattern(3)}) {
      const TRtcValue result = UploadPart(path, data, 0);
      ASSERT_EQ(result.Type(), TRtcValueType::rtc_Exception) << path;
      EXPECT_EQ(result.asException().rfind(prefix + "Cannot open file \"" + path + "\"", 0), 0u)
          << result.asException();
    }
  }
  // The attempt does not create the missing file.
  EXPECT_FALSE(std::filesystem::exists(PathOf("missing")));
}

TEST_F(TransfersTest, UploadFinishRenamesTheSafeCopyAndAppliesDatesAndAttributes) {
  const int64_t when = 1577934245;  // 2020-01-02 03:04:05 UTC
  const std::string safe = Write("target.part", Pattern(20));
  const std::string target = Write("target", Pattern(3));
  // Registers the safe copy by hand, as a start would, so the test can see the finish remove the
  // entry.
  AddSafeFile(safe);
  // The target already exists with 3 bytes, and the rename replaces it with the 20-byte safe copy.
  const TRtcValue result = UploadFinish(safe, target, 0, UnixTimeToWireDate(when));
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  // On failure, the text of the rename field is printed.
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0) << result.asRecord().Value("rename").asString();
  EXPECT_FALSE(std::filesystem::exists(safe));
  EXPECT_EQ(Read(target), Pattern(20));
  EXPECT_EQ(SafeEntries(safe), 0u);
  EXPECT_EQ(ModTimeOf(target), when);
  EXPECT_EQ(ModeOf(target), 0660);
}

TEST_F(TransfersTest, UploadFinishWithMissingSafeCopyTouchesNothing) {
  const std::string target = Write("target", Pattern(3));
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  const int64_t before = ModTimeOf(target);
  const std::string safe = PathOf("gone.part");
  const TRtcValue result = UploadFinish(safe, target, 0, UnixTimeToWireDate(1577934245));
  const TRtcRecord& record = result.asRecord();
  // The missing safe copy is reported in errors and in the rename message. The existing target
  // keeps its modification time and its mode 0604.
  EXPECT_EQ(record.Value("errors").asInteger(), TIOResultDetails::kRenameError);
  EXPECT_EQ(record.Value("rename").asString(), "File does not exist to be renamed: " + safe);
  EXPECT_EQ(ModTimeOf(target), before);
  EXPECT_EQ(ModeOf(target), 0604);
}

TEST_F(TransfersTest, UploadFinishWithOneNameStaysInPlace) {
  const int64_t when = 1577934245;
  static const struct {
    bool SafeOnly;
    int64_t Attrs;
    int Mode;
  } kCases[] = {{true, 0, 0660}, {true, -1, 0604}, {false, -1, 0604}, {false, 12345, 0660}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.SafeOnly) + " " + std::to_string(c.Attrs));
    const std::string path = Write("only", Pattern(8));
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    AddSafeFile(path);
    const TRtcValue result = c.SafeOnly ? UploadFinish(path, "", c.Attrs, UnixTimeToWireDate(when))
                                        : UploadFinish("", path, c.Attrs, UnixTimeToWireDate(when));
    EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0);
    EXPECT_EQ(Read(path), Pattern(8));
    EXPECT_EQ(ModTimeOf(path), when);
    EXPECT_EQ(ModeOf(path), c.Mode);
    // No rename: the list is left as it was.
    EXPECT_EQ(SafeEntries(path), 1u);
    RemoveSafeFile(path);
  }
}

TEST_F(TransfersTest, UploadFinishOnAFolderTargetReportsTheRename) {
  const std::string safe = Write("x.part", Pattern(3));
  const std::string folder = PathOf("sub");
  std::filesystem::create_directories(folder + "/inner");
  // Renaming onto a folder that holds a subfolder fails and is reported as a rename error with a
  // message. The safe copy is left where it was.
  const TRtcValue result = UploadFinish(safe, folder, -1, 1.0);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), TIOResultDetails::kRenameError);
  EXPECT_FALSE(result.asRecord().Value("rename").asString().empty());
  EXPECT_TRUE(std::filesystem::exists(safe));
}

TEST_F(TransfersTest, UploadAbortDeletesAndForgets) {
  const std::string path = Write("aborted", Pattern(3));
  AddSafeFile(path);
  TRtcValue result;
  FFunctions.UploadAbort(path, result);
  EXPECT_TRUE(result.isNull());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(SafeEntries(path), 0u);
  FFunctions.UploadAbort(path, result);  // already gone: still null
  EXPECT_TRUE(result.isNull());
}

TEST_F(TransfersTest, DeltaOperationsAnswerNull) {
  TRtcValue result;
  // Each delta function answers null, here for a path that does not exist.
  FFunctions.DownloadDeltaFinish(PathOf("x"), result);
  EXPECT_TRUE(result.isNull());
  FFunctions.QueryDelta(PathOf("x"), true, result);
  EXPECT_TRUE(result.isNull());
  FFunctions.RequestDeltaHash(PathOf("x"), "", ESC_Never, result);
  EXPECT_TRUE(result.isNull());
}

}  // namespace
}  // namespace hyfs
