// Feeds arbitrary request headers and bodies to the HTTP file transfer
// ("/DOWNLOADEX" and "/UPLOADEX"), whose file operations are a fake here.
//
// Input: a flags byte (bits 0-1 pick the path; bit 2 gives the module a
// secure key; with it, bit 3 leaves the request unsealed, else it is sealed
// here in a logged-on session as a client would), then header lines
// "name: value" up to an empty line, then the body. The handler must answer
// every request without anything escaping; an answer that reports an error
// ("exception") has no body and no "bodyiv"; with a key, an answer to a
// sealed request is sealed to it and its body opens to the part's bytes; an
// upload that reaches the operations hands them the plaintext of the body,
// and an unsealed request never reaches them. The fake's download answer
// carries dates taken from the request's "part", so the date format meets
// any double.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/Base64.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"
#include "rpc/RtcServerModule.h"
#include "service/operations/HYFSFunctions.h"
#include "service/servers/AppServer_Transfers.h"

namespace hyfs {
namespace {

// Aborting makes the fuzzer record the current input as a crash.
void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// The keyed module's secure key. The same text is used to seal requests and to open answers.
constexpr char kKey[] = "fuzz secure key";
// The part data that Download answers with. It includes a 0 byte and a 0xFF byte, and every answer
// body is compared with it.
const RtcByteArray kPartData = {'p', 'a', 'r', 't', 0, 0xFF};

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-parameter"
// Answers every operation with null, and the two the transfer uses with
// what a real module would give back.
class TFakeFunctions : public IHYFSSrvFunctions {
 public:
  void Download(const std::string& aFilename, int64_t aPartNum, int64_t aPartSize, EHashMethod aHashMethod,
                EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser, int32_t aNTFSSecType,
                bool aUseArrayAsOutput, TRtcValue& aResult) override {
    TRtcRecord& record = aResult.NewRecord();
    // File size, session user and file name are echoed back, so the answer's encoding meets sizes
    // and text chosen by the input.
    record.Field("filesize").SetLargeInt(aPartSize);
    record.Field("partsize").SetLargeInt(static_cast<int64_t>(kPartData.size()));
    // C++ remainder keeps the sign, so "remaining" ranges from -3 to 1. Negative part numbers give
    // the lowest values.
    record.Field("remaining").SetLargeInt(aPartNum % 3 - 1);
    record.Field("attrs").SetLargeInt(aPartNum);
    record.Field("ntfssecurity").SetString(aFilename);
    double date;
    static_assert(sizeof(date) == sizeof(aPartNum));
    // Copies the part number's bits into a double, so any bit pattern, including NaN, infinities
    // and subnormals, reaches the date fields.
    std::memcpy(&date, &aPartNum, sizeof(date));
    for (const char* field : {"mod", "create", "access"}) record.Field(field).SetDateTime(date);
    record.Field("fileMD5hash").SetString("");
    record.Field("hasherrmsg").SetString(aSessionUser);
    // Only even part sizes carry data. Odd ones answer with an empty byte array, so answers both
    // with and without a body occur.
    record.Field("data").SetByteArray(aPartSize % 2 == 0 ? kPartData : RtcByteArray());
  }
  void UploadPart(const std::string& aFilename, const RtcByteArray& aData, int64_t aPos, const std::string& aHash,
                  EHashMethod aHashMethod, TRtcValue& aResult) override {
    // Keeps the last upload's bytes and counts calls, for the checks after the request.
    Uploaded = aData;
    Uploads++;
    // A negative position answers with an exception, which drives the handler's error path.
    if (aPos < 0) aResult.SetException("negative position");
  }
  // The operations from here on each answer an empty value.
  void List(const std::string& aPath, int32_t aNTFSSecType, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void ListEx(const std::string& aPath, int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
              const std::string& aSessionUser, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void Delete(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void MakeDir(const std::string& aPath, double aMod, double aCreate, double aAccess, int64_t aAttrs,
               const std::string& aNTFSSecurity, int32_t aNTFSSecType, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void RmDir(const std::string& aPath, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void MoveDir(const std::string& aOldPath, const std::string& aNewPath, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void DirExists(const std::string& aPath, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void FileExists(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void Rename(const std::string& aOldFilename, const std::string& aNewFilename, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void GetAttrs(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void GetNTFSSecurity(const std::string& aFilenameOrPath, int32_t aNTFSSecType, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void GetDirAttrs(const std::string& aPath, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void SetAttrs(const std::string& aFilename, int64_t aAttrs, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity, int32_t aNTFSSecType,
                       TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void SetDirAttrs(const std::string& aPath, int64_t aAttrs, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void GetDates(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void GetDirDates(const std::string& aPath, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void SetDates(const std::string& aFilename, double aMod, double aCreate, double aAccess,
                TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void SetDirDates(const std::string& aPath, double aMod, double aCreate, double aAccess, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                     int32_t aNTFSSecType, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void DownloadDeltaFinish(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                   const std::string& aModifiedHashValue, const std::string& aSessionUser,
                   EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                            const std::string& aModifiedHashValue, const std::string& aSessionUser,
                            EShadowCopyMode aShadowCopyMode, int64_t aMaxPatchFileSize, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename, const std::string& aNTFSSecurity,
                    int64_t aAttrs, double aModDateTime, double aCreateDateTime, double aAccessDateTime,
                    int32_t aNTFSSecType, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void UploadAbort(const std::string& aFilename, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void CommonDirs(ECommonDirectories aDir, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void EvalVariable(const std::string& aVariable, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void FSDetails(TRtcValue& aResult) override { aResult = TRtcValue(); }
  void Hash(const std::string& aFilename, EHashMethod aHashMethod, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, int64_t aFilesize,
                 TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void GetSettings(TRtcValue& aResult) override { aResult = TRtcValue(); }
  void SetSettings(const std::string& aHYMSaddress, const std::string& aPassword, bool aResetPasswordToBlank,
                   int32_t aHYMSport, int32_t aHYFSport, int64_t aCacheSize, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void GetShadowCopyState(const std::string& aSessionUser, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void GetVersionInfo(int32_t aTCPServerPort, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void QueryDelta(const std::string& aFilename, bool aAbort, TRtcValue& aResult) override { aResult = TRtcValue(); }
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                        TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void RequestRansomDetectState(TRtcValue& aResult) override { aResult = TRtcValue(); }
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash, const RtcByteArray& aData,
                           TRtcValue& aResult) override {
    aResult = TRtcValue();
  }
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, TRtcValue& aResult) override {
    aResult = TRtcValue();
  }

  RtcByteArray Uploaded;
  int Uploads = 0;
};
#pragma clang diagnostic pop

// Indexed by the low two bits of the flags byte. The two transfer paths appear in upper, lower and
// mixed letter case.
const char* const kPaths[] = {"/DOWNLOADEX", "/uploadex", "/DownloadExV2", "/UPLOADEX"};

// A number as FormatGeneralFloat writes it reads back within its 15 digits.
void CheckGeneralFloat(double aValue) {
  // The value is formatted before the finiteness check, so non-finite values still go through
  // FormatGeneralFloat.
  const std::string text = FormatGeneralFloat(aValue);
  if (!std::isfinite(aValue)) return;
  const double back = std::strtod(text.c_str(), nullptr);
  // The tolerance is a relative 1e-14 plus 1e-323 for values near zero. For 1.0, the text must
  // read back within 1e-14.
  Check(std::fabs(back - aValue) <= std::fabs(aValue) * 1e-14 + 1e-323);
}

}  // namespace
}  // namespace hyfs

namespace hyfs {
namespace {

// A module with a session logged on as "fuzz", made once: modules start a
// sweep thread, and a fuzzer runs millions of inputs.
struct TFuzzModule {
  explicit TFuzzModule(bool aKeyed) {
    // The login stores the user "fuzz" in the session and keeps it, so later requests can name
    // that session.
    group.RegisterFunction("login", [](TRtcConnection& s, const TRtcFunctionInfo&, TRtcValue& r) {
      s.Session()->SetString("user", "fuzz");
      s.KeepSession();
      r.SetBoolean(true);
    });
    TRtcServerModuleSettings settings;
    // Only the keyed module gets a secure key; the plain module has none.
    if (aKeyed) settings.SecureKey = kKey;
    module = std::make_unique<TRtcServerModule>(settings, group);
    TRtcValue call;
    call.NewFunction("login");
    const RtcByteArray payload = EncodePayload(call, false);
    TRtcHttpRequest request;
    request.Method = "POST";
    request.Target = request.Path = "/TEST";
    // The same nonce that seals the login's stamp is passed to RtcBodyAad for the body and to
    // RtcResponseAad for opening the answer.
    TRtcNonce nonce{};
    if (aKeyed) {
      request.Headers.Set("Content-Type", kRtcSealedMediaType);
      TRtcStamp stamp;
      // The stamp's time comes from the module's own replay guard clock.
      stamp.Time = module->ReplayGuard().Now();
      request.Headers.Set("seal", RtcSealStamp(*module->Key(), RtcRequestAad("/TEST"), stamp, nonce));
      request.Body = RtcSeal(*module->Key(), RtcBodyAad(nonce), payload.data(), payload.size());
    } else {
      request.Headers.Set("Content-Type", kRtcPlainMediaType);
      request.Body = payload;
    }
    TRtcHttpResponse response;
    module->HandleRequest(request, response);
    if (aKeyed) {
      TRtcNonce answerNonce;
      // In the keyed case the session id is read from the opened answer stamp; in the plain case
      // it comes from the "sid" header.
      sid = RtcOpenStamp(*module->Key(), RtcResponseAad("/TEST", nonce), response.Headers.Get("seal"), answerNonce)
                .SessionID;
    } else {
      sid = response.Headers.Get("sid");
    }
    // Every later input relies on this session, so a login without a session id aborts at once.
    Check(!sid.empty());
  }
  TRtcFunctionGroup group;
  std::unique_ptr<TRtcServerModule> module;
  std::string sid;
  uint64_t sequence = 0;
};

TFuzzModule& FuzzModule(bool aKeyed) {
  // Both statics are initialised on the first call, whichever flag it has, and each only once for
  // the whole run.
  static TFuzzModule keyed(true);
  static TFuzzModule plain(false);
  return aKeyed ? keyed : plain;
}

}  // namespace
}  // namespace hyfs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace hyfs;
  // An empty input has no flags byte, so it is skipped.
  if (aSize == 0) return 0;
  const uint8_t flags = aData[0];
  std::string_view rest(reinterpret_cast<const char*>(aData + 1), aSize - 1);

  TRtcHttpRequest request;
  request.Method = "POST";
  request.Path = request.Target = kPaths[flags & 3];
  // Header lines run up to each "\n". The first empty line ends them, and the rest is the body.
  // Example: "part: 7\n\nXY" gives the header part = "7" and the body "XY".
  for (;;) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // When no "\n" is left, the whole rest is taken as the last line, so the next pass sees an
    // empty line and stops.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A line without a colon becomes a header whose name is the whole line and whose value is
    // empty. Only one leading space is dropped from a value.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.Headers.Add(line.substr(0, colon), value);
  }
  request.Body.assign(rest.begin(), rest.end());
  // The body is copied before sealing encrypts it in place, so an upload can be compared with the
  // plaintext.
  const RtcByteArray plainBody = request.Body;

  const bool keyed = (flags & 4) != 0;
  // A request is sealed only with a key and with bit 3 clear. A keyed request with bit 3 set goes
  // out unsealed.
  const bool sealed = keyed && (flags & 8) == 0;
  TFuzzModule& fuzz = FuzzModule(keyed);
  TRtcServerModule& module = *fuzz.module;
  TRtcNonce stampNonce{};
  if (!keyed) {
    // The plain module identifies the session through the "sid" header returned at login.
    request.Headers.Set("sid", fuzz.sid);
  } else if (sealed) {
    TRtcStamp stamp;
    stamp.Time = module.ReplayGuard().Now();
    // The sequence rises with every input, so no two stamps repeat one.
    stamp.Sequence = ++fuzz.sequence;
    stamp.SessionID = fuzz.sid;
    try {
      // The stamp covers the path and the header fields that kHttpTransferRequestFields picks from
      // the request.
      request.Headers.Set(
          "seal", RtcSealStamp(*module.Key(),
                               RtcRequestAad(request.Path, RtcPickFields(request.Headers, kHttpTransferRequestFields)),
                               stamp, stampNonce));
    } catch (const ERtcSealError&) {
      return 0;  // a NUL in a sealed header: no client can send it sealed
    }
    // bodyiv and bodytag are set after the stamp is made, so the stamp does not cover them.
    if (!request.Body.empty()) {
      const TRtcNonce bodyNonce = RtcNewNonce();
      // The body's associated data is bound to the stamp's nonce.
      const TRtcTag tag = RtcEncryptBytes(request.Body, *module.Key(), RtcBodyAad(stampNonce), bodyNonce);
      request.Headers.Set("bodyiv", RtcHexText(bodyNonce.data(), bodyNonce.size()));
      request.Headers.Set("bodytag", RtcHexText(tag.data(), tag.size()));
    }
  }

  auto functions = std::make_shared<TFakeFunctions>();
  TFileTransferHost host;
  // The host answers the same instance every time, so the checks below see its upload record.
  host.Functions = [&]() -> std::shared_ptr<IHYFSSrvFunctions> { return functions; };
  host.Module = &module;

  TFileDataProvider provider(host);
  // Every request must pass CheckRequest. MaxRequestBody is called only so that it runs on every
  // input.
  Check(provider.CheckRequest(request));
  (void)provider.MaxRequestBody(request);
  TRtcHttpResponse response;
  provider.HandleRequest(request, response);

  // Errors go in the "exception" header, so the status must always be 200.
  Check(response.Status == 200);
  if (response.Headers.Has("exception")) {
    Check(response.Body.empty() && !response.Headers.Has("bodyiv"));
    (void)Base64Decode(response.Headers.Get("exception"));
  }
  // A keyed but unsealed request must never reach an upload, and its answer must carry no seal.
  if (keyed && !sealed) Check(functions->Uploads == 0 && !response.Headers.Has("seal"));
  if (sealed && response.Headers.Has("seal")) {
    TRtcNonce answerNonce;
    (void)RtcOpenStamp(
        *module.Key(),
        RtcResponseAad(request.Path, stampNonce, RtcPickFields(response.Headers, kHttpTransferAnswerFields)),
        response.Headers.Get("seal"), answerNonce);
    if (!response.Body.empty()) {
      TRtcNonce bodyNonce;
      TRtcTag tag;
      // A sealed body needs a bodyiv and a bodytag, each valid hex text of the exact length.
      Check(RtcFromHexText(response.Headers.Get("bodyiv"), bodyNonce.data(), bodyNonce.size()));
      Check(RtcFromHexText(response.Headers.Get("bodytag"), tag.data(), tag.size()));
      RtcByteArray body = response.Body;
      RtcDecryptBytes(body, *module.Key(), RtcBodyAad(answerNonce), bodyNonce, tag);
      // Opened under the answer stamp's nonce, the body must be exactly the part data.
      Check(body == kPartData);
    }
  } else if (!response.Body.empty()) {
    // An unsealed body may appear only without a key, and then it is the part data in the clear.
    Check(!keyed && response.Body == kPartData);
  }
  // The operations must receive the request's plaintext body, which for a sealed request means the
  // handler decrypted it.
  if (functions->Uploads > 0 && !plainBody.empty()) Check(functions->Uploaded == plainBody);

  const std::string part = request.Headers.Get("part");
  double date = 0;
  // The first eight bytes of the "part" header are read as a double, so arbitrary bit patterns
  // reach FormatGeneralFloat. A shorter header checks 0.
  if (part.size() >= sizeof(date)) std::memcpy(&date, part.data(), sizeof(date));
  CheckGeneralFloat(date);
  return 0;
}
