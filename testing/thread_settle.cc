/*
 * Counts threads as the non-dot entries of /proc/self/task and polls that count every 2 ms until
 * one remains or time runs out.
 */
#include "testing/thread_settle.h"

#include <dirent.h>

#include <thread>

namespace testing_support {

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  // A -1 here makes WaitForOtherThreadsToEnd return true at once, since -1 is not above 1.
  if (!dir) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

bool WaitForOtherThreadsToEnd(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (ThreadCount() > 1) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
