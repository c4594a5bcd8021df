#include "service/storage/FilesFMX.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Exceptions.h"
#include "base/SystemError.h"
#include "base/Utf8.h"
#include "protocol/HYFSCommon.h"
#include "service/storage/ChangePath.h"
#include "service/storage/DateConvention.h"

namespace hyfs {

namespace {

constexpr size_t kMaxPathChars = 1024;
// The whiteout kind of systems that have one (S_IFWHT); never seen on others.
constexpr uint32_t kModeWhiteout = 0160000;

constexpr int64_t kFileModeWord = 0x1B00000;    // 0660
constexpr int64_t kFolderModeWord = 0x3F00000;  // 0770

struct TBitPair {
  int64_t From;
  int64_t To;
};

constexpr TBitPair kSearchBits[] = {
    {kSearchReadOnly, 0x1},     {kSearchHidden, 0x2},      {kSearchSysFile, 0x4},     {kSearchDirectory, 0x10},
    {kSearchArchive, 0x20},     {kSearchTemporary, 0x100}, {kSearchSymLink, 0x20000}, {kSearchCompressed, 0x800},
    {kSearchEncrypted, 0x4000}, {kSearchVirtual, 0x10000},
};

// File kinds (st_mode & S_IFMT) and their word bits, in the order in which
// MapToFileAttributes picks a kind when a word holds more than one.
constexpr TBitPair kKindBits[] = {
    {S_IFCHR, 0x8},     {S_IFDIR, 0x10},     {S_IFIFO, 0x80},          {S_IFBLK, 0x8000},
    {S_IFLNK, 0x20000}, {S_IFSOCK, 0x40000}, {kModeWhiteout, 0x80000},
};

constexpr TBitPair kModeBits[] = {
    {S_IRUSR, 0x100000},   {S_IWUSR, 0x200000},   {S_IXUSR, 0x400000},   {S_IRGRP, 0x800000},
    {S_IWGRP, 0x1000000},  {S_IXGRP, 0x2000000},  {S_IROTH, 0x4000000},  {S_IWOTH, 0x8000000},
    {S_IXOTH, 0x10000000}, {S_ISUID, 0x20000000}, {S_ISGID, 0x40000000}, {S_ISVTX, 0x80000000LL},
};

bool StatFollow(const std::string& aPath, struct stat& aStat) { return ::stat(aPath.c_str(), &aStat) == 0; }

std::string ParentFolder(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return aPath.substr(0, slash);
}

// "Cannot <aVerb> \"<aPath>\". <reason>" for a walk that refused a link
// (ChangePath.h); "" for any other outcome, which the system's own refusal
// of the change then reports or not.
std::string RefusedLinkMessage(const TChangePath& aPlace, const char* aVerb, const std::string& aPath) {
  if (aPlace.RefusedLink().empty()) return std::string();
  return std::string("Cannot ") + aVerb + " \"" + aPath + "\". " + aPlace.Reason();
}

// Not the requested bits: the fixed word, so the path ends with exactly these
// permissions, links followed under the rule of ChangePath.h. Answers the
// message of a refused link; any other refusal (a missing path, a file system
// that keeps its modes) is not reported: the answer stays empty.
std::string ApplyMode(const std::string& aPath, int64_t aWord) {
  const TChangePath place = ResolveChangePath(aPath, ELastName::lnFollow);
  if (!place.Ok()) return RefusedLinkMessage(place, "set the attributes of", aPath);
  (void)::fchmodat(place.Folder(), place.Name().c_str(), MapToFileAttributes(aWord) & 07777, AT_SYMLINK_NOFOLLOW);
  return std::string();
}

// aPath without the "/" at its end ("/" itself stays).
std::string WithoutTrailingSlashes(const std::string& aPath) {
  size_t length = aPath.size();
  while (length > 1 && aPath[length - 1] == '/') --length;
  return aPath.substr(0, length);
}

// One date step: the path test, then the change. Records aBit with the
// message of the test that stopped it; the change itself reports nothing.
template <typename Test, typename Apply>
void DateStep(double aValue, int32_t aBit, TIOResultDetails& aDetails, const std::string& aPath, Test aTest,
              Apply aApply) {
  if (!WireDateGiven(aValue)) return;
  try {
    aTest(aPath);
    int64_t seconds = 0;
    if (!WireDateToUnixTime(aValue, seconds)) {
      aDetails.AddError(aBit, "Invalid date");
      return;
    }
    aApply(seconds);
  } catch (const std::exception& e) {
    aDetails.AddError(aBit, e.what());
  }
}

// Sets one time stamp and keeps the other, links followed under the rule of
// ChangePath.h: a refused link throws EInOutError naming it. Any other
// refusal of the change is not reported.
void SetTime(const std::string& aPath, int64_t aSeconds, bool aModification) {
  const TChangePath place = ResolveChangePath(aPath, ELastName::lnFollow);
  if (!place.Ok()) {
    const std::string refused = RefusedLinkMessage(place, "set the dates of", aPath);
    if (!refused.empty()) throw EInOutError(refused);
    return;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = times[0];
  struct timespec& target = aModification ? times[1] : times[0];
  target.tv_sec = static_cast<time_t>(aSeconds);
  target.tv_nsec = 0;
  (void)::utimensat(place.Folder(), place.Name().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

template <typename Test>
void SetDates(const std::string& aPath, TIOResultDetails& aDetails, double aMod, double aCreate, double aAccess,
              Test aTest) {
  DateStep(aMod, TIOResultDetails::kDateModifiedError, aDetails, aPath, aTest,
           [&](int64_t s) { SetTime(aPath, s, true); });
  // The system keeps the birth time and offers no call to change it: the date
  // is left as it is (whatever its value), and only the path tests can fail
  // this step.
  if (WireDateGiven(aCreate)) {
    try {
      aTest(aPath);
    } catch (const std::exception& e) {
      aDetails.AddError(TIOResultDetails::kDateCreatedError, e.what());
    }
  }
  DateStep(aAccess, TIOResultDetails::kDateAccessedError, aDetails, aPath, aTest,
           [&](int64_t s) { SetTime(aPath, s, false); });
}

}  // namespace

int64_t MapSearchAttr(int32_t aAttr) {
  if (aAttr == kSearchInvalid) return -1;
  int64_t word = 0;
  for (const TBitPair& bit : kSearchBits)
    if (aAttr & bit.From) word |= bit.To;
  return word;
}

int64_t MapFileAttributes(uint32_t aMode) {
  int64_t word = 0;
  const uint32_t kind = aMode & S_IFMT;
  for (const TBitPair& bit : kKindBits)
    if (kind == static_cast<uint32_t>(bit.From)) word |= bit.To;
  for (const TBitPair& bit : kModeBits)
    if (aMode & bit.From) word |= bit.To;
  return word;
}

uint32_t MapToFileAttributes(int64_t aAttrs) {
  uint32_t mode = S_IFREG;
  for (const TBitPair& bit : kKindBits) {
    if (aAttrs & bit.To) {
      mode = static_cast<uint32_t>(bit.From);
      break;
    }
  }
  for (const TBitPair& bit : kModeBits)
    if (aAttrs & bit.To) mode |= static_cast<uint32_t>(bit.From);
  return mode;
}

void CheckPathText(const std::string& aPath) {
  size_t chars = 0;
  bool blank = true;
  bool control = false;
  for (const unsigned char c : aPath) {
    if (!IsUtf8Continuation(c)) ++chars;  // UTF-8 continuation bytes add no character
    if (c > ' ') blank = false;
    if (c < ' ') control = true;
  }
  if (chars >= kMaxPathChars) throw EPathTooLongException("The specified path is too long");
  if (blank) throw EInOutArgumentException("Path is empty");
  if (control) throw EInOutArgumentException("Invalid characters in path");
}

void CheckExistingFile(const std::string& aPath) {
  CheckPathText(aPath);
  if (!IsExistingFolder(ParentFolder(aPath))) throw EDirectoryNotFoundException("The specified path was not found");
  if (!IsExistingFile(aPath)) throw EFileNotFoundException("The specified file was not found");
}

void CheckExistingFolder(const std::string& aPath) {
  CheckPathText(aPath);
  if (!IsExistingFolder(aPath)) throw EDirectoryNotFoundException("The specified path was not found");
}

bool IsExistingFile(const std::string& aPath) {
  struct stat st;
  return StatFollow(aPath, st) && !S_ISDIR(st.st_mode);
}

bool IsExistingFolder(const std::string& aPath) {
  struct stat st;
  return StatFollow(aPath, st) && S_ISDIR(st.st_mode);
}

int64_t GetFileAttrs(const std::string& aPath) {
  CheckExistingFile(aPath);
  struct stat st;
  if (!StatFollow(aPath, st) || S_ISDIR(st.st_mode)) throw EFileNotFoundException("The specified file was not found");
  return MapFileAttributes(st.st_mode);
}

int64_t GetFolderAttrs(const std::string& aPath) {
  CheckPathText(aPath);
  struct stat st;
  if (!StatFollow(aPath, st)) throw EPathNotFoundException("The specified path was not found");
  return MapFileAttributes(st.st_mode);
}

int64_t FileAttrsOrZero(const std::string& aPath) {
  struct stat st;
  return StatFollow(aPath, st) ? MapFileAttributes(st.st_mode) : 0;
}

std::string SetFileAttrs(const std::string& aPath, int64_t aAttrs) {
  if (aAttrs < 0) return std::string();
  try {
    CheckExistingFile(aPath);
  } catch (const Exception& e) {
    return e.Message();
  }
  return ApplyMode(aPath, kFileModeWord);
}

std::string SetFolderAttrs(const std::string& aPath, int64_t aAttrs) {
  if (aAttrs < 0) return std::string();
  try {
    CheckPathText(aPath);
  } catch (const Exception& e) {
    return e.Message();
  }
  return ApplyMode(aPath, kFolderModeWord);
}

std::string DeleteFileEx(const std::string& aFileName) {
  // The name itself, not what a link there points to: a link (also a
  // dangling one, or one to a folder) is removed, its target stays. Links
  // before the name are followed under the rule.
  // Only a name that is not there (a missing name, or a missing folder or a
  // file on the way) counts as deleted; any other failure to look (a
  // folder that may not be searched, too many links, an I/O error) is a
  // failure, so the caller keeps what it knows of the file.
  const auto missing = [](int aError) { return aError == ENOENT || aError == ENOTDIR; };
  const TChangePath place = ResolveChangePath(aFileName, ELastName::lnEntry);
  if (!place.Ok()) {
    if (!place.RefusedLink().empty()) return RefusedLinkMessage(place, "delete file", aFileName);
    return missing(place.Error()) ? std::string() : "Delete failed";
  }
  if (place.Name() == ".") return std::string();
  struct stat st;
  if (::fstatat(place.Folder(), place.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return missing(errno) ? std::string() : "Delete failed";
  if (S_ISDIR(st.st_mode)) return std::string();
  if (::unlinkat(place.Folder(), place.Name().c_str(), 0) != 0) return missing(errno) ? std::string() : "Delete failed";
  return std::string();
}

std::string RenameFileEx(const std::string& aOldName, const std::string& aNewName) {
  // Both names are entries (a link is renamed, or replaced, as the link);
  // links before them are followed under the rule. A name written with a
  // trailing "/" is the folder's entry, and then only a folder moves.
  const std::string oldName = WithoutTrailingSlashes(aOldName);
  const std::string newName = WithoutTrailingSlashes(aNewName);
  const bool folderOnly = oldName.size() != aOldName.size() || newName.size() != aNewName.size();
  const TChangePath from = ResolveChangePath(oldName, ELastName::lnEntry);
  const TChangePath to = ResolveChangePath(newName, ELastName::lnEntry);
  for (const TChangePath* place : {&from, &to}) {
    if (!place->RefusedLink().empty())
      return "Cannot rename \"" + aOldName + "\" to \"" + aNewName + "\". " + place->Reason();
  }
  if (from.Ok() && to.Ok()) {
    // rename(2) replaces a file at the new name in one step, so that file is
    // never lost when the rename cannot happen (a missing old name, both
    // names the same file).
    const char* oldEntry = from.Name().c_str();
    const char* newEntry = to.Name().c_str();
    struct stat oldStat;
    const bool oldIsFolder = ::fstatat(from.Folder(), oldEntry, &oldStat, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(oldStat.st_mode);
    if ((oldIsFolder || !folderOnly) && ::renameat(from.Folder(), oldEntry, to.Folder(), newEntry) == 0)
      return std::string();
    // rename(2) will not put a folder over a file, which the caller may ask
    // for: swap the two in one step, then remove the file, now at the old
    // name.
    struct stat newStat;
    if (oldIsFolder && ::fstatat(to.Folder(), newEntry, &newStat, 0) == 0 && !S_ISDIR(newStat.st_mode) &&
        ::renameat2(from.Folder(), oldEntry, to.Folder(), newEntry, RENAME_EXCHANGE) == 0) {
      (void)::unlinkat(from.Folder(), oldEntry, 0);
      return std::string();
    }
  }
  if (IsExistingFile(aOldName)) return "Rename failed";
  CheckExistingFile(aOldName);
  return "Rename failed";
}

void SetFileDates(const std::string& aPath, TIOResultDetails& aDetails, double aMod, double aCreate, double aAccess) {
  SetDates(aPath, aDetails, aMod, aCreate, aAccess, CheckExistingFile);
}

void SetFolderDates(const std::string& aPath, TIOResultDetails& aDetails, double aMod, double aCreate, double aAccess) {
  SetDates(aPath, aDetails, aMod, aCreate, aAccess, CheckExistingFolder);
}

}  // namespace hyfs
