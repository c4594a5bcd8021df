#include "settings/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

// No link followed at the name; a pipe there cannot hold the open, and a
// terminal there does not become the process's.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// True when aPath names something other than a regular file (the link
// itself, not its target).
bool IsNonRegular(const std::string& aPath) {
  struct stat status;
  return ::lstat(aPath.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

std::string LockFilePath() { return GetSettingsFolder() + "HYFS.lockfile"; }

TLockFileOpen OpenLockFile(const std::string& aPath) {
  TLockFileOpen result;
  // O_EXCL: created here, by this call, or not at all; it never follows a
  // link either.
  int fd = ::open(aPath.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    // The other program must open it for writing too, whatever this
    // process's umask. Only a file made just now: one found there may be
    // anyone's.
    (void)::fchmod(fd, 0666);
  } else {
    if (errno != EEXIST) return result;
    fd = ::open(aPath.c_str(), kOpenFlags);
    if (fd < 0) {
      // A link (ELOOP), a folder (EISDIR), a socket (ENXIO) or a file this
      // user may not write.
      result.NotRegular = IsNonRegular(aPath);
      return result;
    }
    struct stat status;
    const bool read = ::fstat(fd, &status) == 0;
    if (!read || !S_ISREG(status.st_mode)) {
      result.NotRegular = read;
      ::close(fd);
      return result;
    }
  }

  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long the file grows
  lock.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno != EINVAL && errno != ENOTSUP) {
    ::close(fd);
    return result;
  }
  result.Fd.Reset(fd);
  return result;
}

}  // namespace hyfs
