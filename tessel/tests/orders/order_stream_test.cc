// The order-entry stream end to end: a session logged on to the loopback
// trading server, whose order server keeps the connection (plain, or TLS
// through "OMS_SSL"), with misbehaviour on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_order_stream.h"
#include "testing/market/trading_server.h"
#include "testing/market/trading_server_order_stream.h"
#include "testing/support/action_results.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/thread_settle.h"
#include "testing/support/waiter.h"

namespace {

using tessel::i64;
using tessel::JInstance;
using tessel::JOrdersStreamingRequestFactory;
using tessel::JStreamingOrdersRequest;
using tessel::u32;
using testing_support::ActionReport;
using testing_support::ActionResultRecorder;
using testing_support::Eventually;
using Act = testing_support::OrderStreamService::Act;

constexpr const char* kClosedBeforeAnswer = "Connection closed before answer (127.0.0.1:";
constexpr const char* kNoAnswer = "No answer from order server (127.0.0.1:";
constexpr const char* kDisconnectedBeforeAnswer = "Session disconnected before answer";
constexpr const char* kNotSent = "Order not sent: session disconnected";
constexpr const char* kGateLine = "waits for the first answer";

// An order's result as the listener heard it.
std::vector<ActionReport> OrderResults(ActionResultRecorder& recorder) {
  std::vector<ActionReport> out;
  for (const ActionReport& r : recorder.reports())
    if (!r.error) out.push_back(r);
  return out;
}

bool WaitForResults(ActionResultRecorder& recorder, size_t n) {
  return Eventually([&] { return OrderResults(recorder).size() >= n; });
}

// A place order's key in the results: its external id.
std::map<tessel::u64, int> CountByExtId(const std::vector<ActionReport>& results) {
  std::map<tessel::u64, int> count;
  for (const ActionReport& r : results) ++count[r.extOrderId];
  return count;
}

// One market with its order server, and one session on it.
struct Rig {
  explicit Rig(bool tls, u32 answerLimitMs = 10000) {
    testing_support::LogonScript script = testing_support::LogonScript::Accepted("cookie-1");
    script.version = "1.0";
    script.servers = {{"OMS", market.PlainUrl()}, {"OMS_SSL", market.TlsUrl()}};
    market.AddAccount({"u", "p", script});
    tessel::TesselConfig config{};
    config.maxWorkerThreads = 3;
    config.sslOrders = tls ? 1 : 0;
    instance.reset(static_cast<JInstance*>(tessel::CreateInstance(&config)));
    instance->orderStreaming().SetAnswerLimitMsForTest(answerLimitMs);
    instance->SetOrderStreamingListener(&results);
  }
  ~Rig() { instance.reset(); }

  void LogOn() { ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon)); }

  bool Place(u32 ext) {
    return instance->StreamOrder([&](JStreamingOrdersRequest& s) {
      return s.PlaceOrder("P1", "EQ", "SBER", 1, 2, 1, 0, 10.5, NAN, 3, "", "", 0, 1, 0, ext);
    });
  }
  bool Move(i64 orderNo) {
    return instance->StreamOrder([&](JStreamingOrdersRequest& s) { return s.MoveOrder("P1", orderNo, 11.25, 0); });
  }
  bool Cancel(i64 orderNo) {
    return instance->StreamOrder(
        [&](JStreamingOrdersRequest& s) { return s.CancelOrder("P1", "EQ", "SBER", 0, orderNo); });
  }

  testing_support::TradingServer market;
  testing_support::OrderStreamService& orders = market.orderStream();
  testing_support::LogonRecorder logon;
  ActionResultRecorder results;
  std::unique_ptr<JInstance> instance;
};

class OrderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tessel::Startup(&log, tessel::LogLevel_Verbose, "Test/1")); }
  void TearDown() override {
    rig.reset();
    tessel::Shutdown();
  }
  Rig& LogOn(bool tls, u32 answerLimitMs = 10000) {
    rig = std::make_unique<Rig>(tls, answerLimitMs);
    rig->LogOn();
    return *rig;
  }
  testing_support::RecordingLogger log;
  std::unique_ptr<Rig> rig;
};

class OrderStreamOverTransport : public OrderStreamTest, public ::testing::WithParamInterface<bool> {};

// Place, move and cancel go as GETs on one kept-alive connection, and each
// answer reaches the listener in order, carrying what the server said.
TEST_P(OrderStreamOverTransport, AnswersComeBackInOrderOnOneConnection) {
  const bool tls = GetParam();
  Rig& r = LogOn(tls);
  ASSERT_TRUE(r.Place(7));
  ASSERT_TRUE(r.Move(1001));
  ASSERT_TRUE(r.Cancel(1001));
  ASSERT_TRUE(r.Place(8));
  ASSERT_TRUE(WaitForResults(r.results, 4));

  struct Expected {
    const char* action;
    i64 orderNo;
    tessel::u64 ext;
    std::string message;
  };
  const Expected expected[] = {{"place-order", 1001, 7, ""},
                               {"move-order", 1001, 7, ""},
                               {"cancel-order", 1001, 7, testing_support::cp1251::kWillBeCancelled},
                               {"place-order", 1002, 8, ""}};
  auto results = r.results.reports();
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].error);
    EXPECT_EQ(results[i].action, expected[i].action);
    EXPECT_EQ(results[i].orderNo, expected[i].orderNo);
    EXPECT_EQ(results[i].extOrderId, expected[i].ext);
    EXPECT_EQ(results[i].message, expected[i].message);
    EXPECT_EQ(results[i].portfolio, "");
    EXPECT_EQ(results[i].tag, 0u);
  }

  auto requests = r.orders.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string host = "127.0.0.1:" + std::to_string(tls ? r.market.tls_port() : r.market.plain_port());
  EXPECT_EQ(requests[0].raw,
            "GET /kv2/place-order.php?portfolio=P1&exchange=EQ&security=SBER&action=BUY&type=LIMIT&validity=DAY"
            "&price=10.500000&stop_price=0.000000&amount=3&fok=0&mmorder=0&ext_order_id=7&cookie-1 HTTP/1.0\r\n"
            "User-Agent: " +
                tessel::UserAgent() + "\r\nHost: " + host + "\r\nConnection: Keep-Alive\r\n\r\n");
  // A move over the stream never forces.
  EXPECT_EQ(requests[1].target,
            "/kv2/move-order.php?portfolio=P1&orderno=1001&price=11.250000&forced=0&mmorder=0&cookie-1");
  EXPECT_EQ(requests[2].target,
            "/kv2/cancel-order.php?portfolio=P1&exchange=EQ&security=SBER&orderno=1001&ordertype=BASIC&cookie-1");
  for (const auto& request : requests) {
    EXPECT_EQ(request.tls, tls);
    EXPECT_EQ(request.connection_id, requests[0].connection_id);
  }
  EXPECT_EQ(r.orders.ConnectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, OrderStreamOverTransport, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// The instance's order calls go to the stream while an order-streaming
// listener is set (whatever listener they give), and one request per order
// once it is cleared; an order whose url cannot be built is refused at the
// call and sends nothing.
TEST_F(OrderStreamTest, OrderCallsTakeTheStreamWhileAStreamingListenerIsSet) {
  Rig& r = LogOn(false);
  ActionResultRecorder own;
  ASSERT_TRUE(r.instance->PlaceOrder("P1", "EQ", "SBER", 1, 2, 1, 0, 10.5, NAN, 3, "", "", 0, 1, 0, 7, 70, true, &own));
  ASSERT_TRUE(r.instance->MoveOrder("P1", 1001, 11.25, 1, 0, 71, true, &own));
  ASSERT_TRUE(WaitForResults(r.results, 2));
  EXPECT_FALSE(r.instance->CancelOrder("P1", "EQ", "SBER", 9, 1001, 72, true, &own));
  EXPECT_FALSE(
      r.instance->PlaceOrder("P1", "EQ", "SBER", 6, 2, 1, 0, 10.5, NAN, 3, "", "", 0, 1, 0, 8, 73, true, &own));

  EXPECT_FALSE(r.instance->SetOrderStreamingListener(nullptr));
  ASSERT_TRUE(r.instance->CancelOrder("P1", "EQ", "SBER", 0, 1001, 74, true, &own));
  ASSERT_TRUE(own.WaitFor(1));
  r.instance->Disconnect();

  auto streamed = r.results.reports();
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(streamed[0].action, "place-order");
  EXPECT_EQ(streamed[1].action, "move-order");
  EXPECT_EQ(streamed[1].tag, 0u);
  auto kept = r.orders.Requests();
  ASSERT_EQ(kept.size(), 2u);
  // A move over the stream never forces.
  EXPECT_NE(kept[1].target.find("&forced=0&"), std::string::npos) << kept[1].target;

  auto oneShot = own.reports();
  ASSERT_EQ(oneShot.size(), 1u);
  EXPECT_EQ(oneShot[0].action, "cancel-order");
  EXPECT_EQ(oneShot[0].tag, 74u);
  size_t cancels = 0;
  for (const auto& request : r.market.server().Requests()) {
    if (request.path != "/kv2/cancel-order.php") continue;
    ++cancels;
    EXPECT_FALSE(request.HasHeader("Connection"));
  }
  EXPECT_EQ(cancels, 1u);
}

// On a new connection the second order waits for the first answer; from
// then on orders go without waiting for theirs.
TEST_F(OrderStreamTest, SecondOrderWaitsForTheFirstAnswerThenOrdersArePipelined) {
  Rig& r = LogOn(false);
  r.orders.SetScript({Act::kDefer, Act::kDefer, Act::kDefer});
  ASSERT_TRUE(r.Place(1));
  ASSERT_TRUE(r.Place(2));
  ASSERT_TRUE(r.Place(3));
  ASSERT_TRUE(r.orders.WaitForRequests(1));
  ASSERT_TRUE(log.WaitFor(kGateLine));
  EXPECT_EQ(r.orders.Requests().size(), 1u);

  ASSERT_TRUE(r.orders.AnswerDeferred());
  // The third goes while the second is still unanswered.
  ASSERT_TRUE(r.orders.WaitForRequests(3));
  ASSERT_TRUE(r.orders.AnswerDeferred());
  ASSERT_TRUE(WaitForResults(r.results, 3));

  const std::vector<std::string> events = {"request 1", "answer 1", "request 2", "request 3", "answer 2", "answer 3"};
  EXPECT_EQ(r.orders.Events(), events);
  auto results = OrderResults(r.results);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].extOrderId, i + 1);
}

// A connection carries max - 1 orders (max from its first answer); the
// stream waits for their answers, closes it and goes on over a new one.
TEST_F(OrderStreamTest, KeepAliveLimitMovesTheNextOrderToANewConnection) {
  Rig& r = LogOn(false);
  r.orders.SetKeepAliveMax(3);
  for (u32 ext = 1; ext <= 5; ++ext) ASSERT_TRUE(r.Place(ext));
  ASSERT_TRUE(WaitForResults(r.results, 5));

  auto results = r.results.reports();
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(results[i].error);
    EXPECT_EQ(results[i].extOrderId, i + 1);
    EXPECT_EQ(results[i].message, "");
  }
  auto requests = r.orders.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_NE(requests[1].connection_id, requests[2].connection_id);
  EXPECT_EQ(requests[2].connection_id, requests[3].connection_id);
  EXPECT_NE(requests[3].connection_id, requests[4].connection_id);
  EXPECT_EQ(r.orders.ConnectionCount(), 3u);
  EXPECT_EQ(r.orders.MostRequestsOnOneConnection(), 2u);
  EXPECT_TRUE(log.Contains("Keep-alive limit reached: 2-3"));
}

// Whatever the server does, plain or over TLS, every order ends in exactly
// one result, and no order is sent twice: after the failure one more order
// makes exactly one more request.
TEST_F(OrderStreamTest, EveryOrderEndsInOneResultWhateverTheServerDoes) {
  struct Case {
    const char* name;
    std::vector<Act> script;
    // Per order: "" answered, else the start of its failure text.
    std::vector<std::string> expected;
    size_t connections;
    bool refuseFirst = false;
    // Socket failures of the connection, heard as OnError(0, 0, ...).
    size_t connectionErrors = 0;
    // Only the case about the limit waits for it; the others keep the
    // usual limit, so a slow machine does not turn a late answer into a
    // failure.
    u32 answerLimitMs = 10000;
  };
  const std::string refusal = testing_support::cp1251::kNoFunds;
  const std::vector<Case> cases = {
      {"close with two answers outstanding", {Act::kAnswer, Act::kDefer, Act::kClose},
       {"", kClosedBeforeAnswer, kClosedBeforeAnswer}, 2},
      {"reset with two answers outstanding", {Act::kAnswer, Act::kDefer, Act::kReset},
       {"", kClosedBeforeAnswer, kClosedBeforeAnswer}, 2, false, 1},
      {"unreadable answer", {Act::kAnswer, Act::kGarbage}, {"", "Bad http response"}, 2},
      {"close before the first answer", {Act::kClose}, {kClosedBeforeAnswer, ""}, 2},
      {"no answer within the limit", {Act::kDefer}, {kNoAnswer, ""}, 2, false, 0, 1500},
      {"Connection: close on the first answer", {Act::kConnectionClose}, {"", "", ""}, 2},
      {"slow answer", {Act::kSlow, Act::kAnswer}, {"", ""}, 1},
      {"refusal passes through", {}, {refusal}, 1, true},
  };
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      Rig& r = LogOn(tls, c.answerLimitMs);
      r.orders.SetSlowPause(std::chrono::milliseconds(100));
      r.orders.SetScript(c.script);
      if (c.refuseFirst) r.market.orders().RefuseNext(refusal);
      const size_t n = c.expected.size();
      for (u32 ext = 1; ext <= n; ++ext) ASSERT_TRUE(r.Place(ext));
      ASSERT_TRUE(WaitForResults(r.results, n));
      // Nothing is sent again: one more order, one more request.
      ASSERT_TRUE(r.Place(99));
      ASSERT_TRUE(WaitForResults(r.results, n + 1));
      r.instance->Disconnect();

      auto results = OrderResults(r.results);
      ASSERT_EQ(results.size(), n + 1);
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].extOrderId, i + 1);
        EXPECT_EQ(results[i].action, "place-order");
        if (c.expected[i].empty())
          EXPECT_EQ(results[i].message, "");
        else
          EXPECT_EQ(results[i].message.rfind(c.expected[i], 0), 0u) << results[i].message;
      }
      EXPECT_EQ(results[n].extOrderId, 99u);
      EXPECT_EQ(results[n].message, "");
      EXPECT_EQ(r.orders.Requests().size(), n + 1);
      EXPECT_GE(r.orders.ConnectionCount(), c.connections);
      size_t errors = 0;
      for (const ActionReport& report : r.results.reports()) {
        if (!report.error) continue;
        ++errors;
        EXPECT_EQ(report.extOrderId, 0u);
        EXPECT_NE(report.code, 0);
        EXPECT_NE(report.message.find("(127.0.0.1:"), std::string::npos) << report.message;
      }
      EXPECT_EQ(errors, c.connectionErrors);
    }
  }
}

// The server closing an idle connection is nothing to report; the next
// orders open a new connection, paced again from its start.
TEST_F(OrderStreamTest, IdleCloseIsSilentAndTheNewConnectionIsPacedAgain) {
  Rig& r = LogOn(false);
  ASSERT_TRUE(r.Place(1));
  ASSERT_TRUE(WaitForResults(r.results, 1));
  ASSERT_EQ(r.orders.CloseIdle(), 1u);
  ASSERT_TRUE(Eventually([&] { return r.instance->connectionManager()->RegisteredCount() == 0; }));

  r.orders.SetScript({Act::kDefer});
  ASSERT_TRUE(r.Place(2));
  ASSERT_TRUE(r.Place(3));
  ASSERT_TRUE(r.orders.WaitForRequests(2));
  // The first connection never had a second order to hold back.
  ASSERT_TRUE(log.WaitFor(kGateLine));
  EXPECT_EQ(r.orders.Requests().size(), 2u);
  ASSERT_TRUE(r.orders.AnswerDeferred());
  ASSERT_TRUE(WaitForResults(r.results, 3));

  auto results = r.results.reports();
  ASSERT_EQ(results.size(), 3u);  // no error for the close
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(results[i].error);
    EXPECT_EQ(results[i].extOrderId, i + 1);
    EXPECT_EQ(results[i].message, "");
  }
  auto requests = r.orders.Requests();
  EXPECT_NE(requests[0].connection_id, requests[1].connection_id);
  EXPECT_EQ(requests[1].connection_id, requests[2].connection_id);
}

// Disconnect (or destroying the instance) with an order unanswered and two
// queued: it returns, sends nothing more, and each order gets its failure.
TEST_F(OrderStreamTest, StoppingWithOrdersQueuedFailsEachOnceAndSendsNothing) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "disconnect");
    Rig& r = LogOn(false);
    r.orders.SetScript({Act::kDefer});
    ASSERT_TRUE(r.Place(1));
    ASSERT_TRUE(r.Place(2));
    ASSERT_TRUE(r.Place(3));
    ASSERT_TRUE(r.orders.WaitForRequests(1));
    ASSERT_TRUE(log.WaitFor(kGateLine));
    if (destroy) {
      r.instance.reset();
    } else {
      r.instance->Disconnect();
      EXPECT_FALSE(r.Place(4));
    }

    // Reported before the call returned.
    auto results = r.results.reports();
    ASSERT_EQ(results.size(), 3u);
    const char* expected[] = {kDisconnectedBeforeAnswer, kNotSent, kNotSent};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(results[i].error);
      EXPECT_EQ(results[i].extOrderId, i + 1);
      EXPECT_EQ(results[i].action, "place-order");
      EXPECT_EQ(results[i].message, expected[i]);
    }
    EXPECT_EQ(r.orders.Requests().size(), 1u);
  }
}

// A listener that disconnects the session from inside a result: on a pool
// worker (an answer), or on the stream's own thread (a failure).
class DisconnectingListener final : public tessel::TesselOrderActionResultListener {
 public:
  void OnActionResult(tessel::u64 reserved, const std::string& p, const std::string& e, const std::string& s, i64 no,
                      const std::string& message, const std::string& action, u32 ext, tessel::u64 tag) override {
    inner.OnActionResult(reserved, p, e, s, no, message, action, ext, tag);
    if (disconnected.exchange(true)) return;
    instance->Disconnect();
    returned.CountUp();
  }
  void OnError(tessel::u64 ext, tessel::u64 tag, const std::string& text, tessel::i32 code) override {
    inner.OnError(ext, tag, text, code);
  }
  JInstance* instance = nullptr;
  std::atomic<bool> disconnected{false};
  testing_support::Latch returned;  // the Disconnect above has returned
  ActionResultRecorder inner;
};

TEST_F(OrderStreamTest, ListenerMayDisconnectFromAnyOfItsThreads) {
  struct Case {
    const char* name;
    std::vector<Act> script;
    u32 orders;
  };
  const Case cases[] = {{"on an answer", {}, 3}, {"on a failure", {Act::kClose}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig& r = LogOn(false);
    DisconnectingListener listener;
    listener.instance = r.instance.get();
    r.instance->SetOrderStreamingListener(&listener);
    r.orders.SetScript(c.script);
    for (u32 ext = 1; ext <= c.orders; ++ext) ASSERT_TRUE(r.Place(ext));
    ASSERT_TRUE(WaitForResults(listener.inner, c.orders));
    // The instance outlives its listener's own call; then everything is
    // joined, and nothing more can come.
    ASSERT_TRUE(listener.returned.WaitFor(1));
    r.instance.reset();
    auto count = CountByExtId(OrderResults(listener.inner));
    ASSERT_EQ(count.size(), c.orders);
    for (const auto& [ext, n] : count) EXPECT_EQ(n, 1) << "ext " << ext;
  }
}

// The first orders of a session from 8 threads at once: one stream, one
// connection, each order answered once.
TEST_F(OrderStreamTest, EightThreadsPlacingAtOnceShareOneStream) {
  Rig& r = LogOn(false);
  r.orders.SetKeepAliveMax(0);
  constexpr u32 kThreads = 8;
  constexpr u32 kEach = 25;
  std::atomic<bool> go{false};
  std::atomic<u32> refused{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (u32 i = 0; i < kEach; ++i)
        if (!r.Place(t * 100 + i)) refused.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0u);
  ASSERT_TRUE(WaitForResults(r.results, kThreads * kEach));

  auto count = CountByExtId(OrderResults(r.results));
  EXPECT_EQ(count.size(), kThreads * kEach);
  for (const auto& [ext, n] : count) EXPECT_EQ(n, 1) << "ext " << ext;
  EXPECT_EQ(r.orders.ConnectionCount(), 1u);
  EXPECT_EQ(r.orders.Requests().size(), kThreads * kEach);
}

// Connecting and disconnecting with streamed orders leaves no stream and no
// thread behind.
TEST_F(OrderStreamTest, ConnectDisconnectCyclesLeaveNothingBehind) {
  Rig& r = LogOn(false);
  int threadsAfterFirst = 0;
  for (u32 cycle = 1; cycle <= 100; ++cycle) {
    if (cycle > 1) r.LogOn();
    ASSERT_TRUE(r.Place(cycle));
    ASSERT_TRUE(WaitForResults(r.results, cycle));
    ASSERT_TRUE(r.instance->Disconnect());
    ASSERT_EQ(JOrdersStreamingRequestFactory::LiveStreamsForTest(), 0) << "cycle " << cycle;
    ASSERT_EQ(tessel::JConnectionManager::LiveCount(), 0);
    if (cycle == 1) threadsAfterFirst = testing_support::ThreadCount();
  }
  EXPECT_TRUE(Eventually([&] { return testing_support::ThreadCount() <= threadsAfterFirst; }));
  auto results = OrderResults(r.results);
  ASSERT_EQ(results.size(), 100u);
  for (const ActionReport& result : results) EXPECT_EQ(result.message, "");
}

}  // namespace
