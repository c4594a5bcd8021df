/*
 * Checks the host-information functions in layers. The pure selectors SelectMACAddress and
 * SelectLocalIPv4Address get hand-built TInterfaceAddress lists. The Get functions get stub
 * listers that fail, throw or return a fixed list. On the running machine, the real
 * PlatformInterfaceAddresses output is compared with the selectors, gethostname and sysfs. The
 * helpers near the top fill in only the fields the selectors look at, so each case table reads as
 * an interface listing in order. Machine tests accept either a found value or the fallback, since
 * a machine may have no Ethernet interface or no IPv4 address.
 */
#include "settings/HostInfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hyfs {
namespace {

using TList = std::vector<TInterfaceAddress>;

// Only the name is set; Family and the address fields keep their TInterfaceAddress defaults, so
// the selectors must pass over such entries.
TInterfaceAddress NoAddress(const char* aName) {
  TInterfaceAddress entry;
  entry.Name = aName;
  return entry;
}

// Flags is set to agree with Loopback (IFF_LOOPBACK only on loopback entries), the same pairing
// PlatformInterfaceAddressesTest demands of real entries.
TInterfaceAddress IP(const char* aName, TInterfaceAddress::EFamily aFamily, const char* aText, bool aLoopback = false) {
  TInterfaceAddress entry;
  entry.Name = aName;
  entry.Family = aFamily;
  entry.AddressText = aText;
  entry.Loopback = aLoopback;
  entry.Flags = aLoopback ? IFF_LOOPBACK | IFF_UP : IFF_UP | IFF_BROADCAST;
  return entry;
}

TInterfaceAddress V4(const char* aName, const char* aText, bool aLoopback = false) {
  return IP(aName, TInterfaceAddress::IPv4, aText, aLoopback);
}

TInterfaceAddress V6(const char* aName, const char* aText, bool aLoopback = false) {
  return IP(aName, TInterfaceAddress::IPv6, aText, aLoopback);
}

// Link entries carry bytes rather than text, and the bytes may be of any length, even none, so
// cases can give malformed addresses. aEthernet marks the only kind of entry SelectMACAddress
// reports.
TInterfaceAddress LinkEntry(const char* aName, std::vector<uint8_t> aBytes, bool aEthernet, bool aLoopback = false) {
  TInterfaceAddress entry;
  entry.Name = aName;
  entry.Family = TInterfaceAddress::Link;
  entry.HardwareAddress = std::move(aBytes);
  entry.Ethernet = aEthernet;
  entry.Loopback = aLoopback;
  return entry;
}

// The link entry Linux gives the loopback interface: six zero bytes, not
// Ethernet-type.
TInterfaceAddress LoopbackLink() { return LinkEntry("lo", {0, 0, 0, 0, 0, 0}, false, true); }

// kMacA is written in decimal, so the expected text also checks the conversion: 26 prints as "1A"
// and 94 as "5E", giving "00:1A:2B:3C:4D:5E". kMacB differs from its first byte on, so the "first
// of two" case shows which entry won.
const std::vector<uint8_t> kMacA = {0, 26, 43, 60, 77, 94};
const std::vector<uint8_t> kMacB = {0x0A, 0xBC, 0xDE, 0xF0, 0x01, 0xFF};

// A case gives the MAC text only for an Ethernet link entry of exactly six bytes; the first such
// entry in list order wins. Every other list yields "NIC MAC not found". Bytes print as two
// upper-case hex digits joined by colons.
TEST(SelectMACAddressTest, Cases) {
  static const struct {
    const char* what;
    TList list;
    const char* expected;
  } kCases[] = {
      {"empty list", {}, "NIC MAC not found"},
      {"IP entries only",
       {V4("lo", "127.0.0.1", true), V4("eth0", "192.0.2.7"), V6("eth0", "2001:db8::7")},
       "NIC MAC not found"},
      {"loopback link entry only", {LoopbackLink()}, "NIC MAC not found"},
      {"non-Ethernet link entries only",
       {LoopbackLink(), LinkEntry("tun0", {}, false), LinkEntry("ib0", kMacA, false)},
       "NIC MAC not found"},
      {"entries without an address before the Ethernet entry",
       {NoAddress("eth0"), NoAddress("wlan0"), LinkEntry("eth0", kMacA, true)},
       "00:1A:2B:3C:4D:5E"},
      {"non-Ethernet link entry before the Ethernet one",
       {LoopbackLink(), V4("lo", "127.0.0.1", true), LinkEntry("eth0", kMacA, true)},
       "00:1A:2B:3C:4D:5E"},
      {"first of two Ethernet entries",
       {LinkEntry("eth1", kMacB, true), LinkEntry("eth0", kMacA, true)},
       "0A:BC:DE:F0:01:FF"},
      {"Ethernet entry without six bytes is passed over",
       {LinkEntry("eth0", {1, 2, 3}, true), LinkEntry("eth1", kMacA, true)},
       "00:1A:2B:3C:4D:5E"},
      {"upper-case digits and leading zeros",
       {LinkEntry("eth0", {0xFF, 0xAB, 0x0C, 0x09, 0x10, 0xE0}, true)},
       "FF:AB:0C:09:10:E0"},
  };
  // The description is streamed into the failure message so a failing row can be told apart inside
  // the loop.
  for (const auto& c : kCases) {
    EXPECT_EQ(SelectMACAddress(c.list), c.expected) << c.what;
  }
}

TEST(SelectLocalIPv4AddressTest, Cases) {
  static const struct {
    const char* what;
    TList list;
    const char* expected;
  } kCases[] = {
      {"empty list", {}, ""},
      {"loopback and IPv6 only",
       {LoopbackLink(), V4("lo", "127.0.0.1", true), V6("lo", "::1", true), V6("eth0", "2001:db8::7"),
        V6("eth0", "fe80::1")},
       ""},
      {"first of several IPv4 in list order",
       {V4("eth1", "198.51.100.9"), V4("eth0", "192.0.2.7"), V4("wlan0", "203.0.113.5")},
       "198.51.100.9"},
      {"loopback IPv4 first, then a real one", {V4("lo", "127.0.0.1", true), V4("eth0", "192.0.2.7")}, "192.0.2.7"},
      {"loopback is told by its flag, not by its address",
       {V4("lo", "10.1.1.1", true), V4("eth0", "127.0.0.2")},
       "127.0.0.2"},
      {"entries without an address, link and IPv6 entries before the IPv4 one",
       {NoAddress("eth0"), LinkEntry("eth0", kMacA, true), V6("eth0", "2001:db8::7"), V4("eth0", "192.0.2.7")},
       "192.0.2.7"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SelectLocalIPv4Address(c.list), c.expected) << c.what;
  }
}

bool FailingLister(TList& aOut, int* aError) {
  aOut.push_back(V4("eth0", "192.0.2.7"));  // must not be used after a failure
  if (aError != nullptr) *aError = EMFILE;
  return false;
}

// Lets the tests check that an exception from the lister is handled as well as a false return.
bool ThrowingLister(TList&, int*) { throw std::bad_alloc(); }

bool FixedLister(TList& aOut, int*) {
  aOut = {LoopbackLink(), V4("lo", "127.0.0.1", true), LinkEntry("eth0", kMacA, true), V4("eth0", "192.0.2.7")};
  return true;
}

// Getting the MAC address is lenient: a failed listing and a throwing one both give the fallback
// text instead of an error.
TEST(HostInfoFailureTest, MACAddressFallsBackWhenListingFails) {
  EXPECT_EQ(GetMACAddress(&FailingLister), "NIC MAC not found");
  EXPECT_EQ(GetMACAddress(&ThrowingLister), "NIC MAC not found");
}

// Getting the IPv4 address is strict: a failed listing must raise EInOutError whose message
// contains the strerror text of the errno the lister reported, here EMFILE. FAIL() after the call
// catches the case where nothing is thrown.
TEST(HostInfoFailureTest, LocalIPv4AddressReportsTheSystemsReason) {
  try {
    GetLocalIPv4Address(&FailingLister);
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.ClassName(), "EInOutError");
    EXPECT_NE(e.Message().find(std::strerror(EMFILE)), std::string::npos) << e.Message();
  }
}

// FixedLister puts loopback entries ahead of eth0, so the expected answers show the lister's list
// goes through the same selection rules.
TEST(HostInfoFailureTest, ListerResultReachesTheSelection) {
  EXPECT_EQ(GetMACAddress(&FixedLister), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(GetLocalIPv4Address(&FixedLister), "192.0.2.7");
}

// --- On this machine ---------------------------------------------------------

bool IsDottedQuad(const std::string& aText) {
  // The regex demands four dot-separated groups of one to three digits, and inet_pton then rejects
  // groups above 255 such as 256; both must hold.
  static const std::regex kPattern(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  in_addr parsed{};
  return std::regex_match(aText, kPattern) && inet_pton(AF_INET, aText.c_str(), &parsed) == 1;
}

std::string SystemHostName() {
  // gethostname need not terminate a truncated name, so the buffer starts zeroed and one byte less
  // than its size is passed, keeping a final NUL.
  char name[300] = {};
  EXPECT_EQ(gethostname(name, sizeof(name) - 1), 0) << std::strerror(errno);
  return name;
}

TEST(HostInfoMachineTest, ProgramVersion) { EXPECT_EQ(GetProgramVersion(), "1.7.11.0"); }

// The emptiness check keeps the test from passing when both sides come back empty.
TEST(HostInfoMachineTest, HostAndDeviceNameAreTheSystemsHostName) {
  const std::string expected = SystemHostName();
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(GetHostComputerName(), expected);
  EXPECT_EQ(GetDeviceName(), expected);
}

TEST(HostInfoMachineTest, MACAddressIsWellFormed) {
  // Only upper-case hex digits match, so lower-case output would fail as well as a wrong layout.
  static const std::regex kPattern("^([0-9A-F]{2}:){5}[0-9A-F]{2}$");
  const std::string mac = GetMACAddress();
  EXPECT_TRUE(mac == "NIC MAC not found" || std::regex_match(mac, kPattern)) << mac;
}

TEST(HostInfoMachineTest, LocalIPv4AddressIsEmptyOrADottedQuad) {
  const std::string address = GetLocalIPv4Address();
  EXPECT_TRUE(address.empty() || IsDottedQuad(address)) << address;
}

// The Get functions do their own listing, so this compares two separate reads of the interfaces
// through the same selection rules.
TEST(HostInfoMachineTest, AnswersMatchTheInterfaceList) {
  TList list;
  ASSERT_TRUE(PlatformInterfaceAddresses(list));
  EXPECT_EQ(GetMACAddress(), SelectMACAddress(list));
  EXPECT_EQ(GetLocalIPv4Address(), SelectLocalIPv4Address(list));
}

// Checks, for every real entry, the invariants the selectors rely on. Each entry needs a name, and
// Loopback must match IFF_LOOPBACK in Flags. IPv4 and IPv6 text must parse, and link entries carry
// no text and six bytes when Ethernet. Entries of any other family hold no address data. Ethernet
// may be set only on link entries.
TEST(PlatformInterfaceAddressesTest, EntriesAreConsistent) {
  TList list;
  int error = 0;
  ASSERT_TRUE(PlatformInterfaceAddresses(list, &error)) << std::strerror(error);
  ASSERT_FALSE(list.empty());
  for (const TInterfaceAddress& entry : list) {
    SCOPED_TRACE(entry.Name);
    EXPECT_FALSE(entry.Name.empty());
    EXPECT_EQ(entry.Loopback, (entry.Flags & IFF_LOOPBACK) != 0);
    switch (entry.Family) {
      case TInterfaceAddress::IPv4:
        EXPECT_TRUE(IsDottedQuad(entry.AddressText)) << entry.AddressText;
        break;
      case TInterfaceAddress::IPv6: {
        in6_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET6, entry.AddressText.c_str(), &parsed), 1) << entry.AddressText;
        break;
      }
      case TInterfaceAddress::Link:
        EXPECT_TRUE(entry.AddressText.empty());
        if (entry.Ethernet) {
          EXPECT_EQ(entry.HardwareAddress.size(), 6u);
        }
        break;
      default:
        EXPECT_TRUE(entry.AddressText.empty());
        EXPECT_TRUE(entry.HardwareAddress.empty());
        EXPECT_FALSE(entry.Ethernet);
        break;
    }
    if (entry.Family != TInterfaceAddress::Link) {
      EXPECT_FALSE(entry.Ethernet);
    }
  }
}

// Every network namespace has a loopback interface, and Linux lists a link
// entry for it whose type is loopback, not Ethernet.
TEST(PlatformInterfaceAddressesTest, LoopbackLinkIsNotEthernet) {
  TList list;
  ASSERT_TRUE(PlatformInterfaceAddresses(list));
  // seen keeps a listing without any loopback link entry from passing with no check made.
  bool seen = false;
  for (const TInterfaceAddress& entry : list) {
    if (entry.Family != TInterfaceAddress::Link || !entry.Loopback) continue;
    seen = true;
    EXPECT_FALSE(entry.Ethernet) << entry.Name;
  }
  EXPECT_TRUE(seen);
}

// Gives an empty string when the file cannot be opened or is empty; each sysfs attribute read here
// holds one value on its first line.
std::string ReadFirstLine(const std::filesystem::path& aPath) {
  std::ifstream in(aPath);
  std::string line;
  std::getline(in, line);
  return line;
}

// Cross-checks the link entries against the kernel's own account in sysfs:
// Ethernet-type exactly where the device type is ARPHRD_ETHER (1) with a
// six-byte address, and the same bytes.
TEST(PlatformInterfaceAddressesTest, LinkEntriesAgreeWithSysfs) {
  const std::filesystem::path root = "/sys/class/net";
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no " << root;
  TList list;
  ASSERT_TRUE(PlatformInterfaceAddresses(list));
  int checked = 0;
  for (const TInterfaceAddress& entry : list) {
    if (entry.Family != TInterfaceAddress::Link) continue;
    const std::filesystem::path device = root / entry.Name;
    if (!std::filesystem::exists(device)) continue;  // left between the two reads
    SCOPED_TRACE(entry.Name);
    const std::string type = ReadFirstLine(device / "type");
    const std::string address = ReadFirstLine(device / "address");
    // sysfs prints a six-byte address as 17 characters, two hex digits per byte plus five colons,
    // so the length check stands for six bytes.
    EXPECT_EQ(entry.Ethernet, type == "1" && address.size() == 17);
    std::string text;
    // Rebuilds the kernel's lower-case, colon-separated form from the entry's bytes. Eight bytes
    // print as 8 × 3 − 1 = 23 characters, hence the cut to 23 below.
    for (uint8_t byte : entry.HardwareAddress) {
      char pair[4];
      // Each pair needs at most three characters plus the NUL, so four suffice; only the first
      // byte goes without a leading colon.
      std::snprintf(pair, sizeof(pair), text.empty() ? "%02x" : ":%02x", byte);
      text += pair;
    }
    // Link entries hold at most 8 bytes; longer addresses are cut there.
    EXPECT_EQ(text, address.size() > 23 ? address.substr(0, 23) : address);
    ++checked;
  }
  // At least one link entry must have been compared, so a listing without link entries cannot pass
  // silently.
  EXPECT_GT(checked, 0);
}

// The functions keep no state, so concurrent callers get what one caller gets.
TEST(HostInfoMachineTest, ConcurrentCallersAgree) {
  const std::string name = GetHostComputerName();
  const std::string mac = GetMACAddress();
  const std::string address = GetLocalIPv4Address();
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread and read only after join, so no
  // locking is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Everything is captured by reference except t, which is copied so each thread keeps its own
    // index.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (GetHostComputerName() != name || GetDeviceName() != name || GetMACAddress() != mac ||
            GetLocalIPv4Address() != address || GetProgramVersion() != "1.7.11.0") {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace hyfs
