// The file a piece of loaded code came from, and the running program's.
//
// For an address inside the executable or a shared library the process
// has loaded, the path of that file, as the loader knows it. Safe from any
// thread. On Windows paths come in the system's code page (the one fopen
// and the other byte-string calls read), a name that code page cannot show
// in its short form.
#pragma once

#include <string>

namespace platform {

// The canonical absolute path (links resolved) of the file holding
// address; the loader's own name for it when that cannot be made
// canonical; empty when no loaded file holds address.
std::string ModuleFileOf(const void* address);

// The absolute path of the running program's executable; empty when the
// system does not say.
std::string ExecutablePath();

}  // namespace platform
