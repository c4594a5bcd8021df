// Operating-system services behind small functions.
//
// The rest of the code asks these functions instead of calling the system, so
// that this directory is the only place that knows which system it runs on and
// the only place allowed to hold #ifdef for it. The functions are grouped by
// service below; add a new service as a section of its own.
//
// Conventions for every function here:
//   - Nothing is thrown for a failing system call. A function that can fail
//     returns false and, when `aError` is not null, stores the errno value
//     there, so the caller decides how the failure reaches its own caller.
//     Only std::bad_alloc may escape.
//   - Text is UTF-8 (on Linux: the bytes the system gave, unchanged).
//   - No function keeps state between calls, so any thread may call any of
//     them at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hyfs {

// ---------------------------------------------------------------------------
// Host

// Stores this computer's network host name in `aName`.
bool PlatformHostName(std::string& aName, int* aError = nullptr);

// ---------------------------------------------------------------------------
// Network interfaces

// One entry of the system's interface address list: one address of one
// interface. An interface appears once per address it has, and once more for
// its link layer.
struct TInterfaceAddress {
  enum EFamily {
    None,  // the entry carries no address
    IPv4,
    IPv6,
    Link,   // link-layer entry; HardwareAddress and Ethernet are set
    Other,  // an address of a family this layer does not describe
  };

  std::string Name;       // interface name, e.g. "eth0"
  unsigned Flags = 0;     // the interface's IFF_* bits from <net/if.h>
  bool Loopback = false;  // Flags holds IFF_LOOPBACK
  EFamily Family = None;
  std::string AddressText;               // "192.0.2.7" or "2001:db8::1"; IP only
  std::vector<uint8_t> HardwareAddress;  // link entries only; 0 to 8 bytes
  bool Ethernet = false;                 // link entry of an Ethernet-type interface, whose
                                         // HardwareAddress is then exactly 6 bytes
};

// Replaces the contents of `aOut` with the system's interface address list, in
// the system's order. Entries without an address are kept (Family None), so
// that callers see the list as the system gives it.
bool PlatformInterfaceAddresses(std::vector<TInterfaceAddress>& aOut, int* aError = nullptr);

// ---------------------------------------------------------------------------
// Operating system

// The operating system's product name and the first three numbers of its
// version, as the machine describes itself to users.
struct TOSProduct {
  std::string Name;
  int Major = 0;
  int Minor = 0;
  int Release = 0;
};

// This system's product. On Linux: NAME and VERSION_ID of os-release(5)
// ("/etc/os-release", else "/usr/lib/os-release"). A file without NAME
// names "Linux", as os-release(5) has it; when neither file can be read the
// product is "Linux" 0.0.0. Never fails.
TOSProduct PlatformOSProduct();

// The product that the text of an os-release file describes: NAME unquoted
// and unescaped (empty when absent); VERSION_ID split at "." into up to three
// numbers, each the part's leading decimal digits, missing or non-numeric
// parts 0. Exposed so that tests can drive it with texts of their own.
TOSProduct ParseOSRelease(std::string_view aText);

}  // namespace hyfs
