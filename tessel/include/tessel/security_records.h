// Records of the securities reference list.
#pragma once

#include "tessel/types.h"

namespace tessel {

// One security. Character fields hold zero-terminated text (a field of n
// bytes holds at most n - 1 characters); absent optional fields are zero.
struct JSecurity {
  char exchange[64];     // market code
  char text2[64];        // not interpreted
  char type[64];
  char symbol[64];
  char shortName[64];
  char longName[256];
  char text7[256];       // not interpreted, optional
  i32 int8;              // not interpreted
  i32 int9;              // not interpreted
  i32 decimals;
  i32 lotSize;
  i64 int12;             // not interpreted
  JDateTime expiryDate;
  f64 strike;
  f64 punkt;
  f64 step;              // optional
  f64 dbl17;             // not interpreted, optional
  f64 dbl18;             // not interpreted, optional
  char text19[2];        // not interpreted, optional
  i32 int20;             // not interpreted, optional
  i32 int21;
  i32 int22;
  i32 int23;
  f64 dbl24;             // not interpreted, optional
  f64 dbl25;
  f64 dbl26;
  i32 int27;             // not interpreted, optional
  i32 int28;
  i32 int29;
  char text30[2];        // not interpreted, optional
};

// One record of the short code-and-text lists (kinds 1, 2 and 3).
struct JGuideEntry {
  char code[64];
  char text[256];
};

}  // namespace tessel
