// The server module's two file transfers besides the remote functions:
//
//   - TFileDataProvider, the HTTP provider of "/DOWNLOADEX" and "/UPLOADEX"
//     on the module's HTTP server: one part of a file per request, parameters
//     and results in headers, the part's bytes as the body;
//   - TFileTCPServer, the line protocol on the service port + 1 that moves
//     whole files, one thread per connection, at most TFileTCPLimits'
//     connections at once.
//
// Both use the logon session of the remote functions and the module's file
// operations, which they reach through TFileTransferHost. docs/protocol.md
// describes both exchanges as a client sees them.
//
// Ownership: the server module owns both and the host record they share; the
// host's functions must stay callable until both are stopped. Threads: the
// provider runs on the HTTP server's pool threads, many at once; the TCP
// server serves each connection on a thread of its own. SetActive, LocalPort
// and the destructor are for the module's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcHttp.h"
#include "rpc/RtcServerModule.h"
#include "service/operations/HYFSFunctions.h"

namespace hyfs {

// What the transfers need of the server module.
struct TFileTransferHost {
  // The session of that ID (any letter case), or null.
  std::function<std::shared_ptr<TRtcSession>(const std::string&)> LookupSession;
  // The module's file operations, or null once the module is going away.
  std::function<std::shared_ptr<IHYFSSrvFunctions>()> Functions;
  // The remote-function module, not owned: its key, sessions and replay
  // rules seal the HTTP transfer and the TCP transfer's session proofs and
  // records. Without a key the HTTP transfer names its session in "sid" and
  // its bodies go plain, and the TCP transfer takes no session proof.
  TRtcServerModule* Module = nullptr;

  // Whether aSession (may be null) has a logged-on user.
  static bool LoggedOn(const TRtcSession* aSession);
  // The logged-on check of every remote function but the logon's and of the
  // HTTP transfer: throws Exception "Invalid user credentials!" unless
  // LoggedOn.
  static void CheckSessionUser(const TRtcSession* aSession);
};

// A number as the general format writes it: at most 15 significant digits,
// no trailing zeros, "." as the decimal separator whatever the locale; fixed
// notation from 1E-5 up to 15 integer digits, otherwise "<mantissa>E<exp>"
// ("1E20", "1.5E-7"). 45291.5 gives "45291.5", 1.0 gives "1", 0 gives "0".
std::string FormatGeneralFloat(double aValue);

// Where the TCP transfer's next plain line stands in what a connection has
// received and not yet taken (aBytes, aSize). A line ends with LF and may
// hold at most 16384 bytes before its CR LF or LF. Line: aLine is the line
// as text (bytes above 127 become U+FFFD), without its CR LF, and aTaken how
// many bytes it used. Incomplete: more bytes are needed. TooLong: no such
// line can come.
enum class ETransferLine { Incomplete, Line, TooLong };
ETransferLine ScanTransferLine(const uint8_t* aBytes, size_t aSize, std::string& aLine, size_t& aTaken);

class TFileDataProvider : public IRtcHttpProvider {
 public:
  explicit TFileDataProvider(const TFileTransferHost& aHost) : FHost(aHost) {}

  // The upper-cased path is "/DOWNLOADEX", "/UPLOADEX", "/DOWNLOADEXV2" or
  // "/UPLOADEXV2"; the method is not looked at.
  bool CheckRequest(const TRtcHttpRequest& aHead) override;
  // An upload stamped in a live session in which someone is logged on
  // (TFileTransferHost::LoggedOn, the module's notion too) may carry a part
  // of any size; every other request at most the module's MaxUntrustedBody
  // (a download's body is never used).
  uint64_t MaxRequestBody(const TRtcHttpRequest& aHead) override;
  void HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) override;

 private:
  // The request's session: the one its seal names (taken, so it cannot come
  // again), or without a key the one "sid" names; null when none lives.
  // Opens and deciphers the upload body into aBody.
  std::shared_ptr<TRtcSession> OpenRequest(const TRtcHttpRequest& aRequest, TRtcOpenedRequest& aOpened,
                                           RtcByteArray& aBody);
  // An answer body enciphered before its stamp was sealed.
  struct TSealedBody {
    bool Enciphered = false;
    TRtcNonce Nonce{};
    TRtcTag Tag{};
  };
  // With aAnswerNonce (a key is set), enciphers the part bound to it as it
  // is read, into aSealed.
  void HttpDownload(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse, const TRtcSession& aSession,
                    const TRtcNonce* aAnswerNonce, TSealedBody& aSealed);
  void HttpUpload(const TRtcHttpRequest& aRequest, const RtcByteArray& aBody, TRtcHttpResponse& aResponse);
  // Seals the answer's stamp (nonce aAnswerNonce) over its result headers and
  // enciphers its body, unless aBody says it was enciphered already.
  void SealAnswer(const std::string& aPath, const TRtcOpenedRequest& aRequest, const TRtcNonce& aAnswerNonce,
                  const TSealedBody& aBody, TRtcHttpResponse& aResponse);
  static void SendEmptyResponse(TRtcHttpResponse& aResponse);

  const TFileTransferHost& FHost;
};

// The bounds of the TCP transfer's connections. Each open connection holds a
// thread of its own, taken before any logon.
struct TFileTCPLimits {
  // Connections open at once. When they are all open, a new one takes the
  // place of the oldest that has not yet proven a session (that one is
  // closed); when every one has, the new one is closed as soon as it is
  // accepted, before a thread is made for it, so that idle connections
  // cannot take the process's threads (and with them the rest of the
  // service). Far above the transfers one client runs at a time, far below
  // the thread limits a system sets.
  static constexpr size_t kMaxConnections = 256;
  size_t MaxConnections = kMaxConnections;
  // A connection that has not proven a session this long after it was
  // accepted is closed.
  std::chrono::milliseconds ProofTimeout = std::chrono::seconds(10);
  // A connection the service waits on for a line or data that sends nothing
  // for this long is closed, as the HTTP server closes idle connections.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(300);
  // Sending of which the client takes fewer than MinSendProgress bytes in
  // this long ends the connection: a client that stopped reading, or that
  // reads a few bytes now and then. Taken are the bytes its side has
  // acknowledged, not those still in this side's send buffer.
  std::chrono::milliseconds SendTimeout = std::chrono::seconds(120);
  size_t MinSendProgress = 65536;
};

class TFileTCPServer {
 public:
  class TConnection;  // one accepted connection; internal

  // aPort 0: a port the system picks (tests).
  TFileTCPServer(const TFileTransferHost& aHost, uint16_t aPort);
  ~TFileTCPServer();  // deactivates
  TFileTCPServer(const TFileTCPServer&) = delete;
  TFileTCPServer& operator=(const TFileTCPServer&) = delete;

  // Activating binds the port on all local addresses and starts accepting;
  // it throws EInOutError when the port cannot be bound. Deactivating closes
  // the listener and every connection and waits for their threads.
  void SetActive(bool aActive);
  bool Active() const { return FListener.load() >= 0; }
  // The bound port while active, else the configured one.
  uint16_t LocalPort() const;
  // For connections accepted from now on (tests shorten them); any thread.
  void SetLimits(const TFileTCPLimits& aLimits);

 private:
  // A connection's socket stays open until its thread has been joined, so
  // Stop can shut it down at any time without meeting a reused number.
  struct TConnectionSlot {
    int Fd = -1;
    TFileTCPLimits Limits;
    std::thread Thread;
    std::atomic<bool> Done{false};     // the thread is about to end
    std::atomic<bool> Proven{false};   // a command proved a session
    std::atomic<bool> Evicted{false};  // shut down to make room
  };
  void AcceptLoop();
  void Serve(TConnectionSlot& aSlot);
  // One command of the connection; false ends the connection.
  bool ServeCommand(TConnection& aConnection);
  // The logged-on session the stamp aStamp of aCommand on file name line
  // aNameLine proves (taken, so it cannot prove again), its nonce in aNonce;
  // null when it does not open, is off the clock, was taken before, or
  // names no logged-on session.
  std::shared_ptr<TRtcSession> Prove(const std::string& aCommand, const std::string& aNameLine,
                                     const std::string& aStamp, TRtcNonce& aNonce);
  // Room for one more connection: true when fewer than MaxConnections are
  // open, or after shutting the oldest one without a proof.
  bool MakeRoom() REQUIRES(FLock);
  void ReapFinished();
  // Waits aPause or until the server stops.
  void Pause(std::chrono::milliseconds aPause);

  const TFileTransferHost& FHost;
  const uint16_t FPort;
  // How long an unknown command holds its connection.
  const std::chrono::milliseconds FPause{500};
  std::atomic<int> FListener{-1};
  std::atomic<uint16_t> FBoundPort{0};
  int FWakePipe[2] = {-1, -1};  // wakes the accept loop to stop
  std::thread FAcceptThread;
  TMutex FLock;
  std::condition_variable FStopped;  // signalled when FStopping is set
  std::list<TConnectionSlot> FConnections GUARDED_BY(FLock);
  bool FStopping GUARDED_BY(FLock) = false;
  TFileTCPLimits FLimits GUARDED_BY(FLock);
};

}  // namespace hyfs
