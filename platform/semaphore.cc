/*
 * A bounded counting semaphore: a mutex guards the count, and Post wakes one waiter through the
 * condition variable after raising it.
 */
#include "platform/semaphore.h"

#include <chrono>

namespace platform {

Semaphore::Semaphore(uint32_t initial, uint32_t max)
    : valid_(initial <= max), max_(max), count_(initial <= max ? initial : 0) {}

Semaphore::WaitResult Semaphore::Wait(int32_t timeoutMs) {
  if (!valid_) return WaitResult::kInvalid;
  MutexLock lock(mu_);
  if (timeoutMs < 0) {
    while (count_ == 0) cv_.Wait(mu_);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count_ == 0) {
      // A false WaitUntil means the deadline passed, but a post made just then is still taken.
      if (!cv_.WaitUntil(mu_, deadline) && count_ == 0) return WaitResult::kTimedOut;
    }
  }
  --count_;
  return WaitResult::kSignalled;
}

bool Semaphore::Post() {
  if (!valid_) return false;
  {
    platform::MutexLock lock(mu_);
    if (count_ >= max_) return false;
    ++count_;
  }
  // Notifying after the lock is released lets the woken waiter take the mutex at once.
  cv_.NotifyOne();
  return true;
}

uint32_t Semaphore::count() {
  platform::MutexLock lock(mu_);
  return count_;
}

}  // namespace platform
