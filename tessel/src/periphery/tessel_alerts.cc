// Price alerts.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::AddAlert(const std::string&, TesselPortfolioActionResultListener* listener, u64 cookie, const std::string&, const std::string&, i64, u32, u32, f64,
                         u32, u32, const std::string&, const std::string&, const std::string&, const std::string&) {
  return Unavailable(listener, cookie);
}

bool JInstance::GetAlerts(i64, TesselAlertsListener* listener, u64 cookie) { return Unavailable(listener, cookie); }

bool JInstance::RemoveAlert(i64, const std::string&, TesselPortfolioActionResultListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

}  // namespace tessel
