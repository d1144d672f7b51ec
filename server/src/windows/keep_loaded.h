// Keeps the module mapped until the process ends, once it has made an
// object. The protocol library an object starts runs threads in the
// module's code for the rest of the process (it is started once and
// stopped by the exit clean-up), so the module must outlive every object:
// COM unloads an in-process server whose DllCanUnloadNow answers S_OK,
// and a client's CoFreeUnusedLibraries would otherwise pull the code from
// under those threads. Windows only: elsewhere the component runtime never
// unloads a module.
#pragma once

namespace quarnet4::module {

// Idempotent and safe from any thread.
void KeepLoaded();

}  // namespace quarnet4::module
