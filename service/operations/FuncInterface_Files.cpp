// TAppSrvFunctions: folder listing and the file and folder operations.
//
// Every method keeps no state and may run on many pool threads at once; the
// only shared object they touch is the safe-copy list, behind its own lock.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/FileDescriptor.h"
#include "base/SystemError.h"
#include "base/Utf8.h"
#include "platform/PlatformFiles.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcCodec.h"
#include "rpc/RtcPayload.h"
#include "rpc/RtcValue.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/ChangePath.h"
#include "service/storage/DateConvention.h"
#include "service/storage/FilesFMX.h"
#include "service/storage/SafeFilesList.h"

namespace hyfs {

namespace {

constexpr size_t kMaxPathChars = 1024;

struct TDirCloser {
  void operator()(DIR* aDir) const { ::closedir(aDir); }
};
using TDirPtr = std::unique_ptr<DIR, TDirCloser>;

// ---------------------------------------------------------------------------
// Listing

// The character count of UTF-8 text and whether it holds a control character,
// the parts of the path tests that a listed name can fail.
struct TTextScan {
  size_t Chars = 0;
  bool Control = false;
};

TTextScan ScanText(const char* aText) {
  TTextScan scan;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aText); *p != 0; ++p) {
    if (!IsUtf8Continuation(*p)) ++scan.Chars;
    if (*p < ' ') scan.Control = true;
  }
  return scan;
}

// A listed name: its scan, its length, and whether EncodeFileName would leave
// it as it is (no character it escapes and no trailing space; a name from the
// folder holds no "/").
struct TNameScan {
  TTextScan Text;
  size_t Length = 0;
  bool Plain = true;
};

// What a byte of a name adds to its scan, looked up per byte.
enum : uint8_t { kByteStartsChar = 1, kByteControl = 2, kByteEscaped = 4 };

struct TNameByteTable {
  uint8_t Flags[256] = {};
  constexpr TNameByteTable() {
    for (int c = 0; c < 256; ++c) {
      uint8_t flags = 0;
      if ((c & 0xC0) != 0x80) flags |= kByteStartsChar;  // not a UTF-8 continuation byte
      if (c < ' ') flags |= kByteControl;
      switch (c) {
        case '\\':
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
          flags |= kByteEscaped;
          break;
        default:
          break;
      }
      Flags[c] = flags;
    }
  }
};

constexpr TNameByteTable kNameBytes;

TNameScan ScanName(const char* aName) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aName);
  size_t chars = 0;
  uint8_t seen = 0;
  for (; *p != 0; ++p) {
    const uint8_t flags = kNameBytes.Flags[*p];
    chars += flags & kByteStartsChar;
    seen |= flags;
  }
  TNameScan scan;
  scan.Text.Chars = chars;
  scan.Text.Control = (seen & kByteControl) != 0;
  scan.Length = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(aName));
  scan.Plain = (seen & kByteEscaped) == 0 && !(scan.Length > 0 && aName[scan.Length - 1] == ' ');
  return scan;
}

double WireDateOr(int64_t aSeconds, double aUnknown) {
  double date = aUnknown;
  (void)TryUnixTimeToWireDate(aSeconds, date);
  return date;
}

// The fields of a listing entry with their types, in their wire order: the
// shape of the records the listing writes.
TRtcValue NewEntryRecord() {
  TRtcValue value;
  TRtcRecord& record = value.NewRecord();
  record.Field("name").SetText(std::string());
  record.Field("size").SetLargeInt(0);
  record.Field("attr").SetLargeInt(-1);
  record.Field("mod").SetDateTime(kWireDateUnknownListing);
  record.Field("create").SetDateTime(kWireDateUnknownListing);
  record.Field("access").SetDateTime(kWireDateUnknownListing);
  record.Field("link").SetText(std::string());
  return value;
}

// Writes the record of the entry aName of the open folder aDirFd to aOut, in
// the fields of NewEntryRecord(). aFolder is the folder's path text, checked
// once for all entries.
void ListEntry(int aDirFd, const char* aName, const TTextScan& aFolder, bool aFolderPasses,
               TRtcRecordArrayWriter& aOut) {
  const TNameScan name = ScanName(aName);

  TPlatformStat own;
  const bool haveOwn = PlatformStatAt(aDirFd, aName, /*aFollowLinks=*/false, own);
  const bool isLink = haveOwn && S_ISLNK(own.Mode);
  // A link's target, read only for links; every other entry is its own target.
  TPlatformStat target;
  bool haveTarget = haveOwn && !isLink;
  if (isLink) haveTarget = PlatformStatAt(aDirFd, aName, /*aFollowLinks=*/true, target);
  const TPlatformStat& followed = isLink ? target : own;

  int64_t attr = -1;
  if (haveOwn) {
    int32_t bits = 0;
    if (::faccessat(aDirFd, aName, W_OK, AT_EACCESS) != 0) bits |= kSearchReadOnly;
    if (aName[0] == '.' && name.Text.Chars >= 4) bits |= kSearchHidden;
    if (S_ISDIR(own.Mode) || (isLink && haveTarget && S_ISDIR(target.Mode))) bits |= kSearchDirectory;
    if (isLink) bits |= kSearchSymLink;
    attr = MapSearchAttr(bits);
  }

  aOut.BeginRecord();
  if (name.Plain) {
    aOut.PutText(std::string_view(aName, name.Length));
  } else {
    aOut.PutText(EncodeFileName(aName));
  }
  aOut.PutLargeInt(haveOwn ? own.Size : 0);
  aOut.PutLargeInt(attr);
  aOut.PutDateTime(haveOwn ? WireDateOr(own.ModTime, kWireDateUnknownListing) : kWireDateUnknownListing);

  // The creation and access dates are read only for a path that passes the
  // file tests: short enough, free of control characters, and an existing
  // non-folder (its folder exists: it is being listed).
  const bool passes = aFolderPasses && !name.Text.Control && aFolder.Chars + name.Text.Chars < kMaxPathChars &&
                      haveTarget && !S_ISDIR(followed.Mode);
  double create = kWireDateUnknownListing;
  double access = kWireDateUnknownListing;
  if (passes) {
    if (followed.HasBirthTime) create = WireDateOr(followed.BirthTime, kWireDateUnknownListing);
    access = WireDateOr(followed.AccessTime, kWireDateUnknownListing);
  }
  aOut.PutDateTime(create);
  aOut.PutDateTime(access);

  std::string_view link;
  char buffer[PATH_MAX];
  if (isLink && haveTarget) {
    const ssize_t length = ::readlinkat(aDirFd, aName, buffer, sizeof(buffer));
    if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
      link = std::string_view(buffer, static_cast<size_t>(length));
    }
  }
  aOut.PutText(link);
  aOut.EndRecord();
}

// Reads the entries of an open folder with getdents64 into one large buffer,
// in the order readdir(3) gives them. Owned by one listing on one thread.
class TFolderEntries {
 public:
  // Large enough to read most folders in a few calls.
  static constexpr size_t kBufferBytes = 256 * 1024;

  explicit TFolderEntries(int aDirFd) : FDirFd(aDirFd), FBuffer(new char[kBufferBytes]) {}

  // The next entry's name, or nullptr at the end or on an error (then
  // Error() is its errno). A folder removed while open reads as ended.
  const char* Next() {
    for (;;) {
      while (FOffset < FFilled) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(FBuffer.get() + FOffset);
        FOffset += entry->d_reclen;
        if (entry->d_ino != 0) return entry->d_name;  // 0: a removed entry, skipped as readdir does
      }
      const long got = ::syscall(SYS_getdents64, FDirFd, FBuffer.get(), kBufferBytes);
      if (got <= 0) {
        FError = got < 0 && errno != ENOENT ? errno : 0;
        return nullptr;
      }
      FFilled = static_cast<size_t>(got);
      FOffset = 0;
    }
  }

  int Error() const { return FError; }

 private:
  const int FDirFd;
  std::unique_ptr<char[]> FBuffer;
  size_t FFilled = 0;
  size_t FOffset = 0;
  int FError = 0;
};

}  // namespace

void TAppSrvFunctions::ListFolder(const std::string& aPath, size_t aMaxSize, TRtcValue& aResult) {
  struct stat st;
  if (::stat(aPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    aResult.SetInteger(1);
    return;
  }
  std::string folder = aPath;
  if (folder.back() != '/') folder += '/';

  auto scanFailed = [&](int aError) {
    char code[16];
    std::snprintf(code, sizeof(code), "%d", aError);
    aResult.SetException("Scan failed on [" + folder + "] with error code " + code);
  };
  TFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return scanFailed(errno);
  TFolderEntries reader(fd.Get());

  const char* name = reader.Next();
  if (name == nullptr) {
    if (reader.Error() != 0) return scanFailed(reader.Error());
    aResult.NewArray();
    return;
  }
  const TTextScan folderScan = ScanText(folder.c_str());
  bool folderPasses = !folderScan.Control;
  try {
    CheckPathText(folder);
  } catch (const Exception&) {
    folderPasses = false;
  }

  // Each entry goes straight into the answer's encoded form, without a
  // value of its own.
  TRtcRecordArrayWriter entries(NewEntryRecord().asRecord(), aMaxSize);
  // An error after the first entry ends the listing with what was read.
  do {
    ListEntry(fd.Get(), name, folderScan, folderPasses, entries);
    name = reader.Next();
  } while (name != nullptr);
  entries.Finish(aResult);
}

namespace {

// ---------------------------------------------------------------------------
// Folders

// Creates aPath and every missing parent with mode 0777 less the umask; an
// existing folder (or link to one) counts as created. Each folder is made in
// the folder a walk under the link rule opened (ChangePath.h), so none is
// made through a link another user planted. 0, or the errno; for a refused
// link EACCES, and aRefused gets the reason naming it.
int MakeFolders(const std::string& aPath, std::string& aRefused) {
  if (IsExistingFolder(aPath)) return 0;
  auto failed = [&aRefused](const TChangePath& aPlace) {
    if (!aPlace.RefusedLink().empty()) aRefused = aPlace.Reason();
    return aPlace.Error();
  };
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = aPath.find('/', pos + 1);
    const std::string prefix = aPath.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    const TChangePath place = ResolveChangePath(prefix, ELastName::lnEntry);
    if (!place.Ok()) return failed(place);
    if (::mkdirat(place.Folder(), place.Name().c_str(), 0777) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return error;
    // Something is there: a folder, or a link that leads to one under the rule.
    const TChangePath existing = ResolveChangePath(prefix, ELastName::lnFollow);
    if (!existing.Ok()) return failed(existing);
    struct stat st;
    if (::fstatat(existing.Folder(), existing.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return EEXIST;
  }
  return 0;
}

// "<aPath>: <reason>" of a MakeFolders failure.
std::string MakeFoldersReason(const std::string& aPath, int aError, const std::string& aRefused) {
  return aRefused.empty() ? PathReason(aPath, aError) : aPath + ": " + aRefused;
}

// The first entry that a move leaves behind.
struct TMoveReport {
  std::string FirstLeft;
  int Error = 0;

  void Left(const std::string& aPath, int aError) {
    if (FirstLeft.empty()) {
      FirstLeft = aPath;
      Error = aError;
    }
  }
};

// Moves the contents of the open folder aSrcFd (at aSrcPath) into the open
// folder aDstFd. Sub-folders are made anew and handled in turn, every other
// entry is renamed across; a link is never followed, so the move stays inside
// the tree. Entries that cannot be moved stay where they are.
void MoveContents(int aSrcFd, int aDstFd, const std::string& aSrcPath, TMoveReport& aReport) {
  std::vector<std::string> names;
  {
    // Read the whole folder first: it shrinks while entries are moved out.
    TDirPtr dir(::fdopendir(::dup(aSrcFd)));
    if (!dir) return aReport.Left(aSrcPath, errno);
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      names.emplace_back(n);
    }
  }
  for (const std::string& name : names) {
    const std::string srcPath = aSrcPath + "/" + name;
    struct stat st;
    if (::fstatat(aSrcFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      aReport.Left(srcPath, errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::renameat(aSrcFd, name.c_str(), aDstFd, name.c_str()) != 0) aReport.Left(srcPath, errno);
      continue;
    }
    if (::mkdirat(aDstFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      aReport.Left(srcPath, errno);
      continue;
    }
    TFileDescriptor subSrc(::openat(aSrcFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    TFileDescriptor subDst(::openat(aDstFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (subSrc.Get() < 0 || subDst.Get() < 0) {
      aReport.Left(srcPath, errno);
      continue;
    }
    MoveContents(subSrc.Get(), subDst.Get(), srcPath, aReport);
    if (::unlinkat(aSrcFd, name.c_str(), AT_REMOVEDIR) != 0) aReport.Left(srcPath, errno);
  }
}

// The canonical form of a path that may not exist yet: its longest existing
// leading part resolved, the rest appended as written.
std::string CanonicalPath(const std::string& aPath) {
  std::string head = aPath;
  std::string tail;
  for (;;) {
    if (char* real = ::realpath(head.empty() ? "/" : head.c_str(), nullptr)) {
      std::string result(real);
      std::free(real);
      if (!tail.empty()) result += (result == "/" ? "" : "/") + tail;
      return result;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos) return aPath;
    const std::string part = head.substr(slash + 1);
    if (!part.empty()) tail = tail.empty() ? part : part + "/" + tail;
    head.resize(slash);
  }
}

void MoveFolder(const std::string& aOldPath, const std::string& aNewPath) {
  CheckPathText(aOldPath);
  if (!IsExistingFolder(aOldPath)) throw EDirectoryNotFoundException("The specified path was not found");
  CheckPathText(aNewPath);
  if (IsExistingFolder(aNewPath)) throw EInOutError("The specified directory already exists");
  if (aOldPath == aNewPath) throw EInOutError("The source directory is the same as the destination directory");
  // Without trailing "/", which would make the system resolve a link given
  // as the folder.
  std::string oldPath = aOldPath;
  while (oldPath.size() > 1 && oldPath.back() == '/') oldPath.pop_back();
  struct stat own;
  const bool oldIsLink = ::lstat(oldPath.c_str(), &own) == 0 && S_ISLNK(own.st_mode);

  // A move into the moved tree itself would never end. A link is the tree of
  // its own entry only, not of its target.
  const size_t oldSlash = oldPath.rfind('/');
  const std::string oldCanonical = oldIsLink && oldSlash != std::string::npos
                                       ? CanonicalPath(oldPath.substr(0, oldSlash)) + "/" + oldPath.substr(oldSlash + 1)
                                       : CanonicalPath(oldPath);
  const std::string newCanonical = CanonicalPath(aNewPath);
  if (newCanonical.compare(0, oldCanonical.size(), oldCanonical) == 0 &&
      (newCanonical.size() == oldCanonical.size() || newCanonical[oldCanonical.size()] == '/' || oldCanonical == "/"))
    throw EInOutError("The destination directory lies inside the source directory");

  // Both ends are walked under the link rule (ChangePath.h) and moved within
  // the folders the walks opened.
  const TChangePath oldPlace = ResolveChangePath(oldPath, ELastName::lnEntry);
  if (!oldPlace.Ok()) throw EInOutError("Could not move " + oldPath + ": " + oldPlace.Reason());
  std::string refused;
  if (oldIsLink) {
    // A link to a folder moves as the link: its target is not part of the tree.
    const size_t slash = aNewPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (const int error = MakeFolders(aNewPath.substr(0, slash), refused))
        throw EInOutError(MakeFoldersReason(aNewPath.substr(0, slash), error, refused));
    }
    const TChangePath newPlace = ResolveChangePath(aNewPath, ELastName::lnEntry);
    if (!newPlace.Ok()) throw EInOutError(aNewPath + ": " + newPlace.Reason());
    if (::renameat(oldPlace.Folder(), oldPlace.Name().c_str(), newPlace.Folder(), newPlace.Name().c_str()) != 0)
      throw EInOutError("Could not move " + PathReason(oldPath, errno));
    return;
  }

  if (const int error = MakeFolders(aNewPath, refused)) throw EInOutError(MakeFoldersReason(aNewPath, error, refused));
  const TChangePath newPlace = ResolveChangePath(aNewPath, ELastName::lnFollow);
  if (!newPlace.Ok()) throw EInOutError(aNewPath + ": " + newPlace.Reason());
  TMoveReport report;
  {
    TFileDescriptor src(
        ::openat(oldPlace.Folder(), oldPlace.Name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.Get() < 0) throw EInOutError("Could not move " + PathReason(oldPath, errno));
    TFileDescriptor dst(
        ::openat(newPlace.Folder(), newPlace.Name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.Get() < 0) throw EInOutError(PathReason(aNewPath, errno));
    MoveContents(src.Get(), dst.Get(), oldPath, report);
  }
  if (::unlinkat(oldPlace.Folder(), oldPlace.Name().c_str(), AT_REMOVEDIR) != 0) report.Left(oldPath, errno);
  if (!report.FirstLeft.empty()) throw EInOutError("Could not move " + PathReason(report.FirstLeft, report.Error));
}

// ---------------------------------------------------------------------------
// Dates

template <typename Test>
void ReadDates(const std::string& aPath, Test aTest, TRtcValue& aResult) {
  TRtcValue result;
  TRtcRecord& record = result.NewRecord();
  static const char* const kFields[] = {"mod", "create", "access"};
  for (int field = 0; field < 3; ++field) {
    aTest(aPath);
    const TWireDates dates = ReadWireDates(aPath, kWireDateUnknownListing);
    const double value = field == 0 ? dates.Mod : field == 1 ? dates.Create : dates.Access;
    record.Field(kFields[field]).SetDateTime(value);
  }
  aResult = std::move(result);
}

void IOResult(const TIOResultDetails& aDetails, TRtcValue& aResult) {
  TRtcValue result;
  aDetails.MoveToRtcRecord(result.NewRecord());
  aResult = std::move(result);
}

}  // namespace

void TAppSrvFunctions::List(const std::string& aPath, int32_t, TRtcValue& aResult) {
  ListFolder(aPath, kRtcMaxBodySize, aResult);
}

void TAppSrvFunctions::ListEx(const std::string& aPath, int32_t, EShadowCopyMode, const std::string&,
                              TRtcValue& aResult) {
  ListFolder(aPath, kRtcMaxBodySize, aResult);
}

void TAppSrvFunctions::Delete(const std::string& aFilename, TRtcValue& aResult) {
  const std::string failure = DeleteFileEx(aFilename);
  if (!failure.empty()) return aResult.SetException(failure);
  (void)RemoveSafeFile(aFilename);
  aResult.SetNull();
}

void TAppSrvFunctions::Rename(const std::string& aOldFilename, const std::string& aNewFilename, TRtcValue& aResult) {
  const std::string failure = RenameFileEx(aOldFilename, aNewFilename);
  if (!failure.empty()) return aResult.SetException(failure);
  (void)RemoveSafeFile(aOldFilename);
  aResult.SetNull();
}

void TAppSrvFunctions::MakeDir(const std::string& aPath, double aMod, double aCreate, double aAccess, int64_t aAttrs,
                               const std::string&, int32_t, TRtcValue& aResult) {
  if (aPath.empty()) throw EInOutError("Unable to create directory");
  std::string refused;
  if (MakeFolders(aPath, refused) != 0)
    return aResult.SetException("Could not create directory: " + aPath + (refused.empty() ? "" : ". " + refused));
  TIOResultDetails details;
  details.Init();
  if (aAttrs >= 0) {
    const std::string failure = SetFolderAttrs(aPath, aAttrs);
    if (!failure.empty()) details.AddError(TIOResultDetails::kSetAttribError, failure);
  }
  SetFolderDates(aPath, details, aMod, aCreate, aAccess);
  IOResult(details, aResult);
}

void TAppSrvFunctions::RmDir(const std::string& aPath, TRtcValue& aResult) {
  try {
    // The folder itself, never through a link another user planted on the
    // way (ChangePath.h); a "/" at the end names the same folder.
    std::string path = aPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const TChangePath place = ResolveChangePath(path, ELastName::lnEntry);
    if (!place.RefusedLink().empty())
      return aResult.SetException("Could not delete directory: " + aPath + ". " + place.Reason());
    if (!place.Ok() || ::unlinkat(place.Folder(), place.Name().c_str(), AT_REMOVEDIR) != 0)
      return aResult.SetException("Could not delete directory: " + aPath);
    aResult.SetNull();
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) {
  try {
    MoveFolder(aOldPath, aNewPath);
    aResult.SetNull();
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::DirExists(const std::string& aPath, TRtcValue& aResult) {
  try {
    aResult.SetBoolean(IsExistingFolder(aPath));
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::FileExists(const std::string& aFilename, TRtcValue& aResult) {
  try {
    aResult.SetBoolean(IsExistingFile(aFilename));
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

void TAppSrvFunctions::GetAttrs(const std::string& aFilename, TRtcValue& aResult) {
  aResult.SetLargeInt(GetFileAttrs(aFilename));
}

void TAppSrvFunctions::GetDirAttrs(const std::string& aPath, TRtcValue& aResult) {
  aResult.SetLargeInt(GetFolderAttrs(aPath));
}

void TAppSrvFunctions::GetNTFSSecurity(const std::string&, int32_t, TRtcValue& aResult) {
  aResult.SetText(std::string());
}

void TAppSrvFunctions::SetNTFSSecurity(const std::string&, const std::string&, int32_t, TRtcValue& aResult) {
  aResult.SetException("This function is not supported on this system!");
}

void TAppSrvFunctions::SetAttrs(const std::string& aFilename, int64_t aAttrs, TRtcValue& aResult) {
  const std::string failure = SetFileAttrs(aFilename, aAttrs);
  if (!failure.empty()) return aResult.SetException(failure);
  aResult.SetNull();
}

void TAppSrvFunctions::SetDirAttrs(const std::string& aPath, int64_t aAttrs, TRtcValue& aResult) {
  const std::string failure = SetFolderAttrs(aPath, aAttrs);
  if (!failure.empty()) return aResult.SetException(failure);
  aResult.SetNull();
}

void TAppSrvFunctions::GetDates(const std::string& aFilename, TRtcValue& aResult) {
  ReadDates(aFilename, CheckExistingFile, aResult);
}

void TAppSrvFunctions::GetDirDates(const std::string& aPath, TRtcValue& aResult) {
  ReadDates(aPath, CheckExistingFolder, aResult);
}

void TAppSrvFunctions::SetDates(const std::string& aFilename, double aMod, double aCreate, double aAccess,
                                TRtcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  SetFileDates(aFilename, details, aMod, aCreate, aAccess);
  IOResult(details, aResult);
}

void TAppSrvFunctions::SetDirDates(const std::string& aPath, double aMod, double aCreate, double aAccess,
                                   TRtcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  SetFolderDates(aPath, details, aMod, aCreate, aAccess);
  IOResult(details, aResult);
}

}  // namespace hyfs
