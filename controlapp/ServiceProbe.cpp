#include "controlapp/ServiceProbe.h"

#include <exception>

#include "settings/LockFile.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

bool IsServerRunning(const std::string& aPath) {
  const TLockFileOpen lock = OpenLockFile(aPath);
  // Only a regular file at that name can carry the service's lock: with a
  // link or another non-regular file there the service serves without the
  // lock, which the app cannot see. Such a file was neither followed nor
  // changed. (A service that started earlier may still hold its lock on a
  // file someone since replaced; the app cannot see that lock, just as when
  // the file was removed.)
  if (lock.NotRegular) return false;
  // The lock we got is released as lock.Fd closes.
  return !lock.Fd.Valid();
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
  TMainStatus status;
  try {
    status.PassWarningVisible = ReadSettings().LocalPassword.empty();
  } catch (const std::exception& error) {
    status.SettingsError = error.what();
  }
  status.ServerRunning = IsServerRunning();
  return status;
}

}  // namespace hyfs
