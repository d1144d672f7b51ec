// A lock the owning thread may take again. Each Lock() needs its Unlock().
// A capability for the lock analysis (platform/thread_annotations.h), which
// does not model re-entry: a function that takes it must not be called with
// it held where the analysis can see it (callers outside that view may).
#pragma once

#include <mutex>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // BasicLockable, so std::lock_guard and std::unique_lock accept it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

using RecursiveMutexLock = LockGuard<RecursiveMutex>;

}  // namespace platform
