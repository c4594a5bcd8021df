// LoadGen: the benchmarks' one load generator. It drives one HTTP server over
// C kept-alive connections, one thread and one blocking client each, for a
// warm-up and then for several measured runs of a fixed duration, and prints
// requests/s, MB/s (MB = 10^6 body bytes received) and the CPU the generator
// itself used, per run and as the median of the runs.
//
// Modes:
//   rpc    a sealed, compressed remote call to the module path in a logged-on
//          session (each connection logs on first), through the real client
//          module: every call is encoded and sealed afresh, and every answer
//          opened and decoded, as a real client pays. --function chooses it:
//          "fileexists" of the service's file --file (its path there; a real
//          call: the session's access check, a look at the file), or "logon"
//          with action "x" (the default: touches no file). The answer must be
//          True. The key is the channel key of the settings folder the service
//          uses, so run it with the service's HYFS_SHARED_FOLDER.
//   parts  the remote function "download" of the service's file --file in
//          parts of --part-size bytes (digest method --hash), walking the
//          file's --file-size bytes as range mode does, in a logged-on session
//          as rpc mode (after one "downloadstart"). Every answer is opened and
//          decoded; it must be a Record whose "data" holds the part's length,
//          as "partsize" says.
//   get    GET of one path; every answer must have the expected status.
//          With --tls, over TLS 1.3 with TLS_AES_256_GCM_SHA384 (OpenSSL, the
//          peer's certificate not checked), one kept-alive TLS connection per
//          thread as for plain HTTP: an HTTPS peer is then driven by the same
//          threads, the same blocking receives and the same wake-ups as the
//          service's sealed calls, and its server CPU carries the same cost of
//          waking them. Range mode takes --tls too.
//   range  GET of one path with "Range: bytes=a-b", walking a file of
//          --file-size bytes in parts of --part-size bytes; each connection
//          starts at its own part. Every answer must be 206 with the part's
//          length. With --decipher gcm, every body is deciphered
//          in place as the service's clients decipher theirs (AES-256-GCM
//          through OpenSSL, as the sealed "download" answers and "/DOWNLOADEX"
//          bodies), so a peer serving plain bytes costs its client the same
//          work as ours.
//   download  the service's HTTP file transfer: "/DOWNLOADEX" of the service's
//          file --file (its local path there) in parts of --part-size bytes,
//          walking the file's --file-size bytes as range mode does. Each
//          connection first logs on through the client module (as rpc mode,
//          key from HYFS_SHARED_FOLDER) and seals every request in that
//          session; every answer's stamp must open, and it must carry no
//          "exception", the part's length in "partsize" and the body, which
//          is opened with its "bodyiv" and "bodytag" as a real client must.
//
// The same program and settings drive our service and its peer, so the
// client's own cost is the same on both sides of a ratio. Any failed request
// ends the measurement: a figure that hides errors is worth nothing.
//
// The last line is machine-readable:
//   RESULT rps=<median requests/s> mbps=<median MB/s> client_cores=<median>
//          [server_cores=<median>]
// where client_cores is the CPU time LoadGen used per second of the run, and
// server_cores the same for --server-pid and its child processes (nginx's
// workers), read from /proc.
//
// Threads: main() owns the workers; each worker owns its client. Counters are
// per worker, written by it alone and read by main() while it runs.

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchLogon.h"
#include "base/AsciiText.h"
#include "base/Base64.h"
#include "base/Mutex.h"
#include "platform/PlatformMemory.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcClientModule.h"
#include "rpc/RtcHttpClient.h"
#include "settings/ServiceKeys.h"

namespace hyfs {
namespace {

using Clock = std::chrono::steady_clock;

enum class EMode { Rpc, Get, Range, Download, Parts };

struct TOptions {
  EMode Mode = EMode::Rpc;
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;
  std::string Path;  // default per mode
  int Connections = 1;
  double Warmup = 2;    // seconds
  double Duration = 5;  // seconds per run
  int Runs = 3;
  uint64_t FileSize = 0;
  uint64_t PartSize = 0;
  std::string File;                // download, parts, rpc fileexists: the file's path on the service's machine
  int HashMethod = 0;              // download, parts: digest method, 0 for none
  std::string Function = "logon";  // rpc: "logon" (action "x") or "fileexists"
  std::string Decipher;            // range: "" or "gcm"
  bool Tls = false;                // get, range: over TLS 1.3
  unsigned ExpectStatus = 200;
  pid_t ServerPid = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
};

[[noreturn]] void Usage(const std::string& aError) {
  if (!aError.empty()) std::fprintf(stderr, "LoadGen: %s\n", aError.c_str());
  std::fprintf(stderr,
               "usage: LoadGen --mode rpc|get|range|download|parts --port P [--host H] [--path /p]\n"
               "               [--connections C] [--warmup S] [--duration S] [--runs N]\n"
               "               [--file-size BYTES --part-size BYTES] [--expect-status N]\n"
               "               [--function logon|fileexists] [--file SERVICEPATH] [--hash METHOD]\n"
               "               [--decipher gcm] [--tls 1] [--header 'Name: value']... [--server-pid PID]\n"
               "rpc, download and parts modes read the channel key from the settings folder\n"
               "(HYFS_SHARED_FOLDER).\n");
  std::exit(2);
}

uint64_t ParseNumber(const std::string& aName, const std::string& aText) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(aText.c_str(), &end, 10);
  if (aText.empty() || *end != '\0' || errno != 0 || aText[0] == '-') Usage("bad number for " + aName + ": " + aText);
  return value;
}

double ParseSeconds(const std::string& aName, const std::string& aText) {
  char* end = nullptr;
  const double value = std::strtod(aText.c_str(), &end);
  if (aText.empty() || *end != '\0' || !(value >= 0) || value > 3600) Usage("bad seconds for " + aName + ": " + aText);
  return value;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") Usage("");
    if (i + 1 >= argc) Usage("missing value for " + name);
    const std::string value = argv[++i];
    if (name == "--mode") {
      if (value == "rpc") options.Mode = EMode::Rpc;
      else if (value == "get") options.Mode = EMode::Get;
      else if (value == "range") options.Mode = EMode::Range;
      else if (value == "download") options.Mode = EMode::Download;
      else if (value == "parts") options.Mode = EMode::Parts;
      else Usage("unknown mode " + value);
    } else if (name == "--host") {
      options.Host = value;
    } else if (name == "--port") {
      const uint64_t port = ParseNumber(name, value);
      if (port == 0 || port > 65535) Usage("bad port " + value);
      options.Port = static_cast<uint16_t>(port);
    } else if (name == "--path") {
      options.Path = value;
    } else if (name == "--connections") {
      const uint64_t count = ParseNumber(name, value);
      if (count == 0 || count > 4096) Usage("connections must be 1 to 4096");
      options.Connections = static_cast<int>(count);
    } else if (name == "--warmup") {
      options.Warmup = ParseSeconds(name, value);
    } else if (name == "--duration") {
      options.Duration = ParseSeconds(name, value);
      if (options.Duration <= 0) Usage("duration must be positive");
    } else if (name == "--runs") {
      const uint64_t runs = ParseNumber(name, value);
      if (runs == 0 || runs > 100) Usage("runs must be 1 to 100");
      options.Runs = static_cast<int>(runs);
    } else if (name == "--file-size") {
      options.FileSize = ParseNumber(name, value);
    } else if (name == "--part-size") {
      options.PartSize = ParseNumber(name, value);
    } else if (name == "--file") {
      options.File = value;
    } else if (name == "--function") {
      if (value != "logon" && value != "fileexists") Usage("--function is logon or fileexists");
      options.Function = value;
    } else if (name == "--hash") {
      const uint64_t method = ParseNumber(name, value);
      if (method > 255) Usage("hash method must be 0 to 255");
      options.HashMethod = static_cast<int>(method);
    } else if (name == "--decipher") {
      if (value != "gcm") Usage("--decipher is gcm");
      options.Decipher = value;
    } else if (name == "--tls") {
      if (value != "0" && value != "1") Usage("--tls is 0 or 1");
      options.Tls = value == "1";
    } else if (name == "--expect-status") {
      options.ExpectStatus = static_cast<unsigned>(ParseNumber(name, value));
    } else if (name == "--server-pid") {
      const uint64_t pid = ParseNumber(name, value);
      if (pid == 0 || pid > 0x7fffffff) Usage("bad process id " + value);
      options.ServerPid = static_cast<pid_t>(pid);
    } else if (name == "--header") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) Usage("a header is 'Name: value'");
      size_t start = colon + 1;
      while (start < value.size() && value[start] == ' ') ++start;
      options.Headers.emplace_back(value.substr(0, colon), value.substr(start));
    } else {
      Usage("unknown option " + name);
    }
  }
  if (options.Port == 0) Usage("--port is required");
  if (options.Path.empty()) {
    options.Path = options.Mode == EMode::Rpc || options.Mode == EMode::Parts ? TRtcClientModuleSettings().ModulePath
                   : options.Mode == EMode::Download                          ? "/DOWNLOADEX"
                                                                              : "/";
  }
  const bool parts = options.Mode == EMode::Range || options.Mode == EMode::Download || options.Mode == EMode::Parts;
  if (parts && (options.FileSize == 0 || options.PartSize == 0)) {
    Usage("range, download and parts modes need --file-size and --part-size");
  }
  if ((options.Mode == EMode::Download || options.Mode == EMode::Parts) && options.File.empty())
    Usage("download and parts modes need --file");
  if (options.Mode == EMode::Rpc && options.Function == "fileexists" && options.File.empty())
    Usage("--function fileexists needs --file");
  if (options.Tls && options.Mode != EMode::Get && options.Mode != EMode::Range)
    Usage("--tls is for get and range modes");
  return options;
}

// The HTTP client of one connection of the plain workloads.
TRtcHttpClientSettings HttpClientSettings(const TOptions& aOptions) {
  TRtcHttpClientSettings settings;
  settings.Host = aOptions.Host;
  settings.Port = aOptions.Port;
  settings.ConnectTimeout = std::chrono::seconds(10);
  settings.SocketTimeout = std::chrono::seconds(30);
  return settings;
}

// One connection's work: Step() makes one request, checks its answer and
// answers the body bytes received; it throws on any failure.
class IWorkload {
 public:
  virtual ~IWorkload() = default;
  virtual uint64_t Step() = 0;
};

// The client module's settings for the load, calling the module at aModulePath.
TRtcClientModuleSettings RpcClientSettings(const TOptions& aOptions, const std::string& aKey,
                                           const std::string& aModulePath) {
  TRtcClientModuleSettings settings;
  settings.Host = aOptions.Host;
  settings.Port = aOptions.Port;
  settings.ModulePath = aModulePath;
  settings.SecureKey = aKey;
  settings.Compress = true;
  settings.ConnectTimeout = std::chrono::seconds(10);
  settings.SocketTimeout = std::chrono::seconds(30);
  return settings;
}

// Logs aClient on with the empty password (the benchmarks' services store
// none); throws when that fails.
// The first part a connection asks for, so that the connections spread over
// the file.
uint64_t FirstPart(const TOptions& aOptions, int aIndex, uint64_t aParts) {
  return static_cast<uint64_t>(aIndex) * aParts / static_cast<uint64_t>(aOptions.Connections);
}

class TRpcWorkload final : public IWorkload {
 public:
  // Each connection logs on once, so that its calls run in a session as a
  // client's do (calls without one are few and their nonces are remembered
  // for 300 s, a bounded number at once). The measured call is "fileexists"
  // of one file (the session's access check and a look at the file), or a
  // logoff in that session ("logon" with action "x": it keeps the session,
  // reads no settings and asks no one).
  TRpcWorkload(const TOptions& aOptions, const std::string& aKey)
      : FClient(RpcClientSettings(aOptions, aKey, aOptions.Path)), FCall(aOptions.Function) {
    BenchLogOn(FClient);
    if (aOptions.Function == "fileexists") {
      FCall.Field("filename").SetText(EncodeFileName(aOptions.File));
    } else {
      FCall.Field("username").SetText("");
      FCall.Field("password").SetText("");
      FCall.Field("action").SetText("x");
    }
  }

  uint64_t Step() override {
    const TRtcValue result = FClient.Call(FCall);
    if (result.Type() != TRtcValueType::rtc_Boolean || !result.asBoolean()) {
      const std::string what = result.Type() == TRtcValueType::rtc_Boolean ? "False"
                               : result.Type() == TRtcValueType::rtc_Exception
                                   ? std::string("an exception: ") + result.asException()
                                   : result.TypeName();
      throw std::runtime_error(FCall.FunctionName() + " answered " + what);
    }
    return 0;
  }

 private:
  TRtcClientModule FClient;
  TRtcFunctionInfo FCall;
};

// The remote function "download" in parts, in a logged-on session, as a
// client downloads a file: "downloadstart" once, then part after part.
class TPartsWorkload final : public IWorkload {
 public:
  TPartsWorkload(const TOptions& aOptions, int aIndex, const std::string& aKey)
      : FOptions(aOptions), FClient(RpcClientSettings(aOptions, aKey, aOptions.Path)) {
    BenchLogOn(FClient);
    FName = EncodeFileName(aOptions.File);
    TRtcFunctionInfo start("downloadstart");
    start.Field("filename").SetText(FName);
    const TRtcValue started = FClient.Call(start);
    if (started.Type() == TRtcValueType::rtc_Exception)
      throw std::runtime_error("downloadstart failed: " + started.asException());
    FParts = (aOptions.FileSize + aOptions.PartSize - 1) / aOptions.PartSize;
    FNextPart = FirstPart(aOptions, aIndex, FParts);
  }

  uint64_t Step() override {
    const uint64_t first = FNextPart * FOptions.PartSize;
    const uint64_t expected = std::min(first + FOptions.PartSize, FOptions.FileSize) - first;
    TRtcFunctionInfo call("download");
    call.Field("filename").SetText(FName);
    call.Field("part").SetLargeInt(static_cast<int64_t>(FNextPart + 1));
    call.Field("size").SetLargeInt(static_cast<int64_t>(FOptions.PartSize));
    call.Field("hash").SetInteger(FOptions.HashMethod);
    FNextPart = (FNextPart + 1) % FParts;
    TRtcValue reply = FClient.Call(call);
    if (reply.Type() != TRtcValueType::rtc_Record) {
      throw std::runtime_error("download answered " + std::string(reply.TypeName()) + " " +
                               (reply.Type() == TRtcValueType::rtc_Exception ? reply.asException() : ""));
    }
    // The bytes themselves, as a client keeps them, not a copy.
    const RtcByteArray bytes = reply.asRecord().Field("data").TakeByteArray();
    const int64_t partSize = reply.asRecord().Value("partsize").asLargeInt();
    if (bytes.size() != expected || partSize != static_cast<int64_t>(expected)) {
      throw std::runtime_error("download answered " + std::to_string(bytes.size()) + " bytes, \"partsize\" " +
                               std::to_string(partSize) + ", expected " + std::to_string(expected));
    }
    return bytes.size();
  }

 private:
  const TOptions& FOptions;
  TRtcClientModule FClient;
  std::string FName;
  uint64_t FParts = 0;
  uint64_t FNextPart = 0;
};

// A kept-alive HTTPS connection, blocking, for one worker thread: TLS 1.3
// with TLS_AES_256_GCM_SHA384 through OpenSSL. The peer's certificate is not
// checked (the peer is the benchmark's own server on this machine). Answers
// are read by their Content-Length, the body straight into the response.
class TTlsHttpClient {
 public:
  TTlsHttpClient(const std::string& aHost, uint16_t aPort)
      : FHostHeader(aHost + ":" + std::to_string(aPort)), FContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    if (!FContext) Fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(FContext.get(), TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(FContext.get(), "TLS_AES_256_GCM_SHA384") != 1) Fail("cannot choose the cipher");
    SSL_CTX_set_verify(FContext.get(), SSL_VERIFY_NONE, nullptr);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(aHost.c_str(), std::to_string(aPort).c_str(), &hints, &found) != 0 || found == nullptr)
      throw std::runtime_error("cannot resolve " + aHost);
    FSocket = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = FSocket >= 0 && ::connect(FSocket, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) throw std::runtime_error("cannot connect to " + FHostHeader + ": " + std::strerror(errno));
    const int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FSsl.reset(SSL_new(FContext.get()));
    if (!FSsl || SSL_set_fd(FSsl.get(), FSocket) != 1 || SSL_connect(FSsl.get()) != 1) Fail("the TLS handshake failed");
  }
  ~TTlsHttpClient() {
    FSsl.reset();
    if (FSocket >= 0) ::close(FSocket);
  }
  TTlsHttpClient(const TTlsHttpClient&) = delete;
  TTlsHttpClient& operator=(const TTlsHttpClient&) = delete;

  void Send(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
    FOut.assign(aRequest.Method).append(" ").append(aRequest.Target).append(" HTTP/1.1\r\nHost: ").append(FHostHeader);
    for (size_t i = 0; i < aRequest.Headers.Count(); ++i) {
      const auto& [name, value] = aRequest.Headers[i];
      FOut.append("\r\n").append(name).append(": ").append(value);
    }
    FOut.append("\r\n\r\n");
    if (SSL_write(FSsl.get(), FOut.data(), static_cast<int>(FOut.size())) != static_cast<int>(FOut.size()))
      Fail("cannot send the request");

    size_t headEnd;
    while ((headEnd = FIn.find("\r\n\r\n")) == std::string::npos) {
      if (FIn.size() > 65536) throw std::runtime_error("an answer head of more than 64 KiB");
      const size_t had = FIn.size();
      FIn.resize(had + 16384);
      FIn.resize(had + Read(FIn.data() + had, 16384));
    }
    if (FIn.compare(0, 9, "HTTP/1.1 ") != 0) throw std::runtime_error("not an HTTP/1.1 answer");
    aResponse.Status = static_cast<unsigned>(std::strtoul(FIn.c_str() + 9, nullptr, 10));
    const uint64_t length = ContentLength(std::string_view(FIn).substr(0, headEnd));
    const size_t bodyStart = headEnd + 4;
    const size_t have = std::min<size_t>(FIn.size() - bodyStart, length);
    aResponse.Body.resize(length);
    std::memcpy(aResponse.Body.data(), FIn.data() + bodyStart, have);
    FIn.erase(0, bodyStart + have);
    for (size_t at = have; at < length;) at += Read(aResponse.Body.data() + at, length - at);
  }

 private:
  [[noreturn]] static void Fail(const std::string& aWhat) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    throw std::runtime_error(aWhat + " (" + detail + ")");
  }

  size_t Read(void* aInto, size_t aSize) {
    const int got = SSL_read(FSsl.get(), aInto, static_cast<int>(std::min<size_t>(aSize, 1u << 30)));
    if (got <= 0) Fail("the connection ended");
    return static_cast<size_t>(got);
  }

  static uint64_t ContentLength(std::string_view aHead) {
    static constexpr std::string_view kName = "content-length:";
    for (size_t at = aHead.find("\r\n"); at != std::string_view::npos; at = aHead.find("\r\n", at + 2)) {
      if (SameTextAscii(aHead.substr(at + 2, kName.size()), kName))
        return std::strtoull(aHead.data() + at + 2 + kName.size(), nullptr, 10);
    }
    throw std::runtime_error("an answer without Content-Length");
  }

  const std::string FHostHeader;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> FContext;
  std::unique_ptr<SSL, void (*)(SSL*)> FSsl{nullptr, SSL_free};
  int FSocket = -1;
  std::string FOut;
  std::string FIn;  // received, not yet taken
};

class THttpWorkload final : public IWorkload {
 public:
  THttpWorkload(const TOptions& aOptions, int aIndex) : FOptions(aOptions) {
    if (aOptions.Tls) {
      FTlsClient = std::make_unique<TTlsHttpClient>(aOptions.Host, aOptions.Port);
    } else {
      FClient = std::make_unique<TRtcHttpClient>(HttpClientSettings(aOptions));
    }
    FRequest.Method = "GET";
    FRequest.Target = aOptions.Path;
    for (const auto& [name, value] : aOptions.Headers) FRequest.Headers.Add(name, value);
    if (aOptions.Mode == EMode::Range) {
      FParts = (aOptions.FileSize + aOptions.PartSize - 1) / aOptions.PartSize;
      FNextPart = FirstPart(aOptions, aIndex, FParts);
    }
  }

  uint64_t Step() override {
    uint64_t expected = 0;
    const bool range = FOptions.Mode == EMode::Range;
    if (range) {
      const uint64_t first = FNextPart * FOptions.PartSize;
      const uint64_t last = std::min(first + FOptions.PartSize, FOptions.FileSize) - 1;
      expected = last - first + 1;
      FRequest.Headers.Set("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
      FNextPart = (FNextPart + 1) % FParts;
    }
    TRtcHttpResponse& response = FResponse;
    if (FTlsClient) {
      FTlsClient->Send(FRequest, response);
    } else {
      FClient->Send(FRequest, response);
    }
    const unsigned wanted = range ? 206 : FOptions.ExpectStatus;
    if (response.Status != wanted) {
      throw std::runtime_error("GET " + FOptions.Path + " answered " + std::to_string(response.Status) + ", expected " +
                               std::to_string(wanted));
    }
    if (range && response.Body.size() != expected) {
      throw std::runtime_error("a range answer of " + std::to_string(response.Body.size()) + " bytes, expected " +
                               std::to_string(expected));
    }
    if (FOptions.Decipher == "gcm") DecipherGcm(response.Body);
    return response.Body.size();
  }

 private:
  // Deciphers and authenticates aBody in place as the sealed channel opens a
  // body (AES-256-GCM, a 12-byte nonce, the tag checked at the end). The
  // peer's bytes carry no tag, so the check fails, after the same work.
  void DecipherGcm(RtcByteArray& aBody) {
    static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t kNonce[12] = {1, 2, 3};
    if (EVP_DecryptInit_ex(FGcm.get(), EVP_aes_256_gcm(), nullptr, kKey, kNonce) != 1)
      throw std::runtime_error("cannot start AES-256-GCM");
    int length = 0;
    for (size_t at = 0; at < aBody.size();) {
      const int piece = static_cast<int>(std::min<size_t>(aBody.size() - at, 1u << 30));
      if (EVP_DecryptUpdate(FGcm.get(), aBody.data() + at, &length, aBody.data() + at, piece) != 1)
        throw std::runtime_error("AES-256-GCM failed");
      at += static_cast<size_t>(piece);
    }
    uint8_t tag[16] = {};
    EVP_CIPHER_CTX_ctrl(FGcm.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
    uint8_t last[16];
    (void)EVP_DecryptFinal_ex(FGcm.get(), last, &length);
  }

  const TOptions& FOptions;
  std::unique_ptr<TRtcHttpClient> FClient;     // plain HTTP
  std::unique_ptr<TTlsHttpClient> FTlsClient;  // --tls
  TRtcHttpResponse FResponse;  // reused, and its body's memory with it
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> FGcm{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  TRtcHttpRequest FRequest;  // reused: only the Range header changes
  uint64_t FParts = 0;
  uint64_t FNextPart = 0;
};

// "/DOWNLOADEX" over a kept-alive connection of its own, under a session
// logged on through the client module on another connection (the session is
// the service's, not the connection's).
class TDownloadWorkload final : public IWorkload {
 public:
  TDownloadWorkload(const TOptions& aOptions, int aIndex, const std::string& aKey)
      : FOptions(aOptions), FClient(RpcClientSettings(aOptions, aKey, TRtcClientModuleSettings().ModulePath)) {
    BenchLogOn(FClient);

    FRequest.Method = "GET";
    FRequest.Target = aOptions.Path;
    FRequest.Headers.Set("filename", Base64Encode(EncodeFileName(aOptions.File)));
    FRequest.Headers.Set("size", std::to_string(aOptions.PartSize));
    FRequest.Headers.Set("hash", std::to_string(aOptions.HashMethod));
    FRequest.Headers.Set("ntfssectype", "0");
    for (const auto& [name, value] : aOptions.Headers) FRequest.Headers.Add(name, value);
    FParts = (aOptions.FileSize + aOptions.PartSize - 1) / aOptions.PartSize;
    FNextPart = FirstPart(aOptions, aIndex, FParts);
  }

  uint64_t Step() override {
    const uint64_t first = FNextPart * FOptions.PartSize;
    const uint64_t expected = std::min(first + FOptions.PartSize, FOptions.FileSize) - first;
    FRequest.Headers.Set("part", std::to_string(FNextPart + 1));
    FNextPart = (FNextPart + 1) % FParts;
    // Sealed in the session like any client's; the answer checked and its
    // body deciphered.
    TRtcHttpResponse response = FClient.SendSealed(FRequest, kHttpTransferRequestFields, kHttpTransferAnswerFields);
    if (response.Headers.Has("exception"))
      throw std::runtime_error("/DOWNLOADEX failed: " + Base64Decode(response.Headers.Get("exception")));
    if (response.Status != 200 || response.Body.size() != expected ||
        response.Headers.Get("partsize") != std::to_string(expected)) {
      throw std::runtime_error("/DOWNLOADEX answered " + std::to_string(response.Status) + " with " +
                               std::to_string(response.Body.size()) + " bytes, partsize \"" +
                               response.Headers.Get("partsize") + "\", expected " + std::to_string(expected));
    }
    return response.Body.size();
  }

 private:
  const TOptions& FOptions;
  TRtcClientModule FClient;
  TRtcHttpRequest FRequest;  // reused: only "part" changes
  uint64_t FParts = 0;
  uint64_t FNextPart = 0;
};

// Written by one worker, read by main(); own cache line each so that the
// workers do not slow one another down.
struct alignas(64) TCounter {
  std::atomic<uint64_t> Requests{0};
  std::atomic<uint64_t> Bytes{0};
};

struct TSnapshot {
  Clock::time_point Time;
  uint64_t Requests = 0;
  uint64_t Bytes = 0;
  double CpuSeconds = 0;        // this process, user + system
  double ServerCpuSeconds = 0;  // --server-pid and its children
};

struct TRunFigures {
  double RequestsPerSecond = 0;
  double MBPerSecond = 0;
  double ClientCores = 0;
  double ServerCores = 0;
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Fields of /proc/<pid>/stat after the command name: state is field 3,
// ppid 4, utime 14, stime 15 (man 5 proc).
bool ReadStat(const std::string& aPid, pid_t& aParent, double& aCpuSeconds) {
  std::ifstream in("/proc/" + aPid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const size_t end = std::min(text.find(' ', at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return false;
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  aParent = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  aCpuSeconds = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / kTicks;
  return true;
}

// CPU seconds of aPid and its direct children (nginx's workers run as
// children of its master), or 0 when aPid is 0.
double ServerCpuSeconds(pid_t aPid) {
  if (aPid == 0) return 0;
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t parent = 0;
    double seconds = 0;
    const bool self = std::strtol(entry->d_name, nullptr, 10) == aPid;
    if (ReadStat(entry->d_name, parent, seconds) && (self || parent == aPid)) total += seconds;
  }
  ::closedir(proc);
  return total;
}

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  const size_t n = aValues.size();
  return n % 2 == 1 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
}

class TLoad {
 public:
  explicit TLoad(const TOptions& aOptions) : FOptions(aOptions), FCounters(aOptions.Connections) {}

  int Run() {
    std::string key;
    if (FOptions.Mode == EMode::Rpc || FOptions.Mode == EMode::Download || FOptions.Mode == EMode::Parts)
      key = ReadServiceKeys().TransferKey;

    std::vector<std::thread> workers;
    workers.reserve(FOptions.Connections);
    for (int i = 0; i < FOptions.Connections; ++i) {
      workers.emplace_back([this, i, &key] { Work(i, key); });
    }

    const char* modes[] = {"rpc", "get", "range", "download", "parts"};
    std::printf("LoadGen: %s %s:%u%s, %d connections, %d runs of %g s after %g s warm-up\n",
                modes[static_cast<int>(FOptions.Mode)], FOptions.Host.c_str(), FOptions.Port, FOptions.Path.c_str(),
                FOptions.Connections, FOptions.Runs, FOptions.Duration, FOptions.Warmup);
    std::fflush(stdout);

    std::vector<TRunFigures> runs;
    if (Sleep(FOptions.Warmup)) {
      for (int run = 1; run <= FOptions.Runs; ++run) {
        const TSnapshot before = Take();
        if (!Sleep(FOptions.Duration)) break;
        const TSnapshot after = Take();
        runs.push_back(Figures(before, after));
        const TRunFigures& f = runs.back();
        std::printf("run %d: %.0f requests/s, %.2f MB/s, client CPU %.2f cores", run, f.RequestsPerSecond,
                    f.MBPerSecond, f.ClientCores);
        if (FOptions.ServerPid != 0) std::printf(", server CPU %.2f cores", f.ServerCores);
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    FStop = true;
    for (auto& worker : workers) worker.join();

    if (FFailed) {
      TMutexLock lock(FErrorLock);
      std::fprintf(stderr, "LoadGen: a request failed: %s\n", FFirstError.c_str());
      return 1;
    }
    std::vector<double> rps, mbps, cores, server;
    for (const auto& f : runs) {
      rps.push_back(f.RequestsPerSecond);
      mbps.push_back(f.MBPerSecond);
      cores.push_back(f.ClientCores);
      server.push_back(f.ServerCores);
    }
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::printf("median: %.0f requests/s, %.2f MB/s, client CPU %.2f cores", Median(rps), Median(mbps), Median(cores));
    if (FOptions.ServerPid != 0) std::printf(", server CPU %.2f cores", Median(server));
    std::printf(" (of %u)\n", cpus);
    std::printf("RESULT rps=%.1f mbps=%.3f client_cores=%.2f", Median(rps), Median(mbps), Median(cores));
    if (FOptions.ServerPid != 0) std::printf(" server_cores=%.2f", Median(server));
    std::printf("\n");
    return 0;
  }

 private:
  void Work(int aIndex, const std::string& aKey) {
    TCounter& counter = FCounters[aIndex];
    try {
      std::unique_ptr<IWorkload> workload;
      if (FOptions.Mode == EMode::Rpc) {
        workload = std::make_unique<TRpcWorkload>(FOptions, aKey);
      } else if (FOptions.Mode == EMode::Download) {
        workload = std::make_unique<TDownloadWorkload>(FOptions, aIndex, aKey);
      } else if (FOptions.Mode == EMode::Parts) {
        workload = std::make_unique<TPartsWorkload>(FOptions, aIndex, aKey);
      } else {
        workload = std::make_unique<THttpWorkload>(FOptions, aIndex);
      }
      while (!FStop.load(std::memory_order_relaxed)) {
        const uint64_t bytes = workload->Step();
        counter.Requests.store(counter.Requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        counter.Bytes.store(counter.Bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
      }
    } catch (const std::exception& e) {
      TMutexLock lock(FErrorLock);
      if (!FFailed) FFirstError = e.what();
      FFailed = true;
      FStop = true;
    }
  }

  // Sleeps aSeconds, or less when a worker failed; false then.
  bool Sleep(double aSeconds) {
    const auto end = Clock::now() +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(aSeconds));
    while (!FFailed.load()) {
      const auto now = Clock::now();
      if (now >= end) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    return false;
  }

  TSnapshot Take() const {
    TSnapshot snapshot;
    snapshot.Time = Clock::now();
    for (const auto& counter : FCounters) {
      snapshot.Requests += counter.Requests.load(std::memory_order_relaxed);
      snapshot.Bytes += counter.Bytes.load(std::memory_order_relaxed);
    }
    snapshot.CpuSeconds = CpuSeconds();
    snapshot.ServerCpuSeconds = ServerCpuSeconds(FOptions.ServerPid);
    return snapshot;
  }

  static TRunFigures Figures(const TSnapshot& aBefore, const TSnapshot& aAfter) {
    const double seconds = std::chrono::duration<double>(aAfter.Time - aBefore.Time).count();
    TRunFigures figures;
    figures.RequestsPerSecond = static_cast<double>(aAfter.Requests - aBefore.Requests) / seconds;
    figures.MBPerSecond = static_cast<double>(aAfter.Bytes - aBefore.Bytes) / seconds / 1e6;
    figures.ClientCores = (aAfter.CpuSeconds - aBefore.CpuSeconds) / seconds;
    figures.ServerCores = (aAfter.ServerCpuSeconds - aBefore.ServerCpuSeconds) / seconds;
    return figures;
  }

  const TOptions& FOptions;
  std::vector<TCounter> FCounters;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FFailed{false};
  TMutex FErrorLock;
  std::string FFirstError GUARDED_BY(FErrorLock);
};

}  // namespace
}  // namespace hyfs

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Large bodies from the allocator's heaps, as the service has them.
  hyfs::PlatformTuneAllocator();
  const hyfs::TOptions options = hyfs::ParseOptions(argc, argv);
  try {
    hyfs::TLoad load(options);
    return load.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LoadGen: %s\n", e.what());
    return 1;
  }
}
