/*
 * Windows version of the same comparisons, each passing straight to the C runtime's _stricmp or
 * _strnicmp.
 */
#include "platform/case_compare.h"

#include <string.h>

namespace platform {

int CompareIgnoringCase(const char* a, const char* b) { return _stricmp(a, b); }

int CompareIgnoringCase(const char* a, const char* b, size_t length) { return _strnicmp(a, b, length); }

}  // namespace platform
