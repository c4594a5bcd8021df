#include "settings/SettingsAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/Mutex.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string WithoutTrailingSlashes(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.pop_back();
  return aPath;
}

// Whether a folder below the shared folder may be trusted: root's or this
// process's user's. Another user could rename or replace what is in it.
bool TrustedOwner(const struct stat& aStatus) { return aStatus.st_uid == 0 || aStatus.st_uid == ::geteuid(); }

}  // namespace

std::string AdminGroupName() {
  const char* name = std::getenv("HYFS_ADMIN_GROUP");
  if (name != nullptr && *name != '\0') return name;
  return "hyfs";
}

namespace {

std::optional<gid_t> LookUpGroup(const std::string& aName) {
  std::vector<char> buffer(4096);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    const int error = ::getgrnam_r(aName.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

// The last answer of AdminGroup, kept for kGroupKept: a lookup goes through
// the system's name services (the group file, then systemd's user
// database), which is slow next to a settings read, and every read of the
// settings file asks for the group under the settings lock.
constexpr std::chrono::seconds kGroupKept{10};

struct TGroupCache {
  TMutex Lock;
  std::string Name GUARDED_BY(Lock);
  std::optional<gid_t> Group GUARDED_BY(Lock);
  std::chrono::steady_clock::time_point At GUARDED_BY(Lock);
  bool Valid GUARDED_BY(Lock) = false;
};

TGroupCache& GroupCache() {
  static TGroupCache* const cache = new TGroupCache;  // never destroyed: used until exit
  return *cache;
}

}  // namespace

std::optional<gid_t> AdminGroup() {
  const std::string name = AdminGroupName();
  const auto now = std::chrono::steady_clock::now();
  TGroupCache& cache = GroupCache();
  {
    TMutexLock guard(cache.Lock);
    if (cache.Valid && cache.Name == name && now - cache.At < kGroupKept) return cache.Group;
  }
  const std::optional<gid_t> group = LookUpGroup(name);
  TMutexLock guard(cache.Lock);
  cache.Name = name;
  cache.Group = group;
  cache.At = now;
  cache.Valid = true;
  return group;
}

mode_t SettingsFolderMode(bool aAdminGroup) { return aAdminGroup ? 02770 : 0700; }

mode_t SettingsFileMode(bool aAdminGroup) { return aAdminGroup ? 0660 : 0600; }

int SetMadeEntryAccess(int aFd, bool aFolder) {
  bool adminGroup = false;
  if (const std::optional<gid_t> admin = AdminGroup()) {
    // A folder of the group's gives its group to what is made in it, but a
    // folder made elsewhere, or a process whose own group is another, may
    // not: the group is set, not assumed.
    struct stat status;
    adminGroup = ::fchown(aFd, static_cast<uid_t>(-1), *admin) == 0 ||
                 (::fstat(aFd, &status) == 0 && status.st_gid == *admin);
  }
  const mode_t mode = aFolder ? SettingsFolderMode(adminGroup) : SettingsFileMode(adminGroup);
  return ::fchmod(aFd, mode) == 0 ? 0 : errno;
}

void TightenFoundEntry(int aFd, const struct stat& aStatus, bool aFolder) {
  const std::optional<gid_t> admin = AdminGroup();
  bool adminGroup = admin && aStatus.st_gid == *admin;
  if (admin && !adminGroup && aStatus.st_uid == ::geteuid())
    adminGroup = ::fchown(aFd, static_cast<uid_t>(-1), *admin) == 0;
  const mode_t found = aStatus.st_mode & 07777;
  const mode_t target = aFolder ? SettingsFolderMode(adminGroup) : SettingsFileMode(adminGroup);
  mode_t mode = found & target;
  if (aFolder && adminGroup) mode |= S_ISGID;
  // fchown may have cleared the set-group-id bit; fchmod puts back what is
  // meant, and is skipped when nothing changes.
  if (mode != found || (aFolder && adminGroup && aStatus.st_gid != *admin)) (void)::fchmod(aFd, mode);
}

TSettingsFolder OpenSettingsFolder(const std::string& aFolder, TFileDescriptor& aFd, int* aError) {
  aFd.Reset();
  const auto fail = [aError](TSettingsFolder aResult, int aErrno) {
    if (aError != nullptr) *aError = aErrno;
    return aResult;
  };
  const std::string folder = WithoutTrailingSlashes(aFolder);
  const std::string shared = WithoutTrailingSlashes(GetSharedFolder());
  if (folder.empty() || folder == "/") return fail(TSettingsFolder::Refused, EINVAL);

  // Parts that end after this index lie below the shared folder: no link is
  // followed there, and each folder must be root's or this user's. Outside
  // the shared folder only the folder itself counts as below it.
  size_t inner = folder.rfind('/');
  if (inner == std::string::npos) inner = 0;
  if (folder.size() > shared.size() && folder.compare(0, shared.size(), shared) == 0 &&
      (folder[shared.size()] == '/' || shared == "/"))
    inner = shared == "/" ? 0 : shared.size();

  TFileDescriptor parent;
  size_t start = 0;
  if (folder.front() == '/') {
    parent.Reset(::open("/", kFolderFlags));
    if (!parent.Valid()) return fail(TSettingsFolder::Missing, errno);
    start = 1;
  } else {
    parent.Reset(::open(".", kFolderFlags));
    if (!parent.Valid()) return fail(TSettingsFolder::Missing, errno);
  }
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    const bool below = end > inner;
    const bool last = end == folder.size();
    const int flags = kFolderFlags | (below ? O_NOFOLLOW : 0);

    bool made = false;
    int fd = ::openat(parent.Get(), part.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      // Made closed and opened up below once it is certain that the entry
      // opened is the one made here.
      if (::mkdirat(parent.Get(), part.c_str(), 0700) == 0) made = true;
      else if (errno != EEXIST) return fail(TSettingsFolder::Missing, errno);
      fd = ::openat(parent.Get(), part.c_str(), flags | O_NOFOLLOW);
    }
    if (fd < 0) {
      const int error = errno;
      // O_NOFOLLOW meets a link as ELOOP (or ENOTDIR with O_DIRECTORY).
      if (below && (error == ELOOP || error == ENOTDIR)) return fail(TSettingsFolder::Refused, error);
      return fail(TSettingsFolder::Missing, error);
    }
    TFileDescriptor current(fd);
    struct stat status;
    if (::fstat(fd, &status) != 0) return fail(TSettingsFolder::Missing, errno);
    if (below && !TrustedOwner(status)) return fail(TSettingsFolder::Refused, EPERM);
    made = made && status.st_uid == ::geteuid();
    if (last) {
      if (made) (void)SetMadeEntryAccess(fd, /*aFolder=*/true);
      else TightenFoundEntry(fd, status, /*aFolder=*/true);
    } else if (made) {
      (void)::fchmod(fd, folder.compare(0, end, shared) == 0 ? 01777 : 0755);
    } else if (below && status.st_uid == ::geteuid() && (status.st_mode & 022) != 0) {
      // A parent of an earlier release (0777): whoever may write in it could
      // swap the settings folder.
      (void)::fchmod(fd, status.st_mode & 07755);
    }
    parent = std::move(current);
  }
  aFd = std::move(parent);
  return TSettingsFolder::Opened;
}

}  // namespace hyfs
