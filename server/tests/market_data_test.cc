// Quotes, order books and trades as a client sees them: the module created
// by its ProgID, an advised sink, and the loopback trading server's feeds
// on 127.0.0.1.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "local_server.h"
#include "module_session.h"
#include "tessel/feed_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace {

using server_test::AutomationDate;
using server_test::ComPtr;
using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::RecordingSink;
using server_test::Security;
using server_test::TakeThreadError;
using server_test::Text;
using testing_support::Eventually;
using testing_support::FeedConnection;
using testing_support::LogonScript;
using testing_support::NibbleWriter;
using testing_support::SecurityRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Quotes of one packet, delivered by one worker in one go.
constexpr int kPacketQuotes = 200;

// A long-form quote whose value at wire position k is k + 0.5, with the
// step-price factor last.
std::vector<uint8_t> LongQuote(int id, double factor) {
  testing_support::LongQuoteRecord q;
  q.id = id;
  testing_support::Number* const byPosition[] = {
      &q.open,    &q.high,    &q.low,    &q.close,  nullptr,  &q.last,   &q.size,    &q.volume, &q.bid,   &q.ask,
      &q.bidSize, &q.askSize, &q.dbl13,  &q.dbl14,  &q.dbl15, &q.openInt, &q.dbl18,  &q.volat,  &q.dbl17, nullptr,
      nullptr,    nullptr,    &q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked, nullptr, &q.lowLimit,
      &q.highLimit};
  for (int k = 1; k <= 30; ++k)
    if (byPosition[k - 1]) *byPosition[k - 1] = k + 0.5;
  q.datetime = testing_support::PackedDate(2024, 3, 5, 14, 7, 9);
  q.int19 = 20;
  q.date20 = testing_support::PackedDate(2024, 1, 2, 3, 4, 5);
  q.date22 = testing_support::PackedDate(2024, 1, 2, 3, 4, 6);
  q.int28 = 28;
  q.int31 = 31;
  q.stepPriceFactor = factor;
  NibbleWriter w;
  WriteQuote(w, q);
  return w.bytes();
}

// A short-form quote: 17 values, the eighth a date; k + 0.5 again.
std::vector<uint8_t> ShortQuote(int id) {
  testing_support::ShortQuoteRecord q;
  q.id = id;
  testing_support::Number* const byPosition[] = {
      &q.bid,     &q.ask,   &q.open,  &q.high,  &q.low,   &q.last,    &q.volume, nullptr, &q.close,
      &q.bidSize, &q.askSize, &q.dbl13, &q.dbl14, &q.dbl15, &q.openInt, &q.size,   &q.dbl18};
  for (int k = 1; k <= 17; ++k)
    if (byPosition[k - 1]) *byPosition[k - 1] = k + 0.5;
  q.datetime = testing_support::PackedDate(2017, 5, 12, 10, 30, 0);
  NibbleWriter w;
  WriteQuote(w, q);
  return w.bytes();
}

struct BookRow {
  int side;  // 1 bid, anything else ask
  double price;
  double volume;
};

std::vector<uint8_t> Book(int id, const std::vector<BookRow>& rows) {
  std::vector<testing_support::BookRow> wire;
  for (const BookRow& r : rows) wire.push_back({r.side, r.price, r.volume});
  NibbleWriter w;
  WriteBook(w, id, wire);
  return w.bytes();
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Doubles equal, NaN matching NaN.
void ExpectSame(double actual, double expected, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  } else {
    EXPECT_DOUBLE_EQ(actual, expected) << what;
  }
}

// The six methods, with the feed each one steers.
struct Method {
  const char* name;
  HRESULT (IKvServer::*call)(BSTR);
  bool listen;
  const char* feed;
};
const Method kMethods[] = {
    {"ListenQuotes", &IKvServer::ListenQuotes, true, testing_support::kQuotesFeedPath},
    {"CancelQuotes", &IKvServer::CancelQuotes, false, testing_support::kQuotesFeedPath},
    {"ListenBidAsks", &IKvServer::ListenBidAsks, true, testing_support::kOrdersFeedPath},
    {"CancelBidAsks", &IKvServer::CancelBidAsks, false, testing_support::kOrdersFeedPath},
    {"ListenTicks", &IKvServer::ListenTicks, true, testing_support::kTradesFeedPath},
    {"CancelTicks", &IKvServer::CancelTicks, false, testing_support::kTradesFeedPath},
};

class MarketDataTest : public server_test::LoopbackSessionTest {
 protected:
  void SetUp() override {
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    market_.AddAccount({"u", "p", script});
    std::vector<SecurityRow> rows = {Security("SBER"), Security("GAZP"), Security("AAPL", "SPB"),
                                     Security("BAD\nSYM")};
    for (int i = 0; i < 8; ++i) rows.push_back(Security("T" + std::to_string(i)));
    market_.SetSecurities(rows);
    ASSERT_NO_FATAL_FAILURE(CreateModule());
  }

  using LoopbackSessionTest::Call;
  HRESULT Call(const char* name, const std::string& symbol) {
    for (const Method& m : kMethods)
      if (std::string(m.name) == name) return Call(m.call, symbol);
    ADD_FAILURE() << name;
    return E_FAIL;
  }
  std::shared_ptr<FeedConnection> Feed(const char* path, size_t index = 0) {
    auto feed = market_.feeds().WaitForFeed(path, index);
    EXPECT_TRUE(feed) << path;
    return feed;
  }
  // Subscribes the symbols through `method` and answers their feed ids.
  std::vector<int> Subscribe(const char* method, const char* path, const std::vector<std::string>& symbols,
                             std::shared_ptr<FeedConnection>* feed) {
    std::vector<int> ids;
    for (const std::string& s : symbols) EXPECT_EQ(Call(method, s), S_OK) << s;
    *feed = Feed(path);
    if (!*feed) return ids;
    for (const std::string& s : symbols) ids.push_back((*feed)->WaitForId("EQ", s));
    return ids;
  }

  // The events of one kind, by their symbol argument, in arrival order.
  std::map<std::string, std::vector<std::vector<RecordedArg>>> BySymbol(DISPID dispid) {
    std::map<std::string, std::vector<std::vector<RecordedArg>>> out;
    for (const RecordedCall& c : Events(dispid)) out[Text(c.args[0])].push_back(c.args);
    return out;
  }
};

TEST_F(MarketDataTest, ChecksAndErrorsOfEveryMethod) {
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(Call(m.call, "SBER"), KvErrorCode_NotConnected);
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Connection not established");
    EXPECT_EQ(error->source, "IKvServer");
  }
  ConnectAndWait();

  struct Case {
    const char* symbol;  // null: a null BSTR
    HRESULT listen;
    HRESULT cancel;
    const char* description;
  } cases[] = {
      {nullptr, KvErrorCode_BadParameters, KvErrorCode_BadParameters,
       "Some one string parameter is null, it is not allowed"},
      {"NOPE", KvErrorCode_SecurityNotFound, KvErrorCode_SecurityNotFound, "Symbol not found NOPE"},
      {"10%d", KvErrorCode_SecurityNotFound, KvErrorCode_SecurityNotFound, "Symbol not found 10%d"},
      {"AAPL", KvErrorCode_ExchangeNotAccessible, KvErrorCode_ExchangeNotAccessible,
       "Exchange SPB is not accessible"},
      // A symbol the library will not put on a command line: it refuses the
      // subscription, and a cancel does not care.
      {"BAD\nSYM", KvErrorCode_InternalError, S_OK, "Internal error"},
      // Never subscribed: a cancel succeeds all the same.
      {"GAZP", S_OK, S_OK, nullptr},
  };
  for (const Method& m : kMethods) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + " " + (c.symbol ? c.symbol : "null"));
      if (m.listen && std::string(c.symbol ? c.symbol : "") == "GAZP") continue;
      HRESULT expected = m.listen ? c.listen : c.cancel;
      EXPECT_EQ(c.symbol ? Call(m.call, c.symbol) : (server_.get()->*m.call)(nullptr), expected);
      if (expected == S_OK) continue;
      auto error = TakeThreadError();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, c.description);
    }
  }
  // The accepted path: the exchange and the symbol, in that order, on the
  // feed's command lines.
  for (size_t i = 0; i < std::size(kMethods); i += 2) {
    const Method& listen = kMethods[i];
    const Method& cancel = kMethods[i + 1];
    SCOPED_TRACE(listen.name);
    ASSERT_EQ(Call(listen.call, "SBER"), S_OK);
    ASSERT_EQ(Call(listen.call, "SBER"), S_OK);  // a second listen sends nothing
    ASSERT_EQ(Call(cancel.call, "SBER"), S_OK);
    ASSERT_EQ(Call(cancel.call, "SBER"), S_OK);  // gone already
    auto feed = Feed(listen.feed);
    ASSERT_TRUE(feed);
    std::vector<std::string> commands;  // the heartbeat may ping the trades feed in between
    ASSERT_TRUE(Eventually([&] {
      commands.clear();
      for (const std::string& line : feed->Lines())
        if (line != "PING 1\n") commands.push_back(line);
      return commands.size() >= 2;
    }));
    EXPECT_EQ(commands, (std::vector<std::string>{"ADD 1 EQ SBER\n", "REMOVE 1 EQ SBER\n"}));
  }
  EXPECT_TRUE(Disconnects().empty());
  EXPECT_TRUE(Connected());

  // One INFO line per call that had a symbol.
  auto info = InfoLines();
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const std::string prefix = std::string("KvServer::") + m.name + " method (Symbol: ";
    size_t n = static_cast<size_t>(
        std::count_if(info.begin(), info.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    EXPECT_EQ(n, m.listen ? 6u : 7u);
    EXPECT_EQ(std::count(info.begin(), info.end(), prefix + "10%d)"), 1);
  }

  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Call("ListenTicks", "SBER"), KvErrorCode_NotConnected);
}

TEST_F(MarketDataTest, QuotesCarryTheServersValues) {
  struct Case {
    const char* symbol;
    const char* exchange;
    bool hasStep;
    double step;  // as listed; an "EQ" step counts decimals
    bool longForm;
    double factor;
    double stepPrice;
  } cases[] = {
      {"S00", "FORTS", false, 0, false, 0, 1.0},     {"S05", "FORTS", false, 0, true, 5, 5.0},
      {"S10", "FORTS", true, 0.01, true, 10, 0.1},   {"S50", "FORTS", true, 0.5, true, 0, 1.0},
      {"S23", "FORTS", true, 2.0, true, 3, 6.0},     {"EQ2", "EQ", true, 2, true, 100, 1.0},
      {"SHORT", "EQ", true, 2, false, 0, 1.0},
  };
  std::vector<SecurityRow> rows;
  std::vector<std::string> symbols;
  for (const Case& c : cases) {
    rows.push_back(Security(c.symbol, c.exchange, c.hasStep, c.step));
    symbols.push_back(c.symbol);
  }
  market_.SetSecurities(rows);
  ConnectAndWait();
  for (const std::string& s : symbols) ASSERT_EQ(Call("ListenQuotes", s), S_OK) << s;
  auto feed = Feed(testing_support::kQuotesFeedPath);
  ASSERT_TRUE(feed);
  std::vector<uint8_t> stream;
  for (const Case& c : cases) {
    int id = feed->WaitForId(c.exchange, c.symbol);
    ASSERT_GT(id, 0) << c.symbol;
    Append(stream, c.longForm ? LongQuote(id, c.factor) : ShortQuote(id));
  }
  ASSERT_TRUE(feed->Push(stream));
  ASSERT_TRUE(WaitEvents(KvClient_UpdateQuote, std::size(cases)));

  auto v = [](int k) { return k + 0.5; };
  // Event parameters 3 to 24 (after symbol and datetime), by form.
  const std::vector<double> longValues = {
      v(1),  v(2),  v(3),  v(4),  v(6),  v(8),  v(7),  v(9),  v(10), v(11), v(12),
      v(16), v(24), v(25), v(26), v(27), v(30), v(29), 0,     v(18), v(23)};
  const std::vector<double> shortValues = {v(3), v(4),  v(5),  v(9),  v(6), v(7), v(16), v(1), v(2), v(10), v(11),
                                           v(15), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0,    kNaN, kNaN};
  auto events = BySymbol(KvClient_UpdateQuote);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    ASSERT_EQ(events[c.symbol].size(), 1u);
    const auto& a = events[c.symbol][0];
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(a[0].vt, VT_BSTR);
    EXPECT_EQ(a[1].vt, VT_DATE);
    EXPECT_NEAR(a[1].r8, c.longForm ? AutomationDate(2024, 3, 5, 14, 7, 9) : AutomationDate(2017, 5, 12, 10, 30, 0),
                1e-9);
    const auto& expected = c.longForm ? longValues : shortValues;
    for (size_t i = 0; i < expected.size(); ++i) {
      const RecordedArg& arg = a[i + 2];
      if (i + 2 == 20) {  // trading_status
        EXPECT_EQ(arg.vt, VT_I4);
        EXPECT_EQ(arg.i4, 0);
        continue;
      }
      EXPECT_EQ(arg.vt, VT_R8) << "parameter " << i + 3;
      ExpectSame(arg.r8, expected[i], "parameter " + std::to_string(i + 3));
    }
    EXPECT_EQ(a[23].vt, VT_R8);
    EXPECT_DOUBLE_EQ(a[23].r8, c.stepPrice);
  }
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(MarketDataTest, OrderBookRowsPairBidsAndAsksByAscendingPrice) {
  struct Case {
    const char* symbol;
    std::vector<BookRow> book;
    // Each event: bid, bidsize, ask, asksize (row and nrows follow).
    std::vector<std::array<double, 4>> rows;
  } cases[] = {
      {"T0", {{1, 10, 1}, {1, 11, 2}, {2, 12, 3}}, {{10, 1, 12, 3}, {11, 2, 0, 0}}},
      {"T1", {{2, 13, 5}, {2, 12, 7}, {1, 9, 1}}, {{9, 1, 12, 7}, {0, 0, 13, 5}}},
      {"T2", {}, {}},
      {"T3", {{0, 12, 1}}, {{0, 0, 12, 1}}},
      // Rows without a price come after every priced row of their side.
      {"T4", {{1, kNaN, 4}, {1, 10, 1}, {2, 12, 3}, {2, kNaN, 6}, {2, 11, 5}},
       {{10, 1, 11, 5}, {kNaN, 4, 12, 3}, {0, 0, kNaN, 6}}},
      // Equal prices keep the server's order.
      {"T5", {{2, 12, 1}, {3, 12, 2}, {1, 8, 3}, {1, 8, 4}}, {{8, 3, 12, 1}, {8, 4, 12, 2}}},
  };
  ConnectAndWait();
  std::vector<std::string> symbols;
  for (const Case& c : cases) symbols.push_back(c.symbol);
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids = Subscribe("ListenBidAsks", testing_support::kOrdersFeedPath, symbols, &feed);
  ASSERT_EQ(ids.size(), std::size(cases));
  std::vector<uint8_t> stream;
  size_t total = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Append(stream, Book(ids[i], cases[i].book));
    total += cases[i].rows.size();
  }
  ASSERT_TRUE(feed->Push(stream));
  // The books arrive in order: once the last one's rows are in, an empty
  // book before it has had its chance to fire.
  ASSERT_TRUE(WaitEvents(KvClient_UpdateBidAsk, total));
  auto events = BySymbol(KvClient_UpdateBidAsk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto& got = events[c.symbol];
    ASSERT_EQ(got.size(), c.rows.size());
    for (size_t row = 0; row < got.size(); ++row) {
      const auto& a = got[row];
      ASSERT_EQ(a.size(), 7u);
      EXPECT_EQ(a[1].vt, VT_I4);
      EXPECT_EQ(a[1].i4, static_cast<LONG>(row));
      EXPECT_EQ(a[2].i4, static_cast<LONG>(c.rows.size()));
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a[3 + k].vt, VT_R8);
        ExpectSame(a[3 + k].r8, c.rows[row][k], "row " + std::to_string(row) + " value " + std::to_string(k));
      }
    }
  }
}

TEST_F(MarketDataTest, TradesArriveAsTheLibraryHandsThemOver) {
  ConnectAndWait();
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids = Subscribe("ListenTicks", testing_support::kTradesFeedPath, {"SBER"}, &feed);
  ASSERT_EQ(ids.size(), 1u);
  struct Trade {
    int second;
    double price;
    double volume;
    int64_t number;
    bool value;   // the optional value is on the wire
    int action;   // on the wire when not 0 (after the value)
    const char* text;
  } trades[] = {
      {1, 101.25, 10, 123456789012, true, 2, "123456789012"},
      {2, 102.5, 20, -5, false, 0, "-5"},
      {3, 99.75, 30, 0, true, 1, "0"},
  };
  std::vector<testing_support::TradeRow> rows;
  for (const Trade& t : trades) {
    testing_support::TradeRow& row = rows.emplace_back();
    row.time = testing_support::PackedDate(2024, 5, 6, 10, 0, t.second);
    row.price = t.price;
    row.volume = t.volume;
    row.tradeNo = t.number;
    if (t.value || t.action) row.value = 0.5;
    if (t.action) row.action = t.action;
  }
  NibbleWriter w;
  WriteTrades(w, ids[0], rows);
  ASSERT_TRUE(feed->Push(w.bytes()));
  ASSERT_TRUE(WaitEvents(KvClient_AddTick, 3));
  auto events = Events(KvClient_AddTick);
  ASSERT_EQ(events.size(), 3u);
  // The library hands a list over newest first: the reverse of the wire.
  for (size_t i = 0; i < 3; ++i) {
    const Trade& t = trades[2 - i];
    SCOPED_TRACE(t.text);
    const auto& a = events[i].args;
    ASSERT_EQ(a.size(), 6u);
    EXPECT_EQ(Text(a[0]), "SBER");
    EXPECT_EQ(a[1].vt, VT_DATE);
    EXPECT_NEAR(a[1].r8, AutomationDate(2024, 5, 6, 10, 0, t.second), 1e-9);
    EXPECT_EQ(a[2].vt, VT_R8);
    EXPECT_EQ(a[2].r8, t.price);
    EXPECT_EQ(a[3].r8, t.volume);
    EXPECT_EQ(a[4].vt, VT_BSTR);
    EXPECT_EQ(Text(a[4]), t.text);
    EXPECT_EQ(a[5].vt, VT_I4);
    EXPECT_EQ(a[5].i4, t.action);
  }
}

TEST_F(MarketDataTest, ClosedFeedsDisconnectOnce) {
  ConnectAndWait();
  std::shared_ptr<FeedConnection> quotes, books;
  ASSERT_EQ(Subscribe("ListenQuotes", testing_support::kQuotesFeedPath, {"SBER", "GAZP"}, &quotes).size(), 2u);
  ASSERT_EQ(Subscribe("ListenBidAsks", testing_support::kOrdersFeedPath, {"SBER"}, &books).size(), 1u);
  // Both subscriptions of the quotes feed hear the close.
  quotes->Close();
  ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
  const std::string closed = "Connection closed by server (127.0.0.1:" + std::to_string(market_.plain_port()) + ")";
  EXPECT_EQ(Disconnects(), std::vector<std::string>{closed});
  EXPECT_FALSE(Connected());
  EXPECT_EQ(Call("ListenQuotes", "SBER"), KvErrorCode_NotConnected);
  // A second feed failing finds the event spent.
  books->Break();
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& line : server_test::ReadLines(home_.Profile() + "/quarnet4-cli.log"))
      if (line.find("sockErr") != std::string::npos) return true;
    return false;
  }));
  // disconnect stops the session before it fires its own event.
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Disconnects(), (std::vector<std::string>{closed, "Disconnected by user"}));
}

TEST_F(MarketDataTest, DisconnectInsideAnUpdateQuoteHandler) {
  std::atomic<bool> first{true};
  testing_support::Latch handled;
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_UpdateQuote && first.exchange(false)) {
      // On the library worker that delivered the quote.
      EXPECT_EQ(server_->disconnect(), S_OK);
      EXPECT_FALSE(Connected());
      handled.CountUp();
    }
    return S_OK;
  };
  ConnectAndWait();
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids = Subscribe("ListenQuotes", testing_support::kQuotesFeedPath, {"SBER"}, &feed);
  ASSERT_EQ(ids.size(), 1u);
  // One packet: the worker goes on with the rest once the handler returns.
  std::vector<uint8_t> stream;
  for (int i = 0; i < kPacketQuotes; ++i) Append(stream, ShortQuote(ids[0]));
  ASSERT_TRUE(feed->Push(stream));
  ASSERT_TRUE(handled.WaitFor(1));
  EXPECT_EQ(Disconnects(), std::vector<std::string>{"Disconnected by user"});
  // The stopped session closes its feed.
  EXPECT_TRUE(feed->WaitEnded());
  EXPECT_FALSE(Connected());

  // The object goes on working.
  ConnectAndWait(2);
  ASSERT_EQ(Call("ListenQuotes", "GAZP"), S_OK);
  auto again = Feed(testing_support::kQuotesFeedPath, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->WaitForId("EQ", "GAZP"), 1);
  EXPECT_EQ(Disconnects().size(), 1u);

  // Once the object is gone every session has ended: what the first one
  // delivered after the disconnect never reached the sink.
  point_.Reset();
  server_.Reset();
  ASSERT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
  auto calls = sink_.Calls();
  auto quote = std::find_if(calls.begin(), calls.end(),
                            [](const RecordedCall& c) { return c.dispid == KvClient_UpdateQuote; });
  ASSERT_NE(quote, calls.end());
  EXPECT_EQ(quote[1].dispid, KvClient_Disconnected);
  EXPECT_EQ(Events(KvClient_UpdateQuote).size(), 1u);
}

TEST_F(MarketDataTest, LastReleaseInsideAnUpdateQuoteHandler) {
  ConnectAndWait();
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids = Subscribe("ListenQuotes", testing_support::kQuotesFeedPath, {"SBER"}, &feed);
  ASSERT_EQ(ids.size(), 1u);
  // The handler lets go of the client's last reference.
  point_.Reset();
  std::atomic<IKvServer*> held{server_.get()};
  held.load()->AddRef();
  server_.Reset();
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_UpdateQuote) {
      if (IKvServer* last = held.exchange(nullptr)) last->Release();
    }
    return S_OK;
  };
  std::vector<uint8_t> stream;
  for (int i = 0; i < kPacketQuotes; ++i) Append(stream, ShortQuote(ids[0]));
  ASSERT_TRUE(feed->Push(stream));
  ASSERT_TRUE(Eventually([&] { return held.load() == nullptr; }));
  // The object goes once the library is done with the worker that fired.
  ASSERT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
  EXPECT_EQ(Events(KvClient_UpdateQuote).size(), 1u);
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(MarketDataTest, ClientCallsNeverWaitForHandlers) {
  // A client thread calls in a loop while a quote handler on a library
  // worker disconnects and then waits for that thread's next calls. Should
  // the client thread hold the last reference to the session and stop it,
  // it would wait for this very handler. Each round gives the race a chance.
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"IsConnected",
       [&] {
         VARIANT_BOOL connected = VARIANT_FALSE;
         EXPECT_EQ(server_->IsConnected(&connected), S_OK);
       }},
      {"CancelQuotes", [&] { Call("CancelQuotes", "GAZP"); }},
  };
  std::atomic<long> calls{0};
  std::atomic<bool> armed{false}, waited{false};
  testing_support::Latch handled;
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_UpdateQuote && armed.exchange(false)) {
      EXPECT_EQ(server_->disconnect(), S_OK);
      long seen = calls.load();
      // Generous: a call that does not wait takes microseconds.
      if (!Eventually([&] { return calls.load() >= seen + 2; }, std::chrono::seconds(5))) waited = true;
      handled.CountUp();
    }
    return S_OK;
  };
  constexpr int kRounds = 50;
  int rounds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ++rounds;
      ConnectAndWait(static_cast<size_t>(rounds));
      ASSERT_EQ(Call("ListenQuotes", "SBER"), S_OK);
      auto feed = Feed(testing_support::kQuotesFeedPath, static_cast<size_t>(rounds - 1));
      ASSERT_TRUE(feed);
      int id = feed->WaitForId("EQ", "SBER");
      ASSERT_GT(id, 0);
      std::atomic<bool> stop{false};
      std::thread client([&] {
        while (!stop) {
          c.call();
          ++calls;
        }
      });
      armed = true;
      EXPECT_TRUE(feed->Push(ShortQuote(id)));
      EXPECT_TRUE(handled.WaitFor(rounds, std::chrono::seconds(30)));
      stop = true;
      client.join();
      ASSERT_FALSE(waited) << "a client call waited for the handler";
    }
  }
}

TEST_F(MarketDataTest, ClientThreadsSubscribeAndCancelAtOnce) {
  ConnectAndWait();
  std::shared_ptr<FeedConnection> quotes;
  std::vector<int> ids = Subscribe("ListenQuotes", testing_support::kQuotesFeedPath, {"SBER"}, &quotes);
  ASSERT_EQ(ids.size(), 1u);
  constexpr int kThreads = 8, kRounds = 20, kQuotes = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const std::string own = "T" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        for (const std::string& symbol : {own, std::string("GAZP")}) {
          for (size_t m = 0; m < std::size(kMethods); ++m) {
            if (Call(kMethods[m].call, symbol) != S_OK) failures.fetch_add(1);
          }
        }
      }
    });
  }
  go = true;
  // Quotes fire on a worker while the subscriptions change.
  for (int q = 0; q < kQuotes; ++q) EXPECT_TRUE(quotes->Push(ShortQuote(ids[0])));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(WaitEvents(KvClient_UpdateQuote, kQuotes));
  // Every thread ended with its cancels: only the first subscription stays.
  using Table = std::map<int, std::pair<std::string, std::string>>;
  EXPECT_TRUE(Eventually([&] { return quotes->Subscriptions() == Table{{ids[0], {"EQ", "SBER"}}}; }));
  for (const char* path : {testing_support::kOrdersFeedPath, testing_support::kTradesFeedPath}) {
    auto feed = Feed(path);
    ASSERT_TRUE(feed);
    EXPECT_TRUE(Eventually([&] { return feed->Subscriptions().empty(); })) << path;
    for (const std::string& line : feed->Lines())
      EXPECT_TRUE(line.rfind("ADD ", 0) == 0 || line.rfind("REMOVE ", 0) == 0 || line == "PING 1\n") << line;
  }
  EXPECT_TRUE(Disconnects().empty());
  EXPECT_EQ(Events(KvClient_UpdateQuote).size(), static_cast<size_t>(kQuotes));
}

// What no feed of the loopback server can produce: a quote for a symbol
// the list does not hold, and two books in the listener at the same time.
// The listeners are those of the connected session.
class ListenerServer : public server_test::TestServer {
 public:
  using KvServer::Instance;
  using KvServer::InstanceRef;
};

TEST(MarketDataListenerTest, UnknownSymbolsAndConcurrentBooks) {
  server_test::TempHome home;
  testing_support::TradingServer market;
  LogonScript script = LogonScript::Accepted("cookie-1");
  script.servers = {{"DDP", market.PlainUrl()}};
  market.AddAccount({"u", "p", script});
  market.SetSecurities({Security("SBER")});
  RecordingSink sink;  // outlives the object, which lets go of it
  server_test::Local<ListenerServer> object;
  ASSERT_EQ(object.created(), S_OK);
  {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(object.server()->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point.Receive()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  }
  comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
  ASSERT_EQ(object->connect(host.get(), market.tls_port(), login.get(), password.get()), S_OK);
  ASSERT_TRUE(Eventually([&] { return !sink.Calls().empty(); }));
  ASSERT_EQ(sink.Dispids(), std::vector<DISPID>{KvClient_Connected});
  sink.Clear();
  // Let go of before the object is released, which waits for the session.
  ListenerServer::InstanceRef session = object->Instance();
  ASSERT_TRUE(session);

  tessel::JQuote quote{};
  quote.last = 7;
  quote.stepPriceFactor = 4;
  session->m_quotesListener.OnQuote("EQ", "NOWHERE", quote);
  auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dispid, KvClient_UpdateQuote);
  EXPECT_EQ(calls[0].args[6].r8, 7.0);
  EXPECT_EQ(calls[0].args[23].r8, 4.0);  // no step: the factor alone
  sink.Clear();

  // Two workers, two books, each event consistent with its own book.
  constexpr int kCalls = 500;
  auto worker = [&](const std::string& symbol, std::vector<tessel::JBidAskRow> book) {
    for (int i = 0; i < kCalls; ++i) {
      std::vector<tessel::JBidAskRow> rows = book;
      session->m_bidAskListener.OnBidAsks("EQ", symbol, rows);
    }
  };
  std::thread a(worker, "A", std::vector<tessel::JBidAskRow>{{'B', 1, 1}, {'A', 2, 2}});
  std::thread b(worker, "B", std::vector<tessel::JBidAskRow>{{'A', 20, 20}, {'B', 11, 11}, {'B', 10, 10}});
  a.join();
  b.join();
  std::map<std::string, int> counts;
  for (const RecordedCall& c : sink.Calls()) {
    std::string symbol = Text(c.args[0]);
    ++counts[symbol];
    std::array<double, 4> got = {c.args[3].r8, c.args[4].r8, c.args[5].r8, c.args[6].r8};
    if (symbol == "A") {
      EXPECT_EQ(c.args[2].i4, 1);
      EXPECT_EQ(got, (std::array<double, 4>{1, 1, 2, 2}));
    } else if (c.args[1].i4 == 0) {
      EXPECT_EQ(c.args[2].i4, 2);
      EXPECT_EQ(got, (std::array<double, 4>{10, 10, 20, 20}));
    } else {
      EXPECT_EQ(got, (std::array<double, 4>{11, 11, 0, 0}));
    }
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"A", kCalls}, {"B", 2 * kCalls}}));
}

}  // namespace
