/*
 * Formats errno values through the standard generic error category, which yields the system's
 * reason text.
 */
#include "base/SystemError.h"

#include <system_error>

namespace hyfs {

std::string SystemReason(int aErrno) { return std::generic_category().message(aErrno); }

std::string PathReason(const std::string& aPath, int aErrno) { return aPath + ": " + SystemReason(aErrno); }

}  // namespace hyfs
