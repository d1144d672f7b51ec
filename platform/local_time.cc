/*
 * Reads CLOCK_REALTIME and converts with the reentrant localtime_r, so no shared static tm is
 * used.
 */
#include "platform/local_time.h"

namespace platform {

WallTime WallClockNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{now.tv_sec, static_cast<long>(now.tv_nsec / 1000)};
}

bool ToLocalTime(std::time_t seconds, std::tm* out) { return localtime_r(&seconds, out) != nullptr; }

}  // namespace platform
