// The portfolio streams of a master as a client sees them: one stream per
// trading portfolio, records turned into events that name the master, and
// the streams' ends (cancel, the server's close, disconnect).
#include "portfolio_fixture.h"

namespace {

using namespace portfolio_test;
using testing_support::ClosePosRecord;
using testing_support::FeedConnection;
using testing_support::MoneyRecord;
using testing_support::Number;
using testing_support::OrderRecord;
using testing_support::OwnTradeRecord;
using testing_support::PackedDate;
using testing_support::PositionRecord;

// One expected event argument: a number (VT_I4, VT_R8, VT_DATE) or a text.
struct Arg {
  VARTYPE vt;
  double number = 0;
  std::string text;
};
Arg I4(LONG v) { return {VT_I4, static_cast<double>(v), ""}; }
Arg R8(double v) { return {VT_R8, v, ""}; }
Arg Date(double v) { return {VT_DATE, v, ""}; }
Arg S(std::string v) { return {VT_BSTR, 0, std::move(v)}; }

void ExpectArgs(const RecordedCall& call, const std::vector<Arg>& expected) {
  ASSERT_EQ(call.args.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("argument " + std::to_string(i));
    const RecordedArg& a = call.args[i];
    const Arg& e = expected[i];
    ASSERT_EQ(a.vt, e.vt);
    switch (e.vt) {
      case VT_I4: EXPECT_EQ(a.i4, static_cast<LONG>(e.number)); break;
      case VT_BSTR: EXPECT_EQ(Text(a), e.text); break;
      default: EXPECT_NEAR(a.r8, e.number, 1e-9); break;
    }
  }
}

class PortfolioStreamTest : public PortfolioTest {
 protected:
  void SetUp() override {
    PortfolioTest::SetUp();
    // Only what a test pushes reaches the streams.
    market_.portfolio().SendStateOnOpen(false);
  }
  // The streams of the named portfolios, once each is open.
  std::vector<std::shared_ptr<FeedConnection>> StreamsOf(const std::vector<std::string>& names, size_t index = 0) {
    std::vector<std::shared_ptr<FeedConnection>> streams;
    for (const std::string& name : names) {
      streams.push_back(market_.portfolio().WaitForStream(name, index));
      EXPECT_TRUE(streams.back()) << name;
    }
    return streams;
  }
  std::string ClosedText() const {
    return "Connection closed by server (127.0.0.1:" + std::to_string(market_.plain_port()) + ")";
  }
};

TEST_F(PortfolioStreamTest, RecordsOfTradingPortfoliosBecomeEventsThatNameTheMaster) {
  ConnectAndWait();
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), S_OK);
  std::vector<std::shared_ptr<FeedConnection>> streams = StreamsOf({"M1", "M1F"});
  for (const auto& stream : streams) {
    if (stream) {
      EXPECT_EQ(stream->request().path, testing_support::kPortfolioStreamPath);
    }
  }
  EXPECT_EQ(market_.portfolio().StreamCount("M2"), 0u);

  const uint64_t when = PackedDate(2024, 3, 5, 14, 7, 9);
  const double date = AutomationDate(2024, 3, 5, 14, 7, 9);
  auto& service = market_.portfolio();

  MoneyRecord money;
  money.leverage = 2;
  money.cash = 1000.5;
  money.comission = 3;
  money.saldo = 4;
  money.field5 = 5;
  money.initialMargin = 6;
  money.field7 = 7;
  money.field8 = 8;
  money.field9 = 9;
  money.totalAssets = 10;
  money.field11 = 11;
  money.field12 = 12;
  money.liquidationValue = 13;
  // A trading portfolio's money is not reported; the master's is, under
  // its own name.
  service.SetMoney("M1F", money);

  OrderRecord order;
  order.symbol = "SBER";
  order.id = 7;
  order.action = 2;
  order.type = 2;
  order.state = 6;
  order.price = 101.5;
  order.amount = 10;
  order.filled = 4;
  order.time = when;
  order.orderNo = 42;
  order.validity = 1;
  order.cookie = 5;
  order.flagValue = 0;
  order.orderNoText = "999";
  order.description = "partly";
  service.UpsertOrder("M1F", order);
  // No order number: its text stands in; the id is always a number; the
  // cookie's low 32 bits as a signed long.
  OrderRecord byText = order;
  byText.id = 0;
  byText.orderNo = 0;
  byText.orderNoText = "123";
  byText.cookie = (int64_t{1} << 31) + 5;
  service.UpsertOrder("M1F", byText);

  OwnTradeRecord sell;
  sell.symbol = "GAZP";
  sell.side = 3;
  sell.price = 50;
  sell.amount = 10;
  sell.time = when;
  sell.orderNo = 0;
  sell.orderNoText = "77";
  sell.tradeNo = 901;
  sell.tradeNoText = "";
  sell.time2 = when;
  sell.field12 = 0;
  sell.field13 = "";
  sell.field14 = "";
  sell.value = 500;
  sell.accruedint = 1.5;
  service.AddTrade("M1F", sell);
  OwnTradeRecord buy = sell;
  buy.side = 1;
  buy.amount = 4;
  buy.orderNo = 41;
  buy.tradeNo = 0;
  buy.tradeNoText = "T9";
  service.AddTrade("M1F", buy);

  PositionRecord shortPosition;
  shortPosition.symbol = "SBER";
  shortPosition.amount = -5;
  shortPosition.planned = -7;
  shortPosition.avprice = 100;
  service.SetPosition("M1F", shortPosition);
  PositionRecord longPosition = shortPosition;
  longPosition.symbol = "GAZP";
  longPosition.amount = 5;
  longPosition.planned = 7;
  service.SetPosition("M1F", longPosition);
  // Closed positions of the stream are not reported.
  ClosePosRecord closed;
  closed.symbol = "SBER";
  service.AddClosePos("M1F", closed);
  service.SetMoney("M1", money);

  struct Expected {
    DISPID dispid;
    std::vector<Arg> args;
  };
  // Per stream in push order; the two streams are read by different
  // workers, so only the M1F stream's order is fixed.
  const std::vector<Expected> fromTrading = {
      {KvClient_UpdateOrder,
       {S("M1"), S("SBER"), I4(6), I4(2), I4(2), I4(1), R8(101.5), R8(10), R8(0), R8(4), Date(date), S("7"), S("42"),
        I4(0), I4(5), S("partly")}},
      {KvClient_UpdateOrder,
       {S("M1"), S("SBER"), I4(6), I4(2), I4(2), I4(1), R8(101.5), R8(10), R8(0), R8(4), Date(date), S("0"),
        S("123"), I4(0), I4(-2147483643), S("partly")}},
      {KvClient_AddTrade, {S("M1"), S("GAZP"), S("77"), R8(50), R8(-10), Date(date), S("901"), R8(500), R8(1.5)}},
      {KvClient_AddTrade, {S("M1"), S("GAZP"), S("41"), R8(50), R8(4), Date(date), S("T9"), R8(500), R8(1.5)}},
      {KvClient_UpdatePosition, {S("M1"), S("SBER"), R8(100), R8(-5), R8(-7)}},
      {KvClient_UpdatePosition, {S("M1"), S("GAZP"), R8(100), R8(5), R8(7)}},
  };
  ASSERT_TRUE(WaitEvents(KvClient_SetPortfolio, 1));
  ASSERT_TRUE(WaitEvents(KvClient_UpdatePosition, 2));
  std::vector<RecordedCall> trading;
  for (const RecordedCall& c : sink_.Calls())
    if (c.dispid == KvClient_UpdateOrder || c.dispid == KvClient_AddTrade || c.dispid == KvClient_UpdatePosition)
      trading.push_back(c);
  ASSERT_EQ(trading.size(), fromTrading.size());
  for (size_t i = 0; i < trading.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(trading[i].dispid, fromTrading[i].dispid);
    ExpectArgs(trading[i], fromTrading[i].args);
  }
  std::vector<RecordedCall> moneyEvents = Events(KvClient_SetPortfolio);
  ASSERT_EQ(moneyEvents.size(), 1u);
  ExpectArgs(moneyEvents[0], {S("M1"), R8(1000.5), R8(2), R8(3), R8(4), R8(13), R8(6), R8(10)});
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(PortfolioStreamTest, SecondListenIsRefusedAndCancelEndsEveryStream) {
  ConnectAndWait();
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M2"), S_OK);
  std::vector<std::shared_ptr<FeedConnection>> streams = StreamsOf({"M2", "M2a", "M2b"});

  // The master's own stream is open already: refused at once.
  EXPECT_EQ(Call(&IKvServer::ListenPortfolio, "M2"), KvErrorCode_InternalError);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Internal error");

  ASSERT_EQ(Call(&IKvServer::CancelPortfolio, "M2"), S_OK);
  for (const auto& stream : streams) {
    if (stream) {
      EXPECT_TRUE(stream->WaitEnded());
    }
  }
  EXPECT_EQ(Call(&IKvServer::CancelPortfolio, "M2"), S_OK);  // nothing left to cancel
  EXPECT_EQ(Call(&IKvServer::CancelPortfolio, "M1"), S_OK);  // never listened to

  // Listening again opens new streams.
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M2"), S_OK);
  StreamsOf({"M2", "M2a", "M2b"}, 1);
  for (const char* name : {"M2", "M2a", "M2b"}) EXPECT_EQ(market_.portfolio().StreamCount(name), 2u) << name;
  // A cancel is no failure of the stream.
  EXPECT_TRUE(Disconnects().empty());
  EXPECT_TRUE(Connected());
}

TEST_F(PortfolioStreamTest, ServerEndingAStreamDisconnectsTheClient) {
  ConnectAndWait();
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), S_OK);
  StreamsOf({"M1", "M1F"});
  market_.portfolio().CloseStreams("M1F");
  ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
  EXPECT_EQ(Disconnects(), std::vector<std::string>{ClosedText()});
  EXPECT_FALSE(Connected());
  // Until the next connect the methods find no connection.
  EXPECT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), KvErrorCode_NotConnected);
  EXPECT_EQ(Call(&IKvServer::CancelPortfolio, "M1"), KvErrorCode_NotConnected);

  // The next connect's instance starts with no streams.
  ConnectAndWait(2);
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), S_OK);
  StreamsOf({"M1", "M1F"}, 1);
  EXPECT_EQ(Disconnects().size(), 1u);
}

TEST_F(PortfolioStreamTest, DisconnectEndsOpenStreams) {
  ConnectAndWait();
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), S_OK);
  ASSERT_EQ(Call(&IKvServer::ListenPortfolio, "M2"), S_OK);
  std::vector<std::shared_ptr<FeedConnection>> streams = StreamsOf({"M1", "M1F", "M2", "M2a", "M2b"});
  // Records on their way while the instance goes.
  market_.portfolio().UpsertOrder("M2a", testing_support::SampleOrder(1));
  ASSERT_EQ(server_->disconnect(), S_OK);
  for (const auto& stream : streams) {
    if (stream) {
      EXPECT_TRUE(stream->WaitEnded());
    }
  }
  EXPECT_EQ(Disconnects(), std::vector<std::string>{"Disconnected by user"});
  EXPECT_EQ(Call(&IKvServer::CancelPortfolio, "M1"), KvErrorCode_NotConnected);
}

// Client threads listening and cancelling the same masters at once.
TEST_F(PortfolioStreamTest, ManyThreadsListenAndCancel) {
  ConnectAndWait();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string master = t % 2 ? "M1" : "M2";
      for (int i = 0; i < kRounds; ++i) {
        // Another thread's stream may be open: a refusal is an answer too.
        HRESULT listen = Call(&IKvServer::ListenPortfolio, master);
        if (listen != S_OK && listen != KvErrorCode_InternalError) ++unexpected;
        if (Call(&IKvServer::CancelPortfolio, master) != S_OK) ++unexpected;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Every stream opened has ended: the last call on each master was a
  // cancel.
  for (const auto& stream : market_.portfolio().Streams()) EXPECT_TRUE(stream->WaitEnded());
  EXPECT_TRUE(Disconnects().empty());
  // And the masters can be listened to again.
  EXPECT_EQ(Call(&IKvServer::ListenPortfolio, "M1"), S_OK);
  EXPECT_EQ(Call(&IKvServer::ListenPortfolio, "M2"), S_OK);
}

}  // namespace
