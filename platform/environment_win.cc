#include "platform/environment.h"

#include <stdlib.h>

namespace platform {

bool SetEnvironment(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

// An empty value removes the variable.
void UnsetEnvironment(const char* name) { _putenv_s(name, ""); }

}  // namespace platform
