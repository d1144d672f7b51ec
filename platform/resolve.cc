/*
 * Wraps inet_addr and getaddrinfo for IPv4 and builds sockaddr_in values from a network-order
 * address and host-order port.
 */
#include "platform/resolve.h"

#include "platform/socket_system.h"

namespace platform {

bool ParseNumericAddress(const char* text, uint32_t* networkOrder) {
  const uint32_t address = inet_addr(text);
  if (address == INADDR_NONE) return false;
  *networkOrder = address;
  return true;
}

bool LookUpHost(const char* name, uint32_t* networkOrder) {
  // Fails when the socket layer cannot be started.
  if (!StartSocketLayer()) return false;
  addrinfo hints{};
  // AF_INET limits results to IPv4, so ai_addr is a sockaddr_in; SOCK_STREAM keeps one entry per
  // address.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  *networkOrder = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

sockaddr_in SocketAddress(uint32_t networkOrder, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkOrder;
  address.sin_port = htons(port);
  return address;
}

}  // namespace platform
