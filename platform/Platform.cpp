#include "platform/Platform.h"

#if !defined(__linux__)
#error "hyfs_platform has a Linux backend only"
#endif

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace hyfs {

namespace {

void SetError(int* aError, int aValue) {
  if (aError != nullptr) *aError = aValue;
}

struct TIfAddrsDeleter {
  void operator()(ifaddrs* aList) const { freeifaddrs(aList); }
};

// Numeric text of an IPv4 or IPv6 socket address; empty if the system cannot
// render it, which leaves the entry without a usable address text.
std::string AddressText(int aFamily, const void* aAddress) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(aFamily, aAddress, text, sizeof(text)) == nullptr) return {};
  return text;
}

TInterfaceAddress Describe(const ifaddrs& aEntry) {
  TInterfaceAddress result;
  if (aEntry.ifa_name != nullptr) result.Name = aEntry.ifa_name;
  result.Flags = aEntry.ifa_flags;
  result.Loopback = (aEntry.ifa_flags & IFF_LOOPBACK) != 0;
  const sockaddr* address = aEntry.ifa_addr;
  if (address == nullptr) return result;

  switch (address->sa_family) {
    case AF_INET: {
      result.Family = TInterfaceAddress::IPv4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      result.AddressText = AddressText(AF_INET, &in->sin_addr);
      break;
    }
    case AF_INET6: {
      result.Family = TInterfaceAddress::IPv6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
      result.AddressText = AddressText(AF_INET6, &in6->sin6_addr);
      break;
    }
    case AF_PACKET: {
      result.Family = TInterfaceAddress::Link;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(address);
      // sll_halen is the system's claim; never read past the field's size.
      size_t length = ll->sll_halen;
      if (length > sizeof(ll->sll_addr)) length = sizeof(ll->sll_addr);
      result.HardwareAddress.assign(ll->sll_addr, ll->sll_addr + length);
      // Wireless interfaces also report ARPHRD_ETHER on Linux: they carry
      // Ethernet framing, like the interfaces other systems call Ethernet-type.
      result.Ethernet = ll->sll_hatype == ARPHRD_ETHER && ll->sll_halen == 6;
      break;
    }
    default:
      result.Family = TInterfaceAddress::Other;
      break;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host

bool PlatformHostName(std::string& aName, int* aError) {
  // POSIX caps host names at 255 bytes; the spare byte keeps the text
  // terminated even where a system truncates silently.
  char name[257] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    SetError(aError, errno);
    return false;
  }
  aName = name;
  return true;
}

// ---------------------------------------------------------------------------
// Network interfaces

bool PlatformInterfaceAddresses(std::vector<TInterfaceAddress>& aOut, int* aError) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    SetError(aError, errno);
    return false;
  }
  // Owned from here, so the list is released on every path, also when an
  // allocation below throws.
  std::unique_ptr<ifaddrs, TIfAddrsDeleter> list(raw);

  std::vector<TInterfaceAddress> result;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    result.push_back(Describe(*entry));
  }
  aOut = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------
// Operating system

namespace {

std::string_view TrimBlanks(std::string_view aText) {
  const size_t first = aText.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = aText.find_last_not_of(" \t\r");
  return aText.substr(first, last - first + 1);
}

// os-release values follow shell quoting: double quotes with backslash
// escapes, or single quotes taken literally.
std::string Unquote(std::string_view aValue) {
  if (aValue.size() >= 2 && aValue.front() == '\'' && aValue.back() == '\'')
    return std::string(aValue.substr(1, aValue.size() - 2));
  if (aValue.size() < 2 || aValue.front() != '"' || aValue.back() != '"') return std::string(aValue);
  aValue = aValue.substr(1, aValue.size() - 2);
  std::string result;
  for (size_t i = 0; i < aValue.size(); ++i) {
    if (aValue[i] == '\\' && i + 1 < aValue.size()) ++i;
    result += aValue[i];
  }
  return result;
}

// The part's leading decimal digits; 0 when there are none or too many.
int LeadingNumber(std::string_view aPart) {
  int value = 0;
  const auto result = std::from_chars(aPart.data(), aPart.data() + aPart.size(), value);
  return result.ec == std::errc() && value >= 0 ? value : 0;
}

bool ReadSmallFile(const char* aPath, std::string& aText) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return false;
  // os-release files are a few hundred bytes; the cap keeps a strange file
  // from costing more.
  char buffer[16384];
  in.read(buffer, sizeof(buffer));
  aText.assign(buffer, static_cast<size_t>(in.gcount()));
  return !in.bad();
}

}  // namespace

TOSProduct ParseOSRelease(std::string_view aText) {
  TOSProduct product;
  std::string version;
  while (!aText.empty()) {
    const size_t end = aText.find('\n');
    const std::string_view line = TrimBlanks(aText.substr(0, end));
    aText.remove_prefix(end == std::string_view::npos ? aText.size() : end + 1);
    const size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    const std::string_view value = TrimBlanks(line.substr(equals + 1));
    if (key == "NAME") product.Name = Unquote(value);
    else if (key == "VERSION_ID") version = Unquote(value);
  }
  int* const numbers[] = {&product.Major, &product.Minor, &product.Release};
  std::string_view rest = version;
  for (int* number : numbers) {
    if (rest.empty()) break;
    const size_t dot = rest.find('.');
    *number = LeadingNumber(rest.substr(0, dot));
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  }
  return product;
}

TOSProduct PlatformOSProduct() {
  std::string text;
  TOSProduct product;
  if (ReadSmallFile("/etc/os-release", text) || ReadSmallFile("/usr/lib/os-release", text))
    product = ParseOSRelease(text);
  if (product.Name.empty()) product.Name = "Linux";
  return product;
}

}  // namespace hyfs
