// The lock file "HYFS.lockfile" in the settings folder: the file service
// holds an exclusive write lock on it while it runs, and the control app
// tells whether the service runs by trying to take the same lock.
//
// Whatever stands at the lock file's name is never followed when it is a
// symbolic link and never emptied; a regular file found there has its mode
// tightened as the settings store tightens its files, and one made here gets
// the store's group and mode (settings/SettingsAccess.h).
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

// Creates aPath as a new regular file with the settings files' group and
// mode (SetMadeEntryAccess: the administrators' group and 0660, or 0600
// without it) whatever the umask, or opens the regular file that is there for
// reading and writing, without following a symbolic link, leaving its content
// as it is and tightening its mode (TightenFoundEntry). A path in the settings
// folder (GetSettingsFolder()) is opened through that folder as the store
// opens it (OpenSettingsFolder): made first when missing, so that the
// service's first start on a new computer holds the lock, and refused (no
// descriptor, NotRegular false) when a link or another user's folder stands
// on its way. Then takes an exclusive write lock over the whole file without
// waiting: an open-file-description lock (F_OFD_SETLK), which also conflicts
// with a second open of the file in the same process. Closing the descriptor
// drops the lock; the file stays.
TLockFileOpen OpenLockFile(const std::string& aPath);

}  // namespace hyfs
