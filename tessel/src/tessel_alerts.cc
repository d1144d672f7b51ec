// Price alerts.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::AddAlert(const std::string& portfolio, TesselPortfolioActionResultListener* listener, u64 cookie, const std::string& exchange, const std::string& security, i64 alertNo, u32 field, u32 condition, f64 conditionValue, u32 days, u32 flags, const std::string& workspace, const std::string& sound, const std::string& email, const std::string& sms) {
  // The authorization check comes first: an unauthorized call is handed with its listener and
  // cookie to NotAuthorized and returns false, before any data server is looked up.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::GetAlerts(i64 alertNo, TesselAlertsListener* listener, u64 cookie) {
  // Same guard as AddAlert; the alert number plays no part in the refusal.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::RemoveAlert(i64 alertNo, const std::string& portfolio, TesselPortfolioActionResultListener* listener, u64 cookie) {
  // Same guard; portfolio and alert number are not checked before it.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
