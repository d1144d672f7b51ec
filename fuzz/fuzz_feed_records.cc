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
// to each listener, and nothing reaches a listener after it; each quotes
// packet gives what the plain rule gives: try the short form, and on
// another value there read the long form from the start (QuoteByTheRule).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessel_feed_parser.h"
#include "tessel_http_feed_request.h"
#include "tessel_nibble_reader.h"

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
  const JQuote* lastQuote = nullptr;
  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
    lastQuote = &q;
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

// One quotes packet read by the rule, value by value, with no reading
// shared between the two forms: the header; the short form (16 doubles, a
// date-time in eighth place, END); on another value than the short form
// expects, the long form from the first value again. Returns what
// ParseBlock must: the bytes, 0 to wait, -1001. `q` is zeroed first. A
// packet is read no further than the feed's largest legal one.
i32 QuoteByTheRule(const u8* data, u64 size, const JLZ77Parser& parser, i32* id, JQuote& q) {
  memset(&q, 0, sizeof q);
  size = std::min(size, parser.recordWaitLimit());
  const f64 none = parser.noValueDefault();
  auto failed = [&](i32 r) { return r == 0 && size < parser.recordWaitLimit() ? 0 : -1001; };
  JNibbleCursor at(data, size * 2);
  u64 number = 0;
  i32 r = nibble::ReadInteger(at, number);
  if (r > 0) r = nibble::ReadEnd(at);
  if (r <= 0) return failed(r);
  *id = static_cast<i32>(static_cast<u32>(number));

  const JNibbleCursor start = at;
  f64* const shortForm[] = {&q.bid,    &q.ask,   &q.open,    &q.high,    &q.low,     &q.last,
                            &q.volume, nullptr,  &q.close,   &q.bidSize, &q.askSize, &q.dbl13,
                            &q.dbl14,  &q.dbl15, &q.openInt, &q.size,    &q.dbl18};
  for (f64* field : shortForm) {
    r = field ? nibble::ReadDouble(at, *field, none) : nibble::ReadDateTime(at, q.datetime);
    if (r <= 0) break;
  }
  if (r > 0) r = nibble::ReadEnd(at);
  if (r == 0) return failed(0);
  if (r > 0) {
    for (f64* f : {&q.dbl17, &q.volat, &q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked, &q.lowLimit,
                   &q.highLimit})
      *f = none;
    return static_cast<i32>(at.p - data);
  }

  memset(&q, 0, sizeof q);
  at = start;
  // d: double, t: date-time, i: 32-bit integer.
  struct Place {
    char kind;
    void* field;
  };
  const Place longForm[] = {{'d', &q.open},     {'d', &q.high},      {'d', &q.low},          {'d', &q.close},
                            {'t', &q.datetime}, {'d', &q.last},      {'d', &q.size},         {'d', &q.volume},
                            {'d', &q.bid},      {'d', &q.ask},       {'d', &q.bidSize},      {'d', &q.askSize},
                            {'d', &q.dbl13},    {'d', &q.dbl14},     {'d', &q.dbl15},        {'d', &q.openInt},
                            {'d', &q.dbl18},    {'d', &q.volat},     {'d', &q.dbl17},        {'i', &q.int19},
                            {'t', &q.date20},   {'t', &q.date22},    {'d', &q.theorPrice},   {'d', &q.goBuy},
                            {'d', &q.goSell},   {'d', &q.goBase},    {'d', &q.goBaseBacked}, {'i', &q.int28},
                            {'d', &q.lowLimit}, {'d', &q.highLimit}, {'i', &q.int31},        {'d', &q.stepPriceFactor},
                            {'t', &q.date34},   {'d', &q.dbl35},     {'d', &q.dbl36}};
  constexpr size_t kMandatory = 30;
  for (size_t k = 0; k < sizeof longForm / sizeof longForm[0]; ++k) {
    const Place& p = longForm[k];
    if (p.kind == 'd') {
      r = nibble::ReadDouble(at, *static_cast<f64*>(p.field), none);
    } else if (p.kind == 't') {
      r = nibble::ReadDateTime(at, *static_cast<JDateTime*>(p.field));
    } else {
      u64 v = 0;
      r = nibble::ReadInteger(at, v);
      if (r > 0) *static_cast<i32*>(p.field) = static_cast<i32>(static_cast<u32>(v));
    }
    if (r <= 0 && k < kMandatory) return failed(r);
  }
  r = nibble::SkipRecord(at);
  if (r <= 0) return failed(r);
  return static_cast<i32>(at.p - data);
}

// The quotes parser, each call checked against QuoteByTheRule on the same
// bytes: the same result and, for a quote delivered, the same record.
class CheckedQuotesParser : public JQuotesFeedParser {
 public:
  explicit CheckedQuotesParser(Sink& sink) : sink_(sink) {}
  i32 ParseBlock(const u8* data, u64 size) override {
    JQuote expected;
    i32 id = 0;
    const i32 want = QuoteByTheRule(data, size, *this, &id, expected);
    sink_.lastQuote = nullptr;
    const i32 r = JQuotesFeedParser::ParseBlock(data, size);
    Check(r == want, "quotes: the result of the rule");
    if (r > 0 && sink_.lastQuote)
      Check(memcmp(sink_.lastQuote, &expected, sizeof expected) == 0, "quotes: the record of the rule");
    return r;
  }

 private:
  Sink& sink_;
};

template <typename Parser>
Parser* NewParser(Sink&) {
  return new Parser();
}
template <>
JQuotesFeedParser* NewParser<JQuotesFeedParser>(Sink& sink) {
  return new CheckedQuotesParser(sink);
}

template <typename Feed, typename Parser>
i32 Run(Trace& trace, const uint8_t* data, size_t size, Pieces pieces, bool compressed) {
  Sink one(trace, '1'), two(trace, '2');
  auto* parser = NewParser<Parser>(one);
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
