// A counting semaphore with a maximum count.
//
// Posts beyond the maximum are dropped. Timed waits measure time on the
// steady clock, so a change of the wall clock never shortens or lengthens
// them. A semaphore created with an initial count above its maximum is
// invalid: every Wait fails at once with kInvalid.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

namespace platform {

class Semaphore {
 public:
  enum class WaitResult { kSignalled, kTimedOut, kInvalid };

  static constexpr uint32_t kDefaultMax = 255;

  explicit Semaphore(uint32_t initial, uint32_t max = kDefaultMax);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool valid() const { return valid_; }

  // Negative timeout: wait without a limit. Zero: test and return.
  WaitResult Wait(int32_t timeoutMs);

  // Adds one to the count unless it is already at the maximum.
  // Returns false when the post was dropped or the semaphore is invalid.
  bool Post();

  uint32_t count();

 private:
  const bool valid_;
  const uint32_t max_;
  Mutex mu_;
  uint32_t count_ GUARDED_BY(mu_);
  CondVar cv_;
};

}  // namespace platform
