// The logon answer's parser on an arbitrary answer (status line, header and
// body), the connection closing after it.
//
// Input: one byte telling how the answer arrives (pieces of 1 to 255
// bytes, or 0: cuts derived from the data), then the answer. Fed through
// Feed as the channel's receives, then ended as a close ends it. Checked:
// the same answer whole and in pieces gives the same outcome with the same
// portfolios, news, exchanges and update notice; exactly one outcome (the
// logon or one error) reaches the listener, nothing after an error, and
// every portfolio's texts are terminated.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tessel_http_logon.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

struct Sink : TesselLogonListener {
  explicit Sink(Trace& t) : trace(t) {}
  Trace& trace;
  int outcomes = 0;
  void OnLogon(std::vector<JPortfolioEntry>& portfolios, std::vector<std::string>& news,
               std::vector<std::string>& exchanges) override {
    trace.Deliver('L');
    ++outcomes;
    for (const JPortfolioEntry& p : portfolios)
      trace.AddRecord(p, &JPortfolioEntry::name1, &JPortfolioEntry::name2, &JPortfolioEntry::name3,
                      &JPortfolioEntry::exchange, &JPortfolioEntry::master);
    for (const auto* list : {&news, &exchanges}) {
      trace.Deliver('/');
      for (const std::string& s : *list) trace.AddText(s);
    }
  }
  void OnUpdateNotice(const std::string& first, JDateTime when, const std::string& third) override {
    Check(outcomes == 1, "the notice follows the logon");
    trace.Deliver('U');
    trace.AddText(first);
    trace.Add(when);
    trace.AddText(third);
  }
  void OnError(const std::string& text, i32 code) override {
    ++outcomes;
    // An error page's message, between its first '>' and the next '<',
    // may be empty.
    trace.Fail(code, text, /*textRequired=*/false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0];
  ++data;
  --size;
  CheckSplitInvariance(
      [&](Trace& trace, Pieces pieces) {
        Sink sink(trace);
        JLogonParser parser(nullptr, &sink);
        const i32 r = FeedAnswer(parser, data, size, pieces);
        // The connection ends after the answer: a close, or (after a
        // failure) whatever the socket reports.
        if (r < 0)
          parser.Fail("Connection reset", -1);
        else
          parser.Finish();
        parser.Finish();
        Check(sink.outcomes == 1 && parser.outcomeDelivered(), "exactly one outcome");
        return r;
      },
      Pieces::StepOrData(step, data, size));
  return 0;
}
