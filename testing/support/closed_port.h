// A port of 127.0.0.1 that nothing listens on, for connects that must be
// refused: the system picks one for a listener that then closes at once.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace testing_support {

inline uint16_t ClosedLoopbackPort() {
  uint16_t port = 0;
  int error = 0;
  platform::CloseSocket(platform::ListenLoopback(&port, &error));
  return port;
}

}  // namespace testing_support
