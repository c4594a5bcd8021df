// A client of the real service for end-to-end tests: the sandbox's channel
// key (kTestTransferKey), short time-outs, and the logon of a service that
// stores no password.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcValue.h"
#include "tests/RawSocket.h"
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

// Reads one answer on aSocket: its status, header fields and Content-Length
// body; false when no whole answer came within aWait.
inline bool ReadAnswer(TRawSocket& aSocket, TRtcHttpResponse& aResponse,
                       std::chrono::milliseconds aWait = std::chrono::seconds(20)) {
  aResponse = TRtcHttpResponse();
  const auto deadline = std::chrono::steady_clock::now() + aWait;
  std::string in = aSocket.ReceiveUntil("\r\n\r\n", aWait);
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || in.rfind("HTTP/1.1 ", 0) != 0) return false;
  aResponse.Status = static_cast<unsigned>(std::atoi(in.c_str() + 9));
  uint64_t length = 0;
  for (size_t at = in.find("\r\n") + 2; at < headEnd;) {
    const size_t end = in.find("\r\n", at);
    const std::string line = in.substr(at, end - at);
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const size_t valueAt = line.find_first_not_of(' ', colon + 1);
    const std::string value = valueAt == std::string::npos ? std::string() : line.substr(valueAt);
    aResponse.Headers.Add(name, value);
    if (name == "Content-Length") length = std::stoull(value);
    at = end + 2;
  }
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::string more = left.count() > 0 ? aSocket.Receive(left) : std::string();
    if (more.empty()) break;  // the time is up, or the service closed
    body += more;
  }
  if (body.size() != length) return false;
  aResponse.Body.assign(body.begin(), body.end());
  return true;
}

// Sends aRequest on aSocket (a connection from any loopback address) and
// reads its answer.
inline bool Exchange(TRawSocket& aSocket, const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse,
                     std::chrono::milliseconds aWait = std::chrono::seconds(20)) {
  if (!aSocket.Send(RequestHead(aRequest, aRequest.Body.size()) +
                    std::string(aRequest.Body.begin(), aRequest.Body.end()))) {
    return false;
  }
  return ReadAnswer(aSocket, aResponse, aWait);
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
