// The all-portfolios request.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetPortfolioMass(const std::vector<std::string>& portfolios, u32 mode, TesselPortfolioMassListener* listener, u64 state) {
  // The caller's state value stands where other requests pass a cookie, so the refusal carries it
  // with the listener.
  if (!authorized()) {
    NotAuthorized(listener, state);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
