// The alert list's record parser on arbitrary decoded bytes.
//
// Input: one byte telling how the data arrives (pieces of 1 to 255 bytes,
// or 0: all at once), then the data. The parser runs as the decoder drives
// it: each call sees exactly the bytes pending (in a buffer of that size,
// so any read past them is caught), and more arrive only when it waits.
// Checked: a call never consumes more than it was given, waits only below
// the parser's largest legal record, every alert it delivers has its texts
// terminated, and the listener hears at most one report.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessel_alerts.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// Reads every field of what it gets, so that anything uninitialised or out
// of bounds shows.
struct Sink : TesselAlertsListener, FieldReader {
  int reports = 0;
  void OnAlerts(u64 reserved, std::vector<JAlert>& alerts, u64 cookie) override {
    Check(reserved == 0 && cookie == 7, "reserved and cookie");
    for (const JAlert& a : alerts) {
      CheckTexts(a.text1, a.text2, a.text3);
      for (const auto* text : {&a.longText1, &a.longText2, &a.longText3})
        CheckTerminated(*text, "long text terminated");
      Touch(a);
      sum += strlen(a.text1) + strlen(a.longText3);
    }
    ++reports;
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7, "cookie");
    Check(code == TesselError_BadResponse, "error code");
    Check(!text.empty(), "error text");
    ++reports;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0];  // 0: all at once
  ++data;
  --size;
  Sink sink;
  JResultLatch latch;
  JAlertsParser parser(&sink, 7);
  parser.SetResultLatch(&latch);

  const i32 r = DriveAsDecoder(parser, data, size, step);
  // As the channel does: the parser reports, the answer ends.
  if (r < 0) parser.OnError(r, "Parse error");
  Check(sink.reports <= 1, "at most one report");
  return 0;
}
