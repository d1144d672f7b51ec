#include "testing/support/thread_settle.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define TESTING_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTING_THREAD_SANITIZER 1
#endif
#endif

namespace testing_support {
namespace {

long ThisThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// The ids in /proc/self/task; false when it cannot be read.
bool TaskIds(std::set<long>* ids) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ids->insert(strtol(e->d_name, nullptr, 10));
  closedir(dir);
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
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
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
