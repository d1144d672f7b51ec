// Waits for the threads a test left behind (detached reapers finishing a
// stop) to end before the process exits: a sanitizer's exit-time scan must
// not meet a thread that is halfway out.
#pragma once

#include <chrono>

namespace testing_support {

// Threads of this process, the caller included.
int ThreadCount();

// Waits until only the calling thread is left, or the timeout passes.
// True when it settled. Threads noted by NoteSanitizerThreads do not count.
bool WaitForOtherThreadsToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Under ThreadSanitizer the runtime keeps a background thread of its own
// from the program's first thread start to the process's end. Called while
// the process has one thread, this starts (and joins) one so that the
// runtime's thread exists, and notes the threads that are then left as the
// runtime's: WaitForOtherThreadsToEnd no longer waits for them. Without
// ThreadSanitizer, or when other threads already run, it notes nothing.
// Returns the number of threads noted.
int NoteSanitizerThreads();

}  // namespace testing_support
