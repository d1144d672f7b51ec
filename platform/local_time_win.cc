/*
 * Reads the precise system file time and shifts it to the Unix epoch; local time comes from
 * localtime_s.
 */
#include "platform/local_time.h"

#include <windows.h>

#include <cstdint>

namespace platform {

WallTime WallClockNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond steps since 1601-01-01; the epoch is 11644473600 s later.
  const uint64_t steps = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const uint64_t sinceEpoch = steps - 116444736000000000ULL;
  // For sinceEpoch 12345678: 1 whole second, remainder 2345678 steps, divided by ten gives 234567
  // microseconds.
  return WallTime{static_cast<std::time_t>(sinceEpoch / 10000000), static_cast<long>(sinceEpoch % 10000000 / 10)};
}

bool ToLocalTime(std::time_t seconds, std::tm* out) { return localtime_s(out, &seconds) == 0; }

}  // namespace platform
