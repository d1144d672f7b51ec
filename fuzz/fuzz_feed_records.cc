// The four feed record parsers on arbitrary decoded bytes.
//
// Input: one byte choosing the parser (low 2 bits) and how the data
// arrives (bit 2: compressed behind a 200 header and fed through Feed, so
// the decoder runs under the parser, else handed to the record parser as
// the decoder would; the rest: pieces of 1 to 31 bytes, or 0: cuts derived
// from the data), then the data. Checked: the same data whole and in
// pieces gives the same records to each listener and the same end; a call
// never consumes more than it was given and waits only below the parser's
// largest legal packet; every record delivered is well formed (texts
// terminated, sides 'A' or 'B'); a failure ends the feed with one report
// to each listener, and nothing reaches a listener after it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessel_feed_parser.h"
#include "tessel_http_feed_request.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// One listener of the feed. The feed reports a failure to each of them,
// so each keeps its own end; what they hear goes into the one trace,
// marked with the listener's name.
struct Sink : TesselQuotesListener, TesselOrdersListener, TesselTradesListener, TesselMessagesListener {
  Sink(Trace& t, char n) : trace(t), name(n) {}
  Trace& trace;
  char name;
  int errors = 0;
  void Heard(char what) {
    Check(errors == 0, "nothing delivered after the failure");
    trace.Add(name);
    trace.Add(what);
  }
  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
    Heard('Q');
    trace.AddText(e);
    trace.AddText(s);
    trace.AddRecord(q);
    Check(q.tradingStatus == 0, "trading status");
  }
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnBidAsks(const std::string& e, const std::string& s, std::vector<JBidAskRow>& rows) override {
    Heard('B');
    trace.AddText(e);
    trace.AddText(s);
    for (const auto& r : rows) {
      Check(r.side == 'A' || r.side == 'B', "side");
      trace.Add(r.side);
      trace.Add(r.price);
      trace.Add(r.volume);
    }
    SortBidAsksByPrice(rows);
    for (size_t i = 1; i < rows.size(); ++i) Check(!BidAskPriceLess(rows[i], rows[i - 1]), "sorted");
  }
  void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>&) override {}
  void OnTrades(const std::string& e, const std::string& s, std::vector<JTick>& ticks) override {
    Heard('T');
    trace.AddText(e);
    trace.AddText(s);
    for (const auto& t : ticks) {
      for (const i64 v : {static_cast<i64>(t.time), t.tradeNo, static_cast<i64>(t.action)}) trace.Add(v);
      for (const f64 v : {t.price, t.volume, t.value}) trace.Add(v);
    }
  }
  void OnMessage(const std::string& e, const JMessage& m) override {
    Heard('M');
    trace.AddText(e);
    trace.Add(m.number);
    trace.Add(m.value);
    trace.AddText(m.text);
  }
  void OnError(const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    Check(++errors == 1, "one report each");
    trace.Add(name);
    trace.Add(code);
    trace.AddText(text);
  }
};

template <typename Feed, typename Parser>
i32 Run(Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink one(trace, '1'), two(trace, '2');
  auto* parser = new Parser();
  Feed feed(nullptr, parser, Nowhere(), "c");
  parser->SetFeed(&feed);
  for (int id = 1; id <= 4; ++id) feed.Subscribe("EQ", std::string(1, static_cast<char>('A' + id)), &one, nullptr);
  feed.Subscribe("EQ", "C", &two, nullptr);

  const i32 r = RunRecords(*parser, data, size, pieces, compressed);
  if (r < 0) {
    // As the channel does: the parser reports, the feed ends.
    Check(feed.failed(), "failed");
    Check(one.errors == 1 && two.errors == 1, "one report each");
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const bool compressed = data[0] & 4;
  const size_t step = data[0] >> 3;
  ++data;
  --size;
  CheckSplitInvariance(
      [&](Trace& trace, Pieces pieces) {
        switch (kind) {
          case 0:
            return Run<JQuotesFeed, JQuotesFeedParser>(trace, data, size, pieces, compressed);
          case 1:
            return Run<JOrdersFeed, JOrdersFeedParser>(trace, data, size, pieces, compressed);
          case 2:
            return Run<JAllTradesFeed, JTradesFeedParser>(trace, data, size, pieces, compressed);
          default:
            return Run<JMessagesFeed, JMessagesFeedParser>(trace, data, size, pieces, compressed);
        }
      },
      Pieces::StepOrData(step, data, size));
  return 0;
}
