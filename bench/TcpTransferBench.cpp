// TcpTransferBench: one whole-file download over one TCP connection, timed
// from the first byte the client sends to the last data byte it holds, with
// the data deciphered by the client when the transfer is enciphered.
//
//   ours: logon and "downloadstart" (secret and cryptokey) through the client
//         module on the service port, then "/DOWNLOADEXV2" on the port after
//         it, after "/START" when --cipher 1 (so under the session's key):
//     TcpTransferBench --mode ours --port P --file LOCALPATH --cipher 0|1
//   peer: connect to a peer that sends the file's bytes and closes (socat,
//         or openssl enc | nc), read --size bytes; with --key and --iv (hex)
//         decipher them as AES-256-CTR, as the client does with ours:
//     TcpTransferBench --mode peer --port X --size N [--key HEX --iv HEX]
//   key:  print the AES key (hex) of --key-text, for the peer's openssl:
//     TcpTransferBench --mode key --key-text TEXT
//
// The channel key and the transfer IV come from the settings folder (run it
// with the service's HYFS_SHARED_FOLDER). Prints "RESULT mbps=<MB/s>" (MB =
// 10^6 bytes). Run by hand (bench/tcp_transfer.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/HYFSCommon.h"
#include "foundation/ServiceKeys.h"
#include "foundation/TransferCipher.h"
#include "rpc/RtcClientModule.h"

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBuffer = 1 << 20;

int Connect(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::usleep(20000);
  }
  throw std::runtime_error("cannot connect to port " + std::to_string(aPort));
}

// The client side of the line protocol, enough for "/DOWNLOADEXV2".
class TClient {
 public:
  explicit TClient(uint16_t aPort) : FFd(Connect(aPort)) {}
  ~TClient() { ::close(FFd); }
  THYFSIntercept Intercept;

  void WriteLine(const std::string& aText) {
    std::string line = aText + "\r\n";
    Intercept.Send(reinterpret_cast<uint8_t*>(line.data()), line.size());
    if (::send(FFd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("send failed");
  }
  std::string ReadLine() {
    for (;;) {
      std::string plain = FIn;
      Intercept.Receive(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
      const size_t lf = plain.find('\n');
      if (lf != std::string::npos) {
        FIn.erase(0, lf + 1);
        return plain.substr(0, lf > 0 && plain[lf - 1] == '\r' ? lf - 1 : lf);
      }
      char buffer[4096];
      const ssize_t got = ::recv(FFd, buffer, sizeof(buffer), 0);
      if (got <= 0) throw std::runtime_error("connection ended");
      FIn.append(buffer, static_cast<size_t>(got));
    }
  }
  // The stream of aSize bytes, deciphered in place buffer by buffer.
  void ReadStream(int64_t aSize) {
    std::vector<uint8_t> buffer(kBuffer);
    Intercept.InitStreamTransfer(aSize);
    int64_t left = aSize;
    if (!FIn.empty()) {
      std::memcpy(buffer.data(), FIn.data(), FIn.size());
      Intercept.Receive(buffer.data(), FIn.size());
      left -= static_cast<int64_t>(FIn.size());
      FIn.clear();
    }
    while (left > 0) {
      const ssize_t got = ::recv(FFd, buffer.data(), std::min<int64_t>(left, kBuffer), 0);
      if (got <= 0) throw std::runtime_error("connection ended in the data");
      Intercept.Receive(buffer.data(), static_cast<size_t>(got));
      left -= got;
    }
    Intercept.ResetStreamTransfer();
  }

 private:
  int FFd;
  std::string FIn;
};

std::string Expect(const std::string& aGot, const std::string& aWanted) {
  if (aGot != aWanted) throw std::runtime_error("expected \"" + aWanted + "\", got \"" + aGot + "\"");
  return aGot;
}

double Ours(uint16_t aPort, const std::string& aFile, bool aCipher) {
  TRtcClientModuleSettings cs;
  cs.Port = aPort;
  cs.SecureKey = TransferKeyString();
  TRtcClientModule module(cs);
  TRtcFunctionInfo logon("logon");
  logon.Field("action").SetString("login");
  if (!module.Call(logon).asBoolean()) throw std::runtime_error("logon refused");
  TRtcFunctionInfo start("downloadstart");
  start.Field("filename").SetText(EncodeFileName(aFile));
  start.Field("secret").SetText("bench");
  start.Field("cryptokey").SetText("bench session key");
  module.Call(start);

  const auto begin = Clock::now();
  TClient client(static_cast<uint16_t>(aPort + 1));
  if (aCipher) {
    client.WriteLine("/START");
    client.Intercept.StartCrypto();
  }
  client.WriteLine("/DOWNLOADEXV2");
  Expect(client.ReadLine(), "OK");
  client.WriteLine(module.SessionID());
  Expect(client.ReadLine(), "bench");
  if (aCipher) client.Intercept.SetKey("bench session key");
  client.WriteLine(Base64Encode(EncodeFileName(aFile)));
  Expect(client.ReadLine(), "OK");
  const int64_t size = std::stoll(client.ReadLine());
  client.WriteLine("OK");
  client.ReadStream(size);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  client.WriteLine("OK");
  return static_cast<double>(size) / seconds / 1e6;
}

double Peer(uint16_t aPort, int64_t aSize, const std::string& aKeyHex, const std::string& aIVHex) {
  const auto begin = Clock::now();
  const int fd = Connect(aPort);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(nullptr, EVP_CIPHER_CTX_free);
  if (!aKeyHex.empty()) {
    // The same AES-256-CTR work the client does for ours, keyed directly.
    std::vector<uint8_t> key(32), iv(16);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoi(aKeyHex.substr(2 * i, 2), nullptr, 16));
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(std::stoi(aIVHex.substr(2 * i, 2), nullptr, 16));
    ctx.reset(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  }
  std::vector<uint8_t> buffer(kBuffer);
  int64_t left = aSize;
  while (left > 0) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min<int64_t>(left, kBuffer), 0);
    if (got <= 0) throw std::runtime_error("the peer ended early");
    if (ctx) {
      int out = 0;
      EVP_EncryptUpdate(ctx.get(), buffer.data(), &out, buffer.data(), static_cast<int>(got));
    }
    left -= got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return static_cast<double>(aSize) / seconds / 1e6;
}

int Main(int argc, char** argv) {
  std::string mode, file, keyHex, ivHex, keyText;
  uint16_t port = 0;
  int64_t size = 0;
  bool cipher = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--mode") mode = value;
    else if (name == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (name == "--file") file = value;
    else if (name == "--size") size = std::stoll(value);
    else if (name == "--cipher") cipher = value == "1";
    else if (name == "--key") keyHex = value;
    else if (name == "--iv") ivHex = value;
    else if (name == "--key-text") keyText = value;
    else throw std::runtime_error("unknown option " + name);
  }
  if (mode == "key") {
    const auto key = DeriveTransferKey(keyText);
    for (const uint8_t b : key) std::printf("%02X", b);
    std::printf("\n");
    return 0;
  }
  const double mbps = mode == "ours" ? Ours(port, file, cipher) : Peer(port, size, keyHex, ivHex);
  std::printf("RESULT mbps=%.1f\n", mbps);
  return 0;
}

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) {
  try {
    return hyfs::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TcpTransferBench: %s\n", e.what());
    return 1;
  }
}
