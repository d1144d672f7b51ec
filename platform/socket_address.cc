// Address conversions: the same calls on POSIX and on Windows.
#include "platform/socket_system.h"

namespace platform {

std::string DottedAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return std::string();
  return text;
}

uint16_t HostPort(const sockaddr_in& address) { return ntohs(address.sin_port); }

bool MakeAddress(const char* dotted, uint16_t port, sockaddr_in* out) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, dotted, &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

}  // namespace platform
