// Monotonic time and sleeping.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds on the monotonic clock (counted from boot), with fractions.
double MonotonicMs();

// Suspends the calling thread for at least ms milliseconds.
void SleepMs(uint32_t ms);

}  // namespace platform
