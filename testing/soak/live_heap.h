// The bytes the program's C++ code holds from the free store right now:
// this program replaces the global operator new and delete (every form but
// the over-aligned ones) and counts what is handed out and given back. The
// program exports its symbols, so a module it loads later allocates
// through the same operators and is counted too.
//
// Memory taken with malloc directly (strings of the component runtime, the
// TLS library) is not seen here; the resident size of the process
// (process_sample.h) covers it, more coarsely.
#pragma once

#include <cstdint>

namespace soak {

// Bytes allocated with operator new and not yet deleted. Any thread.
int64_t LiveHeapBytes();

}  // namespace soak
