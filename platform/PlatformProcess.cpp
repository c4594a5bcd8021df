/*
 * Chooses the helper program for each desktop request and returns its name and arguments for the
 * caller to start; other systems fail to build.
 */
#include "platform/PlatformProcess.h"

namespace hyfs {

TPlatformCommand PlatformElevatedScriptCommand(const std::string& aScriptPath) {
#if defined(__linux__)
  return {"pkexec", {aScriptPath}};
#else
#error "no elevated script runner for this system"
#endif
}

TPlatformCommand PlatformOpenAddressCommand(const std::string& aAddress) {
#if defined(__linux__)
  return {"xdg-open", {aAddress}};
#else
#error "no address opener for this system"
#endif
}

}  // namespace hyfs
