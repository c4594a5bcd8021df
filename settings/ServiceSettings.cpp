#include "settings/ServiceSettings.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/Exceptions.h"
#include "base/Utf8.h"
#include "settings/IniFile.h"
#include "settings/SettingsAccess.h"

namespace hyfs {

namespace {

constexpr char kSection[] = "HYFS";
constexpr char kFileName[] = "HYFS.ini";

constexpr char kReadFailed[] = "Failed to read Halcyra Vinto settings!";
constexpr char kWriteFailed[] = "Failed to write Halcyra Vinto settings!";
constexpr char kReadRansomFailed[] = "Failed to read Halcyra Vinto ransomware detection settings!";
constexpr char kWriteRansomFailed[] = "Failed to write Halcyra Vinto ransomware detection settings!";

std::string WithSlash(std::string aPath) {
  if (aPath.empty() || aPath.back() != '/') aPath += '/';
  return aPath;
}

// Makes the settings folder when it is missing and tightens it, and answers
// the settings file's path. A folder that cannot be made shows up as a
// missing file when reading and as a failed save when writing; a link or a
// folder of another user on its way is refused.
std::string PrepareFile() {
  const std::string folder = GetSettingsFolder();
  TFileDescriptor fd;
  if (OpenSettingsFolder(folder, fd) == TSettingsFolder::Refused)
    throw EFOpenError(folder + ": a symbolic link, not a folder, or another user's folder on the path");
  return folder + kFileName;
}

// Runs aOperation under SettingsLock. Any failure becomes Exception with
// aMessage, raised after the lock is released.
template <typename TOperation>
auto Locked(const char* aMessage, TOperation aOperation) {
  try {
    std::lock_guard<TFixedCriticalSection> guard(SettingsLock());
    return aOperation();
  } catch (const std::exception&) {
    throw Exception(aMessage);
  }
}

}  // namespace

std::string GetSharedFolder() {
  const char* shared = std::getenv("HYFS_SHARED_FOLDER");
  // An empty value would put the settings under "/", so it counts as unset.
  if (shared != nullptr && *shared != '\0') return shared;
  return "/Users/Shared";
}

std::string GetSettingsFolder() { return WithSlash(WithSlash(WithSlash(GetSharedFolder()) + "Kestrova") + "HYFS"); }

THYFSConfigRecord ReadSettings() {
  return Locked(kReadFailed, [] {
    const TIniFile ini(PrepareFile());
    THYFSConfigRecord config;
    config.HYMS_Address = ini.ReadString(kSection, "HYMS_Hostname", "");
    config.HYMS_Port = ini.ReadInteger(kSection, "HYMS_Port", 8100);
    config.LocalPassword = ini.ReadString(kSection, "LocalHash", "");
    config.HYFS_Port = ini.ReadInteger(kSection, "HYFS_Port", 8080);
    config.MaxHashCacheSize = 0;
    return config;
  });
}

bool WriteSettings(const THYFSConfigRecord& aConfig) {
  return Locked(kWriteFailed, [&aConfig] {
    TIniFile ini(PrepareFile());
    ini.WriteString(kSection, "HYMS_Hostname", aConfig.HYMS_Address);
    if (aConfig.HYMS_Port > 0) ini.WriteInteger(kSection, "HYMS_Port", aConfig.HYMS_Port);
    if (aConfig.HYFS_Port > 0) ini.WriteInteger(kSection, "HYFS_Port", aConfig.HYFS_Port);
    if (!aConfig.LocalPassword.empty() || aConfig.ResetPasswordToBlank)
      ini.WriteString(kSection, "LocalHash", aConfig.LocalPassword);
    ini.UpdateFile();
    return true;
  });
}

void ReadRansomSettings(std::string& aMarkerFile, std::string& aMarkerFileHash) {
  aMarkerFile.clear();
  aMarkerFileHash.clear();
  Locked(kReadRansomFailed, [&] {
    const TIniFile ini(PrepareFile());
    aMarkerFile = ini.ReadString(kSection, "MarkerFile", "");
    aMarkerFileHash = ini.ReadString(kSection, "MarkerFileHash", "");
  });
}

bool WriteRansomSettings(const std::string& aMarkerFile, const std::string& aMarkerFileHash) {
  return Locked(kWriteRansomFailed, [&] {
    TIniFile ini(PrepareFile());
    ini.WriteString(kSection, "MarkerFile", aMarkerFile);
    ini.WriteString(kSection, "MarkerFileHash", aMarkerFileHash);
    ini.UpdateFile();
    return true;
  });
}

std::string HashPassword(const std::string& aPassword) {
  if (aPassword.empty()) return "";
  std::u16string units;
  Utf8ToUtf16(aPassword, units, /*aLenient=*/true);
  std::string bytes;
  bytes.reserve(units.size());
  for (const char16_t unit : units) bytes += unit < 0x80 ? static_cast<char>(unit) : '?';

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only when the crypto library offers no MD5. An empty answer would read
    // as "no password", so this is the one failure raised here.
    throw Exception("MD5 is not available");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

TFixedCriticalSection& SettingsLock() {
  // Never destroyed: pool threads may still read the settings while static
  // objects are being destroyed at exit.
  static TFixedCriticalSection* const lock = new TFixedCriticalSection;
  return *lock;
}

}  // namespace hyfs
