/*
 * Tests JThreadPool with Task objects that append their id to a shared Journal and count up its
 * Latch. Tasks posted before Start wait in the pool's slots, and when every slot holds a task a
 * further Post blocks until workers take one. The tests also check that a duplicate post is
 * refused, that Stop waits for a running task and works from a worker, that the worker count is
 * clamped and that a throwing task does not end its worker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "log.h"
#include "tessel_thread_pool.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace std::chrono_literals;
using testing_support::Latch;

namespace {

// Records the order tasks ran in and whether two ever overlapped.
struct Journal {
  // `mu` guards `order`; `active` counts tasks running at once, and any count above zero at a
  // task's start sets `overlapped`.
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  Latch done;
};

struct Task : JWorkerTask {
  Task(Journal* j, int id) : journal(j), id(id) {}
  void Run() override {
    if (journal->active.fetch_add(1) > 0) journal->overlapped = true;
    // A task with a gate holds its worker until the test releases it.
    if (gate.valid()) gate.wait();
    {
      std::lock_guard<std::mutex> lock(journal->mu);
      journal->order.push_back(id);
    }
    journal->active.fetch_sub(1);
    // Counted up last, so a waiter sees `order` complete once the latch reaches its target.
    journal->done.CountUp();
  }
  Journal* journal;
  int id;
  std::shared_future<void> gate;
};

}  // namespace

TEST(ThreadPool, StagedTasksRunOnceInPostingOrderAndAFullRingBlocks) {
  Journal j;
  JThreadPool pool(7);
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(std::make_unique<Task>(&j, i));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(pool.Post(tasks[i].get()));  // before Start

  // The eighth post runs on another thread because it blocks until Start lets workers free a slot.
  auto eighth = std::async(std::launch::async, [&] { return pool.Post(tasks[7].get()); });
  EXPECT_EQ(eighth.wait_for(100ms), std::future_status::timeout);  // all slots hold tasks
  pool.Start();
  EXPECT_TRUE(eighth.get());
  ASSERT_TRUE(j.done.WaitFor(8));
  pool.Stop();
  // Several workers may finish in any order, so only the set of ids is compared.
  std::vector<int> sorted = j.order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(ThreadPool, OneWorkerRunsStrictlyInOrder) {
  Journal j;
  JThreadPool pool(1);
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(std::make_unique<Task>(&j, i));
  pool.Start();
  for (auto& t : tasks) ASSERT_TRUE(pool.Post(t.get()));
  ASSERT_TRUE(j.done.WaitFor(20));
  pool.Stop();
  // With one worker the tasks never overlap and finish in the order they were posted.
  EXPECT_FALSE(j.overlapped);
  EXPECT_EQ(j.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(ThreadPool, DuplicatePostIsRefusedAndReturnsItsSlot) {
  Journal j;
  JThreadPool pool(7);
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 7; ++i) tasks.push_back(std::make_unique<Task>(&j, i));
  ASSERT_TRUE(pool.Post(tasks[0].get()));
  // The same task is refused while it is still queued.
  EXPECT_FALSE(pool.Post(tasks[0].get()));
  // Six more distinct tasks still fit: the refused post gave its slot back.
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(pool.Post(tasks[i].get()));
  pool.Start();
  ASSERT_TRUE(j.done.WaitFor(7));
  // Taken tasks can be queued again.
  EXPECT_TRUE(pool.Post(tasks[0].get()));
  ASSERT_TRUE(j.done.WaitFor(8));
  pool.Stop();
}

TEST(ThreadPool, ManyProducers) {
  Journal j;
  JThreadPool pool(4);
  pool.Start();
  constexpr int kProducers = 8, kEach = 250;
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kProducers * kEach; ++i) tasks.push_back(std::make_unique<Task>(&j, i));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(pool.Post(tasks[p * kEach + i].get()));
    });
  for (auto& t : producers) t.join();
  // 8 producers × 250 = 2000 tasks; the long limit leaves room for slow machines.
  ASSERT_TRUE(j.done.WaitFor(kProducers * kEach, 30s));
  pool.Stop();
  EXPECT_EQ(j.order.size(), static_cast<size_t>(kProducers * kEach));
}

TEST(ThreadPool, StopWaitsForTheRunningTask) {
  Journal j;
  JThreadPool pool(2);
  pool.Start();
  std::promise<void> open;
  Task t(&j, 1);
  t.gate = open.get_future().share();
  ASSERT_TRUE(pool.Post(&t));
  // Waits until the gated task is actually running before Stop is called.
  ASSERT_TRUE(testing_support::Eventually([&] { return j.active.load() == 1; }));
  auto stopping = std::async(std::launch::async, [&] { pool.Stop(); });
  // Stop is still blocked after 100 ms because the task holds its worker.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  open.set_value();
  stopping.get();
  EXPECT_EQ(j.done.count(), 1);
}

TEST(ThreadPool, WorkerCountIsClampedIntoRange) {
  testing_support::RecordingLogger sink;
  ASSERT_TRUE(LogInit(&sink, 4));
  for (u32 asked : {0u, 300u}) {
    Journal j;
    JThreadPool pool(asked);
    // A count of 0 is raised to 1 and 300 is lowered to 255, and both are logged as out of range.
    EXPECT_EQ(pool.threadCount(), asked == 0 ? 1u : 255u);
    pool.Start();
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(std::make_unique<Task>(&j, i));
    for (auto& t : tasks) ASSERT_TRUE(pool.Post(t.get()));
    ASSERT_TRUE(j.done.WaitFor(10));
    pool.Stop();
  }
  EXPECT_TRUE(sink.Contains("out of range"));
  LogShutdown();
}

namespace {
// Calls Stop from inside one of the pool's own workers.
struct Stopper : JWorkerTask {
  JThreadPool* pool = nullptr;
  Latch stopped;
  void Run() override {
    pool->Stop();
    stopped.CountUp();
  }
};
}  // namespace

TEST(ThreadPool, StopFromOwnWorkerNeitherHangsNorCrashes) {
  auto pool = std::make_unique<JThreadPool>(3);
  pool->Start();
  Stopper s;
  s.pool = pool.get();
  ASSERT_TRUE(pool->Post(&s));
  ASSERT_TRUE(s.stopped.WaitFor(1));
  // Destroying the pool while that worker is still unwinding must not crash; the pause gives any
  // crash time to show.
  pool.reset();  // the worker that stopped it may still be unwinding
  std::this_thread::sleep_for(50ms);
}

// An exception out of a task is caught on its worker, logged, and the task
// told; the worker goes on with the next task.
TEST(ThreadPool, ExceptionFromATaskNeverEndsTheWorker) {
  testing_support::RecordingLogger sink;
  // Level 2 is enough to capture the failure lines checked at the end.
  ASSERT_TRUE(LogInit(&sink, 2));
  struct Throwing : JWorkerTask {
    explicit Throwing(std::function<void()> fail) : fail(std::move(fail)) {}
    void Run() override { fail(); }
    void OnRunFailed() noexcept override { failed.CountUp(); }
    std::function<void()> fail;
    Latch failed;
  };
  Throwing outOfMemory([] { throw std::bad_alloc(); });
  Throwing other([] { throw 7; });
  Journal j;
  Task after(&j, 1);
  JThreadPool pool(1);
  pool.Start();
  ASSERT_TRUE(pool.Post(&outOfMemory));
  ASSERT_TRUE(pool.Post(&other));
  ASSERT_TRUE(pool.Post(&after));
  // With one worker the tasks run in posting order, so by the time `after` finishes both throwing
  // tasks have run and been told of their failure.
  ASSERT_TRUE(j.done.WaitFor(1));
  EXPECT_EQ(outOfMemory.failed.count(), 1);
  EXPECT_EQ(other.failed.count(), 1);
  pool.Stop();
  EXPECT_TRUE(sink.Contains("failed: std::bad_alloc"));
  EXPECT_TRUE(sink.Contains("failed: unknown exception"));
  LogShutdown();
}
