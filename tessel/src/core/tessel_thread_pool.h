// The fixed set of worker threads that runs every channel's receive step,
// the parsing and the listener calls.
#pragma once

#include <memory>
#include <vector>

#include "sys.h"
#include "tessel/types.h"

namespace tessel {

// A unit of work. The pool runs it and never deletes it.
class JWorkerTask {
 public:
  virtual void Run() = 0;
  virtual ~JWorkerTask() = default;
  // Called on the same worker when Run ended by an exception, which the
  // pool has caught and logged (no exception ends a worker): the task
  // fails itself here. Base: nothing. (So a Run that may end with its task
  // deleted lets no exception out past that point.)
  virtual void OnRunFailed() noexcept {}
};

// A ring of task slots guarded by two counting semaphores: producers wait
// for a free slot, workers for an item. A task already waiting in the ring
// is not queued twice. The ring holds as many slots as there are workers.
// Idle workers wait without a time limit: Stop posts one item each.
class JThreadPool : public sys::JRunnable {
 public:
  static constexpr u32 kMaxThreads = 255;  // the semaphores count to 255

  // The count is kept within 1..255 (with a warning); no thread starts yet.
  explicit JThreadPool(u32 threads);
  ~JThreadPool() override;

  // Starts the workers.
  void Start();
  // Waits for a free slot without a time limit, then queues the task.
  // False when the task is already queued (or the wait failed).
  bool Post(JWorkerTask* task);
  // Stops and joins every worker; each finishes its current task first.
  // Safe from a worker itself: that worker is not joined, ends after its
  // task, and no longer touches the pool.
  void Stop();

  u32 threadCount() const { return threadCount_; }

  // The worker loop; arg is the pool's shared state.
  void Run(void* arg) override;

  // True when the calling thread is one of this pool's workers.
  bool IsWorkerThread() const;

 private:
  struct State;

  u32 threadCount_;
  std::shared_ptr<State> state_;
  std::vector<std::unique_ptr<sys::JThread>> workers_;
};

}  // namespace tessel
