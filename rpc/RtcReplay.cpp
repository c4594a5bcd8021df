#include "rpc/RtcReplay.h"

namespace hyfs {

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
    : FClock(std::move(aClock)), FMaxNonces(aMaxNonces) {}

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
  const std::string amount = std::to_string(offMs / 1000) + " s";
  throw ERtcReplayError("The sender's clock is " + amount + (behind ? " behind" : " ahead of") +
                        " the service's; messages more than " + std::to_string(kRtcMaxClockSkew.count()) +
                        " s off are refused (set the clocks right)");
}

void TRtcReplayGuard::ForgetExpired(int64_t aNow) {
  while (!FExpiry.empty() && FExpiry.top().first < aNow) {
    FNonces.erase(FExpiry.top().second);
    FExpiry.pop();
  }
}

bool TRtcReplayGuard::Seen(const TRtcNonce& aNonce) const {
  TMutexLock guard(FLock);
  return FNonces.count(Key(aNonce)) != 0;
}

void TRtcReplayGuard::AcceptNonce(const TRtcNonce& aNonce, int64_t aTime) {
  const int64_t now = Now();
  TMutexLock guard(FLock);
  ForgetExpired(now);
  std::string key = Key(aNonce);
  if (FNonces.count(key) != 0) throw ERtcReplayError("This message was taken before (a replay)");
  if (FNonces.size() >= FMaxNonces) {
    throw ERtcBusyError("The service is busy: too many messages without a session in the last " +
                        std::to_string(kRtcMaxClockSkew.count()) + " s; try again later");
  }
  // The stamp passes the clock check until the receiver's clock is past it
  // by the allowed skew; after that the nonce need not be remembered.
  FNonces.insert(key);
  FExpiry.emplace(aTime + kSkewMs, std::move(key));
}

size_t TRtcReplayGuard::RememberedNonces() const {
  TMutexLock guard(FLock);
  return FNonces.size();
}

}  // namespace hyfs
