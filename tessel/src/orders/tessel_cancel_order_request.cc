// The server's description of a refused order.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetCancelOrderDescr(i64, TesselCancelOrderDescrListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

}  // namespace tessel
