#include "platform/stop_request.h"

#include <windows.h>

#include <atomic>
#include <chrono>

namespace platform {
namespace {

HANDLE g_stopped = nullptr;                // manual-reset event, set by the handler
std::atomic<const char*> g_name{nullptr};  // what was asked

// Runs on a thread the system starts for the event. Returning TRUE keeps
// the process alive; after a console close the system ends it anyway once
// the handler returns, so the handler gives the waiter a moment first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* name = event == CTRL_C_EVENT       ? "Ctrl-C"
                     : event == CTRL_BREAK_EVENT ? "Ctrl-Break"
                     : event == CTRL_CLOSE_EVENT ? "console closed"
                                                 : "system shutdown";
  const char* expected = nullptr;
  g_name.compare_exchange_strong(expected, name);
  SetEvent(g_stopped);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(2000);
  return TRUE;
}

}  // namespace

void CatchStopRequests() {
  if (g_stopped) return;
  g_stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::string WaitForStopRequest(int64_t timeoutMs) {
  if (!g_stopped) CatchStopRequests();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::string();
      wait = static_cast<DWORD>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    if (WaitForSingleObject(g_stopped, wait) == WAIT_OBJECT_0) {
      const char* name = g_name.load();
      return name ? name : "stop";
    }
  }
}

}  // namespace platform
