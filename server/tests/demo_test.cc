// The demo market (testing/market/demo_market.h) through the real module, as the
// example client meets it: its records must decode into consistent events,
// and its prices must move.
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "module_session.h"
#include "testing/market/demo_market.h"
#include "testing/support/waiter.h"

namespace {

using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::Text;
using testing_support::Eventually;

// A whole number of price steps.
bool OnGrid(double price, double step) {
  const double steps = price / step;
  return std::fabs(steps - std::round(steps)) < 1e-6;
}

class DemoMarketTest : public server_test::ModuleSessionTest<std::unique_ptr<testing_support::DemoMarket>> {
 protected:
  void SetUp() override {
    testing_support::DemoMarketOptions options;
    options.tickMs = 20;
    market_ = std::make_unique<testing_support::DemoMarket>(options);
    ASSERT_NO_FATAL_FAILURE(CreateModule());

    ASSERT_EQ(ConnectTo(market_->tls_port(), market_->login(), market_->password()), S_OK);
    ASSERT_TRUE(Eventually([&] { return !Events(KvClient_Connected).empty(); }));
  }

  // Events of one kind for one symbol (the symbol is the first argument).
  std::vector<RecordedCall> EventsFor(DISPID dispid, const std::string& symbol) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : Events(dispid))
      if (Text(c.args[0]) == symbol) out.push_back(c);
    return out;
  }
  void Subscribe(const std::string& symbol) {
    comrt::Bstr s{std::string_view(symbol)};
    ASSERT_EQ(server_->ListenQuotes(s.get()), S_OK);
    ASSERT_EQ(server_->ListenBidAsks(s.get()), S_OK);
    ASSERT_EQ(server_->ListenTicks(s.get()), S_OK);
  }
};

TEST_F(DemoMarketTest, ListsItsSymbolsAndStreamsConsistentMovingData) {
  ASSERT_EQ(server_->GetSymbols(), S_OK);
  std::map<std::string, std::vector<RecordedArg>> symbols;
  for (const RecordedCall& c : Events(KvClient_AddSymbol)) symbols[Text(c.args[2])] = c.args;
  const std::vector<std::string> all = market_->Symbols();
  ASSERT_EQ(symbols.size(), all.size());
  std::set<std::string> exchanges;
  for (const std::string& symbol : all) {
    SCOPED_TRACE(symbol);
    ASSERT_EQ(symbols.count(symbol), 1u);
    const auto& row = symbols[symbol];
    exchanges.insert(Text(row[11]));
    EXPECT_GT(row[9].r8, 0.0);  // every step survives the share rewrite
    if (Text(row[5]) == "F") {
      EXPECT_GT(row[13].r8, 13.0);  // futures expire about two weeks out or later
    }
  }
  EXPECT_EQ(exchanges, (std::set<std::string>{"EQ", "FORTS", "FX"}));

  const std::vector<std::string> featured = market_->FeaturedSymbols();
  ASSERT_EQ(featured.size(), 3u);
  for (const std::string& symbol : featured) Subscribe(symbol);

  // The snapshot after each subscription, then a few ticks' worth.
  for (const std::string& symbol : featured) {
    SCOPED_TRACE(symbol);
    ASSERT_TRUE(Eventually([&] {
      return EventsFor(KvClient_UpdateQuote, symbol).size() >= 5 && EventsFor(KvClient_UpdateBidAsk, symbol).size() >= 25 &&
             !EventsFor(KvClient_AddTick, symbol).empty();
    }));
  }
  ASSERT_EQ(server_->disconnect(), S_OK);

  for (const std::string& symbol : featured) {
    SCOPED_TRACE(symbol);
    const double step = symbols[symbol][9].r8;
    // Quotes: inside the day's range and the limits, on the price grid,
    // with a volume that only grows; and the prices move.
    double volume = 0;
    std::set<double> bids;
    for (const RecordedCall& q : EventsFor(KvClient_UpdateQuote, symbol)) {
      const auto& a = q.args;
      ASSERT_EQ(a.size(), 24u);
      const double high = a[3].r8, low = a[4].r8, last = a[6].r8, bid = a[9].r8, ask = a[10].r8;
      EXPECT_GT(a[1].r8, 40000.0);  // a date-time of this century
      EXPECT_LE(low, last);
      EXPECT_LE(last, high);
      EXPECT_LT(bid, ask);
      EXPECT_LT(a[19].r8, bid);   // low limit
      EXPECT_GT(a[18].r8, ask);   // high limit
      EXPECT_TRUE(OnGrid(bid, step) && OnGrid(ask, step) && OnGrid(last, step)) << bid << " " << ask << " " << last;
      EXPECT_GE(a[7].r8, volume);
      volume = a[7].r8;
      EXPECT_DOUBLE_EQ(a[23].r8, step);  // step price: the step times a factor of 1
      bids.insert(bid);
    }
    EXPECT_GT(bids.size(), 1u);

    // Books: five rows a side; every bid below every ask.
    const auto book = EventsFor(KvClient_UpdateBidAsk, symbol);
    for (size_t i = 0; i + 5 <= book.size(); i += 5) {
      double bestBid = -1, bestAsk = 1e300;
      for (size_t row = 0; row < 5; ++row) {
        const auto& a = book[i + row].args;
        EXPECT_EQ(a[1].i4, static_cast<LONG>(row));
        EXPECT_EQ(a[2].i4, 5);
        EXPECT_GT(a[4].r8, 0.0);
        EXPECT_GT(a[6].r8, 0.0);
        bestBid = std::max(bestBid, a[3].r8);
        bestAsk = std::min(bestAsk, a[5].r8);
      }
      EXPECT_LT(bestBid, bestAsk);
    }

    // Trades arrive oldest first: trade numbers only grow.
    long long previous = 0;
    for (const RecordedCall& t : EventsFor(KvClient_AddTick, symbol)) {
      const long long no = std::stoll(Text(t.args[4]));
      EXPECT_GT(no, previous);
      previous = no;
      EXPECT_TRUE(t.args[5].i4 == 1 || t.args[5].i4 == 2);
      EXPECT_TRUE(OnGrid(t.args[2].r8, step));
    }
  }
}

TEST_F(DemoMarketTest, StoppingTheMarketEndsTheClientsFeeds) {
  Subscribe(market_->FeaturedSymbols()[0]);
  ASSERT_TRUE(Eventually([&] { return !Events(KvClient_UpdateQuote).empty(); }));
  market_->Stop();  // returns although the client still listens
  ASSERT_TRUE(Eventually([&] { return !Events(KvClient_Disconnected).empty(); }));
  VARIANT_BOOL connected = VARIANT_TRUE;
  ASSERT_EQ(server_->IsConnected(&connected), S_OK);
  EXPECT_EQ(connected, VARIANT_FALSE);
  ASSERT_EQ(server_->disconnect(), S_OK);
}

}  // namespace
