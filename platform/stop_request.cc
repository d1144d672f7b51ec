/*
 * Turns SIGINT and SIGTERM into a polled event: CatchStopRequests blocks both in the calling
 * thread, inherited by threads it starts later, and WaitForStopRequest takes a pending one with
 * sigwait or sigtimedwait and returns its strsignal name.
 */
#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <chrono>

namespace platform {
namespace {

sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

}  // namespace

void CatchStopRequests() {
  const sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

std::string WaitForStopRequest(int64_t timeoutMs) {
  const sigset_t stops = StopSignals();
  int sig = 0;
  if (timeoutMs < 0) {
    // sigwait returns an error number instead of setting errno; a nonzero one just retries.
    while (sigwait(&stops, &sig) != 0) {
    }
    return strsignal(sig);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Recomputing the time left each pass keeps an interrupted wait from restarting the full
    // timeout.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return std::string();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sig = sigtimedwait(&stops, nullptr, &wait);
    if (sig > 0) return strsignal(sig);
    // EAGAIN: the time is up (checked above); EINTR: wait again.
  }
}

}  // namespace platform
