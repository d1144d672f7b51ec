// What the fuzz targets share: the check that ends a run, a base for sinks
// that read every field they get, and a record parser driven as the decoder
// drives it.
//
// Everything runs on the fuzzer's one thread. A failed check prints what
// failed and aborts, which libFuzzer reports with the input that did it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/socket.h"
#include "tessel/types.h"
#include "tessel_lz77_parser.h"

namespace fuzz_support {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// A text field holds its terminating zero within the field.
template <size_t N>
void CheckTerminated(const char (&field)[N], const char* what = "text terminated") {
  Check(memchr(field, 0, N) != nullptr, what);
}

// Each of the text fields holds its terminating zero, checked in order.
template <typename... Fields>
void CheckTexts(const Fields&... fields) {
  (CheckTerminated(fields), ...);
}

// A base for sinks: Touch reads every byte of what it is given into sum, so
// that anything uninitialised or out of bounds shows.
struct FieldReader {
  tessel::u64 sum = 0;
  template <typename T>
  void Touch(const T& value) {
    unsigned char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) sum += b;
  }
};

// An address no stream connects to: the streams under test never open a
// socket.
inline sockaddr_in Nowhere() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return a;
}

// Feeds the data to the parser as the decoder does: each ParseBlock call
// sees exactly the bytes pending, in a buffer of that size (so any read
// past them is caught), and more arrive, `step` bytes at a time (0: all at
// once), only when the parser waits. Checked on every call: it consumes no
// more than it was given, and it waits only below its largest legal
// record. `afterEachCall`, where given, runs after every ParseBlock call.
//
// Returns the failing call's (negative) result, which the caller reports
// through the parser's OnError as the channel does, or 0 once all the data
// was given and the parser waits for more.
template <typename AfterEachCall>
tessel::i32 DriveAsDecoder(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, size_t step,
                           AfterEachCall afterEachCall) {
  std::vector<uint8_t> pending;
  size_t fed = 0;
  size_t consumed = 0;
  for (;;) {
    const size_t available = pending.size() - consumed;
    tessel::i32 r = 0;
    if (available > 0) {
      std::vector<uint8_t> exact(pending.begin() + static_cast<std::ptrdiff_t>(consumed), pending.end());
      r = parser.ParseBlock(exact.data(), exact.size());
      Check(r <= static_cast<tessel::i32>(exact.size()), "consumed more than given");
      Check(r != 0 || exact.size() < parser.recordWaitLimit(), "waits at its largest legal record or more");
      afterEachCall();
    }
    if (r < 0) return r;
    if (r > 0) {
      consumed += static_cast<size_t>(r);
      continue;
    }
    if (fed == size) return 0;
    const size_t n = step ? std::min(step, size - fed) : size - fed;
    pending.insert(pending.end(), data + fed, data + fed + n);
    fed += n;
  }
}

inline tessel::i32 DriveAsDecoder(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, size_t step) {
  return DriveAsDecoder(parser, data, size, step, [] {});
}

}  // namespace fuzz_support
