// Tests of the listing and the file and folder operations of
// TAppSrvFunctions, called directly with local paths.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "platform/PlatformFiles.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcCodec.h"
#include "rpc/RtcPayload.h"
#include "rpc/RtcValue.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/DateConvention.h"
#include "service/storage/FilesFMX.h"
#include "service/storage/SafeFilesList.h"
#include "tests/FilesTestSupport.h"

namespace hyfs {
namespace {

using test::TFilesFolder;

// Each test gets a new TAppSrvFunctions and its own folder from mkdtemp, which the fixture removes
// with everything in it when the test ends.
class FilesOperationsTest : public ::testing::Test {
 protected:
  // Passes 0 as the second argument of List. The result is an array of entry records for a folder,
  // the integer 1 when the path is no folder, or an exception value when the scan fails, as the
  // tests below check.
  TRtcValue List(const std::string& aPath) {
    TRtcValue result;
    functions.List(aPath, 0, result);
    return result;
  }

  // The listing of aPath by entry name (in the peer's form).
  std::map<std::string, const TRtcRecord*> ByName(const TRtcValue& aListing) {
    // The map holds pointers into aListing, so it is good only while that listing lives. For that
    // reason, callers such as DatesAreUtcWholeSecondsWhateverTheZone keep the listing in a local
    // before looking up a name.
    std::map<std::string, const TRtcRecord*> entries;
    for (size_t i = 0; i < aListing.asArray().Count(); ++i) {
      const TRtcRecord& record = aListing.asArray()[i].asRecord();
      entries[record.Value("name").asString()] = &record;
    }
    return entries;
  }

  // Runs aCall and returns the message of an hyfs Exception, followed by its class name in
  // parentheses, for example "The specified file was not found (EFileNotFoundException)". It
  // returns an empty string when nothing is thrown. Any other exception type passes through.
  template <typename F>
  static std::string Thrown(F aCall) {
    try {
      aCall();
    } catch (const Exception& e) {
      return e.Message() + " (" + e.ClassName() + ")";
    }
    return std::string();
  }

  TAppSrvFunctions functions;
  TFilesFolder dir;
};

TEST_F(FilesOperationsTest, ListOfAnEmptyFolderHoldsDotAndDotDot) {
  test::MakeFolder(dir / "empty");
  const TRtcValue listing = List(dir / "empty");
  ASSERT_EQ(listing.Type(), TRtcValueType::rtc_Array);
  ASSERT_EQ(listing.asArray().Count(), 2u);
  for (const auto& [name, record] : ByName(listing)) {
    EXPECT_TRUE(name == "." || name == "..") << name;
    EXPECT_EQ(record->Value("attr").asLargeInt() & 0x10, 0x10) << name;
    EXPECT_EQ(record->Value("create").asDateTime(), 1.0) << name;
    EXPECT_EQ(record->Value("access").asDateTime(), 1.0) << name;
  }
  // With or without the trailing "/", through a link to the folder too.
  test::MakeLink("empty", dir / "link");
  // The link's target "empty" is relative to the link's own folder, so listing through the link
  // reaches the same folder.
  EXPECT_EQ(List(dir / "empty/").asArray().Count(), 2u);
  EXPECT_EQ(List(dir / "link").asArray().Count(), 2u);
}

// A file, a link to a file, a missing path and the empty path all answer the integer 1, not an
// array. ListEx answers the same way for a file.
TEST_F(FilesOperationsTest, ListOfNoFolderAnswersOne) {
  test::WriteFile(dir / "f", "x");
  test::MakeLink("f", dir / "lf");
  for (const std::string& path : {dir / "f", dir / "lf", dir / "missing", std::string()}) {
    const TRtcValue result = List(path);
    EXPECT_EQ(result.Type(), TRtcValueType::rtc_Integer) << path;
    EXPECT_EQ(result.asInteger(), 1) << path;
  }
  TRtcValue result;
  functions.ListEx(dir / "f", 0, ESC_Never, "user", result);
  EXPECT_EQ(result.asInteger(), 1);
}

TEST_F(FilesOperationsTest, ListEntries) {
  test::WriteFile(dir / "target", "0123456789");
  // The 0.7 s fraction is set on purpose. The listing's "mod" must equal UnixTimeToWireDate of the
  // whole second, so any fraction that leaks through fails the check below.
  const struct timespec kMod = {1688205600, 700000000};  // 12:00:00.7 in Berlin's summer
  const struct timespec kAccess = {1600000000, 0};
  test::SetTimes(dir / "target", kMod, kAccess);
  test::WriteFile(dir / ".abc", "");
  test::WriteFile(dir / ".ab", "");
  test::WriteFile(dir / "trail ", "");
  test::WriteFile(dir / "a:b", "");
  test::WriteFile(dir / "ctl\x01", "");
  test::MakeFolder(dir / "sub");
  test::MakeLink("target", dir / "lfile");
  test::MakeLink("sub", dir / "ldir");
  test::MakeLink("gone", dir / "dangling");
  TPlatformStat target;
  ASSERT_TRUE(PlatformStat(dir / "target", true, target));
  // Where the platform reports no birth time, the expected creation date falls back to 1.0.
  const double kCreate = target.HasBirthTime ? UnixTimeToWireDate(target.BirthTime) : 1.0;

  const TRtcValue listing = List(dir.Path());
  const auto entries = ByName(listing);
  // Nothing else was made, so everything listed is accounted for here.
  static const struct {
    const char* Name;  // as sent
    int64_t Attr;
    bool Dates;  // "create" and "access" read (else 1.0)
    // The expected "link" text. It is empty for a dangling link, because the link text is read
    // only when the target exists.
    const char* Link;
  } kCases[] = {
      {".", 0x10, false, ""},
      {"..", 0x10, false, ""},
      {"target", 0, true, ""},
      {".abc", 0x2, true, ""},
      {".ab", 0, true, ""},
      {"trail%20", 0, true, ""},
      {"a%3Ab", 0, true, ""},
      {"ctl\x01", 0, false, ""},  // fails the path tests
      {"sub", 0x10, false, ""},
      {"lfile", 0x20000, true, "target"},
      {"ldir", 0x20010, false, "sub"},
      {"dangling", 0x20000, false, ""},
  };
  // Every listed name must match a row. Together with the count check, this means no entry is
  // missing and none is extra.
  ASSERT_EQ(entries.size(), std::size(kCases));
  for (const auto& c : kCases) {
    ASSERT_TRUE(entries.count(c.Name)) << c.Name;
    const TRtcRecord& r = *entries.at(c.Name);
    // Every record has the same seven fields, in the order checked next.
    ASSERT_EQ(r.Count(), 7u);
    static const char* const kFields[] = {"name", "size", "attr", "mod", "create", "access", "link"};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(r.FieldName(i), kFields[i]);
    EXPECT_EQ(r.Value("size").Type(), TRtcValueType::rtc_LargeInt);
    EXPECT_EQ(r.Value("mod").Type(), TRtcValueType::rtc_DateTime);
    // Root may write anything; the read-only bit depends on who runs the test.
    const int64_t readOnly = r.Value("attr").asLargeInt() & 0x1;
    // Root passes every write test except through a dangling link, which has no target to write.
    // So only the "dangling" row may carry the read-only bit when root runs the test.
    if (::geteuid() == 0 && std::strcmp(c.Name, "dangling") != 0) {
      EXPECT_EQ(readOnly, 0) << c.Name;
    }
    // Bit 0 is cleared before the comparison. For example, "ldir" must give exactly 0x20010: the
    // symlink bit plus the folder bit of its target.
    EXPECT_EQ(r.Value("attr").asLargeInt() & ~int64_t{1}, c.Attr) << c.Name;
    EXPECT_EQ(r.Value("link").asString(), c.Link) << c.Name;
    if (!c.Dates) {
      EXPECT_EQ(r.Value("create").asDateTime(), 1.0) << c.Name;
      EXPECT_EQ(r.Value("access").asDateTime(), 1.0) << c.Name;
    }
  }
  // A dangling link is not writable: no one can write through it.
  EXPECT_EQ(entries.at("dangling")->Value("attr").asLargeInt(), 0x20001);
  // The file's own size and time; the link's own size, the target's dates.
  const TRtcRecord& file = *entries.at("target");
  EXPECT_EQ(file.Value("size").asLargeInt(), 10);
  EXPECT_EQ(file.Value("mod").asDateTime(), UnixTimeToWireDate(1688205600));
  EXPECT_EQ(file.Value("create").asDateTime(), kCreate);
  EXPECT_EQ(file.Value("access").asDateTime(), UnixTimeToWireDate(1600000000));
  const TRtcRecord& link = *entries.at("lfile");
  // The size of a link comes from its own status: the length of its text, which is 6 for "target".
  EXPECT_EQ(link.Value("size").asLargeInt(), 6);  // "target"
  // The link's own modification time is when it was made during the test, so it differs from the
  // time set on the target.
  EXPECT_NE(link.Value("mod").asDateTime(), file.Value("mod").asDateTime());
  EXPECT_EQ(link.Value("create").asDateTime(), kCreate);
  EXPECT_EQ(link.Value("access").asDateTime(), UnixTimeToWireDate(1600000000));
}

// The listing of aFolder as a plain readdir loop builds it, field by field
// with named setters, from fstatat and statx (for the birth time) results.
TRtcValue ReferenceListing(const std::string& aFolder) {
  // Appends "/" so that folder + name forms each entry's path, and so that its length counts
  // toward the 1024 limit.
  std::string folder = aFolder;
  if (folder.back() != '/') folder += '/';
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For example, "caf\xC3\xA9"
  // counts 4 and three euro signs (9 bytes) count 3.
  auto chars = [](const std::string& aText) {
    size_t n = 0;
    for (unsigned char c : aText) n += (c & 0xC0) != 0x80;
    return n;
  };
  // True when any byte is below a space, as in "ctl\x01" or "tab\tname".
  auto control = [](const std::string& aText) {
    for (unsigned char c : aText)
      if (c < ' ') return true;
    return false;
  };
  // Starts from the unknown-date value and keeps it whenever TryUnixTimeToWireDate fails.
  auto date = [](int64_t aSeconds) {
    double d = kWireDateUnknownListing;
    (void)TryUnixTimeToWireDate(aSeconds, d);
    return d;
  };
  // When the folder's own path has a control byte or fails CheckPathText, none of its entries gets
  // a "create" or "access" date.
  bool folderPasses = !control(folder);
  try {
    CheckPathText(folder);
  } catch (const Exception&) {
    folderPasses = false;
  }
  TRtcValue result;
  TRtcArray& entries = result.NewArray();
  DIR* dir = ::opendir(folder.c_str());
  // When the folder cannot be opened, the answer is an empty array.
  if (dir == nullptr) return result;
  const int fd = ::dirfd(dir);
  // Entries go out in readdir order. The entry-by-entry comparison in the test therefore requires
  // List to keep the same order.
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    TRtcRecord& r = entries.Add().NewRecord();
    struct stat own, target;
    // The entry's own status (links not followed) and the target's status (links followed) are
    // both taken. For a dangling link or the "self" loop, only the first succeeds.
    const bool haveOwn = ::fstatat(fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
    const bool isLink = haveOwn && S_ISLNK(own.st_mode);
    const bool haveTarget = haveOwn && ::fstatat(fd, name.c_str(), &target, 0) == 0;
    // Stays -1 when the entry has no status of its own.
    int64_t attr = -1;
    if (haveOwn) {
      int32_t bits = 0;
      // AT_EACCESS checks the write test against the effective ids. The test path follows links,
      // so a dangling link reads as read-only.
      if (::faccessat(fd, name.c_str(), W_OK, AT_EACCESS) != 0) bits |= kSearchReadOnly;
      // Hidden needs a leading "." and at least 4 characters: ".abc" and ".hid" qualify, while
      // ".ab" and ".h" do not.
      if (name[0] == '.' && chars(name) >= 4) bits |= kSearchHidden;
      // The folder bit comes from the target, so a link to a folder gets the folder bit as well as
      // the link bit.
      if (haveTarget && S_ISDIR(target.st_mode)) bits |= kSearchDirectory;
      if (isLink) bits |= kSearchSymLink;
      attr = MapSearchAttr(bits);
    }
    r.Field("name").SetText(EncodeFileName(name));
    // The size and (below) "mod" come from the entry's own status, so for a link they describe the
    // link itself.
    r.Field("size").SetLargeInt(haveOwn ? own.st_size : 0);
    r.Field("attr").SetLargeInt(attr);
    r.Field("mod").SetDateTime(haveOwn ? date(own.st_mtime) : kWireDateUnknownListing);
    double create = kWireDateUnknownListing, access = kWireDateUnknownListing;
    // Dates are read only when all of these hold: the folder passes, the name has no control byte,
    // folder + name stays under 1024 characters, the target exists, and the target is not a
    // folder. "deep" is at least 850 bytes long, so its 255-byte names cross the limit, while the
    // short names and the euro names (about 89 characters) stay under it.
    if (folderPasses && !control(name) && chars(folder + name) < 1024 && haveTarget && !S_ISDIR(target.st_mode)) {
      struct statx sx;
      // statx with flags 0 follows links, so a link gets its target's birth time. The date is used
      // only when STATX_BTIME is in the returned mask.
      if (::statx(fd, name.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        create = date(sx.stx_btime.tv_sec);
      // "access" comes from the target's status, so a link reports its target's access time.
      access = date(target.st_atime);
    }
    r.Field("create").SetDateTime(create);
    r.Field("access").SetDateTime(access);
    std::string link;
    // The link text is read only when the target exists. It is kept only when it is non-empty and
    // shorter than the buffer.
    if (isLink && haveTarget) {
      char buffer[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, name.c_str(), buffer, sizeof(buffer));
      if (n > 0 && n < static_cast<ssize_t>(sizeof(buffer))) link.assign(buffer, static_cast<size_t>(n));
    }
    r.Field("link").SetText(link);
  }
  ::closedir(dir);
  return result;
}

// Fills aFolder with entries of every kind the listing tells apart, and
// enough long names to take several reads of the folder.
void FillMixedFolder(const std::string& aFolder) {
  // These names cover the cases the listing treats differently: hidden by length, trailing or
  // leading spaces, characters that are sent escaped, control bytes, and multi-byte UTF-8.
  static const char* const kFiles[] = {
      "plain",
      ".hid",
      ".h",
      "trail ",
      "two  ",
      " lead",
      "a:b",
      "q?",
      "x|y",
      "back\\slash",
      "st*r",
      "lt<gt>",
      "quo\"te",
      "%3A",
      "ctl\x01",
      "tab\tname",
      "caf\xC3\xA9",
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
      "exactly16chars.x",
  };
  for (const char* name : kFiles) test::WriteFile(aFolder + "/" + name, name);
  // Mode 0444 gives the unprivileged run a file whose write test fails.
  test::WriteFile(aFolder + "/readonly", "r", 0444);
  test::WriteFile(aFolder + "/private", "p", 0600);
  test::MakeFolder(aFolder + "/sub");
  // A folder with mode 0 is still listed. Only its target status differs from that of a readable
  // folder.
  test::MakeFolder(aFolder + "/closed", 0);
  test::MakeFolder(aFolder + "/.hidden folder ");
  test::MakeLink("plain", aFolder + "/lfile");
  test::MakeLink("sub", aFolder + "/ldir");
  test::MakeLink("gone", aFolder + "/dangling");
  test::MakeLink("lfile", aFolder + "/llink");
  test::MakeLink("ldir", aFolder + "/lldir");
  // "lroot" points at "/", so its target is a folder outside the test folder.
  test::MakeLink("/", aFolder + "/lroot");
  test::MakeLink("private", aFolder + "/lprivate");
  test::MakeLink("fifo", aFolder + "/lfifo");
  // Following this link fails because it loops, so it lists like a dangling link.
  test::MakeLink("self", aFolder + "/self");  // a loop
  // The target text is PATH_MAX - 1 bytes long, the longest a link can hold.
  test::MakeLink(std::string(PATH_MAX - 1, 'x'), aFolder + "/longtarget");
  // The fifo is made after "lfifo", which points at it. Order does not matter here, because
  // nothing is listed until all folders are filled.
  ASSERT_EQ(::mkfifo((aFolder + "/fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = aFolder + "/sock";
  // A socket is bound only when its path fits sun_path. The long "deep" folder therefore gets no
  // socket.
  if (socketPath.size() < sizeof(address.sun_path)) {
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ::close(sock);
  // Making a character device needs privilege, so the device node exists only when the test runs
  // as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod((aFolder + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  }
  // Names of 255 bytes, plain and escaped, and of 85 three-byte characters.
  for (int i = 0; i < 1100; ++i) {
    char head[32];
    std::snprintf(head, sizeof(head), "%04d", i);
    std::string name = head;
    if (i % 3 == 0) {
      while (name.size() + 3 <= 255) name += "\xE2\x82\xAC";
    } else {
      name += std::string(255 - name.size(), i % 3 == 1 ? 'n' : ':');
      if (i % 7 == 0) name.back() = ' ';
    }
    test::WriteFile(aFolder + "/" + name, "");
  }
}

TEST_F(FilesOperationsTest, ListingMatchesAPlainReaddirLoop) {
  // A folder near the path length limit, where long names cross it, and one
  // whose own path fails the path tests. All are made before any is listed,
  // so that no listed folder (nor "..") changes between the two listings.
  const std::string top = dir / "top";
  // Appends 100-byte folder names until the path reaches 850 bytes, so that long entry names push
  // folder + name past the 1024-character limit.
  test::MakeFolder(top);
  std::string deep = top;
  while (deep.size() < 850) {
    deep += "/" + std::string(100, 'd');
    test::MakeFolder(deep);
  }
  // The third folder's own name holds the control byte \x02, so no entry in it gets "create" or
  // "access".
  const std::string kFolders[] = {top, deep,
                                  top +
                                      "/ctl\x02"
                                      "folder"};
  test::MakeFolder(kFolders[2]);
  for (const std::string& folder : kFolders) {
    FillMixedFolder(folder);
    // FillMixedFolder's ASSERTs return only from that function, so a fatal failure there has to
    // stop the test here.
    if (HasFatalFailure()) return;
  }
  for (const std::string& folder : kFolders) {
    const TRtcValue expected = ReferenceListing(folder);
    // More than 1100 entries shows that every long name was written and read back.
    ASSERT_GT(expected.asArray().Count(), 1100u);
    const TRtcValue listing = List(folder);
    ASSERT_EQ(listing.Type(), TRtcValueType::rtc_Array) << folder;
    // The answer as the listing wrote it, entry by entry, is the value
    // model's encoding of the same entries, and so is its payload, plain or
    // compressed, whole or in pieces. (Read below, it becomes values.)
    EXPECT_TRUE(EncodeValue(listing) == EncodeValue(expected)) << folder;
    // The payload must come out the same, plain or compressed, and whole or joined from pieces.
    for (bool compress : {false, true}) {
      const RtcByteArray payload = EncodePayload(expected, compress);
      EXPECT_TRUE(EncodePayload(listing, compress) == payload) << folder;
      EXPECT_TRUE(EncodePayloadPieces(listing, compress).Join() == payload) << folder;
    }
    ASSERT_EQ(listing.asArray().Count(), expected.asArray().Count()) << folder;
    // A field-by-field check of the same data, which names the entry and field that differ when
    // the encodings above do not match.
    for (size_t i = 0; i < expected.asArray().Count(); ++i) {
      const TRtcRecord& want = expected.asArray()[i].asRecord();
      const TRtcRecord& got = listing.asArray()[i].asRecord();
      ASSERT_EQ(got.Count(), want.Count());
      for (size_t f = 0; f < want.Count(); ++f) {
        EXPECT_EQ(got.FieldName(f), want.FieldName(f));
        EXPECT_TRUE(got.FieldValue(f) == want.FieldValue(f))
            << want.Value("name").asString() << ": " << want.FieldName(f) << " " << got.FieldValue(f).asString()
            << " against " << want.FieldValue(f).asString();
      }
    }
    // With a trailing "/", the folder lists the same.
    EXPECT_TRUE(List(folder + "/") == expected);
  }

  // The same as an unprivileged user, to whom the write test answers by the
  // permission bits.
  if (::geteuid() != 0) return;
  // mkdtemp makes the test folder 0700. Opening it and "top" to others lets user 65534 reach the
  // folders it lists.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, the group is dropped before the user, since after setresuid the process could
    // no longer change its group. Each exit goes through _exit, so the child never runs the
    // fixture's destructor, which would remove the folder the parent still uses.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    TRtcValue listing;
    functions.List(top, 0, listing);
    // The reference listing is built as the same user, so its write tests answer by the permission
    // bits, just as List's do.
    const TRtcValue expected = ReferenceListing(top);
    if (!(listing == expected)) ::_exit(3);
    // The read-only file reads as such to this user.
    for (size_t i = 0; i < listing.asArray().Count(); ++i) {
      const TRtcRecord& r = listing.asArray()[i].asRecord();
      // The 0444 file must carry the read-only bit for this user, which root's listing never
      // shows.
      if (r.Value("name").asString() == "readonly" && (r.Value("attr").asLargeInt() & 1) == 0) ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code tells which check failed in the child.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot drop privileges, 3: listings differ, 4: no read-only bit";
}

// An answer larger than the largest body is refused with the error the
// server module gives such a result, at one byte beyond and not before.
TEST_F(FilesOperationsTest, ListingLargerThanItsLargestSizeIsRefused) {
  test::MakeFolder(dir / "many");
  // Each name has a space and a "?" that are sent escaped. The listing also holds "." and "..",
  // which makes 302 entries.
  for (int i = 0; i < 300; ++i) test::WriteFile(dir / ("many/name " + std::to_string(i) + "?"), "");
  const TRtcValue listing = List(dir / "many");
  // The encoded size of the full listing is the exact limit at which ListFolder still answers.
  const size_t size = EncodedValueSize(listing);
  ASSERT_EQ(listing.asArray().Count(), 302u);

  TRtcValue result;
  // With a limit equal to the encoded size, ListFolder answers the whole listing.
  TAppSrvFunctions::ListFolder(dir / "many", size, result);
  EXPECT_TRUE(result == listing);
  TRtcValue refused;
  // The 5 shows that a refusal leaves the result value as it was.
  refused.SetInteger(5);
  EXPECT_EQ(Thrown([&] { TAppSrvFunctions::ListFolder(dir / "many", size - 1, refused); }),
            "The result is larger than the largest body of " + std::to_string(size - 1) + " bytes (ERtcExecuteError)");
  EXPECT_EQ(refused.asInteger(), 5);
  // A limit of 0 refuses even this listing.
  EXPECT_EQ(Thrown([&] { TAppSrvFunctions::ListFolder(dir / "many", 0, refused); }),
            "The result is larger than the largest body of 0 bytes (ERtcExecuteError)");
}

TEST_F(FilesOperationsTest, DatesAreUtcWholeSecondsWhateverTheZone) {
  // Around the end of summer time in Berlin: 02:30 local happens twice.
  static const struct {
    int64_t Seconds;
    const char* What;
  } kCases[] = {
      {1688205600, "2023-07-01 12:00:00.7 CEST"},
      {1698539400, "2023-10-29 02:30 CEST, the first 02:30"},
      {1698543000, "2023-10-29 02:30 CET, the second 02:30"},
      {1679794200, "2023-03-26 01:30 CET, before the gap"},
      {1703980800, "2023-12-31 00:00 UTC"},
  };
  // The zone has daylight saving time, so any step that used local time would move the dates by an
  // hour.
  test::TScopedTimeZone zone(test::DaylightSavingZone());
  test::WriteFile(dir / "f", "x");
  for (const auto& c : kCases) {
    // The fractions 0.7 s and 0.999999999 s must both be dropped, not rounded up. The 1e-9-day
    // tolerance (under 0.1 ms) cannot absorb a whole second.
    test::SetTimes(dir / "f", {c.Seconds, 700000000}, {c.Seconds, 999999999});
    const TRtcValue listing = List(dir.Path());
    const TRtcRecord& entry = *ByName(listing).at("f");
    // Whole seconds divided into days. For example, 1703980800 s is exactly 19722 days, which
    // gives 45291.0.
    const double expected = 25569.0 + static_cast<double>(c.Seconds) / 86400.0;
    EXPECT_NEAR(entry.Value("mod").asDateTime(), expected, 1e-9) << c.What;
    EXPECT_NEAR(entry.Value("access").asDateTime(), expected, 1e-9) << c.What;
    TRtcValue dates;
    functions.GetDates(dir / "f", dates);
    EXPECT_NEAR(dates.asRecord().Value("mod").asDateTime(), expected, 1e-9) << c.What;

    // Sent back, the same value sets the same second.
    test::SetTimes(dir / "f", {1000, 0}, {1000, 0});
    TRtcValue result;
    // "access" is sent half a second past the second. Reading back c.Seconds shows that the value
    // is cut to the second, not rounded.
    functions.SetDates(dir / "f", expected, 1.0, expected + 0.5 / 86400, result);
    EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0) << c.What;
    TPlatformStat st;
    ASSERT_TRUE(PlatformStat(dir / "f", true, st));
    EXPECT_EQ(st.ModTime, c.Seconds) << c.What;
    EXPECT_EQ(st.AccessTime, c.Seconds) << c.What;
  }
  // The summer example in local terms: 12:00:00.7 at UTC+2 is 10:00:00 UTC.
  struct tm local = {};
  const time_t summer = 1688205600;
  // Confirms the scoped zone took effect: the summer moment reads as 12:00 at an offset of 7200 s.
  ASSERT_NE(::localtime_r(&summer, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_gmtoff, 7200);
}

TEST_F(FilesOperationsTest, ListOfAnUnreadableFolderFailsTheScan) {
  // Root can read a folder with mode 0, so the scan would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  test::MakeFolder(dir / "closed", 0);
  const TRtcValue result = List(dir / "closed");
  // The message gives the path with a trailing "/" and errno 13.
  EXPECT_EQ(result.asException(), "Scan failed on [" + dir / "closed/] with error code 13");
  ::chmod((dir / "closed").c_str(), 0755);
}

TEST_F(FilesOperationsTest, DeleteAndRename) {
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "d");
  // "f" is registered so that the check below can show that deleting it also takes it off the
  // safe-files list.
  ASSERT_TRUE(AddSafeFile(dir / "f"));
  static const struct {
    const char* Name;
    bool Remains;
  } kCases[] = {{"missing", false}, {"d", true}, {"f", false}};
  for (const auto& c : kCases) {
    TRtcValue result;
    result.SetInteger(5);
    // Each case, whether missing, a folder or a file, sets the result to null. Only the file is
    // removed, and the folder is left in place.
    functions.Delete(dir / c.Name, result);
    EXPECT_TRUE(result.isNull()) << c.Name;
    EXPECT_EQ(test::Lstat(dir / c.Name).has_value(), c.Remains) << c.Name;
  }
  EXPECT_TRUE(SafeFilesSnapshot().empty());

  test::WriteFile(dir / "a", "A");
  test::WriteFile(dir / "b", "B");
  ASSERT_TRUE(AddSafeFile(dir / "a"));
  TRtcValue result;
  // Rename replaces the existing "b" with "a"'s contents and drops "a" from the safe-files list.
  functions.Rename(dir / "a", dir / "b", result);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(test::ReadFile(dir / "b"), "A");
  EXPECT_TRUE(SafeFilesSnapshot().empty());
  // A missing source throws instead of answering an exception value.
  EXPECT_EQ(Thrown([&] { functions.Rename(dir / "a", dir / "b", result); }),
            "The specified file was not found (EFileNotFoundException)");
  EXPECT_EQ(test::ReadFile(dir / "b"), "A");  // the file at the new name stays
  // Renaming onto a folder answers the exception value "Rename failed" rather than throwing.
  functions.Rename(dir / "b", dir / "d", result);
  EXPECT_EQ(result.asException(), "Rename failed");
}

TEST_F(FilesOperationsTest, MakeDir) {
  TRtcValue result;
  test::MakeFolder(dir / "old", 0705);
  test::SetTimes(dir / "old", {1000, 0}, {2000, 0});
  // For an existing folder, MakeDir reports no errors. With -1 and dates of 1.0, the folder keeps
  // mode 0705 and modification time 1000.
  functions.MakeDir(dir / "old", 1.0, 1.0, 1.0, -1, "", 0, result);
  ASSERT_EQ(result.Type(), TRtcValueType::rtc_Record);
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0);
  EXPECT_EQ(test::PermissionsOf(dir / "old"), 0705u);
  TPlatformStat st;
  ASSERT_TRUE(PlatformStat(dir / "old", true, st));
  EXPECT_EQ(st.ModTime, 1000);

  test::WriteFile(dir / "file", "x");
  // MakeDir refuses both an existing file and a path beneath a file, answering an exception value.
  functions.MakeDir(dir / "file", 1.0, 1.0, 1.0, -1, "", 0, result);
  EXPECT_EQ(result.asException(), "Could not create directory: " + dir / "file");
  functions.MakeDir(dir / "file/sub", 1.0, 1.0, 1.0, -1, "", 0, result);
  EXPECT_EQ(result.asException(), "Could not create directory: " + dir / "file/sub");

  // Missing parents "a" and "b" are made too. The leaf gets mode 0770 and a modification time of
  // 5000.
  functions.MakeDir(dir / "a/b/c", UnixTimeToWireDate(5000), 1.0, 1.0, 0, "", 0, result);
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0);
  EXPECT_EQ(test::PermissionsOf(dir / "a/b/c"), 0770u);
  ASSERT_TRUE(PlatformStat(dir / "a/b/c", true, st));
  EXPECT_EQ(st.ModTime, 5000);

  // An empty path throws EInOutError instead of answering a value.
  EXPECT_EQ(Thrown([&] { functions.MakeDir("", 1.0, 1.0, 1.0, -1, "", 0, result); }),
            "Unable to create directory (EInOutError)");
}

TEST_F(FilesOperationsTest, RmDir) {
  TRtcValue result;
  test::MakeFolder(dir / "full");
  test::WriteFile(dir / "full/f", "x");
  // A folder with contents is not removed.
  functions.RmDir(dir / "full", result);
  EXPECT_EQ(result.asException(), "Could not delete directory: " + dir / "full");
  test::MakeFolder(dir / "empty");
  test::MakeLink("empty", dir / "link");
  // The link "link" points to an empty folder, but RmDir refuses it with or without a trailing
  // "/". The target survives, as the check below confirms.
  functions.RmDir(dir / "link", result);  // a link is not followed
  EXPECT_EQ(result.asException(), "Could not delete directory: " + dir / "link");
  functions.RmDir(dir / "link/", result);  // nor with a "/" after it
  EXPECT_EQ(result.asException(), "Could not delete directory: " + dir / "link/");
  EXPECT_TRUE(test::Lstat(dir / "empty").has_value());
  functions.RmDir(dir / "empty", result);
  EXPECT_TRUE(result.isNull());
  EXPECT_FALSE(test::Lstat(dir / "empty").has_value());
  test::MakeFolder(dir / "slash");
  // Doubled trailing slashes still name the folder, and it is removed.
  functions.RmDir(dir / "slash//", result);
  EXPECT_TRUE(result.isNull());
  EXPECT_FALSE(test::Lstat(dir / "slash").has_value());
}

TEST_F(FilesOperationsTest, MoveDirRefusals) {
  test::MakeFolder(dir / "src");
  test::MakeFolder(dir / "src/inner");
  test::MakeFolder(dir / "dst");
  test::WriteFile(dir / "file", "x");
  static const struct {
    const char* Old;
    const char* New;
    const char* Error;
  } kCases[] = {
      {"src", "dst", "The specified directory already exists"},
      {"src", "src", "The specified directory already exists"},
      {"missing", "new", "The specified path was not found"},
      {"file", "new", "The specified path was not found"},
      {"src", "src/inner/new", "The destination directory lies inside the source directory"},
      {"src", "src/../src/new", "The destination directory lies inside the source directory"},
      {"src", "gone/../src/new", "The destination directory lies inside the source directory"},
      {"src", "a/b/../../src/inner/new", "The destination directory lies inside the source directory"},
      {"src", "gone/../src", "The source directory is the same as the destination directory"},
      {"src", "file", "@file: File exists"},
      {"src", "a\tb", "Invalid characters in path"},
  };
  for (const auto& c : kCases) {
    TRtcValue result;
    // A leading "@" in an expected message stands for the message that follows with dir/ before
    // it.
    functions.MoveDir(dir / c.Old, dir / c.New, result);
    std::string expected = c.Error;
    // For example, "@file: File exists" becomes dir / "file: File exists".
    if (expected[0] == '@') expected = dir / expected.substr(1);
    EXPECT_EQ(result.asException(), expected) << c.Old << " -> " << c.New;
    // Every refusal leaves the source tree whole.
    EXPECT_TRUE(test::Lstat(dir / "src/inner").has_value());
    // Nothing a refused move made is left.
    for (const char* made : {"gone", "a", "src/new", "src/inner/new"})
      EXPECT_FALSE(test::Lstat(dir / made).has_value()) << c.New << ": " << made;
  }
}

TEST_F(FilesOperationsTest, MoveDirMovesTheTreeButNotThroughLinks) {
  test::MakeFolder(dir / "outside");
  test::WriteFile(dir / "outside/keep", "K");
  test::MakeFolder(dir / "src");
  test::WriteFile(dir / "src/f1", "1");
  test::MakeFolder(dir / "src/sub");
  test::MakeFolder(dir / "src/sub/deeper");
  test::WriteFile(dir / "src/sub/deeper/f2", "2");
  test::MakeLink(dir / "outside", dir / "src/sub/toout");
  test::MakeLink("gone", dir / "src/dangling");
  // An unchanged inode after the move shows that "sub" was renamed, not copied.
  const ino_t subInode = test::Lstat(dir / "src/sub")->st_ino;
  TRtcValue result;
  // The parent "new" does not exist yet, so MoveDir makes it.
  functions.MoveDir(dir / "src", dir / "new/place", result);
  EXPECT_TRUE(result.isNull()) << result.asString();
  // On one file system a sub-folder moves whole, as itself.
  EXPECT_EQ(test::Lstat(dir / "new/place/sub")->st_ino, subInode);
  EXPECT_FALSE(test::Lstat(dir / "src").has_value());
  EXPECT_EQ(test::ReadFile(dir / "new/place/f1"), "1");
  EXPECT_EQ(test::ReadFile(dir / "new/place/sub/deeper/f2"), "2");
  // Links move as links, including the absolute "toout" and the dangling one. The folder behind
  // "toout" is left as it was.
  EXPECT_TRUE(S_ISLNK(test::Lstat(dir / "new/place/sub/toout")->st_mode));
  EXPECT_TRUE(S_ISLNK(test::Lstat(dir / "new/place/dangling")->st_mode));
  EXPECT_EQ(test::ReadFile(dir / "outside/keep"), "K");

  // A link to a folder given as the folder moves as the link, with or
  // without a trailing "/", even into the folder it points to.
  for (const char* given : {"lout", "lout/"}) {
    test::MakeLink(dir / "outside", dir / "lout");
    // "outside/sub" does not exist, so MoveDir makes it inside the folder the link points to. The
    // link then moves into it.
    functions.MoveDir(dir / given, dir / "outside/sub/lout", result);
    EXPECT_TRUE(result.isNull()) << result.asString();
    ASSERT_TRUE(test::Lstat(dir / "outside/sub/lout").has_value()) << given;
    EXPECT_TRUE(S_ISLNK(test::Lstat(dir / "outside/sub/lout")->st_mode)) << given;
    EXPECT_FALSE(test::Lstat(dir / "lout").has_value()) << given;
    EXPECT_EQ(test::ReadFile(dir / "outside/keep"), "K") << given;
    // Removes the moved link so that the next iteration can make "lout" again.
    ASSERT_EQ(::unlink((dir / "outside/sub/lout").c_str()), 0);
  }
}

TEST_F(FilesOperationsTest, MoveDirOntoAnotherVolumeNamesWhatIsLeft) {
  struct stat here, shm;
  // The cross-volume case needs /dev/shm on another device. Otherwise the test is skipped.
  if (::stat(dir.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a volume of its own";
  TFilesFolder other("/dev/shm");
  test::MakeFolder(other / "src");
  test::MakeFolder(other / "src/sub");
  test::WriteFile(other / "src/sub/f", "F");
  TRtcValue result;
  // A rename across devices fails. The answer names the first file that could not be moved,
  // followed by the system's text for that error.
  functions.MoveDir(other / "src", dir / "dst", result);
  EXPECT_EQ(result.asException(), "Could not move " + other / "src/sub/f" + ": Invalid cross-device link");
  EXPECT_EQ(test::ReadFile(other / "src/sub/f"), "F");  // left where it was
  // Folders already made at the destination stay after the failure.
  EXPECT_TRUE(test::Lstat(dir / "dst/sub").has_value());
}

TEST_F(FilesOperationsTest, ExistenceTests) {
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "d");
  test::MakeLink("f", dir / "lf");
  test::MakeLink("d", dir / "ld");
  test::MakeLink("gone", dir / "dangling");
  static const struct {
    const char* Name;
    bool File, Folder;
  } kCases[] = {
      {"f", true, false},  {"d", false, true},         {"lf", true, false},
      {"ld", false, true}, {"dangling", false, false}, {"missing", false, false},
  };
  for (const auto& c : kCases) {
    TRtcValue file, folder;
    // Both tests follow links. A dangling link answers false to both, just like a missing path.
    functions.FileExists(dir / c.Name, file);
    functions.DirExists(dir / c.Name, folder);
    EXPECT_EQ(file.Type(), TRtcValueType::rtc_Boolean);
    EXPECT_EQ(file.asBoolean(), c.File) << c.Name;
    EXPECT_EQ(folder.asBoolean(), c.Folder) << c.Name;
  }
}

TEST_F(FilesOperationsTest, AttributesAndSecurityTexts) {
  test::WriteFile(dir / "f", "x", 0644);
  test::MakeFolder(dir / "d", 0755);
  TRtcValue result;
  // The value for a 0644 file is checked as a whole.
  functions.GetAttrs(dir / "f", result);
  EXPECT_EQ(result.Type(), TRtcValueType::rtc_LargeInt);
  EXPECT_EQ(result.asLargeInt(), 0x4B00000);
  // GetAttrs on a folder throws, while GetDirAttrs on a file answers the file's value.
  EXPECT_EQ(Thrown([&] { functions.GetAttrs(dir / "d", result); }),
            "The specified file was not found (EFileNotFoundException)");
  functions.GetDirAttrs(dir / "d", result);
  EXPECT_EQ(result.asLargeInt(), 0x16F00010);
  functions.GetDirAttrs(dir / "f", result);
  EXPECT_EQ(result.asLargeInt(), 0x4B00000);

  // With -1 the mode is unchanged. With 0 it becomes 0660.
  functions.SetAttrs(dir / "f", -1, result);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(test::PermissionsOf(dir / "f"), 0644u);
  functions.SetAttrs(dir / "f", 0, result);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(test::PermissionsOf(dir / "f"), 0660u);
  // SetAttrs on a folder answers an exception value rather than throwing.
  functions.SetAttrs(dir / "d", 0, result);
  EXPECT_EQ(result.asException(), "The specified file was not found");
  // Given the value a 0644 file reads as, SetDirAttrs sets the folder to 0770.
  functions.SetDirAttrs(dir / "d", 0x4B00000, result);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(test::PermissionsOf(dir / "d"), 0770u);
  // The folder tests stop at the text of the path: a missing folder fails
  // only the mode change, which is not reported.
  result.SetInteger(5);
  functions.SetDirAttrs(dir / "missing", 0, result);
  EXPECT_TRUE(result.isNull());

  for (const std::string& path : {dir / "f", dir / "missing"}) {
    // The security text is empty for both an existing file and a missing one.
    functions.GetNTFSSecurity(path, 0, result);
    EXPECT_EQ(result.Type(), TRtcValueType::rtc_Text);
    EXPECT_EQ(result.asString(), "");
  }
  functions.SetNTFSSecurity(dir / "f", "D:(A;;FA;;;WD)", 1, result);
  EXPECT_EQ(result.asException(), "This function is not supported on this system!");
}

TEST_F(FilesOperationsTest, GetDates) {
  test::WriteFile(dir / "f", "x");
  test::SetTimes(dir / "f", {1688205600, 0}, {1600000000, 0});
  test::MakeFolder(dir / "d");
  test::SetTimes(dir / "d", {1500000000, 0}, {1400000000, 0});
  TRtcValue result;
  functions.GetDates(dir / "f", result);
  const TRtcRecord& file = result.asRecord();
  // The record holds the three dates in the order mod, create, access.
  ASSERT_EQ(file.Count(), 3u);
  EXPECT_EQ(file.FieldName(0), "mod");
  EXPECT_EQ(file.FieldName(1), "create");
  EXPECT_EQ(file.FieldName(2), "access");
  EXPECT_EQ(file.Value("mod").asDateTime(), UnixTimeToWireDate(1688205600));
  EXPECT_EQ(file.Value("access").asDateTime(), UnixTimeToWireDate(1600000000));
  functions.GetDirDates(dir / "d", result);
  EXPECT_EQ(result.asRecord().Value("mod").asDateTime(), UnixTimeToWireDate(1500000000));
  // Each call throws when the path has the other kind: a folder for GetDates, a file for
  // GetDirDates.
  EXPECT_EQ(Thrown([&] { functions.GetDates(dir / "d", result); }),
            "The specified file was not found (EFileNotFoundException)");
  EXPECT_EQ(Thrown([&] { functions.GetDirDates(dir / "f", result); }),
            "The specified path was not found (EDirectoryNotFoundException)");
}

TEST_F(FilesOperationsTest, SetDatesOnAMissingFileRecordsThreeSteps) {
  TRtcValue result;
  const double date = UnixTimeToWireDate(1688205600);
  // All three date steps fail on a missing file. Each records the same message, while the
  // attribute step stays empty.
  functions.SetDates(dir / "missing", date, date, date, result);
  const TRtcRecord& record = result.asRecord();
  // 112 covers the three failed steps together.
  EXPECT_EQ(record.Value("errors").asInteger(), 112);
  for (const char* field : {"setmodified", "setcreated", "setaccessed"})
    EXPECT_EQ(record.Value(field).asString(), "The specified file was not found") << field;
  EXPECT_EQ(record.Value("setattrib").asString(), "");

  test::MakeFolder(dir / "d");
  // Only the modification date is given. The dates of 1.0 set nothing.
  functions.SetDirDates(dir / "d", date, 1.0, 1.0, result);
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), 0);
  TPlatformStat st;
  ASSERT_TRUE(PlatformStat(dir / "d", true, st));
  EXPECT_EQ(st.ModTime, 1688205600);
}

TEST_F(FilesOperationsTest, ACreationDateIsLeftAsItIsAndSetsNoBit) {
  const double kCreate = UnixTimeToWireDate(1500000000);
  test::WriteFile(dir / "f", "x");
  test::MakeFolder(dir / "d");
  test::SetTimes(dir / "f", {1000, 0}, {2000, 0});
  test::SetTimes(dir / "d", {1000, 0}, {2000, 0});
  static const struct {
    const char* What;
    const char* Name;
    // Each call passes only a creation date, with 1.0 for every other date.
    std::function<void(TAppSrvFunctions&, const std::string&, double, TRtcValue&)> Call;
  } kCases[] = {
      {"setdates", "f",
       [](TAppSrvFunctions& f, const std::string& p, double c, TRtcValue& r) { f.SetDates(p, 1.0, c, 1.0, r); }},
      {"setdirdates", "d",
       [](TAppSrvFunctions& f, const std::string& p, double c, TRtcValue& r) { f.SetDirDates(p, 1.0, c, 1.0, r); }},
      {"makedir", "d",
       [](TAppSrvFunctions& f, const std::string& p, double c, TRtcValue& r) {
         f.MakeDir(p, 1.0, c, 1.0, -1, "", 0, r);
       }},
      {"uploadfinish", "f",
       [](TAppSrvFunctions& f, const std::string& p, double c, TRtcValue& r) {
         // UploadFinish is called with empty texts and -1, passing the creation date in the same
         // place as the other calls.
         f.UploadFinish("", p, "", -1, 1.0, c, 1.0, 0, r);
       }},
  };
  for (const auto& c : kCases) {
    TRtcValue result;
    c.Call(functions, dir / c.Name, kCreate, result);
    const TRtcRecord& record = result.asRecord();
    EXPECT_EQ(record.Value("errors").asInteger(), 0) << c.What;
    EXPECT_EQ(record.Value("setcreated").asString(), "") << c.What;
    TPlatformStat st;
    ASSERT_TRUE(PlatformStat(dir / c.Name, true, st));
    // The other times are untouched, and the birth time never takes the sent creation date.
    EXPECT_EQ(st.ModTime, 1000) << c.What;
    EXPECT_EQ(st.AccessTime, 2000) << c.What;
    EXPECT_FALSE(st.HasBirthTime && st.BirthTime == 1500000000) << c.What;
  }
  // The path tests still run for it.
  TRtcValue result;
  // On a missing file the creation step still fails on the path and reports kDateCreatedError.
  functions.SetDates(dir / "missing", 1.0, kCreate, 1.0, result);
  EXPECT_EQ(result.asRecord().Value("errors").asInteger(), TIOResultDetails::kDateCreatedError);
  EXPECT_EQ(result.asRecord().Value("setcreated").asString(), "The specified file was not found");
}

}  // namespace
}  // namespace hyfs
