// The history record parsers (tick history and bars) on arbitrary decoded
// bytes.
//
// Input: one byte choosing the parser (low bit: 0 ticks, 1 bars) and how
// the data arrives (bit 1: compressed behind a 200 header and fed through
// Feed, so the decoder runs under the parser, else handed to the record
// parser as the decoder would; the rest: pieces of 1 to 63 bytes, or 0:
// cuts derived from the data), then the data. Checked: the same data whole
// and in pieces gives the same list and the same end; a call never
// consumes more than it was given and waits only below the parser's
// largest legal record; the list reaches the listener at most once, a
// failure is reported once and nothing is heard after it.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_get_ticks_request.h"
#include "tessel_history_bars.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct Sink : TesselGetTicksListener, TesselHistoryBarsListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;
  int lists = 0;
  void OnTicks(const std::string& e, const std::string& s, std::vector<JTick>& ticks, u64 cookie) override {
    Check(e == "EQ" && s == "S" && cookie == 7, "keys and cookie");
    List();
    for (const auto& t : ticks) trace.AddRecord(t);
  }
  void OnBars(const std::string& e, const std::string& s, u32 interval, u64 cookie, std::vector<JBar>& bars) override {
    Check(e == "EQ" && s == "S" && cookie == 7 && interval == kBar5Min, "keys and cookie");
    List();
    for (const auto& b : bars) trace.AddRecord(b);
  }
  void List() {
    trace.Deliver('L');
    Check(++lists == 1, "the list once");
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7, "cookie");
    Check(code == -1001, "error code");
    Check(lists == 0, "no failure after the list");
    trace.Fail(code, text);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool bars = data[0] & 1;
  const bool compressed = data[0] & 2;
  const size_t step = data[0] >> 2;
  ++data;
  --size;
  CheckSplitInvariance(
      [&](Trace& trace, Pieces pieces) {
        Sink sink(trace);
        if (bars) {
          JHistoryBarsParser parser(&sink, "EQ", "S", kBar5Min, 7);
          parser.SetMaxBars(4096);
          return RunRecords(parser, data, size, pieces, compressed);
        }
        JGetTicksParser parser(&sink, "EQ", "S", 7);
        parser.SetMaxTicks(4096);
        return RunRecords(parser, data, size, pieces, compressed);
      },
      Pieces::StepOrData(step, data, size));
  return 0;
}
