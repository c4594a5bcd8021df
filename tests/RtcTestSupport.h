// Small helpers shared by tests that call remote functions or wait for a
// service: typed values in one expression, a call from a list of named
// parameters, and a bounded poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "rpc/RtcClientModule.h"
#include "rpc/RtcValue.h"

namespace hyfs::test {

inline TRtcValue StringValue(const std::string& aText) {
  TRtcValue v;
  v.SetString(aText);
  return v;
}

inline TRtcValue TextValue(const std::string& aText) {
  TRtcValue v;
  v.SetText(aText);
  return v;
}

inline TRtcValue LargeIntValue(int64_t aValue) {
  TRtcValue v;
  v.SetLargeInt(aValue);
  return v;
}

inline TRtcValue BoolValue(bool aValue) {
  TRtcValue v;
  v.SetBoolean(aValue);
  return v;
}

inline TRtcValue DateValue(double aDate) {
  TRtcValue v;
  v.SetDateTime(aDate);
  return v;
}

using TRtcParams = std::initializer_list<std::pair<const char*, TRtcValue>>;

// Calls aName with the given parameters through aClient.
inline TRtcValue CallWith(TRtcClientModule& aClient, const std::string& aName, TRtcParams aParams = {}) {
  TRtcFunctionInfo call(aName);
  for (const auto& [name, value] : aParams) call.Field(name) = value;
  return aClient.Call(call);
}

// Polls aCondition every 20 ms for up to aTimeout; whether it came true.
template <typename TCondition>
bool Eventually(TCondition aCondition, std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace hyfs::test
