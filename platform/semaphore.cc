#include "platform/semaphore.h"

#include <chrono>

namespace platform {

Semaphore::Semaphore(uint32_t initial, uint32_t max)
    : valid_(initial <= max), max_(max), count_(initial <= max ? initial : 0) {}

Semaphore::WaitResult Semaphore::Wait(int32_t timeout_ms) {
  if (!valid_) return WaitResult::kInvalid;
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [this] { return count_ > 0; };
  if (timeout_ms < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_until(lock,
                             std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(timeout_ms),
                             ready)) {
    return WaitResult::kTimedOut;
  }
  --count_;
  return WaitResult::kSignalled;
}

bool Semaphore::Post() {
  if (!valid_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ >= max_) return false;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

uint32_t Semaphore::count() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace platform
