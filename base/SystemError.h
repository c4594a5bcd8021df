// The one translation of an errno value into text: the system's reason, as
// messages quote it ("No such file or directory").
//
// Unlike strerror, safe to call from several threads at once.
#pragma once

#include <string>

namespace hyfs {

std::string SystemReason(int aErrno);
// "<aPath>: <reason>".
std::string PathReason(const std::string& aPath, int aErrno);

}  // namespace hyfs
