// The wall clock, and calendar time in the process's time zone.
//
// The wall clock is the system's real-time clock: it follows the calendar
// and may jump when the system's time is set (for intervals use clock.h).
// Local time applies the time zone and daylight saving rules the C library
// has for the process. Safe from any thread.
#pragma once

#include <ctime>

namespace platform {

// Now on the wall clock: whole seconds since the epoch and the
// microseconds into the current second (0..999999).
struct WallTime {
  std::time_t seconds;
  long microseconds;
};
WallTime WallClockNow();

// seconds broken down into local calendar time in *out. False, with *out
// unspecified, when the time cannot be represented.
bool ToLocalTime(std::time_t seconds, std::tm* out);

}  // namespace platform
