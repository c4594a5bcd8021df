// Helpers for the tests of the file helpers and file operations: a private
// temporary folder, files with exact modes and times, and scoped time zones.
// Tests use them from one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace hyfs::test {

// A fresh folder from mkdtemp under aBase, removed with everything in it.
class TFilesFolder {
 public:
  explicit TFilesFolder(const std::string& aBase = "/tmp") {
    std::string pattern = aBase + "/hyfs-files-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  TFilesFolder(const TFilesFolder&) = delete;
  TFilesFolder& operator=(const TFilesFolder&) = delete;
  ~TFilesFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& aName) const { return FPath + "/" + aName; }

 private:
  std::string FPath;
};

inline void WriteFile(const std::string& aPath, const std::string& aData, mode_t aMode = 0644) {
  {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out << aData;
    if (!out) throw std::runtime_error("cannot write " + aPath);
  }
  if (::chmod(aPath.c_str(), aMode) != 0) throw std::runtime_error("cannot chmod " + aPath);
}

inline std::optional<std::string> ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void MakeFolder(const std::string& aPath, mode_t aMode = 0755) {
  if (::mkdir(aPath.c_str(), aMode) != 0 || ::chmod(aPath.c_str(), aMode) != 0)
    throw std::runtime_error("cannot make " + aPath);
}

inline void MakeLink(const std::string& aTarget, const std::string& aLink) {
  if (::symlink(aTarget.c_str(), aLink.c_str()) != 0) throw std::runtime_error("cannot link " + aLink);
}

// The entry's own status (links not followed); nullopt when there is none.
inline std::optional<struct stat> Lstat(const std::string& aPath) {
  struct stat st;
  if (::lstat(aPath.c_str(), &st) != 0) return std::nullopt;
  return st;
}

inline mode_t PermissionsOf(const std::string& aPath) {
  struct stat st;
  if (::stat(aPath.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + aPath);
  return st.st_mode & 07777;
}

// Sets the modification and access times (links followed).
inline void SetTimes(const std::string& aPath, struct timespec aMod, struct timespec aAccess) {
  const struct timespec times[2] = {aAccess, aMod};
  if (::utimensat(AT_FDCWD, aPath.c_str(), times, 0) != 0) throw std::runtime_error("cannot touch " + aPath);
}

// Sets TZ for its lifetime and restores the previous zone.
class TScopedTimeZone {
 public:
  explicit TScopedTimeZone(const char* aZone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", aZone, 1);
    ::tzset();
  }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;
  ~TScopedTimeZone() {
    if (FOld) ::setenv("TZ", FOld->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> FOld;
};

// A zone with daylight saving time: Berlin's, from the zone database when it
// is installed, else the same rules written out.
inline const char* DaylightSavingZone() {
  return ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3";
}

}  // namespace hyfs::test
