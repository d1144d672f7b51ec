// What the in-process benchmarks share: an answer handed to a parser as a
// channel hands it over.
//
// Everything runs on the benchmark's thread; the parser is the caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/types.h"
#include "tessel_lz77_parser.h"
#include "tessel_parser.h"

namespace bench_support {

// The most a receive puts into a parser's buffer at a time.
constexpr size_t kReceiveBytes = tessel::TesselParser::kBufferFill;

// Hands a whole answer (a 200 header, then the compressed body) to the
// parser as a channel does: received into its buffer, at most as much as it
// has room for at a time. False when the parser fails it.
inline bool FeedAnswer(tessel::TesselParser& parser, const std::vector<uint8_t>& body) {
  const std::string header = "HTTP/1.0 200 OK\r\n\r\n";
  memcpy(parser.GetWritePointer(), header.data(), header.size());
  if (parser.Feed(static_cast<tessel::i64>(header.size())) < 0) return false;
  for (size_t at = 0; at < body.size();) {
    size_t n = std::min<size_t>(body.size() - at, parser.GetFreeSpace());
    memcpy(parser.GetWritePointer(), body.data() + at, n);
    if (parser.Feed(static_cast<tessel::i64>(n)) < 0) return false;
    at += n;
  }
  return true;
}

// Hands the compressed body straight to the decoder as it arrives:
// receive-sized pieces, whatever a call leaves over in front of the next.
// Aborts when a call takes nothing or fails: the payloads are well formed.
inline void FeedBody(tessel::JLZ77Parser& p, const std::vector<tessel::u8>& body) {
  size_t at = 0;
  while (at < body.size()) {
    const size_t n = std::min(kReceiveBytes, body.size() - at);
    const tessel::i32 r = p.ParseBody(reinterpret_cast<const char*>(body.data() + at), n);
    if (r <= 0) abort();
    at += static_cast<size_t>(r);
  }
}

}  // namespace bench_support
