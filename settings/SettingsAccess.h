// Who may read and write the settings folder and the files in it, and the
// code that makes them so.
//
// The administrators of the file service are root and the members of one
// system group, "hyfs" (the package makes it). The settings folder belongs
// to root and that group with mode 2770 (files made in it take the group;
// other users have no access at all), and "HYFS.ini" and the lock file have
// mode 0660. Without the group (a service started by hand on a computer
// where the package never made it) the folder is 0700 and the files 0600:
// root only. HYFS_ADMIN_GROUP, when set and not empty, names another group
// in place of "hyfs" (tests use a group of their own).
//
// Modes are set explicitly (fchmod), whatever the umask. What the store
// finds looser than this is tightened, never loosened: a folder or file that
// an administrator closed further stays closed. Nothing here follows a
// symbolic link below the shared folder, and every change is made through a
// descriptor of the entry itself.
//
// Stateless; any thread may call every function. Nothing throws.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/FileDescriptor.h"

namespace hyfs {

// "hyfs", or the value of HYFS_ADMIN_GROUP when that is set and not empty.
std::string AdminGroupName();

// The id of the group AdminGroupName() names; none when there is no such
// group. The answer may be up to 10 s old (a group made since counts from
// then on). Any thread may call it.
std::optional<gid_t> AdminGroup();

// The mode of the settings folder, and of a file in it, whose group is the
// administrators' group (aAdminGroup) or is not.
mode_t SettingsFolderMode(bool aAdminGroup);  // 02770, or 0700
mode_t SettingsFileMode(bool aAdminGroup);    // 0660, or 0600

// Gives the folder or file aFd, which this process has just created, the
// administrators' group and SettingsFolderMode(true) or
// SettingsFileMode(true); when that group does not exist or this process may
// not give it (a user who is not a member), the mode without the group.
// Answers 0, or the errno of the step that failed.
int SetMadeEntryAccess(int aFd, bool aFolder);

// Tightens the folder or file aFd that this process found (aStatus: its
// fstat): takes away every permission beyond its mode (SettingsFolderMode or
// SettingsFileMode, as its group is the administrators' or not) and any
// set-user-id or sticky bit, and never adds one. An entry of this process's
// own user whose group is another is given the administrators' group first,
// so that a folder of an earlier release (0777, root's group) becomes
// root:hyfs 0770 rather than root only. A folder of the administrators'
// group gets the set-group-id bit. Best effort: what this process may not
// change stays as it is.
void TightenFoundEntry(int aFd, const struct stat& aStatus, bool aFolder);

// What OpenSettingsFolder found.
enum class TSettingsFolder {
  Opened,   // the descriptor holds the folder
  Missing,  // it is not there and could not be made (no access, a file
            // where a parent should be, a read-only file system)
  Refused,  // a symbolic link or another entry that is not a folder stands
            // below the shared folder on its path, or a folder there belongs
            // to a user other than root and this process's user
};

// Opens the settings folder aFolder (GetSettingsFolder(), or any folder
// that should be kept as one) one part of its path at a time, making the
// parts that are missing: a made parent gets mode 0755, except the shared
// folder itself (GetSharedFolder()), which gets 1777 as "/Users/Shared" has,
// and the folder itself is given SetMadeEntryAccess. A folder found there is
// tightened (TightenFoundEntry), and a parent of this user's found below the
// shared folder loses write permission for group and others. Links in the path up to the shared folder
// are followed (they are the system's); below it none is. On Opened, aFd
// holds the folder (O_DIRECTORY, read-only); on the others aError, when not
// null, holds the reason.
TSettingsFolder OpenSettingsFolder(const std::string& aFolder, TFileDescriptor& aFd, int* aError = nullptr);

}  // namespace hyfs
