#include "platform/signals.h"

namespace platform {

// Windows has no SIGPIPE: a send on a reset connection fails with an error
// code and nothing else happens.
void IgnoreSigpipeIfDefault() {}

}  // namespace platform
