// The securities list's record parser on arbitrary decoded bytes.
//
// Input: one byte telling how the data arrives (low bit: 1 compressed
// behind a 200 header and fed through Feed, so the decoder runs under the
// parser, 0 handed to the record parser as the decoder would; the rest: a
// piece size of 1 to 127 bytes, or 0: cuts derived from the data), then the
// data. Checked: the same data whole and in pieces gives the same lists and
// the same end, every record's texts are terminated, nothing reaches the
// listener after its failure, and a failure is reported once.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_get_guide_request.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct Sink : TesselReferenceSecuritiesListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;
  void OnSecurities(std::vector<JSecurity>& securities, std::vector<JGuideEntry>& first,
                    std::vector<JGuideEntry>& second, std::vector<JGuideEntry>& third) override {
    trace.Deliver('S');
    for (const JSecurity& s : securities)
      trace.AddRecord(s, &JSecurity::exchange, &JSecurity::text2, &JSecurity::type, &JSecurity::symbol,
                      &JSecurity::shortName, &JSecurity::longName, &JSecurity::text7, &JSecurity::text19,
                      &JSecurity::text30);
    for (const auto* list : {&first, &second, &third}) {
      trace.Deliver('L');
      for (const JGuideEntry& e : *list) trace.AddRecord(e, &JGuideEntry::code, &JGuideEntry::text);
    }
  }
  void OnError(const std::string& text, i32 code) override {
    Check(code == TesselError_BadResponse, "error code");
    trace.Fail(code, text);
  }
};

// One exchange: the parser, its listener and the data as it arrives.
i32 Run(Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink sink(trace);
  JResultLatch latch;
  JGuideParser parser(&sink);
  parser.SetResultLatch(&latch);
  parser.SetMaxAnswerBytes(u64{4} << 20);
  return RunRecords(parser, data, size, pieces, compressed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckRecordInput(data, size, Run); }
