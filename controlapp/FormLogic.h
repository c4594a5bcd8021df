// The decisions of the control app's windows, apart from any widget: the
// version text, the centring of secondary windows, the password gate, the
// settings form's checks and save, and the enabling of the service switch.
//
// The window classes only move values between their widgets and these
// functions, so tests drive every rule here without a screen. Plain functions
// without state; the app calls them on its user-interface thread.
#pragma once

#include <optional>
#include <string>

#include "settings/ServiceSettings.h"

namespace hyfs {

// The app's version text: the project version the build was made from.
std::string GetBundleVersion();

// ---------------------------------------------------------------------------
// Centring

// The nearest integer to aValue; an exact half goes to the even integer
// (2.5 -> 2, 3.5 -> 4, -1.5 -> -2).
long RoundHalfToEven(double aValue);

struct TFormRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// Where a form of `aFormWidth` x `aFormHeight` goes to sit in the middle of
// `aReference`: Top = reference Top + round((reference Height - form
// Height) / 2), Left likewise, halves to even. Only Left and Top of the
// answer are new; Width and Height are the form's.
TFormRect CentredOn(const TFormRect& aReference, int aFormWidth, int aFormHeight);

// ---------------------------------------------------------------------------
// Password gate

enum class EPasswordGate {
  None,          // a prompt or a settings window is open already
  OpenSettings,  // no password is stored: straight to the settings window
  AskPassword,   // show the prompt first
};

EPasswordGate DecidePasswordGate(bool aPasswordShown, bool aSettingsShown, const std::string& aStoredHash);

// Whether `aTyped` hashes to `aStoredHash`, compared exactly (so a stored
// hash in lower-case hex matches nothing, and an empty typed text matches
// nothing: its hash is empty and a stored hash is not).
bool PasswordMatches(const std::string& aTyped, const std::string& aStoredHash);

inline constexpr const char* kIncorrectPasswordText = "Incorrect password! Please try again..";

// ---------------------------------------------------------------------------
// Settings form

inline constexpr int kSecurityTab = 0;
inline constexpr int kNetworkTab = 1;
inline constexpr int kServiceTab = 2;

// What the user typed into the settings window.
struct TSettingsFormInput {
  std::string Password;
  std::string ConfirmPassword;
  bool BlankPassword = false;  // "Reset password to blank" ticked
  std::string HYMSAddress;
  std::string HYMSPort;
  std::string LocalPort;
};

// The edits' text for the stored settings; the password edits stay empty.
TSettingsFormInput SettingsFormFromConfig(const THYFSConfigRecord& aConfig);

// The value of a port edit: its decimal digits as a number, or -1 for a text
// that is not a number (empty, any other character, or too large for an int).
// "08080" gives 8080.
int PortTextToInt(const std::string& aText);

enum class ESettingsField {
  None,
  Password,   // the passwords differ
  LocalPort,  // the service port is not in 1..65535
  HYMSPort,   // the management-server port is not in 1..65535
  HYMSAddress,  // the host name holds a control character: the file cannot keep it
};

struct TSettingsCheck {
  ESettingsField Field = ESettingsField::None;  // the first failing check
  std::string Error;                            // its message
  int Tab = -1;                                 // the tab to select
  THYFSConfigRecord Config;                     // what to write; only when Field is None
};

// Whether `aText` (UTF-8) holds a line break or another control character:
// C0 (below 0x20), DEL or C1 (U+0080..U+009F), which the settings file
// cannot hold in a value.
bool HoldsControlCharacter(const std::string& aText);

inline constexpr const char* kControlCharacterInHostText =
    "Failed to write Halcyra Vinto settings!\n\nThe HYMS host name holds a line break, a tab or another "
    "control character. Remove it and press \"Done\" again.";

// The checks of "Done" in their order: passwords (unless the reset box is
// ticked), the service port, the management-server port, and the host name,
// which may hold no control character (kControlCharacterInHostText: the
// refusal that writing it would give, and why). On success Config
// holds the fields WriteSettings uses: the host as typed, both ports, and the
// password hash (empty when no password was typed or the box is ticked), with
// ResetPasswordToBlank set from the box.
TSettingsCheck CheckSettingsForm(const TSettingsFormInput& aInput);

// The edits' text after "Defaults..." answered Yes: empty host, "8100",
// "8080". The password edits are left as they are.
void ApplyNetworkDefaults(TSettingsFormInput& aInput);

inline constexpr const char* kDefaultsQuestion =
    "Proceed with reverting to original network settings? Changes will be saved only if you "
    "press the \"Done\" button.";

// ---------------------------------------------------------------------------
// Service switch

struct TServiceButtons {
  bool EnableEnabled = true;
  bool DisableEnabled = true;
};

// The switch buttons for the main window's last probe: "Enable" only when
// the service is not running, "Disable" only when it is. Without the main
// window as owner there is no probe to follow, and the buttons keep their
// state (no answer).
std::optional<TServiceButtons> ServiceButtonsFor(bool aOwnerIsMainWindow, bool aServerRunning);

// The fixed absolute path of the install (true) or uninstall (false) script,
// set when the app is built.
std::string DaemonScriptPath(bool aEnable);

// The statuses a launch reports besides a program's own exit status.
inline constexpr int kLaunchNotStarted = -1;  // the program could not be started
inline constexpr int kLaunchSignalled = -2;   // it ended on a signal

// What is known of a run of the service switch that did not succeed.
struct TLaunchFailure {
  int Status = 0;            // the exit status, or one of the two above
  std::string Program;       // the program started: the administrator-rights runner
  bool ProgramFound = true;  // it is on the search path
  std::string ScriptPath;
  bool ScriptExists = true;  // when the failure was reported
};

// "Error: Error launching script: " followed by the status in decimal and,
// when the status tells why the script did not run, the reason in brackets
// ("-1 (pkexec not found)", "127 (script not found: <path>)"). Any other
// status is the script's own and stands alone.
std::string LaunchErrorText(const TLaunchFailure& aFailure);

}  // namespace hyfs
