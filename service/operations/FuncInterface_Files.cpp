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
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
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

  // Reads the open folder aDirFd from here on, with the same buffer.
  void Restart(int aDirFd) {
    FDirFd = aDirFd;
    FFilled = FOffset = 0;
    FError = 0;
  }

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
  int FDirFd;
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
// link EACCES, and aRefused gets the reason naming it. aMade, when given,
// gets the path of each folder made, in the order they were made.
int MakeFolders(const std::string& aPath, std::string& aRefused, std::vector<std::string>* aMade = nullptr) {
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
    if (::mkdirat(place.Folder(), place.Name().c_str(), 0777) == 0) {
      if (aMade != nullptr) aMade->push_back(prefix);
      continue;
    }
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

// Removes the folders MakeFolders made (aMade), the last first, each only if
// it is still empty: what a refused move leaves is the tree it found.
void RemoveMadeFolders(const std::vector<std::string>& aMade) {
  for (auto made = aMade.rbegin(); made != aMade.rend(); ++made) {
    const TChangePath place = ResolveChangePath(*made, ELastName::lnEntry);
    if (place.Ok()) (void)::unlinkat(place.Folder(), place.Name().c_str(), AT_REMOVEDIR);
  }
}

// What a folder is, whatever it is called now.
struct TFolderId {
  dev_t Device = 0;
  ino_t Inode = 0;
  friend bool operator==(const TFolderId&, const TFolderId&) = default;
};

struct TFolderIdHash {
  size_t operator()(const TFolderId& aId) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(aId.Inode) * 0x9E3779B97F4A7C15ull ^ aId.Device);
  }
};

// 0, or the errno.
int FolderIdOf(int aFd, TFolderId& aId) {
  struct stat st;
  if (::fstat(aFd, &st) != 0) return errno;
  aId = {st.st_dev, st.st_ino};
  return 0;
}

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class EFolderPlace { fpOutside, fpSame, fpInside };

// Where the open folder aFolder lies from the folder aTree, decided on the
// folders themselves: aFolder and each folder above it, up to the root, one
// open at a time, compared with aTree by device and inode. No spelling of a
// path (folders that did not exist yet, "..", links) hides a folder inside
// the tree. 0, or the errno of a folder on the way that cannot be opened.
int PlaceOf(int aFolder, const TFolderId& aTree, EFolderPlace& aPlace) {
  TFolderId id;
  if (const int error = FolderIdOf(aFolder, id)) return error;
  aPlace = EFolderPlace::fpSame;
  if (id == aTree) return 0;
  aPlace = EFolderPlace::fpInside;
  TFileDescriptor at(::fcntl(aFolder, F_DUPFD_CLOEXEC, 0));
  if (!at.Valid()) return errno;
  for (;;) {
    TFileDescriptor up(::openat(at.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    TFolderId upId;
    if (!up.Valid()) return errno;
    if (const int error = FolderIdOf(up.Get(), upId)) return error;
    if (upId == aTree) return 0;
    if (upId == id) break;  // the root, its own ".."
    at = std::move(up);
    id = upId;
  }
  aPlace = EFolderPlace::fpOutside;
  return 0;
}

// Moves the contents of the open folder aSrc (at the path aSrcPath) into the
// open folder aDst, entry by entry: each entry, a folder with everything in
// it included, is renamed across in one step, never onto an entry that is
// there already; a folder that cannot be renamed (onto another file system)
// is made anew at the destination, handled in turn, and removed. A link is
// never followed, so the move stays inside the tree. Whatever fails, every
// entry is at its old place or at its new one; the first entry left behind
// is reported.
//
// Renaming a folder whole is what keeps a deep tree cheap: the system checks
// every rename between two folders against all the folders above them, so
// renaming each file of a tree n levels deep on its own costs n squared.
//
// However deep the tree, the walk holds two folders open: the one it empties
// and the one it fills. It goes down by name (O_NOFOLLOW) and back up through
// "..", and goes on only if the folders it comes back to are the ones it
// left (device and inode); if another process moved one meanwhile, it stops.
// A folder's names are read when the walk enters it, so memory grows with
// the entries of the folders on the way down. One move is used by one
// thread.
class TTreeMove {
 public:
  TTreeMove(TFileDescriptor aSrc, TFileDescriptor aDst, const std::string& aSrcPath)
      : FSrc(std::move(aSrc)), FDst(std::move(aDst)), FSrcPath(aSrcPath), FReader(FSrc.Get()) {}

  void Run() {
    TLevel top;
    if (const int error = OpenLevel(FSrc.Get(), FDst.Get(), top)) return LeftAt(FSrcPath, SystemReason(error));
    FFilling.insert(top.Dst);
    FLevels.push_back(std::move(top));
    while (!FLevels.empty()) {
      TLevel& level = FLevels.back();
      if (level.Next == level.Names.size()) {
        if (!Up()) return;
        continue;
      }
      const size_t at = level.Next;
      level.Next += std::strlen(level.Names.c_str() + at) + 1;
      MoveEntry(at);
    }
  }

  // Empty when everything moved.
  const std::string& FirstLeft() const { return FFirstLeft; }
  // Why FirstLeft() was left.
  const std::string& Reason() const { return FReason; }

 private:
  // A folder of the tree on the way down, at both ends.
  struct TLevel {
    size_t NameAt = 0;  // its name: at this offset of the Names above
    TFolderId Src, Dst;
    std::string Names;  // its entries, each ended by '\0'
    size_t Next = 0;    // the offset of the next entry to move
  };

  // 0, or the errno.
  int OpenLevel(int aSrc, int aDst, TLevel& aLevel) {
    if (const int error = FolderIdOf(aSrc, aLevel.Src)) return error;
    if (const int error = FolderIdOf(aDst, aLevel.Dst)) return error;
    FReader.Restart(aSrc);
    while (const char* name = FReader.Next()) {
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      aLevel.Names.append(name, std::strlen(name) + 1);
    }
    return FReader.Error();
  }

  // The entry at aAt of the deepest level.
  void MoveEntry(size_t aAt) {
    const char* name = FLevels.back().Names.c_str() + aAt;
    struct stat st;
    if (::fstatat(FSrc.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Left(name, errno);
    const int error = RenameAcross(name);
    if (error == 0) return;
    // A folder that cannot move in one step (onto another file system, say)
    // moves entry by entry.
    if (S_ISDIR(st.st_mode) && error != ENOENT) return Down(aAt, name);
    Left(name, error);
  }

  // 0, or the errno.
  int RenameAcross(const char* aName) {
    if (::renameat2(FSrc.Get(), aName, FDst.Get(), aName, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system that cannot refuse to replace: look first.
    struct stat st;
    if (::fstatat(FDst.Get(), aName, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(FSrc.Get(), aName, FDst.Get(), aName) == 0 ? 0 : errno;
  }

  // Enters the folder aName (at aAt of the deepest level) and its new place.
  void Down(size_t aAt, const char* aName) {
    if (::mkdirat(FDst.Get(), aName, 0777) != 0 && errno != EEXIST) return Left(aName, errno);
    TFileDescriptor src(::openat(FSrc.Get(), aName, kOpenFolder));
    if (!src.Valid()) return Left(aName, errno);
    TFileDescriptor dst(::openat(FDst.Get(), aName, kOpenFolder));
    if (!dst.Valid()) return Left(aName, errno);
    TLevel level;
    level.NameAt = aAt;
    if (const int error = OpenLevel(src.Get(), dst.Get(), level)) return Left(aName, error);
    // A folder the move fills, moved into the tree meanwhile: moving it into
    // itself would never end (the system refuses such a rename with EINVAL).
    if (FFilling.count(level.Src) != 0) return Left(aName, EINVAL);
    FFilling.insert(level.Dst);
    FLevels.push_back(std::move(level));
    FSrc = std::move(src);
    FDst = std::move(dst);
  }

  // Leaves the deepest level, done, for the one above and removes the
  // emptied folder. False when the walk must stop.
  bool Up() {
    const TLevel done = std::move(FLevels.back());
    FLevels.pop_back();
    FFilling.erase(done.Dst);
    if (FLevels.empty()) return false;  // the top: the caller removes it
    const TLevel& above = FLevels.back();
    const char* name = above.Names.c_str() + done.NameAt;
    TFileDescriptor src(::openat(FSrc.Get(), "..", kOpenFolder));
    TFileDescriptor dst(::openat(FDst.Get(), "..", kOpenFolder));
    TFolderId srcId, dstId;
    if (!src.Valid() || !dst.Valid() || FolderIdOf(src.Get(), srcId) != 0 || FolderIdOf(dst.Get(), dstId) != 0 ||
        !(srcId == above.Src) || !(dstId == above.Dst)) {
      LeftAt(PathOf(name), "The folder or its new place was moved elsewhere during the move");
      return false;
    }
    FSrc = std::move(src);
    FDst = std::move(dst);
    if (::unlinkat(FSrc.Get(), name, AT_REMOVEDIR) != 0) Left(name, errno);
    return true;
  }

  // The path of aName in the deepest level, as the walk went down.
  std::string PathOf(const char* aName) const {
    std::string path = FSrcPath;
    for (size_t i = 1; i < FLevels.size(); ++i) (path += '/') += FLevels[i - 1].Names.c_str() + FLevels[i].NameAt;
    return (path += '/') += aName;
  }

  void Left(const char* aName, int aError) {
    if (FFirstLeft.empty()) LeftAt(PathOf(aName), SystemReason(aError));
  }

  void LeftAt(const std::string& aPath, const std::string& aReason) {
    if (!FFirstLeft.empty()) return;
    FFirstLeft = aPath;
    FReason = aReason;
  }

  TFileDescriptor FSrc;  // the folder being emptied
  TFileDescriptor FDst;  // and the one being filled
  const std::string FSrcPath;
  TFolderEntries FReader;
  std::deque<TLevel> FLevels;
  std::unordered_set<TFolderId, TFolderIdHash> FFilling;  // the Dst of every level
  std::string FFirstLeft;
  std::string FReason;
};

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

  TFileDescriptor src(::openat(oldPlace.Folder(), oldPlace.Name().c_str(), kOpenFolder));
  if (!src.Valid()) throw EInOutError("Could not move " + PathReason(oldPath, errno));
  TFolderId tree;
  if (const int error = FolderIdOf(src.Get(), tree)) throw EInOutError("Could not move " + PathReason(oldPath, error));

  // Whatever stops the move before its first entry leaves the tree as it was.
  std::vector<std::string> made;
  auto refuse = [&made](const std::string& aReason) {
    RemoveMadeFolders(made);
    throw EInOutError(aReason);
  };
  if (const int error = MakeFolders(aNewPath, refused, &made)) refuse(MakeFoldersReason(aNewPath, error, refused));
  const TChangePath newPlace = ResolveChangePath(aNewPath, ELastName::lnFollow);
  if (!newPlace.Ok()) refuse(aNewPath + ": " + newPlace.Reason());
  TFileDescriptor dst(::openat(newPlace.Folder(), newPlace.Name().c_str(), kOpenFolder));
  if (!dst.Valid()) refuse(PathReason(aNewPath, errno));
  // A move into the moved tree itself would never end: decided on the folder
  // the destination is, now that it exists.
  EFolderPlace place = EFolderPlace::fpOutside;
  if (const int error = PlaceOf(dst.Get(), tree, place)) refuse(PathReason(aNewPath, error));
  if (place == EFolderPlace::fpSame) refuse("The source directory is the same as the destination directory");
  if (place == EFolderPlace::fpInside) refuse("The destination directory lies inside the source directory");

  TTreeMove move(std::move(src), std::move(dst), oldPath);
  move.Run();
  std::string firstLeft = move.FirstLeft();
  std::string reason = move.Reason();
  if (::unlinkat(oldPlace.Folder(), oldPlace.Name().c_str(), AT_REMOVEDIR) != 0 && firstLeft.empty()) {
    firstLeft = oldPath;
    reason = SystemReason(errno);
  }
  if (!firstLeft.empty()) throw EInOutError("Could not move " + firstLeft + ": " + reason);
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
