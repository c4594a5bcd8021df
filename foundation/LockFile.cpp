/*
 * Builds the lock file's path in the settings folder and opens it with a non-blocking fcntl write
 * lock over the whole file. The descriptor must stay open for as long as the lock is to be held.
 */
#include "foundation/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/ServiceSettings.h"

namespace hyfs {

std::string LockFilePath() { return GetSettingsFolder() + "HYFS.lockfile"; }

int OpenLockFile(const std::string& aPath) {
  // O_CLOEXEC keeps a program started with exec from inheriting the descriptor.
  const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()) (void)::fchmod(fd, 0666);

  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long the file grows
  if (::fcntl(fd, F_SETLK, &lock) != 0 && errno != EINVAL && errno != ENOTSUP) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace hyfs
