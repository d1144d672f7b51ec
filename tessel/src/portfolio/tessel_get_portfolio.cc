// The portfolio stream.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::ListenPortfolio(const std::string& portfolio, TesselPortfolioListener* listener, u32) {
  return Unavailable(listener, portfolio);
}

bool JInstance::CancelPortfolio(const std::string&, u32) { return false; }

}  // namespace tessel
