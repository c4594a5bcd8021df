#include "controlapp/ServiceProbe.h"

#include <unistd.h>

#include <exception>

#include "foundation/LockFile.h"
#include "foundation/ServiceSettings.h"

namespace hyfs {

bool IsServerRunning(const std::string& aPath) {
  const int fd = OpenLockFile(aPath);
  if (fd < 0) return true;
  ::close(fd);  // releases the lock we got
  return false;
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
