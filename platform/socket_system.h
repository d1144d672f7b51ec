// The system's socket headers, for platform/'s own sources only (code above
// platform/ includes platform/socket.h): POSIX's, or Windows Sockets 2's,
// with the one-time start-up Windows needs before any socket call.
#pragma once

#include "platform/socket.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace platform {

// True once the socket layer is up: Windows Sockets 2.2 started for the
// process (the first call starts it; the rest return at once). Always true
// on POSIX, where there is nothing to start.
#if defined(_WIN32)
bool StartSocketLayer();
#else
inline bool StartSocketLayer() { return true; }
#endif

}  // namespace platform
