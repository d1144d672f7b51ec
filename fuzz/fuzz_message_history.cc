// The message history's record parser on arbitrary decoded bytes.
//
// Input: one byte telling how the data arrives (low bit: 1 compressed
// behind a 200 header and fed through Feed, so the decoder runs under the
// parser, 0 handed to the record parser as the decoder would; the rest: a
// piece size of 1 to 127 bytes, or 0: cuts derived from the data), then the
// data. The texts are bounded low so that the bound is reached. Checked:
// the same data whole and in pieces gives the same messages and the same
// end, nothing reaches the listener after its failure, and the list or a
// failure is reported once.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_get_messages.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct Sink : TesselGetMessagesListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;
  int reports = 0;
  void OnMessages(const std::string& channel, std::vector<JHistoryMessage>& messages, u64 cookie) override {
    Check(channel == "news" && cookie == 7, "channel and cookie");
    trace.Deliver('M');
    Check(++reports == 1, "one report");
    for (const JHistoryMessage& m : messages) {
      Check(m.text1.size() <= kMaxText && m.text2.size() <= kMaxText && m.text3.size() <= kMaxText, "text bound");
      trace.Add(m.number);
      trace.Add(m.time);
      for (const auto* text : {&m.text1, &m.text2, &m.text3}) trace.AddText(*text);
    }
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Check(cookie == 7 && code == TesselError_BadResponse, "cookie and error code");
    trace.Fail(code, text);
    Check(++reports == 1, "one report");
  }
  static constexpr u64 kMaxText = 300;
};

// One exchange: the parser, its listener and the data as it arrives.
i32 Run(Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink sink(trace);
  JResultLatch latch;
  JGetMessagesParser parser(&sink, "news", 7);
  parser.SetResultLatch(&latch);
  parser.SetMaxTextBytes(Sink::kMaxText);
  return RunRecords(parser, data, size, pieces, compressed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckRecordInput(data, size, Run); }
