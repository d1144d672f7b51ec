// Operating-system wrappers of the library: lock, semaphore, thread,
// atomics, sleep and a millisecond clock. Every lock, wait, thread and
// shared flag of the library goes through them.
#pragma once

#include <memory>

#include "platform/mutex.h"
#include "platform/recursive_mutex.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "tessel/types.h"

namespace tessel::sys {

// Recursive: the owning thread may lock it again. A capability for the lock
// analysis; JMutexLock is its scoped guard.
class CAPABILITY("mutex") JMutex {
 public:
  JMutex() = default;
  virtual ~JMutex() = default;
  JMutex(const JMutex&) = delete;
  JMutex& operator=(const JMutex&) = delete;

  // The bodies pass the inner lock's facts on to this one, which the
  // analysis cannot follow.
  virtual bool Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.Lock();
    return true;
  }
  virtual bool Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.Unlock();
    return true;
  }

  // BasicLockable, for std::lock_guard.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }

 private:
  platform::RecursiveMutex mu_;
};

using JMutexLock = platform::LockGuard<JMutex>;

// Counting semaphore with a maximum count of 255. An initial count above
// 255 leaves it without a handle (reported with perror); its waits then fail
// with code -1.
class JSemaphore {
 public:
  explicit JSemaphore(u32 initial);
  virtual ~JSemaphore() = default;
  JSemaphore(const JSemaphore&) = delete;
  JSemaphore& operator=(const JSemaphore&) = delete;

  // Negative timeout: no limit. Signalled: *outCode = 0, true. Timed out:
  // *outCode = 0, false. No handle: *outCode = -1, false. outCode may be null.
  virtual bool Wait(i32 timeoutMs, u32* outCode);
  // Releases one; a release beyond the maximum has no effect. Returns true.
  virtual bool Post();

 private:
  platform::Semaphore sem_;
};

class JRunnable {
 public:
  virtual void Run(void* arg) = 0;
  virtual ~JRunnable() = default;
};

// A thread that runs a JRunnable once.
class JThread {
 public:
  JThread() = default;
  JThread(const JThread&) = delete;
  JThread& operator=(const JThread&) = delete;

  // False when this thread was already started (a JThread starts once) or
  // could not be created.
  bool Start(JRunnable* runnable, void* arg);
  // Waits without a time limit. Returns at once when the thread never
  // started; returns false without waiting when called from the thread
  // itself.
  bool Join();
  // True when the caller is this thread.
  bool IsCurrent() const { return thread_.IsCurrent(); }
  u32 id() const { return thread_.id(); }
  bool running() const { return running_; }

 private:
  platform::Thread thread_;
  bool running_ = false;
};

void Sleep(u32 ms);

// Stores newValue when *p equals expected; returns the previous value.
// AtomicCompareExchange(p, 1, 255) never matches a 0/1 flag: an atomic read.
u32 AtomicCompareExchange(u32* p, u32 newValue, u32 expected);
u32 AtomicExchange(u32* p, u32 value);     // returns the previous value
u32 AtomicIncrement(u32* p);               // returns the new value
u32 AtomicDecrement(u32* p);               // returns the new value

// Monotonic milliseconds with fractions.
double GetTickMs();

}  // namespace tessel::sys
