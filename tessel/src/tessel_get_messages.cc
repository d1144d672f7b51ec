// Message history.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetMessages(const std::string& channel, i64 from, i64 to, TesselGetMessagesListener* listener, u64 cookie) {
  // Unauthorized callers are refused through NotAuthorized with their cookie and get false, before
  // the data server is looked up.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::GetMessagesByTime(const std::string& channel, JDateTime since, JDateTime till, TesselGetMessagesListener* listener, u64 cookie) {
  // Same guard as GetMessages; the time bounds are not checked before it.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
