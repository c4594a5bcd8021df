// What an attack on the real service must leave of a file it aims at: the
// bytes, kind and mode, owner, dates and inode, read without touching the
// access time (which is part of the state).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace hyfs::test {

// The local user the attacks act as, and its group.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

struct TFileState {
  std::string Bytes;
  mode_t Mode = 0;
  uid_t Owner = 0;
  time_t Modified = 0;
  time_t Accessed = 0;
  ino_t Inode = 0;
  friend bool operator==(const TFileState&, const TFileState&) = default;
};

inline std::ostream& operator<<(std::ostream& aOut, const TFileState& aState) {
  return aOut << "\"" << aState.Bytes << "\" mode " << std::oct << aState.Mode << std::dec << " owner " << aState.Owner
              << " modified " << aState.Modified << " accessed " << aState.Accessed << " inode " << aState.Inode;
}

// The state of the entry at aPath (a link's own, not followed); all empty
// when there is none.
inline TFileState StateOf(const std::string& aPath) {
  TFileState state;
  struct stat status;
  if (::lstat(aPath.c_str(), &status) != 0) return state;
  if (S_ISREG(status.st_mode)) {
    const int fd = ::open(aPath.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof(buffer))) > 0;)
      state.Bytes.append(buffer, static_cast<size_t>(got));
    if (fd >= 0) ::close(fd);
  }
  state.Mode = status.st_mode;
  state.Owner = status.st_uid;
  state.Modified = status.st_mtime;
  state.Accessed = status.st_atime;
  state.Inode = status.st_ino;
  return state;
}

}  // namespace hyfs::test
