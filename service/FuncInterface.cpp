/*
 * The version operation of the remote functions, plus the transfer and hash operations that are
 * not built yet. GetVersionInfo reads the program's version text, splits it into four numbers with
 * ParseVersion (each part through ParseDecimal), adds the system's name from PlatformName and the
 * given port, and answers one record or an error value. Each operation that is not built throws an
 * Exception naming itself.
 */
#include "service/FuncInterface.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>

#include "foundation/Exceptions.h"
#include "foundation/HYFSCommon.h"
#include "foundation/HostInfo.h"
#include "platform/Platform.h"

namespace hyfs {

namespace {

// Takes an optional "+", then what from_chars takes. Every byte must be consumed and the value
// must fit in 32 bits. "+7" gives 7, "-3" gives -3, while "", "7a" and "2147483648" throw.
int32_t ParseDecimal(std::string_view aPart) {
  std::string_view digits = aPart;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes "-" itself but not "+", so a "+-" prefix is refused here.
  const bool whole = result.ec == std::errc() && result.ptr == digits.data() + digits.size();
  if (!whole || (digits.size() < aPart.size() && digits.front() == '-'))
    throw EConvertError("'" + std::string(aPart) + "' is not a valid integer value");
  return value;
}

// The product name and version of this computer's operating system, as the
// version record describes the machine.
std::string PlatformName() {
  const TOSProduct product = PlatformOSProduct();
  char version[64];
  // The fixed text is 13 characters and three ints take at most 11 each, so 46 bytes fit the
  // buffer and nothing is cut.
  std::snprintf(version, sizeof(version), " (Version %d.%d.%d)", product.Major, product.Minor,
                product.Release);
  return product.Name + version;
}

}  // namespace

std::array<int32_t, 4> TAppSrvFunctions::ParseVersion(const std::string& aVersion) {
  std::array<int32_t, 4> numbers{};
  // An empty text gives {0,0,0,0} without parsing. A non-empty one must hold no empty part: "1.2."
  // parses "" last and throws.
  if (aVersion.empty()) return numbers;
  std::string_view rest = aVersion;
  // "5.2" fills {5,2,0,0}. "1.2.3.4.5" stops after the fourth part, so "5" is never read.
  for (int32_t& number : numbers) {
    const size_t dot = rest.find('.');
    number = ParseDecimal(rest.substr(0, dot));
    // With no dot, substr took the whole rest; the break keeps the remaining numbers at 0.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return numbers;
}

void TAppSrvFunctions::GetVersionInfo(int32_t aTCPServerPort, TRtcValue& aResult) {
  try {
    const std::string version = GetProgramVersion();
    const std::array<int32_t, 4> numbers = ParseVersion(version);
    std::string platformName = PlatformName();
    // Built apart and moved in whole, so a failure leaves no half record.
    TRtcValue result;
    TRtcRecord& record = result.NewRecord();
    // The service identifies as its product's platform, whatever the machine.
    record.Field("platform").SetInteger(TOSVersion::pfMacOS);
    record.Field("platformname").SetText(std::move(platformName));
    record.Field("versionasstring").SetText(version);
    record.Field("major").SetInteger(numbers[0]);
    record.Field("minor").SetInteger(numbers[1]);
    record.Field("release").SetInteger(numbers[2]);
    record.Field("build").SetInteger(numbers[3]);
    record.Field("tcptransfersport").SetInteger(aTCPServerPort);
    aResult = std::move(result);
  } catch (const std::exception& e) {
    aResult.SetException(e.what());
  }
}

// ---------------------------------------------------------------------------
// Operations not built yet. Each raises, so a peer gets a clear error value.

namespace {

// Being noreturn lets each stub below end without setting aResult.
[[noreturn]] void NotBuilt(const char* aOperation) {
  throw Exception(std::string("The operation ") + aOperation + " is not built yet");
}

}  // namespace

using S = const std::string&;

// The parameters are unnamed because no stub reads them; S only shortens each signature.
void TAppSrvFunctions::Download(S, int64_t, int64_t, EHashMethod, EShadowCopyMode, S, int32_t, bool, TRtcValue&) { NotBuilt("Download"); }
void TAppSrvFunctions::DownloadStart(S, EShadowCopyMode, S, int32_t, TRtcValue&) { NotBuilt("DownloadStart"); }
void TAppSrvFunctions::DownloadDeltaFinish(S, TRtcValue&) { NotBuilt("DownloadDeltaFinish"); }
void TAppSrvFunctions::UploadStart(S, bool, EDeltaMethod, S, S, EShadowCopyMode, int64_t, TRtcValue&) { NotBuilt("UploadStart"); }
void TAppSrvFunctions::UploadStartWithQuery(S, bool, EDeltaMethod, S, S, EShadowCopyMode, int64_t, TRtcValue&) { NotBuilt("UploadStartWithQuery"); }
void TAppSrvFunctions::UploadPart(S, const RtcByteArray&, int64_t, S, EHashMethod, TRtcValue&) { NotBuilt("UploadPart"); }
void TAppSrvFunctions::UploadFinish(S, S, S, int64_t, double, double, double, int32_t, TRtcValue&) { NotBuilt("UploadFinish"); }
void TAppSrvFunctions::UploadAbort(S, TRtcValue&) { NotBuilt("UploadAbort"); }
void TAppSrvFunctions::Hash(S, EHashMethod, TRtcValue&) { NotBuilt("Hash"); }
void TAppSrvFunctions::HashAsync(S, EHashMethod, int64_t, TRtcValue&) { NotBuilt("HashAsync"); }
void TAppSrvFunctions::QueryDelta(S, bool, TRtcValue&) { NotBuilt("QueryDelta"); }
void TAppSrvFunctions::RequestDeltaHash(S, S, EShadowCopyMode, TRtcValue&) { NotBuilt("RequestDeltaHash"); }

}  // namespace hyfs
