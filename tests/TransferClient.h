// A client of the TCP file transfer for tests: it speaks the line protocol
// item by item the way docs/protocol.md tells a client to: plain lines and
// numbers, or after Start sealed records; session proofs sealed with a
// remote-function client's key and session.
//
// Writes can be merged (held back and sent in one piece at Flush) or split
// (sent in pieces of a few bytes) to show that the service reads per item,
// not per read. Every read waits at most ten seconds. Everything written and
// received is kept in Sent and Received, for tests that replay or study it.
// One thread per object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcSeal.h"
#include "settings/ServiceKeys.h"
#include "tests/RtcTestSupport.h"

namespace hyfs::test {

// The master key of a key text, derived once per text (the derivation is
// slow on purpose).
inline const TRtcSealKey& CachedSealKey(const std::string& aKeyText) {
  static std::map<std::string, TRtcSealKey> keys;
  auto it = keys.find(aKeyText);
  if (it == keys.end()) it = keys.emplace(aKeyText, TRtcSealKey(aKeyText)).first;
  return it->second;
}
inline TTransferMasterKey TransferMasterKey(const std::string& aKeyText) { return CachedSealKey(aKeyText).Bytes(); }

// A session proof: the stamp line of a command, and the nonce its secret
// line is bound to.
struct TTransferProof {
  std::string Command;
  std::string Stamp;
  TRtcNonce Nonce{};
};

// The stamp of aCommand on name line aNameLine in aClient's session, with its
// next sequence number.
inline TTransferProof TransferProof(TRtcClientModule& aClient, const std::string& aCommand,
                                    const std::string& aNameLine) {
  TTransferProof proof;
  proof.Command = aCommand;
  TRtcSealedFields fields;
  for (auto& field : TcpTransferStampFields(aNameLine)) fields.push_back(field);
  proof.Stamp = RtcSealStamp(*aClient.Key(), RtcRequestAad(aCommand, fields), aClient.NextStamp(), proof.Nonce);
  return proof;
}

class TTransferClient {
 public:
  enum class EWrites { Whole, Merged, Split };

  // aReceiveBuffer: the socket's receive buffer in bytes (SO_RCVBUF), or 0
  // for the system's.
  explicit TTransferClient(uint16_t aPort, int aReceiveBuffer = 0)
      : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (aReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof(aReceiveBuffer));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(aPort);
    if (FFd < 0 || ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      throw std::runtime_error("cannot connect to the transfer port");
    timeval timeout = {10, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  ~TTransferClient() { ::close(FFd); }
  TTransferClient(const TTransferClient&) = delete;
  TTransferClient& operator=(const TTransferClient&) = delete;

  EWrites Writes = EWrites::Whole;
  std::string Sent;      // every byte written, as it went out
  std::string Received;  // every byte received, as it came

  // "/START": plain the first time, with this side's random bytes after it;
  // the service's random bytes are read and both directions keyed with
  // aKeyText. On a sealed connection a sealed "/START" that keys them again.
  void Start(const std::string& aKeyText = TransferKeyString()) {
    if (Sealed()) {
      WriteLine("/START");
      SetKey(aKeyText);
      return;
    }
    FClient = NewTransferRandom();
    WriteRaw("/START\r\n" + std::string(FClient.begin(), FClient.end()));
    if (Writes == EWrites::Merged) Flush();
    const std::string service = ReadRaw(kTransferRandomSize, true);
    std::copy(service.begin(), service.end(), FService.begin());
    SetKey(aKeyText);
  }
  // Keys both directions with another key text ("cryptokey"); counters go on.
  void SetKey(const std::string& aKeyText) { Records.SetKeys(TransferMasterKey(aKeyText), FClient, FService); }
  bool Sealed() const { return Records.Sealed(); }

  void WriteLine(const std::string& aText) {
    if (Sealed()) {
      WriteRecord(ETransferItem::Line, aText);
    } else {
      WriteRaw(aText + "\r\n");
    }
  }
  void WriteInt64(int64_t aValue) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<char>(aValue & 0xFF);
      aValue = static_cast<int64_t>(static_cast<uint64_t>(aValue) >> 8);
    }
    if (Sealed()) {
      WriteRecord(ETransferItem::Number, bytes);
    } else {
      WriteRaw(bytes);
    }
  }
  // File data: plain as they are; sealed in records of at most aRecord bytes.
  void WriteData(const std::string& aData, size_t aRecord = kMaxTransferData) {
    if (!Sealed()) {
      WriteRaw(aData);
      return;
    }
    for (size_t at = 0; at < aData.size(); at += aRecord) WriteRecord(ETransferItem::Data, aData.substr(at, aRecord));
  }
  void WriteRecord(ETransferItem aKind, const std::string& aBytes) {
    const std::vector<uint8_t> record = Records.Out().Seal(aKind, reinterpret_cast<const uint8_t*>(aBytes.data()),
                                                           aBytes.size());
    WriteRaw(std::string(record.begin(), record.end()));
  }
  void WriteRaw(const std::string& aBytes) {
    Sent += aBytes;
    if (Writes == EWrites::Merged) {
      FPending += aBytes;
      return;
    }
    const size_t piece = Writes == EWrites::Split ? 3 : aBytes.size();
    for (size_t at = 0; at < aBytes.size(); at += piece) SendAll(aBytes.substr(at, piece));
  }
  // This side's port, by which the service's side of the connection is found.
  uint16_t LocalPort() const {
    sockaddr_in address = {};
    socklen_t size = sizeof(address);
    if (::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }
  // Ends this side's sending, as a client cut off does.
  void ShutdownWrites() { ::shutdown(FFd, SHUT_WR); }
  void Flush() {
    SendAll(FPending);
    FPending.clear();
  }

  // The name line and the stamp line of aProof.
  void Prove(const std::string& aNameLine, const TTransferProof& aProof) {
    WriteLine(aNameLine);
    WriteLine(aProof.Stamp);
    FProof = aProof;
  }
  // The same for a new proof in aClient's session.
  void Prove(TRtcClientModule& aClient, const std::string& aCommand, const std::string& aNameLine) {
    Prove(aNameLine, TransferProof(aClient, aCommand, aNameLine));
  }
  // The answer to the proof: the secret it opens to, or the line as it came
  // when it does not open under the channel key (the session error line).
  std::string ReadSecret(const std::string& aKeyText = TransferKeyString()) {
    return ReadSecret(CachedSealKey(aKeyText));
  }
  std::string ReadSecret(const TRtcSealKey& aKey) { return OpenSecret(ReadLine(), aKey); }
  // The secret line aLine opened under aKey for the last proof, or aLine as
  // it is when it does not open.
  std::string OpenSecret(const std::string& aLine, const TRtcSealKey& aKey) const {
    try {
      const std::string sealed = Base64Decode(aLine);
      const RtcByteArray secret = RtcOpen(aKey, TcpTransferSecretAad(FProof.Command, FProof.Nonce),
                                          reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
      return std::string(secret.begin(), secret.end());
    } catch (const std::exception&) {
      return aLine;
    }
  }
  // A command up to its secret: the command, (version 2) its "OK", the
  // proof; answers the secret or the error line.
  std::string Open(TRtcClientModule& aClient, const std::string& aCommand, const std::string& aNameLine) {
    WriteLine(aCommand);
    if (aCommand.back() == '2') {
      const std::string ok = ReadLine();
      if (ok != "OK") return ok;
    }
    Prove(aClient, aCommand, aNameLine);
    return ReadSecret(*aClient.Key());
  }

  // A line: plain, up to LF without its CR LF; sealed, one line record.
  std::string ReadLine() {
    if (Sealed()) return ReadRecord(ETransferItem::Line);
    for (;;) {
      const size_t lf = FIn.find('\n');
      if (lf != std::string::npos) {
        std::string line = FIn.substr(0, lf > 0 && FIn[lf - 1] == '\r' ? lf - 1 : lf);
        FIn.erase(0, lf + 1);
        return line;
      }
      Fill();
    }
  }
  int64_t ReadInt64() {
    const std::string bytes = Sealed() ? ReadRecord(ETransferItem::Number) : ReadRaw(8, true);
    uint64_t value = 0;
    for (const char c : bytes) value = value << 8 | static_cast<uint8_t>(c);
    return static_cast<int64_t>(value);
  }
  // aSize bytes of file data: plain as they come, sealed from data records.
  std::string ReadData(int64_t aSize) {
    if (!Sealed()) return ReadRaw(static_cast<size_t>(aSize), true);
    std::string data;
    while (static_cast<int64_t>(data.size()) < aSize) data += ReadRecord(ETransferItem::Data);
    return data;
  }
  // The next record's plain bytes; throws when it does not open.
  std::string ReadRecord(ETransferItem aKind) {
    while (FIn.size() < kTransferHeaderSize) Fill();
    const size_t size = TransferRecordLength(reinterpret_cast<const uint8_t*>(FIn.data()), aKind) +
                        kTransferRecordOverhead;
    while (FIn.size() < size) Fill();
    std::string record = FIn.substr(0, size);
    FIn.erase(0, size);
    const auto plain = Records.In().OpenInPlace(aKind, reinterpret_cast<uint8_t*>(record.data()), size);
    return std::string(plain.begin(), plain.end());
  }
  // Raw bytes: with aExactly exactly aCount, else as they arrive (at most
  // aCount, "" once the service closed).
  std::string ReadRaw(size_t aCount = 65536, bool aExactly = false) {
    if (aExactly) {
      while (FIn.size() < aCount) Fill();
    } else if (FIn.empty()) {
      std::string bytes(aCount, '\0');
      const ssize_t got = ::recv(FFd, bytes.data(), bytes.size(), 0);
      if (got < 0) throw std::runtime_error("read timed out");
      bytes.resize(static_cast<size_t>(got));
      Received += bytes;
      return bytes;
    }
    std::string bytes = FIn.substr(0, aCount);
    FIn.erase(0, bytes.size());
    return bytes;
  }
  // True when the service closed the connection (within the read time-out).
  bool Closed() {
    FIn.clear();
    for (;;) {
      char byte;
      const ssize_t got = ::recv(FFd, &byte, 1, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
      Received += byte;
    }
  }

  TTransferRecords Records{ETransferSender::Client};

 private:
  void Fill() {
    char buffer[65536];
    const ssize_t got = ::recv(FFd, buffer, sizeof(buffer), 0);
    if (got == 0) throw std::runtime_error("the service closed the connection");
    if (got < 0) throw std::runtime_error("read timed out");
    FIn.append(buffer, static_cast<size_t>(got));
    Received.append(buffer, static_cast<size_t>(got));
  }
  void SendAll(const std::string& aBytes) {
    size_t at = 0;
    while (at < aBytes.size()) {
      const ssize_t put = ::send(FFd, aBytes.data() + at, aBytes.size() - at, MSG_NOSIGNAL);
      if (put <= 0) throw std::runtime_error("write failed");
      at += static_cast<size_t>(put);
    }
  }

  int FFd;
  TTransferRandom FClient{};
  TTransferRandom FService{};
  TTransferProof FProof;
  std::string FIn;       // received, not yet taken
  std::string FPending;  // merged writes not yet sent
};

// Whether the service's TCP transfer port aPort accepts a connection within
// 10 s: it opens after the service's "Listening" line.
inline bool TransferPortOpens(uint16_t aPort) {
  return Eventually([&] {
    try {
      TTransferClient probe(aPort);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

}  // namespace hyfs::test
