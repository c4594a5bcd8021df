/*
 * Serves remote function calls on one path. HandleRequest checks the method and media type, opens
 * a sealed stamp and body (or decodes a plain one), runs the call through the function group, and
 * answers with the encoded result, sealed under a stamp bound to the request's nonce when the call
 * came sealed. Sessions live in FSessions under FSessionsLock, keyed by upper-case ID. A call pins
 * its session with AcquireSession and ReleaseSession, so the sweeper thread, which wakes every
 * second to expire idle sessions and trim memory, never drops one in use. A request is opened and
 * checked first, and is only taken (its sequence number or nonce used up) after its body has
 * authenticated and decoded.
 */
#include "rpc/RtcServerModule.h"

#include <openssl/rand.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "base/AsciiText.h"
#include "base/ByteBlockCache.h"
#include "rpc/RtcCodec.h"
#include "rpc/RtcPayload.h"

namespace hyfs {

// ---- TRtcSession ----

TRtcValue TRtcSession::Value(std::string_view aName) const {
  // Sessions are shared by concurrent calls, so every read and write of their values and sequence
  // state holds FLock.
  TMutexLock guard(FLock);
  return FValues.Value(aName);
}

void TRtcSession::SetValue(std::string_view aName, TRtcValue aValue) {
  TMutexLock guard(FLock);
  // Field creates the entry when it is absent, so this both adds and replaces.
  FValues.Field(aName) = std::move(aValue);
}

void TRtcSession::SetString(std::string_view aName, std::string aValue) {
  TRtcValue v;
  v.SetString(std::move(aValue));
  SetValue(aName, std::move(v));
}

void TRtcSession::SetBoolean(std::string_view aName, bool aValue) {
  TRtcValue v;
  v.SetBoolean(aValue);
  SetValue(aName, std::move(v));
}

void TRtcSession::SetInteger(std::string_view aName, int32_t aValue) {
  TRtcValue v;
  v.SetInteger(aValue);
  SetValue(aName, std::move(v));
}

// Only checks, without recording. AcceptSequence records, and it can still refuse if a concurrent
// call took the same number in between.
bool TRtcSession::IsNewSequence(uint64_t aSequence) const {
  TMutexLock guard(FLock);
  return FSequence.IsNew(aSequence);
}

bool TRtcSession::AcceptSequence(uint64_t aSequence) {
  TMutexLock guard(FLock);
  return FSequence.Accept(aSequence);
}

// ---- TRtcConnection ----

bool TRtcConnection::TakeNonce(bool aReserve) {
  // With no taker left (already run, or never given), this reports the result of the earlier run.
  if (!FNonceTaker) return FRefusalStatus == 0;
  try {
    // The exchange clears the taker before running it, so it runs at most once even when it
    // throws.
    std::exchange(FNonceTaker, nullptr)(aReserve);
  } catch (const ERtcBusyError& e) {
    // A busy refusal maps to 503 and any other failure to 400. HandleRequest sends this status in
    // place of the result.
    FRefusalStatus = 503;
    FRefusalReason = e.Message();
  } catch (const Exception& e) {
    FRefusalStatus = 400;
    FRefusalReason = e.Message();
  }
  return FRefusalStatus == 0;
}

// ---- TRtcFunctionGroup ----

void TRtcFunctionGroup::RegisterFunction(std::string aName, TRtcFunctionEvent aHandler) {
  // Names match by ASCII case-insensitive comparison. Registering a name again replaces the
  // handler in place and keeps the original spelling.
  for (auto& entry : FFunctions) {
    if (SameTextAscii(entry.first, aName)) {
      entry.second = std::move(aHandler);
      return;
    }
  }
  FFunctions.emplace_back(std::move(aName), std::move(aHandler));
}

bool TRtcFunctionGroup::HasFunction(std::string_view aName) const {
  return std::any_of(FFunctions.begin(), FFunctions.end(),
                     [&](const auto& entry) { return SameTextAscii(entry.first, aName); });
}

// Any std::exception from the hooks or the handler becomes an exception result. OnAfterExecute is
// skipped when the handler throws.
void TRtcFunctionGroup::Execute(TRtcConnection& aSender, const TRtcFunctionInfo& aCall, TRtcValue& aResult) const {
  try {
    if (OnBeforeExecute) OnBeforeExecute(aSender, aCall, aResult);
    const TRtcFunctionEvent* handler = nullptr;
    for (const auto& entry : FFunctions) {
      if (SameTextAscii(entry.first, aCall.FunctionName())) {
        handler = &entry.second;
        break;
      }
    }
    if (handler == nullptr) {
      throw ERtcExecuteError("Function \"" + aCall.FunctionName() + "\" is not registered");
    }
    (*handler)(aSender, aCall, aResult);
    if (OnAfterExecute) OnAfterExecute(aSender, aCall, aResult);
  } catch (const std::exception& e) {
    RtcSetResultException(aResult, e);
  }
}

// The result is cleared first, so a partly filled result never travels with the error. The text
// reads like "message (ClassName)".
void RtcSetResultException(TRtcValue& aResult, const std::exception& aError) {
  aResult.SetNull();
  if (const auto* own = dynamic_cast<const Exception*>(&aError)) {
    aResult.SetException(own->Message() + " (" + own->ClassName() + ")");
  } else if (dynamic_cast<const std::bad_alloc*>(&aError) != nullptr) {
    aResult.SetException("Out of memory (EOutOfMemory)");
  } else {
    aResult.SetException(std::string(aError.what()) + " (Exception)");
  }
}

// ---- TRtcServerModule ----

namespace {

// 16 random bytes become 32 upper-case hex characters. That matches the upper-case keys of
// FSessions and fits TUpperID's stack buffer.
std::string NewSessionID() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ERtcExecuteError("No random data for a session ID");
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(32);
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The media type without parameters, in lower case.
std::string MediaType(std::string_view aContentType) {
  // For example, " Application/X ; charset=utf-8" gives "application/x".
  std::string_view type = aContentType.substr(0, aContentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  return LowerCaseAscii(type);
}

// A trailing newline is added to the reason text.
void PlainAnswer(TRtcHttpResponse& aResponse, unsigned aStatus, const std::string& aReason) {
  aResponse.Status = aStatus;
  aResponse.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  aResponse.Body.assign(aReason.begin(), aReason.end());
  aResponse.Body.push_back('\n');
}

constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr char kSealHeader[] = "seal";

// Wall-clock milliseconds for answer stamps. Session timeouts use the steady Now() instead.
int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TRtcServerModule::TRtcServerModule(TRtcServerModuleSettings aSettings, const TRtcFunctionGroup& aGroup, Clock aClock,
                                   TRtcReplayGuard::WallClock aWallClock)
    : FSettings(std::move(aSettings)),
      FGroup(aGroup),
      FClock(std::move(aClock)),
      FReplay(std::move(aWallClock), FSettings.MaxRememberedNonces) {
  // An empty SecureKey leaves FKey unset, and the module then takes plain calls only.
  if (!FSettings.SecureKey.empty()) FKey.emplace(FSettings.SecureKey);
  if (FSettings.JournalFolder >= 0) {
    // A negative JournalFolder means no journal. Otherwise the nonces it recorded are restored
    // into the replay guard before any request is served, so a restart does not make them
    // acceptable again.
    FJournal = std::make_unique<TRtcNonceJournal>(FSettings.JournalFolder, FSettings.JournalName, FReplay.Now());
    for (const TRtcNonceJournal::TRecord& record : FJournal->Loaded()) FReplay.Restore(record.Nonce, record.Until);
  }
  // Started last, in the body, so the loop only ever sees a fully built module.
  FSweeper = std::thread([this] { SweepLoop(); });
}

// The sweeper is stopped and joined first, so ExpireSessions cannot run while the sessions are
// torn down.
TRtcServerModule::~TRtcServerModule() {
  {
    TMutexLock guard(FSweepLock);
    FStopping = true;
  }
  FSweepWake.notify_all();
  FSweeper.join();
  // Sessions are moved out under the lock and closed after it is released, so OnSessionClose runs
  // without FSessionsLock held.
  decltype(FSessions) sessions;
  {
    TMutexLock guard(FSessionsLock);
    sessions.swap(FSessions);
  }
  for (auto& [key, entry] : sessions) CloseSession(entry);
}

void TRtcServerModule::SweepLoop() {
  // The cache's count of mapped blocks at the last return of the heap's pages.
  uint64_t mappedAtHeapTrim = 0;
  for (;;) {
    {
      TMutexLock lock(FSweepLock);
      // WaitFor returns true once FStopping is set, which ends the loop. Otherwise it returns
      // after kSweepInterval.
      if (lock.WaitFor(FSweepWake, kSweepInterval, [this]() REQUIRES(FSweepLock) { return FStopping; })) return;
    }
    ExpireSessions();
    // Nobody allocates in an idle service: the sweep returns its idle blocks.
    TByteBlockCache& cache = TByteBlockCache::Process();
    cache.Trim();
    // Large answers (a listing of 100000 entries, say) also leave the C
    // heap's arenas full of freed small pieces, which the allocator keeps
    // resident. Once such work is over (blocks were mapped since the last
    // time, and the cache has returned them all: nothing took one for its
    // idle time), the free pages of every arena go back to the system, once.
    const TByteBlockCache::TCounts counts = cache.Counts();
    // For example, Mapped went from 10 to 14 and nothing is cached: malloc_trim runs once, and
    // runs again only after Mapped moves past 14.
    if (counts.CachedBlocks == 0 && counts.Mapped != mappedAtHeapTrim) {
      mappedAtHeapTrim = counts.Mapped;
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    }
  }
}

std::chrono::steady_clock::time_point TRtcServerModule::Now() const {
  // An injected clock, when given, replaces the steady clock for every session timestamp.
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

// Exact, case-sensitive comparison with the configured path.
bool TRtcServerModule::CheckRequest(const TRtcHttpRequest& aHead) { return aHead.Path == FSettings.ModulePath; }

uint64_t TRtcServerModule::MaxRequestBody(const TRtcHttpRequest& aHead) {
  // Passes aNote = true, so the stamp opened here is kept on the request and HandleRequest does
  // not open it again.
  return Limit(FSettings.ModulePath, {}, aHead, true);
}

uint64_t TRtcServerModule::BodyLimit(std::string_view aPath, const TRtcSealedFields& aFields,
                                     const TRtcHttpRequest& aHead) {
  return Limit(aPath, aFields, aHead, false);
}

// Decides the body limit from the headers alone. It sets aHead.InSession along the way, and any
// failure falls back to the untrusted limit.
uint64_t TRtcServerModule::Limit(std::string_view aPath, const TRtcSealedFields& aFields,
                                 const TRtcHttpRequest& aHead, bool aNote) {
  try {
    if (!FKey) {
      // Without a key, a plain "sid" header alone decides whether the caller counts as logged on.
      aHead.InSession = LoggedOn(FindSession(aHead.Headers.Get("sid")).get());
      return aHead.InSession ? UINT64_MAX : FSettings.MaxUntrustedBody;
    }
    const std::string* seal = aHead.Headers.Find(kSealHeader);
    const TRtcOpenedRequest opened =
        OpenRequest(aPath, aFields, seal != nullptr ? *seal : std::string_view(), aNote ? &aHead : nullptr);
    aHead.InSession = LoggedOn(opened.Session.get());
    if (aHead.InSession) return UINT64_MAX;
  } catch (const Exception&) {
    // Answered when the request is handled; until then it is untrusted.
  }
  return FSettings.MaxUntrustedBody;
}

bool TRtcServerModule::LoggedOn(const TRtcSession* aSession) const {
  // With no LoggedOn callback set, any live session counts as logged on.
  return aSession != nullptr && (!FSettings.LoggedOn || FSettings.LoggedOn(*aSession));
}

bool TRtcServerModule::Expired(const TSessionEntry& aEntry, std::chrono::steady_clock::time_point aNow) const {
  // A session with active calls never expires, however long the calls run.
  return aEntry.ActiveCalls == 0 && aNow - aEntry.LastUse >= FSettings.SessionTimeout;
}

void TRtcServerModule::CloseSession(TSessionEntry& aEntry) {
  TRtcCounters& counters = RtcCounters();
  // Undoes the increments from KeepSession. The OnSessionClose hook runs last.
  counters.TotalSessionsCount--;
  counters.TotalSessionsUnlocked--;
  if (OnSessionClose) OnSessionClose(aEntry.Session);
}

void TRtcServerModule::ExpireSessions() {
  // Expired entries are collected under the lock and closed after it is released, so
  // OnSessionClose runs unlocked.
  std::vector<TSessionEntry> expired;
  {
    TMutexLock guard(FSessionsLock);
    const auto now = Now();
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      if (Expired(it->second, now)) {
        expired.push_back(std::move(it->second));
        it = FSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TSessionEntry& entry : expired) CloseSession(entry);
}

namespace {

// A session ID in upper case, as the sessions are kept: on the stack for
// the IDs the module gives, in a string of its own for a longer one.
class TUpperID {
 public:
  // IDs of up to 64 characters are upper-cased into FShort with no heap allocation.
  explicit TUpperID(std::string_view aID) {
    if (aID.size() <= sizeof(FShort)) {
      for (size_t i = 0; i < aID.size(); ++i) FShort[i] = UpperCaseAscii(aID[i]);
      FView = std::string_view(FShort, aID.size());
    } else {
      FLong = UpperCaseAscii(aID);
      FView = FLong;
    }
  }
  // FView may point into this object's own FShort, so a copy would view the original's buffer.
  // Copying is therefore deleted.
  TUpperID(const TUpperID&) = delete;
  TUpperID& operator=(const TUpperID&) = delete;
  operator std::string_view() const { return FView; }

 private:
  char FShort[64];
  std::string FLong;
  std::string_view FView;
};

}  // namespace

// An entry that has expired but has not yet been swept counts as absent.
std::shared_ptr<TRtcSession> TRtcServerModule::FindSession(std::string_view aID) {
  if (aID.empty()) return nullptr;
  const TUpperID id(aID);
  TMutexLock guard(FSessionsLock);
  auto it = FSessions.find(std::string_view(id));
  if (it == FSessions.end() || Expired(it->second, Now())) return nullptr;
  return it->second.Session;
}

// Only a live session is touched. An expired one is left for the sweep rather than revived.
void TRtcServerModule::TouchSession(std::string_view aID) {
  if (aID.empty()) return;
  const TUpperID id(aID);
  TMutexLock guard(FSessionsLock);
  auto it = FSessions.find(std::string_view(id));
  const auto now = Now();
  if (it != FSessions.end() && !Expired(it->second, now)) it->second.LastUse = now;
}

size_t TRtcServerModule::SessionCount() const {
  TMutexLock guard(FSessionsLock);
  return FSessions.size();
}

// Pins the session: while ActiveCalls is above 0, Expired is false. The first active call moves
// the session from the unlocked to the locked count.
std::shared_ptr<TRtcSession> TRtcServerModule::AcquireSession(const std::string& aID) {
  TRtcCounters& counters = RtcCounters();
  const TUpperID id(aID);
  TMutexLock guard(FSessionsLock);
  auto it = FSessions.find(std::string_view(id));
  const auto now = Now();
  if (it == FSessions.end() || Expired(it->second, now)) return nullptr;
  TSessionEntry& entry = it->second;
  entry.LastUse = now;
  if (entry.ActiveCalls++ == 0) {
    counters.TotalSessionsUnlocked--;
    counters.TotalSessionsLocked++;
  }
  return entry.Session;
}

void TRtcServerModule::ReleaseSession(const TRtcSession& aSession) {
  TRtcCounters& counters = RtcCounters();
  TMutexLock guard(FSessionsLock);
  // A session removed meanwhile is not found, and then no counter is touched.
  auto it = FSessions.find(aSession.ID());
  if (it == FSessions.end()) return;
  it->second.LastUse = Now();
  // The last active call moves the session back to the unlocked count, and the timeout counts from
  // now.
  if (--it->second.ActiveCalls == 0) {
    counters.TotalSessionsLocked--;
    counters.TotalSessionsUnlocked++;
  }
}

void TRtcServerModule::KeepSession(const std::shared_ptr<TRtcSession>& aSession) {
  {
    TMutexLock guard(FSessionsLock);
    // The limit is checked under the same lock as the insertion, so concurrent log-ons cannot
    // exceed MaxSessions.
    if (FSessions.size() >= FSettings.MaxSessions) {
      throw ERtcExecuteError("The service holds " + std::to_string(FSettings.MaxSessions) +
                             " sessions, the most it keeps; log on again later");
    }
    TSessionEntry entry;
    entry.Session = aSession;
    entry.LastUse = Now();
    FSessions.emplace(aSession->ID(), std::move(entry));
    TRtcCounters& counters = RtcCounters();
    counters.TotalSessionsCount++;
    counters.TotalSessionsUnlocked++;
  }
  // OnSessionOpen runs after the lock is released.
  if (OnSessionOpen) OnSessionOpen(aSession);
}

TRtcOpenedRequest TRtcServerModule::OpenRequest(std::string_view aPath, const TRtcSealedFields& aFields,
                                                std::string_view aSeal, const TRtcHttpRequest* aNoteOn) {
  // Needs FKey; callers check for sealed calls before they get here.
  if (!FKey) throw ERtcSealError("This service takes plain requests only");
  TRtcOpenedRequest opened;
  const std::string aad = RtcRequestAad(aPath, aFields);
  const auto* note = aNoteOn != nullptr ? dynamic_cast<const TOpenedStamp*>(aNoteOn->ProviderNote.get()) : nullptr;
  // A note is reused only when it came from this module with the same associated data and the same
  // header text. Otherwise the stamp is opened afresh and a note is kept when asked.
  if (note != nullptr && note->Module == this && note->Aad == aad && note->Seal == aSeal) {
    opened.Stamp = note->Stamp;
    opened.Nonce = note->Nonce;
  } else {
    opened.Stamp = RtcOpenStamp(*FKey, aad, aSeal, opened.Nonce);
    if (aNoteOn != nullptr) {
      aNoteOn->ProviderNote = std::make_shared<const TOpenedStamp>(this, aad, std::string(aSeal), opened.Stamp,
                                                                   opened.Nonce);
    }
  }
  // Only checks; nothing is recorded. TakeRequest records later, once the body has opened.
  FReplay.CheckTime(opened.Stamp.Time);
  opened.Session = FindSession(opened.Stamp.SessionID);
  if (opened.Session) {
    // Sequence 0 means outside a session, so a message in a session must carry a higher one.
    if (opened.Stamp.Sequence == 0) throw ERtcReplayError("A message in a session needs a sequence number above 0");
    if (!opened.Session->IsNewSequence(opened.Stamp.Sequence)) {
      throw ERtcReplayError("This message was taken before (a replay), or is too old for its session");
    }
  } else {
    // Outside a session, the time window and the replay guard's nonce record stand in for sequence
    // numbers.
    FReplay.CheckSessionless(opened.Stamp.Time);
    if (FReplay.Seen(opened.Nonce)) throw ERtcReplayError("This message was taken before (a replay)");
  }
  return opened;
}

void TRtcServerModule::TakeRequest(const TRtcOpenedRequest& aRequest, std::string_view aPeerAddress) {
  if (aRequest.Session) {
    // Accept can still refuse here: a concurrent call may have taken the same number after
    // OpenRequest checked it.
    if (!aRequest.Session->AcceptSequence(aRequest.Stamp.Sequence)) {
      throw ERtcReplayError("This message was taken before (a replay), or is too old for its session");
    }
  } else {
    FReplay.AcceptNonce(aRequest.Nonce, aRequest.Stamp.Time, RtcSourceOf(aPeerAddress));
  }
}

std::string TRtcServerModule::SealAnswer(std::string_view aPath, const TRtcNonce& aRequestNonce,
                                         const TRtcSealedFields& aFields, const std::string& aSid, TRtcNonce& aNonce) {
  aNonce = RtcNewNonce();
  return SealAnswerWithNonce(aPath, aRequestNonce, aFields, aSid, aNonce);
}

std::string TRtcServerModule::SealAnswerWithNonce(std::string_view aPath, const TRtcNonce& aRequestNonce,
                                                  const TRtcSealedFields& aFields, const std::string& aSid,
                                                  const TRtcNonce& aNonce) {
  TRtcStamp stamp;
  // Sequence keeps its default 0 in answer stamps.
  stamp.Time = WallNow();
  stamp.SessionID = aSid;
  return RtcSealStampWithNonce(*FKey, RtcResponseAad(aPath, aRequestNonce, aFields), stamp, aNonce);
}

void TRtcServerModule::HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
  const std::string& path = FSettings.ModulePath;
  // Any method but POST gets 405 with an Allow header.
  if (aRequest.Method != "POST") {
    aResponse.Headers.Set("Allow", "POST");
    PlainAnswer(aResponse, 405, "Remote functions are called with POST");
    return;
  }
  // Parameters such as charset are ignored, and the type is compared in lower case.
  const std::string mediaType = MediaType(aRequest.Headers.Get("Content-Type"));
  bool sealed;
  if (mediaType == kRtcSealedMediaType) {
    sealed = true;
  } else if (mediaType == kRtcPlainMediaType) {
    sealed = false;
  } else {
    PlainAnswer(aResponse, 415, "Calls are sent as " + std::string(kRtcSealedMediaType));
    return;
  }
  if (!sealed && FSettings.ForceEncryption) {
    PlainAnswer(aResponse, 403, "This service takes sealed calls only");
    return;
  }
  if (sealed && !FKey) {
    PlainAnswer(aResponse, 400, "This service takes plain calls only");
    return;
  }

  // The request: its stamp, then its body, and only then is it taken, so a
  // forged body cannot use up a sequence number or a nonce.
  TRtcOpenedRequest opened;
  TRtcValue call;
  // Stays Before unless SessionlessNonce moves a sessionless call's nonce into the call.
  TRtcNonceUse nonceUse = TRtcNonceUse::Before;  // of a call that names no live session
  try {
    if (sealed) {
      const std::string* seal = aRequest.Headers.Find(kSealHeader);
      opened = OpenRequest(path, {}, seal != nullptr ? *seal : std::string_view(), &aRequest);
      // The body's associated data is the stamp nonce, so a body opens only with the stamp it came
      // with.
      RtcByteArray payload = RtcOpen(*FKey, RtcBodyAad(opened.Nonce), aRequest.Body.data(), aRequest.Body.size());
      // Handed over: its largest byte array becomes the call's, not a copy.
      const bool loggedOn = LoggedOn(opened.Session.get());
      // Logged-on callers get the full body size and no value budget; others are held to
      // MaxUntrustedValue.
      call = DecodePayload(std::move(payload), loggedOn ? kRtcMaxBodySize : FSettings.MaxUntrustedValue,
                           aRequest.ChargeMemory, loggedOn ? UINT64_MAX : FSettings.MaxUntrustedValue);
      // Session calls, and bodies that are no function call (refused below anyway), are taken at
      // once.
      if (opened.Session || call.Type() != TRtcValueType::rtc_FunctionCall) {
        TakeRequest(opened, aRequest.PeerAddress);
      } else {
        // With InCall, the nonce is taken during the call, through the connection's taker. That
        // lets a function reserve it or refuse with the taker's error.
        nonceUse = FSettings.SessionlessNonce ? FSettings.SessionlessNonce(call.asFunction()) : TRtcNonceUse::Before;
        if (nonceUse == TRtcNonceUse::Before) TakeRequest(opened, aRequest.PeerAddress);
      }
    } else {
      opened.Session = FindSession(aRequest.Headers.Get("sid"));
      const bool loggedOn = LoggedOn(opened.Session.get());
      call = DecodePayload(aRequest.Body.data(), aRequest.Body.size(),
                           loggedOn ? kRtcMaxBodySize : FSettings.MaxUntrustedValue, aRequest.ChargeMemory,
                           loggedOn ? UINT64_MAX : FSettings.MaxUntrustedValue);
    }
  } catch (const ERtcBusyError& e) {
    // Busy and budget errors answer 503; every other failure while opening, decoding or taking
    // answers 400.
    PlainAnswer(aResponse, 503, e.Message());
    return;
  } catch (const ERtcBudgetError& e) {
    PlainAnswer(aResponse, 503, e.Message());
    return;
  } catch (const Exception& e) {
    PlainAnswer(aResponse, 400, e.Message());
    return;
  }
  if (call.Type() != TRtcValueType::rtc_FunctionCall) {
    PlainAnswer(aResponse, 400,
                std::string("The body holds a value of type ") + call.TypeName() + ", not a function call");
    return;
  }

  // The session may have ended between opening and now: then the call runs
  // as one that names none.
  std::shared_ptr<TRtcSession> session = opened.Session ? AcquireSession(opened.Session->ID()) : nullptr;
  // A provisional session gets a fresh ID. It is only kept when the call asks for it, through
  // KeepRequested.
  const bool provisional = session == nullptr;
  if (provisional) session = std::make_shared<TRtcSession>(NewSessionID());
  TRtcValue result;
  std::string answerSid;
  {
    TRtcConnection::TNonceTaker nonceTaker;
    if (sealed && !opened.Session && nonceUse == TRtcNonceUse::InCall) {
      // Captures by reference. The lambda lives inside this block, which outlives the connection
      // that may run it.
      nonceTaker = [this, &opened, &aRequest](bool aReserve) {
        FReplay.AcceptNonce(opened.Nonce, opened.Stamp.Time, RtcSourceOf(aRequest.PeerAddress), aReserve);
      };
    }
    TRtcConnection connection(aRequest, session, provisional, std::move(nonceTaker));
    FGroup.Execute(connection, call.asFunction(), result);
    // Set when the connection's nonce taker failed. The result is then dropped, and the refusal is
    // sent instead.
    if (connection.RefusalStatus() != 0) {
      if (!provisional) ReleaseSession(*session);
      PlainAnswer(aResponse, connection.RefusalStatus(), connection.RefusalReason());
      return;
    }
    if (!provisional) {
      // A session found and pinned is always named in the answer.
      answerSid = session->ID();
    } else if (connection.KeepRequested()) {
      try {
        // On the disk before the answer goes, so that no restart makes the
        // call acceptable again.
        if (sealed && FJournal) {
          FJournal->Append(opened.Nonce, TRtcReplayGuard::Expiry(opened.Stamp.Time), FReplay.Now());
        }
        KeepSession(session);
        answerSid = session->ID();
      } catch (const std::exception& e) {
        // When journaling or keeping fails, the error replaces the result. answerSid stays empty,
        // so no session ID is handed out.
        RtcSetResultException(result, e);
      }
    }
  }
  // Released only after the connection's block ends, so the session stays pinned for the whole
  // call.
  if (!provisional) ReleaseSession(*session);

  // The payload in pieces: a large byte array of the result (a downloaded
  // part) is sealed straight from where the result holds it, not copied into
  // a payload first.
  TRtcEncodedPieces payload;
  try {
    payload = EncodePayloadPieces(result, FSettings.Compress);
    // Keeps room for the 28 bytes of seal overhead within kRtcMaxBodySize.
    if (payload.Size() > kRtcMaxBodySize - kRtcSealOverhead) {
      throw RtcResultTooLarge(kRtcMaxBodySize);
    }
  } catch (const std::exception& e) {
    RtcSetResultException(result, e);
    // The fallback encodes the result that now holds the error, as one piece.
    payload = TRtcEncodedPieces(EncodePayload(result, FSettings.Compress));
  }
  if (sealed) {
    TRtcNonce answerNonce;
    // The answer stamp is bound to the request's stamp nonce, and the body to the answer stamp's
    // nonce.
    aResponse.Headers.Set(kSealHeader, SealAnswer(path, opened.Nonce, {}, answerSid, answerNonce));
    aResponse.Body = RtcSealPieces(*FKey, RtcBodyAad(answerNonce), payload.Pieces);
  } else {
    // A single piece is moved out of Own rather than joined into a new buffer.
    aResponse.Body = payload.Pieces.size() == 1 ? std::move(payload.Own) : payload.Join();
    // Plain answers name the session in a "sid" header; sealed ones carry it inside the stamp.
    if (!answerSid.empty()) aResponse.Headers.Set("sid", answerSid);
  }
  aResponse.Status = 200;
  aResponse.Headers.Set("Content-Type", sealed ? kRtcSealedMediaType : kRtcPlainMediaType);
}

}  // namespace hyfs
