// Tick history.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetTicks(const std::string& security, const std::string& exchange, JDateTime from, u32 count, TesselGetTicksListener* listener, u64 cookie) {
  // An unauthorized instance refuses at once through NotAuthorized with the cookie; security,
  // exchange, start time and count are not checked first.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
