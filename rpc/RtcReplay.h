// Refusal of replayed sealed messages (docs/protocol.md, "Replay"), and the
// bounds on what one source address may make the receiver remember.
//
// A sealed request carries its sender's clock time and, in a session, a
// sequence number (rpc/RtcSeal.h, TRtcStamp). The receiver refuses a stamp
// more than kRtcMaxClockSkew from its own clock; remembers, for as long as
// their time is acceptable, the nonces of requests that name no session (at
// most a sixteenth of them from one source address), and refuses those
// stamped before it started, since it remembers nothing from before; and
// keeps per session a sliding window of the sequence numbers seen (RFC 4303's
// anti-replay window), so requests on several connections of one session may
// arrive out of order, but none is taken twice.
//
// TRtcLogonDelay slows the guessing of passwords: failed logons from a source
// address earn it a delay in which its logons are refused unchecked.
//
// TRtcNonceJournal keeps the nonces of the logons that made a session in a
// file, so that a restart does not make such a logon acceptable again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/FileDescriptor.h"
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
// Nonces of session-less requests remembered at once, about 160 bytes each
// (the heap holds 123 bytes a nonce, as measured, and the allocator adds its
// own). Only holders of the channel key can add one (the stamp must open
// first); when they are all in use the next session-less request waits for
// the oldest to pass its time (503), so a flood costs a bounded 42 MB.
constexpr size_t kRtcMaxRememberedNonces = 262144;
// One source address holds at most this fraction (1/16) of them; beyond, its
// own session-less requests wait (503), and the others' still pass. So one
// host cannot lock the owner out by using them all up. The last sixteenth is
// kept in reserve for the nonces a caller asks it for (the logons that are
// checked, which the logon limits hold to a few a second), so that many
// hosts together cannot lock the owner out either.
constexpr size_t kRtcNonceShares = 16;
// Sequence numbers a session's window covers below the highest seen.
constexpr uint64_t kRtcSequenceWindow = 1024;

// The source a peer address (as TRtcHttpRequest::PeerAddress has it) counts
// as, for the bounds per source: an IPv4 address as it is, an IPv6 address
// by its first 64 bits (one host may hold a whole /64), a scope ("%eth0")
// ignored. A compact key, not for display; text that is no address is its
// own key.
std::string RtcSourceOf(std::string_view aPeerAddress);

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

  // The guard's start (what Started answers) is its clock's time now.
  explicit TRtcReplayGuard(WallClock aClock = nullptr, size_t aMaxNonces = kRtcMaxRememberedNonces);
  TRtcReplayGuard(const TRtcReplayGuard&) = delete;
  TRtcReplayGuard& operator=(const TRtcReplayGuard&) = delete;

  int64_t Now() const;
  // When the guard began to remember nonces.
  int64_t Started() const { return FStarted; }
  // Throws ERtcReplayError when aTime is more than kRtcMaxClockSkew from
  // Now(); the reason names the difference in whole seconds, rounded up.
  void CheckTime(int64_t aTime) const;
  // Throws ERtcReplayError when a session-less request stamped aTime cannot
  // be checked against the nonces remembered: it is stamped before Started.
  void CheckSessionless(int64_t aTime) const;
  // Whether aNonce has been taken.
  bool Seen(const TRtcNonce& aNonce) const;
  // Takes the nonce of a session-less request stamped aTime from the source
  // aSource (RtcSourceOf): throws ERtcReplayError when it was taken before
  // or is stamped before Started, ERtcBusyError when no more can be
  // remembered now, in all or for that source. Only with aReserve may it
  // take the last sixteenth of the memory.
  void AcceptNonce(const TRtcNonce& aNonce, int64_t aTime, const std::string& aSource, bool aReserve = false);
  // Remembers a nonce taken before the guard started (TRtcNonceJournal)
  // until aUntil, counted to no source. A nonce already remembered stays
  // as it is.
  void Restore(const TRtcNonce& aNonce, int64_t aUntil);
  // When a nonce of a stamp of aTime can no longer pass the clock check.
  static int64_t Expiry(int64_t aTime);
  size_t RememberedNonces() const;
  // The nonces one source may hold at once.
  size_t MaxNoncesPerSource() const { return FMaxPerSource; }

 private:
  using TKey = std::string;  // the nonce's 12 bytes
  // Per source, how many of the nonces remembered it holds.
  using TPerSource = std::unordered_map<std::string, size_t>;
  struct TExpiry {
    int64_t Time;  // after which the nonce can no longer pass
    TKey Nonce;
    // The entry of FPerSource it is counted in, which lives while it counts
    // a nonce (the nodes of an unordered_map stay where they are); null for
    // a restored nonce.
    TPerSource::value_type* Source;
    bool operator>(const TExpiry& aOther) const { return Time > aOther.Time; }
  };
  // Forgets the nonces whose time can no longer pass.
  void ForgetExpired(int64_t aNow) REQUIRES(FLock);

  const WallClock FClock;
  const size_t FMaxNonces;
  const size_t FMaxPerSource;
  const size_t FReserve;
  const int64_t FStarted;
  mutable TMutex FLock;
  std::unordered_set<TKey> FNonces GUARDED_BY(FLock);
  // Earliest on top.
  std::priority_queue<TExpiry, std::vector<TExpiry>, std::greater<>> FExpiry GUARDED_BY(FLock);
  // A source holding no nonce has no entry.
  TPerSource FPerSource GUARDED_BY(FLock);
};

// Failed logons in a row from one source address, and the delay they earn.
// After kFreeFailures in a row, a logon from the source is refused unchecked
// until kFirstDelay after the last failure; each further failure doubles the
// delay, up to kMaxDelay; a success forgets the failures. Other sources are
// not slowed. The logons of a source being checked count as failures until
// they end: at most kFreeFailures of a source's logons are checked at once
// or in a burst, and once it has earned a delay, one at a time.
//
// Across all sources, at most kMaxFailuresPerSecond logons fail (or are
// being checked) in any one second: normal use fails a few a minute, so more
// is guessing from many addresses, and further logons are refused unchecked
// until the second has passed.
//
// Memory is bounded: at most MaxSources sources; one whose last failure is
// kMemory old is forgotten. When the table is full, the one that failed
// longest ago makes room, but never one whose delay runs or whose logon is
// being checked: when only such are left, a logon from a source not in the
// table is refused unchecked, as a delayed one is. Thread-safe; no call
// waits.
class TRtcLogonDelay {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kMaxDelay{60};
  static constexpr std::chrono::minutes kMemory{15};
  static constexpr size_t kMaxSources = 4096;
  static constexpr size_t kMaxFailuresPerSecond = 16;

  explicit TRtcLogonDelay(Clock aClock = nullptr, size_t aMaxSources = kMaxSources);
  TRtcLogonDelay(const TRtcLogonDelay&) = delete;
  TRtcLogonDelay& operator=(const TRtcLogonDelay&) = delete;

  // Whether a logon from aSource (RtcSourceOf) may be checked now: false,
  // counting nothing, while its delay runs, kFreeFailures of its logons are
  // failures or being checked, one is being checked after a delay, the
  // failures of the last second across all sources are at the most, or the
  // table is full of sources that cannot go; true otherwise, and then End
  // (or Cancel) must follow.
  bool Begin(const std::string& aSource);
  // The logon that Begin let through was checked: a failure counts against
  // the source, a success forgets its failures.
  void End(const std::string& aSource, bool aSucceeded);
  // The logon that Begin let through was not checked after all: it counts
  // neither way.
  void Cancel(const std::string& aSource);
  // How long aSource's delay still runs; zero when it may log on.
  std::chrono::milliseconds Remaining(const std::string& aSource) const;
  size_t Sources() const;

 private:
  using TTime = std::chrono::steady_clock::time_point;
  struct TEntry {
    int Failures = 0;
    int Checking = 0;  // logons begun and not ended
    TTime Last;        // the last failure's end
  };
  TTime Now() const;
  // When the entry's delay ends.
  static TTime DelayEnd(const TEntry& aEntry);
  bool Forgotten(const TEntry& aEntry, TTime aNow) const {
    return aEntry.Checking == 0 && aNow - aEntry.Last >= kMemory;
  }
  // The entry of aSource, made (room made first) when there is none; null
  // when no room can be made.
  TEntry* Entry(const std::string& aSource, TTime aNow) REQUIRES(FLock);
  // Failures that ended in the second before aNow, across all sources.
  size_t RecentFailures(TTime aNow) const REQUIRES(FLock);

  const Clock FClock;
  const size_t FMaxSources;
  mutable TMutex FLock;
  std::unordered_map<std::string, TEntry> FSources GUARDED_BY(FLock);
  // The ends of the last kMaxFailuresPerSecond failures, in a ring; FNext is
  // where the next goes (the oldest).
  std::array<TTime, kMaxFailuresPerSecond> FFailureEnds GUARDED_BY(FLock){};
  size_t FNext GUARDED_BY(FLock) = 0;
  size_t FChecking GUARDED_BY(FLock) = 0;  // across all sources
};

// The nonces, with the time until which each must be refused, of the
// requests whose replay would do harm after a restart (the logons that made
// a session), appended to a file so that a restart, kill -9 included, does
// not forget them. A record is 20 bytes: the nonce and, little-endian, the
// int64 milliseconds since 1970 until which it is kept; a torn last record
// is ignored. The file is made with mode 0600 and no link is followed to it;
// each record is on the disk (fdatasync) before Append returns. It is
// rewritten, through a temporary file renamed over it, with the records
// still in force when it is opened, and when it holds kCompactAt records or
// more of which half or more have passed. Thread-safe.
class TRtcNonceJournal {
 public:
  struct TRecord {
    TRtcNonce Nonce{};
    int64_t Until = 0;
  };
  static constexpr size_t kRecordSize = 20;
  static constexpr size_t kCompactAt = 4096;

  // Opens aName in the folder aFolder (a descriptor it duplicates), making
  // it when missing; aNow: the wall clock, milliseconds since 1970. Throws
  // EFOpenError when it cannot be opened or read, EFCreateError when it
  // cannot be rewritten. aCompactAt stands for kCompactAt.
  TRtcNonceJournal(int aFolder, std::string aName, int64_t aNow, size_t aCompactAt = kCompactAt);
  TRtcNonceJournal(const TRtcNonceJournal&) = delete;
  TRtcNonceJournal& operator=(const TRtcNonceJournal&) = delete;

  // The records in force when it was opened.
  const std::vector<TRecord>& Loaded() const { return FLoaded; }
  // Appends a record; throws EFCreateError when it cannot be written.
  void Append(const TRtcNonce& aNonce, int64_t aUntil, int64_t aNow);

 private:
  // Rewrites the file with the records of FLive still in force at aNow.
  void Compact(int64_t aNow) REQUIRES(FLock);

  const std::string FName;
  const size_t FCompactAt;
  std::vector<TRecord> FLoaded;
  TMutex FLock;
  TFileDescriptor FFolder GUARDED_BY(FLock);
  TFileDescriptor FFile GUARDED_BY(FLock);
  // The records of the file that were in force when last looked at.
  std::vector<TRecord> FLive GUARDED_BY(FLock);
  size_t FFileRecords GUARDED_BY(FLock) = 0;  // in the file
};

}  // namespace hyfs
