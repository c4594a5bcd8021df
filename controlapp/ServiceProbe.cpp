#include "controlapp/ServiceProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "foundation/ServiceSettings.h"

namespace hyfs {

std::string LockFilePath() { return GetSettingsFolder() + "HYFS.lockfile"; }

bool IsServerRunning(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  // The service runs as another account and must be able to open a file the
  // app created, whatever the app's umask made of the mode.
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()) (void)::fchmod(fd, 0666);

  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  const bool held = ::fcntl(fd, F_SETLK, &lock) != 0 && errno != EINVAL && errno != ENOTSUP;
  ::close(fd);  // releases the lock, if we got it
  return held;
}

bool IsServerRunning() {
  std::string path;
  try {
    path = LockFilePath();
  } catch (const std::exception&) {
    return true;
  }
  return IsServerRunning(path);
}

TMainStatus ReadMainStatus() {
  const THYFSConfigRecord config = ReadSettings();
  TMainStatus status;
  status.PassWarningVisible = config.LocalPassword.empty();
  status.ServerRunning = IsServerRunning();
  return status;
}

}  // namespace hyfs
