#include "service/storage/DateConvention.h"

#include <cmath>

#include "platform/PlatformFiles.h"

namespace hyfs {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 0001-01-01 and 10000-01-01 as wire dates: the dates a peer can hold.
constexpr double kFirstWireDate = -693593.0;
constexpr double kEndWireDate = 2958466.0;
constexpr int64_t kFirstUnixSecond = static_cast<int64_t>(kFirstWireDate - kWireDateUnixEpoch) * kSecondsPerDay;
constexpr int64_t kEndUnixSecond = static_cast<int64_t>(kEndWireDate - kWireDateUnixEpoch) * kSecondsPerDay;

int64_t FloorDiv(int64_t aValue, int64_t aDivisor) {
  int64_t quotient = aValue / aDivisor;
  if (aValue % aDivisor != 0 && aValue < 0) --quotient;
  return quotient;
}

}  // namespace

double UnixTimeToWireDate(int64_t aSeconds) {
  // Whole days and the second of the day apart, so the day count stays exact
  // and only the fraction is rounded.
  const int64_t days = FloorDiv(aSeconds, kSecondsPerDay);
  const int64_t second = aSeconds - days * kSecondsPerDay;
  return kWireDateUnixEpoch + static_cast<double>(days) + static_cast<double>(second) / kSecondsPerDay;
}

bool TryUnixTimeToWireDate(int64_t aSeconds, double& aDate) {
  if (aSeconds < kFirstUnixSecond || aSeconds >= kEndUnixSecond) return false;
  aDate = UnixTimeToWireDate(aSeconds);
  return true;
}

bool WireDateToUnixTime(double aValue, int64_t& aSeconds) {
  if (!WireDateGiven(aValue) || !std::isfinite(aValue) || aValue >= kEndWireDate) return false;
  // Rounded to 100 microseconds first: a whole second sent as a fraction of
  // a day comes back up to half a unit in the last place (40 us near the
  // year 9999) off, and one a hair below must not drop to the second before.
  const double days = std::floor(aValue);
  const int64_t units = std::llround((aValue - days) * (kSecondsPerDay * 10000.0));
  aSeconds = (static_cast<int64_t>(days) - static_cast<int64_t>(kWireDateUnixEpoch)) * kSecondsPerDay +
             FloorDiv(units, 10000);
  return true;
}

TWireDates ReadWireDates(const std::string& aPath, double aUnknown) {
  TWireDates dates{aUnknown, aUnknown, aUnknown};
  TPlatformStat st;
  if (!PlatformStat(aPath, /*aFollowLinks=*/true, st)) return dates;
  (void)TryUnixTimeToWireDate(st.ModTime, dates.Mod);
  if (st.HasBirthTime) (void)TryUnixTimeToWireDate(st.BirthTime, dates.Create);
  (void)TryUnixTimeToWireDate(st.AccessTime, dates.Access);
  return dates;
}

}  // namespace hyfs
