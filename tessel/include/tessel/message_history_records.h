// Records of the message history answer.
#pragma once

#include <string>

#include "tessel/types.h"

namespace tessel {

// One past message of a channel; a value (its texts are copied and moved
// with it).
struct JHistoryMessage {
  i64 number = 0;
  JDateTime time = 0;
  std::string text1;
  std::string text2;
  std::string text3;
};

}  // namespace tessel
