// A reading of what the process holds: open descriptors (the entries of
// /proc/self/fd), threads (/proc/self/task), the live C++ heap
// (live_heap.h) and the resident size (VmRSS of /proc/self/status). A
// reading of -1 means the figure could not be read. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace soak {

struct ProcessSample {
  int64_t fds = -1;
  int64_t threads = -1;
  int64_t heapBytes = -1;
  int64_t rssKb = -1;
};

ProcessSample TakeSample();

// "fds 12, threads 5, heap 1234567 B, rss 45678 kB"
std::string Describe(const ProcessSample& s);

}  // namespace soak
