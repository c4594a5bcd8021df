// The lock file "HYFS.lockfile" in the settings folder: the file service
// holds an exclusive write lock on it while it runs, and the control app
// tells whether the service runs by trying to take the same lock.
//
// The settings folder is writable by every local user, so whatever stands at
// the lock file's name may have been put there by someone else: it is never
// followed when it is a symbolic link, never emptied, and its mode is changed
// only when this process has just created it.
//
// Stateless; any thread may call it.
#pragma once

#include <string>

#include "base/FileDescriptor.h"

namespace hyfs {

// GetSettingsFolder() + "HYFS.lockfile".
std::string LockFilePath();

// What OpenLockFile found.
struct TLockFileOpen {
  // The open descriptor, which holds the lock (or no lock where the file
  // system offers none) until it is closed; none when the file could not be
  // opened or locked.
  TFileDescriptor Fd;
  // The name holds a symbolic link, a folder or another file that is not a
  // regular file; Fd then holds none, and nothing was changed there.
  bool NotRegular = false;
};

// Creates aPath as a new regular file with mode 0666 whatever the umask (the
// service and the control app run as different users and both must open it
// for writing), or opens the regular file that is there for reading and
// writing, without following a symbolic link and leaving its content and
// mode as they are. Then takes an exclusive write lock over the whole file
// without waiting: an open-file-description lock (F_OFD_SETLK), which also
// conflicts with a second open of the file in the same process. Closing the
// descriptor drops the lock; the file stays.
TLockFileOpen OpenLockFile(const std::string& aPath);

}  // namespace hyfs
