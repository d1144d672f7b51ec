// The order answers: the action-answer parser on arbitrary HTTP text (a
// one-shot request's answer, or the order-entry stream's answers in a row
// on a kept-alive connection), and the order-description parser on
// arbitrary answers and on arbitrary decoded records.
//
// Input: one byte choosing the parser (low 2 bits) and how the data arrives
// (the rest: pieces of 1 to 63 bytes, or 0: cuts derived from the data),
// then the data.
//   0  action parser of a one-shot request (with its result latch)
//   1  action parser of a kept-alive connection (answers in a row)
//   2  description parser, the data as the whole HTTP answer
//   3  description parser, the data as decoded record bytes, compressed
//      behind a 200 header with a charset
// The data goes through Feed as a channel's receives would. Checked: the
// same data whole and in pieces gives the same results and the same end;
// Feed never consumes more than the buffer holds; a one-shot parser
// reports at most once and nothing after its failure (a kept-alive one
// goes on with the next answer after an answer's error); results carry no
// line feed and error codes are the parser's; a description's text is
// terminated within its field.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tessel/order_records.h"
#include "tessel_action_parser.h"
#include "tessel_cancel_order_request.h"
#include "tessel_request_framework.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// On a kept-alive connection an answer's error ends that answer only: the
// next answer's result may follow it.
struct ActionSink : TesselOrderActionResultListener {
  ActionSink(Trace& t, bool keptAlive) : trace(t), keptAlive(keptAlive) {}
  Trace& trace;
  bool keptAlive;
  int reports = 0;
  void OnActionResult(u64, const std::string& p, const std::string& e, const std::string& s, i64 orderNo,
                      const std::string& message, const std::string& action, u32 ext, u64 tag) override {
    Check(message.find('\n') == std::string::npos, "no line feed in a message");
    Check(message.size() <= JActionParser::kMaxAnswerBytes, "message bounded");
    trace.Deliver('R');
    for (const std::string* text : {&p, &e, &s, &message, &action}) trace.AddText(*text);
    trace.Add(orderNo);
    trace.Add(ext);
    trace.Add(tag);
    ++reports;
  }
  void OnError(u64, u64, const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    if (keptAlive) {
      trace.Deliver('E');
      trace.AddText(text);
    } else {
      trace.Fail(code, text);
    }
    ++reports;
  }
};

struct DescrSink : TesselCancelOrderDescrListener {
  explicit DescrSink(Trace& t) : trace(t) {}
  Trace& trace;
  int reports = 0;
  void OnDescription(const JOrderErrorDescr& d, u64) override {
    trace.Deliver('D');
    trace.AddRecord(d, &JOrderErrorDescr::text);
    ++reports;
  }
  void OnError(u64, const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    trace.Fail(code, text);
    ++reports;
  }
};

class Latch : public JActionResultGate {
 public:
  bool TryClaim() override { return latch.TrySet(); }
  JResultLatch latch;
};

i32 Run(unsigned kind, Trace& trace, const uint8_t* data, size_t size, Pieces pieces) {
  switch (kind) {
    case 0: {
      ActionSink sink(trace, false);
      Latch latch;
      JActionParser parser(&sink, "P", "E", "S", 5, 6, 7);
      parser.SetResultGate(&latch);
      const i32 r = FeedAnswer(parser, data, size, pieces);
      Check(sink.reports <= 1, "one report for a one-shot answer");
      return r;
    }
    case 1: {
      ActionSink sink(trace, true);
      JActionParser parser(&sink);
      return FeedAnswer(parser, data, size, pieces);
    }
    default: {
      DescrSink sink(trace);
      JResultLatch latch;
      JGetCancelOrderDescrParser parser(&sink, 1);
      parser.SetResultLatch(&latch);
      i32 r = 0;
      if (kind == 2) {
        r = FeedAnswer(parser, data, size, pieces);
      } else {
        const std::vector<uint8_t> body = testing_support::ZbinEncoder::Compress(data, size);
        std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
        answer.append(reinterpret_cast<const char*>(body.data()), body.size());
        r = FeedAnswer(parser, reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), pieces);
      }
      Check(sink.reports <= 1, "one report for a description");
      return r;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const size_t step = data[0] >> 2;
  ++data;
  --size;
  CheckSplitInvariance([&](Trace& trace, Pieces pieces) { return Run(kind, trace, data, size, pieces); },
                       Pieces::StepOrData(step, data, size));
  return 0;
}
