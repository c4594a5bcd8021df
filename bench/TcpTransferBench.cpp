// TcpTransferBench: the client side of one whole-file download over the TCP
// transfer, up to the data, which TcpSink then receives: the same sink reads
// our service and every peer (bench/tcp_transfer.sh).
//
//   ours: logon and "downloadstart" (secret and cryptokey) through the client
//         module on the service port, then "/DOWNLOADEXV2" on the port after
//         it, after "/START" when --cipher 1 (so under the session's key), up
//         to the client's "OK"; then it becomes TcpSink (exec) on the same
//         connection, which reads the n data bytes and prints its RESULT line
//         (with --pid, the CPU the service used per GB):
//     TcpTransferBench --mode ours --port P --file LOCALPATH --cipher 0|1
//                      --sink PATH_OF_TcpSink [--pid SERVICE_PID]
//   key:  print the AES key (hex) of --key-text, for the enciphered peer:
//     TcpTransferBench --mode key --key-text TEXT
//
// The channel key and the transfer IV come from the settings folder (run it
// with the service's HYFS_SHARED_FOLDER). Run by hand (bench/tcp_transfer.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "settings/ServiceKeys.h"

namespace hyfs {
namespace {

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
  // The socket, for the sink; nothing may be left unread here.
  int HandOver() {
    if (!FIn.empty()) throw std::runtime_error("data arrived before the acknowledgement");
    return FFd;
  }

 private:
  int FFd;
  std::string FIn;
};

std::string Expect(const std::string& aGot, const std::string& aWanted) {
  if (aGot != aWanted) throw std::runtime_error("expected \"" + aWanted + "\", got \"" + aGot + "\"");
  return aGot;
}

void Ours(uint16_t aPort, const std::string& aFile, bool aCipher, const std::string& aSink, const std::string& aPid) {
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
  const std::string size = client.ReadLine();
  const int fd = client.HandOver();
  // The sink inherits the socket; it is timed from its first read, so the
  // service's data wait in the socket's buffers meanwhile, as they would for
  // any receiver.
  ::fcntl(fd, F_SETFD, 0);
  client.WriteLine("OK");
  std::vector<std::string> words = {aSink, "--fd", std::to_string(fd), "--size", size};
  if (!aPid.empty()) words.insert(words.end(), {"--pid", aPid});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv(aSink.c_str(), argv.data());
  throw std::runtime_error("cannot run " + aSink);
}

int Main(int argc, char** argv) {
  std::string mode, file, keyText, sink, pid;
  uint16_t port = 0;
  bool cipher = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--mode") mode = value;
    else if (name == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (name == "--file") file = value;
    else if (name == "--cipher") cipher = value == "1";
    else if (name == "--key-text") keyText = value;
    else if (name == "--sink") sink = value;
    else if (name == "--pid") pid = value;
    else throw std::runtime_error("unknown option " + name);
  }
  if (mode == "key") {
    const auto key = DeriveTransferKey(keyText);
    for (const uint8_t b : key) std::printf("%02X", b);
    std::printf("\n");
    return 0;
  }
  if (mode != "ours" || sink.empty()) throw std::runtime_error("unknown mode, or no --sink");
  Ours(port, file, cipher, sink, pid);
  return 1;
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
