/*
 * Holds the control app's form decisions as plain functions without state; only RoundHalfToEven
 * touches process state, and it sets the floating-point rounding mode back before returning.
 * CheckSettingsForm runs its checks through PortTextToInt, ValidPort and HoldsControlCharacter, in
 * order, and builds the config record only when all of them pass. LaunchErrorText builds its
 * message from the status and adds a reason from LaunchFailureReason when one applies.
 */
#include "controlapp/FormLogic.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include "platform/PlatformProcess.h"

namespace hyfs {

std::string GetBundleVersion() { return HYFS_APP_VERSION; }

long RoundHalfToEven(double aValue) {
  // lround would take halves away from zero; nearbyint follows the rounding
  // mode, which is to-nearest-even unless someone changed it.
  const int saved = std::fegetround();
  // Forcing to-nearest makes the result even-rounded even if the caller changed the mode; the
  // caller's mode is restored afterwards.
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(aValue);
  std::fesetround(saved);
  return static_cast<long>(rounded);
}

TFormRect CentredOn(const TFormRect& aReference, int aFormWidth, int aFormHeight) {
  TFormRect form;
  form.Width = aFormWidth;
  form.Height = aFormHeight;
  // A reference with Top 100 and Height 500 and a form 203 high: (500-203)/2 = 148.5, which rounds
  // to 148, so Top is 248. A form taller than the reference gets a negative offset.
  form.Top = aReference.Top +
             static_cast<int>(RoundHalfToEven((static_cast<double>(aReference.Height) - aFormHeight) / 2));
  form.Left = aReference.Left +
              static_cast<int>(RoundHalfToEven((static_cast<double>(aReference.Width) - aFormWidth) / 2));
  return form;
}

EPasswordGate DecidePasswordGate(bool aPasswordShown, bool aSettingsShown, const std::string& aStoredHash) {
  // An open prompt or settings window blocks a second one; otherwise an empty stored hash means no
  // password is set.
  if (aPasswordShown || aSettingsShown) return EPasswordGate::None;
  return aStoredHash.empty() ? EPasswordGate::OpenSettings : EPasswordGate::AskPassword;
}

bool PasswordMatches(const std::string& aTyped, const std::string& aStoredHash) {
  return HashPassword(aTyped) == aStoredHash;
}

TSettingsFormInput SettingsFormFromConfig(const THYFSConfigRecord& aConfig) {
  TSettingsFormInput input;
  input.HYMSAddress = aConfig.HYMS_Address;
  input.HYMSPort = std::to_string(aConfig.HYMS_Port);
  input.LocalPort = std::to_string(aConfig.HYFS_Port);
  return input;
}

int PortTextToInt(const std::string& aText) {
  if (aText.empty()) return -1;
  long long value = 0;
  for (const char c : aText) {
    // Any non-digit, including a sign or a space, gives -1: "-5" and " 80" both fail.
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value is at most INT_MAX*10+9 and long long cannot overflow;
    // "2147483648" gives -1.
    if (value > std::numeric_limits<int>::max()) return -1;
  }
  return static_cast<int>(value);
}

namespace {
// Also rejects 0 and the -1 from PortTextToInt.
bool ValidPort(int aPort) { return aPort >= 1 && aPort <= 65535; }
}  // namespace

bool HoldsControlCharacter(const std::string& aText) {
  for (size_t i = 0; i < aText.size(); ++i) {
    const auto c = static_cast<unsigned char>(aText[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 characters U+0080..U+009F are encoded in UTF-8 as 0xC2 followed by 0x80..0x9F; U+0085 is
    // C2 85. The bound check keeps a trailing 0xC2 from reading past the end.
    if (c == 0xC2 && i + 1 < aText.size()) {
      const auto next = static_cast<unsigned char>(aText[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

TSettingsCheck CheckSettingsForm(const TSettingsFormInput& aInput) {
  TSettingsCheck check;
  // A mismatch is ignored when the reset box is ticked.
  if (!aInput.BlankPassword && aInput.Password != aInput.ConfirmPassword) {
    check.Field = ESettingsField::Password;
    check.Error = "Passwords mismatch!";
    check.Tab = kSecurityTab;
    return check;
  }
  // The checks return on the first failure, so only one error is reported and Config stays
  // default-constructed.
  const int localPort = PortTextToInt(aInput.LocalPort);
  if (!ValidPort(localPort)) {
    check.Field = ESettingsField::LocalPort;
    check.Error = "Please enter a valid value for Halcyra Vinto port number!";
    check.Tab = kNetworkTab;
    return check;
  }
  const int hymsPort = PortTextToInt(aInput.HYMSPort);
  if (!ValidPort(hymsPort)) {
    check.Field = ESettingsField::HYMSPort;
    check.Error = "Please enter a valid value for HYMS port number!";
    check.Tab = kNetworkTab;
    return check;
  }
  if (HoldsControlCharacter(aInput.HYMSAddress)) {
    check.Field = ESettingsField::HYMSAddress;
    check.Error = kControlCharacterInHostText;
    check.Tab = kNetworkTab;
    return check;
  }
  THYFSConfigRecord& config = check.Config;
  config.ResetPasswordToBlank = aInput.BlankPassword;
  // LocalPassword stays empty when no password was typed or the reset box is ticked.
  if (!aInput.Password.empty() && !aInput.BlankPassword) config.LocalPassword = HashPassword(aInput.Password);
  config.HYMS_Address = aInput.HYMSAddress;
  config.HYMS_Port = hymsPort;
  config.HYFS_Port = localPort;
  return check;
}

void ApplyNetworkDefaults(TSettingsFormInput& aInput) {
  aInput.HYMSAddress.clear();
  aInput.HYMSPort = "8100";
  aInput.LocalPort = "8080";
}

std::optional<TServiceButtons> ServiceButtonsFor(bool aOwnerIsMainWindow, bool aServerRunning) {
  if (!aOwnerIsMainWindow) return std::nullopt;
  // Enable only when stopped and Disable only when running, so exactly one of the two is on.
  return TServiceButtons{!aServerRunning, aServerRunning};
}

std::string DaemonScriptPath(bool aEnable) { return aEnable ? HYFS_INSTALL_SCRIPT : HYFS_UNINSTALL_SCRIPT; }

namespace {

std::string LaunchFailureReason(const TLaunchFailure& aFailure) {
  switch (aFailure.Status) {
    case kLaunchNotStarted:
      // ProgramFound separates a runner missing from the search path from one that exists but
      // failed to start.
      return aFailure.Program + (aFailure.ProgramFound ? " could not be started" : " not found");
    case kLaunchSignalled:
      return "ended on a signal";
    case kElevationDismissed:
      return "the administrator request was dismissed";
    case kElevationRefused:
      // The runner also answers this when the script is not there to run.
      return aFailure.ScriptExists ? "not authorized" : "script not found: " + aFailure.ScriptPath;
    default:
      // An empty reason makes LaunchErrorText show the bare status.
      return std::string();
  }
}

}  // namespace

std::string LaunchErrorText(const TLaunchFailure& aFailure) {
  // With Status -1, Program "pkexec" and ProgramFound false this gives "Error: Error launching
  // script: -1 (pkexec not found)"; Status 3 gives just "...script: 3".
  std::string text = "Error: Error launching script: " + std::to_string(aFailure.Status);
  const std::string reason = LaunchFailureReason(aFailure);
  if (!reason.empty()) text += " (" + reason + ")";
  return text;
}

}  // namespace hyfs
