// A lock the owning thread may take again. Each Lock() needs its Unlock().
#pragma once

#include <mutex>

namespace platform {

class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // BasicLockable, so std::lock_guard and std::unique_lock accept it.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

}  // namespace platform
