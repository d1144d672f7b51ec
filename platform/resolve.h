// IPv4 addresses from host texts: the numeric forms and the system's
// resolver.
//
// Addresses are 32-bit values in network byte order, as sockaddr_in holds
// them; ports are in host order. Every function is safe from any thread
// and keeps no state between calls.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace platform {

// The numbers-and-dots forms of an IPv4 address ("a.b.c.d", and the older
// "a", "a.b", "a.b.c"; each part decimal, octal after a leading 0 or hex
// after 0x). False for any other text, and for "255.255.255.255", which
// reads as the all-ones value that stands for failure.
bool ParseNumericAddress(const char* text, uint32_t* networkOrder);

// The first IPv4 address the system's resolver (hosts file, DNS, ...) finds
// for name. False when it finds none. Blocks for as long as the resolver
// takes; there is no way to cut a look-up short.
bool LookUpHost(const char* name, uint32_t* networkOrder);

// An IPv4 socket address (family AF_INET) for the address and port.
sockaddr_in SocketAddress(uint32_t networkOrder, uint16_t port);

}  // namespace platform
