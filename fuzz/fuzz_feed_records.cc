// The four feed record parsers on arbitrary decoded bytes.
//
// Input: one byte choosing the parser (low 2 bits) and how the data
// arrives (the rest: pieces of 1 to 63 bytes, or 0: all at once), then the
// data. The parser runs as the decoder drives it: each call sees exactly
// the bytes pending (in a buffer of that size, so any read past them is
// caught), and more arrive only when it waits. Checked: a call never
// consumes more than it was given, waits only below the parser's largest
// legal packet, every record it delivers is well formed (texts terminated,
// sides 'A' or 'B'), and a failure ends the feed with one report to each
// listener.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "tessel_feed_parser.h"
#include "tessel_http_feed_request.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

// Reads every field of what it gets, so that anything uninitialised or out
// of bounds shows.
struct Sink : TesselQuotesListener, TesselOrdersListener, TesselTradesListener, TesselMessagesListener, FieldReader {
  int errors = 0;
  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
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

template <typename Feed, typename Parser>
void Run(const uint8_t* data, size_t size, size_t step) {
  Sink one, two;
  auto* parser = new Parser();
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
