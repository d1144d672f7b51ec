/*
 * POSIX version of the case-insensitive comparisons, each passing straight to strcasecmp or
 * strncasecmp.
 */
#include "platform/case_compare.h"

#include <strings.h>

namespace platform {

int CompareIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b); }

int CompareIgnoringCase(const char* a, const char* b, size_t length) { return strncasecmp(a, b, length); }

}  // namespace platform
