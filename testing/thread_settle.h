// Waits for the threads a test left behind (detached reapers finishing a
// stop) to end before the process exits: a sanitizer's exit-time scan must
// not meet a thread that is halfway out.
#pragma once

#include <chrono>

namespace testing_support {

// Threads of this process, the caller included.
int ThreadCount();

// Waits until only the calling thread is left, or the timeout passes.
// True when it settled.
bool WaitForOtherThreadsToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
