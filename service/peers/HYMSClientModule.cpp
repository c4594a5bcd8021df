/*
 * Implements the management-server client: one set of connection settings becomes one
 * remote-function client module, Connect retries against a deadline, and every remote call goes
 * through Execute. Answers arrive as records or as wide text holding JSON; ValueFromJSON turns
 * that text into the library's value tree and JsonItem narrows it to its "Item" record.
 * LoginOnHYMS runs one whole logon on a stack instance whose destructor disconnects. The
 * constructor's ApplyClientSettings creates ClientModule, which RtcClient and Execute dereference.
 */
#include "service/peers/HYMSClientModule.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings/HostInfo.h"
#include "settings/ServiceKeys.h"

namespace hyfs {

namespace {

using std::chrono::seconds;

constexpr auto kConnectPollInterval = std::chrono::milliseconds(100);
// Used when a settings record names no port.
constexpr int32_t kDefaultHttpPort = 80;
// The management server's answers are shallow; a deeper text is refused
// rather than followed down.
constexpr int kMaxJsonDepth = 64;
// Installer parts are written in blocks of this size.
constexpr size_t kWriteBlockSize = 1024 * 1024;

// Converts recursively, picking the narrowest value kind that holds a number: 7 becomes an
// Integer, 5000000000 (above 2147483647) a LargeInt, and an unsigned value above the int64 maximum
// a Float, which may lose low digits.
void ToRtcValue(const nlohmann::json& aJson, TRtcValue& aValue) {
  using json_t = nlohmann::json::value_t;
  switch (aJson.type()) {
    case json_t::null:
    case json_t::discarded:
      aValue.SetNull();
      break;
    case json_t::boolean:
      aValue.SetBoolean(aJson.get<bool>());
      break;
    case json_t::number_integer: {
      const int64_t value = aJson.get<int64_t>();
      if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        aValue.SetInteger(static_cast<int32_t>(value));
      } else {
        aValue.SetLargeInt(value);
      }
      break;
    }
    case json_t::number_unsigned: {
      const uint64_t value = aJson.get<uint64_t>();
      if (value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        aValue.SetInteger(static_cast<int32_t>(value));
      } else if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        aValue.SetLargeInt(static_cast<int64_t>(value));
      } else {
        aValue.SetFloat(static_cast<double>(value));
      }
      break;
    }
    case json_t::number_float:
      aValue.SetFloat(aJson.get<double>());
      break;
    case json_t::string:
      aValue.SetWideString(aJson.get<std::string>());
      break;
    case json_t::array: {
      TRtcArray& array = aValue.NewArray();
      // Recursion is bounded by the depth check in ValueFromJSON, which runs before any
      // conversion.
      for (const auto& item : aJson) ToRtcValue(item, array.Add());
      break;
    }
    case json_t::object: {
      TRtcRecord& record = aValue.NewRecord();
      for (const auto& [name, item] : aJson.items()) ToRtcValue(item, record.Field(name));
      break;
    }
    case json_t::binary:
      aValue.SetByteArray(RtcByteArray(aJson.get_binary().begin(), aJson.get_binary().end()));
      break;
  }
}

// The JSON text as a value: objects become records, arrays arrays, strings
// wide text. Throws EConvertError for text that is not JSON (or nests deeper
// than kMaxJsonDepth).
TRtcValue ValueFromJSON(const std::string& aText) {
  // The parser calls this for each parse event with the current depth; returning true keeps every
  // element, so the callback only refuses depth.
  const auto depthCheck = [](int aDepth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (aDepth > kMaxJsonDepth) {
      throw EConvertError("The JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(aText, depthCheck);
  } catch (const nlohmann::json::exception& e) {
    throw EConvertError(std::string("The answer is not JSON: ") + e.what());
  }
  TRtcValue value;
  ToRtcValue(parsed, value);
  return value;
}

// The record "Item" of a JSON answer, or null when the text holds no record
// or the record no "Item" record. aParsed keeps the parsed text alive.
const TRtcRecord* JsonItem(const std::string& aText, TRtcValue& aParsed) {
  // The returned pointer points into aParsed, so it stays valid only while aParsed lives and is
  // not reassigned.
  aParsed = ValueFromJSON(aText);
  if (aParsed.Type() != TRtcValueType::rtc_Record) return nullptr;
  const TRtcValue* item = aParsed.asRecord().Find("Item");
  if (item == nullptr || item->Type() != TRtcValueType::rtc_Record) return nullptr;
  return &item->asRecord();
}

// Being [[noreturn]] lets the callers' switch defaults end without a return value.
[[noreturn]] void ThrowUnexpected(TRtcValueType aExpected, const TRtcValue& aAnswer) {
  throw Exception(std::string("Expecting ") + RtcTypeName(aExpected) + ". Unknown result type: " + aAnswer.TypeName());
}

}  // namespace

THYMSConfigRTCSettings THYMSClientDM::PrepareRTCSettings(const std::string& aHYMSHostName, int32_t aHYMSPort) {
  THYMSConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.ForceOldHTTP = false;
  settings.IsName = false;
  settings.Hostname = aHYMSHostName;
  settings.Port = aHYMSPort;
  settings.Blocking = true;
  settings.Proxy = false;
  settings.WinHTTP = false;
  settings.MultiThreaded = true;
  settings.ConnectTimeout = kHYMSConnectTimeout;
  return settings;
}

THYMSClientDM::THYMSClientDM(const THYMSConfigRTCSettings& aSettings) { ApplyClientSettings(aSettings); }

THYMSClientDM::~THYMSClientDM() { DataModuleDestroy(); }

void THYMSClientDM::ApplyClientSettings(const THYMSConfigRTCSettings& aSettings) {
  // With IsName the given Port is ignored and 80 used. A port of 70000 marks the settings invalid,
  // so Connect answers false without trying.
  const int32_t port = aSettings.IsName ? kDefaultHttpPort : aSettings.Port;
  // A port the settings file holds is not range-checked; cutting it down to
  // 16 bits would reach some other port.
  FPortValid = port >= 1 && port <= 65535;

  TRtcClientModuleSettings module;
  module.Host = aSettings.Hostname;
  module.Port = FPortValid ? static_cast<uint16_t>(port) : 0;
  module.ModulePath = kHYMSModulePath;
  module.SecureKey = aSettings.Encrypt ? ServiceKeys().HYMSClientKey : std::string();
  module.Compress = aSettings.Compress;
  // Each attempt is bounded; zero would mean no bound at all.
  module.ConnectTimeout = seconds(std::max(aSettings.ConnectTimeout, int32_t{1}));
  // Zero seconds is the library's value when SocketTimeouts is off.
  module.SocketTimeout = aSettings.SocketTimeouts ? seconds(kHYMSSocketTimeout) : seconds(0);
  // The raw, unclamped value is kept for Connect's loop: with 0 or a negative value, the loop
  // stops after the first failed attempt, since elapsed is never below it.
  FConnectTimeout = aSettings.ConnectTimeout;
  ClientModule = std::make_unique<TRtcClientModule>(std::move(module));
}

void THYMSClientDM::DataModuleDestroy() {
  // Skipped when no client module exists, as RtcClient would dereference a null pointer.
  if (ClientModule) RtcClient().Disconnect();
}

bool THYMSClientDM::isConnected() const { return RtcClient().isConnected(); }

bool THYMSClientDM::Connect() {
  // An existing connection is kept as it is; the deadline only applies to new attempts.
  if (isConnected()) return true;
  if (!FPortValid) return false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      RtcClient().Connect();
    } catch (const EInOutError&) {
      // Refused, unreachable or unresolved: tried again until the time is up,
      // so a server that is just starting is still reached.
    }
    // The connection is checked before sleeping, so a success costs no pause.
    if (isConnected()) break;
    std::this_thread::sleep_for(kConnectPollInterval);
    // Elapsed time is truncated to whole seconds. With a timeout of 10, the loop ends on the first
    // check after 10 full seconds, an attempt in progress included.
    const auto elapsed = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= FConnectTimeout) break;
  }
  return isConnected();
}

void THYMSClientDM::Disconnect() { RtcClient().Disconnect(); }

TRtcValue THYMSClientDM::Execute(const TRtcFunctionInfo& aCall) {
  try {
    return ClientModule->Call(aCall);
  } catch (const EInOutError& e) {
    // Only EInOutError is translated; any other exception from Call passes through unchanged.
    throw ERtcExecuteError(e.Message());
  }
}

bool THYMSClientDM::VerifyUser(const std::string& aUser, const std::string& aPassword, const std::string& aUniqueID,
                               const std::string& aDescription, bool& isAdmin) {
  TRtcFunctionInfo call("Verify");
  call.Field("username").SetWideString(aUser);
  call.Field("password").SetWideString(aPassword);
  call.Field("uniqueid").SetWideString(aUniqueID);
  call.Field("description").SetWideString(aDescription);
  const TRtcValue answer = Execute(call);
  switch (answer.Type()) {
    case TRtcValueType::rtc_Exception:
      throw Exception(answer.asException());
    case TRtcValueType::rtc_WideString: {
      TRtcValue parsed;
      const TRtcRecord* item = JsonItem(answer.asWideString(), parsed);
      // The JSON answer carries no "Item" record, so no verdict is given and isAdmin keeps its
      // caller's value.
      if (item == nullptr) return false;
      // Both members are read before isAdmin is assigned, so a read that throws leaves isAdmin
      // untouched.
      const bool success = item->Value("Success").asBoolean();
      const bool admin = item->Value("isAdmin").asBoolean();
      isAdmin = admin;
      return success;
    }
    default:
      ThrowUnexpected(TRtcValueType::rtc_WideString, answer);
  }
}

bool THYMSClientDM::LoginOnHYMS(const std::string& aHYMSHostname, int32_t aHYMSPort, const std::string& aUsername,
                                const std::string& aPassword, bool& isAdmin) {
  const THYMSConfigRTCSettings settings = PrepareRTCSettings(aHYMSHostname, aHYMSPort);
  // Device name and MAC text are read outside VerifyUser so the call carries this machine's
  // identity.
  const std::string description = GetDeviceName();
  // The destructor disconnects and frees on every way out.
  THYMSClientDM client(settings);
  // The instance is destroyed during unwinding, so a failed connection still disconnects.
  if (!client.Connect()) throw Exception("Error connecting to HYMS!");
  const std::string uniqueID = GetMACAddress();
  return client.VerifyUser(aUsername, aPassword, uniqueID, description, isAdmin);
}

bool THYMSClientDM::GetNewHYFSVersion(std::ostream& aOutStream, int64_t aPartNum, int64_t aPartSize, int64_t& aFileSize,
                                      int64_t& aRemaining, std::string& aMD5Hash) {
  // Cleared first, so a null answer or a thrown error leaves no hash from an earlier part.
  aMD5Hash.clear();
  TRtcFunctionInfo call("UploadHYFSInstaller");
  call.Field("PartNum").SetLargeInt(aPartNum);
  call.Field("PartSize").SetLargeInt(aPartSize);
  const TRtcValue answer = Execute(call);
  switch (answer.Type()) {
    case TRtcValueType::rtc_Exception:
      throw Exception(answer.asException());
    case TRtcValueType::rtc_Null:
      return false;
    case TRtcValueType::rtc_Record:
      break;
    default:
      ThrowUnexpected(TRtcValueType::rtc_Record, answer);
  }
  const TRtcRecord& record = answer.asRecord();
  const TRtcValue* data = record.Find("data");
  // Size, remaining count and hash are filled before the data check, so they hold the answer's
  // values even when false is returned for a missing "data" field.
  aFileSize = record.Value("filesize").asLargeInt();
  aRemaining = record.Value("remaining").asLargeInt();
  aMD5Hash = record.Value("MD5hash").asText();
  if (data == nullptr) return false;
  const RtcByteArray bytes = data->asByteStream();
  // Writes at most 1 MiB per call: a 2.5 MiB part goes out as 1 MiB, 1 MiB, then 0.5 MiB.
  for (size_t done = 0; done < bytes.size();) {
    const size_t block = std::min(kWriteBlockSize, bytes.size() - done);
    aOutStream.write(reinterpret_cast<const char*>(bytes.data() + done), static_cast<std::streamsize>(block));
    // The stream is checked after every block, so a failure stops before later blocks are written.
    if (!aOutStream) throw EInOutError("Could not write the installer part");
    done += block;
  }
  // An empty "data" field answers false even though the size fields were set.
  return !bytes.empty();
}

bool THYMSClientDM::CheckHYFSVersion(int32_t& aMajor, int32_t& aMinor, int32_t& aRelease, int32_t& aBuild) {
  const TRtcValue answer = Execute(TRtcFunctionInfo("CheckHYFSVersion"));
  switch (answer.Type()) {
    case TRtcValueType::rtc_Exception:
      throw Exception(answer.asException());
    case TRtcValueType::rtc_WideString:
      break;
    default:
      ThrowUnexpected(TRtcValueType::rtc_WideString, answer);
  }
  TRtcValue parsed;
  const TRtcRecord* item = JsonItem(answer.asWideString(), parsed);
  // Without an "Item" record the outputs are left as the caller passed them.
  if (item == nullptr) return false;
  // All four members are read before any output is assigned, so a read that throws leaves every
  // output unchanged.
  const int32_t major = item->Value("major").asInteger();
  const int32_t minor = item->Value("minor").asInteger();
  const int32_t release = item->Value("release").asInteger();
  const int32_t build = item->Value("build").asInteger();
  aMajor = major;
  aMinor = minor;
  aRelease = release;
  aBuild = build;
  return true;
}

}  // namespace hyfs
