// The TCP file transfer: a line protocol on the service port + 1.
//
// A connection starts plain: lines end with CR LF, numbers are 8 bytes, file
// data flows as it is. "/START" turns it into sealed records
// (protocol/TransferCipher.h): every line, number and piece of data is one
// AES-256-GCM record under keys of this connection alone. Every command
// proves its session with a sealed stamp (rpc/RtcSeal.h), checked by the
// server module's replay rules; the session ID never travels in clear.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/ByteArray.h"
#include "base/Exceptions.h"
#include "base/ListenSocket.h"
#include "base/Mutex.h"
#include "base/SystemError.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcSeal.h"
#include "service/servers/AppServer_Transfers.h"
#include "service/storage/FileStreams.h"
#include "service/storage/FilesFMX.h"

namespace hyfs {

namespace {

constexpr size_t kMaxLineLength = 16384;  // bytes before the LF
constexpr size_t kChunkSize = 32768;      // the least room a socket read is given
constexpr size_t kSealPiece = 131072;     // file bytes read and then sealed at once

// Names no part of what was received: nothing the client chose comes back.
constexpr char kUnknownCommand[] = "Error: Cannot transfer file, incorrect command";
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

ETransferLine ScanTransferLine(const uint8_t* aBytes, size_t aSize, std::string& aLine, size_t& aTaken) {
  const size_t window = std::min(aSize, kMaxLineLength + 2);
  const uint8_t* lf = std::find(aBytes, aBytes + window, uint8_t('\n'));
  if (lf == aBytes + window) return window > kMaxLineLength + 1 ? ETransferLine::TooLong : ETransferLine::Incomplete;
  size_t length = static_cast<size_t>(lf - aBytes);
  const size_t taken = length + 1;
  if (length > 0 && aBytes[length - 1] == '\r') --length;
  if (length > kMaxLineLength) return ETransferLine::TooLong;
  aLine = FromWireText(aBytes, length);
  aTaken = taken;
  return ETransferLine::Line;
}

// One accepted connection: its socket, its records once "/START" came, and
// the bytes received but not yet taken. Used by its one thread only (a
// sealed download's reading thread aside: it seals the outgoing records
// while WriteFile runs, and is joined before WriteFile returns).
class TFileTCPServer::TConnection {
 public:
  // A receive that waits longer than aLimits.IdleTimeout for its first byte,
  // or sending of which the client takes less than aLimits.MinSendProgress
  // bytes in aLimits.SendTimeout, fails; until Proven, every receive also
  // fails once aLimits.ProofTimeout has passed since the connection was
  // accepted.
  TConnection(int aFd, const TFileTCPLimits& aLimits, std::atomic<bool>& aProven)
      : FFd(aFd),
        FSendTimeout(aLimits.SendTimeout),
        FMinSendProgress(aLimits.MinSendProgress),
        FIdleTimeout(aLimits.IdleTimeout),
        FProofDeadline(std::chrono::steady_clock::now() + aLimits.ProofTimeout),
        FProvenFlag(aProven) {
    SetTimeout(SO_RCVTIMEO, aLimits.IdleTimeout);
    // Sends wake at least 8 times per send time-out to weigh their progress.
    SetTimeout(SO_SNDTIMEO, std::clamp<std::chrono::milliseconds>(
                                aLimits.SendTimeout / 8, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  }

  bool Sealed() const { return FRecords.Sealed(); }
  bool Proven() const { return FProven; }
  // The connection named a session: the proof deadline no longer applies.
  void SetProven() {
    FProven = true;
    FProvenFlag = true;
  }

  // "/START" the first time: the service's random bytes go out, the
  // client's come in, and both directions are keyed with aMaster.
  void StartRecords(const TTransferMasterKey& aMaster) {
    FService = NewTransferRandom();
    SendAll(FService.data(), FService.size());
    ReadRaw(FClient.data(), FClient.size());
    FRecords.SetKeys(aMaster, FClient, FService);
  }
  // Keys both directions with another master key; the counters go on.
  void Rekey(const TTransferMasterKey& aMaster) { FRecords.SetKeys(aMaster, FClient, FService); }

  // A line: plain, the bytes up to LF without a CR right before it (throws
  // EInOutError when longer than kMaxLineLength bytes; the bytes stay
  // unread); sealed, one line record.
  std::string ReadLn() {
    if (Sealed()) {
      const std::span<uint8_t> plain = ReadRecord(ETransferItem::Line);
      return FromWireText(plain.data(), plain.size());
    }
    for (;;) {
      std::string line;
      size_t taken = 0;
      switch (ScanTransferLine(FIn.data() + FHead, Available(), line, taken)) {
        case ETransferLine::Line:
          FHead += taken;
          return line;
        case ETransferLine::TooLong:
          throw EInOutError("Line longer than 16384 bytes");
        case ETransferLine::Incomplete:
          Fill(1);
          break;
      }
    }
  }

  int64_t ReadInt64() {
    uint8_t bytes[kTransferNumberSize];
    if (Sealed()) {
      std::memcpy(bytes, ReadRecord(ETransferItem::Number).data(), sizeof(bytes));
    } else {
      ReadRaw(bytes, sizeof(bytes));
    }
    uint64_t value = 0;
    for (const uint8_t b : bytes) value = value << 8 | b;
    return static_cast<int64_t>(value);
  }

  // The next file bytes, at most aMax of them: plain, as they come; sealed,
  // one data record, which must not hold more than aMax bytes. Valid until
  // the next read.
  std::span<const uint8_t> ReadData(size_t aMax) {
    if (Sealed()) {
      const std::span<uint8_t> plain = ReadRecord(ETransferItem::Data);
      if (plain.size() > aMax) throw ETransferRecordError("A data record holds more than the announced size");
      return plain;
    }
    if (Available() == 0) Fill(1);
    const size_t count = std::min(Available(), aMax);
    const std::span<const uint8_t> bytes(FIn.data() + FHead, count);
    FHead += count;
    return bytes;
  }

  void WriteLn(const std::string& aText) {
    const std::string line = ToWireText(aText);
    if (Sealed()) {
      WriteRecord(ETransferItem::Line, reinterpret_cast<const uint8_t*>(line.data()), line.size());
      return;
    }
    const std::string withEnd = line + "\r\n";
    SendAll(reinterpret_cast<const uint8_t*>(withEnd.data()), withEnd.size());
  }

  void WriteInt64(int64_t aValue) {
    uint8_t bytes[kTransferNumberSize];
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<uint8_t>(aValue & 0xFF);
      aValue = static_cast<int64_t>(static_cast<uint64_t>(aValue) >> 8);
    }
    if (Sealed()) {
      WriteRecord(ETransferItem::Number, bytes, sizeof(bytes));
    } else {
      SendAll(bytes, sizeof(bytes));
    }
  }

  // The aCount bytes of the open file aFile from the start: plain, handed
  // from the file to the socket by the system (sendfile); sealed, as records
  // of kMaxTransferData bytes (the last one shorter), each read and sealed
  // in place while the one before is sent, and sent with one call. The last
  // bytes (plain: the last byte; sealed: the last record) go out only once
  // every byte has been read and aFile is still as aOpened saw it (size,
  // modification and change times): else throws EInOutError, and no client
  // takes a mix of old and new bytes for the file.
  void WriteFile(TFileStream& aFile, const struct stat& aOpened, int64_t aCount) {
    BeginSending();
    if (!Sealed()) {
      off_t offset = 0;
      while (aCount - offset > 1) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(aCount - 1 - offset, 1 << 30));
        const ssize_t put = ::sendfile(FFd, aFile.Handle(), &offset, want);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          CheckSendProgress();
          continue;
        }
        if (put < 0 && IsConnectionError(errno)) throw EConnectionClosed(SocketMessage(errno));
        if (put < 0) throw EInOutError("Cannot read file \"" + aFile.Path() + "\". " + SystemReason(errno));
        if (put == 0) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
        CountSent(static_cast<size_t>(put));
      }
      if (aCount == 0) return;
      uint8_t last = 0;
      const ssize_t got = ::pread(aFile.Handle(), &last, 1, offset);
      if (got < 0) throw EInOutError("Cannot read file \"" + aFile.Path() + "\". " + SystemReason(errno));
      if (got == 0) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
      CheckUnchanged(aFile, aOpened);
      SendAll(&last, 1);
      return;
    }
    WriteSealedFile(aFile, aOpened, aCount);
  }

 private:
  // The records of the sealed data: one thread reads and seals the next
  // record into one of two buffers while this one sends the record before
  // from the other (a file of one record: this thread alone). A record that
  // cannot be read ends the data at the record before it: the records sealed
  // before it go out, then the error is thrown here.
  void WriteSealedFile(TFileStream& aFile, const struct stat& aOpened, int64_t aCount) {
    TTransferRecordCipher& out = FRecords.Out();
    aFile.Seek(0, ESeekOrigin::soBeginning);
    const size_t bufferSize =
        static_cast<size_t>(std::min<int64_t>(aCount, kMaxTransferData)) + kTransferRecordOverhead;
    // The record of the next min(aLeft, kMaxTransferData) bytes into
    // aRecord, each piece sealed right after it is read, while it is in the
    // cache; the last one only once aFile is found unchanged. Its size on
    // the wire.
    const auto sealRecord = [&aFile, &aOpened, &out](uint8_t* aRecord, int64_t aLeft) {
      const size_t count = static_cast<size_t>(std::min<int64_t>(aLeft, kMaxTransferData));
      uint8_t* const data = aRecord + kTransferHeaderSize;
      out.BeginSeal(ETransferItem::Data, aRecord, count);
      for (size_t at = 0; at < count;) {
        const int64_t want = static_cast<int64_t>(std::min(count - at, kSealPiece));
        const int64_t got = aFile.Read(data + at, want);
        if (got < want) throw EInOutError("The file \"" + aFile.Path() + "\" became shorter while it was sent");
        out.SealPiece(data + at, static_cast<size_t>(got));
        at += static_cast<size_t>(got);
      }
      if (static_cast<int64_t>(count) == aLeft) CheckUnchanged(aFile, aOpened);
      out.FinishSeal(data + count);
      return count + kTransferRecordOverhead;
    };

    TSealedRecords records(bufferSize, aCount > static_cast<int64_t>(kMaxTransferData) ? 2 : 1);
    if (records.Buffers.size() == 2) {
      try {
        records.Reader = std::thread([&records, &sealRecord, aCount] { records.Read(sealRecord, aCount); });
      } catch (const std::system_error&) {
        records.Buffers.resize(1);  // no thread to be had: this one reads too
      }
    }
    if (!records.Reader.joinable()) {
      for (int64_t left = aCount; left > 0;) {
        const size_t size = sealRecord(records.Buffers[0].data(), left);
        SendAll(records.Buffers[0].data(), size);
        left -= static_cast<int64_t>(size - kTransferRecordOverhead);
      }
      return;
    }
    for (int64_t index = 0;; ++index) {
      size_t size = 0;
      if (!records.Next(index, size)) break;
      SendAll(records.Buffers[static_cast<size_t>(index % 2)].data(), size);
      records.Sent();
    }
    records.Finish();
  }

  // The hand-over between the reading thread and the sending one: record
  // k is in Buffers[k % 2] from its sealing until it was sent. Buffers are
  // touched only by the side the counts give them to.
  struct TSealedRecords {
    TSealedRecords(size_t aBufferSize, size_t aBuffers) : Buffers(aBuffers, RtcByteArray(aBufferSize)) {}
    // The reader stops at its next record and is joined, however the
    // sending ended.
    ~TSealedRecords() {
      {
        TMutexLock guard(Lock);
        Stopping = true;
      }
      Changed.notify_all();
      if (Reader.joinable()) Reader.join();
    }

    // The reading thread: every record of aCount bytes, or up to the first
    // that fails, or until the sender stops.
    template <typename TSeal>
    void Read(const TSeal& aSeal, int64_t aCount) {
      int64_t left = aCount;
      for (int64_t index = 0; left > 0; ++index) {
        {
          TMutexLock guard(Lock);
          guard.Wait(Changed, [this, index]() REQUIRES(Lock) { return Stopping || index - SentCount < 2; });
          if (Stopping) return;
        }
        size_t size = 0;
        try {
          size = aSeal(Buffers[static_cast<size_t>(index % 2)].data(), left);
        } catch (...) {
          TMutexLock guard(Lock);
          Error = std::current_exception();
          Ended = true;
          Changed.notify_all();
          return;
        }
        left -= static_cast<int64_t>(size - kTransferRecordOverhead);
        TMutexLock guard(Lock);
        Sizes[index % 2] = size;
        ++SealedCount;
        Ended = left == 0;
        Changed.notify_all();
      }
    }
    // The sending thread: false when there is no record aIndex (all sent,
    // or the reader failed before it); else its size on the wire.
    bool Next(int64_t aIndex, size_t& aSize) {
      TMutexLock guard(Lock);
      guard.Wait(Changed, [this, aIndex]() REQUIRES(Lock) { return SealedCount > aIndex || Ended; });
      if (SealedCount <= aIndex) return false;
      aSize = Sizes[aIndex % 2];
      return true;
    }
    void Sent() {
      {
        TMutexLock guard(Lock);
        ++SentCount;
      }
      Changed.notify_all();
    }
    // After the last record: joins the reader, throws what it failed with.
    void Finish() {
      Reader.join();
      std::exception_ptr error;
      {
        TMutexLock guard(Lock);
        error = Error;
      }
      if (error) std::rethrow_exception(error);
    }

    std::vector<RtcByteArray> Buffers;
    std::thread Reader;
    TMutex Lock;
    std::condition_variable Changed;
    int64_t SealedCount GUARDED_BY(Lock) = 0;
    int64_t SentCount GUARDED_BY(Lock) = 0;
    size_t Sizes[2] GUARDED_BY(Lock) = {0, 0};
    bool Ended GUARDED_BY(Lock) = false;     // the reader has sealed its last record or failed
    bool Stopping GUARDED_BY(Lock) = false;  // the sender has stopped
    std::exception_ptr Error GUARDED_BY(Lock);
  };

  void SetTimeout(int aOption, std::chrono::milliseconds aTimeout) {
    timeval value = {};
    value.tv_sec = static_cast<time_t>(aTimeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(aTimeout.count() % 1000 * 1000);
    ::setsockopt(FFd, SOL_SOCKET, aOption, &value, sizeof(value));
  }
  // Throws EInOutError when aFile's size, modification or change time is
  // not what aOpened says.
  static void CheckUnchanged(const TFileStream& aFile, const struct stat& aOpened) {
    struct stat now;
    if (::fstat(aFile.Handle(), &now) != 0)
      throw EInOutError("Cannot read file \"" + aFile.Path() + "\". " + SystemReason(errno));
    if (now.st_size != aOpened.st_size || now.st_mtim.tv_sec != aOpened.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != aOpened.st_mtim.tv_nsec || now.st_ctim.tv_sec != aOpened.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != aOpened.st_ctim.tv_nsec) {
      throw EInOutError("The file \"" + aFile.Path() + "\" changed while it was sent");
    }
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

  // Exactly aCount bytes as they are.
  void ReadRaw(uint8_t* aBuffer, size_t aCount) {
    while (Available() < aCount) Fill(aCount - Available());
    std::memcpy(aBuffer, FIn.data() + FHead, aCount);
    FHead += aCount;
  }

  // The next record, which must be of kind aKind, opened in place.
  std::span<uint8_t> ReadRecord(ETransferItem aKind) {
    while (Available() < kTransferHeaderSize) Fill(kTransferHeaderSize - Available());
    const size_t size = TransferRecordLength(FIn.data() + FHead, aKind) + kTransferRecordOverhead;
    while (Available() < size) Fill(size - Available());
    const std::span<uint8_t> plain = FRecords.In().OpenInPlace(aKind, FIn.data() + FHead, size);
    FHead += size;
    return plain;
  }

  void WriteRecord(ETransferItem aKind, const uint8_t* aBytes, size_t aCount) {
    const std::vector<uint8_t> record = FRecords.Out().Seal(aKind, aBytes, aCount);
    SendAll(record.data(), record.size());
  }

  // One socket read of at least kChunkSize and at most max(aWant,
  // kChunkSize) bytes of room. Before the proof, waits no longer than the
  // proof deadline.
  void Fill(size_t aWant) {
    if (FHead > 0 && FHead == FIn.size()) {
      FIn.clear();
      FHead = 0;
    } else if (FHead > 4 * kChunkSize) {
      FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(FHead));
      FHead = 0;
    }
    FSending = false;
    WaitForBytes();
    const size_t room = std::max(aWant, kChunkSize);
    const size_t old = FIn.size();
    FIn.resize(old + room);
    ssize_t got;
    do {
      got = ::recv(FFd, FIn.data() + old, room, 0);
    } while (got < 0 && errno == EINTR);
    FIn.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) throw EConnectionClosed("Connection closed gracefully.");
    if (got < 0) throw EConnectionClosed(SocketMessage(errno));
  }

  // Waits for bytes no longer than the idle time-out, and before the proof
  // no later than the proof deadline. poll's timer keeps to the
  // millisecond; a socket time-out of minutes may fire many seconds late.
  void WaitForBytes() {
    const auto now = std::chrono::steady_clock::now();
    const auto idleEnd = now + FIdleTimeout;
    const auto end = FProven ? idleEnd : std::min(FProofDeadline, idleEnd);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        if (!FProven && end == FProofDeadline) throw EConnectionClosed("No session proof within the time allowed");
        throw EConnectionClosed(SocketMessage(EAGAIN));
      }
      pollfd fd = {FFd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) throw EConnectionClosed(SocketMessage(errno));
    }
  }

  void SendAll(const uint8_t* aBytes, size_t aCount) {
    BeginSending();
    while (aCount > 0) {
      const ssize_t put = ::send(FFd, aBytes, aCount, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        CheckSendProgress();
        continue;
      }
      if (put <= 0) throw EConnectionClosed(SocketMessage(put < 0 ? errno : EPIPE));
      CountSent(static_cast<size_t>(put));
      aBytes += put;
      aCount -= static_cast<size_t>(put);
    }
  }

  // The send progress counts what the client has taken: bytes handed to
  // the system that still wait in this socket's queue, unsent or not yet
  // acknowledged, do not count (the queue takes megabytes at once from a
  // client that reads nothing). From the first send after a receive, the
  // client has FSendTimeout to take FMinSendProgress bytes, and again from
  // each time it has; when it has not, the connection ends (a reader that
  // takes a few bytes now and then holds it no longer).
  void BeginSending() {
    if (FSending) return;
    FSending = true;
    FProgressSince = std::chrono::steady_clock::now();
    FTakenSince = Taken();
  }
  void CountSent(size_t aCount) {
    FSentTotal += aCount;
    CheckSendProgress();
  }
  void CheckSendProgress() {
    const uint64_t taken = Taken();
    const auto now = std::chrono::steady_clock::now();
    if (taken - FTakenSince >= FMinSendProgress) {
      FProgressSince = now;
      FTakenSince = taken;
      return;
    }
    if (now - FProgressSince >= FSendTimeout) throw EConnectionClosed(SocketMessage(EAGAIN));
  }
  // Of every byte sent on the connection, those the client's side has
  // acknowledged. Should the system not tell what its queue holds, every
  // byte sent counts as taken.
  uint64_t Taken() const {
    int queued = 0;
    if (::ioctl(FFd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    return FSentTotal - std::min<uint64_t>(FSentTotal, static_cast<uint64_t>(queued));
  }

  const int FFd;
  const std::chrono::milliseconds FSendTimeout;
  const size_t FMinSendProgress;
  const std::chrono::milliseconds FIdleTimeout;
  const std::chrono::steady_clock::time_point FProofDeadline;
  std::atomic<bool>& FProvenFlag;  // the slot's, read by the accept loop
  bool FProven = false;
  TTransferRecords FRecords{ETransferSender::Service};
  TTransferRandom FClient{};
  TTransferRandom FService{};
  std::vector<uint8_t> FIn;  // received; [FHead, end) not yet taken
  size_t FHead = 0;
  bool FSending = false;  // sent since the last receive
  uint64_t FSentTotal = 0;  // every byte handed to the system
  std::chrono::steady_clock::time_point FProgressSince{};
  uint64_t FTakenSince = 0;  // Taken() at FProgressSince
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

// The announced size's data bytes into the upload's file.
void ReceiveData(TConnection& aConnection, TFileStream& aFile, int64_t aSize) {
  for (int64_t left = aSize; left > 0;) {
    const std::span<const uint8_t> bytes = aConnection.ReadData(
        static_cast<size_t>(std::min<int64_t>(left, kMaxTransferData)));
    aFile.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    left -= static_cast<int64_t>(bytes.size());
  }
}

// "/UPLOADEX": the size, then the data.
void ReceiveFileV1(TConnection& aConnection, const std::string& aPath) {
  TUploadFile upload(aPath);
  TFileStream& file = upload.File();
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  ReceiveData(aConnection, file, size);
  upload.Commit();
  aConnection.WriteLn("OK");
}

// "/UPLOADEXV2": the size, "OK", then the data.
void ReceiveFileV2(TConnection& aConnection, const std::string& aPath) {
  TUploadFile upload(aPath);
  TFileStream& file = upload.File();
  const int64_t size = UploadSize(aConnection);
  file.SetSize(size);
  aConnection.WriteLn("OK");
  ReceiveData(aConnection, file, size);
  upload.Commit();
  aConnection.WriteLn("OK");
}

// The state of a file just opened for a download, which it must keep until
// its last byte is sent.
struct stat OpenedState(const TFileStream& aFile) {
  struct stat state;
  if (::fstat(aFile.Handle(), &state) != 0)
    throw EInOutError("Cannot read file \"" + aFile.Path() + "\". " + SystemReason(errno));
  return state;
}

// "/DOWNLOADEX": the size as a number, the content, "OK".
void SendFileV1(TConnection& aConnection, const std::string& aPath) {
  TFileStream file(aPath, TFileStream::fmReadRegular);
  const struct stat opened = OpenedState(file);
  const int64_t size = opened.st_size;
  aConnection.WriteInt64(size);
  aConnection.WriteFile(file, opened, size);
  aConnection.WriteLn("OK");
}

// "/DOWNLOADEXV2": the size as a line, "OK" back, the content, "OK" back.
// Plain data that cannot be sent whole end the connection.
void SendFileV2(TConnection& aConnection, const std::string& aPath) {
  TFileStream file(aPath, TFileStream::fmReadRegular);
  const struct stat opened = OpenedState(file);
  const int64_t size = opened.st_size;
  aConnection.WriteLn(std::to_string(size));
  std::string answer = aConnection.ReadLn();
  if (answer != "OK") throw EInOutError(SequenceError(answer));
  try {
    aConnection.WriteFile(file, opened, size);
  } catch (const EInOutError& e) {
    // Plain, no answer follows the data: an error line would be counted as
    // data. The connection ends instead, short of the last byte.
    if (!aConnection.Sealed()) throw EConnectionClosed(e.what());
    throw;
  }
  answer = aConnection.ReadLn();
  if (answer != "OK") throw EInOutError(SequenceError(answer));
}

}  // namespace

std::shared_ptr<TRtcSession> TFileTCPServer::Prove(const std::string& aCommand, const std::string& aNameLine,
                                                   const std::string& aStamp, TRtcNonce& aNonce) {
  TRtcServerModule* module = FHost.Module;
  if (module == nullptr || module->Key() == nullptr) return nullptr;
  // A NUL would let two field lists give the same associated data.
  if (aNameLine.find('\0') != std::string::npos) return nullptr;
  try {
    TRtcOpenedRequest opened = module->OpenRequest(aCommand, TcpTransferStampFields(aNameLine), aStamp);
    if (!TFileTransferHost::LoggedOn(opened.Session.get())) return nullptr;
    // In a session, whose sequence window takes it: the source address
    // counts only for stamps without one.
    module->TakeRequest(opened, {});
    module->TouchSession(opened.Session->ID());
    aNonce = opened.Nonce;
    return opened.Session;
  } catch (const Exception&) {
    return nullptr;  // does not open, off the clock, taken before
  }
}

bool TFileTCPServer::ServeCommand(TConnection& aConnection) {
  const std::string command = aConnection.ReadLn();
  if (command == "/START") {
    TRtcServerModule* module = FHost.Module;
    if (module == nullptr || module->Key() == nullptr) return false;  // nothing to key the records with
    if (aConnection.Sealed()) {
      aConnection.Rekey(module->Key()->Bytes());
    } else {
      aConnection.StartRecords(module->Key()->Bytes());
    }
    return true;
  }
  const bool upload = command == "/UPLOADEX" || command == "/UPLOADEXV2";
  const bool v2 = command == "/UPLOADEXV2" || command == "/DOWNLOADEXV2";
  if (!upload && !v2 && command != "/DOWNLOADEX") {
    aConnection.WriteLn(kUnknownCommand);
    Pause(FPause);
    return true;
  }
  if (v2) aConnection.WriteLn("OK");

  const std::string nameLine = aConnection.ReadLn();
  const std::string stamp = aConnection.ReadLn();
  TRtcNonce stampNonce{};
  const std::shared_ptr<TRtcSession> session = Prove(command, nameLine, stamp, stampNonce);
  if (!session) {
    aConnection.WriteLn(kUnknownSession);
    return true;
  }
  aConnection.SetProven();
  const std::string secret = ToWireText(session->asString("secret"));
  const std::string cryptoKey = session->asString("cryptokey");
  const RtcByteArray sealedSecret = RtcSeal(*FHost.Module->Key(), TcpTransferSecretAad(command, stampNonce),
                                            reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  aConnection.WriteLn(Base64Encode(std::string(sealedSecret.begin(), sealedSecret.end())));
  if (v2 && aConnection.Sealed() && !cryptoKey.empty()) aConnection.Rekey(TRtcSealKey(cryptoKey).Bytes());

  const std::string path = MakeFilename(Base64Decode(nameLine));
  if (v2) aConnection.WriteLn("OK");

  if (upload) {
    try {
      if (v2) {
        ReceiveFileV2(aConnection, path);
      } else {
        ReceiveFileV1(aConnection, path);
      }
    } catch (const ETransferRecordError&) {
      return false;  // no line to whoever sent a record that does not open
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
  } catch (const ETransferRecordError&) {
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
    if (!MakeRoom()) {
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

bool TFileTCPServer::MakeRoom() {
  size_t open = 0;
  for (const TConnectionSlot& slot : FConnections)
    if (!slot.Done && !slot.Evicted) ++open;
  if (open < FLimits.MaxConnections) return true;
  // The oldest connection that has not proven a session gives way: its
  // thread sees its socket shut and ends, and is reaped like any other.
  for (TConnectionSlot& slot : FConnections) {
    if (slot.Done || slot.Evicted || slot.Proven) continue;
    slot.Evicted = true;
    ::shutdown(slot.Fd, SHUT_RDWR);
    return true;
  }
  return false;
}

void TFileTCPServer::SetLimits(const TFileTCPLimits& aLimits) {
  TMutexLock guard(FLock);
  FLimits = aLimits;
}

void TFileTCPServer::Serve(TConnectionSlot& aSlot) {
  try {
    TConnection connection(aSlot.Fd, aSlot.Limits, aSlot.Proven);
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
