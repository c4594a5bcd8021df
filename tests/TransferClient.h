// A client of the TCP file transfer for tests: it speaks the line protocol
// item by item the way docs/protocol.md tells a client to, with its own
// intercept mirroring the service's cipher state.
//
// Writes can be merged (held back and sent in one piece at Flush) or split
// (sent in pieces of a few bytes) to show that the service deciphers per
// item, not per read. Every read waits at most ten seconds. One thread per
// object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/TransferCipher.h"

namespace hyfs::test {

class TTransferClient {
 public:
  enum class EWrites { Whole, Merged, Split };

  explicit TTransferClient(uint16_t aPort) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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

  THYFSIntercept Intercept;
  EWrites Writes = EWrites::Whole;

  // "/START", sent plain the first time, then everything enciphered.
  void Start() {
    WriteLine("/START");
    Intercept.StartCrypto();
  }

  void WriteLine(const std::string& aText) { WriteUnit(aText + "\r\n"); }
  void WriteInt64(int64_t aValue) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<char>(aValue & 0xFF);
      aValue = static_cast<int64_t>(static_cast<uint64_t>(aValue) >> 8);
    }
    WriteUnit(bytes);
  }
  // Version-1 upload data: units of 32768 bytes.
  void WriteChunks(const std::string& aData) {
    for (size_t at = 0; at < aData.size(); at += 32768) WriteUnit(aData.substr(at, 32768));
  }
  // Version-2 upload data: one stream, cut anywhere.
  void WriteStream(const std::string& aData) {
    Intercept.InitStreamTransfer(static_cast<int64_t>(aData.size()));
    for (size_t at = 0; at < aData.size(); at += 10000) WriteUnit(aData.substr(at, 10000));
    Intercept.ResetStreamTransfer();
  }
  void WriteUnit(std::string aBytes) {
    Intercept.Send(reinterpret_cast<uint8_t*>(aBytes.data()), aBytes.size());
    WriteRaw(aBytes);
  }
  void WriteRaw(const std::string& aBytes) {
    if (Writes == EWrites::Merged) {
      FPending += aBytes;
      return;
    }
    const size_t piece = Writes == EWrites::Split ? 3 : aBytes.size();
    for (size_t at = 0; at < aBytes.size(); at += piece) SendAll(aBytes.substr(at, piece));
  }
  void Flush() {
    SendAll(FPending);
    FPending.clear();
  }

  // A line the service sent as one unit, without its CR LF.
  std::string ReadLine() {
    for (;;) {
      std::string plain = FIn;
      Intercept.Receive(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
      const size_t lf = plain.find('\n');
      if (lf != std::string::npos) {
        FIn.erase(0, lf + 1);
        return plain.substr(0, lf > 0 && plain[lf - 1] == '\r' ? lf - 1 : lf);
      }
      Fill();
    }
  }
  // aCount bytes the service sent as one unit.
  std::string ReadUnit(size_t aCount) {
    while (FIn.size() < aCount) Fill();
    std::string bytes = FIn.substr(0, aCount);
    FIn.erase(0, aCount);
    Intercept.Receive(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return bytes;
  }
  int64_t ReadInt64() {
    const std::string bytes = ReadUnit(8);
    uint64_t value = 0;
    for (const char c : bytes) value = value << 8 | static_cast<uint8_t>(c);
    return static_cast<int64_t>(value);
  }
  // Version-1 download data: units of 32768 bytes.
  std::string ReadChunks(int64_t aSize) {
    std::string data;
    while (static_cast<int64_t>(data.size()) < aSize)
      data += ReadUnit(static_cast<size_t>(std::min<int64_t>(aSize - static_cast<int64_t>(data.size()), 32768)));
    return data;
  }
  // Version-2 download data: one stream.
  std::string ReadStream(int64_t aSize) {
    while (static_cast<int64_t>(FIn.size()) < aSize) Fill();
    std::string data = FIn.substr(0, static_cast<size_t>(aSize));
    FIn.erase(0, static_cast<size_t>(aSize));
    Intercept.InitStreamTransfer(aSize);
    Intercept.Receive(reinterpret_cast<uint8_t*>(data.data()), data.size());
    Intercept.ResetStreamTransfer();
    return data;
  }
  // Raw bytes as they arrive (at most aMax), or "" once the service closed.
  std::string ReadRaw(size_t aMax = 65536) {
    if (!FIn.empty()) {
      std::string bytes = FIn.substr(0, aMax);
      FIn.erase(0, bytes.size());
      return bytes;
    }
    std::string bytes(aMax, '\0');
    const ssize_t got = ::recv(FFd, bytes.data(), bytes.size(), 0);
    if (got < 0) throw std::runtime_error("read timed out");
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  }
  // True when the service closed the connection (within the read time-out).
  bool Closed() {
    try {
      for (;;) {
        if (!FIn.empty()) FIn.clear();
        char byte;
        const ssize_t got = ::recv(FFd, &byte, 1, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
      }
    } catch (...) {
      return false;
    }
  }

 private:
  void Fill() {
    char buffer[65536];
    const ssize_t got = ::recv(FFd, buffer, sizeof(buffer), 0);
    if (got == 0) throw std::runtime_error("the service closed the connection");
    if (got < 0) throw std::runtime_error("read timed out");
    FIn.append(buffer, static_cast<size_t>(got));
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
  std::string FIn;       // received, not yet taken (still enciphered)
  std::string FPending;  // merged writes not yet sent
};

}  // namespace hyfs::test
