// The history record parsers (tick history and bars) on arbitrary decoded
// bytes.
//
// Input: one byte choosing the parser (low bit: 0 ticks, 1 bars) and how
// the data arrives (the rest: pieces of 1 to 127 bytes, or 0: all at
// once), then the data. The parser runs as the decoder drives it: each call
// sees exactly the bytes pending (in a buffer of that size, so any read past
// them is caught), and more arrive only when it waits. Checked: a call
// never consumes more than it was given, waits only below the parser's
// largest legal record, the list reaches the listener at most once, and a
// failure is reported once, never after the list.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_get_ticks_request.h"
#include "tessel_history_bars.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// Reads every field of what it gets, so that anything uninitialised shows.
struct Sink : TesselGetTicksListener, TesselHistoryBarsListener, FieldReader {
  int lists = 0;
  int errors = 0;
  void OnTicks(const std::string& e, const std::string& s, std::vector<JTick>& ticks, u64 cookie) override {
    Check(e == "EQ" && s == "S" && cookie == 7, "keys and cookie");
    for (const auto& t : ticks) Touch(t);
    ++lists;
  }
  void OnBars(const std::string& e, const std::string& s, u32 interval, u64 cookie, std::vector<JBar>& bars) override {
    Check(e == "EQ" && s == "S" && cookie == 7 && interval == kBar5Min, "keys and cookie");
    for (const auto& b : bars) Touch(b);
    ++lists;
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7, "cookie");
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    ++errors;
  }
};

void Run(JLZ77Parser& parser, Sink& sink, const uint8_t* data, size_t size, size_t step) {
  const i32 r = DriveAsDecoder(parser, data, size, step, [&] { Check(sink.lists <= 1, "the list once"); });
  if (r < 0) {
    Check(sink.lists == 0, "no failure after the list");
    parser.OnError(r, "Parse error");
    Check(sink.errors == 1, "one report");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool bars = data[0] & 1;
  const size_t step = data[0] >> 1;  // 0: all at once
  ++data;
  --size;
  Sink sink;
  if (bars) {
    JHistoryBarsParser parser(&sink, "EQ", "S", kBar5Min, 7);
    parser.SetMaxBars(4096);
    Run(parser, sink, data, size, step);
  } else {
    JGetTicksParser parser(&sink, "EQ", "S", 7);
    parser.SetMaxTicks(4096);
    Run(parser, sink, data, size, step);
  }
  return 0;
}
