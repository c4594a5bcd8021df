// What the file service is and where it runs: its version, this computer's
// name, its first IPv4 address and its first Ethernet hardware address.
//
// The Get... functions ask the system on every call and keep no state, so any
// thread may call them at any time, also concurrently. The choice of address
// is made by the Select... functions, which only read the list they are given;
// tests drive them with lists of their own making.
#pragma once

#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "platform/Platform.h"

namespace hyfs {

// "1.7.11.0": major, minor, release and build numbers. The service states
// this version everywhere it states one.
std::string GetProgramVersion();

// This computer's name as its administrator set it.
// Throws EInOutError with the system's reason when the system cannot tell.
std::string GetHostComputerName();

// The name the service describes itself by to the management server; the same
// as GetHostComputerName, and fails the same way.
std::string GetDeviceName();

// Dotted-decimal text of the first IPv4 address of a non-loopback interface in
// the system's order, or "" when there is none.
// Throws EInOutError with the system's reason when the interface list cannot
// be read.
std::string GetLocalIPv4Address();

// The first Ethernet-type interface's hardware address as six upper-case
// hexadecimal pairs joined by ":" ("00:1A:2B:3C:4D:5E"), or "NIC MAC not found"
// when there is none or anything fails on the way. Never throws.
std::string GetMACAddress();

// The address GetLocalIPv4Address answers for `aList`: the first entry that is
// IPv4 and not of a loopback interface. Entries without an address, IPv6 and
// link entries are passed over.
std::string SelectLocalIPv4Address(const std::vector<TInterfaceAddress>& aList);

// The text GetMACAddress answers for `aList`: the first link entry of an
// Ethernet-type interface that holds six bytes, formatted; otherwise
// "NIC MAC not found".
std::string SelectMACAddress(const std::vector<TInterfaceAddress>& aList);

// The source of the interface list, replaceable so that the failure paths of
// the two functions below can be exercised. Same contract as
// PlatformInterfaceAddresses, which the overloads above use.
using TInterfaceLister = bool (*)(std::vector<TInterfaceAddress>& aOut, int* aError);

std::string GetLocalIPv4Address(TInterfaceLister aLister);
std::string GetMACAddress(TInterfaceLister aLister);

}  // namespace hyfs
