#include "testing/support/thread_settle.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/process_threads.h"
#include "platform/thread.h"

#if defined(__SANITIZE_THREAD__)
#define TESTING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTING_THREAD_SANITIZER 1
#endif
#endif

namespace testing_support {
namespace {

long ThisThreadId() { return static_cast<long>(platform::CurrentThreadId()); }

// The ids of the process's threads; false when they cannot be listed.
bool TaskIds(std::set<long>* ids) {
  std::vector<uint32_t> listed;
  if (!platform::ProcessThreadIds(&listed)) return false;
  for (uint32_t id : listed) ids->insert(static_cast<long>(id));
  return true;
}

std::mutex g_notedMu;
std::set<long>& Noted() {
  static std::set<long>* noted = new std::set<long>;  // never destroyed: used at exit
  return *noted;
}

// Threads other than the caller and the noted ones; -1 when unknown.
int OtherThreads() {
  std::set<long> ids;
  if (!TaskIds(&ids)) return -1;
  ids.erase(ThisThreadId());
  std::lock_guard<std::mutex> lock(g_notedMu);
  int n = 0;
  for (long id : ids)
    if (Noted().count(id) == 0) ++n;
  return n;
}

}  // namespace

int ThreadCount() {
  std::vector<uint32_t> listed;
  return platform::ProcessThreadIds(&listed) ? static_cast<int>(listed.size()) : -1;
}

bool WaitForOtherThreadsToEnd(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (OtherThreads() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int NoteSanitizerThreads() {
#if defined(TESTING_THREAD_SANITIZER)
  // Only from a single-threaded start can the runtime's thread be told
  // apart from the program's.
  if (ThreadCount() != 1) return 0;
  long starter = 0;
  std::thread([&starter] { starter = ThisThreadId(); }).join();
  std::set<long> ids;
  if (!TaskIds(&ids)) return 0;
  ids.erase(ThisThreadId());
  ids.erase(starter);  // it may linger in the list for a moment after the join
  std::lock_guard<std::mutex> lock(g_notedMu);
  Noted().insert(ids.begin(), ids.end());
  return static_cast<int>(ids.size());
#else
  return 0;
#endif
}

}  // namespace testing_support
