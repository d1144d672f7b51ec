// The alert list's record parser on arbitrary decoded bytes.
//
// Input: one byte telling how the data arrives (low bit: 1 compressed
// behind a 200 header and fed through Feed, so the decoder runs under the
// parser, 0 handed to the record parser as the decoder would; the rest:
// pieces of 1 to 127 bytes, or 0: cuts derived from the data), then the
// data. Checked: the same data whole and in pieces gives the same alerts
// and the same end; a call never consumes more than it was given and waits
// only below the parser's largest legal record; every alert has its texts
// terminated; the listener hears at most one report and nothing after a
// failure.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_alerts.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct Sink : TesselAlertsListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;
  int reports = 0;
  void OnAlerts(u64 reserved, std::vector<JAlert>& alerts, u64 cookie) override {
    Check(reserved == 0 && cookie == 7, "reserved and cookie");
    trace.Deliver('A');
    for (const JAlert& a : alerts)
      trace.AddRecord(a, &JAlert::text1, &JAlert::text2, &JAlert::text3, &JAlert::longText1, &JAlert::longText2,
                      &JAlert::longText3);
    Check(++reports == 1, "at most one report");
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7, "cookie");
    Check(code == TesselError_BadResponse, "error code");
    trace.Fail(code, text);
    Check(++reports == 1, "at most one report");
  }
};

// One exchange: the parser, its listener and the data as it arrives.
i32 Run(Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink sink(trace);
  JResultLatch latch;
  JAlertsParser parser(&sink, 7);
  parser.SetResultLatch(&latch);
  return RunRecords(parser, data, size, pieces, compressed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckRecordInput(data, size, Run); }
