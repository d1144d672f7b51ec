/*
 * Tests the sys wrappers. JSemaphore caps its count, sets an out-code on every path and has timed
 * and unlimited waits. JThread starts once and joins safely, JMutex is recursive, and the atomics,
 * the clock and Sleep return the values shown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace std::chrono_literals;

TEST(Semaphore, CountIsCappedAt255) {
  sys::JSemaphore sem(0);
  // Every post reports success, even the 45 past the cap.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(sem.Post());
  int taken = 0;
  while (sem.Wait(0, nullptr)) ++taken;
  EXPECT_EQ(taken, 255);
}

TEST(Semaphore, OutCodeOnEveryPath) {
  sys::JSemaphore sem(0);
  u32 code = 77;
  EXPECT_FALSE(sem.Wait(0, &code));  // empty: at once, code 0
  EXPECT_EQ(code, 0u);
  sem.Post();
  code = 77;
  EXPECT_TRUE(sem.Wait(0, &code));
  EXPECT_EQ(code, 0u);

  // Above the 255 cap the semaphore gets no handle, so waits fail and report -1 as a u32.
  sys::JSemaphore broken(256);  // above the maximum: no handle
  code = 0;
  EXPECT_FALSE(broken.Wait(-1, &code));
  EXPECT_EQ(code, static_cast<u32>(-1));

  // A null out-pointer is fine on every path.
  EXPECT_FALSE(sem.Wait(0, nullptr));
  EXPECT_FALSE(broken.Wait(0, nullptr));
}

TEST(Semaphore, TimedWaitRunsItsTime) {
  sys::JSemaphore sem(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.Wait(50, nullptr));
  // 49 ms rather than 50 allows for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 49ms);
}

TEST(Semaphore, UnlimitedWaitEndsOnPostFromAnotherThread) {
  sys::JSemaphore sem(0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    woke = sem.Wait(-1, nullptr);
  });
  sem.Post();
  waiter.join();
  EXPECT_TRUE(woke);
}

namespace {
// Run stores its argument and then blocks on `release`, so the thread is still running when the
// test tries a second Start.
struct Recorder : sys::JRunnable {
  std::atomic<void*> arg{nullptr};
  std::atomic<bool> done{false};
  sys::JSemaphore release{0};
  void Run(void* a) override {
    arg = a;
    release.Wait(-1, nullptr);
    done = true;
  }
};

struct SelfJoiner : sys::JRunnable {
  sys::JThread* self = nullptr;
  std::atomic<int> result{-1};
  sys::JSemaphore started{0};
  void Run(void*) override {
    // Waiting for `started` keeps Join from running before Start has returned in the test's
    // thread.
    started.Wait(-1, nullptr);
    // Join called from the thread it would wait for returns false rather than blocking forever.
    result = self->Join() ? 1 : 0;
  }
};
}  // namespace

TEST(Thread, RunsOnceWithItsArgumentAndJoinWaitsForTheEnd) {
  Recorder r;
  sys::JThread t;
  int marker = 0;
  ASSERT_TRUE(t.Start(&r, &marker));
  EXPECT_FALSE(t.Start(&r, &marker));  // a JThread starts once
  r.release.Post();
  EXPECT_TRUE(t.Join());
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.arg.load(), &marker);
}

TEST(Thread, JoinIsSafeBeforeStartAndFromItself) {
  sys::JThread never;
  // Joining a thread that never started returns true at once.
  EXPECT_TRUE(never.Join());

  SelfJoiner s;
  sys::JThread t;
  s.self = &t;
  ASSERT_TRUE(t.Start(&s, nullptr));
  s.started.Post();
  EXPECT_TRUE(t.Join());
  EXPECT_EQ(s.result.load(), 0);  // refused, did not hang
}

// Locks the same mutex twice on purpose: the lock analysis does not model
// re-entry, so it is off for this one test.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
TEST(Mutex, IsRecursiveAndExcludesOthers) {
  sys::JMutex mu;
  mu.Lock();
  // A second Lock from the same thread does not block; it must be matched by a second Unlock
  // before others can lock.
  mu.Lock();
  std::atomic<bool> got{false};
  std::thread other([&] {
    mu.Lock();
    got = true;
    mu.Unlock();
  });
  mu.Unlock();
  // The pause gives the other thread time to try the lock while one level is still held.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);  // one lock still held
  mu.Unlock();
  other.join();
  EXPECT_TRUE(got);
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

TEST(Atomics, ReturnValues) {
  u32 v = 0;
  // The arguments are target, new value, comparand, and the call always returns the old value.
  // Because 255 does not match, v is left alone, which makes the call a plain read.
  EXPECT_EQ(sys::AtomicCompareExchange(&v, 1, 255), 0u);  // the read idiom
  EXPECT_EQ(v, 0u);
  v = 1;
  EXPECT_EQ(sys::AtomicCompareExchange(&v, 1, 255), 1u);
  EXPECT_EQ(sys::AtomicCompareExchange(&v, 5, 1), 1u);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(sys::AtomicExchange(&v, 9), 5u);
  // Increment and Decrement return the new value: 9 becomes 10, then 9 again.
  EXPECT_EQ(sys::AtomicIncrement(&v), 10u);
  EXPECT_EQ(sys::AtomicDecrement(&v), 9u);
}

TEST(Clock, MonotonicAndSleepAdvancesIt) {
  double a = sys::GetTickMs();
  sys::Sleep(50);
  double b = sys::GetTickMs();
  // 45 rather than 50 allows for clock granularity.
  EXPECT_GE(b - a, 45.0);
}
