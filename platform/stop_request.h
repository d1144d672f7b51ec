// A program's stop request from outside: SIGINT or SIGTERM on POSIX;
// Ctrl-C, Ctrl-Break or the closing of its console on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// From now on stop requests are held for WaitForStopRequest instead of
// ending the process. Call it before any thread starts (on POSIX every
// thread inherits the blocked signals from the one that starts it).
void CatchStopRequests();

// Waits for a stop request for at most timeoutMs milliseconds (negative:
// without a limit). Returns the request's name ("Interrupt", "Terminated",
// "Ctrl-C", ...), or an empty string when the time ran out.
std::string WaitForStopRequest(int64_t timeoutMs);

}  // namespace platform
