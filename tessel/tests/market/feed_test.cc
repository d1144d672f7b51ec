// The streaming feeds end to end, after a real logon, against the loopback
// trading server: request and command lines on the wire, records of every
// kind, the end of a feed, concurrent first listens and the heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/feed_records.h"
#include "tessel/tessel.h"
#include "tessel_http_feed_request.h"
#include "tessel_instance.h"
#include "tessel_market_feeds.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/support/closed_port.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Hears all four kinds of feed; thread-safe.
struct Sink : TesselQuotesListener, TesselOrdersListener, TesselTradesListener, TesselMessagesListener {
  // Guards every vector below; Calls and Errors copy under it, and EveryKindOfRecord locks it
  // directly to read quotes, books, trades and messages.
  std::mutex mu;
  // One entry per callback, in arrival order, including "error" from OnError; callbacks come from
  // the library's threads, not the test thread.
  std::vector<std::string> calls;  // "<kind> <key1> <key2>"
  std::vector<JQuote> quotes;
  std::vector<std::vector<JBidAskRow>> books;
  std::vector<std::vector<JTick>> trades;
  std::vector<JMessage> messages;
  std::vector<std::pair<std::string, i32>> errors;
  // Counts up once per Add, so errors count here as well as in failures; a test waiting for n
  // calls must include any errors it expects.
  Latch heard;  // every call
  Latch failures;

  // Stores the entry under the lock, then counts up outside it, so a waiter woken by heard always
  // finds the entry already in calls.
  void Add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
    }
    heard.CountUp();
  }
  // The quote is stored before Add counts, so once heard reaches n, quotes holds every quote
  // behind those calls.
  void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      quotes.push_back(q);
    }
    Add("quote " + e + " " + s);
  }
  // Snapshot callbacks are neither recorded nor counted, so they never move heard.
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnBidAsks(const std::string& e, const std::string& s, std::vector<JBidAskRow>& rows) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      books.push_back(rows);
    }
    Add("book " + e + " " + s);
  }
  void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>&) override {}
  void OnTrades(const std::string& e, const std::string& s, std::vector<JTick>& ticks) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      trades.push_back(ticks);
    }
    Add("trades " + e + " " + s);
  }
  void OnMessage(const std::string& channel, const JMessage& m) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(m);
    }
    Add("message " + channel);
  }
  // The error is stored before failures counts up, so a test woken by failures.WaitFor(n) can read
  // n errors at once.
  void OnError(const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.emplace_back(text, code);
    }
    failures.CountUp();
    Add("error");
  }
  // Returns a copy taken under the lock, so the caller may sort or compare it while callbacks keep
  // arriving.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<std::pair<std::string, i32>> Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors;
  }
};

// Encodes one short-form quote for id, with the given last price and fixed other values; callers
// concatenate several results into one pushed packet. EveryKindOfRecord expects this date back as
// 0x2017051210300000.
std::vector<uint8_t> ShortQuote(int id, double last) {
  ShortQuoteRecord q;
  q.id = id;
  q.bid = 101.0;
  q.ask = 102.0;
  q.open = 100.0;
  q.high = 105.0;
  q.low = 99.0;
  q.last = last;
  q.volume = 1000.0;
  q.datetime = PackedDate(2017, 5, 12, 10, 30, 0);
  q.close = 100.5;
  q.bidSize = 5.0;
  q.askSize = 7.0;
  q.openInt = 12.0;
  q.size = 3.0;
  // WriteQuote picks the record form from the record type; bytes() hands back the encoded record
  // alone.
  NibbleWriter w;
  WriteQuote(w, q);
  return w.bytes();
}

// Value k at position k, except the date-times and the step-price factor.
std::vector<uint8_t> LongQuote(int id) {
  // The 30 entries are three rows of ten, so byPosition[k - 1] is position k. The null slots at 5,
  // 20, 21, 22 and 28 belong to fields that are not numbers.
  LongQuoteRecord q;
  q.id = id;
  // Positions 1-10, 11-20, 21-30; the others are set below.
  Number* const byPosition[] = {
      &q.open,    &q.high,    &q.low,    &q.close,  nullptr,  &q.last,   &q.size,    &q.volume, &q.bid,   &q.ask,
      &q.bidSize, &q.askSize, &q.dbl13,  &q.dbl14,  &q.dbl15, &q.openInt, &q.dbl18,  &q.volat,  &q.dbl17, nullptr,
      nullptr,    nullptr,    &q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked, nullptr, &q.lowLimit,
      &q.highLimit};
  // Each non-null slot gets its own position as a double: open gets 1 and highLimit gets 30, as
  // EveryKindOfRecord checks.
  for (int k = 1; k <= 30; ++k)
    if (byPosition[k - 1]) *byPosition[k - 1] = static_cast<double>(k);
  // These fields are set by hand because they are dates, integers or the step-price factor.
  // EveryKindOfRecord checks int31 == 31 and a factor of 0.1.
  q.datetime = PackedDate(2024, 3, 5, 14, 7, 9);
  q.int19 = 20;
  q.date20 = PackedDate(2024, 1, 2, 3, 4, 5);
  q.date22 = PackedDate(2024, 1, 2, 3, 4, 6);
  q.int28 = 28;
  q.int31 = 31;
  q.stepPriceFactor = 0.1;
  NibbleWriter w;
  WriteQuote(w, q);
  return w.bytes();
}

// A session whose quotes feed a test may reach.
class ReachableInstance : public JInstance {
 public:
  // Built with a default config; the test that uses it connects it itself, apart from the
  // fixture's instance.
  ReachableInstance() : JInstance(TesselConfig{}) {}
  // Stopped before the object starts to go (the network thread calls it).
  ~ReachableInstance() override { Disconnect(); }
  // Hands out the quotes feed through Hold. ServerThatStopsReadingHoldsNoCaller changes the feed's
  // socket settings while holding it, then calls ReleaseHold.
  JQuotesFeed* HoldQuotesFeed() { return m_marketFeeds->quotes.Hold(); }
};

class FeedTest : public ::testing::Test {
 protected:
  // Startup takes the recording logger, so tests can search the log. A failing ASSERT here ends
  // SetUp and skips the test body.
  void SetUp() override {
    ASSERT_TRUE(Startup(&log, 2, "Test/1"));
    TesselConfig cfg;
    cfg.maxWorkerThreads = 3;
    // CreateInstance's result is cast to JInstance so the tests can call its methods directly; the
    // fixture owns it from here on.
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
    Account("u", market.PlainUrl());
  }
  // Resetting the instance first matters: sink and other are declared after instance, so member
  // destruction alone would destroy them before it. Shutdown comes only after the instance is
  // gone.
  void TearDown() override {
    instance.reset();
    Shutdown();
  }
  // Registers a login with password "p" whose logon is accepted with "c" and lists a single "DDP"
  // server. The "c" later shows up as the query of every feed request.
  void Account(const std::string& login, const std::string& dataServer) {
    LogonScript script = LogonScript::Accepted("c");
    script.servers = {{"DDP", dataServer}};
    market.AddAccount({login, "p", script});
  }
  // Logs on over the market's TLS port; feeds then go to the plain port named by Account, as the
  // request Host lines in the tests show.
  void LogOn(const std::string& login = "u") {
    ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), login, "p", 10000, true, &logon));
  }
  FeedService& feeds() { return market.feeds(); }
  // Waits for the index-th connection the server saw on path, so index 1 is the feed reopened
  // after the first one ended. EXPECT rather than ASSERT, so callers must check for null
  // themselves.
  std::shared_ptr<FeedConnection> Feed(const char* path, size_t index = 0) {
    auto feed = feeds().WaitForFeed(path, index);
    EXPECT_TRUE(feed) << path << " #" << index;
    return feed;
  }

  RecordingLogger log;
  TradingServer market;
  std::unique_ptr<JInstance> instance;
  LogonRecorder logon;
  // Listeners outlive the instance (TearDown destroys it first).
  Sink sink, other;
};

}  // namespace

// Only the four listens with a listener report an error. The listen with a null listener and the
// cancel both return false without reaching sink's OnError.
TEST_F(FeedTest, NotAuthorizedBeforeLogon) {
  EXPECT_FALSE(instance->ListenQuotes("EQ", "A", &sink));
  EXPECT_FALSE(instance->ListenOrders("EQ", "A", &sink));
  EXPECT_FALSE(instance->ListenAllTrades("EQ", "A", &sink));
  EXPECT_FALSE(instance->ListenMessages("N", &sink));
  EXPECT_FALSE(instance->ListenQuotes("EQ", "A", nullptr));
  EXPECT_FALSE(instance->CancelQuotes("EQ", "A", &sink));
  auto errors = sink.Errors();
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e, (std::pair<std::string, i32>{"Not authorized..", TesselError_NotAuthorized}));
  // No connection was accepted, so the refusals happen before any network traffic.
  EXPECT_EQ(market.server().AcceptedCount(), 0u);
}

TEST_F(FeedTest, RequestAndCommandLines) {
  LogOn();
  // Trace of the ids: EQ A gets 1 and EQ B gets 2. A repeated or second listener adds no line.
  // Cancelling one of two listeners, or one not there, returns false and sends nothing. The last
  // listener sends REMOVE 1. Listening again gives the new id 3, and the null-listener cancel
  // removes 3. The refused keys send nothing, and LAST gets 4: six lines in all.
  struct Step {
    const char* what;
    std::function<bool()> call;
    bool result;
  } steps[] = {
      {"first pair", [&] { return instance->ListenQuotes("EQ", "A", &sink); }, true},
      {"second pair", [&] { return instance->ListenQuotes("EQ", "B", &sink); }, true},
      {"same pair, same listener", [&] { return instance->ListenQuotes("EQ", "A", &sink); }, true},
      {"same pair, another listener", [&] { return instance->ListenQuotes("EQ", "A", &other); }, true},
      {"first of two listeners", [&] { return instance->CancelQuotes("EQ", "A", &sink); }, false},
      {"listener not there", [&] { return instance->CancelQuotes("EQ", "A", &sink); }, false},
      {"last listener", [&] { return instance->CancelQuotes("EQ", "A", &other); }, true},
      {"pair again: a new id", [&] { return instance->ListenQuotes("EQ", "A", &sink); }, true},
      {"every listener at once", [&] { return instance->CancelQuotes("EQ", "A", nullptr); }, true},
      {"unknown pair", [&] { return instance->CancelQuotes("EQ", "Z", &sink); }, false},
      {"no order-book feed yet", [&] { return instance->CancelOrders("EQ", "A", &sink); }, false},
      {"a key with a line break", [&] { return instance->ListenQuotes("EQ", "A\nREMOVE 2 EQ B", &sink); }, false},
      {"a key with a NUL", [&] { return instance->ListenQuotes(std::string("E\0Q", 3), "A", &sink); }, false},
      {"last line", [&] { return instance->ListenQuotes("EQ", "LAST", &sink); }, true},
  };
  for (auto& s : steps) EXPECT_EQ(s.call(), s.result) << s.what;
  auto feed = Feed(kQuotesFeedPath);
  ASSERT_TRUE(feed);
  ASSERT_TRUE(feed->WaitForLines(6));
  EXPECT_EQ(feed->Lines(), (std::vector<std::string>{"ADD 1 EQ A\n", "ADD 2 EQ B\n", "REMOVE 1 EQ A\n",
                                                     "ADD 3 EQ A\n", "REMOVE 3 EQ A\n", "ADD 4 EQ LAST\n"}));
  // One HTTP/1.0 GET per feed, carrying the logon's "c" as query, the user agent and the plain
  // port in Host; it goes to the plain port, not the TLS one.
  EXPECT_EQ(feed->request().raw, "GET /kv2/quotes-zbin?c HTTP/1.0\r\nUser-Agent: " + UserAgent() +
                                     "\r\nHost: 127.0.0.1:" + std::to_string(market.plain_port()) + "\r\n\r\n");
  EXPECT_EQ(feeds().FeedCount(kOrdersFeedPath), 0u);

  // The messages feed numbers its own ids from 1. A channel has no second key, hence the trailing
  // space in "ADD 1 N \n".
  ASSERT_TRUE(instance->ListenMessages("N", &sink));
  auto messages = Feed(kMessagesFeedPath);
  ASSERT_TRUE(messages && messages->WaitForLines(1));
  EXPECT_EQ(messages->Lines()[0], "ADD 1 N \n");
  EXPECT_TRUE(instance->CancelMessages("N", &sink));
  ASSERT_TRUE(messages->WaitForLines(2));
  EXPECT_EQ(messages->Lines()[1], "REMOVE 1 N \n");
  // Still one quotes feed: the messages listens opened nothing on the quotes path.
  EXPECT_EQ(feeds().FeedCount(kQuotesFeedPath), 1u);
}

// The server holds back the feed's response header, so every command below must queue. The listens
// and the cancel still return at once.
TEST_F(FeedTest, CommandsWaitForTheResponseHeader) {
  feeds().HoldHeaders(true);
  LogOn();
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "B", &sink));
  EXPECT_TRUE(instance->CancelQuotes("EQ", "A", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "C", &sink));
  auto feed = Feed(kQuotesFeedPath);
  ASSERT_TRUE(feed);
  // Releasing the header flushes the queue in call order; CommandBeforeHeader reports whether any
  // command reached the server before the header.
  ASSERT_TRUE(feed->SendHeader());
  ASSERT_TRUE(feed->WaitForLines(4));
  // The REMOVE stays behind its ADD.
  EXPECT_EQ(feed->Lines(),
            (std::vector<std::string>{"ADD 1 EQ A\n", "ADD 2 EQ B\n", "REMOVE 1 EQ A\n", "ADD 3 EQ C\n"}));
  EXPECT_FALSE(feed->CommandBeforeHeader());
  // From now on commands go out at once.
  ASSERT_TRUE(instance->ListenQuotes("EQ", "D", &sink));
  ASSERT_TRUE(feed->WaitForLines(5));
  EXPECT_EQ(feed->Lines()[4], "ADD 4 EQ D\n");
}

// The parameter is the chunk size for the server's writes: 0 sends each write whole, 1 sends it a
// byte at a time.
class FeedRecordsTest : public FeedTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FeedRecordsTest, EveryKindOfRecord) {
  market.server().SetChunking({GetParam(), 0ms});
  LogOn();
  ASSERT_TRUE(instance->ListenQuotes("EQ", "SBER", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "GAZP", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "GAZP", &other));
  ASSERT_TRUE(instance->ListenOrders("FUT", "RI", &sink));
  ASSERT_TRUE(instance->ListenAllTrades("EQ", "LKOH", &sink));
  ASSERT_TRUE(instance->ListenMessages("NEWS", &sink));
  auto quotes = Feed(kQuotesFeedPath), books = Feed(kOrdersFeedPath), trades = Feed(kTradesFeedPath),
       messages = Feed(kMessagesFeedPath);
  ASSERT_TRUE(quotes && books && trades && messages);
  // Ids are counted per feed: SBER and GAZP get 1 and 2 on quotes, while each other feed starts
  // again at 1.
  const int sber = quotes->WaitForId("EQ", "SBER"), gazp = quotes->WaitForId("EQ", "GAZP");
  ASSERT_EQ(sber, 1);
  ASSERT_EQ(gazp, 2);
  ASSERT_EQ(books->WaitForId("FUT", "RI"), 1);
  ASSERT_EQ(trades->WaitForId("EQ", "LKOH"), 1);
  ASSERT_EQ(messages->WaitForId("NEWS", ""), 1);

  // Quotes: a short form, an unknown id, a long form for two listeners.
  std::vector<uint8_t> q = ShortQuote(sber, 101.5);
  // One packet holds three records: SBER short form, id 77 (never subscribed) and GAZP long form.
  // Id 77 must produce no call and no error, and GAZP reaches both listeners.
  for (auto& part : {ShortQuote(77, 1), LongQuote(gazp)}) q.insert(q.end(), part.begin(), part.end());
  ASSERT_TRUE(quotes->Push(q));
  // An order book: a bid and an ask.
  NibbleWriter b;
  // The test expects the first row back as side 'B' at price 11 and the second as side 'A' with
  // volume 6.
  const BookRow rows[] = {{1, 11.0, 3.0}, {2, 12.0, 6.0}};
  WriteBook(b, 1, rows);
  ASSERT_TRUE(books->Push(b.bytes()));
  // Trades, newest first, with a trade-time packet among them.
  NibbleWriter t;
  WriteListHeader(t, 1);
  // Rows are written for k = 3, 2, 1, with the trade-time packet after k == 2. The delivered list
  // holds tradeNo 1001, 1002, 1003 in that order, and the packet's time ends up as lastTradeTime,
  // 0x2024050610010000.
  for (int k = 3; k >= 1; --k) {
    WriteTradeRow(t, {PackedDate(2024, 5, 6, 10, 0, k), 100.0 + k, static_cast<double>(k), 1000 + k, 0.5, 2});
    if (k == 2) WriteTradeTime(t, PackedDate(2024, 5, 6, 10, 1, 0));
  }
  t.EndList();
  ASSERT_TRUE(trades->Push(t.bytes()));
  NibbleWriter m;
  // The 300-character text is expected back as an empty text, with no error.
  WriteMessage(m, {1, 42, 7, std::string(300, 'x')});  // a text too long for the field
  ASSERT_TRUE(messages->Push(m.bytes()));

  // Five calls: one per subscribed pair, with GAZP once for each of the two listeners.
  ASSERT_TRUE(sink.heard.WaitFor(5));
  ASSERT_TRUE(other.heard.WaitFor(1));
  auto calls = sink.Calls();
  // Sorted because the four feeds deliver on their own connections, so their relative order is not
  // fixed.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"book FUT RI", "message NEWS", "quote EQ GAZP", "quote EQ SBER",
                                             "trades EQ LKOH"}));
  EXPECT_EQ(other.Calls(), (std::vector<std::string>{"quote EQ GAZP"}));
  // The lock is held to the end of the test while the vectors are read directly.
  std::lock_guard<std::mutex> lock(sink.mu);
  ASSERT_EQ(sink.quotes.size(), 2u);
  EXPECT_EQ(sink.quotes[0].last, 101.5);
  EXPECT_EQ(sink.quotes[0].datetime, 0x2017051210300000ull);
  // The short form carries no volat, so it reads back as NaN; likewise the long form leaves date34
  // at zero.
  EXPECT_TRUE(std::isnan(sink.quotes[0].volat));
  EXPECT_EQ(sink.quotes[1].open, 1);
  EXPECT_EQ(sink.quotes[1].highLimit, 30);
  EXPECT_EQ(sink.quotes[1].int31, 31);
  EXPECT_EQ(sink.quotes[1].stepPriceFactor, 0.1);
  EXPECT_EQ(sink.quotes[1].date34, 0u);
  ASSERT_EQ(sink.books.size(), 1u);
  ASSERT_EQ(sink.books[0].size(), 2u);
  EXPECT_EQ(sink.books[0][0].side, 'B');
  EXPECT_EQ(sink.books[0][0].price, 11);
  EXPECT_EQ(sink.books[0][1].side, 'A');
  EXPECT_EQ(sink.books[0][1].volume, 6);
  ASSERT_EQ(sink.trades.size(), 1u);
  ASSERT_EQ(sink.trades[0].size(), 3u);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(sink.trades[0][k - 1].tradeNo, 1000 + k);
    EXPECT_EQ(sink.trades[0][k - 1].action, 2);
  }
  EXPECT_EQ(NetStatistics::Snapshot().lastTradeTime, 0x2024050610010000ull);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].number, 42);
  EXPECT_EQ(sink.messages[0].value, 7);
  EXPECT_STREQ(sink.messages[0].text, "");
  EXPECT_TRUE(sink.errors.empty());
}

// Names the two instances Whole and OneByte from the chunk size.
INSTANTIATE_TEST_SUITE_P(Pieces, FeedRecordsTest, ::testing::Values(size_t{0}, size_t{1}),
                         [](const auto& info) { return info.param ? "OneByte" : "Whole"; });

// Sink and other share pair EQ B. Closing the feed still tells each listener exactly once: the
// text carries the plain port and the code is 0.
TEST_F(FeedTest, ClosedFeedTellsEveryListenerOnceThenReopens) {
  LogOn();
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "B", &sink));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "B", &other));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "C", &other));
  auto first = Feed(kQuotesFeedPath);
  ASSERT_TRUE(first && first->WaitForLines(3));
  first->Close();
  ASSERT_TRUE(sink.failures.WaitFor(1));
  ASSERT_TRUE(other.failures.WaitFor(1));
  const std::string closed = "Connection closed by server (127.0.0.1:" + std::to_string(market.plain_port()) + ")";
  // Commands to the dead feed go nowhere, quietly.
  EXPECT_FALSE(instance->CancelQuotes("EQ", "A", &sink));

  // The next listen opens a new feed, numbered from 1 again, whose server
  // answers each ADD with a quote.
  feeds().SetScript(kQuotesFeedPath, [](int id, const std::string&, const std::string&) { return ShortQuote(id, 5); });
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &sink));
  auto second = Feed(kQuotesFeedPath, 1);
  ASSERT_TRUE(second && second->WaitForLines(1));
  EXPECT_EQ(second->Lines()[0], "ADD 1 EQ A\n");
  // Sink's first call was "error", so the quote on the new feed is call 1.
  ASSERT_TRUE(sink.heard.WaitFor(2));
  EXPECT_EQ(sink.Calls()[1], "quote EQ A");
  EXPECT_EQ(sink.Errors(), (std::vector<std::pair<std::string, i32>>{{closed, 0}}));
  EXPECT_EQ(other.Errors(), (std::vector<std::pair<std::string, i32>>{{closed, 0}}));
  EXPECT_FALSE(log.Contains("sockErr"));

  // A reset is logged with the feed's source line.
  second->Break();
  ASSERT_TRUE(sink.failures.WaitFor(2));
  EXPECT_EQ(sink.Errors()[1].second, 10054);
  EXPECT_TRUE(log.Contains("sockErr"));
  EXPECT_TRUE(log.Contains("file: tessel_http_feed_request, line 181"));
  EXPECT_EQ(other.failures.count(), 1);
}

// The orders feed fails with a 404 after the listen has already returned true. The trades feed
// fails on a record that starts with a text where a list id belongs.
TEST_F(FeedTest, BadRecordsAndErrorAnswersEndTheFeed) {
  Latch answer;  // the error answer waits until the test has subscribed
  market.server().Handle(kOrdersFeedPath, [&answer](const LoopbackRequest&, LoopbackConnection& conn) {
    // Waits until the listen has returned, so the error reaches a subscription that exists.
    answer.WaitFor(1);
    conn.Write(HttpResponse(404, "Not Found", ""));
  });
  LogOn();
  ASSERT_TRUE(instance->ListenOrders("EQ", "A", &sink));
  answer.CountUp();
  ASSERT_TRUE(instance->ListenAllTrades("EQ", "A", &sink));
  auto trades = Feed(kTradesFeedPath);
  ASSERT_TRUE(trades && trades->WaitForId("EQ", "A") == 1);
  NibbleWriter w;
  w.String("not a list id");
  w.EndRecord();
  ASSERT_TRUE(trades->Push(w.bytes()));
  ASSERT_TRUE(sink.failures.WaitFor(2));
  auto errors = sink.Errors();
  // Sorting puts "Not Found" before "Parse error...", fixing which error is which whatever order
  // the two feeds failed in.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0].first, "Not Found");
  EXPECT_EQ(errors[0].second, TesselError_BadResponse);
  EXPECT_EQ(errors[1].first.rfind("Parse error: tessel_feed_parser, line ", 0), 0u) << errors[1].first;
  EXPECT_EQ(errors[1].second, TesselError_BadResponse);
  // Both are replaced by the next listen.
  ASSERT_TRUE(instance->ListenAllTrades("EQ", "A", &sink));
  auto again = Feed(kTradesFeedPath, 1);
  ASSERT_TRUE(again && again->WaitForId("EQ", "A") == 1);
  // Its result is not checked; success is counted instead as a second request on the orders path.
  instance->ListenOrders("EQ", "A", &sink);
  EXPECT_TRUE(Eventually([&] {
    auto requests = market.server().Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const LoopbackRequest& r) { return r.path == kOrdersFeedPath; }) == 2;
  }));
}

// Account v's data server is a port where nothing listens, so every feed is refused. Each round
// either returns false at once or counts one failure, and errors must match subscriptions exactly.
TEST_F(FeedTest, RefusedFeedIsReplacedAtTheNextListen) {
  Account("v", "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/");
  LogOn("v");
  int subscribed = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Refused at once (no subscription, false), or after the subscription
    // was made (its listener hears it).
    if (instance->ListenQuotes("EQ", "A", &sink)) ++subscribed;
    ASSERT_TRUE(sink.failures.WaitFor(subscribed));
    EXPECT_EQ(sink.failures.count(), subscribed);
  }
  // Every refusal carries code 10061.
  for (const auto& e : sink.Errors()) EXPECT_EQ(e.second, 10061);
  EXPECT_TRUE(log.WaitFor("line 181"));
}

// A 1 ms heartbeat sends pings while eight threads race to open the same trades feed. Each listen
// must succeed, and exactly one feed must exist.
TEST_F(FeedTest, ConcurrentFirstListensMakeOneFeed) {
  instance->SetHeartbeatPeriodMs(1);  // pings racing the feed's creation
  LogOn();
  constexpr int kThreads = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread waits on go, so all eight listens start together once the main thread notifies.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      if (instance->ListenAllTrades("EQ", "S" + std::to_string(i), &sink)) ok.fetch_add(1);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  auto feed = Feed(kTradesFeedPath);
  ASSERT_TRUE(feed);
  std::set<int> ids;
  std::set<std::string> symbols;
  // Retried until the server has parsed all eight ADDs, since its view may lag the listens
  // returning.
  ASSERT_TRUE(Eventually([&] {
    ids.clear();
    symbols.clear();
    for (const auto& [id, keys] : feed->Subscriptions()) {
      ids.insert(id);
      symbols.insert(keys.second);
    }
    return ids.size() == kThreads;
  }));
  // Ids 1 through 8 with no gap or repeat, each for a different symbol: no two threads took the
  // same id.
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads);
  EXPECT_EQ(symbols.size(), size_t{kThreads});
  // Only ADD lines and "PING 1\n" may appear; a PING sent during the race must still be a whole
  // line.
  for (const auto& line : feed->Lines())
    EXPECT_TRUE(line.rfind("ADD ", 0) == 0 || line == "PING 1\n") << line;
  EXPECT_EQ(feeds().FeedCount(kTradesFeedPath), 1u);
  EXPECT_EQ(feed->request().raw.rfind("GET /kv2/trades-zbin?c HTTP/1.0\r\n", 0), 0u);
}

// Pings go on the trades feed only. The exact line list on quotes, taken after at least three
// pings, shows it got none.
TEST_F(FeedTest, HeartbeatPingsTheAllTradesFeedOnly) {
  instance->SetHeartbeatPeriodMs(20);
  LogOn();
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &sink));
  ASSERT_TRUE(instance->ListenAllTrades("EQ", "A", &sink));
  auto quotes = Feed(kQuotesFeedPath), trades = Feed(kTradesFeedPath);
  ASSERT_TRUE(quotes && trades);
  auto pings = [&] {
    auto lines = trades->Lines();
    return std::count(lines.begin(), lines.end(), "PING 1\n");
  };
  ASSERT_TRUE(Eventually([&] { return pings() >= 3; }));
  ASSERT_TRUE(instance->ListenQuotes("EQ", "B", &sink));
  ASSERT_TRUE(quotes->WaitForLines(2));
  EXPECT_EQ(quotes->Lines(), (std::vector<std::string>{"ADD 1 EQ A\n", "ADD 2 EQ B\n"}));
}

TEST_F(FeedTest, TenThousandSubscriptions) {
  LogOn();
  constexpr int kCount = 10000;
  // Ids run from 1 to 10000 in listen order, so S0 is 1 and S9999 is 10000.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(instance->ListenQuotes("EQ", "S" + std::to_string(i), &sink));
  auto feed = Feed(kQuotesFeedPath);
  ASSERT_TRUE(feed && feed->WaitForLines(kCount, 60s));
  auto lines = feed->Lines();
  EXPECT_EQ(lines[0], "ADD 1 EQ S0\n");
  EXPECT_EQ(lines[kCount - 1], "ADD 10000 EQ S9999\n");
  // One packet holds id 10000 first and id 1 second; the calls must keep that order.
  std::vector<uint8_t> records = ShortQuote(kCount, 1);
  auto first = ShortQuote(1, 2);
  records.insert(records.end(), first.begin(), first.end());
  ASSERT_TRUE(feed->Push(records));
  ASSERT_TRUE(sink.heard.WaitFor(2));
  EXPECT_EQ(sink.Calls(), (std::vector<std::string>{"quote EQ S9999", "quote EQ S0"}));
  // Cancelling every even index sends 5000 REMOVEs. The last is i = 9998, whose id is 9999,
  // leaving 15000 lines and 5000 subscriptions.
  for (int i = 0; i < kCount; i += 2) ASSERT_TRUE(instance->CancelQuotes("EQ", "S" + std::to_string(i), &sink));
  ASSERT_TRUE(feed->WaitForLines(kCount + kCount / 2, 60s));
  EXPECT_EQ(feed->Lines().back(), "REMOVE 9999 EQ S9998\n");
  EXPECT_EQ(feed->Subscriptions().size(), size_t{kCount / 2});
}

// A listener that disconnects hears nothing more, though the rest of the
// packet had already been read.
TEST_F(FeedTest, NothingIsDeliveredAfterADisconnectFromAListener) {
  // The first quote disconnects the session from inside the callback; seen counts every OnQuote,
  // so any later delivery would show.
  struct Disconnecting : Sink {
    JInstance* session = nullptr;
    std::atomic<int> seen{0};
    Latch disconnected;
    void OnQuote(const std::string& e, const std::string& s, const JQuote& q) override {
      Sink::OnQuote(e, s, q);
      // fetch_add returns the old value, so only the first call disconnects.
      if (seen.fetch_add(1) == 0) {
        session->Disconnect();
        disconnected.CountUp();
      }
    }
  } quitter;
  quitter.session = instance.get();
  LogOn();
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &quitter));
  auto feed = Feed(kQuotesFeedPath);
  ASSERT_TRUE(feed && feed->WaitForLines(1));
  std::vector<uint8_t> packet;
  // Two hundred quotes for id 1 in a single push, all read before the disconnect.
  for (int i = 0; i < 200; ++i) {
    auto quote = ShortQuote(1, i);
    packet.insert(packet.end(), quote.begin(), quote.end());
  }
  ASSERT_TRUE(feed->Push(packet));
  ASSERT_TRUE(quitter.disconnected.WaitFor(1));
  ASSERT_TRUE(feed->WaitEnded());
  // Leaves time for any stray deliveries before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quitter.seen.load(), 1);
  EXPECT_EQ(quitter.Calls(), std::vector<std::string>{"quote EQ A"});
  // The listener is a local of the test body and is destroyed before TearDown runs.
  instance.reset();  // before the listener goes
}

// A feed server that stops reading holds no caller: listens and cancels
// return at once while their commands wait, and the stall ends the feed
// with one report.
TEST_F(FeedTest, ServerThatStopsReadingHoldsNoCaller) {
  auto held = std::make_shared<ConnectionRegistry>();
  // The handler sends this header and keeps each connection in held; the test reads from it only
  // once, by hand.
  market.server().Handle(kQuotesFeedPath, KeepOpenIn(held, "HTTP/1.0 200 OK\r\n\r\n"));
  // A separate session is used because HoldQuotesFeed is only on ReachableInstance. Its destructor
  // disconnects it at the end of the test.
  ReachableInstance session;
  ASSERT_TRUE(session.Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon));
  ASSERT_TRUE(session.ListenQuotes("EQ", "FIRST", &sink));
  ASSERT_TRUE(held->WaitFor(1));
  std::string line;
  // The feed's header has been read: commands go to the socket directly.
  ASSERT_TRUE(held->Get(0)->ReadLine(&line));
  EXPECT_EQ(line, "ADD 1 EQ FIRST");
  JQuotesFeed* feed = session.HoldQuotesFeed();
  ASSERT_TRUE(feed);
  // A 2000 ms stall limit and a 4096-byte send buffer. Three hundred 4000-byte keys then overrun
  // the buffer well before the loops end.
  feed->SetSendStallLimitMs(2000);
  platform::SetSendBufferSize(feed->socket(), 4096);
  feed->ReleaseHold();

  const std::string key(4000, 'k');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(session.ListenQuotes("EQ", key + std::to_string(i), &other));
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(session.CancelQuotes("EQ", key + std::to_string(i), &other));
  // Under 5 s for 600 calls, longer than the 2 s stall limit, so no call waited on the socket.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Only sink, holding FIRST, hears the stall: other's pairs were all cancelled. The pause lets
  // any second report arrive before the check.
  ASSERT_TRUE(sink.failures.WaitFor(1));
  std::this_thread::sleep_for(500ms);
  const std::string stalled = "Request transmit error, network problem (127.0.0.1:" +
                              std::to_string(market.plain_port()) + ")";
  EXPECT_EQ(sink.Errors(), (std::vector<std::pair<std::string, i32>>{{stalled, TesselError_TransmitError}}));
  EXPECT_TRUE(other.Errors().empty());
  EXPECT_EQ(feeds().FeedCount(kQuotesFeedPath), 0u);
  // Two requests only, so the failed feed was not reopened.
  EXPECT_EQ(market.server().RequestCount(), 2u);  // the logon and one feed
}
