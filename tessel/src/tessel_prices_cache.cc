// History bars served through the price cache.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetBars(const std::string&, const std::string&, u32, JDateTime, JDateTime, i32, u64, TesselHistoryBarsListener*) { return false; }

}  // namespace tessel
