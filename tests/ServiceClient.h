// A client of the real service for end-to-end tests: the sandbox's channel
// key (kTestTransferKey), short time-outs, and the logon of a service that
// stores no password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcValue.h"
#include "tests/ServiceProcess.h"

namespace hyfs::test {

// aClockOffsetMs moves the client's clock for its stamps (a skewed sender).
inline std::unique_ptr<TRtcClientModule> NewClient(uint16_t aPort, int64_t aClockOffsetMs = 0) {
  TRtcClientModuleSettings settings;
  settings.Port = aPort;
  settings.SecureKey = kTestTransferKey;
  settings.ConnectTimeout = std::chrono::seconds(5);
  settings.SocketTimeout = std::chrono::seconds(20);
  if (aClockOffsetMs != 0) {
    settings.WallClock = [aClockOffsetMs] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             aClockOffsetMs;
    };
  }
  return std::make_unique<TRtcClientModule>(settings);
}

// An HTTP file transfer "/UPLOADEX" of aBytes to aPath at aPos, no digest;
// not yet sealed.
inline TRtcHttpRequest UploadRequest(const std::string& aPath, const std::string& aBytes, int64_t aPos = 0) {
  TRtcHttpRequest request;
  request.Method = "POST";
  request.Target = "/UPLOADEX";
  request.Headers.Set("filename", Base64Encode(EncodeFileName(aPath)));
  request.Headers.Set("pos", std::to_string(aPos));
  request.Headers.Set("hash", "");
  request.Headers.Set("hashmethod", "0");
  request.Body.assign(aBytes.begin(), aBytes.end());
  return request;
}

// An HTTP file transfer "/DOWNLOADEX" of part aPart (from 1) of aPath in
// parts of aSize bytes, with digest method aHash; not yet sealed.
inline TRtcHttpRequest DownloadRequest(const std::string& aPath, int aPart = 1, int aSize = 65536, int aHash = 0) {
  TRtcHttpRequest request;
  request.Method = "GET";
  request.Target = "/DOWNLOADEX";
  request.Headers.Set("filename", Base64Encode(EncodeFileName(aPath)));
  request.Headers.Set("part", std::to_string(aPart));
  request.Headers.Set("size", std::to_string(aSize));
  request.Headers.Set("hash", std::to_string(aHash));
  request.Headers.Set("ntfssectype", "0");
  return request;
}

// A request's head as it goes on the wire, with the Content-Length given:
// for a test that sends the body itself, or not all of it.
inline std::string RequestHead(const TRtcHttpRequest& aRequest, uint64_t aContentLength) {
  std::string head = aRequest.Method + " " + aRequest.Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (size_t i = 0; i < aRequest.Headers.Count(); ++i)
    head += aRequest.Headers[i].first + ": " + aRequest.Headers[i].second + "\r\n";
  return head + "Content-Length: " + std::to_string(aContentLength) + "\r\n\r\n";
}

// No password is stored, so the empty one logs on, as administrator.
inline TRtcFunctionInfo LogonCall() {
  TRtcFunctionInfo logon("logon");
  logon.Field("username").SetString("tester");
  logon.Field("password").SetWideString("");
  logon.Field("action").SetString("login");
  return logon;
}
inline bool LoggedOn(const TRtcValue& aReply) {
  return aReply.Type() == TRtcValueType::rtc_Boolean && aReply.asBoolean();
}
inline bool Logon(TRtcClientModule& aClient) { return LoggedOn(aClient.Call(LogonCall())); }

// aCall through aClient; aTook receives how long its answer took from when
// the request went out (connecting included), so the client's own work
// before, its sealing, is not counted as the service's.
inline TRtcValue TimedCall(TRtcClientModule& aClient, const TRtcFunctionInfo& aCall,
                           std::chrono::steady_clock::duration& aTook) {
  TRtcNonce nonce;
  const TRtcHttpRequest request = aClient.SealCall(aCall, nonce);
  const auto sent = std::chrono::steady_clock::now();
  const TRtcHttpResponse answer = aClient.Http().Send(request);
  aTook = std::chrono::steady_clock::now() - sent;
  return aClient.OpenCallAnswer(answer, nonce);
}

// An error value's text, or the kind of any other value.
inline std::string ValueText(const TRtcValue& aValue) {
  return aValue.Type() == TRtcValueType::rtc_Exception ? aValue.asException() : aValue.TypeName();
}

}  // namespace hyfs::test
