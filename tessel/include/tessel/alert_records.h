// Records of the alert list.
#pragma once

#include "tessel/types.h"

namespace tessel {

// One price alert as the server lists it, fields in the order they arrive.
// The server does not name its fields; only their order and types bind.
// Character fields hold zero-terminated text (a field of n bytes holds at
// most n - 1 characters).
struct JAlert {
  char text1[64];
  char text2[64];
  i64 number;
  JDateTime time1;
  i32 int1;
  JDateTime time2;
  i32 int2;
  i32 int3;
  i32 int4;
  f64 real1;
  JDateTime time3;
  f64 real2;
  i32 int5;
  i32 int6;
  char longText1[256];
  char longText2[256];
  char longText3[256];
  char text3[64];
};

}  // namespace tessel
