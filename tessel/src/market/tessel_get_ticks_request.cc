// Tick history.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetTicks(const std::string&, const std::string&, JDateTime, u32, TesselGetTicksListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

}  // namespace tessel
