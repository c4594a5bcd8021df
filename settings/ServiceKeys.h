// The service's four secrets: the channel key, the transfer IV, the
// management-server client key and the settings probe password.
//
// Each has a built-in default and may be replaced in section "Keys" of
// "HYFS.ini" in GetSettingsFolder(): "TransferKey" (32 upper-case hex digits,
// used verbatim as the key text), "TransferIV" (32 hex digits, 16 bytes),
// "HYMSClientKey" (32 ASCII letters and digits) and "ProbePassword" (8
// lower-case ASCII letters). A key that is present but not of its form makes
// the read fail; falling back to the default would leave the service speaking
// a key its peers were told not to expect.
//
// Secrets are never printed, logged or sent; error messages name the key,
// never its value.
//
// Thread safety: any thread may call every function.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hyfs {

struct TServiceKeys {
  std::string TransferKey;
  std::array<uint8_t, 16> TransferIV{};
  std::string HYMSClientKey;
  std::string ProbePassword;

  friend bool operator==(const TServiceKeys&, const TServiceKeys&) = default;
};

// The values used for keys the settings file does not hold.
const TServiceKeys& DefaultServiceKeys();

// Reads the keys from the settings file now, under SettingsLock(). Throws
// EConvertError naming the key and section for a malformed value, and
// Exception("Failed to read Halcyra Vinto settings!") when the file cannot be
// read.
TServiceKeys ReadServiceKeys();

// The keys of this process: read once, at the first call that succeeds. A
// failed read throws what ReadServiceKeys throws and is tried again at the
// next call. The object lives until the process ends.
const TServiceKeys& ServiceKeys();

// ServiceKeys().TransferKey: the secure key text of the remote-function
// channel, of the TCP transfer channel and of the HTTP transfer bodies.
std::string TransferKeyString();

}  // namespace hyfs
