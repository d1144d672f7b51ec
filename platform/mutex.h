// A plain (non-recursive) lock, its scoped guard and a condition variable
// waiting on it: std::mutex and std::condition_variable with the lock facts
// of platform/thread_annotations.h, which the standard types lack.
//
// Mutex: Lock/Unlock as std::mutex; the owner must not lock it again.
// MutexLock: holds a Mutex from construction to destruction; Unlock/Lock
//   release it early and take it back (the destructor releases it only when
//   held).
// CondVar: Wait* are entered and left with the mutex held, as
//   std::condition_variable; they may wake spuriously, so callers wait in a
//   loop on their own condition (which keeps that condition's reads visible
//   to the analysis: a predicate lambda would not be).
// LockGuard<M>: the same scoped guard for any capability type with
//   Lock()/Unlock() (platform::RecursiveMutex, sys::JMutex).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds it (no run-time check).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~LockGuard() RELEASE() {
    if (held_) mu_.Unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  // Releases early; the destructor then leaves it alone.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  // Takes it back after Unlock().
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = LockGuard<Mutex>;

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed (the caller still holds mu).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  bool WaitFor(Mutex& mu, std::chrono::milliseconds limit) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + limit);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
