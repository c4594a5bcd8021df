// File-system services that POSIX does not offer: status with the birth
// (creation) time, and the atomic exchange of two names.
//
// Follows the conventions of platform/Platform.h: nothing is thrown, a
// failing call returns false and stores errno in *aError when given, and
// every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

namespace hyfs {

// The status of one directory entry, times in whole seconds since the Unix
// epoch (the fraction of a second dropped toward the earlier second).
struct TPlatformStat {
  uint32_t Mode = 0;  // st_mode: kind and permission bits
  int64_t Size = 0;
  int64_t ModTime = 0;
  int64_t AccessTime = 0;
  int64_t BirthTime = 0;
  bool HasBirthTime = false;  // false where the file system keeps no birth time
};

// Status of aName relative to the open folder aDirFd (AT_FDCWD for the
// current folder or an absolute aName); a final symbolic link is followed
// when aFollowLinks is true, else the link itself is described.
bool PlatformStatAt(int aDirFd, const char* aName, bool aFollowLinks, TPlatformStat& aOut, int* aError = nullptr);

// The same for a path.
bool PlatformStat(const std::string& aPath, bool aFollowLinks, TPlatformStat& aOut, int* aError = nullptr);

// Swaps the entries at aPathA and aPathB in one step: afterwards each name
// holds what the other held, and at no moment is either name missing. Both
// must exist. Fails (EINVAL, ENOSYS) where the file system cannot do it.
bool PlatformExchangePaths(const std::string& aPathA, const std::string& aPathB, int* aError = nullptr);

}  // namespace hyfs
