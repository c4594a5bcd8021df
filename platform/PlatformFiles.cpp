/*
 * Fills TPlatformStat from a single statx call and swaps two paths with the renameat2 exchange
 * flag. Each function reports failure as false, storing errno through SetError, and PlatformStat
 * is PlatformStatAt relative to the current folder.
 */
#include "platform/PlatformFiles.h"

#if !defined(__linux__)
#error "hyfs_platform has a Linux backend only"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace hyfs {

namespace {

void SetError(int* aError, int aValue) {
  if (aError != nullptr) *aError = aValue;
}

}  // namespace

bool PlatformStatAt(int aDirFd, const char* aName, bool aFollowLinks, TPlatformStat& aOut, int* aError) {
  struct statx sx;
  // AT_STATX_SYNC_AS_STAT makes statx sync with a remote file system as stat would;
  // AT_SYMLINK_NOFOLLOW makes a final link describe itself.
  const int flags = AT_STATX_SYNC_AS_STAT | (aFollowLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME;
  if (::statx(aDirFd, aName, flags, mask, &sx) != 0) {
    SetError(aError, errno);
    return false;
  }
  // statx timestamps hold tv_sec as the floor and tv_nsec >= 0, so tv_sec is
  // already the whole second toward the earlier time.
  aOut.Mode = sx.stx_mode;
  aOut.Size = static_cast<int64_t>(sx.stx_size);
  aOut.ModTime = sx.stx_mtime.tv_sec;
  aOut.AccessTime = sx.stx_atime.tv_sec;
  // STATX_BTIME was requested, but stx_mask keeps it only when the file system returned a birth
  // time; otherwise BirthTime stays 0.
  aOut.HasBirthTime = (sx.stx_mask & STATX_BTIME) != 0;
  aOut.BirthTime = aOut.HasBirthTime ? sx.stx_btime.tv_sec : 0;
  return true;
}

bool PlatformStat(const std::string& aPath, bool aFollowLinks, TPlatformStat& aOut, int* aError) {
  return PlatformStatAt(AT_FDCWD, aPath.c_str(), aFollowLinks, aOut, aError);
}

bool PlatformExchangePaths(const std::string& aPathA, const std::string& aPathB, int* aError) {
  // RENAME_EXCHANGE swaps both entries in one step; unlike a plain rename, neither is replaced.
  if (::renameat2(AT_FDCWD, aPathA.c_str(), AT_FDCWD, aPathB.c_str(), RENAME_EXCHANGE) != 0) {
    SetError(aError, errno);
    return false;
  }
  return true;
}

}  // namespace hyfs
