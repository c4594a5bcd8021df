// Refusal of replayed sealed messages (docs/protocol.md, "Replay").
//
// A sealed request carries its sender's clock time and, in a session, a
// sequence number (rpc/RtcSeal.h, TRtcStamp). The receiver refuses a stamp
// more than kRtcMaxClockSkew from its own clock; remembers, for as long as
// their time is acceptable, the nonces of requests that name no session; and
// keeps per session a sliding window of the sequence numbers seen (RFC 4303's
// anti-replay window), so requests on several connections of one session may
// arrive out of order, but none is taken twice.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/Mutex.h"
#include "rpc/RtcSeal.h"

namespace hyfs {

// A stamp too far from the receiver's clock, or a message already taken.
class ERtcReplayError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcReplayError"; }
};

// The receiver cannot remember another nonce now (HTTP 503).
class ERtcBusyError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcBusyError"; }
};

constexpr std::chrono::seconds kRtcMaxClockSkew{300};
// Nonces of session-less requests remembered at once, about 150 bytes each
// (as measured). Only holders of the channel key can add one (the stamp must
// open first); when they are all in use the next session-less request waits
// for the oldest to pass its time (503), so a flood costs a bounded 40 MB.
constexpr size_t kRtcMaxRememberedNonces = 262144;
// Sequence numbers a session's window covers below the highest seen.
constexpr uint64_t kRtcSequenceWindow = 1024;

// RFC 4303's sliding window over 64-bit sequence numbers: a number is new
// when it is above 0, not seen before, and not kRtcSequenceWindow or more
// below the highest seen. Not thread-safe: its owner locks.
class TRtcSequenceWindow {
 public:
  bool IsNew(uint64_t aSequence) const;
  // Marks aSequence seen; false, changing nothing, when it is not new.
  bool Accept(uint64_t aSequence);

 private:
  static constexpr size_t kWords = kRtcSequenceWindow / 64;
  uint64_t FHighest = 0;
  // Bit i (word i / 64, bit i % 64): FHighest - i was seen.
  std::array<uint64_t, kWords> FSeen{};
};

// The clock check and the nonces of session-less requests. Thread-safe.
class TRtcReplayGuard {
 public:
  // Milliseconds since 1970-01-01 UTC; the system clock when not given.
  using WallClock = std::function<int64_t()>;

  explicit TRtcReplayGuard(WallClock aClock = nullptr, size_t aMaxNonces = kRtcMaxRememberedNonces);
  TRtcReplayGuard(const TRtcReplayGuard&) = delete;
  TRtcReplayGuard& operator=(const TRtcReplayGuard&) = delete;

  int64_t Now() const;
  // Throws ERtcReplayError when aTime is more than kRtcMaxClockSkew from Now().
  void CheckTime(int64_t aTime) const;
  // Whether aNonce (of a request stamped aTime) has been taken.
  bool Seen(const TRtcNonce& aNonce) const;
  // Takes the nonce of a session-less request stamped aTime: throws
  // ERtcReplayError when it was taken before, ERtcBusyError when no more can
  // be remembered now.
  void AcceptNonce(const TRtcNonce& aNonce, int64_t aTime);
  size_t RememberedNonces() const;

 private:
  using TKey = std::string;  // the nonce's 12 bytes
  // Forgets the nonces whose time can no longer pass.
  void ForgetExpired(int64_t aNow) REQUIRES(FLock);

  const WallClock FClock;
  const size_t FMaxNonces;
  mutable TMutex FLock;
  std::unordered_set<TKey> FNonces GUARDED_BY(FLock);
  // (time after which the nonce can no longer pass, nonce), earliest on top.
  std::priority_queue<std::pair<int64_t, TKey>, std::vector<std::pair<int64_t, TKey>>, std::greater<>> FExpiry
      GUARDED_BY(FLock);
};

}  // namespace hyfs
