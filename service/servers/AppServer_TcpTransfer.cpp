// The TCP file transfer: a line protocol on the service port + 1.
//
// Receiving follows the protocol's items, not the socket's reads: TCP keeps
// no write boundaries, so on an encrypted connection each item the client
// sent as one cipher unit (a line, an 8-byte number, a data chunk of 32768
// bytes) is deciphered as one unit, wherever the reads cut it.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "base/Base64.h"
#include "base/ByteArray.h"
#include "base/Exceptions.h"
#include "base/ListenSocket.h"
#include "base/SystemError.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "service/servers/AppServer_Transfers.h"
#include "service/storage/FileStreams.h"
#include "service/storage/FilesFMX.h"

namespace hyfs {

namespace {

constexpr size_t kMaxLineLength = 16384;  // bytes before the LF
constexpr size_t kChunkSize = 32768;      // socket reads and data writes
constexpr int64_t kSendBuffer = 1 << 20;  // file data read, enciphered and sent at once

constexpr char kUnknownCommand[] = "Error: Cannot transfer file, incorrect command: ";
constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";
constexpr char kUploadFailed[] = "Error creating file: ";
constexpr char kDownloadFailed[] = "Error reading file: ";

// The connection ended or failed under a read or write.
class EConnectionClosed : public EInOutError {
 public:
  using EInOutError::EInOutError;
};

// Text as the lines carry it: every character above 127 (every UTF-16 code
// unit of it) becomes "?"; bytes that are no UTF-8 count one "?" each.
std::string ToWireText(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size();) {
    const uint8_t c = static_cast<uint8_t>(aText[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    bool whole = length > 1 && i + length <= aText.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<uint8_t>(aText[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      out += '?';
      ++i;
      continue;
    }
    out += length == 4 ? "??" : "?";
    i += length;
  }
  return out;
}

// A received line as text: bytes above 127 become U+FFFD.
std::string FromWireText(const uint8_t* aBytes, size_t aSize) {
  std::string out;
  out.reserve(aSize);
  for (size_t i = 0; i < aSize; ++i) {
    if (aBytes[i] < 0x80) {
      out += static_cast<char>(aBytes[i]);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// The file an upload fills: a new file beside the target, put in the
// target's place once the last announced byte is in, so that an upload cut
// off part-way leaves the old file whole; removed when the upload ends any
// other way. A target that is a symbolic link is written through the link
// when root or the owner of the link's target owns it (TReplacementFile).
using TUploadFile = TReplacementFile;

}  // namespace

ETransferLine ScanTransferLine(const uint8_t* aBytes, size_t aSize, THYFSIntercept& aIntercept, std::string& aLine,
                               size_t& aTaken) {
  // The line is one cipher unit that starts here; deciphering what has come
  // of it so far shows where it ends.
  const size_t window = std::min(aSize, kMaxLineLength + 2);
  std::vector<uint8_t> plain(aBytes, aBytes + window);
  aIntercept.Receive(plain.data(), plain.size());
  const auto lf = std::find(plain.begin(), plain.end(), uint8_t('\n'));
  if (lf == plain.end()) return window > kMaxLineLength + 1 ? ETransferLine::TooLong : ETransferLine::Incomplete;
  size_t length = static_cast<size_t>(lf - plain.begin());
  const size_t taken = length + 1;
  if (length > 0 && plain[length - 1] == '\r') --length;
  if (length > kMaxLineLength) return ETransferLine::TooLong;
  aLine = FromWireText(plain.data(), length);
  aTaken = taken;
  return ETransferLine::Line;
}

// One accepted connection: its socket, its intercept, and the bytes received
// but not yet taken (still enciphered). Used by its one thread only.
class TFileTCPServer::TConnection {
 public:
  // A receive that waits longer than aLimits.IdleTimeout for its first byte,
  // or a send that moves nothing for aLimits.SendTimeout, fails.
  TConnection(int aFd, const TFileTCPLimits& aLimits) : FFd(aFd) {
    SetTimeout(SO_RCVTIMEO, aLimits.IdleTimeout);
    SetTimeout(SO_SNDTIMEO, aLimits.SendTimeout);
  }

  THYFSIntercept Intercept;

  // A line: the bytes up to LF, without a CR right before it. Throws
  // EInOutError when the line without its CR LF is longer than
  // kMaxLineLength bytes; the bytes stay unread.
  std::string ReadLn() {
    for (;;) {
      std::string line;
      size_t taken = 0;
      switch (ScanTransferLine(FIn.data() + FHead, Available(), Intercept, line, taken)) {
        case ETransferLine::Line:
          FHead += taken;
          return line;
        case ETransferLine::TooLong:
          throw EInOutError("Line longer than 16384 bytes");
        case ETransferLine::Incomplete:
          Fill();
          break;
      }
    }
  }

  // Exactly aCount bytes, deciphered as one unit.
  void ReadItem(uint8_t* aBuffer, size_t aCount) {
    while (Available() < aCount) Fill();
    std::memcpy(aBuffer, FIn.data() + FHead, aCount);
    FHead += aCount;
    Intercept.Receive(aBuffer, aCount);
  }

  // Between 1 and aMax bytes of a stream, as they come; the intercept runs
  // them through its stream.
  size_t ReadSome(uint8_t* aBuffer, size_t aMax) {
    if (Available() == 0) Fill();
    const size_t count = std::min(Available(), aMax);
    std::memcpy(aBuffer, FIn.data() + FHead, count);
    FHead += count;
    Intercept.Receive(aBuffer, count);
    return count;
  }

  int64_t ReadInt64() {
    uint8_t bytes[8];
    ReadItem(bytes, sizeof(bytes));
    uint64_t value = 0;
    for (const uint8_t b : bytes) value = value << 8 | b;
    return static_cast<int64_t>(value);
  }

  void WriteLn(const std::string& aText) {
    std::string line = ToWireText(aText);
    line += "\r\n";
    WriteUnit(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  }

  void WriteInt64(int64_t aValue) {
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<uint8_t>(aValue & 0xFF);
      aValue = static_cast<int64_t>(static_cast<uint64_t>(aValue) >> 8);
    }
    WriteUnit(bytes, sizeof(bytes));
  }

  // One write: enciphered as one unit, then sent whole.
  void WriteUnit(const uint8_t* aBytes, size_t aCount) {
    FOut.assign(aBytes, aBytes + aCount);
    Intercept.Send(FOut.data(), FOut.size());
    SendAll(FOut.data(), FOut.size());
  }
  // Bytes already enciphered, sent whole.
  void WriteEnciphered(const uint8_t* aBytes, size_t aCount) { SendAll(aBytes, aCount); }

  // aCount bytes of the open file aFile from aOffset on, handed from the file
  // to the socket by the system (sendfile), for a connection without cipher.
  void WriteFile(const TFileStream& aFile, int64_t aOffset, int64_t aCount) {
    off_t offset = aOffset;
    while (aCount > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(aCount, 1 << 30));
      const ssize_t put = ::sendfile(FFd, aFile.Handle(), &offset, want);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && IsConnectionError(errno)) throw EConnectionClosed(SocketMessage(errno));
      if (put < 0) throw EInOutError("Cannot read file \"" + aFile.Path() + "\". " + SystemReason(errno));
      if (put == 0) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
      aCount -= put;
    }
  }

 private:
  void SetTimeout(int aOption, std::chrono::milliseconds aTimeout) {
    timeval value = {};
    value.tv_sec = static_cast<time_t>(aTimeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(aTimeout.count() % 1000 * 1000);
    ::setsockopt(FFd, SOL_SOCKET, aOption, &value, sizeof(value));
  }
  // Failures of the socket, as opposed to the file, under sendfile.
  static bool IsConnectionError(int aErrno) {
    return aErrno == EAGAIN || aErrno == EWOULDBLOCK || aErrno == EPIPE || aErrno == ECONNRESET || aErrno == ENOTCONN ||
           aErrno == ETIMEDOUT || aErrno == ESHUTDOWN;
  }
  // A time-out shows as EAGAIN on a socket with SO_RCVTIMEO or SO_SNDTIMEO.
  static std::string SocketMessage(int aErrno) {
    if (aErrno == EAGAIN || aErrno == EWOULDBLOCK) return "Socket error: Connection timed out";
    return "Socket error: " + SystemReason(aErrno);
  }

  size_t Available() const { return FIn.size() - FHead; }

  // One socket read of at most kChunkSize bytes.
  void Fill() {
    if (FHead > 0 && FHead == FIn.size()) {
      FIn.clear();
      FHead = 0;
    } else if (FHead > 4 * kChunkSize) {
      FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(FHead));
      FHead = 0;
    }
    const size_t old = FIn.size();
    FIn.resize(old + kChunkSize);
    ssize_t got;
    do {
      got = ::recv(FFd, FIn.data() + old, kChunkSize, 0);
    } while (got < 0 && errno == EINTR);
    FIn.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) throw EConnectionClosed("Connection closed gracefully.");
    if (got < 0) throw EConnectionClosed(SocketMessage(errno));
  }

  void SendAll(const uint8_t* aBytes, size_t aCount) {
    while (aCount > 0) {
      const ssize_t put = ::send(FFd, aBytes, aCount, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw EConnectionClosed(SocketMessage(put < 0 ? errno : EPIPE));
      aBytes += put;
      aCount -= static_cast<size_t>(put);
    }
  }

  const int FFd;
  std::vector<uint8_t> FIn;  // received; [FHead, end) not yet taken
  size_t FHead = 0;
  std::vector<uint8_t> FOut;
};

namespace {

using TConnection = TFileTCPServer::TConnection;

std::string SequenceError(const std::string& aLine) {
  return "Sequence error. Expected OK, received \"" + aLine + "\"";
}

// The announced size of an upload; a negative one would leave the read
// without an end.
int64_t UploadSize(TConnection& aConnection) {
  const int64_t size = aConnection.ReadInt64();
  if (size < 0) throw EInOutError("Invalid file size " + std::to_string(size) + ": a size must not be negative");
  return size;
}

// "/UPLOADEX": the size, then the data in units of kChunkSize bytes.
void ReceiveFileV1(TConnection& aConnection, const std::string& aPath) {
  TUploadFile upload(aPath);
  TFileStream& file = upload.File();
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  std::vector<uint8_t> chunk(kChunkSize);
  for (int64_t left = size; left > 0;) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(left, kChunkSize));
    aConnection.ReadItem(chunk.data(), count);
    file.WriteBuffer(chunk.data(), static_cast<int64_t>(count));
    left -= static_cast<int64_t>(count);
  }
  upload.Commit();
  aConnection.WriteLn("OK");
}

// "/UPLOADEXV2": the size, "OK", then the data as one keystream.
void ReceiveFileV2(TConnection& aConnection, const std::string& aPath) {
  TUploadFile upload(aPath);
  TFileStream& file = upload.File();
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  aConnection.WriteLn("OK");
  aConnection.Intercept.InitStreamTransfer(size);
  try {
    std::vector<uint8_t> chunk(kChunkSize);
    for (int64_t left = size; left > 0;) {
      const size_t count = aConnection.ReadSome(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, kChunkSize)));
      file.WriteBuffer(chunk.data(), static_cast<int64_t>(count));
      left -= static_cast<int64_t>(count);
    }
  } catch (...) {
    aConnection.Intercept.ResetStreamTransfer();
    throw;
  }
  aConnection.Intercept.ResetStreamTransfer();
  upload.Commit();
  aConnection.WriteLn("OK");
}

// The whole content. Without a cipher the system moves it from the file to
// the socket; with one it is read and enciphered in place in buffers of
// kSendBuffer bytes, each sent with one call. The cipher units stay those of
// the protocol: in per-buffer mode every kChunkSize bytes are one unit (the
// writes of at most kChunkSize bytes the protocol speaks of), in stream mode
// the keystream runs on across buffers.
void SendContent(TConnection& aConnection, TFileStream& aFile, int64_t aSize) {
  if (aConnection.Intercept.NoEncryption()) {
    aConnection.WriteFile(aFile, 0, aSize);
    return;
  }
  const bool stream = aConnection.Intercept.StreamSize() >= 0;
  RtcByteArray buffer(static_cast<size_t>(std::min<int64_t>(aSize, kSendBuffer)));
  aFile.Seek(0, ESeekOrigin::soBeginning);
  for (int64_t left = aSize; left > 0;) {
    const int64_t want = std::min<int64_t>(left, kSendBuffer);
    const int64_t got = aFile.Read(buffer.data(), want);
    if (got < want) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
    const size_t count = static_cast<size_t>(got);
    if (stream) {
      aConnection.Intercept.Send(buffer.data(), count);
    } else {
      for (size_t at = 0; at < count; at += kChunkSize)
        aConnection.Intercept.Send(buffer.data() + at, std::min(kChunkSize, count - at));
    }
    aConnection.WriteEnciphered(buffer.data(), count);
    left -= got;
  }
}

// "/DOWNLOADEX": the size as a number, the content, "OK".
void SendFileV1(TConnection& aConnection, const std::string& aPath) {
  TFileStream file(aPath, TFileStream::fmReadRegular);
  const int64_t size = file.Size();
  aConnection.WriteInt64(size);
  SendContent(aConnection, file, size);
  aConnection.WriteLn("OK");
}

// "/DOWNLOADEXV2": the size as a line, "OK" back, the content as one
// keystream, "OK" back.
void SendFileV2(TConnection& aConnection, const std::string& aPath) {
  TFileStream file(aPath, TFileStream::fmReadRegular);
  const int64_t size = file.Size();
  aConnection.WriteLn(std::to_string(size));
  std::string answer = aConnection.ReadLn();
  if (answer != "OK") throw EInOutError(SequenceError(answer));
  aConnection.Intercept.InitStreamTransfer(size);
  try {
    SendContent(aConnection, file, size);
  } catch (...) {
    aConnection.Intercept.ResetStreamTransfer();
    throw;
  }
  aConnection.Intercept.ResetStreamTransfer();
  answer = aConnection.ReadLn();
  if (answer != "OK") throw EInOutError(SequenceError(answer));
}

}  // namespace

bool TFileTCPServer::ServeCommand(TConnection& aConnection) {
  const std::string command = aConnection.ReadLn();
  if (command == "/START") {
    aConnection.Intercept.StartCrypto();
    return true;
  }
  const bool upload = command == "/UPLOADEX" || command == "/UPLOADEXV2";
  const bool v2 = command == "/UPLOADEXV2" || command == "/DOWNLOADEXV2";
  if (!upload && !v2 && command != "/DOWNLOADEX") {
    aConnection.WriteLn(kUnknownCommand + command);
    Pause(FPause);
    return true;
  }
  if (v2) aConnection.WriteLn("OK");

  const std::string id = aConnection.ReadLn();
  const std::shared_ptr<TRtcSession> session = FHost.LookupSession ? FHost.LookupSession(id) : nullptr;
  if (!TFileTransferHost::LoggedOn(session.get())) {
    aConnection.WriteLn(kUnknownSession);
    return true;
  }
  const std::string secret = session->asString("secret");
  const std::string cryptoKey = session->asString("cryptokey");
  aConnection.WriteLn(secret);
  if (v2 && !aConnection.Intercept.NoEncryption() && !cryptoKey.empty()) aConnection.Intercept.SetKey(cryptoKey);

  const std::string path = MakeFilename(Base64Decode(aConnection.ReadLn()));
  if (v2) aConnection.WriteLn("OK");

  if (upload) {
    try {
      if (v2) {
        ReceiveFileV2(aConnection, path);
      } else {
        ReceiveFileV1(aConnection, path);
      }
    } catch (const std::exception& e) {
      // The rest of the client's data would be read as commands: the
      // connection ends after the error line.
      try {
        aConnection.WriteLn(kUploadFailed + std::string(e.what()));
      } catch (const std::exception&) {
      }
      return false;
    }
    return true;
  }
  try {
    if (v2) {
      SendFileV2(aConnection, path);
    } else {
      SendFileV1(aConnection, path);
    }
  } catch (const EConnectionClosed&) {
    return false;
  } catch (const std::exception& e) {
    aConnection.WriteLn(kDownloadFailed + std::string(e.what()));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The server

TFileTCPServer::TFileTCPServer(const TFileTransferHost& aHost, uint16_t aPort) : FHost(aHost), FPort(aPort) {}

TFileTCPServer::~TFileTCPServer() { SetActive(false); }

uint16_t TFileTCPServer::LocalPort() const { return Active() ? FBoundPort.load() : FPort; }

void TFileTCPServer::SetActive(bool aActive) {
  if (aActive == Active()) return;
  if (!aActive) {
    {
      TMutexLock guard(FLock);
      FStopping = true;
      for (TConnectionSlot& slot : FConnections) ::shutdown(slot.Fd, SHUT_RDWR);
    }
    FStopped.notify_all();
    const char wake = 1;
    (void)!::write(FWakePipe[1], &wake, 1);
    if (FAcceptThread.joinable()) FAcceptThread.join();
    std::list<TConnectionSlot> connections;
    {
      TMutexLock guard(FLock);
      connections.swap(FConnections);
    }
    for (TConnectionSlot& slot : connections) {
      if (slot.Thread.joinable()) slot.Thread.join();
      ::close(slot.Fd);
    }
    ::close(FListener.exchange(-1));
    ::close(FWakePipe[0]);
    ::close(FWakePipe[1]);
    FWakePipe[0] = FWakePipe[1] = -1;
    return;
  }

  int fd = -1;
  int error = 0;
  if (!ListenTcp("", FPort, fd, &error))
    throw EInOutError("Could not bind the TCP transfer port " + std::to_string(FPort) + ": " + SystemReason(error));
  FBoundPort = SocketLocalPort(fd);
  if (::pipe2(FWakePipe, O_CLOEXEC) != 0) {
    error = errno;
    ::close(fd);
    throw EInOutError("Could not start the TCP transfer server: " + SystemReason(error));
  }
  {
    TMutexLock guard(FLock);
    FStopping = false;
  }
  FListener = fd;
  try {
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    ::close(FListener.exchange(-1));
    ::close(FWakePipe[0]);
    ::close(FWakePipe[1]);
    FWakePipe[0] = FWakePipe[1] = -1;
    throw EInOutError(std::string("Could not start the TCP transfer server: ") + e.what());
  }
}

void TFileTCPServer::AcceptLoop() {
  // A send to a client that has gone must fail, not end the process: sendfile
  // cannot be told MSG_NOSIGNAL. Blocked here, SIGPIPE stays blocked in every
  // connection thread, which inherits this thread's mask; a pending one ends
  // with its thread.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  const int listener = FListener.load();
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
    // Wakes now and then to free the slots of ended connections.
    const int ready = ::poll(fds, 2, 1000);
    ReapFinished();
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let some connections end before trying again.
      if (errno == EMFILE || errno == ENFILE) Pause(std::chrono::milliseconds(100));
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    TMutexLock guard(FLock);
    if (FStopping) {
      ::close(fd);
      return;
    }
    if (FConnections.size() >= FLimits.MaxConnections) {
      ::close(fd);  // refused before it costs a thread
      continue;
    }
    TConnectionSlot& slot = FConnections.emplace_back();
    slot.Fd = fd;
    slot.Limits = FLimits;
    try {
      slot.Thread = std::thread([this, &slot] { Serve(slot); });
    } catch (const std::system_error&) {
      // The system gives no more threads (a process or task limit): this
      // connection is refused, the others and the service go on.
      FConnections.pop_back();
      ::close(fd);
    }
  }
}

void TFileTCPServer::SetLimits(const TFileTCPLimits& aLimits) {
  TMutexLock guard(FLock);
  FLimits = aLimits;
}

void TFileTCPServer::Serve(TConnectionSlot& aSlot) {
  try {
    TConnection connection(aSlot.Fd, aSlot.Limits);
    while (ServeCommand(connection)) {
    }
  } catch (...) {
    // A failed read or write, a line too long, a key that cannot be made:
    // the connection ends.
  }
  // The client sees the end now; the descriptor is closed once the thread
  // is joined, so no other thread can meet a reused number.
  ::shutdown(aSlot.Fd, SHUT_RDWR);
  aSlot.Done = true;
}

void TFileTCPServer::ReapFinished() {
  std::list<TConnectionSlot> finished;
  {
    TMutexLock guard(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      auto next = std::next(it);
      if (it->Done) finished.splice(finished.end(), FConnections, it);
      it = next;
    }
  }
  for (TConnectionSlot& slot : finished) {
    slot.Thread.join();
    ::close(slot.Fd);
  }
}

void TFileTCPServer::Pause(std::chrono::milliseconds aPause) {
  TMutexLock lock(FLock);
  lock.WaitFor(FStopped, aPause, [this]() REQUIRES(FLock) { return FStopping; });
}

}  // namespace hyfs
