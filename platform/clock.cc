/*
 * POSIX clock: milliseconds read from CLOCK_MONOTONIC, and a sleep that carries on with the
 * remaining time after a signal interrupts it.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace platform {

double MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void SleepMs(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
