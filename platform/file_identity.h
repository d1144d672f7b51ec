// Whether an open file and a path name the same file.
//
// Two names are the same file when the system says they are one object
// (device and inode), whatever links or paths lead to it: a file renamed
// or removed after it was opened is no longer the file its old path names.
// Safe from any thread; the stream is only queried, never read or moved.
#pragma once

#include <cstdio>

namespace platform {

// True when the open stream is the file at path; false when either cannot
// be queried (a path that does not exist, a closed stream).
bool IsSameFile(std::FILE* open, const char* path);

}  // namespace platform
