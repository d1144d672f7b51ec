#include "platform/clock.h"

#include <windows.h>

namespace platform {
namespace {

double CounterMs() {
  static const double ticksPerMs = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / ticksPerMs;
}

}  // namespace

double MonotonicMs() { return CounterMs(); }

// Sleep may wake up to a clock tick early; the rest is slept again.
void SleepMs(uint32_t ms) {
  const double end = CounterMs() + ms;
  for (double left = ms; left > 0; left = end - CounterMs()) Sleep(static_cast<DWORD>(left) + 1);
}

}  // namespace platform
