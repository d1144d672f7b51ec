// Process-wide signal settings the library needs.
#pragma once

namespace platform {

// A write to a socket the peer has reset raises SIGPIPE, which ends the
// process by default. Sets SIGPIPE to ignored when it is still at its
// default disposition; a handler the host installed is left alone.
void IgnoreSigpipeIfDefault();

}  // namespace platform
