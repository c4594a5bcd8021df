/*
 * Reports the build's version and the host's name, and picks this machine's first non-loopback
 * IPv4 address and first six-byte Ethernet address from the platform's interface list. Each Get
 * call asks the system anew, and the Select functions make the choice by only reading the list
 * they are given. An unreadable list makes the IPv4 lookup throw, while the hardware-address
 * lookup turns every failure into the fixed not-found text.
 */
#include "settings/HostInfo.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "base/SystemError.h"

#ifndef HYFS_VERSION
#error "HYFS_VERSION must be defined by the build (the project version)"
#endif

namespace hyfs {

namespace {

constexpr char kMACNotFound[] = "NIC MAC not found";

}  // namespace

std::string GetProgramVersion() { return HYFS_VERSION; }

std::string GetHostComputerName() {
  std::string name;
  int error = 0;
  if (!PlatformHostName(name, &error)) {
    throw EInOutError("Cannot read the computer name: " + SystemReason(error));
  }
  return name;
}

std::string GetDeviceName() { return GetHostComputerName(); }

std::string SelectLocalIPv4Address(const std::vector<TInterfaceAddress>& aList) {
  for (const TInterfaceAddress& entry : aList) {
    // The first match in the lister's order wins, and later addresses are never looked at.
    if (entry.Family == TInterfaceAddress::IPv4 && !entry.Loopback) return entry.AddressText;
  }
  return {};
}

std::string SelectMACAddress(const std::vector<TInterfaceAddress>& aList) {
  for (const TInterfaceAddress& entry : aList) {
    if (entry.Family != TInterfaceAddress::Link || !entry.Ethernet) continue;
    // An Ethernet address is six bytes; anything else is not one we can state.
    if (entry.HardwareAddress.size() != 6) continue;
    const std::vector<uint8_t>& b = entry.HardwareAddress;
    // Six pairs of two digits and five colons make 17 characters, plus the terminating null, so
    // the buffer holds 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
  }
  return kMACNotFound;
}

std::string GetLocalIPv4Address(TInterfaceLister aLister) {
  std::vector<TInterfaceAddress> list;
  int error = 0;
  if (!aLister(list, &error)) {
    throw EInOutError("Cannot read the network interface list: " + SystemReason(error));
  }
  return SelectLocalIPv4Address(list);
}

std::string GetLocalIPv4Address() { return GetLocalIPv4Address(&PlatformInterfaceAddresses); }

std::string GetMACAddress(TInterfaceLister aLister) {
  // The service must still log on without a hardware address, so no failure
  // may escape: every one gives the fixed text.
  try {
    std::vector<TInterfaceAddress> list;
    // No reason is wanted here, so the lister gets no error slot, and a false answer gives the
    // same fixed text as a throw.
    if (!aLister(list, nullptr)) return kMACNotFound;
    return SelectMACAddress(list);
  } catch (...) {
    return kMACNotFound;
  }
}

std::string GetMACAddress() { return GetMACAddress(&PlatformInterfaceAddresses); }

}  // namespace hyfs
