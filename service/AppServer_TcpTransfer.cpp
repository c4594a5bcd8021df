// The TCP file transfer: a line protocol on the service port + 1.
//
// Receiving follows the protocol's items, not the socket's reads: TCP keeps
// no write boundaries, so on an encrypted connection each item the client
// sent as one cipher unit (a line, an 8-byte number, a data chunk of 32768
// bytes) is deciphered as one unit, wherever the reads cut it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Exceptions.h"
#include "foundation/TransferCipher.h"
#include "service/AppServer_Module.h"
#include "service/AppServer_Transfers.h"
#include "service/FileStreams.h"

namespace hyfs {

namespace {

constexpr size_t kMaxLineLength = 16384;  // bytes before the LF
constexpr size_t kChunkSize = 32768;      // socket reads and data writes

constexpr char kUnknownCommand[] = "Error: Cannot transfer file, incorrect command: ";
constexpr char kUnknownSession[] = "Error: Cannot transfer file, Session ID does not exist!";
constexpr char kUploadFailed[] = "Error creating file: ";
constexpr char kDownloadFailed[] = "Error reading file: ";

std::string Reason(int aErrno) { return std::strerror(aErrno); }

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

// A file of the transfer, opened the way its command needs.
class TTransferFile {
 public:
  // Reading: the file must exist and be no folder; a read lock on the
  // whole file is taken without waiting (LockWholeFile).
  static TTransferFile OpenRead(const std::string& aPath) {
    const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EFOpenError(OpenMessage(aPath, errno));
    TTransferFile file(fd, aPath);
    struct stat status;
    if (::fstat(fd, &status) != 0) throw EFOpenError(OpenMessage(aPath, errno));
    if (S_ISDIR(status.st_mode)) throw EFOpenError(OpenMessage(aPath, EISDIR));
    if (const int error = LockWholeFile(fd, EFileLock::flRead); error != 0)
      throw EFOpenError(OpenMessage(aPath, error));
    return file;
  }
  // Writing: created, or emptied when it exists.
  static TTransferFile Create(const std::string& aPath) {
    const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw EFCreateError("Cannot create file \"" + aPath + "\". " + Reason(errno));
    return TTransferFile(fd, aPath);
  }

  TTransferFile(TTransferFile&& aOther) noexcept : FFd(aOther.FFd), FPath(std::move(aOther.FPath)) {
    aOther.FFd = -1;
  }
  ~TTransferFile() { Close(); }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  int64_t Size() const {
    struct stat status;
    if (::fstat(FFd, &status) != 0) throw EInOutError("Cannot read the size of \"" + FPath + "\". " + Reason(errno));
    return status.st_size;
  }
  void SetSize(int64_t aSize) {
    if (::ftruncate(FFd, aSize) != 0)
      throw EInOutError("Cannot set the size of \"" + FPath + "\". " + Reason(errno));
  }
  // Up to aCount bytes; fewer only at the end of the file.
  size_t Read(uint8_t* aBuffer, size_t aCount) {
    size_t done = 0;
    while (done < aCount) {
      const ssize_t got = ::read(FFd, aBuffer + done, aCount - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw EInOutError("Cannot read file \"" + FPath + "\". " + Reason(errno));
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  void Write(const uint8_t* aBuffer, size_t aCount) {
    while (aCount > 0) {
      const ssize_t put = ::write(FFd, aBuffer, aCount);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw EInOutError("Cannot write file \"" + FPath + "\". " + Reason(put < 0 ? errno : EIO));
      aBuffer += put;
      aCount -= static_cast<size_t>(put);
    }
  }
  const std::string& Path() const { return FPath; }

 private:
  TTransferFile(int aFd, std::string aPath) : FFd(aFd), FPath(std::move(aPath)) {}
  static std::string OpenMessage(const std::string& aPath, int aErrno) {
    return "Cannot open file \"" + aPath + "\". " + Reason(aErrno);
  }

  int FFd;
  std::string FPath;
};

}  // namespace

ETransferLine ScanTransferLine(const uint8_t* aBytes, size_t aSize, THYFSIntercept& aIntercept,
                                   std::string& aLine, size_t& aTaken) {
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
  explicit TConnection(int aFd) : FFd(aFd) {}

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
  // As WriteUnit, for a buffer the caller lets go of.
  void WriteUnitInPlace(uint8_t* aBytes, size_t aCount) {
    Intercept.Send(aBytes, aCount);
    SendAll(aBytes, aCount);
  }

 private:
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
    if (got < 0) throw EConnectionClosed("Socket error: " + Reason(errno));
  }

  void SendAll(const uint8_t* aBytes, size_t aCount) {
    while (aCount > 0) {
      const ssize_t put = ::send(FFd, aBytes, aCount, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw EConnectionClosed("Socket error: " + Reason(put < 0 ? errno : EPIPE));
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
  TTransferFile file = TTransferFile::Create(aPath);
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  std::vector<uint8_t> chunk(kChunkSize);
  for (int64_t left = size; left > 0;) {
    const size_t count = static_cast<size_t>(std::min<int64_t>(left, kChunkSize));
    aConnection.ReadItem(chunk.data(), count);
    file.Write(chunk.data(), count);
    left -= static_cast<int64_t>(count);
  }
  aConnection.WriteLn("OK");
  file.Close();
}

// "/UPLOADEXV2": the size, "OK", then the data as one keystream.
void ReceiveFileV2(TConnection& aConnection, const std::string& aPath) {
  TTransferFile file = TTransferFile::Create(aPath);
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  aConnection.WriteLn("OK");
  aConnection.Intercept.InitStreamTransfer(size);
  try {
    std::vector<uint8_t> chunk(kChunkSize);
    for (int64_t left = size; left > 0;) {
      const size_t count = aConnection.ReadSome(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, kChunkSize)));
      file.Write(chunk.data(), count);
      left -= static_cast<int64_t>(count);
    }
  } catch (...) {
    aConnection.Intercept.ResetStreamTransfer();
    throw;
  }
  aConnection.Intercept.ResetStreamTransfer();
  aConnection.WriteLn("OK");
  file.Close();
}

// The whole content in writes of at most kChunkSize bytes.
void SendContent(TConnection& aConnection, TTransferFile& aFile, int64_t aSize) {
  std::vector<uint8_t> chunk(kChunkSize);
  for (int64_t left = aSize; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunkSize));
    const size_t got = aFile.Read(chunk.data(), want);
    if (got < want) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
    aConnection.WriteUnitInPlace(chunk.data(), got);
    left -= static_cast<int64_t>(got);
  }
}

// "/DOWNLOADEX": the size as a number, the content, "OK".
void SendFileV1(TConnection& aConnection, const std::string& aPath) {
  TTransferFile file = TTransferFile::OpenRead(aPath);
  const int64_t size = file.Size();
  aConnection.WriteInt64(size);
  SendContent(aConnection, file, size);
  aConnection.WriteLn("OK");
  file.Close();
}

// "/DOWNLOADEXV2": the size as a line, "OK" back, the content as one
// keystream, "OK" back.
void SendFileV2(TConnection& aConnection, const std::string& aPath) {
  TTransferFile file = TTransferFile::OpenRead(aPath);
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
  file.Close();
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
  // Copied at once: the session may close any time after the lookup.
  const std::string user = session ? session->asString("user") : std::string();
  if (user.empty()) {
    aConnection.WriteLn(kUnknownSession);
    return true;
  }
  const std::string secret = session->asString("secret");
  const std::string cryptoKey = session->asString("cryptokey");
  aConnection.WriteLn(secret);
  if (v2 && !aConnection.Intercept.NoEncryption() && !cryptoKey.empty()) aConnection.Intercept.SetKey(cryptoKey);

  const std::string path = TAppSrv_Module::MakeFilename(Base64Decode(aConnection.ReadLn()));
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
      std::lock_guard<std::mutex> guard(FLock);
      FStopping = true;
      for (TConnectionSlot& slot : FConnections) ::shutdown(slot.Fd, SHUT_RDWR);
    }
    FStopped.notify_all();
    const char wake = 1;
    (void)!::write(FWakePipe[1], &wake, 1);
    if (FAcceptThread.joinable()) FAcceptThread.join();
    std::list<TConnectionSlot> connections;
    {
      std::lock_guard<std::mutex> guard(FLock);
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

  // All local addresses: IPv6 with IPv4 mapped, or IPv4 alone.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EInOutError("Could not open the TCP transfer socket: " + Reason(errno));
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(FPort);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(FPort);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw EInOutError("Could not bind the TCP transfer port " + std::to_string(FPort) + ": " + Reason(error));
  }
  sockaddr_storage bound = {};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  FBoundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(FWakePipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    throw EInOutError("Could not start the TCP transfer server: " + Reason(error));
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = false;
  }
  FListener = fd;
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

void TFileTCPServer::AcceptLoop() {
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
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopping) {
      ::close(fd);
      return;
    }
    TConnectionSlot& slot = FConnections.emplace_back();
    slot.Fd = fd;
    slot.Thread = std::thread([this, &slot] { Serve(slot); });
  }
}

void TFileTCPServer::Serve(TConnectionSlot& aSlot) {
  try {
    TConnection connection(aSlot.Fd);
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
    std::lock_guard<std::mutex> guard(FLock);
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
  std::unique_lock<std::mutex> lock(FLock);
  FStopped.wait_for(lock, aPause, [this] { return FStopping; });
}

}  // namespace hyfs
