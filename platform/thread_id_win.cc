/*
 * Windows form of CurrentThreadId, returning the calling thread's system id.
 */
#include <windows.h>

#include "platform/thread.h"

namespace platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

}  // namespace platform
