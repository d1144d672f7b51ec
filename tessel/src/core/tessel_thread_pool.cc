#include "tessel_thread_pool.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "log.h"

namespace tessel {

// Everything a worker touches. Each worker holds a reference, so a worker
// that stopped its own pool can finish after the pool is gone.
struct JThreadPool::State {
  explicit State(u32 capacity) : capacity(capacity), freeSlots(capacity), ring(capacity, nullptr) {}

  const u32 capacity;
  sys::JMutex stateLock;
  sys::JMutex queueLock;
  i32 writeIndex GUARDED_BY(queueLock) = 0;
  i32 readIndex GUARDED_BY(queueLock) = 0;
  u8 running GUARDED_BY(stateLock) = 0;
  sys::JSemaphore items{0};
  sys::JSemaphore freeSlots;
  std::vector<JWorkerTask*> ring GUARDED_BY(queueLock);
};

namespace {

u32 ClampThreads(u32 threads) {
  if (threads >= 1 && threads <= JThreadPool::kMaxThreads) return threads;
  u32 used = threads < 1 ? 1 : JThreadPool::kMaxThreads;
  LogWarn("Worker thread count %u is out of range, using %u", threads, used);
  return used;
}

// Marks the threads of each pool, so that Stop can tell a worker of its own.
thread_local const void* t_workerOf = nullptr;

// Runs the task; an exception out of it is logged and the task told, and
// the worker carries on.
void RunTask(JWorkerTask* task) {
  try {
    task->Run();
    return;
  } catch (const std::exception& e) {
    LogError("Worker task 0x%llX failed: %s", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(task)),
             e.what());
  } catch (...) {
    LogError("Worker task 0x%llX failed: unknown exception",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(task)));
  }
  task->OnRunFailed();
}

}  // namespace

JThreadPool::JThreadPool(u32 threads)
    : threadCount_(ClampThreads(threads)), state_(std::make_shared<State>(threadCount_)) {}

JThreadPool::~JThreadPool() = default;

void JThreadPool::Start() {
  {
    sys::JMutexLock guard(state_->stateLock);
    state_->running = 1;
  }
  for (u32 i = 0; i < threadCount_; ++i) {
    auto thread = std::make_unique<sys::JThread>();
    // Each worker owns a reference to the state for its whole life.
    auto* ref = new std::shared_ptr<State>(state_);
    if (!thread->Start(this, ref)) {
      delete ref;
      LogError("Worker thread %u failed to start", i);
    }
    workers_.push_back(std::move(thread));
  }
}

bool JThreadPool::Post(JWorkerTask* task) {
  State& s = *state_;
  if (!s.freeSlots.Wait(-1, nullptr)) return false;
  sys::JMutexLock guard(s.queueLock);
  if (std::find(s.ring.begin(), s.ring.end(), task) != s.ring.end()) {
    s.freeSlots.Post();
    return false;
  }
  s.ring[s.writeIndex] = task;
  s.writeIndex = static_cast<i32>((s.writeIndex + 1) % s.capacity);
  s.items.Post();
  return true;
}

void JThreadPool::Run(void* arg) {
  std::shared_ptr<State> owned = std::move(*static_cast<std::shared_ptr<State>*>(arg));
  delete static_cast<std::shared_ptr<State>*>(arg);
  State& s = *owned;
  t_workerOf = &s;
  auto running = [&s] {
    sys::JMutexLock guard(s.stateLock);
    return s.running != 0;
  };
  if (!running()) return;
  do {
    // No time limit: Stop posts one item per worker to wake them.
    if (s.items.Wait(-1, nullptr)) {
      if (!running()) break;  // woken by Stop
      JWorkerTask* task;
      {
        sys::JMutexLock guard(s.queueLock);
        task = s.ring[s.readIndex];
        s.ring[s.readIndex] = nullptr;
        s.readIndex = static_cast<i32>((s.readIndex + 1) % s.capacity);
        s.freeSlots.Post();
      }
      if (task) RunTask(task);
    }
  } while (running());
}

bool JThreadPool::IsWorkerThread() const { return t_workerOf == state_.get(); }

void JThreadPool::Stop() {
  {
    sys::JMutexLock guard(state_->stateLock);
    state_->running = 0;
  }
  // Idle workers wait without a time limit: one item each wakes them.
  for (size_t i = 0; i < workers_.size(); ++i) state_->items.Post();
  for (const std::unique_ptr<sys::JThread>& t : workers_) {
    // A worker stopping its own pool cannot wait for itself: it leaves the
    // loop once its task returns.
    t->Join();
  }
  workers_.clear();
}

}  // namespace tessel
