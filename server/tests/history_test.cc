// Bars and past trades as a client sees them: the module created by its
// ProgID, an advised sink, and the loopback trading server's history on
// 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module_session.h"
#include "testing/market/market_records.h"
#include "testing/market/trading_server.h"

namespace {

using server_test::AutomationDate;
using server_test::RecordedCall;
using server_test::Security;
using server_test::TakeThreadError;
using server_test::Text;
using testing_support::HistoryService;
using testing_support::LogonScript;
using testing_support::PackedDate;

// Minute bars 10:01 to 10:00 + n on 2017-05-12: bar i has open 100 + i,
// high open + 2, low open - 1, close open + 1, volume i + 1, open interest i.
std::vector<HistoryService::Bar> MinuteBars(int n) {
  std::vector<HistoryService::Bar> bars;
  for (int i = 0; i < n; ++i) {
    const double open = 100 + i;
    // Fields go in the order time, open, high, low, close, volume, open interest; for i = 2 that
    // is 10:03, 102, 104, 101, 103, 3 and 2, the first row BarRowsNewestFirst expects.
    bars.push_back({PackedDate(2017, 5, 12, 10, 1 + i, 0), open, open + 2, open - 1, open + 1,
                    static_cast<double>(i + 1), static_cast<double>(i)});
  }
  return bars;
}

// Every test logs on as u/p with the DDP server pointed at the loopback market's plain URL and
// only EQ granted; SBER and GAZP carry thirty minute bars on EQ, while AAPL sits on SPB, which the
// logon does not grant.
class HistoryTest : public server_test::LoopbackSessionTest {
 protected:
  void SetUp() override {
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ"};
    market_.AddAccount({"u", "p", script});
    market_.SetSecurities({Security("SBER"), Security("GAZP"), Security("AAPL", "SPB")});
    for (const char* s : {"SBER", "GAZP"}) market_.history().SetBars("EQ", s, "1min", MinuteBars(30));
    // A fatal failure while creating the module ends the test here, so no test body runs against a
    // missing server_.
    ASSERT_NO_FATAL_FAILURE(CreateModule());
  }

  // The interval is an int so tests can pass values outside KvBarInterval, such as 99; the cast
  // hands it on unchanged.
  HRESULT Bars(const std::string& symbol, int interval, double since, LONG count) {
    comrt::Bstr text{std::string_view(symbol)};
    return server_->GetBars(text.get(), static_cast<KvBarInterval>(interval), since, count);
  }
  HRESULT Trades(const std::string& symbol, double since, INT count) {
    comrt::Bstr text{std::string_view(symbol)};
    return server_->GetTrades(text.get(), since, count);
  }
  // Matches whole info lines only, so a message must be logged exactly as written.
  bool Logged(const std::string& message) const {
    for (const std::string& m : InfoLines())
      if (m == message) return true;
    return false;
  }
};

}  // namespace

TEST_F(HistoryTest, ChecksOfBothMethods) {
  const double since = AutomationDate(2024, 1, 15, 12, 0);
  comrt::Bstr none;
  // A null BSTR symbol is refused with BadParameters even though nothing is connected yet, and the
  // reason is left for TakeThreadError on this thread.
  EXPECT_EQ(server_->GetBars(none.get(), KvBarInterval_1Min, since, 1), KvErrorCode_BadParameters);
  EXPECT_EQ(TakeThreadError()->description, "Some one string parameter is null, it is not allowed");
  EXPECT_EQ(server_->GetTrades(none.get(), since, 1), KvErrorCode_BadParameters);
  EXPECT_EQ(TakeThreadError()->description, "Some one string parameter is null, it is not allowed");

  // The log starts with the first connect.
  ConnectAndWait();
  // After a disconnect both methods refuse with NotConnected, yet each call is still logged with
  // its arguments, the interval as its number and the date unpadded.
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Bars("SBER", KvBarInterval_60Min, since, 10), KvErrorCode_NotConnected);
  EXPECT_EQ(TakeThreadError()->description, "Connection not established");
  EXPECT_EQ(Trades("SBER", since, 100), KvErrorCode_NotConnected);
  EXPECT_TRUE(Logged("KvServer::GetBars method (Symbol: SBER, Interval 6, Since 2024:1:15 12:0:0, Count 10)"));
  EXPECT_TRUE(Logged("KvServer::GetTrades method (Symbol: SBER, Since 2024:1:15 12:0:0, Count 100)"));

  // Clearing the sink keeps the first connection's events out of the waits that follow.
  sink_.Clear();
  ConnectAndWait();
  EXPECT_EQ(Bars("NONE", KvBarInterval_1Min, since, 1), KvErrorCode_SecurityNotFound);
  EXPECT_EQ(TakeThreadError()->description, "Symbol not found NONE");
  EXPECT_EQ(Trades("NONE", since, 1), KvErrorCode_SecurityNotFound);
  EXPECT_EQ(Bars("AAPL", KvBarInterval_1Min, since, 1), KvErrorCode_ExchangeNotAccessible);
  EXPECT_EQ(TakeThreadError()->description, "Exchange SPB is not accessible");
  // Trades have no exchange check; the count goes negated, and the
  // count that has no negation the largest instead.
  EXPECT_EQ(Trades("AAPL", since, 100), S_OK);
  EXPECT_EQ(Trades("SBER", AutomationDate(2024, 1, 15, 10, 30), INT_MIN), S_OK);
  // Both accepted calls reach the market as tick queries; a since of 10:30 goes out as
  // from=20240115103000.
  ASSERT_TRUE(market_.history().WaitForTickQueries(2));
  auto queries = market_.history().TickQueries();
  std::sort(queries.begin(), queries.end());  // two connections: either may come first
  EXPECT_EQ(queries, (std::vector<std::string>{"exchange=EQ&security=SBER&from=20240115103000&count=2147483647",
                                               "exchange=SPB&security=AAPL&from=20240115120000&count=-100"}));
  ASSERT_TRUE(WaitEvents(KvClient_AddTickHistory, 2));
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(HistoryTest, BarRowsNewestFirst) {
  ConnectAndWait();
  ASSERT_EQ(Bars("SBER", KvBarInterval_1Min, AutomationDate(2017, 5, 12, 10, 3), 3), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_AddBar, 3));
  const auto rows = Events(KvClient_AddBar);
  ASSERT_EQ(rows.size(), 3u);
  // Rows carry index, total, symbol, interval, date, open, high, low, close, volume and open
  // interest; row r is the bar of 10:(3 - r), MinuteBars index 2 - r, so row 0 is 10:03 with open
  // 102 and volume 3.
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const auto& a = rows[r].args;
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[0].i4, r);
    EXPECT_EQ(a[1].i4, 3);
    EXPECT_EQ(Text(a[2]), "SBER");
    EXPECT_EQ(a[3].i4, KvBarInterval_1Min);
    EXPECT_EQ(a[4].vt, VT_DATE);
    EXPECT_NEAR(a[4].r8, AutomationDate(2017, 5, 12, 10, 3 - r), 1e-6);
    const double open = 100 + (2 - r);
    EXPECT_EQ(a[5].r8, open);
    EXPECT_EQ(a[6].r8, open + 2);
    EXPECT_EQ(a[7].r8, open - 1);
    EXPECT_EQ(a[8].r8, open + 1);
    EXPECT_EQ(a[9].r8, 3 - r);
    EXPECT_EQ(a[10].r8, 2 - r);
  }
  // The same again comes from the cache, on this thread, before the call returns.
  sink_.Clear();
  ASSERT_EQ(Bars("SBER", KvBarInterval_1Min, AutomationDate(2017, 5, 12, 10, 3), 3), S_OK);
  EXPECT_EQ(Events(KvClient_AddBar).size(), 3u);
  // An interval past the table goes on unchanged: one-minute bars.
  sink_.Clear();
  ASSERT_EQ(Bars("SBER", 99, AutomationDate(2017, 5, 12, 10, 3), 1), S_OK);
  ASSERT_EQ(Events(KvClient_AddBar).size(), 1u);
  EXPECT_EQ(Events(KvClient_AddBar)[0].args[3].i4, 99);
  // Only one bar query reached the market for all three calls, so interval 99 was served from the
  // cached one-minute answer.
  EXPECT_EQ(market_.history().BarQueries().size(), 1u);
}

TEST_F(HistoryTest, NoBarsIsOneEmptyRow) {
  ConnectAndWait();
  // Count 0 still answers at once with a single placeholder row: index and total 0, interval 0,
  // date 2.0 and every price and volume zero.
  ASSERT_EQ(Bars("SBER", KvBarInterval_1Min, AutomationDate(2017, 5, 12, 10, 3), 0), S_OK);
  const auto rows = Events(KvClient_AddBar);
  ASSERT_EQ(rows.size(), 1u);
  const auto& a = rows[0].args;
  EXPECT_EQ(a[0].i4, 0);
  EXPECT_EQ(a[1].i4, 0);
  EXPECT_EQ(Text(a[2]), "SBER");
  EXPECT_EQ(a[3].i4, 0);
  EXPECT_EQ(a[4].r8, 2.0);
  for (int i = 5; i < 11; ++i) EXPECT_EQ(a[i].r8, 0);
}

TEST_F(HistoryTest, TradeRowsAndTheEmptyRow) {
  ConnectAndWait();
  // Each trade gives time, price, quantity, id, then 31.5 and 43 (price times quantity) and a last
  // field of 1 or 2, which rows report at index 7.
  market_.history().SetTrades("EQ", "SBER",
                              {{PackedDate(2017, 5, 12, 10, 1, 0), 10.5, 3, 9000000000LL, 31.5, 1},
                               {PackedDate(2017, 5, 12, 10, 2, 0), 10.75, 4, 9000000001LL, 43, 2}});
  ASSERT_EQ(Trades("SBER", AutomationDate(2017, 5, 12, 11, 0), 10), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_AddTickHistory, 2));
  auto rows = Events(KvClient_AddTickHistory);
  ASSERT_EQ(rows.size(), 2u);
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const auto& a = rows[r].args;
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].i4, r);
    EXPECT_EQ(a[1].i4, 2);
    EXPECT_EQ(Text(a[2]), "SBER");
    EXPECT_NEAR(a[3].r8, AutomationDate(2017, 5, 12, 10, 1 + r), 1e-6);
    EXPECT_EQ(a[4].r8, r ? 10.75 : 10.5);
    EXPECT_EQ(a[5].r8, r ? 4 : 3);
    // The ids lie beyond the 32-bit range and reach the client as decimal text.
    EXPECT_EQ(Text(a[6]), r ? "9000000001" : "9000000000");
    EXPECT_EQ(a[7].i4, r ? 2 : 1);
  }
  sink_.Clear();
  // GAZP has no trades on the market, so the answer is one empty row whose id is a null BSTR and
  // whose last field is 1.
  ASSERT_EQ(Trades("GAZP", AutomationDate(2017, 5, 12, 11, 0), 10), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_AddTickHistory, 1));
  rows = Events(KvClient_AddTickHistory);
  ASSERT_EQ(rows.size(), 1u);
  const auto& a = rows[0].args;
  EXPECT_EQ(a[0].i4, 0);
  EXPECT_EQ(a[1].i4, 0);
  EXPECT_EQ(a[3].r8, 2.0);
  EXPECT_EQ(a[6].vt, VT_BSTR);
  EXPECT_TRUE(a[6].nullText);
  EXPECT_EQ(a[7].i4, 1);
}

TEST_F(HistoryTest, GetBarsFromInsideAddBarGetsEachAnswerOnce) {
  const double since = AutomationDate(2017, 5, 12, 10, 3);
  // On the last row of SBER's answer, ask for GAZP's. Set before the
  // connection, whose events run the hook on library threads.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // The hook runs on whichever thread delivers AddBar; the shared flag lets the nested GetBars be
  // issued only once per pass.
  sink_.onInvoke = [this, asked, since](DISPID dispid) {
    if (dispid != KvClient_AddBar || asked->load()) return S_OK;
    const RecordedCall last = sink_.Calls().back();
    // The last row of SBER's answer is the one whose index equals total minus one, here index 1 of
    // 2.
    if (Text(last.args[2]) == "SBER" && last.args[0].i4 == last.args[1].i4 - 1) {
      asked->store(true);
      EXPECT_EQ(Bars("GAZP", KvBarInterval_1Min, since, 2), S_OK);
    }
    return S_OK;
  };
  ConnectAndWait();
  ASSERT_EQ(Bars("SBER", KvBarInterval_1Min, since, 2), S_OK);
  // Four rows: SBER's two, then GAZP's two from the request made inside the hook.
  ASSERT_TRUE(WaitEvents(KvClient_AddBar, 4));
  // And the same once more, answered from the cache on this thread, nested.
  asked->store(false);
  ASSERT_EQ(Bars("SBER", KvBarInterval_1Min, since, 2), S_OK);
  EXPECT_EQ(Events(KvClient_AddBar).size(), 8u);
  std::vector<std::string> symbols;
  for (const RecordedCall& c : Events(KvClient_AddBar)) symbols.push_back(Text(c.args[2]));
  // Each nested answer follows the outer one's last row, and no answer is repeated.
  EXPECT_EQ(symbols, (std::vector<std::string>{"SBER", "SBER", "GAZP", "GAZP", "SBER", "SBER", "GAZP", "GAZP"}));
}

TEST_F(HistoryTest, ErrorsBecomeDisconnected) {
  struct Case {
    const char* name;
    bool bars;
  } cases[] = {{"bars", true}, {"trades", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Clear();
    ConnectAndWait();
    if (c.bars) {
      // GAZP's bars were never asked for before, so this request goes to the market and meets the
      // error status.
      market_.history().SetBarsFault(HistoryService::Fault::kErrorStatus, 1);
      ASSERT_EQ(Bars("GAZP", KvBarInterval_1Min, AutomationDate(2017, 6, 1, 10, 0), 1), S_OK);
    } else {
      market_.history().SetTicksFault(HistoryService::Fault::kCloseBeforeEnd, 1);
      ASSERT_EQ(Trades("SBER", AutomationDate(2017, 6, 1, 10, 0), 1), S_OK);
    }
    // The failure surfaces as exactly one Disconnected with a non-empty reason and no data rows;
    // the explicit disconnect lets the next case connect afresh.
    ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
    EXPECT_EQ(Disconnects().size(), 1u);
    EXPECT_FALSE(Disconnects()[0].empty());
    EXPECT_TRUE(Events(KvClient_AddBar).empty());
    EXPECT_TRUE(Events(KvClient_AddTickHistory).empty());
    ASSERT_EQ(server_->disconnect(), S_OK);
  }
}
