// Feeding a whole answer to a parser the way the receive loop does: in
// pieces of a given size, never more than the parser's free space, until
// the answer ends or the parser fails. For parser tests that do not go
// through a socket.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel_parser.h"

namespace testing_support {

// A plain "200 OK" answer without headers, then the body's bytes.
inline std::string OkAnswer(const std::vector<uint8_t>& body) {
  return "HTTP/1.0 200 OK\r\n\r\n" + std::string(body.begin(), body.end());
}

// Feeds the answer in pieces of `step` bytes (0: at once) until it ends or
// the parser fails; the last Feed result.
inline tessel::i32 FeedAnswer(tessel::TesselParser& parser, const std::string& answer, size_t step = 0) {
  if (step == 0) step = answer.size();
  tessel::i32 r = 0;
  for (size_t at = 0; at < answer.size() && r >= 0;) {
    const size_t n = std::min<size_t>({step, answer.size() - at, static_cast<size_t>(parser.GetFreeSpace())});
    memcpy(parser.GetWritePointer(), answer.data() + at, n);
    r = parser.Feed(static_cast<tessel::i64>(n));
    at += n;
  }
  return r;
}

}  // namespace testing_support
