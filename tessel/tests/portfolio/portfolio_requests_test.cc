// The portfolio snapshots and the all-portfolios request end to end, after
// a real logon, against the loopback trading server's account state:
// request lines, the records of each list, batches, sections, answers cut
// in pieces down to one byte, answers cut short and bad answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "portfolio_sinks.h"
#include "tessel/errors.h"
#include "tessel/portfolio_records.h"
#include "tessel/tessel.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/support/session_fixture.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace portfolio_test;
using namespace std::chrono_literals;

namespace {

OrderRecord Order(int n, int64_t state = 2) {
  OrderRecord o = SampleOrder(n);
  o.state = state;
  o.flagValue = n % 2;
  o.cookie = 1000 + n;
  return o;
}

class PortfolioRequestsTest : public LoggedOnSession {
 protected:
  PortfolioService& portfolio() { return market.portfolio(); }
  std::string Address() { return "127.0.0.1:" + std::to_string(market.plain_port()); }
  // A book with two of each record.
  static PortfolioBook SmallBook() {
    PortfolioBook b;
    b.orders = {Order(1), Order(2, 5)};
    b.trades = {SampleOwnTrade(1), SampleOwnTrade(2)};
    b.closePositions = {SampleClosePos(1), SampleClosePos(2)};
    b.realPositions = {{"EQ", "SBER", 10}, {"EQ", "GAZP", -3.5}};
    return b;
  }

  ListSink sink;
};

}  // namespace

// Each snapshot asks for its path with the portfolio and the session
// cookie, and hands the whole list over once, with the cookie.
TEST_F(PortfolioRequestsTest, SnapshotsOfEachKind) {
  portfolio().SetBook("P1", SmallBook());
  ASSERT_TRUE(session->GetMyOrders("P1", &sink, 11));
  ASSERT_TRUE(session->GetMyTrades("P1", &sink, 12));
  ASSERT_TRUE(session->GetMyClosePos("P1", &sink, 13));
  ASSERT_TRUE(session->GetRealPos("P1", 14, &sink));
  ASSERT_TRUE(sink.heard.WaitFor(4));
  std::vector<ListCall> calls = sink.Calls();
  std::sort(calls.begin(), calls.end(), [](const ListCall& a, const ListCall& b) { return a.echo < b.echo; });
  EXPECT_EQ(
      calls,
      (std::vector<ListCall>{
          {"orders", "P1", 2, 11}, {"trades", "P1", 2, 12}, {"closepos", "P1", 2, 13}, {"realpos", "P1", 2, 14}}));
  std::lock_guard<std::mutex> lock(sink.mu);
  const JMyOrder& o = sink.orders[1];
  EXPECT_STREQ(o.symbol, "GAZP");
  EXPECT_EQ(o.id, 1000002);
  EXPECT_EQ(o.state, 5);
  EXPECT_EQ(o.cookie, 1002);
  EXPECT_EQ(o.flag, 1);
  EXPECT_EQ(sink.orders[0].flag, 2);
  EXPECT_STREQ(o.orderNoText, "5000002");
  const JMyTrade& t = sink.trades[0];
  EXPECT_EQ(t.tradeNo, 9000001);
  EXPECT_STREQ(t.tradeNoText, "9000001");
  // The closed positions' snapshot leaves the number texts unread.
  const JClosePos& c = sink.closePositions[0];
  EXPECT_EQ(c.order_open, 5000001);
  EXPECT_STREQ(c.orderOpenText, "");
  EXPECT_EQ(sink.realPositions[1].amount, -3.5);
  EXPECT_STREQ(sink.realPositions[1].symbol, "GAZP");

  std::vector<std::string> lines;
  for (const LoopbackRequest& r : market.server().Requests())
    if (r.path.find("get-portfolio") != std::string::npos) lines.push_back(r.raw.substr(0, r.raw.find("\r\n")));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /kv2/get-portfolio-cp-zbin.php?portfolio=P1&cookie-1 HTTP/1.0",
                                             "GET /kv2/get-portfolio-mo-zbin.php?portfolio=P1&cookie-1 HTTP/1.0",
                                             "GET /kv2/get-portfolio-mt-zbin.php?portfolio=P1&cookie-1 HTTP/1.0",
                                             "GET /kv2/get-portfolio-rp-zbin.php?portfolio=P1&cookie-1 HTTP/1.0"}));
}

// Orders come in batches of 10000 and a final call with the rest (maybe
// none); trades in one call however many.
TEST_F(PortfolioRequestsTest, SnapshotBatches) {
  PortfolioBook big;
  for (int i = 0; i < 25000; ++i) big.orders.push_back(Order(i));
  for (int i = 0; i < 25000; ++i) big.trades.push_back(SampleOwnTrade(i));
  portfolio().SetBook("BIG", big);
  PortfolioBook exact;
  for (int i = 0; i < 10000; ++i) exact.orders.push_back(Order(i));
  portfolio().SetBook("EXACT", exact);
  portfolio().SetBook("EMPTY", {});

  ASSERT_TRUE(session->GetMyOrders("BIG", &sink, 1));
  ASSERT_TRUE(sink.heard.WaitFor(3, 60s));
  ASSERT_TRUE(session->GetMyOrders("EXACT", &sink, 2));
  ASSERT_TRUE(sink.heard.WaitFor(5, 60s));
  ASSERT_TRUE(session->GetMyTrades("BIG", &sink, 3));
  ASSERT_TRUE(sink.heard.WaitFor(6, 60s));
  ASSERT_TRUE(session->GetMyOrders("EMPTY", &sink, 4));
  ASSERT_TRUE(sink.heard.WaitFor(7, 60s));
  EXPECT_EQ(sink.Calls(), (std::vector<ListCall>{{"orders", "BIG", 10000, 1},
                                                 {"orders", "BIG", 10000, 1},
                                                 {"orders", "BIG", 5000, 1},
                                                 {"orders", "EXACT", 10000, 2},
                                                 {"orders", "EXACT", 0, 2},
                                                 {"trades", "BIG", 25000, 3},
                                                 {"orders", "EMPTY", 0, 4}}));
  std::lock_guard<std::mutex> lock(sink.mu);
  EXPECT_EQ(sink.orders[24999].id, 1000000 + 24999);
}

// What reaches a snapshot's listener when the answer is not a good one:
// one error, with the cookie, and no list.
TEST_F(PortfolioRequestsTest, SnapshotFailures) {
  portfolio().SetBook("P1", SmallBook());
  const std::string closed = "Connection closed by server (" + Address() + ")";
  struct Case {
    const char* name;
    PortfolioService::Fault fault;
    std::string text;  // a prefix of the error text
    i32 code;
  } cases[] = {
      {"closed before the list's end", PortfolioService::Fault::kCloseBeforeEnd, closed, TesselError_ClosedByServer},
      {"error status", PortfolioService::Fault::kErrorStatus, "", TesselError_BadResponse},
      // The orders' and the real positions' parsers name their own files.
      {"garbage", PortfolioService::Fault::kGarbage, "Parse error: tessel_get_", TesselError_BadResponse},
  };
  u64 cookie = 100;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portfolio().SetFault(c.fault);
    ASSERT_TRUE(session->GetMyOrders("P1", &sink, ++cookie));
    ASSERT_TRUE(sink.heard.WaitFor(++n));
    ASSERT_TRUE(session->GetRealPos("P1", ++cookie, &sink));
    ASSERT_TRUE(sink.heard.WaitFor(++n));
    auto calls = sink.Calls();
    for (size_t i = calls.size() - 2; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].what, "error");
      EXPECT_EQ(calls[i].text.rfind(c.text, 0), 0u) << calls[i].text;
      EXPECT_EQ(calls[i].code, c.code);
    }
    std::vector<u64> cookies = {calls[calls.size() - 2].echo, calls.back().echo};
    std::sort(cookies.begin(), cookies.end());
    EXPECT_EQ(cookies, (std::vector<u64>{cookie - 1, cookie}));
  }
  // Before logon: refused at once.
  TesselConfig config{};
  TesselInstance* fresh = CreateInstance(&config);
  ASSERT_NE(fresh, nullptr);
  ListSink refused;
  EXPECT_FALSE(fresh->GetRealPos("P1", 7, &refused));
  EXPECT_FALSE(fresh->GetPortfolioMass({"P1"}, 0, &refused, 8));
  DestroyInstance(fresh);
  EXPECT_EQ(refused.Calls(), (std::vector<ListCall>{{"error", "", 0, 7, false, "Not authorized..", -1002},
                                                    {"error", "", 0, 8, false, "Not authorized..", -1002}}));
}

// The all-portfolios answer read whole and one byte at a time gives the
// same calls and the same records; its query names every portfolio.
TEST_F(PortfolioRequestsTest, MassAnswerWholeAndOneByteAtATime) {
  portfolio().SetBook("M1", SmallBook());
  PortfolioBook second = SmallBook();
  second.orders.push_back(Order(3, 4));
  portfolio().SetBook("M1F", second);
  const std::vector<ListCall> expected = {{"orders", "M1", 2, 5, true},   {"trades", "M1", 2, 5, true},
                                          {"closepos", "M1", 2, 5, true}, {"orders", "M1F", 3, 5, true},
                                          {"trades", "M1F", 2, 5, true},  {"closepos", "M1F", 2, 5, true}};

  ASSERT_TRUE(session->GetPortfolioMass({"M1", "M1F"}, 0, &sink, 5));
  ASSERT_TRUE(sink.heard.WaitFor(6));
  EXPECT_EQ(sink.Calls(), expected);
  std::vector<JMyOrder> whole;
  std::vector<JClosePos> wholeClosed;
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    whole = sink.orders;
    wholeClosed = sink.closePositions;
    EXPECT_EQ(whole[0].field12Int, 2);
    EXPECT_EQ(whole[0].flag, 2);
    EXPECT_EQ(whole[1].flag, 1);
    EXPECT_STREQ(wholeClosed[0].orderOpenText, "5000001");
  }

  ListSink bytewise;
  market.server().SetChunking({1, 0ms});
  ASSERT_TRUE(session->GetPortfolioMass({"M1", "M1F"}, 0, &bytewise, 5));
  ASSERT_TRUE(bytewise.heard.WaitFor(6, 60s));
  market.server().SetChunking({});
  EXPECT_EQ(bytewise.Calls(), expected);
  std::lock_guard<std::mutex> lock(bytewise.mu);
  ASSERT_EQ(bytewise.orders.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(memcmp(&bytewise.orders[i], &whole[i], sizeof(JMyOrder)), 0) << i;
  ASSERT_EQ(bytewise.closePositions.size(), wholeClosed.size());
  for (size_t i = 0; i < wholeClosed.size(); ++i)
    EXPECT_EQ(memcmp(&bytewise.closePositions[i], &wholeClosed[i], sizeof(JClosePos)), 0) << i;

  // Mode 1 asks for active orders only; names are encoded as every query
  // name is.
  ListSink active;
  ASSERT_TRUE(session->GetPortfolioMass({"M1F", "A B"}, 1, &active, 6));
  ASSERT_TRUE(active.heard.WaitFor(6));
  EXPECT_EQ(active.Calls()[0], (ListCall{"orders", "M1F", 1, 6, true}));
  EXPECT_EQ(portfolio().LastMassNames(), (std::vector<std::string>{"M1F", "A B"}));
  const LoopbackRequest last = market.server().Requests().back();
  EXPECT_EQ(last.query, "o_mode=1&portfolio[]=M1F&portfolio[]=A%20B&cookie-1");
}

// Long sections go in slices of 10001 with last = false; a section
// without items gives one empty call; real positions reach nobody.
TEST_F(PortfolioRequestsTest, MassSections) {
  PortfolioBook big;
  for (int i = 0; i < 25000; ++i) big.orders.push_back(Order(i));
  big.realPositions = {{"EQ", "SBER", 1}};
  portfolio().SetBook("BIG", big);
  ASSERT_TRUE(session->GetPortfolioMass({"BIG"}, 0, &sink, 9));
  ASSERT_TRUE(sink.heard.WaitFor(5, 60s));
  EXPECT_EQ(sink.Calls(), (std::vector<ListCall>{{"orders", "BIG", 10001, 9, false},
                                                 {"orders", "BIG", 10001, 9, false},
                                                 {"orders", "BIG", 4998, 9, true},
                                                 {"trades", "BIG", 0, 9, true},
                                                 {"closepos", "BIG", 0, 9, true}}));
}

// A section of a kind this client does not know is skipped whole, and the
// sections after it still arrive; a name as long as the logon's names
// (34 characters) is taken whole.
TEST_F(PortfolioRequestsTest, MassUnknownSectionAndLongestName) {
  const std::string longName(34, 'L');
  portfolio().SetBook(longName, SmallBook());
  portfolio().SetFault(PortfolioService::Fault::kOtherSectionFirst);
  ASSERT_TRUE(session->GetPortfolioMass({longName}, 0, &sink, 3));
  ASSERT_TRUE(sink.heard.WaitFor(3));
  EXPECT_EQ(sink.Calls(), (std::vector<ListCall>{{"orders", longName, 2, 3, true},
                                                 {"trades", longName, 2, 3, true},
                                                 {"closepos", longName, 2, 3, true}}));
}

// An all-portfolios answer cut short inside a section, or a bad one,
// reaches the listener as one error with the state; a normal end is
// silent.
TEST_F(PortfolioRequestsTest, MassFailures) {
  portfolio().SetBook("M1", SmallBook());
  struct Case {
    const char* name;
    PortfolioService::Fault fault;
    std::string text;  // a prefix of the error text
    i32 code;
    size_t records;  // calls before the error
  } cases[] = {
      {"closed inside the last section", PortfolioService::Fault::kCloseBeforeEnd,
       "Connection closed by server (" + Address() + ")", TesselError_ClosedByServer, 2},
      {"error status", PortfolioService::Fault::kErrorStatus, "", TesselError_BadResponse, 0},
      {"garbage", PortfolioService::Fault::kGarbage, "Parse error: tessel_get_portfolio_mass_request, line ",
       TesselError_BadResponse, 0},
  };
  u64 state = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListSink s;
    portfolio().SetFault(c.fault);
    ASSERT_TRUE(session->GetPortfolioMass({"M1"}, 0, &s, ++state));
    ASSERT_TRUE(s.heard.WaitFor(static_cast<int>(c.records) + 1));
    auto calls = s.Calls();
    ASSERT_EQ(calls.size(), c.records + 1);
    EXPECT_EQ(calls.back().what, "error");
    EXPECT_EQ(calls.back().text.rfind(c.text, 0), 0u) << calls.back().text;
    EXPECT_EQ(calls.back().code, c.code);
    EXPECT_EQ(calls.back().echo, state);
  }
  // A whole answer: the three sections, then nothing more once the
  // connection is closed (a later request's answer shows it).
  portfolio().SetFault(PortfolioService::Fault::kNone);
  ListSink s;
  ASSERT_TRUE(session->GetPortfolioMass({"M1"}, 0, &s, 50));
  ASSERT_TRUE(s.heard.WaitFor(3));
  ASSERT_TRUE(session->GetPortfolioMass({"M1"}, 0, &s, 51));
  ASSERT_TRUE(s.heard.WaitFor(6));
  for (const ListCall& call : s.Calls()) EXPECT_NE(call.what, "error");
}
