// Order actions: place, move, cancel.
#include "tessel_instance.h"

namespace tessel {

// This only reports whether a listener was given; the listener is not stored.
bool JInstance::SetOrderStreamingListener(TesselOrderActionResultListener* listener) { return listener != nullptr; }

bool JInstance::PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, i32 action, i32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount, const std::string& conditionExchange, const std::string& conditionSecurity, f64 conditionPrice, u32 fillMode, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  // An unauthorized call reports through NotAuthorized with the caller's extOrderId and tag, then
  // returns false.
  if (!authorized()) {
    NotAuthorized(listener, extOrderId, tag);
    return false;
  }
  bool useTls = false;
  // While TLS orders are on, OrderServer picks the first TLS order server. If none is listed, it
  // turns TLS orders off for later calls and falls back to the plain order list or the logon
  // server.
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

bool JInstance::PlaceTakestopOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, i32 action, u32 validity, f64 takePrice, f64 limitPrice, f64 stopPrice, f64 amount, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  // This uses the same authorization check as PlaceOrder.
  if (!authorized()) {
    NotAuthorized(listener, extOrderId, tag);
    return false;
  }
  bool useTls = false;
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

bool JInstance::PlaceIcebergOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, i32 action, u32 validity, f64 price, f64 amount, f64 amountStep, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  // This uses the same authorization check as PlaceOrder.
  if (!authorized()) {
    NotAuthorized(listener, extOrderId, tag);
    return false;
  }
  bool useTls = false;
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

bool JInstance::PlaceExpiryOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, f64 amount, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  // This uses the same authorization check as PlaceOrder.
  if (!authorized()) {
    NotAuthorized(listener, extOrderId, tag);
    return false;
  }
  bool useTls = false;
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

bool JInstance::MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    // A move carries no external order id, so 0 is reported with the tag.
    NotAuthorized(listener, 0, tag);
    return false;
  }
  bool useTls = false;
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

bool JInstance::CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security, u32 cancelOrderType, i64 orderNo, u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) {
  // A cancel carries no external order id, so 0 is reported with the tag.
  if (!authorized()) {
    NotAuthorized(listener, 0, tag);
    return false;
  }
  bool useTls = false;
  sockaddr_in server = OrderServer(&useTls);
  (void)server;
  return false;
}

}  // namespace tessel
