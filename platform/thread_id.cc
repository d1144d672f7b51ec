#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread.h"

namespace platform {

// Asked of the system at every call rather than kept in a thread_local:
// inside the dynamically loaded module a thread_local lives in storage the
// loader frees and hands to later threads, which the race detector cannot
// follow. Callers are the log and thread start, not hot paths.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace platform
