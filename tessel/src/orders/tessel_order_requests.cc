// Order actions: place, move, cancel.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::PlaceOrder(const std::string&, const std::string&, const std::string&, i32, i32, u32, u32, f64, f64, f64, const std::string&, const std::string&, f64, u32, u8,
                           u32 extOrderId, u64 tag, bool, TesselOrderActionResultListener* listener) {
  return Unavailable(listener, extOrderId, tag);
}

bool JInstance::PlaceTakestopOrder(const std::string&, const std::string&, const std::string&, i32, u32, f64, f64, f64, f64, u8, u32 extOrderId, u64 tag,
                                   bool, TesselOrderActionResultListener* listener) {
  return Unavailable(listener, extOrderId, tag);
}

bool JInstance::PlaceIcebergOrder(const std::string&, const std::string&, const std::string&, i32, u32, f64, f64, f64, u8, u32 extOrderId, u64 tag, bool,
                                  TesselOrderActionResultListener* listener) {
  return Unavailable(listener, extOrderId, tag);
}

bool JInstance::PlaceExpiryOrder(const std::string&, const std::string&, const std::string&, f64, u8, u32 extOrderId, u64 tag, bool,
                                 TesselOrderActionResultListener* listener) {
  return Unavailable(listener, extOrderId, tag);
}

bool JInstance::MoveOrder(const std::string&, i64, f64, u32, u8, u64 tag, bool, TesselOrderActionResultListener* listener) {
  return Unavailable(listener, u64{0}, tag);
}

bool JInstance::CancelOrder(const std::string&, const std::string&, const std::string&, u32, i64, u64 tag, bool, TesselOrderActionResultListener* listener) {
  return Unavailable(listener, u64{0}, tag);
}

}  // namespace tessel
