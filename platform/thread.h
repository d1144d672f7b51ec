// A joinable thread that is safe to misuse.
//
// Join() on a thread that was never started returns at once; Join() from the
// thread itself returns false instead of waiting for ever; destroying a
// Thread that still runs detaches it (the body must not outlive what it
// uses, which is the owner's business).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The kernel's id of the calling thread (what log lines show).
uint32_t CurrentThreadId();

class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread. False when already started or when the
  // system refused to create the thread.
  bool Start(std::function<void()> body);

  // Waits for the thread to end. True when it has ended (or never started);
  // false when called from the thread itself, which cannot wait for itself.
  bool Join();

  bool started() const { return started_; }
  // True when the calling thread is this thread.
  bool IsCurrent() const;
  // The kernel id of the thread once it runs, else 0.
  uint32_t id() const { return id_->load(std::memory_order_acquire); }

 private:
  static void* Entry(void* record);

  pthread_t handle_{};
  bool started_ = false;
  bool joined_ = false;
  // Shared with the running thread, which may outlive this object.
  std::shared_ptr<std::atomic<uint32_t>> id_ = std::make_shared<std::atomic<uint32_t>>(0);
};

}  // namespace platform
