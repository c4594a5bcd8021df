// The management-server client: hands the check of a logon to the management
// server by calling its remote function "Verify" at module path "/rtc".
//
// THYMSClientDM owns one remote-function client (and through it one HTTP
// connection) for one exchange; LoginOnHYMS creates an instance, connects,
// asks "Verify" once, disconnects and frees it, so the service keeps no
// client state between logons. The channel is sealed with the management-
// server client key (ServiceKeys().HYMSClientKey) and compressed; the key is
// never printed, logged or sent.
//
// Thread safety: an instance belongs to one thread. The static functions may
// be called from any thread, also concurrently: each exchange has an instance
// of its own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/Exceptions.h"
#include "rpc/RtcClientModule.h"

namespace hyfs {

// Seconds Connect waits for the connection with the prepared settings.
constexpr int32_t kHYMSConnectTimeout = 10;
// Seconds of the send and receive time-outs with the prepared settings; they
// bound the wait for an answer.
constexpr int32_t kHYMSSocketTimeout = 120;
constexpr char kHYMSModulePath[] = "/rtc";

// Connection settings of one exchange. Blocking, Proxy, WinHTTP,
// MultiThreaded and ForceOldHTTP have no counterpart in this remote-function
// layer, whose client always blocks, connects directly, speaks HTTP/1.1 and
// may be used from any thread; RTCTimeouts has none either, as the client
// keeps no idle connection (one exchange per instance).
struct THYMSConfigRTCSettings {
  bool Encrypt = false;  // seal the calls with the client key
  bool Compress = false;
  bool RTCTimeouts = false;
  bool SocketTimeouts = false;  // kHYMSSocketTimeout for each send and receive; none otherwise
  bool ForceOldHTTP = false;
  bool IsName = false;  // true: no port is given, the HTTP default (80) applies
  std::string Hostname;
  int32_t Port = 0;
  bool Blocking = false;
  bool Proxy = false;
  bool WinHTTP = false;
  bool MultiThreaded = false;
  int32_t ConnectTimeout = 0;  // seconds Connect waits
};

class THYMSClientDM {
 public:
  // Encrypt, Compress, RTCTimeouts, SocketTimeouts, Blocking, MultiThreaded
  // true; ForceOldHTTP, IsName, Proxy, WinHTTP false; the given host and port;
  // ConnectTimeout kHYMSConnectTimeout.
  static THYMSConfigRTCSettings PrepareRTCSettings(const std::string& aHYMSHostName, int32_t aHYMSPort);

  // Configured, not connected. With Encrypt, reads the client key through
  // ServiceKeys() and throws what it throws.
  explicit THYMSClientDM(const THYMSConfigRTCSettings& aSettings);
  // Disconnects at once.
  ~THYMSClientDM();
  THYMSClientDM(const THYMSClientDM&) = delete;
  THYMSClientDM& operator=(const THYMSClientDM&) = delete;

  bool isConnected() const;
  // Connects, trying again every 100 ms after a refused or failed attempt
  // until the connection stands or ConnectTimeout whole seconds have passed;
  // answers whether it is connected. A port outside 1..65535 never connects
  // and answers false at once.
  bool Connect();
  void Disconnect();

  // Calls "Verify" with the wide-text parameters "username", "password",
  // "uniqueid" and "description" and answers the verdict of its answer, a
  // wide-text JSON object: "Item"."Success", and "Item"."isAdmin" into isAdmin
  // (a missing member counts as false). No "Item" record: false, isAdmin
  // untouched. Throws Exception with the text of an error answer; Exception
  // "Expecting WideString. Unknown result type: <type>" for any other kind of
  // answer; EConvertError for text that is not JSON or a member that does not
  // read as a Boolean; ERtcExecuteError when the exchange fails or times out.
  bool VerifyUser(const std::string& aUser, const std::string& aPassword, const std::string& aUniqueID,
                  const std::string& aDescription, bool& isAdmin);

  // One complete exchange with the management server at aHYMSHostname and
  // aHYMSPort, sending the MAC text as "uniqueid" and the device name as
  // "description". Throws Exception "Error connecting to HYMS!" when no
  // connection stands within kHYMSConnectTimeout seconds, and whatever
  // VerifyUser throws. The instance is disconnected and freed in every case.
  static bool LoginOnHYMS(const std::string& aHYMSHostname, int32_t aHYMSPort, const std::string& aUsername,
                          const std::string& aPassword, bool& isAdmin);

  // Not used by the service. Fetches one part of an installer through
  // "UploadHYFSInstaller" ("PartNum", "PartSize"): writes the part's bytes at
  // aOutStream's position and answers whether it held any. A null answer is
  // false; an error answer throws its text; an answer that is not a record
  // throws "Expecting Record. Unknown result type: <type>"; a failed write
  // throws EInOutError.
  bool GetNewHYFSVersion(std::ostream& aOutStream, int64_t aPartNum, int64_t aPartSize, int64_t& aFileSize,
                         int64_t& aRemaining, std::string& aMD5Hash);
  // Not used by the service. Reads "major", "minor", "release" and "build"
  // of "Item" from the JSON answer of "CheckHYFSVersion"; answers false and
  // leaves the outputs untouched when there is no "Item" record. Throws as
  // VerifyUser does.
  bool CheckHYFSVersion(int32_t& aMajor, int32_t& aMinor, int32_t& aRelease, int32_t& aBuild);

 private:
  void ApplyClientSettings(const THYMSConfigRTCSettings& aSettings);
  void DataModuleDestroy();
  // Runs one call; a failed exchange is reported as ERtcExecuteError.
  TRtcValue Execute(const TRtcFunctionInfo& aCall);
  TRtcHttpClient& RtcClient() const { return ClientModule->Http(); }

  std::unique_ptr<TRtcClientModule> ClientModule;
  int32_t FConnectTimeout = 0;
  bool FPortValid = false;
};

}  // namespace hyfs
