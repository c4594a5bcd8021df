// Helpers for the tests of the INI file and the settings store: a private
// temporary folder, whole-file reads and writes, and scoped changes of the
// process's umask and environment. Tests use them from one thread at a time.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hyfs::test {

// A fresh folder from mkdtemp, removed with everything in it at the end.
class TTempFolder {
 public:
  TTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hyfs-settings-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Sets an environment variable for the life of the object.
class TScopedEnv {
 public:
  TScopedEnv(const char* aName, const char* aValue) : FName(aName) {
    if (const char* old = std::getenv(aName)) FOld = old;
    if (aValue != nullptr) ::setenv(aName, aValue, 1);
    else ::unsetenv(aName);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;
  ~TScopedEnv() {
    if (FOld) ::setenv(FName.c_str(), FOld->c_str(), 1);
    else ::unsetenv(FName.c_str());
  }

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

class TScopedUmask {
 public:
  explicit TScopedUmask(mode_t aMask) : FOld(::umask(aMask)) {}
  TScopedUmask(const TScopedUmask&) = delete;
  TScopedUmask& operator=(const TScopedUmask&) = delete;
  ~TScopedUmask() { ::umask(FOld); }

 private:
  mode_t FOld;
};

inline std::string ReadBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + aPath);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& aPath, std::string_view aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
  if (!out) throw std::runtime_error("cannot write " + aPath);
}

// Permission bits of aPath, or -1 when it does not exist.
inline int ModeOf(const std::string& aPath) {
  struct stat status;
  if (::stat(aPath.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// Group of aPath (the entry itself, not a link's target), or -1 when it does
// not exist.
inline long GroupOf(const std::string& aPath) {
  struct stat status;
  if (::lstat(aPath.c_str(), &status) != 0) return -1;
  return static_cast<long>(status.st_gid);
}

// Tests name the administrators' group through HYFS_ADMIN_GROUP, so that
// what they see does not depend on whether this computer has a "hyfs" group:
// kTestGroup is a group every Debian system has, kNoGroup one no system has.
inline constexpr char kTestGroup[] = "users";
inline constexpr char kNoGroup[] = "hyfs-test-no-such-group";

// The id of kTestGroup; throws when the system has no such group.
inline gid_t TestGroupId() {
  const struct group* entry = ::getgrnam(kTestGroup);
  if (entry == nullptr) throw std::runtime_error(std::string("no group ") + kTestGroup);
  return entry->gr_gid;
}

// ASCII text as UTF-16 code units, without a byte-order mark. Non-ASCII
// characters are spelled out as bytes by the tests, so that the expected
// bytes do not come from the code under test.
inline std::string Utf16Ascii(std::string_view aAscii, bool aBigEndian) {
  std::string bytes;
  for (const char c : aAscii) {
    if (static_cast<unsigned char>(c) >= 0x80) throw std::invalid_argument("Utf16Ascii takes ASCII only");
    if (aBigEndian) bytes += '\0';
    bytes += c;
    if (!aBigEndian) bytes += '\0';
  }
  return bytes;
}

// The byte-order marks a settings file may begin with.
inline const std::string kBom = "\xEF\xBB\xBF";
inline const std::string kLEBom = "\xFF\xFE";
inline const std::string kBEBom = "\xFE\xFF";

}  // namespace hyfs::test
