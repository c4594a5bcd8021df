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

std::string CreateMessage(const std::string& aPath, int aErrno) {
  return "Cannot create file \"" + aPath + "\". " + SystemReason(aErrno);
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
  if (aMode == fmCreate) {
    FHandle.Reset(::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!FHandle.Valid()) throw EFCreateError(CreateMessage(aPath, errno));
    return;
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const int flags = (aMode == fmReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
  FHandle.Reset(::open(aPath.c_str(), flags));
  if (!FHandle.Valid()) {
    const int error = errno;
    // A socket (or a device without a driver) cannot be opened at all
    // (ENXIO, "No such device or address"): a socket is named for what it
    // is in every mode, and anything that is not a regular file as in the
    // mode for file data.
    struct stat status;
    if (error == ENXIO && ::stat(aPath.c_str(), &status) == 0 &&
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

std::unique_ptr<TFileStream> TFileStream::CreateBeside(const std::string& aBeside) {
  static std::atomic<uint64_t> serial{0};
  const size_t slash = aBeside.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : aBeside.substr(0, slash + 1);
  // Room for the suffix within the longest name a folder entry may have.
  std::string base = slash == std::string::npos ? aBeside : aBeside.substr(slash + 1);
  if (base.size() > 200) base.resize(200);
  struct stat old;
  const bool replaces = ::stat(aBeside.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  for (int attempt = 0;; ++attempt) {
    // O_EXCL: a name taken meanwhile, even by a link, is never opened.
    const std::string path = folder + "." + base + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1)) + ".part";
    JournalIntendFile(path, replaces ? old.st_uid : ::geteuid());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      JournalDropFile(path);
      if (error == EEXIST && attempt < 100) continue;
      throw EFCreateError(CreateMessage(aBeside, error));
    }
    if (replaces) {
      // Owner first: a change of owner clears the set-ID bits.
      (void)!::fchown(fd, old.st_uid, old.st_gid);
      (void)!::fchmod(fd, old.st_mode & 07777);
    }
    if (const int error = LockWholeFile(fd, EFileLock::flWrite); error != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      JournalDropFile(path);
      throw EFCreateError(CreateMessage(aBeside, error));
    }
    std::unique_ptr<TFileStream> stream(new TFileStream(path, fd));
    JournalAddFile(fd, path);
    stream->FJournaled = true;
    return stream;
  }
}

TFileStream::~TFileStream() {
  if (!FJournaled) return;
  // The entry goes once the file left its temporary name (renamed into place
  // or removed): the name no longer holds this file.
  struct stat mine, named;
  if (::fstat(FHandle.Get(), &mine) != 0 || ::lstat(FPath.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino)
    JournalDropFile(FPath);
}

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
