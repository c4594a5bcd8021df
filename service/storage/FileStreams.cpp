#include "service/storage/FileStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/Exceptions.h"
#include "base/SystemError.h"
#include "service/storage/FileJournal.h"

namespace hyfs {

namespace {

std::string OpenMessage(const std::string& aPath, const std::string& aReason) {
  return "Cannot open file \"" + aPath + "\". " + aReason;
}

std::string CreateMessage(const std::string& aPath, const std::string& aReason) {
  return "Cannot create file \"" + aPath + "\". " + aReason;
}

// Gives the unnamed file aFile (O_TMPFILE) the name aName in aFolder: 0, or
// the errno (EEXIST when the name is taken). The link by descriptor needs a
// capability the service may lack; the one through /proc does not.
int LinkUnnamed(int aFile, int aFolder, const char* aName) {
  if (::linkat(aFile, "", aFolder, aName, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(aFile);
  return ::linkat(AT_FDCWD, self.c_str(), aFolder, aName, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int LockWholeFile(int aHandle, EFileLock aLock) {
  struct flock lock = {};  // from offset 0, length 0: the whole file, however it grows
  lock.l_type = aLock == EFileLock::flRead ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(aHandle, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOLCK) return 0;
    return error;
  }
  return 0;
}

int64_t TStream::Seek(int64_t aOffset, ESeekOrigin aOrigin) {
  int64_t base = 0;
  if (aOrigin == ESeekOrigin::soCurrent) base = FPosition;
  if (aOrigin == ESeekOrigin::soEnd) base = Size();
  int64_t target = 0;
  if (__builtin_add_overflow(base, aOffset, &target) || target < 0)
    throw EInOutError("Invalid stream position " + std::to_string(aOffset));
  FPosition = target;
  return FPosition;
}

TFileStream::TFileStream(const std::string& aPath, EMode aMode) : FPath(aPath) {
  // A change walks the path under the link rule and opens the last name in
  // the folder the walk opened, never through a link there; a read follows
  // links.
  int folder = AT_FDCWD;
  const char* name = aPath.c_str();
  int noFollow = 0;
  TChangePath place;
  if (aMode == fmCreate || aMode == fmReadWrite) {
    place = ResolveChangePath(aPath, ELastName::lnFollow);
    if (!place.Ok()) {
      if (aMode == fmCreate) throw EFCreateError(CreateMessage(aPath, place.Reason()));
      throw EFOpenError(OpenMessage(aPath, place.Reason()));
    }
    folder = place.Folder();
    name = place.Name().c_str();
    noFollow = O_NOFOLLOW;
  }
  if (aMode == fmCreate) {
    FHandle.Reset(::openat(folder, name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, 0666));
    if (!FHandle.Valid()) throw EFCreateError(CreateMessage(aPath, SystemReason(errno)));
    return;
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const int flags = (aMode == fmReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | noFollow;
  FHandle.Reset(::openat(folder, name, flags));
  if (!FHandle.Valid()) {
    const int error = errno;
    // A socket (or a device without a driver) cannot be opened at all
    // (ENXIO, "No such device or address"): a socket is named for what it
    // is in every mode, and anything that is not a regular file as in the
    // mode for file data.
    struct stat status;
    if (error == ENXIO && ::fstatat(folder, name, &status, noFollow != 0 ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        (S_ISSOCK(status.st_mode) || (aMode == fmReadRegular && !S_ISREG(status.st_mode))))
      throw EFOpenError(OpenMessage(aPath, "Not a regular file"));
    throw EFOpenError(OpenMessage(aPath, SystemReason(error)));
  }
  std::string reason;
  struct stat status;
  if (::fstat(FHandle.Get(), &status) != 0) {
    reason = SystemReason(errno);
  } else if (S_ISDIR(status.st_mode)) {
    reason = SystemReason(EISDIR);
  } else if (aMode == fmReadRegular && !S_ISREG(status.st_mode)) {
    reason = "Not a regular file";
  } else if (const int error = aMode == fmReadWrite ? 0 : LockWholeFile(FHandle.Get(), EFileLock::flRead); error != 0) {
    reason = SystemReason(error);
  } else if (::fcntl(FHandle.Get(), F_SETFL, ::fcntl(FHandle.Get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    reason = SystemReason(errno);
  }
  if (!reason.empty()) {
    FHandle.Reset();
    throw EFOpenError(OpenMessage(aPath, reason));
  }
}

TReplacementFile::TReplacementFile(const std::string& aTarget)
    : FTarget(aTarget), FPlace(ResolveChangePath(aTarget, ELastName::lnFollow)) {
  static std::atomic<uint64_t> serial{0};
  if (!FPlace.Ok()) throw EFCreateError(CreateMessage(aTarget, FPlace.Reason()));
  struct stat old;
  bool exists = FPlace.Name() == "."
                    ? ::fstat(FPlace.Folder(), &old) == 0
                    : ::fstatat(FPlace.Folder(), FPlace.Name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    // A link whose target is missing is replaced itself, as rename(2)
    // replaces it, rather than its target made.
    TChangePath entry = ResolveChangePath(aTarget, ELastName::lnEntry);
    if (entry.Ok() && ::fstatat(entry.Folder(), entry.Name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(old.st_mode)) {
      FPlace = std::move(entry);
      exists = true;
    }
  }
  if (exists && S_ISDIR(old.st_mode)) throw EFCreateError(CreateMessage(aTarget, SystemReason(EISDIR)));
  const bool replaces = exists && S_ISREG(old.st_mode);
  // Room for the suffix within the longest name a folder entry may have.
  std::string base = FPlace.Name();
  if (base.size() > 200) base.resize(200);
  for (int attempt = 0;; ++attempt) {
    FName = "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".part";
    const std::string path = FPlace.FolderPath() + (FPlace.FolderPath().back() == '/' ? "" : "/") + FName;
    const int error = Create(path, replaces ? &old : nullptr);
    if (error == 0) return;
    if (error == EEXIST && attempt < 100) continue;
    throw EFCreateError(CreateMessage(aTarget, SystemReason(error)));
  }
}

int TReplacementFile::Create(const std::string& aPath, const struct stat* aOld) {
  const int folder = FPlace.Folder();
  // Unnamed until it is whole: the owner, mode and lock it keeps are set,
  // and the journal is told what it is, before it gets its name. A kill at
  // any moment leaves either nothing at the name or the very file the
  // journal names, which the next start removes.
  TFileDescriptor file(::openat(folder, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
  const bool unnamed = file.Valid();
  if (!unnamed) {
    // A kernel without unnamed files opens the folder (EISDIR); a file
    // system without them refuses (EOPNOTSUPP). The file is then named at
    // once, as the service's own: the journal's intent allows that owner
    // until it is given away (FileJournal.h).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    JournalIntendFile(aPath, aOld != nullptr ? aOld->st_uid : ::geteuid());
    // O_EXCL: a name taken meanwhile, even by a link, is never opened.
    file.Reset(::openat(folder, FName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.Valid()) {
      const int error = errno;
      JournalDropFile(aPath);
      return error;
    }
  }
  if (aOld != nullptr) {
    // Owner first: a change of owner clears the set-ID bits.
    (void)!::fchown(file.Get(), aOld->st_uid, aOld->st_gid);
    (void)!::fchmod(file.Get(), aOld->st_mode & 07777);
  }
  int error = LockWholeFile(file.Get(), EFileLock::flWrite);
  if (error == 0) {
    JournalAddFile(file.Get(), aPath);
    if (unnamed) error = LinkUnnamed(file.Get(), folder, FName.c_str());
  }
  if (error != 0) {
    if (!unnamed) ::unlinkat(folder, FName.c_str(), 0);
    JournalDropFile(aPath);
    return error;
  }
  FFile.reset(new TFileStream(aPath, file.Release()));
  return 0;
}

TReplacementFile::~TReplacementFile() {
  if (!FFile || FCommitted) return;
  ::unlinkat(FPlace.Folder(), FName.c_str(), 0);
  JournalDropFile(FFile->Path());
}

void TReplacementFile::Commit() {
  if (::renameat(FPlace.Folder(), FName.c_str(), FPlace.Folder(), FPlace.Name().c_str()) != 0)
    throw EFCreateError(CreateMessage(FTarget, SystemReason(errno)));
  FCommitted = true;
  JournalDropFile(FFile->Path());
}

TFileStream::~TFileStream() = default;

int64_t TFileStream::Read(void* aBuffer, int64_t aCount) {
  int64_t done = 0;
  char* out = static_cast<char*>(aBuffer);
  while (done < aCount) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(aCount - done, 1 << 30));
    const ssize_t got = ::pread(FHandle.Get(), out + done, want, FPosition);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + FPath + "\". " + SystemReason(errno));
    }
    if (got == 0) break;
    done += got;
    FPosition += got;
  }
  return done;
}

void TFileStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
  int64_t done = 0;
  const char* in = static_cast<const char*>(aBuffer);
  while (done < aCount) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(aCount - done, 1 << 30));
    const ssize_t put = ::pwrite(FHandle.Get(), in + done, want, FPosition);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot write file \"" + FPath + "\". " + SystemReason(errno));
    }
    if (put == 0) throw EInOutError("Cannot write file \"" + FPath + "\". " + SystemReason(EIO));
    done += put;
    FPosition += put;
  }
}

int64_t TFileStream::Size() const {
  struct stat status;
  if (::fstat(FHandle.Get(), &status) != 0)
    throw EInOutError("Cannot read the size of \"" + FPath + "\". " + SystemReason(errno));
  return status.st_size;
}

void TFileStream::SetSize(int64_t aSize) {
  if (::ftruncate(FHandle.Get(), aSize) != 0)
    throw EInOutError("Cannot set the size of \"" + FPath + "\". " + SystemReason(errno));
}

int64_t TBytesStream::Read(void* aBuffer, int64_t aCount) {
  const int64_t left = Size() - FPosition;
  const int64_t count = std::max<int64_t>(0, std::min(aCount, left));
  if (count > 0) std::memcpy(aBuffer, FBytes.data() + FPosition, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

void TBytesStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return;
  int64_t end = 0;
  if (__builtin_add_overflow(FPosition, aCount, &end) || static_cast<uint64_t>(end) > FBytes.max_size())
    throw EInOutError("Cannot write " + std::to_string(aCount) + " bytes to memory");
  // A write past the end leaves zeros in the gap, as a file does; the
  // written bytes themselves need none first.
  if (static_cast<size_t>(FPosition) > FBytes.size()) FBytes.resize(static_cast<size_t>(FPosition), 0);
  if (static_cast<size_t>(end) > FBytes.size()) FBytes.resize(static_cast<size_t>(end));
  std::memcpy(FBytes.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
  FPosition = end;
}

RtcByteArray TBytesStream::TakeBytes() {
  RtcByteArray bytes = std::move(FBytes);
  FBytes.clear();
  FPosition = 0;
  return bytes;
}

}  // namespace hyfs
