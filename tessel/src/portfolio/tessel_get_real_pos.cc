// Portfolio snapshots: orders, trades, closed and real positions.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetRealPos(const std::string&, u64 cookie, TesselGetRealPosListener* listener) { return Unavailable(listener, cookie); }

bool JInstance::GetMyOrders(const std::string&, TesselGetMyOrdersListener* listener, u64 cookie) { return Unavailable(listener, cookie); }

bool JInstance::GetMyTrades(const std::string&, TesselGetMyTradesListener* listener, u64 cookie) { return Unavailable(listener, cookie); }

bool JInstance::GetMyClosePos(const std::string&, TesselGetMyClosePosListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

}  // namespace tessel
