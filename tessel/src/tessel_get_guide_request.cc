// The securities reference list.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::GetGuide(TesselReferenceSecuritiesListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

}  // namespace tessel
