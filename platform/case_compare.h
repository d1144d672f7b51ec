// Comparing C strings with letter case ignored.
//
// Bytes are compared one by one after folding each to lower case the way
// the C library's current locale folds it (the ASCII letters only, in the
// "C" locale a process starts in). Results order like strcmp: negative,
// zero or positive. Safe from any thread.
#pragma once

#include <cstddef>

namespace platform {

// a against b, up to the end of either.
int CompareIgnoringCase(const char* a, const char* b);
// a against b, at most length bytes (fewer when either ends sooner).
int CompareIgnoringCase(const char* a, const char* b, size_t length);

}  // namespace platform
