// The logon of every benchmark client: user "bench" with the empty password
// of a service that stores none (the benchmark scripts' settings store no
// password), as administrator.
#pragma once

#include <stdexcept>

#include "rpc/RtcClientModule.h"
#include "rpc/RtcValue.h"

namespace hyfs {

// Throws std::runtime_error unless the service answers True and names a
// session.
inline void BenchLogOn(TRtcClientModule& aClient) {
  TRtcFunctionInfo logon("logon");
  logon.Field("username").SetString("bench");
  logon.Field("password").SetWideString("");
  logon.Field("action").SetString("login");
  const TRtcValue result = aClient.Call(logon);
  if (result.Type() != TRtcValueType::rtc_Boolean || !result.asBoolean() || aClient.SessionID().empty())
    throw std::runtime_error("logon refused");
}

}  // namespace hyfs
