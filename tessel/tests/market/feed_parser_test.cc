// The feed record parsers and their fan-out, on decoded and compressed
// bytes, without a network: each parser is attached to a feed that has no
// connection manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "tessel/feed_records.h"
#include "tessel/statistics.h"
#include "tessel_feed_parser.h"
#include "tessel_http_feed_request.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using namespace testing_support;

namespace {

bool IsNoValue(f64 v) {
  u64 bits;
  memcpy(&bits, &v, sizeof bits);
  return bits == 0x7FFFFFFFFFFFFFFFull;
}

// Records everything it hears, in order, across the four listener kinds.
struct Sink : TesselQuotesListener, TesselOrdersListener, TesselTradesListener, TesselMessagesListener {
  std::vector<std::string> calls;  // "<kind> <key1> <key2>"
  std::vector<JQuote> quotes;
  std::vector<std::vector<JBidAskRow>> books;
  std::vector<std::vector<JTick>> trades;
  std::vector<JMessage> messages;
  std::vector<std::pair<std::string, i32>> errors;
  std::function<void(std::vector<JBidAskRow>&)> onBook;  // may change what it is given

  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
    calls.push_back("quote " + e + " " + s);
    quotes.push_back(q);
  }
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnBidAsks(const std::string& e, const std::string& s, std::vector<JBidAskRow>& rows) override {
    calls.push_back("book " + e + " " + s);
    books.push_back(rows);
    if (onBook) onBook(rows);
  }
  void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>&) override {}
  void OnTrades(const std::string& e, const std::string& s, std::vector<JTick>& ticks) override {
    calls.push_back("trades " + e + " " + s);
    trades.push_back(ticks);
  }
  void OnMessage(const std::string& channel, const JMessage& m) override {
    calls.push_back("message " + channel);
    messages.push_back(m);
  }
  void OnError(const std::string& text, i32 code) override { errors.emplace_back(text, code); }
};

sockaddr_in Nowhere() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return a;
}

// A feed of the given kind without a connection, with its parser.
template <typename Feed, typename Parser>
struct Rig {
  Rig() {
    parser = new Parser();
    feed = new Feed(nullptr, parser, Nowhere(), "c");
    parser->SetFeed(feed);
  }
  ~Rig() { delete feed; }  // deletes the parser too
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The decoded bytes as a compressed answer, fed in pieces of `step`.
  // Returns the last Feed result.
  i32 Answer(const std::vector<uint8_t>& decoded, size_t step = 8191) {
    std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    auto z = ZbinEncoder::Compress(decoded);
    answer.append(reinterpret_cast<const char*>(z.data()), z.size());
    i32 r = 0;
    for (size_t at = 0; at < answer.size() && r >= 0;) {
      size_t n = std::min<size_t>({step, answer.size() - at, parser->GetFreeSpace()});
      memcpy(parser->GetWritePointer(), answer.data() + at, n);
      r = parser->Feed(static_cast<i64>(n));
      at += n;
    }
    return r;
  }

  Parser* parser;
  Feed* feed;
};

using QuotesRig = Rig<JQuotesFeed, JQuotesFeedParser>;
using BookRig = Rig<JOrdersFeed, JOrdersFeedParser>;
using TradesRig = Rig<JAllTradesFeed, JTradesFeedParser>;
using MessagesRig = Rig<JMessagesFeed, JMessagesFeedParser>;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// The long form's 30 mandatory values: value k is k, except the date-times
// and integers.
void LongMandatory(NibbleWriter& w) {
  for (int k = 1; k <= 4; ++k) w.Double(k + 0.5);
  w.Date(2024, 3, 5, 14, 7, 9);
  for (int k = 6; k <= 19; ++k) w.Double(k + 0.5);
  w.Int(-20);
  w.Date(2024, 1, 2, 3, 4, 5);
  w.Date(2025, 6, 7, 8, 9, 10);
  for (int k = 23; k <= 27; ++k) w.Double(k + 0.5);
  w.Int(28);
  w.Double(29.5);
  w.Double(30.5);
}

}  // namespace

TEST(FeedParser, QuoteShortForm) {
  // Id 1; bid 101, ask 102, open 100, high 105, low 99, last 101.5, volume
  // 1000, 2017-05-12 10:30:00, close 100.5, bid size 5, ask size 7, three
  // zeros, open interest 12, size 3, 0.
  const auto q1 = Bytes({0xA1, 0xF0, 0xA1, 0x01, 0xA1, 0x02, 0xA1, 0x00, 0xA1, 0x05, 0xA9, 0x9A, 0x10,
                         0x1D, 0x5A, 0x10, 0x00, 0xA2, 0x01, 0x70, 0x51, 0x21, 0x03, 0x00, 0x0A, 0x10,
                         0x0D, 0x5A, 0x5A, 0x7A, 0x0A, 0x0A, 0x0A, 0x12, 0xA3, 0xA0, 0xF0});
  Sink sink;
  QuotesRig rig;
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "SBER", &sink, nullptr));
  EXPECT_EQ(rig.parser->ParseBlock(q1.data(), q1.size()), static_cast<i32>(q1.size()));
  ASSERT_EQ(sink.quotes.size(), 1u);
  EXPECT_EQ(sink.calls[0], "quote EQ SBER");
  const JQuote& q = sink.quotes[0];
  EXPECT_EQ(q.bid, 101);
  EXPECT_EQ(q.ask, 102);
  EXPECT_EQ(q.open, 100);
  EXPECT_EQ(q.high, 105);
  EXPECT_EQ(q.low, 99);
  EXPECT_EQ(q.last, 101.5);
  EXPECT_EQ(q.volume, 1000);
  EXPECT_EQ(q.datetime, 0x2017051210300000ull);
  EXPECT_EQ(q.close, 100.5);
  EXPECT_EQ(q.bidSize, 5);
  EXPECT_EQ(q.askSize, 7);
  EXPECT_EQ(q.openInt, 12);
  EXPECT_EQ(q.size, 3);
  for (f64 v : {q.dbl17, q.volat, q.theorPrice, q.goBuy, q.goSell, q.goBase, q.goBaseBacked, q.lowLimit, q.highLimit})
    EXPECT_TRUE(IsNoValue(v));
  EXPECT_EQ(q.int19, 0);
  EXPECT_EQ(q.date20, 0u);
  EXPECT_EQ(q.date22, 0u);
  EXPECT_EQ(q.int28, 0);
  EXPECT_EQ(q.int31, 0);
  EXPECT_EQ(q.stepPriceFactor, 0);
  EXPECT_EQ(q.tradingStatus, 0);
  EXPECT_EQ(q.date34, 0u);
  EXPECT_EQ(q.dbl35, 0);
  EXPECT_EQ(q.dbl36, 0);
}

TEST(FeedParser, QuoteLongForms) {
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> tail;  // after high_limit
    i32 int31;
    f64 step;
    JDateTime date34;
    f64 dbl35, dbl36;
  } cases[] = {
      {"mandatory values only", [](NibbleWriter&) {}, 0, 0, 0, 0, 0},
      {"the first optional only", [](NibbleWriter& w) { w.Int(77); }, 77, 0, 0, 0, 0},
      {"every optional and unknown values after them",
       [](NibbleWriter& w) {
         w.Int(31);
         w.Double(0.25);
         w.Date(2026, 1, 1, 0, 0, 0);
         w.Double(35.5);
         w.Double(36.5);
         w.Double(99);
         w.String("newer field");
         w.Small(3);
       },
       31, 0.25, 0x2026010100000000ull, 35.5, 36.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    w.Int(4);
    w.EndRecord();
    LongMandatory(w);
    c.tail(w);
    w.EndRecord();
    Sink sink;
    QuotesRig rig;
    i32 id = 0;
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(rig.feed->Subscribe("EQ", "S" + std::to_string(i), &sink, &id));
    ASSERT_EQ(id, 4);
    EXPECT_EQ(rig.parser->ParseBlock(w.bytes().data(), w.bytes().size()), static_cast<i32>(w.bytes().size()));
    ASSERT_EQ(sink.quotes.size(), 1u);
    EXPECT_EQ(sink.calls[0], "quote EQ S4");
    const JQuote& q = sink.quotes[0];
    const f64 byPosition[] = {q.open, q.high, q.low, q.close, 0, q.last, q.size, q.volume, q.bid, q.ask,
                              q.bidSize, q.askSize, q.dbl13, q.dbl14, q.dbl15, q.openInt, q.dbl18, q.volat, q.dbl17};
    for (int k = 1; k <= 19; ++k) {
      if (k == 5) continue;  // the date-time
      EXPECT_EQ(byPosition[k - 1], k + 0.5) << "position " << k;
    }
    EXPECT_EQ(q.datetime, 0x2024030514070900ull);
    EXPECT_EQ(q.int19, -20);
    EXPECT_EQ(q.date20, 0x2024010203040500ull);
    EXPECT_EQ(q.date22, 0x2025060708091000ull);
    EXPECT_EQ(q.theorPrice, 23.5);
    EXPECT_EQ(q.goBuy, 24.5);
    EXPECT_EQ(q.goSell, 25.5);
    EXPECT_EQ(q.goBase, 26.5);
    EXPECT_EQ(q.goBaseBacked, 27.5);
    EXPECT_EQ(q.int28, 28);
    EXPECT_EQ(q.lowLimit, 29.5);
    EXPECT_EQ(q.highLimit, 30.5);
    EXPECT_EQ(q.int31, c.int31);
    EXPECT_EQ(q.stepPriceFactor, c.step);
    EXPECT_EQ(q.date34, c.date34);
    EXPECT_EQ(q.dbl35, c.dbl35);
    EXPECT_EQ(q.dbl36, c.dbl36);
    EXPECT_EQ(q.tradingStatus, 0);
  }
}

namespace {

// A quotes packet for id 1 with one value per letter of `places`: d a
// whole number (place k: k), T a date-time, f the fraction 3.25, n the
// negative -3, i an integer; then the END when `ended`. A whole number
// reads as a date-time too; a fraction or a negative number does not.
std::vector<uint8_t> QuoteOf(const std::string& places, bool ended) {
  NibbleWriter w;
  w.Int(1);
  w.EndRecord();
  for (size_t k = 0; k < places.size(); ++k) {
    switch (places[k]) {
      case 'd':
        w.Double(static_cast<double>(k));
        break;
      case 'T':
        w.Date(2024, 3, 5, 14, 7, 9);
        break;
      case 'f':
        w.Double(3.25);
        break;
      case 'n':
        w.Double(-3);
        break;
      default:
        w.Int(static_cast<int64_t>(k));
        break;
    }
  }
  if (ended) w.EndRecord();
  return w.bytes();
}

}  // namespace

// Both forms begin with 17 values of which one is a date-time, at place 7
// of the short form and place 4 of the long: a packet is the form its
// values fit, and one cut short waits only while some form may still fit.
TEST(FeedParser, QuoteFormIsTheOneItsValuesFit) {
  const std::string longForm = "ddddTddddddddddddddiTTdddddidd";
  auto with = [](std::string places, size_t at, char value) { return places.replace(at, 1, 1, value); };
  const std::string shortForm = "dddddddTddddddddd";
  enum Outcome { kShort, kLong, kBad, kWait };
  struct Case {
    const char* name;
    std::string places;
    bool ended;
    Outcome outcome;
    std::function<void(const JQuote&)> check;
  } cases[] = {
      {"short form", shortForm, true, kShort, [](const JQuote& q) { EXPECT_EQ(q.low, 4); }},
      {"short form with a negative low", with(shortForm, 4, 'n'), true, kShort,
       [](const JQuote& q) {
         EXPECT_EQ(q.low, -3);
         EXPECT_EQ(q.datetime, 0x2024030514070900ull);
       }},
      {"short form with a fraction for its date-time", with(shortForm, 7, 'f'), true, kBad, nullptr},
      {"short form with a negative date-time", with(shortForm, 7, 'n'), true, kBad, nullptr},
      {"long form", longForm, true, kLong, [](const JQuote& q) { EXPECT_EQ(q.volume, 7); }},
      {"long form with a fraction at the short form's date-time", with(longForm, 7, 'f'), true, kLong,
       [](const JQuote& q) {
         EXPECT_EQ(q.volume, 3.25);
         EXPECT_EQ(q.datetime, 0x2024030514070900ull);
         EXPECT_EQ(q.highLimit, 29);
       }},
      {"long form with a fraction for its date-time", with(longForm, 4, 'f'), true, kBad, nullptr},
      {"long form with a negative date-time", with(longForm, 4, 'n'), true, kBad, nullptr},
      {"cut short after a date-time at place 7", "ddddfddTdd", false, kWait, nullptr},
      {"cut short after a fraction at place 7", "dddddddfdd", false, kWait, nullptr},
      {"cut short, no date-time at either place", "ddddfddfdd", false, kBad, nullptr},
      {"cut short within a fraction at place 7", "dddddddf", false, kWait, nullptr},
      {"cut short before the END of a short form", shortForm, false, kWait, nullptr},
      {"cut short before the END, a fraction at both places", with(with(shortForm, 7, 'f'), 4, 'f'), false, kBad,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = QuoteOf(c.places, c.ended);
    // The last value cut within itself: nothing ends it.
    if (!c.ended && c.places.back() == 'f') bytes.pop_back();
    Sink sink;
    QuotesRig rig;
    ASSERT_TRUE(rig.feed->Subscribe("EQ", "S", &sink, nullptr));
    const i32 r = rig.parser->ParseBlock(bytes.data(), bytes.size());
    switch (c.outcome) {
      case kShort:
      case kLong:
        EXPECT_EQ(r, static_cast<i32>(bytes.size()));
        ASSERT_EQ(sink.quotes.size(), 1u);
        EXPECT_EQ(IsNoValue(sink.quotes[0].volat), c.outcome == kShort);
        if (c.check) c.check(sink.quotes[0]);
        break;
      case kBad:
        EXPECT_EQ(r, TesselError_BadResponse);
        EXPECT_TRUE(sink.quotes.empty());
        break;
      case kWait:
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(sink.quotes.empty());
        break;
    }
  }
}

namespace {

// Printable bytes the encoder finds few matches in, so that a text of them
// stays about as long on the wire as it is.
std::string NoisyText(size_t n) {
  std::string t;
  u32 x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    t.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  return t;
}

// A long legal packet of each feed: every value the feed knows, then a
// long text as an unknown value a newer server appends (the messages feed:
// a long message text). Book rows and trades come inside a book or list,
// which OpenList starts.
enum class FeedKind { kQuotes, kBook, kTrades, kMessages };

struct LongPacket {
  const char* name;
  FeedKind kind;
  std::function<void(NibbleWriter&, const std::string&)> packet;
};

void OpenList(NibbleWriter& w, FeedKind kind) {
  if (kind == FeedKind::kBook || kind == FeedKind::kTrades) {
    w.Int(1);
    w.EndRecord();
  }
}

const LongPacket kLongPackets[] = {
    {"quotes", FeedKind::kQuotes,
     [](NibbleWriter& w, const std::string& text) {
       w.Int(1);
       w.EndRecord();
       LongMandatory(w);
       w.Int(31);
       w.Double(0.25);
       w.Date(2026, 1, 1, 0, 0, 0);
       w.Double(35.5);
       w.Double(36.5);
       w.String(text);
       w.EndRecord();
     }},
    {"order book", FeedKind::kBook,
     [](NibbleWriter& w, const std::string& text) {
       w.Int(1);
       w.Double(10.25);
       w.Double(3);
       w.String(text);
       w.EndRecord();
     }},
    {"all trades", FeedKind::kTrades,
     [](NibbleWriter& w, const std::string& text) {
       w.Date(2024, 5, 6, 10, 0, 1);
       w.Double(101.5);
       w.Double(2);
       w.Int(1001);
       w.Double(0.5);
       w.Int(1);
       w.String(text);
       w.EndRecord();
     }},
    {"messages", FeedKind::kMessages,
     [](NibbleWriter& w, const std::string& text) {
       w.Int(1);
       w.EndRecord();
       w.Small(0);
       w.Int(42);
       w.Int(7);
       w.String(text);
       w.EndRecord();
     }},
};

// Runs `use` on a fresh feed of the kind with its parser.
template <typename Use>
void WithRig(FeedKind kind, Use&& use) {
  switch (kind) {
    case FeedKind::kQuotes: {
      QuotesRig rig;
      return use(rig);
    }
    case FeedKind::kBook: {
      BookRig rig;
      return use(rig);
    }
    case FeedKind::kTrades: {
      TradesRig rig;
      return use(rig);
    }
    case FeedKind::kMessages: {
      MessagesRig rig;
      return use(rig);
    }
  }
}

// What a listener heard, one line per call, record and error.
std::string Heard(const Sink& sink) {
  std::string heard;
  for (const auto& c : sink.calls) heard += c + "\n";
  for (const auto& [text, code] : sink.errors) heard += "error " + text + " " + std::to_string(code) + "\n";
  for (const JQuote& q : sink.quotes) {
    for (f64 v : {q.open, q.high, q.last, q.bid, q.highLimit, q.stepPriceFactor, q.dbl35, q.dbl36})
      heard += std::to_string(v) + " ";
    heard += std::to_string(q.datetime) + " " + std::to_string(q.int31) + " " + std::to_string(q.date34) + "\n";
  }
  for (const auto& rows : sink.books)
    for (const JBidAskRow& r : rows)
      heard += std::string(1, r.side) + " " + std::to_string(r.price) + " " + std::to_string(r.volume) + "\n";
  for (const auto& ticks : sink.trades)
    for (const JTick& t : ticks)
      heard += std::to_string(t.time) + " " + std::to_string(t.price) + " " + std::to_string(t.tradeNo) + " " +
               std::to_string(t.value) + " " + std::to_string(t.action) + "\n";
  for (const JMessage& m : sink.messages)
    heard += std::to_string(m.number) + " " + std::to_string(m.value) + " [" + m.text + "]\n";
  return heard;
}

// The decoded bytes as an answer to a fresh feed of the kind, read in
// pieces of `step` bytes: what its listener heard.
std::string HeardFrom(FeedKind kind, const std::vector<uint8_t>& decoded, size_t step) {
  Sink sink;
  WithRig(kind, [&](auto& rig) {
    ASSERT_TRUE(rig.feed->Subscribe("EQ", "S", &sink, nullptr));
    EXPECT_GE(rig.Answer(decoded, step), 0);
  });
  return Heard(sink);
}

}  // namespace

// Legal packets longer than 1024 bytes parse the same whether their bytes
// come at once or in small reads.
TEST(FeedParser, LongPacketsInSmallReadsParseAsWhole) {
  const std::string text = NoisyText(1500);
  for (const LongPacket& c : kLongPackets) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    OpenList(w, c.kind);
    c.packet(w, text);
    c.packet(w, "short");
    const bool list = c.kind == FeedKind::kBook || c.kind == FeedKind::kTrades;
    if (list) w.EndList();
    // The reads below split the long packet.
    ASSERT_GT(ZbinEncoder::Compress(w.bytes()).size(), 1500u);
    const std::string whole = HeardFrom(c.kind, w.bytes(), 8191);
    // One call and two records, or two calls and two records.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), list ? 3 : 4) << whole;
    EXPECT_EQ(whole.find("error"), std::string::npos) << whole;
    for (size_t step : {size_t(1), size_t(7), size_t(200), size_t(1000)}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(HeardFrom(c.kind, w.bytes(), step), whole);
    }
  }
}

// A packet waits for its bytes below the feed's largest legal packet, and
// fails once that much is there without it having ended.
TEST(FeedParser, IncompletePacketWaitsBelowTheLimitOnly) {
  for (const LongPacket& c : kLongPackets) {
    SCOPED_TRACE(c.name);
    WithRig(c.kind, [&](auto& rig) {
      const u64 limit = rig.parser->recordWaitLimit();
      EXPECT_LE(limit, JLZ77Parser::kMaxRecordSize);
      Sink sink;
      ASSERT_TRUE(rig.feed->Subscribe("EQ", "S", &sink, nullptr));
      NibbleWriter open;
      OpenList(open, c.kind);
      if (!open.bytes().empty()) {
        ASSERT_EQ(rig.parser->ParseBlock(open.bytes().data(), open.bytes().size()),
                  static_cast<i32>(open.bytes().size()));
      }
      NibbleWriter w;
      c.packet(w, NoisyText(limit));  // longer than any legal packet
      const u8* bytes = w.bytes().data();
      EXPECT_EQ(rig.parser->ParseBlock(bytes, 1023), 0);
      EXPECT_EQ(rig.parser->ParseBlock(bytes, limit - 1), 0);
      EXPECT_EQ(rig.parser->ParseBlock(bytes, limit), TesselError_BadResponse);
      EXPECT_TRUE(sink.calls.empty());
    });
  }
}

TEST(FeedParser, OrderBookRowsAndSides) {
  Sink sink;
  BookRig rig, rig2;
  for (BookRig* r : {&rig, &rig2}) {
    ASSERT_TRUE(r->feed->Subscribe("EQ", "A", &sink, nullptr));
    ASSERT_TRUE(r->feed->Subscribe("EQ", "B", &sink, nullptr));
  }
  // Id 2: (1, 10.5, 3), (2, 11, 4), then the end; literal tokens only.
  const auto literal = Bytes({0x8B, 0x0E, 0x7F, 0xE8, 0xA1, 0x37, 0xAC, 0xF5, 0xCF, 0xA2, 0x87, 0xAE, 0xF1,
                              0xD3, 0xF0, 0xAA, 0x02});
  std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(literal.begin(), literal.end());
  memcpy(rig.parser->GetWritePointer(), answer.data(), answer.size());
  ASSERT_GE(rig.parser->Feed(static_cast<i64>(answer.size())), 0);
  // Id 1: an empty book, then sides 0, 7 and -1 (asks) with a row carrying
  // an extra value.
  NibbleWriter w;
  w.Int(1);
  w.EndRecord();
  w.EndList();
  w.Int(1);
  w.EndRecord();
  for (int side : {0, 7, -1}) {
    w.Int(side);
    w.Double(5 + side);
    w.Double(1);
    if (side == 7) w.Int(123);
    w.EndRecord();
  }
  w.EndList();
  ASSERT_GE(rig2.Answer(w.bytes(), 1), 0);

  ASSERT_EQ(sink.books.size(), 3u);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"book EQ B", "book EQ A", "book EQ A"}));
  ASSERT_EQ(sink.books[0].size(), 2u);
  EXPECT_EQ(sink.books[0][0].side, 'B');
  EXPECT_EQ(sink.books[0][0].price, 10.5);
  EXPECT_EQ(sink.books[0][0].volume, 3);
  EXPECT_EQ(sink.books[0][1].side, 'A');
  EXPECT_EQ(sink.books[0][1].price, 11);
  EXPECT_EQ(sink.books[0][1].volume, 4);
  EXPECT_TRUE(sink.books[1].empty());
  ASSERT_EQ(sink.books[2].size(), 3u);
  for (const auto& row : sink.books[2]) EXPECT_EQ(row.side, 'A');
  EXPECT_EQ(sink.books[2][1].price, 12);
  EXPECT_TRUE(sink.errors.empty());
}

TEST(FeedParser, BadPacketsFailTheFeed) {
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> write;
  } cases[] = {
      {"a row cut short by an end mark",
       [](NibbleWriter& w) {
         w.Int(1);
         w.EndRecord();
         w.Int(1);
         w.EndRecord();
       }},
      {"a text where the side belongs",
       [](NibbleWriter& w) {
         w.Int(1);
         w.EndRecord();
         w.String("B");
         w.EndRecord();
       }},
      {"a header without its end",
       [](NibbleWriter& w) {
         w.Int(1);
         w.Int(2);
         w.EndRecord();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    c.write(w);
    Sink sink;
    BookRig rig;
    ASSERT_TRUE(rig.feed->Subscribe("EQ", "A", &sink, nullptr));
    EXPECT_LT(rig.Answer(w.bytes()), 0);
    EXPECT_TRUE(sink.books.empty());
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].second, TesselError_BadResponse);
    EXPECT_EQ(sink.errors[0].first.rfind("Parse error: tessel_feed_parser, line ", 0), 0u) << sink.errors[0].first;
    EXPECT_TRUE(rig.feed->failed());
    // A failed feed takes no new subscriptions.
    EXPECT_FALSE(rig.feed->Subscribe("EQ", "B", &sink, nullptr));
  }
}

TEST(FeedParser, TradesReachListenersReversed) {
  Sink sink;
  TradesRig rig;
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "X", &sink, nullptr));
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "Y", &sink, nullptr));
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "Z", &sink, nullptr));
  // List 3 as the wire has it: trade 777, then 778 with a value and an
  // action.
  const auto vector = Bytes({0xA3, 0xF0, 0xA2, 0x01, 0x70, 0x51, 0x21, 0x03, 0x00, 0x0A, 0x10, 0xD5, 0xA2,
                             0xA7, 0x77, 0xF0, 0xA2, 0x01, 0x70, 0x51, 0x21, 0x03, 0x00, 0x1A, 0x11, 0xA1,
                             0xA7, 0x78, 0xA0, 0xD5, 0xA1, 0xF0, 0xF0});
  EXPECT_GE(rig.Answer(vector), 0);
  // List 1: t1, t2, t3 newest first on the wire, with a trade-time packet
  // between rows; then list 2, which has no trades.
  NibbleWriter w;
  WriteListHeader(w, 1);
  for (int k = 3; k >= 1; --k) {
    WriteTradeRow(w, {PackedDate(2024, 5, 6, 10, 0, k), 100.0 + k, static_cast<double>(k), 1000 + k, {}, {}});
    if (k == 2) WriteTradeTime(w, PackedDate(2024, 5, 6, 10, 0, 59));
  }
  w.EndList();
  WriteTrades(w, 2, {});
  TradesRig rig2;
  ASSERT_TRUE(rig2.feed->Subscribe("EQ", "X", &sink, nullptr));
  ASSERT_TRUE(rig2.feed->Subscribe("EQ", "Y", &sink, nullptr));
  ASSERT_GE(rig2.Answer(w.bytes(), 1), 0);

  EXPECT_EQ(sink.calls, (std::vector<std::string>{"trades EQ Z", "trades EQ X", "trades EQ Y"}));
  ASSERT_EQ(sink.trades.size(), 3u);
  ASSERT_EQ(sink.trades[0].size(), 2u);
  EXPECT_EQ(sink.trades[0][0].tradeNo, 778);
  EXPECT_EQ(sink.trades[0][0].time, 0x2017051210300100ull);
  EXPECT_EQ(sink.trades[0][0].price, 11);
  EXPECT_EQ(sink.trades[0][0].volume, 1);
  EXPECT_EQ(sink.trades[0][0].value, 0.5);
  EXPECT_EQ(sink.trades[0][0].action, 1);
  EXPECT_EQ(sink.trades[0][1].tradeNo, 777);
  EXPECT_EQ(sink.trades[0][1].time, 0x2017051210300000ull);
  EXPECT_EQ(sink.trades[0][1].price, 10.5);
  EXPECT_EQ(sink.trades[0][1].volume, 2);
  EXPECT_EQ(sink.trades[0][1].value, 0);
  EXPECT_EQ(sink.trades[0][1].action, 0);
  ASSERT_EQ(sink.trades[1].size(), 3u);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(sink.trades[1][k - 1].tradeNo, 1000 + k);
    EXPECT_EQ(sink.trades[1][k - 1].price, 100 + k);
  }
  EXPECT_TRUE(sink.trades[2].empty());
  EXPECT_EQ(NetStatistics::Snapshot().lastTradeTime, 0x2024050610005900ull);
}

TEST(FeedParser, Messages) {
  const auto vector = Bytes({0xA1, 0xF0, 0xE0, 0xA4, 0x2A, 0x7C, 0x48, 0x69, 0x00, 0xF0});
  NibbleWriter w;
  WriteMessage(w, {1, -5, std::nullopt, ""});  // no value and text
  WriteMessage(w, {1, 6, 8, std::string(300, 't')});  // a text longer than the field
  w.Int(1);  // the longest text that fits, and more values
  w.EndRecord();
  w.Small(0);
  w.Int(7);
  w.Int(9);
  w.String(std::string(254, 'u'));
  w.Double(1.5);
  w.EndRecord();
  std::vector<uint8_t> all = vector;
  all.insert(all.end(), w.bytes().begin(), w.bytes().end());

  Sink sink;
  MessagesRig rig;
  ASSERT_TRUE(rig.feed->Subscribe("NEWS", "", &sink, nullptr));
  ASSERT_GE(rig.Answer(all, 3), 0);
  ASSERT_EQ(sink.messages.size(), 4u);
  EXPECT_EQ(sink.calls[0], "message NEWS");
  EXPECT_EQ(sink.messages[0].number, 42);
  EXPECT_EQ(sink.messages[0].value, 7);
  EXPECT_STREQ(sink.messages[0].text, "Hi");
  EXPECT_EQ(sink.messages[1].number, -5);
  EXPECT_EQ(sink.messages[1].value, 0);
  EXPECT_STREQ(sink.messages[1].text, "");
  EXPECT_EQ(sink.messages[2].number, 6);
  EXPECT_EQ(sink.messages[2].value, 8);
  EXPECT_STREQ(sink.messages[2].text, "");
  EXPECT_EQ(sink.messages[3].value, 9);
  EXPECT_EQ(std::string(sink.messages[3].text), std::string(254, 'u'));
  EXPECT_TRUE(sink.errors.empty());
}

TEST(FeedParser, FanOutByIdInTheOrderListenersCame) {
  Sink first, second;
  // Each listener's rows are its own: the first one empties what it gets.
  first.onBook = [](std::vector<JBidAskRow>& rows) { rows.clear(); };
  BookRig rig;
  i32 id = 0;
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "A", &first, &id));
  EXPECT_EQ(id, 1);
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "A", nullptr, nullptr));
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "A", &second, nullptr));
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "A", &first, nullptr));  // already there
  ASSERT_TRUE(rig.feed->Subscribe("EQ", "B", &second, &id));
  EXPECT_EQ(id, 2);
  // Cancelled before its book arrives: nobody hears it.
  EXPECT_TRUE(rig.feed->Unsubscribe("EQ", "B", &second));

  NibbleWriter w;
  for (int book : {9, 0, 2, 1}) {  // 9 and 0 were never subscribed
    const BookRow rows[] = {{1, static_cast<double>(book), 1.0}};
    WriteBook(w, book, rows);
  }
  ASSERT_GE(rig.Answer(w.bytes()), 0);
  ASSERT_EQ(first.books.size(), 1u);
  ASSERT_EQ(second.books.size(), 1u);
  EXPECT_EQ(first.books[0].size(), 1u);
  EXPECT_EQ(second.books[0].size(), 1u);
  EXPECT_EQ(second.books[0][0].price, 1);
  EXPECT_EQ(rig.feed->subscriptionCount(), 1u);
}

// The fan-out follows every subscribe and cancel made between two records,
// through long runs of changes without a record between them and ids that
// keep growing, and hands each record to the listeners the table has then.
TEST(FeedParser, FanOutFollowsTheTableThroughChurn) {
  Sink listeners[2];
  QuotesRig rig;
  std::map<std::string, i32> idOf;         // live subscriptions by symbol
  std::map<i32, std::set<Sink*>> heardBy;  // and their listeners
  i32 lastId = 0;
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; ++round) {
    const int changes = round % 25 == 0 ? 400 : pick(4);
    for (int c = 0; c < changes; ++c) {
      const std::string symbol = "S" + std::to_string(pick(40));
      Sink* l = &listeners[pick(2)];
      if (pick(2)) {
        i32 id = 0;
        ASSERT_TRUE(rig.feed->Subscribe("EQ", symbol, l, &id));
        if (!idOf.count(symbol)) {
          EXPECT_EQ(id, lastId + 1);
          lastId = id;
          idOf[symbol] = id;
        }
        heardBy[idOf[symbol]].insert(l);
      } else if (idOf.count(symbol) && heardBy[idOf[symbol]].count(l)) {
        rig.feed->Unsubscribe("EQ", symbol, l);
        auto& set = heardBy[idOf[symbol]];
        set.erase(l);
        if (set.empty()) {
          heardBy.erase(idOf[symbol]);
          idOf.erase(symbol);
        }
      }
    }
    // A record for a few ids ever given out, live or not.
    for (int r = 0; r < 4 && lastId > 0; ++r) {
      const i32 id = 1 + pick(lastId);
      NibbleWriter w;
      WriteQuote(w, SampleLongQuote(id, round));
      const size_t before[] = {listeners[0].calls.size(), listeners[1].calls.size()};
      ASSERT_EQ(rig.parser->ParseBlock(w.bytes().data(), w.bytes().size()), static_cast<i32>(w.bytes().size()));
      auto live = heardBy.find(id);
      for (int i = 0; i < 2; ++i) {
        const bool hears = live != heardBy.end() && live->second.count(&listeners[i]);
        EXPECT_EQ(listeners[i].calls.size() - before[i], hears ? 1u : 0u) << "id " << id << ", round " << round;
      }
    }
  }
  EXPECT_EQ(rig.feed->subscriptionCount(), idOf.size());
}

TEST(FeedRecords, SortByPriceWithMissingPrices) {
  const f64 nan = std::nan("");
  f64 noValue;
  const u64 bits = 0x7FFFFFFFFFFFFFFFull;
  memcpy(&noValue, &bits, sizeof bits);
  std::vector<JBidAskRow> rows;
  for (int i = 0; i < 200; ++i) {
    f64 price = static_cast<f64>((i * 37) % 101);
    if (i % 11 == 0) price = noValue;
    if (i % 7 == 0) price = nan;
    rows.push_back({i % 2 ? 'B' : 'A', price, static_cast<f64>(i)});
  }
  SortBidAsksByPrice(rows);
  ASSERT_EQ(rows.size(), 200u);
  size_t firstMissing = 0;
  while (firstMissing < rows.size() && !std::isnan(rows[firstMissing].price)) ++firstMissing;
  for (size_t i = 1; i < firstMissing; ++i) EXPECT_LE(rows[i - 1].price, rows[i].price);
  for (size_t i = firstMissing; i < rows.size(); ++i) EXPECT_TRUE(std::isnan(rows[i].price));
  EXPECT_EQ(rows.size() - firstMissing, 29u + 16u);  // multiples of 7, then of 11 but not of 7
}

// Seventeen values and an END with no date-time at place 4 or 7: neither
// form. Whether the END had come when that was found or not, the feed
// fails with the same parse error.
TEST(FeedParser, AQuoteOfNeitherFormFailsAlikeWholeAndInPieces) {
  NibbleWriter w;
  w.Int(1);
  w.EndRecord();
  for (int i = 0; i < 17; ++i) w.Double(1.5 + i);
  w.EndRecord();
  std::vector<std::string> errors;
  for (size_t step : {size_t(8191), size_t(1), size_t(7)}) {
    SCOPED_TRACE(step);
    WithRig(FeedKind::kQuotes, [&](auto& rig) {
      Sink sink;
      ASSERT_TRUE(rig.feed->Subscribe("EQ", "S", &sink, nullptr));
      EXPECT_LT(rig.Answer(w.bytes(), step), 0);
      ASSERT_EQ(sink.errors.size(), 1u);
      errors.push_back(sink.errors[0].first);
    });
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("Parse error: tessel_feed_parser, line ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(errors[2], errors[0]);
}
