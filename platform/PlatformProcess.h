// Commands that hand work to other programs of the desktop: running a script
// with administrator rights, and opening a web address in the user's browser.
//
// These functions only say which program to start with which arguments; the
// caller starts it (directly, never through a shell, so no argument is ever
// parsed as shell text) and decides whether to watch it. Keeping the choice
// of program here leaves the rest of the code free of system differences.
//
// No state; any thread may call them.
#pragma once

#include <string>
#include <vector>

namespace hyfs {

// A program and its arguments, the program's own name not among them.
struct TPlatformCommand {
  std::string Program;
  std::vector<std::string> Arguments;

  friend bool operator==(const TPlatformCommand&, const TPlatformCommand&) = default;
};

// Runs the script at the absolute path `aScriptPath`, with no arguments, as
// the administrator, after the system has asked the user for credentials as
// its policy requires. On Linux: pkexec, whose exit status is the script's,
// or kElevationDismissed when the user dismissed the request and
// kElevationRefused when it was refused or the script could not be run (it
// is missing, for one).
TPlatformCommand PlatformElevatedScriptCommand(const std::string& aScriptPath);

inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationRefused = 127;

// Opens `aAddress` with the user's preferred application (for a web address:
// the browser). On Linux: xdg-open.
TPlatformCommand PlatformOpenAddressCommand(const std::string& aAddress);

}  // namespace hyfs
