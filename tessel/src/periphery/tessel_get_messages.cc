// Message history.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetMessages(const std::string&, i64, i64, TesselGetMessagesListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

bool JInstance::GetMessagesByTime(const std::string&, JDateTime, JDateTime, TesselGetMessagesListener* listener, u64 cookie) {
  return Unavailable(listener, cookie);
}

}  // namespace tessel
