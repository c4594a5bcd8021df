// The date convention of the wire: how file time stamps become remote
// date-time values and back.
//
// A wire date counts days from 1899-12-30 00:00 (0.0), the time of day as the
// fraction, always in UTC, and always whole seconds when sent. A value of 1.0
// or less stands for "no date": a listing sends 1.0 for a stamp it cannot
// read, an operation that reads stamps without testing its path first sends
// 0.0, and a received value of 1.0 or less leaves a stamp unchanged.
//
// Every function is stateless and may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

namespace hyfs {

// 1970-01-01 00:00 UTC as a wire date.
inline constexpr double kWireDateUnixEpoch = 25569.0;
// The unknown date of a listing entry.
inline constexpr double kWireDateUnknownListing = 1.0;
// The unknown date of an operation that reads stamps without path tests.
inline constexpr double kWireDateUnknownRead = 0.0;

// True when a received date asks for a change (it is greater than 1.0).
inline bool WireDateGiven(double aValue) { return aValue > 1.0; }

// The wire date of a file time stamp given as whole seconds since the Unix
// epoch (the fraction of a second is the caller's to drop: pass tv_sec).
double UnixTimeToWireDate(int64_t aSeconds);

// The same, false for a stamp outside the years 1 to 9999 that wire dates
// cover (aDate is then unchanged): a stamp no peer could read is unknown.
bool TryUnixTimeToWireDate(int64_t aSeconds, double& aDate);

// The whole seconds since the Unix epoch of a received wire date, the fraction
// of a second dropped (toward the earlier second). False for a value that
// names no date (1.0 or less), is not finite, or lies outside the years 1 to
// 9999 that wire dates cover; aSeconds is then unchanged.
bool WireDateToUnixTime(double aValue, int64_t& aSeconds);

// The three stamps of a file or folder as wire dates, links followed.
struct TWireDates {
  double Mod = 0.0;
  double Create = 0.0;
  double Access = 0.0;
};

// Reads the modification, creation (birth) and last access time of aPath,
// following a link. A stamp that cannot be read, and a creation time the file
// system does not keep, is aUnknown. No path tests: for downloads and the like
// (pass kWireDateUnknownRead).
TWireDates ReadWireDates(const std::string& aPath, double aUnknown);

}  // namespace hyfs
