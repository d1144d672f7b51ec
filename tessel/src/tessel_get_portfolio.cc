// The portfolio stream.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::ListenPortfolio(const std::string& portfolio, TesselPortfolioListener* listener, u32 mode) {
  // The refusal passes the portfolio name to NotAuthorized where other requests pass a cookie.
  if (!authorized()) {
    NotAuthorized(listener, portfolio);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  (void)mode;
  return false;
}

bool JInstance::CancelPortfolio(const std::string&, u32) { return false; }

}  // namespace tessel
