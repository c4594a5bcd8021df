#include "service/operations/FuncInterface.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>

#include "base/Exceptions.h"
#include "platform/Platform.h"
#include "protocol/HYFSCommon.h"
#include "settings/HostInfo.h"

namespace hyfs {

namespace {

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
  std::snprintf(version, sizeof(version), " (Version %d.%d.%d)", product.Major, product.Minor, product.Release);
  return product.Name + version;
}

}  // namespace

std::array<int32_t, 4> TAppSrvFunctions::ParseVersion(const std::string& aVersion) {
  std::array<int32_t, 4> numbers{};
  if (aVersion.empty()) return numbers;
  std::string_view rest = aVersion;
  for (int32_t& number : numbers) {
    const size_t dot = rest.find('.');
    number = ParseDecimal(rest.substr(0, dot));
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
    record.Field("platformname").SetString(std::move(platformName));
    record.Field("versionasstring").SetString(version);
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

}  // namespace hyfs
