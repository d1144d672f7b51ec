// The four feed record parsers on arbitrary decoded bytes.
//
// Input: one byte choosing the parser (low 2 bits) and how the data
// arrives (the rest: pieces of 1 to 63 bytes, or 0: all at once), then the
// data. The parser runs as the decoder drives it: each call sees exactly
// the bytes pending (in a buffer of that size, so any read past them is
// caught), and more arrive only when it waits. Checked: a call never
// consumes more than it was given, waits only below the parser's largest
// legal packet, every record it delivers is well formed (texts terminated,
// sides 'A' or 'B'), a failure ends the feed with one report to each
// listener, and each quotes packet gives what the plain rule gives: try
// the short form, and on another value there read the long form from the
// start (QuoteByTheRule).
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

// Reads every field of what it gets, so that anything uninitialised or out
// of bounds shows.
struct Sink : TesselQuotesListener, TesselOrdersListener, TesselTradesListener, TesselMessagesListener, FieldReader {
  int errors = 0;
  const JQuote* lastQuote = nullptr;
  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
    lastQuote = &q;
    Touch(q.open);
    Touch(q.highLimit);
    Touch(q.dbl36);
    Check(q.tradingStatus == 0, "trading status");
    sum += e.size() + s.size();
  }
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnBidAsks(const std::string&, const std::string&, std::vector<JBidAskRow>& rows) override {
    for (const auto& r : rows) {
      Check(r.side == 'A' || r.side == 'B', "side");
      Touch(r.price);
      Touch(r.volume);
    }
    SortBidAsksByPrice(rows);
    for (size_t i = 1; i < rows.size(); ++i) Check(!BidAskPriceLess(rows[i], rows[i - 1]), "sorted");
  }
  void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>&) override {}
  void OnTrades(const std::string&, const std::string&, std::vector<JTick>& ticks) override {
    for (const auto& t : ticks) {
      Touch(t.time);
      Touch(t.tradeNo);
      Touch(t.action);
    }
  }
  void OnMessage(const std::string&, const JMessage& m) override {
    CheckTerminated(m.text, "message text terminated");
    sum += strlen(m.text);
    Touch(m.number);
  }
  void OnError(const std::string& text, i32 code) override {
    Check(code == -1001, "error code");
    Check(!text.empty(), "error text");
    ++errors;
  }
};

// One quotes packet read by the rule, value by value, with no reading
// shared between the two forms: the header; the short form (16 doubles, a
// date-time in eighth place, END); on another value than the short form
// expects, the long form from the first value again. Returns what
// ParseBlock must: the bytes, 0 to wait, -1001. `q` is zeroed first.
i32 QuoteByTheRule(const u8* data, u64 size, const JLZ77Parser& parser, i32* id, JQuote& q) {
  memset(&q, 0, sizeof q);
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
void Run(const uint8_t* data, size_t size, size_t step) {
  Sink one, two;
  auto* parser = NewParser<Parser>(one);
  Feed feed(nullptr, parser, Nowhere(), "c");
  parser->SetFeed(&feed);
  for (int id = 1; id <= 4; ++id) feed.Subscribe("EQ", std::string(1, static_cast<char>('A' + id)), &one, nullptr);
  feed.Subscribe("EQ", "C", &two, nullptr);

  const i32 r = DriveAsDecoder(*parser, data, size, step);
  if (r < 0) {
    // As the channel does: the parser reports, the feed ends.
    parser->OnError(r, "Parse error");
    Check(feed.failed(), "failed");
    Check(one.errors == 1 && two.errors == 1, "one report each");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned kind = data[0] & 3;
  const size_t step = data[0] >> 2;  // 0: all at once
  ++data;
  --size;
  switch (kind) {
    case 0:
      Run<JQuotesFeed, JQuotesFeedParser>(data, size, step);
      break;
    case 1:
      Run<JOrdersFeed, JOrdersFeedParser>(data, size, step);
      break;
    case 2:
      Run<JAllTradesFeed, JTradesFeedParser>(data, size, step);
      break;
    default:
      Run<JMessagesFeed, JMessagesFeedParser>(data, size, step);
      break;
  }
  return 0;
}
