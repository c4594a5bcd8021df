// The lock file "HYFS.lockfile" in the settings folder: the file service
// holds an exclusive write lock on it while it runs, and the control app
// tells whether the service runs by trying to take the same lock.
//
// Stateless; any thread may call it.
#pragma once

#include <string>

namespace hyfs {

// GetSettingsFolder() + "HYFS.lockfile".
std::string LockFilePath();

// Opens aPath for reading and writing (created when missing, emptied when it
// exists) and takes an exclusive write lock over the whole file without
// waiting. A file this process owns gets mode 0666 whatever the umask: the
// service and the control app run as different users and both must open it
// for writing. Answers the open descriptor, which holds the lock (or no lock
// where the file system offers none: EINVAL, ENOTSUP), or -1 when the file
// cannot be opened or another process holds the lock. Closing the descriptor
// drops the lock; the file stays.
int OpenLockFile(const std::string& aPath);

}  // namespace hyfs
