/*
 * Implements the two seekable streams: a file stream over one descriptor opened according to its
 * mode, and a stream over an owned byte array. Both keep their place in FPosition. Seek works it
 * out from the start, the current place or Size(). Read and WriteBuffer then move it forward by
 * exactly what they moved. File I/O uses pread and pwrite at that position in pieces of at most 1
 * GiB and retries on EINTR.
 */
#include "service/FileStreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/Exceptions.h"

namespace hyfs {

namespace {

std::string Reason(int aErrno) { return std::strerror(aErrno); }

std::string OpenMessage(const std::string& aPath, int aErrno) {
  return "Cannot open file \"" + aPath + "\". " + Reason(aErrno);
}

}  // namespace

// The target is the base plus aOffset. For example, with Size() 100 and soEnd, offset -10 gives
// 90, while -200 gives -100 and is refused. An overflowing sum is refused too, and FPosition is
// assigned only after both checks.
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
    FHandle = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0)
      throw EFCreateError("Cannot create file \"" + aPath + "\". " + Reason(errno));
    return;
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
  const int flags = (aMode == fmRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  FHandle = ::open(aPath.c_str(), flags);
  if (FHandle < 0) throw EFOpenError(OpenMessage(aPath, errno));
  // The checks run in order: fstat, folder, lock, then clearing O_NONBLOCK. Only the first failure
  // is kept, and any failure closes the handle before throwing, so a failed constructor leaves no
  // open descriptor.
  int error = 0;
  struct stat status;
  if (::fstat(FHandle, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (aMode == fmRead && ::flock(FHandle, LOCK_SH | LOCK_NB) != 0 && errno != EINVAL &&
             errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOLCK) {
    error = errno;
  } else if (::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(FHandle);
    FHandle = -1;
    throw EFOpenError(OpenMessage(aPath, error));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);  // also drops the advisory lock
}

int64_t TFileStream::Read(void* aBuffer, int64_t aCount) {
  int64_t done = 0;
  char* out = static_cast<char*>(aBuffer);
  while (done < aCount) {
    // Each call asks for at most 1 << 30 bytes, so a 3 GiB read takes three preads.
    const size_t want = static_cast<size_t>(std::min<int64_t>(aCount - done, 1 << 30));
    const ssize_t got = ::pread(FHandle, out + done, want, FPosition);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + FPath + "\". " + Reason(errno));
    }
    // End of file ends the loop early, so the caller receives fewer bytes than asked.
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
    const ssize_t put = ::pwrite(FHandle, in + done, want, FPosition);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot write file \"" + FPath + "\". " + Reason(errno));
    }
    // A write that accepts nothing is reported as EIO; retrying it could loop forever.
    if (put == 0) throw EInOutError("Cannot write file \"" + FPath + "\". " + Reason(EIO));
    done += put;
    FPosition += put;
  }
}

int64_t TFileStream::Size() const {
  struct stat status;
  if (::fstat(FHandle, &status) != 0)
    throw EInOutError("Cannot read the size of \"" + FPath + "\". " + Reason(errno));
  return status.st_size;
}

int64_t TBytesStream::Read(void* aBuffer, int64_t aCount) {
  const int64_t left = Size() - FPosition;
  // A position past the end makes left negative; count is clamped to 0 and the position stays.
  const int64_t count = std::max<int64_t>(0, std::min(aCount, left));
  if (count > 0) std::memcpy(aBuffer, FBytes.data() + FPosition, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

void TBytesStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return;
  int64_t end = 0;
  if (__builtin_add_overflow(FPosition, aCount, &end) ||
      static_cast<uint64_t>(end) > FBytes.max_size())
    throw EInOutError("Cannot write " + std::to_string(aCount) + " bytes to memory");
  // With position 10 in a 4-byte array, a 3-byte write grows the array to 13 bytes.
  if (static_cast<size_t>(end) > FBytes.size()) FBytes.resize(static_cast<size_t>(end));
  std::memcpy(FBytes.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
  FPosition = end;
}

RtcByteArray TBytesStream::TakeBytes() {
  RtcByteArray bytes = std::move(FBytes);
  // A moved-from array's state is not guaranteed, so clear makes the stream empty for certain.
  FBytes.clear();
  FPosition = 0;
  return bytes;
}

}  // namespace hyfs
