// The all-portfolios request.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetPortfolioMass(const std::vector<std::string>&, u32, TesselPortfolioMassListener* listener, u64 state) {
  return Unavailable(listener, state);
}

}  // namespace tessel
