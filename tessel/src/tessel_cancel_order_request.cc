// The server's description of a refused order.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetCancelOrderDescr(i64 orderNo, TesselCancelOrderDescrListener* listener, u64 cookie) {
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
