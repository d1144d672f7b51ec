// One-shot order requests against the loopback order server, over plain
// HTTP and TLS: the request each operation sends, the result it hears, and
// exactly one result for every way an exchange can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "testing/market/order_records.h"
#include "testing/market/trading_server.h"
#include "testing/support/action_results.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using testing_support::ActionReport;
using testing_support::ActionResultRecorder;
using testing_support::OrderService;
namespace cp1251 = testing_support::cp1251;

namespace {

using Servers = std::vector<std::pair<std::string, std::string>>;

// A port nobody listens on: one the OS gave, closed again.
uint16_t ClosedPort() {
  // The port is read while the server still exists. The server is destroyed at return, which
  // closes the port.
  testing_support::LoopbackServer gone;
  return gone.plain_port();
}

// SetUp only starts the library. Each LogOn builds a fresh instance, so a test can log on again
// with a different sslOrders setting.
class OrderRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tessel::Startup(&log, 2, "Test/1")); }
  void TearDown() override {
    instance.reset();
    tessel::Shutdown();
  }

  // Logs on with these server entries; sslOrders is the library setting.
  void LogOn(const Servers& servers, bool sslOrders, bool tlsLogon = true) {
    TesselConfig cfg{};
    cfg.maxWorkerThreads = 3;
    cfg.sslOrders = sslOrders ? 1 : 0;
    // Resetting destroys any earlier instance first; ServerChoice relies on this after each
    // Disconnect.
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
    testing_support::LogonScript script = testing_support::LogonScript::Accepted("c");
    script.servers = servers;
    market.AddAccount({"u", "p", script});
    // tlsLogon picks both the market port and the TLS flag, so the two always match.
    ASSERT_TRUE(instance->Connect("127.0.0.1", tlsLogon ? market.tls_port() : market.plain_port(), "u", "p", 10000,
                                  tlsLogon, &logon));
    ASSERT_TRUE(instance->IsConnected());
  }
  // The order server over TLS ("OMS_SSL" with TLS orders on) or plain.
  void LogOnToOrders(bool tls) {
    if (tls)
      LogOn({{"OMS_SSL", market.TlsUrl()}, {"OMS", market.PlainUrl()}}, true);
    else
      LogOn({{"OMS", market.PlainUrl()}}, false);
  }

  // Every order request of the session has ended and been deleted: from
  // here on no further report can come.
  bool Settled() {
    return testing_support::Eventually([&] {
      JConnectionManager* m = instance->connectionManager();
      return m && m->RegisteredCount() == 0 && m->PendingDeletionCount() == 0;
    });
  }

  // The next report, once there are n.
  ActionReport Report(size_t n) {
    // Uses EXPECT rather than ASSERT, so a timeout returns a default ActionReport. The caller's
    // comparison then fails with a readable message instead of an out-of-range read.
    EXPECT_TRUE(results.WaitFor(n));
    auto reports = results.reports();
    return reports.size() >= n ? reports[n - 1] : ActionReport{};
  }

  // The target of the last request the market received ("/kv2/..?..&c").
  std::string LastTarget() {
    // An empty string when the market has received nothing, so the comparison fails rather than
    // calling back() on an empty list.
    auto requests = market.server().Requests();
    return requests.empty() ? std::string() : requests.back().target;
  }

  testing_support::RecordingLogger log;
  testing_support::TradingServer market;
  testing_support::LogonRecorder logon;
  std::unique_ptr<JInstance> instance;
  ActionResultRecorder results;
};

class OrderRequestsOverTransport : public OrderRequestsTest, public ::testing::WithParamInterface<bool> {};

// Errors print only code, message, ext id and tag. Results also print the action, order number and
// portfolio/exchange/security. A move carries no exchange or security, hence "P1//".
std::string Describe(const ActionReport& r) {
  if (r.error)
    return "error " + std::to_string(r.code) + " '" + r.message + "' ext " + std::to_string(r.extOrderId) + " tag " +
           std::to_string(r.tag);
  return "result '" + r.action + "' no " + std::to_string(r.orderNo) + " '" + r.message + "' ext " +
         std::to_string(r.extOrderId) + " tag " + std::to_string(r.tag) + " " + r.portfolio + "/" + r.exchange + "/" +
         r.security;
}

// Passed where a price or amount is unset. The expected targets show a NaN stop price, and a NaN
// limit price, sent as 0.000000.
const f64 kNaN = std::numeric_limits<f64>::quiet_NaN();

}  // namespace

// Per the expected targets: action 1 is BUY and 2 is SELL, type 2 is LIMIT and 3 is STOP, validity
// 1 is DAY and 2 is GTC, and condition 1 is FALL. The cond_ parameters appear only when a
// condition is set. The market numbers orders from 1001 in placement order. Move and cancel
// results carry the ext id of the order they target (1001 gives 7, 1002 gives 8).
TEST_P(OrderRequestsOverTransport, EveryOperationSendsItsRequestAndHearsItsAnswer) {
  const bool tls = GetParam();
  LogOnToOrders(tls);
  struct Case {
    const char* what;
    std::function<bool()> send;
    std::string target;
    std::string result;
  } cases[] = {
      {"limit order",
       [&] {
         return instance->PlaceOrder("P1", "EX", "SEC", 1, 2, 1, 0, 101.5, kNaN, 10, "", "", 0, 1, 0, 7, 70, true,
                                     &results);
       },
       "/kv2/place-order.php?portfolio=P1&exchange=EX&security=SEC&action=BUY&type=LIMIT&validity=DAY"
       "&price=101.500000&stop_price=0.000000&amount=10&fok=0&mmorder=0&ext_order_id=7&c",
       "result 'place-order' no 1001 '' ext 7 tag 70 P1/EX/SEC"},
      {"conditional order",
       [&] {
         return instance->PlaceOrder("P1", "EX", "SEC", 2, 3, 2, 1, 0, 99, 1, "EX", "IDX", 1500.25, 2, 1, 8, 80, true,
                                     &results);
       },
       "/kv2/place-order.php?portfolio=P1&exchange=EX&security=SEC&action=SELL&type=STOP&validity=GTC"
       "&price=0.000000&stop_price=99.000000&amount=1&cond=FALL&cond_exchange=EX&cond_security=IDX"
       "&cond_price=1500.250000&fok=1&mmorder=1&ext_order_id=8&c",
       "result 'place-order' no 1002 '' ext 8 tag 80 P1/EX/SEC"},
      {"take-stop order",
       [&] {
         return instance->PlaceTakestopOrder("P1", "EX", "SEC", 2, 2, 110, kNaN, 95, 3, 0, 9, 90, true, &results);
       },
       "/kv2/place-takestop-order.php?portfolio=P1&exchange=EX&security=SEC&action=SELL&validity=GTC"
       "&stop_price=95.000000&price_take=110.000000&price_limit=0.000000&amount=3&mmorder=0&mark_order_id=9&c",
       "result 'place-takestop-order' no 1003 '' ext 9 tag 90 P1/EX/SEC"},
      {"iceberg order: its id is not sent but comes back",
       [&] { return instance->PlaceIcebergOrder("P1", "EX", "SEC", 1, 1, 10.5, 100, 10, 0, 10, 100, true, &results); },
       "/kv2/place-iceberg.php?portfolio=P1&exchange=EX&security=SEC&action=BUY&validity=DAY&price=10.500000"
       "&amount=100&amount_step=10&mmorder=0&c",
       "result 'place-iceberg' no 1004 '' ext 10 tag 100 P1/EX/SEC"},
      {"expiry order", [&] { return instance->PlaceExpiryOrder("P1", "EX", "SEC", 4, 0, 11, 110, true, &results); },
       "/kv2/place-expiry-order.php?portfolio=P1&exchange=EX&security=SEC&amount=4&mmorder=0&c",
       "result 'place-expiry-order' no 1005 '' ext 11 tag 110 P1/EX/SEC"},
      {"forced move", [&] { return instance->MoveOrder("P1", 1001, 102.25, 1, 0, 120, true, &results); },
       "/kv2/move-order.php?portfolio=P1&orderno=1001&price=102.250000&forced=1&mmorder=0&c",
       "result 'move-order' no 1001 '' ext 7 tag 120 P1//"},
      {"cancel", [&] { return instance->CancelOrder("P1", "EX", "SEC", 0, 1002, 130, true, &results); },
       "/kv2/cancel-order.php?portfolio=P1&exchange=EX&security=SEC&orderno=1002&ordertype=BASIC&c",
       "result 'cancel-order' no 1002 '" + cp1251::kWillBeCancelled + "' ext 8 tag 130 P1/EX/SEC"},
      {"iceberg cancel", [&] { return instance->CancelOrder("P1", "EX", "SEC", 5, 1004, 140, true, &results); },
       "/kv2/cancel-iceberg.php?portfolio=P1&orderno=1004&c",
       "result 'cancel-iceberg' no 1004 '" + cp1251::kWillBeCancelled + "' ext 0 tag 140 P1/EX/SEC"},
      {"blocking connect", [&] { return instance->MoveOrder("P1", 1003, 1, 0, 0, 150, false, &results); },
       "/kv2/move-order.php?portfolio=P1&orderno=1003&price=1.000000&forced=0&mmorder=0&c",
       "result 'move-order' no 1003 '' ext 9 tag 150 P1//"},
  };
  // Counts the reports expected so far; each case waits for report ++n, so the cases depend on
  // running in this order.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send());
    EXPECT_EQ(Describe(Report(++n)), c.result);
    EXPECT_EQ(LastTarget(), c.target);
  }
  // Once every request has ended and been deleted, the count must equal the number of cases,
  // proving no operation reported twice.
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), n);
  // Each order went as one HTTP/1.0 GET of its own, over the transport the
  // logon chose, with no keep-alive.
  const auto requests = market.server().Requests();
  const uint16_t port = tls ? market.tls_port() : market.plain_port();
  // Only the last n requests are the ones these orders sent; any earlier ones are skipped.
  for (size_t i = requests.size() - n; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.tls, tls);
    // The whole raw request is fixed: a GET of the target over HTTP/1.0, a User-Agent starting
    // with the "Test/1" name given to Startup, a Host with the port of the chosen transport, and
    // no other header.
    EXPECT_EQ(r.raw, "GET " + r.target +
                         " HTTP/1.0\r\nUser-Agent: Test/1/tessel/2.1.0/1900/windows\r\nHost: 127.0.0.1:" +
                         std::to_string(port) + "\r\n\r\n");
  }
}

TEST_P(OrderRequestsOverTransport, RefusalIsAResultAndABadStatusAnError) {
  LogOnToOrders(GetParam());
  // Two refusals are queued and used in order by the next two orders. The second is sent in UTF-8,
  // yet both results carry the same CP1251 text.
  market.orders().RefuseNext(cp1251::kNoFunds);
  // "Недостаточно средств" sent in UTF-8: converted to CP1251.
  market.orders().RefuseNext(
      "\xD0\x9D\xD0\xB5\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD1\x82\xD0\xBE\xD1\x87\xD0\xBD\xD0\xBE "
      "\xD1\x81\xD1\x80\xD0\xB5\xD0\xB4\xD1\x81\xD1\x82\xD0\xB2",
      "utf-8");
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 21, 1, true, &results));
  EXPECT_EQ(Describe(Report(1)), "result 'place-order' no 0 '" + cp1251::kNoFunds + "' ext 21 tag 1 P/E/S");
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 22, 2, true, &results));
  EXPECT_EQ(Describe(Report(2)), "result 'place-order' no 0 '" + cp1251::kNoFunds + "' ext 22 tag 2 P/E/S");
  // An order the server does not know.
  ASSERT_TRUE(instance->CancelOrder("P", "E", "S", 0, 555, 3, true, &results));
  // A refusal, and a cancel of an unknown order, are results with a server message. They are not
  // errors.
  EXPECT_EQ(Describe(Report(3)), "result 'cancel-order' no 555 '" + cp1251::kOrderNotFound + "' ext 0 tag 3 P/E/S");

  // A status fault with no status or reason given reaches the listener as the error 'Not Found'.
  // This is the only case in this test that is an error rather than a result.
  OrderService::Fault notFound;
  notFound.kind = OrderService::Fault::Kind::kStatus;
  market.orders().SetFault(notFound);
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 23, 4, true, &results));
  EXPECT_EQ(Describe(Report(4)), "error -1001 'Not Found' ext 23 tag 4");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), 4u);
}

TEST_P(OrderRequestsOverTransport, EveryFailureEndsInExactlyOneResult) {
  const bool tls = GetParam();
  LogOnToOrders(tls);
  using Kind = OrderService::Fault::Kind;
  const std::string where = " (127.0.0.1:" + std::to_string(tls ? market.tls_port() : market.plain_port()) + ")";
  struct Case {
    Kind fault;
    std::vector<std::string> texts;  // the result's message is one of these
    // In every case the server took the order, yet the client hears a non-error result with an
    // empty action. The message may be any text in the case's list.
    bool executed;                   // the server took the order
  } cases[] = {
      {Kind::kCloseBeforeAnswer,
       {"Connection closed by server" + where, "Connection unexpected closed by server" + where},
       true},
      {Kind::kReset,
       {platform::SocketErrorText(platform::kSockConnReset) + where, "Connection unexpected closed by server" + where},
       true},
      {Kind::kResetMidAnswer,
       {platform::SocketErrorText(platform::kSockConnReset) + where, "Connection unexpected closed by server" + where},
       true},
      {Kind::kStall, {platform::SocketErrorText(platform::kSockTimedOut) + where}, true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    OrderService::Fault fault;
    fault.kind = c.fault;
    market.orders().SetFault(fault);
    // Only the stalled answer waits for the limit; the others keep a long
    // one, so a slow machine does not turn a close into a time-out.
    instance->SetAnswerTimeoutMs(c.fault == Kind::kStall ? 300 : 30000);
    // Counted before each order, so the live-order check afterwards confirms the server executed
    // this one despite the failed answer.
    const size_t live = market.orders().LiveOrders().size();
    ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 31, 5, true, &results));
    const ActionReport r = Report(++n);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.action, "");
    EXPECT_EQ(r.extOrderId, 31u);
    EXPECT_EQ(r.tag, 5u);
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), r.message), c.texts.end()) << r.message;
    // Settling before counting makes sure the failure produced one report, not one per way the
    // connection ended.
    ASSERT_TRUE(Settled());
    EXPECT_EQ(results.count(), n);
    EXPECT_EQ(market.orders().LiveOrders().size(), live + (c.executed ? 1 : 0));
  }
  // Garbage for an answer: a bad answer, as an error.
  OrderService::Fault garbage;
  garbage.kind = Kind::kGarbage;
  market.orders().SetFault(garbage);
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 32, 6, true, &results));
  // Garbage in place of an answer is an error, 'Bad http response'. The transport failures above
  // were results.
  EXPECT_EQ(Describe(Report(++n)), "error -1001 'Bad http response' ext 32 tag 6");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), n);
  // An answer one byte at a time is still one answer.
  OrderService::Fault slow;
  slow.kind = Kind::kSlowAnswer;
  market.orders().SetFault(slow);
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 33, 7, true, &results));
  // A byte-at-a-time answer still yields a normal 'place-order' result.
  EXPECT_EQ(Report(++n).action, "place-order");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), n);
}

// The bool parameter is the TLS switch. The names give the suffixes Plain and Tls in test output.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, OrderRequestsOverTransport, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// The order server is a port nobody listens on. The result is a non-error report with an empty
// action, and it echoes the requested order number (77, 78) with the socket error text and
// address.
TEST_F(OrderRequestsTest, RefusedConnection) {
  const uint16_t closed = ClosedPort();
  LogOn({{"OMS", "http://127.0.0.1:" + std::to_string(closed) + "/"}}, false);
  const std::string text =
      platform::SocketErrorText(platform::kSockConnRefused) + " (127.0.0.1:" + std::to_string(closed) + ")";
  // Asynchronous: true now, the failure later.
  EXPECT_TRUE(instance->CancelOrder("P", "E", "S", 0, 77, 1, true, &results));
  EXPECT_EQ(Describe(Report(1)), "result '' no 77 '" + text + "' ext 0 tag 1 P/E/S");
  // Blocking: false, and the same single result.
  EXPECT_FALSE(instance->MoveOrder("P", 78, 1, 0, 0, 2, false, &results));
  EXPECT_EQ(Describe(Report(2)), "result '' no 78 '" + text + "' ext 0 tag 2 P//");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), 2u);
}

TEST_F(OrderRequestsTest, TlsHandshakeFailureIsReportedOnce) {
  // TLS orders to a server that does not speak TLS.
  LogOn({{"OMS_SSL", market.PlainUrl()}}, true);
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 41, 1, true, &results));
  const ActionReport r = Report(1);
  EXPECT_EQ(r.action, "");
  EXPECT_EQ(r.extOrderId, 41u);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(results.count(), 1u);
}

TEST_F(OrderRequestsTest, ServerChoice) {
  // TLS orders on, but no "OMS_SSL" server: plain to "OMS", for the rest of
  // the session.
  LogOn({{"OMS", market.PlainUrl()}}, true);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(instance->MoveOrder("P", 1, 1, 0, 0, 0, true, &results));
    Report(i);
    EXPECT_FALSE(market.server().Requests().back().tls);
  }
  instance->Disconnect();
  // TLS orders off: "OMS_SSL" is not used.
  LogOn({{"OMS_SSL", market.TlsUrl()}, {"OMS", market.PlainUrl()}}, false);
  ASSERT_TRUE(instance->MoveOrder("P", 1, 1, 0, 0, 0, true, &results));
  Report(3);
  EXPECT_FALSE(market.server().Requests().back().tls);
  instance->Disconnect();
  // No order server at all: the logon server, plain even with TLS orders on.
  LogOn({}, true, false);
  ASSERT_TRUE(instance->MoveOrder("P", 1, 1, 0, 0, 0, true, &results));
  Report(4);
  EXPECT_EQ(market.server().Requests().back().path, "/kv2/move-order.php");
  EXPECT_FALSE(market.server().Requests().back().tls);
}

TEST_F(OrderRequestsTest, NothingIsSentWithoutSessionOrWithCodesOutOfRange) {
  // A default config and no Connect. Calls with a listener report -1002 at once; the two with a
  // null listener report nothing, hence two reports in all. The move reports ext 0, since it
  // carries no ext id.
  TesselConfig cfg{};
  instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
  EXPECT_FALSE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, 0, 1, "", "", 0, 1, 0, 51, 9, true, &results));
  EXPECT_FALSE(instance->MoveOrder("P", 1, 1, 0, 0, 10, true, &results));
  EXPECT_FALSE(instance->CancelOrder("P", "E", "S", 0, 1, 11, true, nullptr));
  EXPECT_FALSE(instance->PlaceExpiryOrder("P", "E", "S", 1, 0, 52, 12, true, nullptr));
  ASSERT_EQ(results.count(), 2u);
  EXPECT_EQ(Describe(results.reports()[0]), "error -1002 'Not authorized..' ext 51 tag 9");
  EXPECT_EQ(Describe(results.reports()[1]), "error -1002 'Not authorized..' ext 0 tag 10");
  // No connection was ever accepted, so none of these calls reached the network.
  EXPECT_EQ(market.server().AcceptedCount(), 0u);

  // After logon, each out-of-range code or missing required value makes the call return false with
  // no report and no request. The report count stays at the earlier two, and the request count is
  // unchanged.
  LogOnToOrders(false);
  const size_t before = market.server().RequestCount();
  struct Case {
    const char* what;
    std::function<bool()> send;
  } cases[] = {
      {"action 9",
       [&] { return instance->PlaceOrder("P", "E", "S", 9, 1, 1, 0, 0, 0, 1, "", "", 0, 1, 0, 1, 1, true, &results); }},
      {"action -1",
       [&] {
         return instance->PlaceOrder("P", "E", "S", -1, 1, 1, 0, 0, 0, 1, "", "", 0, 1, 0, 1, 1, true, &results);
       }},
      {"type 11",
       [&] {
         return instance->PlaceOrder("P", "E", "S", 1, 11, 1, 0, 0, 0, 1, "", "", 0, 1, 0, 1, 1, true, &results);
       }},
      {"validity 3",
       [&] { return instance->PlaceOrder("P", "E", "S", 1, 1, 3, 0, 0, 0, 1, "", "", 0, 1, 0, 1, 1, true, &results); }},
      {"condition 3",
       [&] { return instance->PlaceOrder("P", "E", "S", 1, 1, 1, 3, 0, 0, 1, "", "", 0, 1, 0, 1, 1, true, &results); }},
      {"cancel type 6", [&] { return instance->CancelOrder("P", "E", "S", 6, 1, 1, true, &results); }},
      {"take-stop without take price",
       [&] { return instance->PlaceTakestopOrder("P", "E", "S", 1, 1, 0, 1, 1, 1, 0, 1, 1, true, &results); }},
      {"iceberg without step",
       [&] { return instance->PlaceIcebergOrder("P", "E", "S", 1, 1, 1, 1, 0, 0, 1, 1, true, &results); }},
      {"expiry without amount",
       [&] { return instance->PlaceExpiryOrder("P", "E", "S", kNaN, 0, 1, 1, true, &results); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.send());
  }
  EXPECT_EQ(results.count(), 2u);
  EXPECT_EQ(market.server().RequestCount(), before);
}

// Disconnecting with an order still unanswered must deliver its one result before Disconnect
// returns. The count is read right after, with no wait.
TEST_F(OrderRequestsTest, DisconnectWithAnOrderInFlight) {
  LogOnToOrders(false);
  OrderService::Fault stall;
  stall.kind = OrderService::Fault::Kind::kStall;
  market.orders().SetFault(stall);
  const size_t before = market.server().RequestCount();
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S", 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 61, 3, true, &results));
  // Waits until the server has the request, so the order is in flight when Disconnect runs.
  ASSERT_TRUE(market.server().WaitForRequests(before + 1));
  EXPECT_EQ(results.count(), 0u);
  instance->Disconnect();
  ASSERT_EQ(results.count(), 1u);
  EXPECT_EQ(Describe(results.reports()[0]), "result '' no 0 'Order request closed before its answer (127.0.0.1:" +
                                                std::to_string(market.plain_port()) + ")' ext 61 tag 3 P/E/S");
}

TEST_F(OrderRequestsTest, HookHearsWhatTheServerExecuted) {
  std::mutex mu;
  std::vector<std::string> heard;
  // The hook records kind, order number, ext id and the decoded "security" parameter of each
  // operation the server executed. The lambda captures by reference and locks mu, since it is
  // called from the server's side.
  market.orders().SetHook([&](const OrderService::OrderEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    heard.push_back(std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.orderNo) + " " +
                    std::to_string(e.extOrderId) + " " + (e.params.count("security") ? e.params.at("security") : ""));
  });
  LogOnToOrders(false);
  ASSERT_TRUE(instance->PlaceOrder("P", "E", "S 1", 1, 2, 1, 0, 5, kNaN, 1, "", "", 0, 1, 0, 71, 0, true, &results));
  Report(1);
  ASSERT_TRUE(instance->MoveOrder("P", 1001, 6, 0, 0, 0, true, &results));
  Report(2);
  market.orders().RefuseNext(cp1251::kNoFunds);
  ASSERT_TRUE(instance->CancelOrder("P", "E", "S 1", 0, 1001, 0, true, &results));
  Report(3);
  ASSERT_TRUE(instance->CancelOrder("P", "E", "S 1", 0, 1001, 0, true, &results));
  Report(4);
  std::lock_guard<std::mutex> lock(mu);
  // Four requests but three events: the first cancel is refused by RefuseNext and never executes.
  // The move has no security parameter, and "S 1" arrives decoded with its space.
  EXPECT_EQ(heard, (std::vector<std::string>{"0 1001 71 S 1", "1 1001 71 ", "2 1001 71 S 1"}));
}

TEST_F(OrderRequestsTest, NamesArriveAsTheCallerGaveThem) {
  // Bytes that would break the request are escaped; CP1251 letters go raw.
  const std::string cyrillic = "\xD1\xC1\xC5\xD0";
  std::mutex mu;
  std::vector<std::string> heard;
  market.orders().SetHook([&](const OrderService::OrderEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    heard.push_back(e.params.at("portfolio") + "|" + e.params.at("security"));
  });
  LogOnToOrders(false);
  // The portfolio "A&B C" is sent as A%26B%20C, while the CP1251 security bytes go unescaped. Both
  // the hook and the result see the names exactly as passed.
  ASSERT_TRUE(
      instance->PlaceOrder("A&B C", "E", cyrillic, 1, 1, 1, 0, 0, kNaN, 1, "", "", 0, 1, 0, 81, 1, true, &results));
  EXPECT_EQ(Describe(Report(1)), "result 'place-order' no 1001 '' ext 81 tag 1 A&B C/E/" + cyrillic);
  const std::string head = "/kv2/place-order.php?portfolio=A%26B%20C&exchange=E&security=" + cyrillic + "&";
  // Compares only the leading part of the target, up to the '&' after the security; the rest
  // follows the fixed layout tested above.
  EXPECT_EQ(LastTarget().substr(0, head.size()), head);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard, std::vector<std::string>{"A&B C|" + cyrillic});
}
