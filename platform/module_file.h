// The file a piece of loaded code came from.
//
// For an address inside the executable or a shared library the process
// has loaded, the path of that file, as the loader knows it. Safe from any
// thread.
#pragma once

#include <string>

namespace platform {

// The canonical absolute path (links resolved) of the file holding
// address; the loader's own name for it when that cannot be made
// canonical; empty when no loaded file holds address.
std::string ModuleFileOf(const void* address);

}  // namespace platform
