// How the control app finds out whether the file service runs, and the
// status its main window shows.
//
// The service holds an exclusive open-file-description write lock on
// "HYFS.lockfile" in the settings folder for as long as it serves. The probe
// opens the same file the same way (OpenLockFile) and tries the same lock
// without waiting: when it gets the lock, no service holds it.
//
// Plain functions without widgets; any thread may call them, but the app
// calls them on its user-interface thread only.
#pragma once

#include <string>

#include "settings/LockFile.h"

namespace hyfs {

// Probes the lock file at `aPath`: opens it for reading and writing as
// OpenLockFile does (creating it with the settings files' group and mode; an
// existing file keeps its content), tries the
// exclusive whole-file lock without waiting and closes the file at once.
// Answers false (not running) when the open succeeded, with the lock or where
// the file system knows no locks (EINVAL, ENOTSUP), and when the name holds a
// symbolic link or another non-regular file, which is neither followed nor
// changed; true (running) on every other failure, including a file this user
// may not open for writing. Never throws.
bool IsServerRunning(const std::string& aPath);

// IsServerRunning(LockFilePath()); a path that cannot be built reads as
// running.
bool IsServerRunning();

// What one refresh of the main window found.
struct TMainStatus {
  bool PassWarningVisible = false;  // the settings were read and hold no password hash
  bool ServerRunning = false;
  std::string SettingsError;        // why the settings could not be read; empty when they were
};

// Reads the settings (which creates the settings folder when it is missing)
// and then probes the lock file, also when the settings could not be read (a
// user outside the settings folder's group still sees whether the service
// runs). Never throws: a failure to read is answered in SettingsError with
// the message of what ReadSettings threw.
TMainStatus ReadMainStatus();

}  // namespace hyfs
