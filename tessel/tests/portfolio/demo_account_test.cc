// The demo market's account through the library, as a client of `make
// demo` meets it: its portfolio streams start with the account's state and
// then show orders filling, own trades, positions and money moving, in
// agreement with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "portfolio_sinks.h"
#include "tessel/portfolio_records.h"
#include "tessel/tessel.h"
#include "testing/market/demo_market.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace portfolio_test;
using namespace std::chrono_literals;

TEST(DemoAccount, StreamsShowTheAccountMoving) {
  RecordingLogger log;
  ASSERT_TRUE(Startup(&log, 2, "Test/1"));
  {
    DemoMarketOptions options;
    options.tickMs = 10;
    DemoMarket market(options);
    StreamSink sink;
    LogonRecorder logon;
    TesselConfig config{};
    TesselInstance* session = CreateInstance(&config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Connect("127.0.0.1", market.tls_port(), market.login(), market.password(), 10000, true,
                                 &logon));
    for (const char* name : {"D-1001", "D-2001", "D-3001"}) ASSERT_TRUE(session->ListenPortfolio(name, &sink, 0));

    // Every portfolio gets trades, and with each a position and money.
    auto countOf = [&](const std::string& call) {
      auto calls = sink.Calls();
      return std::count(calls.begin(), calls.end(), call);
    };
    EXPECT_TRUE(Eventually(
        [&] {
          for (const char* name : {"D-1001", "D-2001", "D-3001"})
            if (countOf(std::string("trade ") + name) < 2 || countOf(std::string("position ") + name) < 2) return false;
          return true;
        },
        60s));
    DestroyInstance(session);

    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_TRUE(sink.errors.empty());
    // Each trade belongs to an order the stream showed, filled no further
    // than its amount.
    std::map<i64, const JMyOrder*> orders;
    for (const JMyOrder& o : sink.orders) {
      EXPECT_LE(o.filled, o.amount);
      EXPECT_GE(o.state, 2);
      orders[o.orderNo] = &o;
    }
    for (const JMyTrade& t : sink.trades) {
      ASSERT_TRUE(orders.count(t.orderNo)) << t.orderNo;
      EXPECT_EQ(t.side, orders[t.orderNo]->action);
      EXPECT_GT(t.amount, 0);
    }
    for (const JPosition& p : sink.positions) EXPECT_TRUE(p.side == 1 || p.side == 2);
    EXPECT_FALSE(sink.money.empty());
  }
  Shutdown();
}
