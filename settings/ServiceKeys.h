// The service's three secrets: the channel key, the management-server client
// key and the settings probe password.
//
// They live in section "Keys" of "HYFS.ini" in GetSettingsFolder():
// "TransferKey" (32 upper-case hex digits, used verbatim as the key text),
// "HYMSClientKey" (32 ASCII letters and digits) and "ProbePassword" (8
// lower-case ASCII letters). No program holds a key of its own: the service
// makes each missing key from the system's random source at its first start
// and stores it in the file, so no two installations share one; its clients
// are given the key text by an administrator. A key that is present but not
// of its form makes the read fail; replacing it silently would leave the
// service speaking a key its peers were told not to expect. Other keys of
// the section (such as the retired "TransferIV") are ignored.
//
// Secrets are never printed, logged or sent; error messages name the key,
// never its value.
//
// Thread safety: any thread may call every function.
#pragma once

#include <string>

namespace hyfs {

struct TServiceKeys {
  std::string TransferKey;
  std::string HYMSClientKey;
  std::string ProbePassword;

  friend bool operator==(const TServiceKeys&, const TServiceKeys&) = default;
};

// Reads the keys from the settings file now, under SettingsLock(), as a
// client's administrator would; makes nothing. Throws EConvertError naming
// the key and section for a malformed or missing value, and
// Exception("Failed to read Halcyra Vinto settings!") when the file cannot be
// read.
TServiceKeys ReadServiceKeys();

// Reads the keys from the settings file and makes each missing one from the
// system's random source and stores it in the file (other sections and keys
// kept), all under SettingsLock(); answers all three and sets aMade when it
// made and stored keys. Makes the settings folder when it is missing, as the
// settings store does. Throws what ReadServiceKeys throws for a malformed key
// or a file that cannot be read (storing nothing), and EFCreateError naming
// the file when the new keys cannot be stored. Leaves ServiceKeys() alone.
TServiceKeys MakeMissingServiceKeys(bool& aMade);

// Loads the keys of this process (ServiceKeys()) with MakeMissingServiceKeys
// unless they are loaded already. Answers true when this call made and
// stored keys. Throws what MakeMissingServiceKeys throws; nothing is loaded
// then, and the next call tries again. The service calls it at its start.
bool LoadServiceKeys();

// The keys of this process, loaded by LoadServiceKeys at the first call that
// succeeds; a failed load throws what LoadServiceKeys throws and is tried
// again at the next call. The object lives until the process ends.
const TServiceKeys& ServiceKeys();

// ServiceKeys().TransferKey: the secure key text of the remote-function
// channel, of the TCP transfer channel and of the HTTP transfer bodies.
std::string TransferKeyString();

}  // namespace hyfs
