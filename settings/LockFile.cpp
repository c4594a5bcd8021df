#include "settings/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/ServiceSettings.h"
#include "settings/SettingsAccess.h"

namespace hyfs {

namespace {

// No link followed at the name; a pipe there cannot hold the open, and a
// terminal there does not become the process's.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// True when aName in aFolder names something other than a regular file (the
// link itself, not its target).
bool IsNonRegular(int aFolder, const std::string& aName) {
  struct stat status;
  return ::fstatat(aFolder, aName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

std::string LockFilePath() { return GetSettingsFolder() + "HYFS.lockfile"; }

TLockFileOpen OpenLockFile(const std::string& aPath) {
  TLockFileOpen result;
  // A lock file in the settings folder is opened through the folder, which
  // is made first when missing (the first start on this computer must hold
  // the lock) and is refused when a link or another user's folder is on its
  // way. Other paths (tests) are opened as they are.
  const std::string settings = GetSettingsFolder();
  TFileDescriptor folder;
  int at = AT_FDCWD;
  std::string name = aPath;
  if (aPath.size() > settings.size() && aPath.compare(0, settings.size(), settings) == 0 &&
      aPath.find('/', settings.size()) == std::string::npos) {
    switch (OpenSettingsFolder(settings, folder)) {
      case TSettingsFolder::Opened:
        at = folder.Get();
        name = aPath.substr(settings.size());
        break;
      case TSettingsFolder::Refused:
        return result;
      case TSettingsFolder::Missing:
        break;  // the open below fails as it would have
    }
  }

  // O_EXCL: created here, by this call, or not at all; it never follows a
  // link either. Made closed, and opened up to the group explicitly below.
  int fd = ::openat(at, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    (void)SetMadeEntryAccess(fd, /*aFolder=*/false);
  } else {
    if (errno != EEXIST) return result;
    fd = ::openat(at, name.c_str(), kOpenFlags);
    if (fd < 0) {
      // A link (ELOOP), a folder (EISDIR), a socket (ENXIO) or a file this
      // user may not write.
      result.NotRegular = IsNonRegular(at, name);
      return result;
    }
    struct stat status;
    const bool read = ::fstat(fd, &status) == 0;
    if (!read || !S_ISREG(status.st_mode)) {
      result.NotRegular = read;
      ::close(fd);
      return result;
    }
    TightenFoundEntry(fd, status, /*aFolder=*/false);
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
