#include "rpc/RtcReplay.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <limits>

namespace hyfs {

std::string RtcSourceOf(std::string_view aPeerAddress) {
  const std::string text(aPeerAddress.substr(0, aPeerAddress.find('%')));
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return "4" + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const char* bytes = reinterpret_cast<const char*>(v6.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return "4" + std::string(bytes + 12, 4);
    return "6" + std::string(bytes, 8);
  }
  return "?" + std::string(aPeerAddress);
}

// ---- TRtcSequenceWindow ----

bool TRtcSequenceWindow::IsNew(uint64_t aSequence) const {
  if (aSequence == 0) return false;
  if (aSequence > FHighest) return true;
  const uint64_t age = FHighest - aSequence;
  if (age >= kRtcSequenceWindow) return false;
  return (FSeen[age / 64] >> (age % 64) & 1) == 0;
}

bool TRtcSequenceWindow::Accept(uint64_t aSequence) {
  if (!IsNew(aSequence)) return false;
  if (aSequence > FHighest) {
    const uint64_t shift = aSequence - FHighest;
    if (shift >= kRtcSequenceWindow) {
      FSeen.fill(0);
    } else {
      // Age everything by `shift`: bit i moves to bit i + shift.
      const size_t words = static_cast<size_t>(shift / 64);
      const unsigned bits = static_cast<unsigned>(shift % 64);
      for (size_t i = kWords; i-- > 0;) {
        uint64_t value = 0;
        if (i >= words) {
          value = FSeen[i - words] << bits;
          if (bits != 0 && i > words) value |= FSeen[i - words - 1] >> (64 - bits);
        }
        FSeen[i] = value;
      }
    }
    FHighest = aSequence;
  }
  const uint64_t age = FHighest - aSequence;
  FSeen[age / 64] |= uint64_t{1} << (age % 64);
  return true;
}

// ---- TRtcReplayGuard ----

namespace {

constexpr int64_t kSkewMs = std::chrono::duration_cast<std::chrono::milliseconds>(kRtcMaxClockSkew).count();

std::string Key(const TRtcNonce& aNonce) { return std::string(aNonce.begin(), aNonce.end()); }

}  // namespace

TRtcReplayGuard::TRtcReplayGuard(WallClock aClock, size_t aMaxNonces)
    : FClock(std::move(aClock)),
      FMaxNonces(aMaxNonces),
      FMaxPerSource(std::max<size_t>(1, aMaxNonces / kRtcNonceShares)),
      FStarted(Now()) {}

int64_t TRtcReplayGuard::Now() const {
  if (FClock) return FClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TRtcReplayGuard::CheckTime(int64_t aTime) const {
  const int64_t now = Now();
  if (aTime >= now - kSkewMs && aTime <= now + kSkewMs) return;
  const bool behind = aTime < now;
  // Unsigned, so that a stamp at either end of the range cannot overflow.
  const uint64_t offMs = behind ? static_cast<uint64_t>(now) - static_cast<uint64_t>(aTime)
                                : static_cast<uint64_t>(aTime) - static_cast<uint64_t>(now);
  // Rounded up: a stamp refused for being 300.4 s off reads 301 s, never the
  // 300 s that pass.
  const std::string amount = std::to_string(offMs / 1000 + (offMs % 1000 != 0 ? 1 : 0)) + " s";
  throw ERtcReplayError("The sender's clock is " + amount + (behind ? " behind" : " ahead of") +
                        " the service's; messages more than " + std::to_string(kRtcMaxClockSkew.count()) +
                        " s off are refused (set the clocks right)");
}

void TRtcReplayGuard::CheckSessionless(int64_t aTime) const {
  // The nonces taken before the start are not remembered: such a stamp may
  // have been taken already.
  if (aTime < FStarted) {
    throw ERtcReplayError(
        "This message is stamped before the service started (a replay, or a clock behind the "
        "service's)");
  }
}

void TRtcReplayGuard::ForgetExpired(int64_t aNow) {
  while (!FExpiry.empty() && FExpiry.top().Time < aNow) {
    const TExpiry& oldest = FExpiry.top();
    FNonces.erase(oldest.Nonce);
    if (--oldest.Source->second == 0) FPerSource.erase(FPerSource.find(oldest.Source->first));
    FExpiry.pop();
  }
}

bool TRtcReplayGuard::Seen(const TRtcNonce& aNonce) const {
  TMutexLock guard(FLock);
  return FNonces.count(Key(aNonce)) != 0;
}

void TRtcReplayGuard::AcceptNonce(const TRtcNonce& aNonce, int64_t aTime, const std::string& aSource) {
  CheckSessionless(aTime);
  const int64_t now = Now();
  TMutexLock guard(FLock);
  ForgetExpired(now);
  std::string key = Key(aNonce);
  if (FNonces.count(key) != 0) throw ERtcReplayError("This message was taken before (a replay)");
  const std::string window = std::to_string(kRtcMaxClockSkew.count()) + " s";
  if (FNonces.size() >= FMaxNonces) {
    throw ERtcBusyError("The service is busy: too many messages without a session in the last " + window +
                        "; try again later");
  }
  TPerSource::value_type& held = *FPerSource.try_emplace(aSource, 0).first;
  if (held.second >= FMaxPerSource) {
    throw ERtcBusyError("The service is busy: too many messages without a session from this address in the last " +
                        window + "; try again later");
  }
  // The stamp passes the clock check until the receiver's clock is past it
  // by the allowed skew; after that the nonce need not be remembered.
  const int64_t until = aTime > std::numeric_limits<int64_t>::max() - kSkewMs ? std::numeric_limits<int64_t>::max()
                                                                              : aTime + kSkewMs;
  FNonces.insert(key);
  FExpiry.push(TExpiry{until, std::move(key), &held});
  ++held.second;
}

size_t TRtcReplayGuard::RememberedNonces() const {
  TMutexLock guard(FLock);
  return FNonces.size();
}

// ---- TRtcLogonDelay ----

TRtcLogonDelay::TRtcLogonDelay(Clock aClock, size_t aMaxSources)
    : FClock(std::move(aClock)), FMaxSources(std::max<size_t>(1, aMaxSources)) {}

std::chrono::steady_clock::time_point TRtcLogonDelay::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point TRtcLogonDelay::DelayEnd(const TEntry& aEntry) {
  if (aEntry.Failures < kFreeFailures) return aEntry.Last;
  // 1 s, 2 s, 4 s ... from the kFreeFailures-th failure on; 2^6 s is past
  // the most.
  const int doublings = std::min(aEntry.Failures - kFreeFailures, 6);
  const auto delay = std::min<std::chrono::steady_clock::duration>(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
  return aEntry.Last + delay;
}

TRtcLogonDelay::TEntry& TRtcLogonDelay::Entry(const std::string& aSource, std::chrono::steady_clock::time_point aNow) {
  auto it = FSources.find(aSource);
  if (it != FSources.end()) {
    if (Forgotten(it->second, aNow)) it->second = TEntry();
    return it->second;
  }
  if (FSources.size() >= FMaxSources) {
    std::erase_if(FSources, [&](const auto& aEntry) { return Forgotten(aEntry.second, aNow); });
  }
  if (FSources.size() >= FMaxSources) {
    // The one that failed longest ago, and is not being checked; when every
    // one is, the table grows past its bound by the logons being checked.
    auto oldest = FSources.end();
    for (auto at = FSources.begin(); at != FSources.end(); ++at) {
      if (at->second.Checking == 0 && (oldest == FSources.end() || at->second.Last < oldest->second.Last)) oldest = at;
    }
    if (oldest != FSources.end()) FSources.erase(oldest);
  }
  return FSources.emplace(aSource, TEntry()).first->second;
}

bool TRtcLogonDelay::Begin(const std::string& aSource) {
  const auto now = Now();
  TMutexLock guard(FLock);
  TEntry& entry = Entry(aSource, now);
  if (entry.Failures >= kFreeFailures && (now < DelayEnd(entry) || entry.Checking > 0)) return false;
  ++entry.Checking;
  return true;
}

void TRtcLogonDelay::End(const std::string& aSource, bool aSucceeded) {
  const auto now = Now();
  TMutexLock guard(FLock);
  if (aSucceeded) {
    auto it = FSources.find(aSource);
    if (it == FSources.end()) return;
    if (it->second.Checking > 0) --it->second.Checking;
    it->second.Failures = 0;
    if (it->second.Checking == 0) FSources.erase(it);
    return;
  }
  TEntry& entry = Entry(aSource, now);
  if (entry.Checking > 0) --entry.Checking;
  entry.Failures = std::min(entry.Failures + 1, kFreeFailures + 64);
  entry.Last = now;
}

std::chrono::milliseconds TRtcLogonDelay::Remaining(const std::string& aSource) const {
  const auto now = Now();
  TMutexLock guard(FLock);
  const auto it = FSources.find(aSource);
  if (it == FSources.end() || Forgotten(it->second, now)) return std::chrono::milliseconds(0);
  const auto end = DelayEnd(it->second);
  if (end <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(end - now);
}

size_t TRtcLogonDelay::Sources() const {
  TMutexLock guard(FLock);
  return FSources.size();
}

}  // namespace hyfs
