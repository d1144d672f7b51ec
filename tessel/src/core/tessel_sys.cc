/*
 * Thin wrappers that give the engine a semaphore, a thread, sleep, atomic operations and a
 * monotonic millisecond clock, each forwarding to the platform layer; JSemaphore reports wait
 * results as booleans and JThread refuses a second Start while running.
 */
#include <cstdio>
#include <utility>

#include "platform/atomic.h"
#include "platform/clock.h"
#include "sys.h"

namespace tessel::sys {

JSemaphore::JSemaphore(u32 initial) : sem_(initial, platform::Semaphore::kDefaultMax) {
  if (!sem_.valid()) perror("CreateSemaphore failed");
}

bool JSemaphore::Wait(i32 timeoutMs, u32* outCode) {
  platform::Semaphore::WaitResult r = sem_.Wait(timeoutMs);
  // An invalid semaphore yields code -1 cast to u32; a timeout yields 0 and still returns false.
  if (outCode) *outCode = (r == platform::Semaphore::WaitResult::kInvalid) ? static_cast<u32>(-1) : 0;
  return r == platform::Semaphore::WaitResult::kSignalled;
}

bool JSemaphore::Post() {
  sem_.Post();
  return true;
}

bool JThread::Start(JRunnable* runnable, void* arg) {
  if (running_) return false;
  running_ = true;
  // A failed platform start clears running_, so Start can be retried.
  if (!thread_.Start([runnable, arg] { runnable->Run(arg); })) running_ = false;
  return running_;
}

bool JThread::Join() { return thread_.Join(); }

void Sleep(u32 ms) { platform::SleepMs(ms); }

u32 AtomicCompareExchange(u32* p, u32 newValue, u32 expected) {
  return platform::AtomicCompareExchange(p, newValue, expected);
}
u32 AtomicExchange(u32* p, u32 value) { return platform::AtomicExchange(p, value); }
u32 AtomicIncrement(u32* p) { return platform::AtomicIncrement(p); }
u32 AtomicDecrement(u32* p) { return platform::AtomicDecrement(p); }

double GetTickMs() { return platform::MonotonicMs(); }

}  // namespace tessel::sys
