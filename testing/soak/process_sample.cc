/*
 * Takes a reading of the process: descriptors and threads are counted as entries of /proc
 * directories, the resident size is parsed from /proc/self/status, and the heap figure comes from
 * the live heap counter. A figure that cannot be read stays at -1. Describe formats a reading as
 * one line.
 */
#include "process_sample.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "live_heap.h"

namespace soak {
namespace {

// An error while opening or stepping through the listing gives -1, not a partial count.
int64_t CountEntries(const char* folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return -1;
  int64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return -1;
    ++n;
  }
  return n;
}

// Matches the line that begins with the field name and a colon; stoll skips the spaces and stops
// at the unit, so "VmRSS:   45678 kB" gives 45678.
int64_t StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

ProcessSample TakeSample() {
  ProcessSample s;
  // The directory listing holds a descriptor of its own while it runs, the
  // same one at every reading.
  s.fds = CountEntries("/proc/self/fd");
  s.threads = CountEntries("/proc/self/task");
  s.heapBytes = LiveHeapBytes();
  s.rssKb = StatusKb("VmRSS");
  return s;
}

std::string Describe(const ProcessSample& s) {
  return "fds " + std::to_string(s.fds) + ", threads " + std::to_string(s.threads) + ", heap " +
         std::to_string(s.heapBytes) + " B, rss " + std::to_string(s.rssKb) + " kB";
}

}  // namespace soak
