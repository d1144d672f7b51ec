// The type library in the module's resources (TYPELIB 1), registered with
// the system's automation runtime. RegisterTypeLib writes
// TypeLib\{library}\1.0 and, for each of the library's interfaces, its
// Interface key naming the library and the system's marshaler, so that
// clients in other apartments reach the object through proxies built from
// the library; per-user registration writes the same under the user's
// classes. Windows only: on other systems the module writes the interface
// keys itself.
#pragma once

#include <string>

#include "platform/com/com_types.h"

namespace quarnet4::module {

// `modulePath` is the module's path in the system code page.
HRESULT RegisterTypeLibrary(const std::string& modulePath, bool perUser);

// Best effort: the keys the registration wrote are removed by name after
// it, whatever this answers.
HRESULT UnregisterTypeLibrary(bool perUser);

}  // namespace quarnet4::module
