// Records of the order family: the server's description of a refused or
// cancelled order.
#pragma once

#include "tessel/types.h"

namespace tessel {

// The answer to a description request (TesselInstance::GetCancelOrderDescr).
struct JOrderErrorDescr {
  i64 orderNo = 0;  // the order the answer names
  JDateTime time = 0;
  // The description in CP1251, zero-terminated: at most 2047 characters.
  char text[2048] = {};
};

}  // namespace tessel
