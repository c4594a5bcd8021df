// TcpTransferBench: the client side of one whole-file download over the TCP
// transfer, up to the data, which TcpSink then receives: the same sink reads
// our service and every peer (bench/tcp_transfer.sh).
//
//   ours: logon and "downloadstart" (secret and cryptokey) through the client
//         module on the service port, then "/DOWNLOADEXV2" on the port after
//         it, after "/START" when --cipher 1 (so in records under the
//         session's key), up to the client's "OK"; then it becomes TcpSink
//         (exec) on the same connection, which reads the data (sealed: the n
//         bytes and 21 per record of at most 1 MiB, which it does not open)
//         and prints its RESULT line (with --pid, the CPU the service used
//         per GB):
//     TcpTransferBench --mode ours --port P --file LOCALPATH --cipher 0|1
//                      --sink PATH_OF_TcpSink [--pid SERVICE_PID]
//
// The channel key comes from the settings folder (run it with the service's
// HYFS_SHARED_FOLDER). Run by hand (bench/tcp_transfer.sh).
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
#include "rpc/RtcSeal.h"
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
  TTransferRecords Records{ETransferSender::Client};

  // "/START" and the random bytes of both sides; both directions keyed with
  // aMaster.
  void Start(const TTransferMasterKey& aMaster) {
    FClient = NewTransferRandom();
    SendAll("/START\r\n" + std::string(FClient.begin(), FClient.end()));
    const std::string service = Take(kTransferRandomSize);
    std::copy(service.begin(), service.end(), FService.begin());
    Rekey(aMaster);
  }
  void Rekey(const TTransferMasterKey& aMaster) { Records.SetKeys(aMaster, FClient, FService); }

  void WriteLine(const std::string& aText) {
    if (!Records.Sealed()) {
      SendAll(aText + "\r\n");
      return;
    }
    const std::vector<uint8_t> record = Records.Out().Seal(
        ETransferItem::Line, reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
    SendAll(std::string(record.begin(), record.end()));
  }
  std::string ReadLine() {
    if (Records.Sealed()) {
      std::string header = Take(kTransferHeaderSize);
      const size_t size = TransferRecordLength(reinterpret_cast<const uint8_t*>(header.data()), ETransferItem::Line);
      std::string record = header + Take(size + kTransferTagSize);
      const auto plain = Records.In().OpenInPlace(ETransferItem::Line, reinterpret_cast<uint8_t*>(record.data()),
                                                  record.size());
      return std::string(plain.begin(), plain.end());
    }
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
  // The socket, for the sink; nothing may be left unread here.
  int HandOver() {
    if (!FIn.empty()) throw std::runtime_error("data arrived before the acknowledgement");
    return FFd;
  }

 private:
  std::string Take(size_t aCount) {
    while (FIn.size() < aCount) Fill();
    std::string bytes = FIn.substr(0, aCount);
    FIn.erase(0, aCount);
    return bytes;
  }
  void Fill() {
    char buffer[4096];
    const ssize_t got = ::recv(FFd, buffer, sizeof(buffer), 0);
    if (got <= 0) throw std::runtime_error("connection ended");
    FIn.append(buffer, static_cast<size_t>(got));
  }
  void SendAll(const std::string& aBytes) {
    if (::send(FFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(aBytes.size()))
      throw std::runtime_error("send failed");
  }

  int FFd;
  TTransferRandom FClient{};
  TTransferRandom FService{};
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
  if (aCipher) client.Start(module.Key()->Bytes());
  const std::string name = Base64Encode(EncodeFileName(aFile));
  client.WriteLine("/DOWNLOADEXV2");
  Expect(client.ReadLine(), "OK");
  TRtcSealedFields fields;
  for (auto& field : TcpTransferStampFields(name)) fields.push_back(field);
  TRtcNonce nonce;
  client.WriteLine(name);
  client.WriteLine(RtcSealStamp(*module.Key(), RtcRequestAad("/DOWNLOADEXV2", fields), module.NextStamp(), nonce));
  const std::string sealed = Base64Decode(client.ReadLine());
  const RtcByteArray secret = RtcOpen(*module.Key(), TcpTransferSecretAad("/DOWNLOADEXV2", nonce),
                                      reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  Expect(std::string(secret.begin(), secret.end()), "bench");
  if (aCipher) client.Rekey(TRtcSealKey("bench session key").Bytes());
  Expect(client.ReadLine(), "OK");
  std::string size = client.ReadLine();
  // What the sink reads: sealed, every record's header and tag too.
  if (aCipher) {
    const int64_t n = std::stoll(size);
    const int64_t records = (n + static_cast<int64_t>(kMaxTransferData) - 1) / static_cast<int64_t>(kMaxTransferData);
    size = std::to_string(n + records * static_cast<int64_t>(kTransferRecordOverhead));
  }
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
  std::string mode, file, sink, pid;
  uint16_t port = 0;
  bool cipher = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--mode") mode = value;
    else if (name == "--port") port = static_cast<uint16_t>(std::stoi(value));
    else if (name == "--file") file = value;
    else if (name == "--cipher") cipher = value == "1";
    else if (name == "--sink") sink = value;
    else if (name == "--pid") pid = value;
    else throw std::runtime_error("unknown option " + name);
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
