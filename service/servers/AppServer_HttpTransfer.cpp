// The HTTP file transfer: "/DOWNLOADEX" and "/UPLOADEX".
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/AsciiText.h"
#include "base/Base64.h"
#include "base/Exceptions.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "rpc/RtcSeal.h"
#include "service/servers/AppServer_Transfers.h"

namespace hyfs {

namespace {

constexpr char kDownload[] = "/DOWNLOADEX";
constexpr char kUpload[] = "/UPLOADEX";
constexpr char kDownloadV2[] = "/DOWNLOADEXV2";
constexpr char kUploadV2[] = "/UPLOADEXV2";

// A decimal integer header (optional minus sign, digits) inside [aMin, aMax];
// a missing header reads as the empty text and fails like any non-number.
int64_t IntegerHeader(const TRtcHttpRequest& aRequest, std::string_view aName, int64_t aMin, int64_t aMax) {
  const std::string text = aRequest.Headers.Get(aName);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end || value < aMin || value > aMax)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

int64_t Int64Header(const TRtcHttpRequest& aRequest, std::string_view aName) {
  return IntegerHeader(aRequest, aName, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

int32_t Int32Header(const TRtcHttpRequest& aRequest, std::string_view aName) {
  return static_cast<int32_t>(
      IntegerHeader(aRequest, aName, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A digest method travels as an integer; its low 8 bits are the ordinal.
EHashMethod HashMethodHeader(const TRtcHttpRequest& aRequest, std::string_view aName) {
  return static_cast<EHashMethod>(static_cast<uint8_t>(Int32Header(aRequest, aName)));
}

// The local path of the Base64 "filename" header.
std::string FileNameHeader(const TRtcHttpRequest& aRequest) {
  return MakeFilename(Base64Decode(aRequest.Headers.Get("filename")));
}

std::shared_ptr<IHYFSSrvFunctions> Operations(const TFileTransferHost& aHost) {
  std::shared_ptr<IHYFSSrvFunctions> functions = aHost.Functions ? aHost.Functions() : nullptr;
  if (!functions) throw Exception("The file operations are not available");
  return functions;
}

}  // namespace

bool TFileTransferHost::LoggedOn(const TRtcSession* aSession) {
  return aSession != nullptr && !aSession->asString("user").empty();
}

void TFileTransferHost::CheckSessionUser(const TRtcSession* aSession) {
  if (!LoggedOn(aSession)) throw Exception("Invalid user credentials!");
}

std::string FormatGeneralFloat(double aValue) {
  if (std::isnan(aValue)) return "NAN";
  if (std::isinf(aValue)) return aValue < 0 ? "-INF" : "INF";
  if (aValue == 0.0) return "0";
  // 15 significant digits, rounded once; to_chars ignores the locale.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), aValue, std::chars_format::scientific, 14);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Near the largest double, rounding to 15 digits can go past it (DBL_MAX
  // would give 1.79769313486232E308, which reads back as infinity): such a
  // value is cut to 15 digits instead, toward zero, which stays in range.
  if (exponent == std::numeric_limits<double>::max_exponent10) {
    const std::string check = "0." + digits + "e" + std::to_string(exponent + 1);
    double back = 0;
    if (std::from_chars(check.data(), check.data() + check.size(), back).ec == std::errc::result_out_of_range) {
      const auto wide = std::to_chars(buffer, buffer + sizeof(buffer), std::fabs(aValue),
                                      std::chars_format::scientific, 16);
      digits.clear();
      for (const char* c = buffer; c < wide.ptr && *c != 'e' && digits.size() < 15; ++c)
        if (*c >= '0' && *c <= '9') digits += *c;
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent < 15 && exponent >= -5) {
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0');
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += "E" + std::to_string(exponent);
  return out;
}

bool TFileDataProvider::CheckRequest(const TRtcHttpRequest& aHead) {
  const std::string path = UpperCaseAscii(aHead.Path);
  return path == kDownload || path == kUpload || path == kDownloadV2 || path == kUploadV2;
}

uint64_t TFileDataProvider::MaxRequestBody(const TRtcHttpRequest& aHead) {
  TRtcServerModule* module = FHost.Module;
  const uint64_t untrusted = module ? module->Settings().MaxUntrustedBody : 64 * 1024;
  if (module == nullptr || UpperCaseAscii(aHead.Path) != kUpload) return untrusted;
  try {
    return module->BodyLimit(aHead.Path, RtcPickFields(aHead.Headers, kHttpTransferRequestFields), aHead);
  } catch (const Exception&) {
    return untrusted;  // headers no seal can cover; the handler says why
  }
}

std::shared_ptr<TRtcSession> TFileDataProvider::OpenRequest(const TRtcHttpRequest& aRequest, TRtcOpenedRequest& aOpened,
                                                            RtcByteArray& aBody) {
  TRtcServerModule* module = FHost.Module;
  if (module == nullptr) throw Exception("The file transfer is not available");
  const TRtcSealKey* key = module->Key();
  if (key == nullptr) {
    aBody = aRequest.Body;
    return module->FindSession(aRequest.Headers.Get("sid"));
  }
  aOpened = module->OpenRequest(aRequest.Path, RtcPickFields(aRequest.Headers, kHttpTransferRequestFields),
                                aRequest.Headers.Get("seal"));
  aBody = aRequest.Body;
  if (!aBody.empty()) {
    TRtcNonce nonce;
    TRtcTag tag;
    if (!RtcFromHexText(aRequest.Headers.Get("bodyiv"), nonce.data(), nonce.size()) ||
        !RtcFromHexText(aRequest.Headers.Get("bodytag"), tag.data(), tag.size())) {
      throw Exception("The body has no valid \"bodyiv\" (24 hexadecimal digits) and \"bodytag\" (32) headers");
    }
    RtcDecryptBytes(aBody, *key, RtcBodyAad(aOpened.Nonce), nonce, tag);
  }
  module->TakeRequest(aOpened, aRequest.PeerAddress);
  // A transfer in the session is a use of it, like a call.
  if (aOpened.Session) module->TouchSession(aOpened.Session->ID());
  return aOpened.Session;
}

void TFileDataProvider::HandleRequest(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse) {
  const std::string path = UpperCaseAscii(aRequest.Path);
  if (path == kDownloadV2 || path == kUploadV2) {
    // Version-2 transfers run over the TCP transfer port only; a client that
    // asks here gets an answer instead of a connection that never answers.
    const std::string v1 = path == kDownloadV2 ? kDownload : kUpload;
    aResponse.Headers.Set("exception",
                          Base64Encode("\"" + path + "\" is a TCP transfer command; over HTTP use \"" + v1 + "\""));
    SendEmptyResponse(aResponse);
    return;
  }
  TRtcOpenedRequest opened;
  bool stamped = false;
  // The answer stamp's nonce, drawn first: a part is enciphered, bound to
  // it, piece by piece as it is read, before the stamp can be sealed.
  TRtcNonce answerNonce{};
  TSealedBody sealedBody;
  try {
    RtcByteArray body;
    const std::shared_ptr<TRtcSession> session = OpenRequest(aRequest, opened, body);
    stamped = FHost.Module->Key() != nullptr;
    if (stamped) answerNonce = RtcNewNonce();
    TFileTransferHost::CheckSessionUser(session.get());
    aResponse.Headers.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    aResponse.Headers.Set("Pragma", "no-cache");
    aResponse.Headers.Set("Expires", "0");
    aResponse.Headers.Set("Vary", "*");
    if (path == kDownload) {
      HttpDownload(aRequest, aResponse, *session, stamped ? &answerNonce : nullptr, sealedBody);
    } else {
      HttpUpload(aRequest, body, aResponse);
    }
  } catch (const std::exception& e) {
    aResponse.Headers.Set("exception", Base64Encode(e.what()));
    SendEmptyResponse(aResponse);
  }
  // An answer to a request whose stamp opened is sealed to it; one to a
  // request that did not open cannot be, and says only why.
  if (stamped) {
    try {
      SealAnswer(aRequest.Path, opened, answerNonce, sealedBody, aResponse);
    } catch (const std::exception& e) {
      aResponse.Headers = TRtcHttpHeaders();
      aResponse.Headers.Set("exception", Base64Encode(e.what()));
      SendEmptyResponse(aResponse);
    }
  }
}

void TFileDataProvider::SealAnswer(const std::string& aPath, const TRtcOpenedRequest& aRequest,
                                   const TRtcNonce& aAnswerNonce, const TSealedBody& aBody,
                                   TRtcHttpResponse& aResponse) {
  TRtcServerModule& module = *FHost.Module;
  const std::string sid = aRequest.Session ? aRequest.Session->ID() : std::string();
  aResponse.Headers.Set("seal", module.SealAnswerWithNonce(aPath, aRequest.Nonce,
                                                           RtcPickFields(aResponse.Headers, kHttpTransferAnswerFields),
                                                           sid, aAnswerNonce));
  if (aResponse.Body.empty()) return;
  TRtcNonce bodyNonce = aBody.Nonce;
  TRtcTag tag = aBody.Tag;
  if (!aBody.Enciphered) {
    bodyNonce = RtcNewNonce();
    tag = RtcEncryptBytes(aResponse.Body, *module.Key(), RtcBodyAad(aAnswerNonce), bodyNonce);
  }
  aResponse.Headers.Set("bodyiv", RtcHexText(bodyNonce.data(), bodyNonce.size()));
  aResponse.Headers.Set("bodytag", RtcHexText(tag.data(), tag.size()));
}

void TFileDataProvider::HttpDownload(const TRtcHttpRequest& aRequest, TRtcHttpResponse& aResponse,
                                     const TRtcSession& aSession, const TRtcNonce* aAnswerNonce,
                                     TSealedBody& aSealed) {
  TFileTransferHost::CheckSessionUser(&aSession);
  const std::string name = FileNameHeader(aRequest);
  const int64_t part = Int64Header(aRequest, "part");
  const int64_t size = Int64Header(aRequest, "size");
  const EHashMethod method = HashMethodHeader(aRequest, "hash");
  const int32_t secType = Int32Header(aRequest, "ntfssectype");
  const std::string user = aSession.asString("user");

  // With a key, each piece of the part is enciphered right after it is read
  // (and digested), while it is in the cache: no second pass over the part.
  std::optional<TRtcPieceCipher> cipher;
  size_t enciphered = 0;
  IHYFSSrvFunctions::TPieceSink sink;
  if (aAnswerNonce != nullptr) {
    aSealed.Nonce = RtcNewNonce();
    cipher.emplace(*FHost.Module->Key(), RtcBodyAad(*aAnswerNonce), aSealed.Nonce);
    sink = [&cipher, &enciphered](uint8_t* aData, size_t aSize) {
      cipher->Update(aData, aData, aSize);
      enciphered += aSize;
    };
  }
  TRtcValue result;
  Operations(FHost)->DownloadPieces(name, part, size, method, ESC_Never, user, secType, true, sink, result);
  if (result.Type() == TRtcValueType::rtc_Exception) throw Exception(result.asException());
  TRtcRecord noFields;
  TRtcRecord& record = result.Type() == TRtcValueType::rtc_Record ? result.asRecord() : noFields;

  TRtcHttpHeaders& headers = aResponse.Headers;
  if (record.HasField("shadowcopymode"))
    headers.Set("shadowcopymode", std::to_string(record.Value("shadowcopymode").asInteger()));
  if (record.HasField("hash")) headers.Set("hash", record.Value("hash").asString());
  for (const char* field : {"filesize", "partsize", "remaining"}) {
    if (record.HasField(field)) headers.Set(field, std::to_string(record.Value(field).asLargeInt()));
  }
  if (record.Value("remaining").asLargeInt() <= 0) {
    headers.Set("attrs", std::to_string(record.Value("attrs").asLargeInt()));
    headers.Set("ntfssecurity", record.Value("ntfssecurity").asString());
    for (const char* field : {"mod", "create", "access"})
      headers.Set(field, FormatGeneralFloat(record.Value(field).asDateTime()));
    headers.Set("fileMD5hash", record.Value("fileMD5hash").asString());
    headers.Set("hasherrmsg", Base64Encode(record.Value("hasherrmsg").asString()));
  }

  // The part's bytes are moved, not copied: parts run to megabytes. They are
  // enciphered with the answer's seal.
  aResponse.Body = record.HasField("data") ? record.Field("data").TakeByteArray() : RtcByteArray();
  if (cipher) {
    // Never a body that went out of the sink's reach unenciphered.
    if (enciphered != aResponse.Body.size()) throw Exception("The part was not enciphered whole");
    aSealed.Tag = cipher->Finish();
    aSealed.Enciphered = true;
  }
}

void TFileDataProvider::HttpUpload(const TRtcHttpRequest& aRequest, const RtcByteArray& aBody,
                                   TRtcHttpResponse& aResponse) {
  const std::string name = FileNameHeader(aRequest);
  const int64_t pos = Int64Header(aRequest, "pos");
  const std::string hash = aRequest.Headers.Get("hash");
  const EHashMethod method = HashMethodHeader(aRequest, "hashmethod");

  TRtcValue result;
  Operations(FHost)->UploadPart(name, aBody, pos, hash, method, result);
  if (result.Type() == TRtcValueType::rtc_Exception) throw Exception(result.asException());
  SendEmptyResponse(aResponse);
}

void TFileDataProvider::SendEmptyResponse(TRtcHttpResponse& aResponse) {
  // The server writes "Content-Length" from the (empty) body.
  aResponse.Body.clear();
  aResponse.Headers.Remove("bodyiv");
  aResponse.Headers.Remove("bodytag");
}

}  // namespace hyfs
