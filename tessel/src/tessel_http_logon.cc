// The logon.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::Logon(const std::string&, u16, const std::string&, const std::string&, bool, TesselLogonListener*) {
  if (authorized()) return false;
  return false;
}

}  // namespace tessel
