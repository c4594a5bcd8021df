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
  const int folder = FPlace.Folder();
  if (exists && S_ISDIR(old.st_mode)) throw EFCreateError(CreateMessage(aTarget, SystemReason(EISDIR)));
  const bool replaces = exists && S_ISREG(old.st_mode);
  // Room for the suffix within the longest name a folder entry may have.
  std::string base = FPlace.Name();
  if (base.size() > 200) base.resize(200);
  for (int attempt = 0;; ++attempt) {
    FName = "." + base + "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".part";
    // O_EXCL: a name taken meanwhile, even by a link, is never opened.
    const std::string path = FPlace.FolderPath() + (FPlace.FolderPath().back() == '/' ? "" : "/") + FName;
    JournalIntendFile(path, replaces ? old.st_uid : ::geteuid());
    const int fd = ::openat(folder, FName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      JournalDropFile(path);
      if (error == EEXIST && attempt < 100) continue;
      throw EFCreateError(CreateMessage(aTarget, SystemReason(error)));
    }
    if (replaces) {
      // Owner first: a change of owner clears the set-ID bits.
      (void)!::fchown(fd, old.st_uid, old.st_gid);
      (void)!::fchmod(fd, old.st_mode & 07777);
    }
    if (const int error = LockWholeFile(fd, EFileLock::flWrite); error != 0) {
      ::close(fd);
      ::unlinkat(folder, FName.c_str(), 0);
      JournalDropFile(path);
      throw EFCreateError(CreateMessage(aTarget, SystemReason(error)));
    }
    FFile.reset(new TFileStream(path, fd));
    JournalAddFile(fd, path);
    return;
  }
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
