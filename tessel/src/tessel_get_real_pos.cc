// Portfolio snapshots: orders, trades, closed and real positions.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetRealPos(const std::string& portfolio, u64 cookie, TesselGetRealPosListener* listener) {
  // The cookie comes before the listener in this signature, unlike its siblings; the refusal still
  // passes listener then cookie to NotAuthorized and returns false.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::GetMyOrders(const std::string& portfolio, TesselGetMyOrdersListener* listener, u64 cookie) {
  // Unauthorized: refused through NotAuthorized with the cookie, and false is returned.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::GetMyTrades(const std::string& portfolio, TesselGetMyTradesListener* listener, u64 cookie) {
  // Same guard as GetMyOrders.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::GetMyClosePos(const std::string& portfolio, TesselGetMyClosePosListener* listener, u64 cookie) {
  // Same guard; the portfolio name is not checked before it.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
