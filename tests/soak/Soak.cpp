// Soak run of the real service: many busy clients and many idle kept-alive
// connections at once, for minutes, on 127.0.0.1 only.
//
// It starts the service of this build in a sandbox of its own (ports, settings
// folder, discovery port), then
//   - opens --idle plain HTTP connections and makes one request on each
//     (a /DOWNLOADEX without a session: a cheap answer that names no file),
//     and keeps them open and silent;
//   - runs --clients client threads for --duration seconds, each on files of
//     its own: logons, listings, uploads through safe copies in parts with
//     SHA-256 digests, part downloads, whole-file digests ("hash"), and TCP
//     transfers (both versions, enciphered) of its own files;
//   - checks every file's bytes against what was last sent, the service's
//     memory (VmRSS after the first minute grows by less than 10% to the end,
//     checked in runs of 2 minutes or more)
//     and threads (back to the idle count within a few seconds after the
//     clients stop), and a second request on every idle connection, on the
//     same socket.
// Every loop is bounded by the duration and every read by a time-out. Exit 0
// when everything held, 1 otherwise; a table of the figures comes first.
//
// Threads: main() owns the service, the idle sockets and the monitor; each
// client thread owns its client modules and files. Counters are atomics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/Mutex.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "service/storage/DateConvention.h"
#include "service/storage/HashingAlg.h"
#include "settings/ServiceKeys.h"
#include "tests/DiscoveryClient.h"
#include "tests/ServiceProcess.h"
#include "tests/TransferClient.h"

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Defaults when no flag is given; ParseOptions keeps each value within its allowed range.
struct TOptions {
  int Clients = 64;
  int Idle = 2000;
  int Duration = 240;  // seconds; stays under the service's 300 s idle time-out
};

// Shared by all client threads: counts are atomics, while Messages keeps only the first 20 failure
// texts under Lock so the report stays short; Failures still counts every failure.
struct TCounters {
  std::atomic<uint64_t> Calls{0};
  std::atomic<uint64_t> Bytes{0};
  std::atomic<uint64_t> Failures{0};
  TMutex Lock;
  std::vector<std::string> Messages GUARDED_BY(Lock);  // the first few

  void Fail(const std::string& aWhat) {
    ++Failures;
    TMutexLock guard(Lock);
    if (Messages.size() < 20) Messages.push_back(aWhat);
  }
};

struct TProcStatus {
  long RssKiB = 0;
  long Threads = 0;
};

// Reads VmRSS in KiB and Threads from /proc/<pid>/status; atol skips the spaces after the label
// and stops at " kB", and a missing file or field leaves 0.
TProcStatus ReadStatus(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
  TProcStatus status;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) status.RssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) status.Threads = std::atol(line.c_str() + 8);
  }
  return status;
}

// For failure messages: the exception text when the reply is an exception, otherwise just the type
// name of what came instead of the expected value.
std::string ValueText(const TRtcValue& aValue) {
  return aValue.Type() == TRtcValueType::rtc_Exception ? aValue.asException() : aValue.TypeName();
}

// One draw fills 8 bytes and the last copy is cut to what remains: 13 bytes take two draws,
// copying 8 then 5.
RtcByteArray RandomBytes(std::mt19937_64& aRandom, size_t aSize) {
  RtcByteArray bytes(aSize);
  for (size_t i = 0; i < aSize; i += 8) {
    const uint64_t word = aRandom();
    std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, aSize - i));
  }
  return bytes;
}

// ---- idle kept-alive connections -------------------------------------------

int ConnectLoopback(uint16_t aPort) {
  // Both time-outs are 10 s, so every later send and recv on an idle connection ends with an error
  // instead of blocking; SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  timeval timeout = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request without a session on aFd and its whole answer: true when the
// answer is a 200 that refuses the missing session and keeps the connection.
bool IdleRequest(int aFd, std::string& aWhy) {
  // The request has an empty body and no session, so the service can answer at once, and the
  // answer is expected to carry an Exception header rather than a file.
  static const std::string kRequest = "GET /DOWNLOADEX HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  if (::send(aFd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    aWhy = "send failed";
    return false;
  }
  std::string in;
  size_t end;
  // Reads until the head ends; a time-out (recv below 0) or a close stops with its reason, so a
  // silent service cannot hang the run.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    char buffer[4096];
    const ssize_t got = ::recv(aFd, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      aWhy = got == 0 ? "closed by the service" : "no answer";
      return false;
    }
    in.append(buffer, static_cast<size_t>(got));
  }
  std::string head = in.substr(0, end);
  // The head is lowercased so the status line and header names compare in any case; the 200 must
  // carry an Exception header and must not ask to close, since the socket is reused for a second
  // request at the end.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.rfind("http/1.1 200", 0) != 0 || head.find("\r\nexception:") == std::string::npos ||
      head.find("connection: close") != std::string::npos) {
    aWhy = "unexpected answer: " + in.substr(0, std::min<size_t>(end, 200));
    return false;
  }
  const size_t length = head.find("\r\ncontent-length:");
  // 17 is the length of "\r\ncontent-length:", and strtoul skips the spaces after it; without the
  // header the body is taken as empty.
  const size_t body = length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10);
  // Bytes already read past the blank line belong to the body.
  size_t have = in.size() - end - 4;
  while (have < body) {
    char buffer[4096];
    // Reads no more than the rest of the body, so nothing beyond this answer is taken from the
    // socket.
    const ssize_t got = ::recv(aFd, buffer, std::min(sizeof(buffer), body - have), 0);
    if (got <= 0) {
      aWhy = "body cut";
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

// ---- one busy client ---------------------------------------------------------

class TSoakClient {
 public:
  // Each client gets a generator seeded from its id, so a run repeats, plus a folder and module of
  // its own; even ids compress and odd ids do not, so both paths run at once.
  TSoakClient(int aId, uint16_t aPort, const std::string& aFolder, TCounters& aCounters)
      : FId(aId), FPort(aPort), FFolder(aFolder), FCounters(aCounters), FRandom(0x50A4ull * 1000 + aId) {
    TRtcClientModuleSettings settings;
    settings.Port = aPort;
    settings.SecureKey = TransferKeyString();
    settings.Compress = (aId % 2) == 0;
    settings.ConnectTimeout = 10s;
    settings.SocketTimeout = 60s;
    FClient = std::make_unique<TRtcClientModule>(settings);
    std::filesystem::create_directories(FFolder);
    FFiles.resize(kFiles);
  }

  // A failed first logon ends the client with one recorded failure. Then steps cycle through eight
  // slots: two uploads and two part downloads, one listing, one whole hash, one TCP round trip
  // (version 2 on even cycles, version 1 on odd), and a fresh logon. An exception counts as a
  // failure and the loop goes on.
  void Run(Clock::time_point aDeadline) {
    if (!Logon()) return;
    for (uint64_t step = 0; Clock::now() < aDeadline; ++step) {
      try {
        switch (step % 8) {
          case 0:
          case 4:
            UploadInParts(static_cast<int>(FRandom() % kFiles));
            break;
          case 1:
            List();
            break;
          case 2:
          case 6:
            DownloadInParts(static_cast<int>(FRandom() % kFiles));
            break;
          case 3:
            WholeHash(static_cast<int>(FRandom() % kFiles));
            break;
          case 5:
            TcpRoundTrip(static_cast<int>(FRandom() % kFiles), (step / 8) % 2 == 0);
            break;
          case 7:
            Logon();
            break;
        }
      } catch (const std::exception& e) {
        Fail(std::string("exception: ") + e.what());
      }
    }
  }

  // After the run: every file holds what was last sent.
  void Verify() {
    // Only files with a recorded content are checked: the bytes on disk are hashed with SHA-256
    // and compared with the digest taken when they were sent.
    for (int i = 0; i < kFiles; ++i) {
      const TFile& file = FFiles[i];
      if (!file.Known) continue;
      std::ifstream in(PathOf(i), std::ios::binary);
      const RtcByteArray bytes((std::istreambuf_iterator<char>(in)), {});
      if (TSHA256Hash::Hash(bytes) != file.Digest) Fail("file " + PathOf(i) + " differs from what was sent");
    }
  }

 private:
  // Three files per client, so uploads keep overwriting the same few paths while downloads and
  // hashes read them; 64 KiB is the part size both ways.
  static constexpr int kFiles = 3;
  static constexpr int64_t kPart = 64 * 1024;

  // Known turns true only after a complete upload; Content and Digest are what that upload sent,
  // the reference for every later check.
  struct TFile {
    bool Known = false;
    RtcByteArray Content;
    std::string Digest;
  };

  std::string PathOf(int aFile) const { return FFolder + "/file" + std::to_string(aFile) + ".bin"; }

  void Fail(const std::string& aWhat) { FCounters.Fail("client " + std::to_string(FId) + ": " + aWhat); }

  // Every RPC passes through here, so Calls counts all of them, failed ones included.
  TRtcValue Call(const TRtcFunctionInfo& aCall) {
    ++FCounters.Calls;
    return FClient->Call(aCall);
  }

  // The user name differs per client and the password is empty; only a Boolean true counts as
  // success.
  bool Logon() {
    TRtcFunctionInfo logon("logon");
    logon.Field("username").SetString("soak" + std::to_string(FId));
    logon.Field("password").SetWideString("");
    logon.Field("action").SetString("login");
    const TRtcValue reply = Call(logon);
    if (reply.Type() != TRtcValueType::rtc_Boolean || !reply.asBoolean()) {
      Fail("logon: " + ValueText(reply));
      return false;
    }
    return true;
  }

  // The digest is taken before the content is moved in.
  void Remember(int aFile, RtcByteArray aContent) {
    TFile& file = FFiles[aFile];
    file.Known = true;
    file.Digest = TSHA256Hash::Hash(aContent);
    file.Content = std::move(aContent);
  }

  // A random size from 1 byte to 512 KiB goes to target.upload as a safe copy, which uploadfinish
  // then moves to the target; any failure returns before Remember, so the reference stays that of
  // the last complete upload.
  void UploadInParts(int aFile) {
    const std::string target = PathOf(aFile);
    const std::string safe = target + ".upload";
    RtcByteArray content = RandomBytes(FRandom, 1 + FRandom() % (512 * 1024));
    TRtcFunctionInfo start("uploadstartwithquery");
    start.Field("filename").SetText(EncodeFileName(safe));
    start.Field("safecopy").SetBoolean(true);
    const TRtcValue started = Call(start);
    if (started.Type() != TRtcValueType::rtc_Record) return Fail("uploadstartwithquery: " + ValueText(started));
    const int64_t size = static_cast<int64_t>(content.size());
    // For 150000 bytes the parts start at 0, 65536 and 131072, the last 18928 bytes long, each
    // sent with its own SHA-256.
    for (int64_t pos = 0; pos < size; pos += kPart) {
      const RtcByteArray data(content.begin() + pos, content.begin() + std::min(size, pos + kPart));
      TRtcFunctionInfo upload("uploadpart");
      upload.Field("filename").SetText(EncodeFileName(safe));
      upload.Field("pos").SetLargeInt(pos);
      upload.Field("data").SetByteStream(data);
      upload.Field("hash").SetText(TSHA256Hash::Hash(data));
      upload.Field("hashmethod").SetInteger(EHM_SHA256);
      FCounters.Bytes += data.size();
      const TRtcValue uploaded = Call(upload);
      if (!uploaded.isNull()) return Fail("uploadpart: " + ValueText(uploaded));
    }
    TRtcFunctionInfo finish("uploadfinish");
    finish.Field("safefilename").SetText(EncodeFileName(safe));
    finish.Field("filename").SetText(EncodeFileName(target));
    finish.Field("attrs").SetLargeInt(0);
    finish.Field("mod").SetDateTime(UnixTimeToWireDate(1577934245));
    finish.Field("create").SetDateTime(1.0);
    finish.Field("access").SetDateTime(1.0);
    const TRtcValue finished = Call(finish);
    // Success needs a record whose errors field is 0.
    if (finished.Type() != TRtcValueType::rtc_Record || finished.asRecord().Value("errors").asInteger() != 0)
      return Fail("uploadfinish: " + ValueText(finished));
    Remember(aFile, std::move(content));
  }

  // Counts listed entries named like a known file and checks each size against the last content
  // sent; other names are ignored, but a known file missing from the listing is a failure.
  void List() {
    TRtcFunctionInfo list("list");
    list.Field("path").SetText(EncodeFileName(FFolder));
    const TRtcValue listed = Call(list);
    if (listed.Type() != TRtcValueType::rtc_Array) return Fail("list: " + ValueText(listed));
    int seen = 0;
    for (size_t i = 0; i < listed.asArray().Count(); ++i) {
      const TRtcRecord& entry = listed.asArray()[i].asRecord();
      const std::string name = DecodeFileName(entry.Value("name").asString());
      for (int f = 0; f < kFiles; ++f) {
        if (!FFiles[f].Known || name != "file" + std::to_string(f) + ".bin") continue;
        ++seen;
        if (entry.Value("size").asLargeInt() != static_cast<int64_t>(FFiles[f].Content.size()))
          Fail("list: wrong size of " + name);
      }
    }
    const int known = static_cast<int>(
        std::count_if(FFiles.begin(), FFiles.end(), [](const TFile& f) { return f.Known; }));
    if (seen != known) Fail("list: " + std::to_string(seen) + " of " + std::to_string(known) + " files listed");
  }

  // Parts are numbered from 1 and asked for 64 KiB each; 64 parts would cover 4 MiB, far above the
  // 512 KiB largest upload, so the loop normally ends when remaining reaches 0. Each part's digest
  // from the service is checked against one computed here.
  void DownloadInParts(int aFile) {
    const TFile& file = FFiles[aFile];
    if (!file.Known) return;
    RtcByteArray received;
    for (int64_t part = 1; part <= 64; ++part) {
      TRtcFunctionInfo download("download");
      download.Field("filename").SetText(EncodeFileName(PathOf(aFile)));
      download.Field("part").SetLargeInt(part);
      download.Field("size").SetLargeInt(kPart);
      download.Field("hash").SetInteger(EHM_SHA256);
      const TRtcValue reply = Call(download);
      if (reply.Type() != TRtcValueType::rtc_Record) return Fail("download: " + ValueText(reply));
      const TRtcRecord& record = reply.asRecord();
      const RtcByteArray data = record.Value("data").asByteStream();
      if (record.Value("hash").asText() != TSHA256Hash::Hash(data)) return Fail("download: part digest differs");
      FCounters.Bytes += data.size();
      received.insert(received.end(), data.begin(), data.end());
      if (record.Value("remaining").asLargeInt() <= 0) break;
    }
    // The assembled parts must equal the content recorded at the last complete upload.
    if (received != file.Content) Fail("download: bytes differ from what was sent");
  }

  // The digest may come as text, string or wide string; any of them is compared with the digest
  // recorded on upload.
  void WholeHash(int aFile) {
    const TFile& file = FFiles[aFile];
    if (!file.Known) return;
    TRtcFunctionInfo hash("hash");
    hash.Field("filename").SetText(EncodeFileName(PathOf(aFile)));
    hash.Field("hash").SetInteger(EHM_SHA256);
    const TRtcValue reply = Call(hash);
    if (reply.Type() != TRtcValueType::rtc_Text && reply.Type() != TRtcValueType::rtc_String &&
        reply.Type() != TRtcValueType::rtc_WideString)
      return Fail("hash: " + ValueText(reply));
    if (reply.asText() != file.Digest) Fail("hash: digest differs from what was sent");
  }

  // Uploads a new content over TCP and reads it back on the same connection;
  // version 2 under a per-transfer key, or version 1 in cipher units.
  void TcpRoundTrip(int aFile, bool aVersion2) {
    const std::string path = PathOf(aFile);
    // The name sent over the transfer port is the encoded file name in Base64.
    const std::string name = Base64Encode(EncodeFileName(path));
    // Each round trip draws a secret and a key of its own from the client's generator.
    const std::string secret = "secret-" + std::to_string(FRandom());
    const std::string key = "key-" + std::to_string(FRandom());
    TRtcFunctionInfo start("uploadstart");
    start.Field("filename").SetText(EncodeFileName(path));
    start.Field("secret").SetString(secret);
    start.Field("cryptokey").SetString(key);
    // uploadstart announces the transfer over RPC with the secret and key; a null reply means it
    // was accepted.
    const TRtcValue started = Call(start);
    if (!started.isNull()) return Fail("uploadstart: " + ValueText(started));
    const RtcByteArray bytes = RandomBytes(FRandom, 1 + FRandom() % (384 * 1024));
    const std::string content(bytes.begin(), bytes.end());
    const int64_t size = static_cast<int64_t>(content.size());

    // The transfer port is one above the RPC port.
    test::TTransferClient tcp(static_cast<uint16_t>(FPort + 1));
    tcp.Start();
    // Reads one line and throws on anything else, which Run records as an exception failure.
    const auto expect = [&](const std::string& aLine, const char* aWhere) {
      const std::string line = tcp.ReadLine();
      if (line != aLine) throw std::runtime_error(std::string(aWhere) + ": \"" + line.substr(0, 200) + "\"");
    };
    // Version 2 acknowledges the command, then after Prove the secret returned by the service is
    // checked before switching to the per-transfer key for the name, size and data
    // acknowledgements; version 1 acknowledges only once the data is in.
    if (aVersion2) {
      tcp.WriteLine("/UPLOADEXV2");
      expect("OK", "UPLOADEXV2");
      tcp.Prove(*FClient, "/UPLOADEXV2", name);
      if (tcp.ReadSecret() != secret) return Fail("UPLOADEXV2: the secret does not match");
      tcp.SetKey(key);
      expect("OK", "UPLOADEXV2 name");
      tcp.WriteInt64(size);
      expect("OK", "UPLOADEXV2 size");
      tcp.WriteData(content);
      expect("OK", "UPLOADEXV2 data");
    } else {
      tcp.WriteLine("/UPLOADEX");
      tcp.Prove(*FClient, "/UPLOADEX", name);
      if (tcp.ReadSecret() != secret) return Fail("UPLOADEX: the secret does not match");
      tcp.WriteInt64(size);
      tcp.WriteData(content);
      expect("OK", "UPLOADEX data");
    }
    FCounters.Bytes += content.size();
    // Recorded only after the service acknowledged the whole upload, so later checks expect these
    // bytes.
    Remember(aFile, RtcByteArray(bytes));

    TRtcFunctionInfo announce("downloadstart");
    announce.Field("filename").SetText(EncodeFileName(path));
    announce.Field("secret").SetString(secret);
    announce.Field("cryptokey").SetString(key);
    const TRtcValue opened = Call(announce);
    // downloadstart announces the read-back with the same secret and key; success is a record.
    if (opened.Type() != TRtcValueType::rtc_Record) return Fail("downloadstart: " + ValueText(opened));
    std::string received;
    if (aVersion2) {
      tcp.WriteLine("/DOWNLOADEXV2");
      expect("OK", "DOWNLOADEXV2");
      tcp.Prove(*FClient, "/DOWNLOADEXV2", name);
      if (tcp.ReadSecret() != secret) return Fail("DOWNLOADEXV2: the secret does not match");
      tcp.SetKey(key);
      expect("OK", "DOWNLOADEXV2 name");
      // Version 2 sends the size as a line, and the client answers OK before and after the data;
      // version 1 sends the size as a 64-bit integer and ends with OK from the service.
      expect(std::to_string(size), "DOWNLOADEXV2 size");
      tcp.WriteLine("OK");
      received = tcp.ReadData(size);
      tcp.WriteLine("OK");
    } else {
      tcp.WriteLine("/DOWNLOADEX");
      tcp.Prove(*FClient, "/DOWNLOADEX", name);
      if (tcp.ReadSecret() != secret) return Fail("DOWNLOADEX: the secret does not match");
      if (tcp.ReadInt64() != size) return Fail("DOWNLOADEX: wrong size");
      received = tcp.ReadData(size);
      expect("OK", "DOWNLOADEX end");
    }
    FCounters.Bytes += received.size();
    if (received != content) Fail("TCP download: bytes differ from what was sent");
  }

  const int FId;
  const uint16_t FPort;
  const std::string FFolder;
  TCounters& FCounters;
  std::mt19937_64 FRandom;
  std::unique_ptr<TRtcClientModule> FClient;
  std::vector<TFile> FFiles;
};

// ---- the run -------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, TOptions& aOptions) {
  // Each flag needs a value within its range; atoi turns text that is not a number into 0, which
  // only --idle accepts. An unknown flag or a missing value prints the usage and returns false.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](int& aValue, int aLow, int aHigh) {
      if (i + 1 >= argc) return false;
      aValue = std::atoi(argv[++i]);
      return aValue >= aLow && aValue <= aHigh;
    };
    bool ok = false;
    if (arg == "--clients") ok = number(aOptions.Clients, 1, 512);
    else if (arg == "--idle") ok = number(aOptions.Idle, 0, 10000);
    else if (arg == "--duration") ok = number(aOptions.Duration, 5, 280);
    if (!ok) {
      std::fprintf(stderr, "usage: %s [--clients 1..512] [--idle 0..10000] [--duration 5..280 seconds]\n", argv[0]);
      return false;
    }
  }
  return true;
}

// Raises only the soft limit, never past the hard one, and only when it is below aNeeded; if too
// few descriptors remain, later connects fail and count as lost idle connections.
void RaiseOpenFilesLimit(int aNeeded) {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= static_cast<rlim_t>(aNeeded)) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(aNeeded));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int Run(const TOptions& aOptions) {
  // One descriptor per idle connection, four per client and 256 to spare: the defaults need 2000 +
  // 256 + 256 = 2512.
  RaiseOpenFilesLimit(aOptions.Idle + 4 * aOptions.Clients + 256);
  test::TServiceSandbox sandbox;
  // This process's keys come from the same settings folder as the service's.
  ::setenv("HYFS_SHARED_FOLDER", sandbox.SharedFolder().c_str(), 1);
  test::TServiceProcess service(sandbox);
  if (!service.WaitFor("\nListening ")) {
    std::fprintf(stderr, "the service did not start:\n%s\n", service.Output().c_str());
    return 1;
  }
  // The transfer port and discovery open after the "Listening" line;
  // discovery is the last.
  test::TDiscoveryClient discovery;
  if (!discovery.Ask(sandbox.DiscoveryPort(), 10s)) {
    std::fprintf(stderr, "the service did not answer discovery\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const pid_t pid = service.Pid();
  // The baseline RSS and thread count, taken once the service has opened everything and settled
  // for a second.
  const TProcStatus idle = ReadStatus(pid);
  TCounters counters;
  bool ok = true;

  // Idle kept-alive connections, each with one answered request.
  std::vector<int> idleFds;
  int idleFailures = 0;
  // A connection that fails to open or to answer counts toward idleLost at the end; only the first
  // three reasons are printed.
  for (int i = 0; i < aOptions.Idle; ++i) {
    const int fd = ConnectLoopback(sandbox.Port());
    std::string why = "connect failed";
    if (fd < 0 || !IdleRequest(fd, why)) {
      if (++idleFailures <= 3) std::fprintf(stderr, "idle connection %d: %s\n", i, why.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    idleFds.push_back(fd);
  }

  // The monitor samples the service twice a second.
  std::atomic<bool> stop{false};
  std::atomic<long> peakThreads{idle.Threads};
  std::atomic<long> rssAfterWarmup{0};
  // RSS is sampled once, at the first tick when the run is warmup seconds old: a quarter of the
  // run, at most 60 s, so 240 s gives 60 s and 100 s gives 25 s.
  const int warmup = std::min(60, aOptions.Duration / 4);
  const auto begin = Clock::now();
  std::thread monitor([&] {
    while (!stop) {
      const TProcStatus now = ReadStatus(pid);
      // Only the monitor writes peakThreads, so reading then storing it does not race.
      peakThreads = std::max(peakThreads.load(), now.Threads);
      if (rssAfterWarmup == 0 && Clock::now() - begin >= std::chrono::seconds(warmup)) rssAfterWarmup = now.RssKiB;
      std::this_thread::sleep_for(500ms);
    }
  });

  // The deadline counts from begin, set before the clients are built, so building them is part of
  // the duration.
  const auto deadline = begin + std::chrono::seconds(aOptions.Duration);
  std::vector<std::unique_ptr<TSoakClient>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < aOptions.Clients; ++i)
    clients.push_back(std::make_unique<TSoakClient>(
        i, sandbox.Port(), sandbox.SharedFolder() + "/soak/client" + std::to_string(i), counters));
  // Each thread holds a reference to its own client; clients is not resized until all threads are
  // joined, so the references stay valid.
  for (auto& client : clients) threads.emplace_back([&client, deadline] { client->Run(deadline); });
  for (std::thread& thread : threads) thread.join();
  // The end RSS is taken right after the clients stop, before their connections are closed.
  const TProcStatus atEnd = ReadStatus(pid);
  for (auto& client : clients) client->Verify();
  clients.clear();  // closes their connections

  // Threads back to the idle count, allowing a few seconds.
  long threadsEnd = ReadStatus(pid).Threads;
  // Polls every 200 ms for up to 10 s until the thread count is at or below the baseline.
  for (auto until = Clock::now() + 10s; threadsEnd > idle.Threads && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    threadsEnd = ReadStatus(pid).Threads;
  }
  // The monitor is stopped only after this wait, so the peak covers it too.
  stop = true;
  monitor.join();

  // A second request on every idle connection, on the same socket.
  int idleLost = idleFailures;
  for (const int fd : idleFds) {
    std::string why;
    // Each idle socket has been silent since its first answer; a failure here means the service
    // closed it or stopped answering on it.
    if (!IdleRequest(fd, why)) {
      if (++idleLost <= 3) std::fprintf(stderr, "idle connection at the end: %s\n", why.c_str());
    }
    ::close(fd);
  }
  const bool serviceAlive = service.Running();

  const long rssWarm = rssAfterWarmup.load();
  // Growth from the warm sample to the end in percent: 100000 KiB warm and 108000 KiB at the end
  // give 8.0%; a zero warm sample gives 0.
  const double growth = rssWarm > 0 ? 100.0 * static_cast<double>(atEnd.RssKiB - rssWarm) / static_cast<double>(rssWarm)
                                    : 0;
  std::printf("\n%-26s %s\n", "what", "value");
  std::printf("%-26s %d (+%d idle kept-alive, %d held to the end)\n", "clients", aOptions.Clients, aOptions.Idle,
              aOptions.Idle - idleLost);
  std::printf("%-26s %d s\n", "duration", aOptions.Duration);
  std::printf("%-26s %llu\n", "calls", static_cast<unsigned long long>(counters.Calls.load()));
  std::printf("%-26s %.1f MB\n", "bytes (file data)", static_cast<double>(counters.Bytes.load()) / 1e6);
  std::printf("%-26s %llu (+%d idle connections lost)\n", "failures",
              static_cast<unsigned long long>(counters.Failures.load()), idleLost);
  std::printf("%-26s %ld / %ld (after %d s) / %ld KiB (%+.1f%%)\n", "RSS start/warm/end", idle.RssKiB, rssWarm, warmup,
              atEnd.RssKiB, growth);
  std::printf("%-26s %ld / %ld / %ld\n", "threads idle/peak/end", idle.Threads, peakThreads.load(), threadsEnd);
  {
    TMutexLock guard(counters.Lock);
    for (const std::string& message : counters.Messages) std::printf("  failure: %s\n", message.c_str());
  }

  // Any client failure or any lost idle connection fails the run, whatever the other figures show.
  if (counters.Failures != 0 || idleLost != 0) ok = false;
  // Shorter runs measure the warm-up itself (allocator pools, the first
  // sessions), not a leak.
  const bool rssChecked = aOptions.Duration >= 120;
  if (!rssChecked) std::printf("RSS growth not checked: the run is shorter than 2 minutes\n");
  if (rssChecked && growth >= 10.0) {
    std::printf("FAIL: RSS grew by %.1f%% after the warm-up\n", growth);
    ok = false;
  }
  if (threadsEnd > idle.Threads) {
    std::printf("FAIL: %ld threads at the end, %ld when idle\n", threadsEnd, idle.Threads);
    ok = false;
  }
  if (!serviceAlive) {
    std::printf("FAIL: the service ended\n");
    ok = false;
  }
  // The service is stopped before its error output is read, so the sanitizer search covers
  // everything it wrote.
  service.Kill();
  const std::string errors = service.ErrorOutput();
  if (hyfs::test::HasSanitizerReport(errors)) {
    std::printf("FAIL: sanitizer report:\n%s\n", errors.substr(0, 4000).c_str());
    ok = false;
  }
  std::printf("%s\n", ok ? "SOAK PASSED" : "SOAK FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace hyfs

// Exit 2 for bad arguments, 1 for a failed run or an exception, 0 when everything held.
int main(int argc, char** argv) {
  hyfs::TOptions options;
  if (!hyfs::ParseOptions(argc, argv, options)) return 2;
  try {
    return hyfs::Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
