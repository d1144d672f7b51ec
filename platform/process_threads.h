// The threads of the running process, as the system lists them.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The ids (as CurrentThreadId gives them) of every thread of this process,
// the caller's included, into *ids. False when the system's list cannot be
// read.
bool ProcessThreadIds(std::vector<uint32_t>* ids);

}  // namespace platform
