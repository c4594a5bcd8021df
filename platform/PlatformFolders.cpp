/*
 * Finds the account's home and standard folders and probes whether a folder's file system tells
 * letter case apart. PlatformStandardFolder gets the home from PlatformHomeFolder, then takes the
 * path from an XDG base variable (Library, Caches) or from user-dirs.dirs through ReadSmallFile
 * and ParseUserDirsEntry, falling back to a default under the home; MakeFolders then creates it.
 * The helpers share no state, and the environment is only read.
 */
#include "platform/PlatformFolders.h"

#if !defined(__linux__)
#error "hyfs_platform has a Linux backend only"
#endif

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace hyfs {

namespace {

// "user-dirs.dirs" is a few hundred bytes; anything far larger is not one.
constexpr std::streamsize kMaxUserDirsSize = 64 * 1024;

void SetError(int* aError, int aValue) {
  if (aError != nullptr) *aError = aValue;
}

// An unset variable and one set to "" both give "", so callers treat the two alike.
std::string EnvValue(const char* aName) {
  const char* value = std::getenv(aName);
  return value != nullptr ? value : "";
}

// A lone "/" is kept so the root stays the root; "/a//" becomes "/a".
std::string StripTrailingSlashes(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.pop_back();
  return aPath;
}

// Join("/", "x") gives "/x"; Join("/home/u/", ".cache") gives "/home/u/.cache".
std::string Join(const std::string& aFolder, std::string_view aName) {
  std::string path = StripTrailingSlashes(aFolder);
  if (path != "/") path += '/';
  path += aName;
  return path;
}

// An XDG base directory variable counts only when it holds an absolute path.
std::string BaseDirectory(const char* aVariable, const std::string& aHome, std::string_view aDefault) {
  std::string value = EnvValue(aVariable);
  // An empty or relative value falls back to the home default: XDG_CACHE_HOME="cache" with home
  // "/home/u" gives "/home/u/.cache".
  if (!value.empty() && value.front() == '/') return StripTrailingSlashes(std::move(value));
  return Join(aHome, aDefault);
}

// The whole of a small text file; empty when it is missing, unreadable or
// too large to be what it claims.
std::string ReadSmallFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // A short last read fails the stream but gcount still holds its bytes, so that part is appended
  // before the loop ends.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Past 64 KiB the whole text is dropped, which the parser sees as no entry, so the defaults
    // apply.
    if (static_cast<std::streamsize>(text.size()) > kMaxUserDirsSize) return {};
  }
  return text;
}

struct TUserFolder {
  const char* Key;
  const char* Default;
};

// Library and Caches have no user-dirs key and give nulls; PlatformStandardFolder handles them
// before calling this.
TUserFolder UserFolderOf(EStandardFolder aFolder) {
  switch (aFolder) {
    case EStandardFolder::Documents:
      return {"XDG_DOCUMENTS_DIR", "Documents"};
    case EStandardFolder::Public:
      return {"XDG_PUBLICSHARE_DIR", "Public"};
    case EStandardFolder::Pictures:
      return {"XDG_PICTURES_DIR", "Pictures"};
    case EStandardFolder::Music:
      return {"XDG_MUSIC_DIR", "Music"};
    case EStandardFolder::Movies:
      return {"XDG_VIDEOS_DIR", "Videos"};
    case EStandardFolder::Downloads:
      return {"XDG_DOWNLOAD_DIR", "Downloads"};
    case EStandardFolder::Library:
    case EStandardFolder::Caches:
      break;
  }
  return {nullptr, nullptr};
}

// Creates aPath and any missing parents with aMode (less the umask).
bool MakeFolders(const std::string& aPath, mode_t aMode, int* aError) {
  struct stat status;
  // An existing path skips creation and goes straight to the folder check.
  if (::stat(aPath.c_str(), &status) != 0) {
    // Each prefix ending before a "/" is made, starting past the leading one: "/home/u/Music"
    // makes "/home", "/home/u", then the whole path once find returns npos. EEXIST for parents is
    // ignored.
    for (size_t next = aPath.find('/', 1);; next = aPath.find('/', next + 1)) {
      const std::string part = aPath.substr(0, next);
      if (::mkdir(part.c_str(), aMode) != 0 && errno != EEXIST) {
        SetError(aError, errno);
        return false;
      }
      if (next == std::string::npos) break;
    }
    // Status is read again so the check below sees what now exists, such as a file that made mkdir
    // answer EEXIST.
    if (::stat(aPath.c_str(), &status) != 0) {
      SetError(aError, errno);
      return false;
    }
  }
  if (!S_ISDIR(status.st_mode)) {
    SetError(aError, ENOTDIR);
    return false;
  }
  return true;
}

}  // namespace

bool PlatformHomeFolder(std::string& aPath, int* aError) {
  std::string home = EnvValue("HOME");
  if (!home.empty()) {
    aPath = std::move(home);
    return true;
  }
  // sysconf answers -1 when no limit is known; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small; it doubles until 1 MiB, after which ERANGE is
    // reported.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) {
      SetError(aError, error);
      return false;
    }
    // getpwuid_r returns 0 with a null result when the user has no entry; that is reported as
    // ENOENT.
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      SetError(aError, ENOENT);
      return false;
    }
    aPath = found->pw_dir;
    return true;
  }
}

std::string ParseUserDirsEntry(std::string_view aConfig, std::string_view aKey, std::string_view aHome) {
  std::string result;
  while (!aConfig.empty()) {
    const size_t end = aConfig.find('\n');
    std::string_view line = aConfig.substr(0, end);
    aConfig.remove_prefix(end == std::string_view::npos ? aConfig.size() : end + 1);

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The line must begin with KEY=" exactly: 'XDG_MUSIC_DIR="$HOME/Music"' passes, while
    // 'XDG_MUSIC_DIR = "x"' and 'XDG_MUSIC_DIRS="x"' are skipped.
    if (line.size() <= aKey.size() + 1 || line.substr(0, aKey.size()) != aKey || line[aKey.size()] != '=' ||
        line[aKey.size() + 1] != '"')
      continue;
    line.remove_prefix(aKey.size() + 2);

    // The file is shell syntax: a backslash takes the next character as is.
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // A line whose quote never closes is skipped, so an earlier entry stands.
    if (!closed) continue;

    constexpr std::string_view kHome = "$HOME";
    // Only "$HOME" alone or followed by "/" is expanded: with home "/home/u", "$HOME/Music/" gives
    // "/home/u/Music" after the strip. "$HOMEX" is left to the absolute check and skipped.
    if (value.compare(0, kHome.size(), kHome) == 0 && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      result = std::string(aHome) + value.substr(kHome.size());
    } else if (!value.empty() && value.front() == '/') {
      result = value;
    } else {
      continue;  // a relative path means nothing here; an earlier entry stands
    }
    // Each accepted line overwrites result, which makes the last one win.
    result = StripTrailingSlashes(std::move(result));
  }
  return result;
}

bool PlatformStandardFolder(EStandardFolder aFolder, std::string& aPath, int* aError) {
  std::string home;
  if (!PlatformHomeFolder(home, aError)) return false;
  // A $HOME set to a relative path is refused; success of PlatformHomeFolder guarantees that home
  // is not empty here.
  if (home.front() != '/') {
    SetError(aError, EINVAL);
    return false;
  }
  home = StripTrailingSlashes(std::move(home));

  std::string path;
  // The mode applies only to folders created now, less the umask; existing folders keep theirs.
  mode_t mode = 0755;
  if (aFolder == EStandardFolder::Library) {
    path = BaseDirectory("XDG_DATA_HOME", home, ".local/share");
    mode = 0700;
  } else if (aFolder == EStandardFolder::Caches) {
    path = BaseDirectory("XDG_CACHE_HOME", home, ".cache");
    mode = 0700;
  } else {
    const TUserFolder folder = UserFolderOf(aFolder);
    const std::string config = BaseDirectory("XDG_CONFIG_HOME", home, ".config");
    path = ParseUserDirsEntry(ReadSmallFile(Join(config, "user-dirs.dirs")), folder.Key, home);
    // With no usable entry or no readable file, Movies becomes "/home/u/Videos".
    if (path.empty()) path = Join(home, folder.Default);
  }
  if (!MakeFolders(path, mode, aError)) return false;
  aPath = std::move(path);
  return true;
}

bool PlatformCaseSensitive(const std::string& aFolder, bool& aSensitive, int* aError) {
  // An empty or relative folder would put the probe somewhere nobody meant.
  if (aFolder.empty() || aFolder.front() != '/') {
    SetError(aError, EINVAL);
    return false;
  }
  // mkostemp replaces the X's with a unique suffix and creates the file; O_CLOEXEC keeps the
  // descriptor out of child programs.
  std::string name = Join(aFolder, ".hyfs-case-probe-XXXXXX");
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(aError, errno);
    return false;
  }
  // mkostemp fills in letters of either case, so swap the case of the whole
  // file name rather than upper-casing it.
  std::string other = name;
  // Join always puts a "/" before the name, so only the name is flipped: "probe-aB3x" becomes
  // "PROBE-Ab3X", and digits and punctuation stay as they are.
  for (size_t i = other.rfind('/') + 1; i < other.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(other[i]);
    other[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  }
  struct stat mine;
  struct stat found;
  bool ok = ::fstat(fd, &mine) == 0;
  int error = ok ? 0 : errno;
  if (ok) {
    // Finding the same device and inode under the flipped name means both names reach one file, so
    // the system is not case sensitive.
    if (::lstat(other.c_str(), &found) == 0) {
      // Another file that happens to bear the other name also shows that
      // the names are told apart.
      aSensitive = found.st_dev != mine.st_dev || found.st_ino != mine.st_ino;
    } else if (errno == ENOENT) {
      aSensitive = true;
    } else {
      ok = false;
      error = errno;
    }
  }
  ::unlink(name.c_str());
  ::close(fd);
  // The error was saved before unlink and close, which may change errno; the probe file is removed
  // on every path after it was made.
  if (!ok) SetError(aError, error);
  return ok;
}

}  // namespace hyfs
