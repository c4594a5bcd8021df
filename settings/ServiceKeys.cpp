#include "settings/ServiceKeys.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/Exceptions.h"
#include "settings/IniFile.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

constexpr char kSection[] = "Keys";
constexpr char kFileName[] = "HYFS.ini";
constexpr char kReadFailed[] = "Failed to read Halcyra Vinto settings!";

// Chosen at random once; peers built with the defaults carry the same values.
constexpr char kDefaultTransferKey[] = "5862080B92F3D9F237E0F1B26162D06F";
constexpr std::array<uint8_t, 16> kDefaultTransferIV = {0x2F, 0xFA, 0x38, 0x9A, 0x9B, 0x05, 0xC7, 0x5E,
                                                        0xD4, 0x53, 0x76, 0xC6, 0x48, 0x93, 0x5E, 0x84};
constexpr char kDefaultHYMSClientKey[] = "bMkPPk44SWXyRazBjFxYPeVVOaWemIKw";
constexpr char kDefaultProbePassword[] = "gwgcdgzj";

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || IsLowerLetter(c); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename TPredicate>
bool AllOf(std::string_view aText, size_t aLength, TPredicate aPredicate) {
  if (aText.size() != aLength) return false;
  for (const char c : aText)
    if (!aPredicate(c)) return false;
  return true;
}

std::optional<std::array<uint8_t, 16>> ParseIV(std::string_view aText) {
  std::array<uint8_t, 16> bytes{};
  if (aText.size() != bytes.size() * 2) return std::nullopt;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(aText[2 * i]);
    const int low = HexDigit(aText[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

[[noreturn]] void Malformed(const char* aKey, const char* aForm) {
  throw EConvertError(std::string("The setting \"") + aKey + "\" in section \"" + kSection + "\" of " + kFileName +
                      " is malformed: it must be " + aForm);
}

// The value of aKey, or nothing when the file does not hold the key.
std::optional<std::string> Lookup(const TIniFile& aIni, const char* aKey) {
  if (!aIni.ValueExists(kSection, aKey)) return std::nullopt;
  return aIni.ReadString(kSection, aKey, "");
}

TServiceKeys ParseKeys(const TIniFile& aIni) {
  TServiceKeys keys = DefaultServiceKeys();
  if (auto value = Lookup(aIni, "TransferKey")) {
    if (!AllOf(*value, 32, IsUpperHex)) Malformed("TransferKey", "32 upper-case hexadecimal digits");
    keys.TransferKey = std::move(*value);
  }
  if (auto value = Lookup(aIni, "TransferIV")) {
    const auto bytes = ParseIV(*value);
    if (!bytes) Malformed("TransferIV", "32 hexadecimal digits");
    keys.TransferIV = *bytes;
  }
  if (auto value = Lookup(aIni, "HYMSClientKey")) {
    if (!AllOf(*value, 32, IsAlnum)) Malformed("HYMSClientKey", "32 ASCII letters and digits");
    keys.HYMSClientKey = std::move(*value);
  }
  if (auto value = Lookup(aIni, "ProbePassword")) {
    if (!AllOf(*value, 8, IsLowerLetter)) Malformed("ProbePassword", "8 lower-case ASCII letters");
    keys.ProbePassword = std::move(*value);
  }
  return keys;
}

}  // namespace

const TServiceKeys& DefaultServiceKeys() {
  static const TServiceKeys* const keys = new TServiceKeys{kDefaultTransferKey, kDefaultTransferIV,
                                                           kDefaultHYMSClientKey, kDefaultProbePassword};
  return *keys;
}

TServiceKeys ReadServiceKeys() {
  std::lock_guard<TFixedCriticalSection> guard(SettingsLock());
  std::optional<TIniFile> ini;
  try {
    ini.emplace(GetSettingsFolder() + kFileName);
  } catch (const std::exception&) {
    throw Exception(kReadFailed);
  }
  return ParseKeys(*ini);
}

const TServiceKeys& ServiceKeys() {
  // Never destroyed: pool threads may still need the keys while static
  // objects are being destroyed at exit.
  static std::atomic<const TServiceKeys*> keys{nullptr};
  static std::mutex mutex;
  if (const TServiceKeys* read = keys.load(std::memory_order_acquire)) return *read;
  std::lock_guard<std::mutex> guard(mutex);
  if (keys.load(std::memory_order_relaxed) == nullptr)
    keys.store(new TServiceKeys(ReadServiceKeys()), std::memory_order_release);
  return *keys.load(std::memory_order_relaxed);
}

std::string TransferKeyString() { return ServiceKeys().TransferKey; }

}  // namespace hyfs
