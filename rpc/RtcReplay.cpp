/*
 * Turns peer addresses into compact per-source keys and implements the replay and logon bounds
 * declared in RtcReplay.h. The sequence window is a bitmap indexed by age below the highest number
 * seen, and it is shifted up whenever a higher number arrives. The replay guard keeps three
 * structures under one lock: a set of nonce keys, a min-heap of expiries that point at the
 * per-source counters they were charged to, and that counter map. AcceptNonce and ForgetExpired
 * keep all three in step. The nonce journal reads the whole file when it is built, and Compact
 * rewrites it through a temporary file.
 */
#include "rpc/RtcReplay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/SystemError.h"

namespace hyfs {

std::string RtcSourceOf(std::string_view aPeerAddress) {
  // Cuts the scope off: find answers npos when there is no '%', and then substr keeps the whole
  // text; "fe80::1%eth0" becomes "fe80::1".
  const std::string text(aPeerAddress.substr(0, aPeerAddress.find('%')));
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // The leading "4", "6" or "?" keeps the key families apart, so four raw IPv4 bytes can never
    // equal an IPv6 key or plain text.
    return "4" + std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const char* bytes = reinterpret_cast<const char*>(v6.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return "4" + std::string(bytes + 12, 4);
    // Only the first 8 bytes, the /64 prefix, are kept, so every address in one /64 shares a key.
    return "6" + std::string(bytes, 8);
  }
  return "?" + std::string(aPeerAddress);
}

// ---- TRtcSequenceWindow ----

bool TRtcSequenceWindow::IsNew(uint64_t aSequence) const {
  // Zero is refused outright. Since FHighest starts at 0, sequence 0 would otherwise reach the
  // bitmap at age 0.
  if (aSequence == 0) return false;
  if (aSequence > FHighest) return true;
  const uint64_t age = FHighest - aSequence;
  // Anything kRtcSequenceWindow or more below the highest is refused, even if it was never seen.
  if (age >= kRtcSequenceWindow) return false;
  // Example: FHighest 100 and aSequence 30 give age 70, which is bit 6 of word 1.
  return (FSeen[age / 64] >> (age % 64) & 1) == 0;
}

bool TRtcSequenceWindow::Accept(uint64_t aSequence) {
  if (!IsNew(aSequence)) return false;
  if (aSequence > FHighest) {
    const uint64_t shift = aSequence - FHighest;
    // A jump of the whole window or more pushes every old bit out, so the bitmap is simply
    // cleared.
    if (shift >= kRtcSequenceWindow) {
      FSeen.fill(0);
    } else {
      // Age everything by `shift`: bit i moves to bit i + shift.
      const size_t words = static_cast<size_t>(shift / 64);
      const unsigned bits = static_cast<unsigned>(shift % 64);
      // Walks from the top word down, so each source word (at a lower index) is read before it is
      // overwritten. Example shift 70: words 1, bits 6; word i takes word i-1 shifted left by 6,
      // plus the top 6 bits of word i-2.
      for (size_t i = kWords; i-- > 0;) {
        uint64_t value = 0;
        if (i >= words) {
          value = FSeen[i - words] << bits;
          // The bits != 0 guard avoids a shift by 64, which C++ leaves undefined.
          if (bits != 0 && i > words) value |= FSeen[i - words - 1] >> (64 - bits);
        }
        FSeen[i] = value;
      }
    }
    // Once FHighest is raised, the new sequence number gets age 0 below.
    FHighest = aSequence;
  }
  const uint64_t age = FHighest - aSequence;
  FSeen[age / 64] |= uint64_t{1} << (age % 64);
  return true;
}

// ---- TRtcReplayGuard ----

namespace {

// The allowed skew in milliseconds, 300000 for 300 s.
constexpr int64_t kSkewMs = std::chrono::duration_cast<std::chrono::milliseconds>(kRtcMaxClockSkew).count();

std::string Key(const TRtcNonce& aNonce) { return std::string(aNonce.begin(), aNonce.end()); }

}  // namespace

// FMaxPerSource is at least 1, so a very small aMaxNonces still admits something. With the default
// 262144, each source may hold 16384 nonces and 16384 are held in reserve.
TRtcReplayGuard::TRtcReplayGuard(WallClock aClock, size_t aMaxNonces)
    : FClock(std::move(aClock)),
      FMaxNonces(aMaxNonces),
      FMaxPerSource(std::max<size_t>(1, aMaxNonces / kRtcNonceShares)),
      FReserve(aMaxNonces / kRtcNonceShares),
      FStarted(Now()) {}

int64_t TRtcReplayGuard::Now() const {
  if (FClock) return FClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void TRtcReplayGuard::CheckTime(int64_t aTime) const {
  const int64_t now = Now();
  // The bounds are inclusive: a stamp exactly 300000 ms off still passes.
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
  // The heap's top is the earliest expiry. Strict < keeps a nonce whose time equals aNow, matching
  // CheckTime's inclusive bound.
  while (!FExpiry.empty() && FExpiry.top().Time < aNow) {
    const TExpiry& oldest = FExpiry.top();
    FNonces.erase(oldest.Nonce);
    // Restored nonces carry a null Source. Erasing the counter at zero keeps the rule that a
    // source with no nonce has no entry.
    if (oldest.Source != nullptr && --oldest.Source->second == 0) {
      FPerSource.erase(FPerSource.find(oldest.Source->first));
    }
    FExpiry.pop();
  }
}

bool TRtcReplayGuard::Seen(const TRtcNonce& aNonce) const {
  TMutexLock guard(FLock);
  return FNonces.count(Key(aNonce)) != 0;
}

int64_t TRtcReplayGuard::Expiry(int64_t aTime) {
  // The stamp passes the clock check until the receiver's clock is past it
  // by the allowed skew; after that the nonce need not be remembered.
  return aTime > std::numeric_limits<int64_t>::max() - kSkewMs ? std::numeric_limits<int64_t>::max()
                                                               : aTime + kSkewMs;
}

void TRtcReplayGuard::Restore(const TRtcNonce& aNonce, int64_t aUntil) {
  TMutexLock guard(FLock);
  std::string key = Key(aNonce);
  // A duplicate is ignored and keeps its earlier expiry. A restored nonce counts toward FMaxNonces
  // but toward no source's share.
  if (!FNonces.insert(key).second) return;
  FExpiry.push(TExpiry{aUntil, std::move(key), nullptr});
}

void TRtcReplayGuard::AcceptNonce(const TRtcNonce& aNonce, int64_t aTime, const std::string& aSource, bool aReserve) {
  // Checked before the lock is taken, since it reads only the constant FStarted.
  CheckSessionless(aTime);
  const int64_t now = Now();
  TMutexLock guard(FLock);
  // Expired nonces are dropped first, so they free room before the capacity checks.
  ForgetExpired(now);
  std::string key = Key(aNonce);
  // The duplicate test comes before the capacity tests, so a replay is reported as a replay even
  // when the guard is full.
  if (FNonces.count(key) != 0) throw ERtcReplayError("This message was taken before (a replay)");
  const std::string window = std::to_string(kRtcMaxClockSkew.count()) + " s";
  // Without aReserve the limit is FMaxNonces minus FReserve, 245760 by default; with it, the full
  // 262144.
  if (FNonces.size() >= FMaxNonces - (aReserve ? 0 : FReserve)) {
    throw ERtcBusyError("The service is busy: too many messages without a session in the last " + window +
                        "; try again later");
  }
  // The heap keeps the address of this map node. Nodes of an unordered_map do not move on rehash,
  // so the pointer stays valid while the count is above zero.
  TPerSource::value_type& held = *FPerSource.try_emplace(aSource, 0).first;
  if (held.second >= FMaxPerSource) {
    throw ERtcBusyError("The service is busy: too many messages without a session from this address in the last " +
                        window + "; try again later");
  }
  FNonces.insert(key);
  // The expiry is derived from the sender's stamp, not from the time of receipt.
  FExpiry.push(TExpiry{Expiry(aTime), std::move(key), &held});
  ++held.second;
}

size_t TRtcReplayGuard::RememberedNonces() const {
  TMutexLock guard(FLock);
  return FNonces.size();
}

// ---- TRtcLogonDelay ----

TRtcLogonDelay::TRtcLogonDelay(Clock aClock, size_t aMaxSources)
    : FClock(std::move(aClock)), FMaxSources(std::max<size_t>(1, aMaxSources)) {}

TRtcLogonDelay::TTime TRtcLogonDelay::Now() const { return FClock ? FClock() : std::chrono::steady_clock::now(); }

TRtcLogonDelay::TTime TRtcLogonDelay::DelayEnd(const TEntry& aEntry) {
  // Below kFreeFailures there is no delay: the end is Last, which is already past.
  if (aEntry.Failures < kFreeFailures) return aEntry.Last;
  // 1 s, 2 s, 4 s ... from the kFreeFailures-th failure on; 2^6 s is past
  // the most.
  const int doublings = std::min(aEntry.Failures - kFreeFailures, 6);
  // Example: 7 failures give 2 doublings, so 4 s; 11 or more give 64 s, which is capped at 60 s.
  const auto delay = std::min<std::chrono::steady_clock::duration>(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
  return aEntry.Last + delay;
}

TRtcLogonDelay::TEntry* TRtcLogonDelay::Entry(const std::string& aSource, TTime aNow) {
  auto it = FSources.find(aSource);
  if (it != FSources.end()) {
    // A forgotten entry is reset in place rather than erased and re-inserted.
    if (Forgotten(it->second, aNow)) it->second = TEntry();
    return &it->second;
  }
  if (FSources.size() >= FMaxSources) {
    std::erase_if(FSources, [&](const auto& aEntry) { return Forgotten(aEntry.second, aNow); });
  }
  if (FSources.size() >= FMaxSources) {
    // Of those that may go, one that has earned no delay before one that
    // has, and then the one that failed longest ago. A penalty that others
    // could push out would be no penalty.
    auto victim = FSources.end();
    // false sorts before true, so sources that have earned no delay go first, then the one whose
    // last failure is oldest.
    const auto rank = [](const TEntry& aEntry) { return std::make_pair(aEntry.Failures >= kFreeFailures, aEntry.Last); };
    for (auto at = FSources.begin(); at != FSources.end(); ++at) {
      const TEntry& entry = at->second;
      // Sources being checked or still delayed are never evicted.
      if (entry.Checking > 0 || DelayEnd(entry) > aNow) continue;
      if (victim == FSources.end() || rank(entry) < rank(victim->second)) victim = at;
    }
    if (victim == FSources.end()) return nullptr;
    FSources.erase(victim);
  }
  return &FSources.emplace(aSource, TEntry()).first->second;
}

size_t TRtcLogonDelay::RecentFailures(TTime aNow) const {
  size_t count = 0;
  for (const TTime end : FFailureEnds) {
    // A default TTime marks a ring slot that has never held a failure.
    if (end != TTime() && aNow - end < std::chrono::seconds(1)) ++count;
  }
  return count;
}

bool TRtcLogonDelay::Begin(const std::string& aSource) {
  const auto now = Now();
  TMutexLock guard(FLock);
  TEntry* entry = Entry(aSource, now);
  if (entry == nullptr) return false;
  // Logons in flight count as failures. With 4 failures and 1 logon being checked, the source is
  // refused; once it is delayed, any logon in flight refuses the next one, so only one runs at a
  // time.
  if (entry->Failures + entry->Checking >= kFreeFailures && (now < DelayEnd(*entry) || entry->Checking > 0)) {
    return false;
  }
  // The global cap counts checks in flight as well as failures from the last second.
  if (FChecking + RecentFailures(now) >= kMaxFailuresPerSecond) return false;
  ++entry->Checking;
  ++FChecking;
  return true;
}

void TRtcLogonDelay::End(const std::string& aSource, bool aSucceeded) {
  const auto now = Now();
  TMutexLock guard(FLock);
  // Guarded so that an End without a matching Begin cannot wrap the counter.
  if (FChecking > 0) --FChecking;
  // Being checked, the entry cannot have gone.
  auto it = FSources.find(aSource);
  if (it == FSources.end()) return;
  TEntry& entry = it->second;
  if (entry.Checking > 0) --entry.Checking;
  if (aSucceeded) {
    entry.Failures = 0;
    // The entry is kept while other logons of the source are still being checked, so their End can
    // still find it.
    if (entry.Checking == 0) FSources.erase(it);
    return;
  }
  // The cap keeps Failures from overflowing; DelayEnd stops at 6 doublings anyway.
  entry.Failures = std::min(entry.Failures + 1, kFreeFailures + 64);
  entry.Last = now;
  // Overwrites the oldest slot of the ring.
  FFailureEnds[FNext] = now;
  FNext = (FNext + 1) % FFailureEnds.size();
}

void TRtcLogonDelay::Cancel(const std::string& aSource) {
  TMutexLock guard(FLock);
  if (FChecking > 0) --FChecking;
  auto it = FSources.find(aSource);
  if (it == FSources.end()) return;
  if (it->second.Checking > 0) --it->second.Checking;
  if (it->second.Checking == 0 && it->second.Failures == 0) FSources.erase(it);
}

std::chrono::milliseconds TRtcLogonDelay::Remaining(const std::string& aSource) const {
  const auto now = Now();
  TMutexLock guard(FLock);
  const auto it = FSources.find(aSource);
  // An entry that is due to be forgotten reads zero even before any sweep removes it.
  if (it == FSources.end() || Forgotten(it->second, now)) return std::chrono::milliseconds(0);
  const auto end = DelayEnd(it->second);
  if (end <= now) return std::chrono::milliseconds(0);
  // Rounded up, so a delay still running never reads as 0 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(end - now);
}

size_t TRtcLogonDelay::Sources() const {
  TMutexLock guard(FLock);
  return FSources.size();
}

// ---- TRtcNonceJournal ----

namespace {

void PutRecord(char* aAt, const TRtcNonceJournal::TRecord& aRecord) {
  std::memcpy(aAt, aRecord.Nonce.data(), aRecord.Nonce.size());
  const auto until = static_cast<uint64_t>(aRecord.Until);
  // The layout is the nonce's bytes, then Until little-endian at offset 12, matching kRecordSize
  // 20.
  for (size_t i = 0; i < 8; ++i) aAt[12 + i] = static_cast<char>(until >> (8 * i) & 0xFF);
}

TRtcNonceJournal::TRecord GetRecord(const char* aAt) {
  TRtcNonceJournal::TRecord record;
  std::memcpy(record.Nonce.data(), aAt, record.Nonce.size());
  uint64_t until = 0;
  // Each byte goes through unsigned char first, so a byte of 0x80 or above does not sign-extend
  // into the higher bits.
  for (size_t i = 0; i < 8; ++i) until |= uint64_t{static_cast<unsigned char>(aAt[12 + i])} << (8 * i);
  record.Until = static_cast<int64_t>(until);
  return record;
}

// Answers 0 or the errno of the write that failed.
int WriteAll(int aFd, const char* aBytes, size_t aSize) {
  // Loops over short writes and retries after EINTR.
  while (aSize > 0) {
    const ssize_t n = ::write(aFd, aBytes, aSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    aBytes += n;
    aSize -= static_cast<size_t>(n);
  }
  return 0;
}

// Opens aName in aFolder for appending, made 0600 when missing; no link is
// followed, and only a regular file is taken.
int OpenForAppend(int aFolder, const std::string& aName, int& aError) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from waiting on a
  // FIFO, which fstat then refuses as not regular.
  const int fd = ::openat(aFolder, aName.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                                      O_NONBLOCK, 0600);
  if (fd < 0) {
    aError = errno;
    return -1;
  }
  struct stat status;
  // fchmod sets 0600 even on a file that already existed with a wider mode. A file that is not
  // regular is reported as EINVAL.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ::fchmod(fd, 0600) != 0) {
    aError = S_ISREG(status.st_mode) ? errno : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TRtcNonceJournal::TRtcNonceJournal(int aFolder, std::string aName, int64_t aNow, size_t aCompactAt)
    : FName(std::move(aName)), FCompactAt(aCompactAt) {
  TMutexLock guard(FLock);
  // Duplicates the folder descriptor, so the journal keeps its own copy apart from the caller's.
  FFolder.Reset(::fcntl(aFolder, F_DUPFD_CLOEXEC, 0));
  if (!FFolder.Valid()) throw EFOpenError(PathReason(FName, errno));
  int error = 0;
  FFile.Reset(OpenForAppend(FFolder.Get(), FName, error));
  if (!FFile.Valid()) {
    throw EFOpenError(error == ELOOP ? FName + ": a symbolic link, which is not followed" : PathReason(FName, error));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    // Reads at the offset already gathered until end of file; EINTR retries the same offset.
    const ssize_t n = ::pread(FFile.Get(), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw EFOpenError(PathReason(FName, errno));
    }
  }
  // Integer division drops a torn tail: 45 bytes yield 2 records and 5 leftover bytes.
  const size_t records = bytes.size() / kRecordSize;
  for (size_t i = 0; i < records; ++i) {
    const TRecord record = GetRecord(bytes.data() + i * kRecordSize);
    // Only records with Until at or after aNow are kept.
    if (record.Until >= aNow) FLoaded.push_back(record);
  }
  FLive = FLoaded;
  FFileRecords = records;
  // The file is rewritten when any record has passed or a torn tail was found.
  if (FLive.size() != records || bytes.size() % kRecordSize != 0) Compact(aNow);
}

void TRtcNonceJournal::Compact(int64_t aNow) {
  std::erase_if(FLive, [&](const TRecord& aRecord) { return aRecord.Until < aNow; });
  std::string bytes(FLive.size() * kRecordSize, '\0');
  for (size_t i = 0; i < FLive.size(); ++i) PutRecord(bytes.data() + i * kRecordSize, FLive[i]);
  const std::string temp = FName + ".new";
  // One left by a writer that was killed: this process is its only writer.
  ::unlinkat(FFolder.Get(), temp.c_str(), 0);
  int error = 0;
  // O_EXCL right after the unlink guarantees that the file written is a new one.
  TFileDescriptor fd(::openat(FFolder.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
  if (!fd.Valid()) error = errno;
  if (error == 0 && ::fchmod(fd.Get(), 0600) != 0) error = errno;
  if (error == 0) error = WriteAll(fd.Get(), bytes.data(), bytes.size());
  // The data is on the disk before the rename, so the name never points at a partly written file.
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  if (error == 0 && ::renameat(FFolder.Get(), temp.c_str(), FFolder.Get(), FName.c_str()) != 0) error = errno;
  if (error != 0) {
    // The temporary file is removed only when it was created.
    if (fd.Valid()) ::unlinkat(FFolder.Get(), temp.c_str(), 0);
    throw EFCreateError(PathReason(FName, error));
  }
  FFile = std::move(fd);
  FFileRecords = FLive.size();
  // Appends go on at the end; the descriptor was opened without O_APPEND.
  const int flags = ::fcntl(FFile.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(FFile.Get(), F_SETFL, flags | O_APPEND) != 0) {
    throw EFCreateError(PathReason(FName, errno));
  }
  // The rename itself is on the disk once the folder is.
  ::fsync(FFolder.Get());
}

void TRtcNonceJournal::Append(const TRtcNonce& aNonce, int64_t aUntil, int64_t aNow) {
  TMutexLock guard(FLock);
  const TRecord record{aNonce, aUntil};
  // Expired records are pruned only once the file holds FCompactAt records or more.
  if (FFileRecords >= FCompactAt) {
    std::erase_if(FLive, [&](const TRecord& aRecord) { return aRecord.Until < aNow; });
    // Rewritten once half the file has passed, so that each record is
    // rewritten a bounded number of times.
    if (FLive.size() * 2 <= FFileRecords) {
      FLive.push_back(record);
      // The new record goes into the rewrite instead of being appended.
      Compact(aNow);
      return;
    }
  }
  char bytes[kRecordSize];
  PutRecord(bytes, record);
  int error = WriteAll(FFile.Get(), bytes, sizeof bytes);
  // Each record is synced to the disk before Append returns.
  if (error == 0 && ::fdatasync(FFile.Get()) != 0) error = errno;
  if (error != 0) throw EFCreateError(PathReason(FName, error));
  // FLive and the count change only after the write and the sync succeed.
  FLive.push_back(record);
  ++FFileRecords;
}

}  // namespace hyfs
