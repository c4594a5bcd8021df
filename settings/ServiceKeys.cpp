#include "settings/ServiceKeys.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>

#include "base/Exceptions.h"
#include "base/SystemError.h"
#include "settings/IniFile.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

constexpr char kSection[] = "Keys";
constexpr char kFileName[] = "HYFS.ini";
constexpr char kReadFailed[] = "Failed to read Halcyra Vinto settings!";

constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";

// The form of one key: its name, length, characters and how the form is
// told in messages.
struct TKeyForm {
  const char* Name;
  size_t Length;
  std::string_view Alphabet;
  const char* Description;
  std::string TServiceKeys::*Field;
};

const TKeyForm kForms[] = {
    {"TransferKey", 32, kUpperHex, "32 upper-case hexadecimal digits", &TServiceKeys::TransferKey},
    {"HYMSClientKey", 32, kAlnum, "32 ASCII letters and digits", &TServiceKeys::HYMSClientKey},
    {"ProbePassword", 8, kLowerLetters, "8 lower-case ASCII letters", &TServiceKeys::ProbePassword},
};

bool HasForm(std::string_view aText, const TKeyForm& aForm) {
  if (aText.size() != aForm.Length) return false;
  for (const char c : aText)
    if (aForm.Alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// Fills aBuffer from the kernel's random source, which blocks only until it
// has been seeded once after boot.
void RandomBytes(uint8_t* aBuffer, size_t aSize) {
  while (aSize > 0) {
    const ssize_t n = ::getrandom(aBuffer, aSize, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception("No random data for new keys: " + SystemReason(errno));
    }
    aBuffer += n;
    aSize -= static_cast<size_t>(n);
  }
}

// aForm.Length characters drawn uniformly from aForm.Alphabet: a random byte
// is used only below the largest multiple of the alphabet's size that fits
// in a byte, so that no character is likelier than another.
std::string MakeKey(const TKeyForm& aForm) {
  const size_t size = aForm.Alphabet.size();
  const size_t limit = 256 - 256 % size;
  std::string key;
  key.reserve(aForm.Length);
  uint8_t bytes[64];
  while (key.size() < aForm.Length) {
    RandomBytes(bytes, sizeof bytes);
    for (const uint8_t byte : bytes) {
      if (byte >= limit) continue;
      key += aForm.Alphabet[byte % size];
      if (key.size() == aForm.Length) break;
    }
  }
  return key;
}

std::string MessageStart(const TKeyForm& aForm) {
  return std::string("The setting \"") + aForm.Name + "\" in section \"" + kSection + "\" of " + kFileName;
}

// Reads the keys that aIni holds; a missing key stays empty. Throws
// EConvertError naming the first malformed key.
TServiceKeys ParseKeys(const TIniFile& aIni) {
  TServiceKeys keys;
  for (const TKeyForm& form : kForms) {
    if (!aIni.ValueExists(kSection, form.Name)) continue;
    std::string value = aIni.ReadString(kSection, form.Name, "");
    if (!HasForm(value, form))
      throw EConvertError(MessageStart(form) + " is malformed: it must be " + form.Description);
    keys.*form.Field = std::move(value);
  }
  return keys;
}

// The settings file, read under SettingsLock() (which the caller holds).
// Any failure to read it becomes Exception(kReadFailed).
TIniFile OpenSettingsFile() {
  try {
    return TIniFile(GetSettingsFolder() + kFileName);
  } catch (const std::exception&) {
    throw Exception(kReadFailed);
  }
}

// Guards the first load of the process's keys.
std::mutex& LoadLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// The process's keys once loaded. Never destroyed: pool threads may still
// need them while static objects are being destroyed at exit.
std::atomic<const TServiceKeys*> gKeys{nullptr};

}  // namespace

TServiceKeys MakeMissingServiceKeys(bool& aMade) {
  std::lock_guard<TFixedCriticalSection> guard(SettingsLock());
  // The store's read makes the settings folder, with the store's modes, when
  // it is missing: the new keys need a file to go to.
  ReadSettings();
  TIniFile ini = OpenSettingsFile();
  TServiceKeys keys = ParseKeys(ini);
  aMade = false;
  for (const TKeyForm& form : kForms) {
    if (!(keys.*form.Field).empty()) continue;
    keys.*form.Field = MakeKey(form);
    ini.WriteString(kSection, form.Name, keys.*form.Field);
    aMade = true;
  }
  if (aMade) {
    try {
      ini.UpdateFile();
    } catch (const Exception& e) {
      // The message names the file and the reason, never a key.
      throw EFCreateError("Cannot store the new keys: " + e.Message());
    }
  }
  return keys;
}

TServiceKeys ReadServiceKeys() {
  std::lock_guard<TFixedCriticalSection> guard(SettingsLock());
  const TIniFile ini = OpenSettingsFile();
  TServiceKeys keys = ParseKeys(ini);
  for (const TKeyForm& form : kForms)
    if ((keys.*form.Field).empty()) throw EConvertError(MessageStart(form) + " is missing");
  return keys;
}

bool LoadServiceKeys() {
  if (gKeys.load(std::memory_order_acquire) != nullptr) return false;
  std::lock_guard<std::mutex> guard(LoadLock());
  if (gKeys.load(std::memory_order_relaxed) != nullptr) return false;
  bool made = false;
  TServiceKeys keys = MakeMissingServiceKeys(made);
  gKeys.store(new TServiceKeys(std::move(keys)), std::memory_order_release);
  return made;
}

const TServiceKeys& ServiceKeys() {
  if (const TServiceKeys* keys = gKeys.load(std::memory_order_acquire)) return *keys;
  LoadServiceKeys();
  return *gKeys.load(std::memory_order_acquire);
}

std::string TransferKeyString() { return ServiceKeys().TransferKey; }

}  // namespace hyfs
