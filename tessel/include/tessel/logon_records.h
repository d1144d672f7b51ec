// Records of the logon answer.
#pragma once

#include "tessel/types.h"

namespace tessel {

// One "<portfolios>" row. Packed without padding; character fields hold
// their text and a terminating zero, a longer text is cut to the width
// less one.
#pragma pack(push, 1)
struct JPortfolioEntry {
  char name1[35];     // field 2 of the row
  char name2[35];     // field 2 of the row
  char name3[35];     // field 2 of the row: the host's key for the portfolio
  char exchange[64];  // field 1 of the row
  u8 status;          // field 3, decimal; 0 when absent
  char master[35];    // field 4; empty when absent
};
#pragma pack(pop)

}  // namespace tessel
