/*
 * Start hands the body and a copy of the shared id cell to a heap record that Entry, on the new
 * thread, takes over and frees. Entry publishes the kernel id before running the body. Join waits
 * at most once and refuses to wait from the thread itself. Destroying a started, unjoined Thread
 * detaches it.
 */
#include "platform/thread.h"

#include <utility>

namespace platform {

Thread::~Thread() {
  if (started_ && !joined_) pthread_detach(handle_);
}

namespace {
// What the new thread needs; it owns the record, never the Thread object.
struct StartRecord {
  std::function<void()> body;
  std::shared_ptr<std::atomic<uint32_t>> id;
};
}  // namespace

bool Thread::Start(std::function<void()> body) {
  if (started_) return false;
  auto* record = new StartRecord{std::move(body), id_};
  if (pthread_create(&handle_, nullptr, &Thread::Entry, record) != 0) {
    // No thread exists to free the record, and started_ stays false, so Start may be called again.
    delete record;
    return false;
  }
  started_ = true;
  return true;
}

void* Thread::Entry(void* arg) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
  record->id->store(CurrentThreadId(), std::memory_order_release);
  record->body();
  return nullptr;
}

bool Thread::IsCurrent() const {
  return started_ && pthread_equal(handle_, pthread_self());
}

bool Thread::Join() {
  if (!started_ || joined_) return true;
  if (IsCurrent()) return false;
  pthread_join(handle_, nullptr);
  joined_ = true;
  return true;
}

}  // namespace platform
