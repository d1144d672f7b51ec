// GetMyPortfolioData as a client sees it: the orders, trades and closed
// positions of every trading portfolio of a master, each kind fired as one
// numbered table that names the master; and, on the test's own copy of the
// server, that every request's state goes however the request ends.
#include "portfolio_fixture.h"
#include "testing/market/zbin_encoder.h"

namespace {

using namespace portfolio_test;
using testing_support::ClosePosRecord;
using testing_support::LoopbackConnection;
using testing_support::LoopbackRequest;
using testing_support::NibbleWriter;
using testing_support::OrderRecord;
using testing_support::OwnTradeRecord;
using testing_support::PackedDate;
using testing_support::PortfolioBook;
using testing_support::PortfolioService;

OrderRecord Order(int64_t id, int64_t state) {
  OrderRecord o = testing_support::SampleOrder(static_cast<int>(id));
  o.id = id;
  o.state = state;
  return o;
}

class PortfolioMassTest : public PortfolioTest {
 protected:
  // Waits for the three tables of one request: the close positions' table
  // is the last one the answer completes.
  bool WaitTables(size_t closePosRows = 1) { return WaitEvents(KvClient_SetMyClosePos, closePosRows); }

  // The answer to every later mass request: these decoded bytes, compressed,
  // then the close.
  void Answer(std::vector<uint8_t> payload) {
    market_.server().Handle(
        testing_support::kPortfolioMassPath, [payload](const LoopbackRequest&, LoopbackConnection& conn) {
          std::vector<uint8_t> body = testing_support::ZbinEncoder::Compress(payload);
          conn.Write(testing_support::HttpResponse(
              200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), {}, false));
        });
  }
};

TEST_F(PortfolioMassTest, RowsOfAllTradingPortfoliosAreNumberedAsOneTable) {
  PortfolioBook master;
  master.orders = {Order(1, 2), Order(2, 4)};
  OrderRecord byText = Order(3, 6);
  byText.orderNo = 0;
  byText.orderNoText = "T-3";
  byText.cookie = (int64_t{1} << 31) + 5;
  master.orders.push_back(byText);
  OwnTradeRecord sell = testing_support::SampleOwnTrade(1);
  sell.side = 3;
  sell.amount = 10;
  master.trades = {sell};
  PortfolioBook trading;
  trading.orders = {Order(11, 0), Order(12, 1)};
  ClosePosRecord closed = testing_support::SampleClosePos(1);
  closed.orderOpen = 0;
  closed.orderClose = 77;
  trading.closePositions = {closed};
  market_.portfolio().SetBook("M1", master);
  market_.portfolio().SetBook("M1F", trading);
  // Another master's book is not asked for.
  market_.portfolio().SetBook("M2", master);

  ConnectAndWait();
  ASSERT_EQ(MyData(KvOrder_All, "M1"), S_OK);
  ASSERT_TRUE(WaitTables());
  EXPECT_EQ(market_.portfolio().LastMassNames(), (std::vector<std::string>{"M1", "M1F"}));

  std::vector<RecordedCall> orders = Events(KvClient_SetMyOrder);
  const std::vector<int64_t> ids = {1, 2, 3, 11, 12};
  ASSERT_EQ(orders.size(), ids.size());
  for (size_t row = 0; row < orders.size(); ++row) {
    SCOPED_TRACE("order row " + std::to_string(row));
    const std::vector<RecordedArg>& a = orders[row].args;
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[0].i4, static_cast<LONG>(row));
    EXPECT_EQ(a[1].i4, 5);
    EXPECT_EQ(Text(a[2]), "M1");
    EXPECT_EQ(Text(a[13]), std::to_string(ids[row]));  // the id
  }
  // One row in full: symbol, state, action, type, validity, price, amount,
  // stop, filled, time, id, number (its text when the number is 0), and
  // the cookie's low 32 bits.
  const OrderRecord& o = byText;
  const std::vector<RecordedArg>& a = orders[2].args;
  EXPECT_EQ(Text(a[3]), o.symbol);
  EXPECT_EQ(a[4].i4, 6);
  EXPECT_EQ(a[5].i4, o.action);
  EXPECT_EQ(a[6].i4, o.type);
  EXPECT_EQ(a[7].i4, o.validity);
  EXPECT_DOUBLE_EQ(a[9].r8, 10.0 + 3 % 90);
  EXPECT_EQ(a[12].vt, VT_DATE);
  EXPECT_DOUBLE_EQ(a[12].r8, AutomationDate(2025, 3, 14, 10, 0, 3));
  EXPECT_EQ(Text(a[14]), "T-3");
  EXPECT_EQ(a[15].i4, -2147483643);

  std::vector<RecordedCall> trades = Events(KvClient_SetMyTrade);
  ASSERT_EQ(trades.size(), 1u);
  const std::vector<RecordedArg>& t = trades[0].args;
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t[0].i4, 0);
  EXPECT_EQ(t[1].i4, 1);
  EXPECT_EQ(Text(t[2]), "M1");
  EXPECT_DOUBLE_EQ(t[6].r8, 10);  // the amount as stored, not negated
  EXPECT_EQ(Text(t[7]), std::to_string(sell.tradeNo));
  EXPECT_EQ(t[8].i4, 3);  // the side tells the sell
  EXPECT_EQ(Text(t[9]), std::to_string(sell.orderNo));

  std::vector<RecordedCall> closes = Events(KvClient_SetMyClosePos);
  ASSERT_EQ(closes.size(), 1u);
  const std::vector<RecordedArg>& c = closes[0].args;
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(Text(c[2]), "M1");
  EXPECT_EQ(Text(c[8]), "0");
  EXPECT_EQ(Text(c[9]), "77");
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(PortfolioMassTest, OnlyModeOneAsksForActiveOrdersAndEmptyTablesFireOneRow) {
  PortfolioBook book;
  book.orders = {Order(1, 2), Order(2, 4), Order(3, 6)};  // states 2 and 6 are active
  market_.portfolio().SetBook("M1", book);
  ConnectAndWait();
  struct Case {
    int mode;
    LONG orders;
  } cases[] = {{1, 2}, {2, 3}, {0, 3}, {5, 3}, {-1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sink_.Clear();
    ASSERT_EQ(MyData(static_cast<KvOrder_Mode>(c.mode), "M1"), S_OK);
    ASSERT_TRUE(WaitTables());
    std::vector<RecordedCall> orders = Events(KvClient_SetMyOrder);
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders[0].args[1].i4, c.orders);
  }

  // A master without a row of any kind: one empty row per table.
  sink_.Clear();
  ASSERT_EQ(MyData(KvOrder_All, "M2"), S_OK);
  ASSERT_TRUE(WaitTables());
  const double empty = 2.0;  // 1900-01-01 00:00:00
  std::vector<RecordedCall> orders = Events(KvClient_SetMyOrder);
  ASSERT_EQ(orders.size(), 1u);
  const std::vector<RecordedArg>& o = orders[0].args;
  EXPECT_EQ(o[0].i4, 0);
  EXPECT_EQ(o[1].i4, 0);
  EXPECT_EQ(Text(o[2]), "M2");
  EXPECT_EQ(Text(o[3]), "");
  EXPECT_DOUBLE_EQ(o[8].r8, 0);
  EXPECT_DOUBLE_EQ(o[12].r8, empty);
  EXPECT_EQ(Text(o[13]), "");
  EXPECT_EQ(Text(o[14]), "");
  std::vector<RecordedCall> trades = Events(KvClient_SetMyTrade);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].args[1].i4, 0);
  EXPECT_DOUBLE_EQ(trades[0].args[4].r8, empty);
  std::vector<RecordedCall> closes = Events(KvClient_SetMyClosePos);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args[1].i4, 0);
  EXPECT_DOUBLE_EQ(closes[0].args[7].r8, empty);
  EXPECT_EQ(Text(closes[0].args[8]), "");
}

// The same tests on the test's own copy of the server, which shows its
// registry of request states.
class MassStateTest : public PortfolioMassTest {
 protected:
  void SetUp() override { Create(true); }
};

TEST_F(MassStateTest, EveryEndOfARequestFreesItsState) {
  market_.portfolio().SetBook("M1", PortfolioBook{{}, {Order(1, 2)}, {}, {}, {}, {}});
  size_t connects = 0;
  // Complete; with a section the client does not know ahead of the others.
  for (PortfolioService::Fault fault : {PortfolioService::Fault::kNone, PortfolioService::Fault::kOtherSectionFirst}) {
    SCOPED_TRACE(static_cast<int>(fault));
    market_.portfolio().SetFault(fault);
    if (connects == 0) ConnectAndWait(++connects);
    sink_.Clear();
    ASSERT_EQ(MyData(KvOrder_All, "M1"), S_OK);
    ASSERT_TRUE(WaitTables());
    EXPECT_EQ(Events(KvClient_SetMyOrder).size(), 1u);
    EXPECT_EQ(Inside()->MassStates(), 0u);
  }
  // Failures: each ends the request with Disconnected, and its state.
  struct Failure {
    PortfolioService::Fault fault;
    size_t orderRows;  // the tables complete before the failure still fire
  } failures[] = {
      {PortfolioService::Fault::kErrorStatus, 0},
      {PortfolioService::Fault::kGarbage, 0},
      {PortfolioService::Fault::kCloseBeforeEnd, 1},  // only the last section is cut
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(static_cast<int>(f.fault));
    market_.portfolio().SetFault(f.fault);
    sink_.Clear();
    ConnectAndWait(1);
    ASSERT_EQ(MyData(KvOrder_All, "M1"), S_OK);
    ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
    EXPECT_FALSE(Disconnects()[0].empty());
    EXPECT_EQ(Inside()->MassStates(), 0u);
    EXPECT_EQ(Events(KvClient_SetMyOrder).size(), f.orderRows);
    EXPECT_TRUE(Events(KvClient_SetMyClosePos).empty());
  }
}

TEST_F(MassStateTest, RepeatedLateAndUnknownSectionsAreIgnored) {
  const std::vector<OrderRecord> one = {Order(1, 2)};
  NibbleWriter w;
  // A portfolio of no money account: its rows are dropped.
  testing_support::WriteMassOrders(w, "NOPE", one);
  testing_support::WriteMassOrders(w, "M1", one);
  testing_support::WriteMassOrders(w, "M1F", one);  // the orders' table fires: 2 rows
  testing_support::WriteMassOrders(w, "M1F", one);  // repeated: that table is done
  for (const char* name : {"M1", "M1F"}) {
    testing_support::WriteMassTrades(w, name, {});
    testing_support::WriteMassClosePositions(w, name, {});  // the last one ends the request
  }
  testing_support::WriteMassOrders(w, "M1", one);  // late: the request is gone
  // A section cut off by the close: the answer's failure, reported after
  // everything before it was read.
  testing_support::WriteMassSectionHeader(w, "M1", 1);
  Answer(w.bytes());

  ConnectAndWait();
  ASSERT_EQ(MyData(KvOrder_All, "M1"), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
  std::vector<RecordedCall> orders = Events(KvClient_SetMyOrder);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].args[1].i4, 2);
  EXPECT_EQ(orders[1].args[0].i4, 1);
  EXPECT_EQ(Events(KvClient_SetMyTrade).size(), 1u);
  EXPECT_EQ(Events(KvClient_SetMyClosePos).size(), 1u);
  EXPECT_EQ(Inside()->MassStates(), 0u);
}

TEST_F(MassStateTest, DisconnectFreesTheStateOfARequestInFlight) {
  // The answer never comes.
  market_.server().Handle(testing_support::kPortfolioMassPath, testing_support::Stall());
  ConnectAndWait();
  ASSERT_EQ(MyData(KvOrder_All, "M1"), S_OK);
  ASSERT_EQ(MyData(KvOrder_Active, "M2"), S_OK);
  ASSERT_TRUE(market_.server().WaitForRequests(4));  // logon, securities, the two requests
  EXPECT_EQ(Inside()->MassStates(), 2u);
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Inside()->MassStates(), 0u);
  EXPECT_TRUE(Events(KvClient_SetMyOrder).empty());
}

}  // namespace
