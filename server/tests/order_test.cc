// Orders as a client sees them: the module created by its ProgID, an
// advised sink, and the loopback trading server on 127.0.0.1 as the logon,
// data and order server.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module_session.h"
#include "testing/market/order_records.h"
#include "testing/market/trading_server.h"
#include "testing/market/trading_server_orders.h"
#include "testing/support/waiter.h"

namespace {

using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::Security;
using server_test::TakeThreadError;
using server_test::Text;
using testing_support::Eventually;
using testing_support::LogonScript;
using testing_support::OrderService;
namespace cp1251 = testing_support::cp1251;

// A string argument; null stands for a null BSTR.
class Arg {
 public:
  Arg(const char* text) : bstr_(text ? comrt::AnsiToBstr(text) : nullptr) {}  // NOLINT: tables of texts
  ~Arg() { SysFreeString(bstr_); }
  Arg(const Arg& other) : bstr_(other.bstr_ ? SysAllocStringLen(other.bstr_, SysStringLen(other.bstr_)) : nullptr) {}
  Arg& operator=(const Arg&) = delete;
  BSTR get() const { return bstr_; }

 private:
  BSTR bstr_;
};

// One event as the tests compare them: its name and its arguments as text.
struct Event {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Event& o) const { return name == o.name && args == o.args; }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.name << "(";
  for (size_t i = 0; i < e.args.size(); ++i) out << (i ? ", " : "") << e.args[i];
  return out << ")";
}

const std::map<DISPID, const char*>& OrderEventNames() {
  static const std::map<DISPID, const char*> names = {
      {KvClient_OrderSucceeded, "OrderSucceeded"},
      {KvClient_OrderFailed, "OrderFailed"},
      {KvClient_OrderCancelSucceeded, "OrderCancelSucceeded"},
      {KvClient_OrderCancelFailed, "OrderCancelFailed"},
      {KvClient_OrderMoveSucceeded, "OrderMoveSucceeded"},
      {KvClient_OrderMoveFailed, "OrderMoveFailed"},
      {KvClient_OrderErrorDescription, "OrderErrorDescription"},
      {KvClient_Disconnected, "Disconnected"},
  };
  return names;
}

class OrderTest : public server_test::ModuleSessionTest<testing_support::TradingServer> {
 protected:
  void SetUp() override {
    script_ = LogonScript::Accepted("cookie-1");
    script_.servers = {{"DDP", market_.PlainUrl()}, {"OMS", market_.PlainUrl()}};
    script_.exchanges = {"EQ", "FORTS"};
    // M1 trades on EQ and, through M1F, on FORTS; M2 on EQ only; X9 is a
    // trading portfolio of M1, not a master.
    script_.portfolios = {"EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tM2\t0\tM2", "EQ\tX9\t0\tM1"};
    market_.SetSecurities({Security("SBER", "EQ"), Security("SiH4", "FORTS"), Security("AAPL", "SPB")});
    ASSERT_NO_FATAL_FAILURE(CreateModule());
  }

  void ConnectAndWait(const std::string& settings = "") {
    market_.AddAccount({"u", "p", script_});
    streaming_ = settings.find("useOrderStreaming=yes") != std::string::npos;
    if (!settings.empty()) {
      ASSERT_EQ(server_->ConfigureClient(Arg(settings.c_str()).get()), S_OK);
    }
    const size_t before = Count(KvClient_Connected);
    ASSERT_EQ(ConnectTo(market_.tls_port(), "u", "p"), S_OK);
    ASSERT_TRUE(Eventually([&] { return Count(KvClient_Connected) > before; }));
  }

  HRESULT Place(const char* portfolio, const char* symbol, int action = KvOrder_Action_Buy,
                int type = KvOrder_Type_Limit, int validity = KvOrder_Validity_Day, double price = 10,
                double amount = 3, double stop = 9, LONG cookie = 77) {
    return server_->PlaceOrder(Arg(portfolio).get(), Arg(symbol).get(), static_cast<KvOrder_Action>(action),
                               static_cast<KvOrder_Type>(type), static_cast<KvOrder_Validity>(validity), price, amount,
                               stop, cookie);
  }
  HRESULT Cancel(const char* portfolio, const char* symbol, const char* orderid) {
    return server_->CancelOrder(Arg(portfolio).get(), Arg(symbol).get(), Arg(orderid).get());
  }
  HRESULT Move(const char* portfolio, const char* symbol, const char* orderid, double price = 11.5) {
    return server_->MoveOrder(Arg(portfolio).get(), Arg(symbol).get(), Arg(orderid).get(), price);
  }
  HRESULT Describe(const char* orderid) { return server_->GetOrderErrorDescription(Arg(orderid).get()); }

  size_t Count(DISPID dispid) { return Events(dispid).size(); }
  // The order events and Disconnected, in arrival order.
  std::vector<Event> OrderEvents() {
    std::vector<Event> out;
    for (const RecordedCall& c : sink_.Calls()) {
      auto name = OrderEventNames().find(c.dispid);
      if (name == OrderEventNames().end()) continue;
      Event e{name->second, {}};
      for (const RecordedArg& a : c.args) e.args.push_back(a.vt == VT_I4 ? std::to_string(a.i4) : Text(a));
      out.push_back(e);
    }
    return out;
  }
  bool WaitOrderEvents(size_t n) {
    return Eventually([&] { return OrderEvents().size() >= n; });
  }
  // The requests that reached the order server's paths, in order: those
  // of the kept-alive connections when the session streams its orders.
  std::vector<testing_support::LoopbackRequest> OrderRequests() {
    if (streaming_) return market_.orderStream().Requests();
    std::vector<testing_support::LoopbackRequest> out;
    for (const auto& r : market_.server().Requests())
      if (r.path.find("order") != std::string::npos) out.push_back(r);
    return out;
  }
  // The reason (last argument) of the last OrderFailed, as UTF-16.
  std::u16string LastReason() {
    std::u16string reason;
    for (const RecordedCall& c : sink_.Calls())
      if (c.dispid == KvClient_OrderFailed) reason = c.args.back().text;
    return reason;
  }
  LogonScript script_;
  bool streaming_ = false;
};

// Each refusal a method makes before anything is sent: its code and its
// error text, in the order the checks are made.
TEST_F(OrderTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT code;
    std::string description;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.call(), c.code);
      auto error = TakeThreadError();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, c.description);
      EXPECT_EQ(error->source, "IKvServer");
    }
  };
  ConnectAndWait();
  check({
      {"place, null portfolio", [&] { return Place(nullptr, "SBER"); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"cancel, null order", [&] { return Cancel("M1", "SBER", nullptr); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"move, null symbol", [&] { return Move("M1", nullptr, "5"); }, KvErrorCode_BadParameters,
       "Bad portfolio/orderId parameters!"},
      {"place, unknown symbol", [&] { return Place("M1", "NOPE"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"cancel, unknown symbol", [&] { return Cancel("M1", "NOPE", "5"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"move, unknown symbol", [&] { return Move("M1", "NOPE", "5"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"place, not a master", [&] { return Place("X9", "SBER"); }, KvErrorCode_PortfolioNotFound,
       "Portfolio not allowed, use master portfolio instead"},
      {"place, no portfolio on the exchange", [&] { return Place("M2", "AAPL"); }, KvErrorCode_PortfolioNotFound,
       "No appropriate portfolio found for master porfolio M2:SPB"},
      // Cancel asks for the portfolio first, move for the order number.
      {"cancel, not a master, bad order", [&] { return Cancel("X9", "SBER", "abc"); }, KvErrorCode_PortfolioNotFound,
       "Portfolio not allowed, use master portfolio instead"},
      {"move, not a master, bad order", [&] { return Move("X9", "SBER", "abc"); }, KvErrorCode_BadParameters,
       "Move failed, bad orderId abc"},
      // Codes the order server has no name for: nothing is sent.
      {"place, action 9", [&] { return Place("M1", "SBER", 9); }, KvErrorCode_InternalError, "Internal error"},
      {"place, action -1", [&] { return Place("M1", "SBER", -1); }, KvErrorCode_InternalError, "Internal error"},
      {"place, type 11", [&] { return Place("M1", "SBER", KvOrder_Action_Buy, 11); }, KvErrorCode_InternalError,
       "Internal error"},
      {"place, validity 3", [&] { return Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, 3); },
       KvErrorCode_InternalError, "Internal error"},
      {"place, validity -1", [&] { return Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, -1); },
       KvErrorCode_InternalError, "Internal error"},
  });
  EXPECT_TRUE(OrderRequests().empty());
  for (const char* bad : {"0", "abc", "", "  ", "-0", "+x1"}) {
    check({
        {"cancel", [&] { return Cancel("M1", "SBER", bad); }, KvErrorCode_BadParameters,
         std::string("Cancel failed, bad orderId ") + bad},
    });
  }
  // Disconnected (the log stays open): a null string is refused before
  // the connection is asked for.
  ASSERT_EQ(server_->disconnect(), S_OK);
  check({
      {"place, null symbol", [&] { return Place("M1", nullptr); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"place", [&] { return Place("M1", "SBER"); }, KvErrorCode_NotConnected,
       "Connection not established.. try to connect first!"},
      {"cancel", [&] { return Cancel("M1", "SBER", "5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"move", [&] { return Move("M1", "SBER", "5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"describe", [&] { return Describe("5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"describe, null", [&] { return Describe(nullptr); }, KvErrorCode_BadParameters, "OrderId is null"},
  });
  EXPECT_EQ(OrderEvents(), (std::vector<Event>{{"Disconnected", {"Disconnected by user"}}}));

  // Every order method logged its INFO line before its checks.
  auto info = LogLines("INFO");
  for (const char* line : {
           "KvServer::PlaceOrder method (Portfolio: M1, Symbol (null), Action 1, Type 2, Validity 1, Price 10.000000, "
           "Amount 3.000000, Stop 9.000000, cookie 77)",
           "KvServer::CancelOrder method (Portfolio: M1, Symbol SBER, OrderId (null)",
           "KvServer::MoveOrder method (Portfolio: M1, OrderId 5, TargetPrice 11.500000",
       }) {
    EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
  }
  // A null order id for a description is refused before the log line.
  EXPECT_EQ(std::count_if(info.begin(), info.end(),
                          [](const std::string& l) { return l.rfind("KvServer::GetOrderErrorDescription", 0) == 0; }),
            1);
}

// A port nobody listens on: one the OS gave, closed again.
uint16_t ClosedPort() {
  testing_support::LoopbackServer gone;
  return gone.plain_port();
}

std::string UrlOf(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Every order route a session can take: plain HTTP or TLS to the order
// server, a request per order or the kept-alive order-entry stream.
struct Route {
  bool tls;
  bool stream;
};

class OrderRouteTest : public OrderTest, public testing::WithParamInterface<Route> {
 protected:
  void ConnectOnRoute() {
    // Over TLS the plain order server is one nobody answers on, so an
    // order sent there fails.
    if (GetParam().tls) {
      script_.servers = {{"DDP", market_.PlainUrl()}, {"OMS_SSL", market_.TlsUrl()}, {"OMS", UrlOf(ClosedPort())}};
    }
    ConnectAndWait(GetParam().stream ? "useOrderStreaming=yes" : "");
  }
};

TEST_P(OrderRouteTest, EachMethodSendsItsRequestAndFiresItsResult) {
  ConnectOnRoute();
  struct Step {
    const char* what;
    std::function<void()> script;  // what the order server does differently, or null
    std::function<HRESULT()> call;
    std::string target;  // the request's, when checked
    Event result;
  };
  const std::vector<Step> steps = {
      // The library's argument order is price, stop, amount.
      {"place", nullptr, [&] { return Place("M1", "SBER"); },
       "/kv2/place-order.php?portfolio=M1&exchange=EQ&security=SBER&action=BUY&type=LIMIT&validity=DAY&"
       "price=10.000000&stop_price=9.000000&amount=3&fok=0&mmorder=0&ext_order_id=77&cookie-1",
       {"OrderSucceeded", {"77", "1001"}}},
      {"place on the master's other exchange, negative cookie", nullptr,
       [&] { return Place("M1", "SiH4", KvOrder_Action_Sell, KvOrder_Type_Market, KvOrder_Validity_Gtc, 0, 1, 0, -5); },
       "/kv2/place-order.php?portfolio=M1F&exchange=FORTS&security=SiH4&action=SELL&type=MARKET&validity=GTC&"
       "price=0.000000&stop_price=0.000000&amount=1&fok=0&mmorder=0&ext_order_id=4294967291&cookie-1",
       {"OrderSucceeded", {"-5", "1002"}}},
      {"place refused", [&] { market_.orders().RefuseNext(cp1251::kNoFunds); },
       [&] { return Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, 78); },
       "", {"OrderFailed", {"78", "0", cp1251::kNoFunds}}},
      {"move", nullptr, [&] { return Move("M1", "SBER", "1001", 11.5); },
       "/kv2/move-order.php?portfolio=M1&orderno=1001&price=11.500000&forced=0&mmorder=0&cookie-1",
       {"OrderMoveSucceeded", {"1001"}}},
      {"move of an unknown order", nullptr, [&] { return Move("M1", "SBER", "  999xyz", 12); },
       "/kv2/move-order.php?portfolio=M1&orderno=999&price=12.000000&forced=0&mmorder=0&cookie-1",
       {"OrderMoveFailed", {"999"}}},
      {"cancel", nullptr, [&] { return Cancel("M1", "SBER", "1001"); },
       "/kv2/cancel-order.php?portfolio=M1&exchange=EQ&security=SBER&orderno=1001&ordertype=BASIC&cookie-1",
       {"OrderCancelSucceeded", {"1001"}}},
      {"cancel of an unknown order", nullptr, [&] { return Cancel("M1", "SBER", "999"); }, "",
       {"OrderCancelFailed", {"999"}}},
      {"cancel answered with the other success text", [&] { market_.orders().RefuseNext(cp1251::kDoneSuccessfully); },
       [&] { return Cancel("M1", "SiH4", "1002"); }, "", {"OrderCancelSucceeded", {"1002"}}},
      {"cancel answered with that text and a blank",
       [&] { market_.orders().RefuseNext(cp1251::kDoneSuccessfully + " "); },
       [&] { return Cancel("M1", "SiH4", "1002"); }, "", {"OrderCancelFailed", {"1002"}}},
  };
  std::vector<Event> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.script) step.script();
    ASSERT_EQ(step.call(), S_OK);
    expected.push_back(step.result);
    ASSERT_TRUE(WaitOrderEvents(expected.size()));
    EXPECT_EQ(OrderEvents(), expected);
    // The loopback server may list a request after its answer is out.
    ASSERT_TRUE(Eventually([&] { return OrderRequests().size() >= expected.size(); }));
    auto requests = OrderRequests();
    ASSERT_EQ(requests.size(), expected.size());
    const auto& r = requests.back();
    if (!step.target.empty()) {
      EXPECT_EQ(r.target, step.target);
    }
    EXPECT_EQ(r.tls, GetParam().tls);
    // The stream asks the server to keep its connection; a request per
    // order does not.
    EXPECT_EQ(r.Header("Connection") == "Keep-Alive", GetParam().stream);
  }
  // The refusal's reason, CP1251 on the wire, reaches the client as text.
  EXPECT_EQ(LastReason(), OLESTR("Недостаточно средств"));
}

// Orders still waiting for their answer when the client disconnects: each
// ends in one failure, before the disconnect's own event, and nothing is
// told of them afterwards.
TEST_P(OrderRouteTest, DisconnectFailsEveryOrderStillWaiting) {
  ConnectOnRoute();
  // The server takes every order and answers none.
  OrderService::Fault stall;
  stall.kind = OrderService::Fault::Kind::kStall;
  market_.orders().SetFault(stall);
  using Act = testing_support::OrderStreamService::Act;
  market_.orderStream().SetScript({Act::kDefer, Act::kDefer, Act::kDefer, Act::kDefer});
  ASSERT_EQ(Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, 1), S_OK);
  ASSERT_EQ(Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, 2), S_OK);
  ASSERT_EQ(Move("M1", "SBER", "7"), S_OK);
  ASSERT_EQ(Cancel("M1", "SBER", "8"), S_OK);
  ASSERT_TRUE(Eventually([&] { return !OrderRequests().empty(); }));
  ASSERT_EQ(server_->disconnect(), S_OK);

  std::vector<Event> events = OrderEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back(), (Event{"Disconnected", {"Disconnected by user"}}));
  events.pop_back();
  std::vector<std::string> ended;
  for (Event& e : events) {
    EXPECT_FALSE(e.args.back().empty()) << e;  // the order id, or the reason
    ended.push_back(e.name + " " + e.args[0]);
  }
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"OrderCancelFailed 8", "OrderFailed 1", "OrderFailed 2",
                                             "OrderMoveFailed 7"}));
}

// Client threads place orders until the client's disconnect refuses them:
// every order a method accepted ends in exactly one result, and none it
// refused.
TEST_P(OrderRouteTest, EveryAcceptedOrderEndsOnceWhileTheClientDisconnects) {
  ConnectOnRoute();
  constexpr int kThreads = 4;
  constexpr int kMostEach = 300;
  std::vector<std::vector<LONG>> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMostEach; ++i) {
        const LONG cookie = t * 1000 + i;
        if (Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, cookie) !=
            S_OK) {
          return;
        }
        accepted[static_cast<size_t>(t)].push_back(cookie);
      }
    });
  }
  // The threads stop at their first refusal, which the disconnect brings.
  EXPECT_TRUE(Eventually([&] { return Count(KvClient_OrderSucceeded) >= 5; }));
  EXPECT_EQ(server_->disconnect(), S_OK);
  for (std::thread& t : threads) t.join();

  std::vector<LONG> expected;
  for (const auto& cookies : accepted) expected.insert(expected.end(), cookies.begin(), cookies.end());
  std::vector<LONG> ended;
  for (const RecordedCall& c : sink_.Calls())
    if (c.dispid == KvClient_OrderSucceeded || c.dispid == KvClient_OrderFailed) ended.push_back(c.args[0].i4);
  std::sort(expected.begin(), expected.end());
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, expected);
}

INSTANTIATE_TEST_SUITE_P(Routes, OrderRouteTest,
                         testing::Values(Route{false, false}, Route{true, false}, Route{false, true},
                                         Route{true, true}),
                         [](const testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.tls ? "Tls" : "Plain") +
                                  (info.param.stream ? "Stream" : "OneShot");
                         });

// A transport failure of a one-shot order comes back without an action
// name: it ends the action of the method that started it. With blocking
// connects the library refuses at once, and the method alone says so.
TEST_F(OrderTest, AFailureWithoutActionNameEndsTheActionThatStartedIt) {
  const uint16_t closed = ClosedPort();
  script_.servers = {{"DDP", market_.PlainUrl()}, {"OMS", UrlOf(closed)}};
  const std::string refused = "Connection refused (127.0.0.1:" + std::to_string(closed) + ")";
  ConnectAndWait();
  ASSERT_EQ(Place("M1", "SBER"), S_OK);
  ASSERT_EQ(Cancel("M1", "SBER", "5"), S_OK);
  ASSERT_EQ(Move("M1", "SBER", "6"), S_OK);
  ASSERT_TRUE(WaitOrderEvents(3));
  std::vector<Event> events = OrderEvents();
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.name < b.name; });
  EXPECT_EQ(events, (std::vector<Event>{{"OrderCancelFailed", {"5"}},
                                        {"OrderFailed", {"77", "0", refused}},
                                        {"OrderMoveFailed", {"6"}}}));

  ASSERT_EQ(server_->disconnect(), S_OK);
  ConnectAndWait("asyncSocketConnectionMode=no");
  sink_.Clear();
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"place", [&] { return Place("M1", "SBER"); }},
      {"cancel", [&] { return Cancel("M1", "SBER", "5"); }},
      {"move", [&] { return Move("M1", "SBER", "6"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), KvErrorCode_InternalError);
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Internal error");
  }
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(OrderEvents(), (std::vector<Event>{{"Disconnected", {"Disconnected by user"}}}));
}

// An answer the library cannot read ends the order as failed, and the
// session's error goes on to Disconnected as every library error does.
TEST_F(OrderTest, AnErrorAnswerFailsTheOrderAndDisconnects) {
  ConnectAndWait();
  OrderService::Fault status;
  status.kind = OrderService::Fault::Kind::kStatus;
  market_.orders().SetFault(status);
  ASSERT_EQ(Place("M1", "SBER"), S_OK);
  ASSERT_TRUE(WaitOrderEvents(2));
  std::vector<Event> events = OrderEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "OrderFailed");
  EXPECT_EQ(events[0].args[0], "77");
  EXPECT_EQ(events[1], (Event{"Disconnected", {events[0].args[2]}}));
  EXPECT_FALSE(events[0].args[2].empty());
}

// An answer with a name the server should not use fires nothing; its order
// still ends once, when the session does.
TEST_F(OrderTest, AnUnknownActionNameFiresNothing) {
  ConnectAndWait();
  std::atomic<int> answered{0};
  market_.server().Handle("/kv2/place-order.php", [&](const testing_support::LoopbackRequest&,
                                                     testing_support::LoopbackConnection& conn) {
    testing_support::OrderAnswer a;
    a.action = answered == 0 ? "Place-Order" : "place-orders";
    a.orderNo = 1001;
    a.extOrderId = 77;
    conn.Write(testing_support::OrderAnswerText(a));
    ++answered;
  });
  ASSERT_EQ(Place("M1", "SBER"), S_OK);
  ASSERT_EQ(Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, 78), S_OK);
  ASSERT_TRUE(Eventually([&] { return answered == 2; }));
  ASSERT_EQ(server_->disconnect(), S_OK);
  std::vector<Event> events = OrderEvents();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> ended = {events[0].name + " " + events[0].args[0], events[1].name + " " + events[1].args[0]};
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"OrderFailed 77", "OrderFailed 78"}));
  EXPECT_EQ(events[2], (Event{"Disconnected", {"Disconnected by user"}}));
}

// The server's description of a refused order, asked from the data
// server by number; an order it has none for ends in an error answer,
// which disconnects as every library error does.
TEST_F(OrderTest, DescriptionOfARefusedOrder) {
  const std::string rejected = "\xCE\xF2\xEA\xEB\xEE\xED\xE5\xED\xEE";  // "Отклонено" in CP1251
  market_.orders().SetOrderError({555001, 0, rejected});
  ConnectAndWait();
  ASSERT_EQ(Describe(" 555001"), S_OK);
  ASSERT_TRUE(WaitOrderEvents(1));
  EXPECT_EQ(OrderEvents(), (std::vector<Event>{{"OrderErrorDescription", {"555001", rejected}}}));
  EXPECT_EQ(sink_.Calls().back().args[1].text, OLESTR("Отклонено"));

  // Not checked: letters ask for order 0.
  ASSERT_EQ(Describe("abc"), S_OK);
  ASSERT_TRUE(WaitOrderEvents(2));
  EXPECT_EQ(OrderEvents()[1].name, "Disconnected");
  std::vector<std::string> asked;
  for (const auto& r : market_.server().Requests())
    if (r.path == "/kv2/get-order-error.php") asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/kv2/get-order-error.php?orderno=555001&cookie-1",
                                             "/kv2/get-order-error.php?orderno=0&cookie-1"}));
}

// A connect while orders wait ends the old session without an event of
// its own; its orders still end once each.
TEST_F(OrderTest, ANewConnectFailsTheOrdersOfTheOldSession) {
  ConnectAndWait();
  OrderService::Fault stall;
  stall.kind = OrderService::Fault::Kind::kStall;
  market_.orders().SetFault(stall);
  ASSERT_EQ(Place("M1", "SBER"), S_OK);
  ASSERT_EQ(Cancel("M1", "SBER", "8"), S_OK);
  ASSERT_TRUE(Eventually([&] { return OrderRequests().size() == 2; }));
  market_.orders().SetFault({});
  ConnectAndWait();
  std::vector<Event> events = OrderEvents();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> ended = {events[0].name + " " + events[0].args[0], events[1].name + " " + events[1].args[0]};
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"OrderCancelFailed 8", "OrderFailed 77"}));
  // The new session takes orders.
  ASSERT_EQ(Place("M1", "SBER", KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 10, 3, 9, 79), S_OK);
  ASSERT_TRUE(WaitOrderEvents(3));
  EXPECT_EQ(OrderEvents()[2], (Event{"OrderSucceeded", {"79", "1002"}}));
}

}  // namespace
