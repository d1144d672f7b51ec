// History bars served through the price cache.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetBars(const std::string&, const std::string&, u32, JDateTime, JDateTime, i32, u64 cookie, TesselHistoryBarsListener* listener) {
  // Served without a session from the cache, which this version does not keep.
  Refuse(listener, kNotAvailable, TesselError_BadResponse, cookie);
  return false;
}

}  // namespace tessel
