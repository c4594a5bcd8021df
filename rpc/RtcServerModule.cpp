#include "rpc/RtcServerModule.h"

#include <openssl/rand.h>

#include <algorithm>
#include <typeinfo>

#include "rpc/RtcCodec.h"
#include "rpc/RtcPayload.h"

namespace hyfs {

// ---- TRtcSession ----

TRtcValue TRtcSession::Value(std::string_view aName) const {
  std::lock_guard<std::mutex> guard(FLock);
  return FValues.Value(aName);
}

void TRtcSession::SetValue(std::string_view aName, TRtcValue aValue) {
  std::lock_guard<std::mutex> guard(FLock);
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

// ---- TRtcFunctionGroup ----

void TRtcFunctionGroup::RegisterFunction(std::string aName, TRtcFunctionEvent aHandler) {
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

void TRtcFunctionGroup::Execute(TRtcConnection& aSender, const TRtcFunctionInfo& aCall,
                                TRtcValue& aResult) const {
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
  std::string_view type = aContentType.substr(0, aContentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void PlainAnswer(TRtcHttpResponse& aResponse, unsigned aStatus, const std::string& aReason) {
  aResponse.Status = aStatus;
  aResponse.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  aResponse.Body.assign(aReason.begin(), aReason.end());
  aResponse.Body.push_back('\n');
}

constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

TRtcServerModule::TRtcServerModule(TRtcServerModuleSettings aSettings, const TRtcFunctionGroup& aGroup,
                                   Clock aClock)
    : FSettings(std::move(aSettings)), FGroup(aGroup), FClock(std::move(aClock)) {
  if (!FSettings.SecureKey.empty()) FKey.emplace(FSettings.SecureKey);
  FLastSweep = Now();
}

TRtcServerModule::~TRtcServerModule() {
  std::map<std::string, TSessionEntry> sessions;
  {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    sessions.swap(FSessions);
  }
  for (auto& [key, entry] : sessions) CloseSession(entry);
}

std::chrono::steady_clock::time_point TRtcServerModule::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

bool TRtcServerModule::CheckRequest(const TRtcHttpRequest& aHead) {
  return aHead.Path == FSettings.ModulePath;
}

void TRtcServerModule::CloseSession(TSessionEntry& aEntry) {
  TRtcCounters& counters = RtcCounters();
  counters.TotalSessionsCount--;
  counters.TotalSessionsUnlocked--;
  if (OnSessionClose) OnSessionClose(aEntry.Session);
}

std::vector<TRtcServerModule::TSessionEntry> TRtcServerModule::TakeExpired(
    std::chrono::steady_clock::time_point aNow) {
  std::vector<TSessionEntry> expired;
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    if (it->second.ActiveCalls == 0 && aNow - it->second.LastUse >= FSettings.SessionTimeout) {
      expired.push_back(std::move(it->second));
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
  FLastSweep = aNow;
  return expired;
}

void TRtcServerModule::ExpireSessions() {
  std::vector<TSessionEntry> expired;
  {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    expired = TakeExpired(Now());
  }
  for (TSessionEntry& entry : expired) CloseSession(entry);
}

std::shared_ptr<TRtcSession> TRtcServerModule::FindSession(std::string_view aID) {
  ExpireSessions();
  std::lock_guard<std::mutex> guard(FSessionsLock);
  auto it = FSessions.find(UpperCaseAscii(aID));
  return it == FSessions.end() ? nullptr : it->second.Session;
}

void TRtcServerModule::TouchSession(std::string_view aID) {
  ExpireSessions();
  std::lock_guard<std::mutex> guard(FSessionsLock);
  auto it = FSessions.find(UpperCaseAscii(aID));
  if (it != FSessions.end()) it->second.LastUse = Now();
}

size_t TRtcServerModule::SessionCount() const {
  std::lock_guard<std::mutex> guard(FSessionsLock);
  return FSessions.size();
}

std::shared_ptr<TRtcSession> TRtcServerModule::AcquireSession(const std::string& aID) {
  TRtcCounters& counters = RtcCounters();
  std::vector<TSessionEntry> expired;
  std::shared_ptr<TRtcSession> session;
  bool opened = false;
  {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    const auto now = Now();
    if (now - FLastSweep >= kSweepInterval) expired = TakeExpired(now);
    auto it = aID.empty() ? FSessions.end() : FSessions.find(UpperCaseAscii(aID));
    if (it != FSessions.end() && it->second.ActiveCalls == 0 &&
        now - it->second.LastUse >= FSettings.SessionTimeout) {
      expired.push_back(std::move(it->second));
      FSessions.erase(it);
      it = FSessions.end();
    }
    if (it == FSessions.end()) {
      std::string id = NewSessionID();
      TSessionEntry entry;
      entry.Session = std::make_shared<TRtcSession>(id);
      entry.LastUse = now;
      it = FSessions.emplace(std::move(id), std::move(entry)).first;
      counters.TotalSessionsCount++;
      counters.TotalSessionsUnlocked++;
      opened = true;
    }
    TSessionEntry& entry = it->second;
    entry.LastUse = now;
    if (entry.ActiveCalls++ == 0) {
      counters.TotalSessionsUnlocked--;
      counters.TotalSessionsLocked++;
    }
    session = entry.Session;
  }
  for (TSessionEntry& entry : expired) CloseSession(entry);
  if (opened && OnSessionOpen) OnSessionOpen(session);
  return session;
}

void TRtcServerModule::ReleaseSession(const TRtcSession& aSession) {
  TRtcCounters& counters = RtcCounters();
  std::lock_guard<std::mutex> guard(FSessionsLock);
  auto it = FSessions.find(aSession.ID());
  if (it == FSessions.end()) return;
  it->second.LastUse = Now();
  if (--it->second.ActiveCalls == 0) {
    counters.TotalSessionsLocked--;
    counters.TotalSessionsUnlocked++;
  }
}

void TRtcServerModule::HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
  const std::string& path = FSettings.ModulePath;
  if (aRequest.Method != "POST") {
    aResponse.Headers.Set("Allow", "POST");
    PlainAnswer(aResponse, 405, "Remote functions are called with POST");
    return;
  }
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

  const std::string sid = aRequest.Headers.Get("sid");
  TRtcValue call;
  try {
    if (sealed) {
      const RtcByteArray payload =
          RtcOpen(*FKey, RtcRequestAad(path, sid), aRequest.Body.data(), aRequest.Body.size());
      call = DecodePayload(payload.data(), payload.size());
    } else {
      call = DecodePayload(aRequest.Body.data(), aRequest.Body.size());
    }
  } catch (const Exception& e) {
    PlainAnswer(aResponse, 400, e.Message());
    return;
  }
  if (call.Type() != TRtcValueType::rtc_FunctionCall) {
    PlainAnswer(aResponse, 400,
                std::string("The body holds a value of type ") + call.TypeName() + ", not a function call");
    return;
  }

  std::shared_ptr<TRtcSession> session = AcquireSession(sid);
  TRtcValue result;
  {
    TRtcConnection connection(aRequest, session);
    FGroup.Execute(connection, call.asFunction(), result);
  }
  ReleaseSession(*session);

  RtcByteArray payload;
  try {
    payload = EncodePayload(result, FSettings.Compress);
    if (payload.size() > kRtcMaxBodySize - kRtcSealOverhead) {
      throw ERtcExecuteError("The result is larger than the largest body of " +
                             std::to_string(kRtcMaxBodySize) + " bytes");
    }
  } catch (const std::exception& e) {
    RtcSetResultException(result, e);
    payload = EncodePayload(result, FSettings.Compress);
  }
  if (sealed) {
    uint8_t nonce[kRtcNonceSize];
    std::copy_n(aRequest.Body.data(), kRtcNonceSize, nonce);
    aResponse.Body = RtcSeal(*FKey, RtcResponseAad(path, session->ID(), nonce), payload.data(), payload.size());
  } else {
    aResponse.Body = std::move(payload);
  }
  aResponse.Status = 200;
  aResponse.Headers.Set("Content-Type", sealed ? kRtcSealedMediaType : kRtcPlainMediaType);
  aResponse.Headers.Set("sid", session->ID());
}

}  // namespace hyfs
