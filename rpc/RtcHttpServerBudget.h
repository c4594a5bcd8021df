// The body budget of the HTTP server (rpc/RtcHttpServer.h): the bytes of
// request bodies its connections hold at once, in all and per source. The
// server owns one (in its TServerCore); each connection takes and gives the
// bytes of its own request, from whichever pool thread runs it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "rpc/RtcHttpServer.h"

namespace hyfs::http_server {

// The bytes of request bodies (and what providers hold beyond them) of all
// connections of one server, held to a limit in all and to a quarter of it
// (and a little more: kRtcHttpSourceSlackShare) per source (RtcSourceOf: an
// IPv4 address, an IPv6 /64). The last kRtcHttpBodyReserveShare of the
// limit is kept for small requests, so that large ones, however many, never
// refuse a logon. Any thread may take and give.
class TBodyBudget {
 public:
  explicit TBodyBudget(uint64_t aLimit)
      : FLimit(aLimit),
        FAddressLimit(aLimit / 4 + aLimit / kRtcHttpSourceSlackShare),
        FLargeLimit(aLimit - aLimit / kRtcHttpBodyReserveShare) {}

  enum class TRefusal { None, All, Address };

  // Takes aBytes for aAddress (a source) when they fit under both limits
  // (for a request that is not aSmall, under the limit less the reserve);
  // otherwise takes nothing and answers which limit they would pass.
  TRefusal Take(const std::string& aAddress, uint64_t aBytes, bool aSmall = true) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    uint64_t& mine = FByAddress[aAddress];
    TRefusal refusal = TRefusal::None;
    const uint64_t limit = aSmall ? FLimit : FLargeLimit;
    if (aBytes > limit || FUsed > limit - aBytes) refusal = TRefusal::All;
    if (aBytes > FAddressLimit || mine > FAddressLimit - aBytes) refusal = TRefusal::Address;
    if (refusal != TRefusal::None) {
      if (mine == 0) FByAddress.erase(aAddress);
      return refusal;
    }
    mine += aBytes;
    FUsed += aBytes;
    return refusal;
  }

  void Give(const std::string& aAddress, uint64_t aBytes) EXCLUDES(FLock) {
    TMutexLock guard(FLock);
    auto it = FByAddress.find(aAddress);
    if (it == FByAddress.end()) return;
    const uint64_t given = std::min(aBytes, it->second);
    it->second -= given;
    FUsed -= given;
    if (it->second == 0) FByAddress.erase(it);
  }

 private:
  const uint64_t FLimit;
  const uint64_t FAddressLimit;
  const uint64_t FLargeLimit;
  TMutex FLock;
  uint64_t FUsed GUARDED_BY(FLock) = 0;
  std::unordered_map<std::string, uint64_t> FByAddress GUARDED_BY(FLock);  // no entry: 0
};

}  // namespace hyfs::http_server
