// The logon end to end, against the loopback trading server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "tessel/logon_records.h"
#include "tessel/tessel.h"
#include "tessel_instance.h"
#include "testing/recording_listeners.h"
#include "testing/recording_logger.h"
#include "testing/trading_server.h"
#include "testing/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Records each logon outcome for the tests. OnLogon and OnError each raise the latch once, after
// storing their data. A test waits for the Nth outcome with WaitFor(N), and when that returns the
// Nth outcome is already recorded. Because one listener serves several logons in a test, counts
// and errors add up across them.
struct LogonListener : TesselLogonListener {
  // Guards every field below. Callbacks may arrive on threads other than the test's own, and the
  // test reads the fields from its thread.
  std::mutex mu;
  int logons = 0, updates = 0;
  // Sizes from the most recent OnLogon, not a running sum: two logons with 1000 portfolios each
  // leave this at 1000.
  size_t portfolios = 0, news = 0;
  // Every reported error in arrival order, as text and code.
  std::vector<std::pair<std::string, i32>> errors;
  // Counts logons plus errors, never update notices.
  Latch outcomes;

  void OnLogon(std::vector<JPortfolioEntry>& p, std::vector<std::string>& n, std::vector<std::string>&) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++logons;
      portfolios = p.size();
      news = n.size();
    }
    // Counting up only after the lock is released and the data stored means a waiter woken here
    // always sees this logon's numbers.
    outcomes.CountUp();
  }
  void OnError(const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.emplace_back(text, code);
    }
    outcomes.CountUp();
  }
  // Counted but kept off the latch, so a wait for outcomes never depends on whether a notice came.
  void OnUpdateNotice(const std::string&, JDateTime, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++updates;
  }
};

// Starts the library for each test and makes one instance with three worker threads. TearDown
// destroys the instance before Shutdown, so the library is never shut down under a live instance.
class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client name "Test/1" given here is what the logon's User-Agent begins with.
    ASSERT_TRUE(Startup(&log, 2, "Test/1"));
    TesselConfig cfg;
    cfg.maxWorkerThreads = 3;
    cfg.sslOrders = 1;
    // CreateInstance hands back the base type; the cast lets tests reach cookie(), DataServer()
    // and OrderServer().
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
  }
  void TearDown() override {
    instance.reset();
    Shutdown();
  }

  RecordingLogger log;
  TradingServer market;
  std::unique_ptr<JInstance> instance;
  // Shared by every logon within one test, so its counters accumulate across them.
  LogonListener listener;
};

}  // namespace

// Logs on over plain HTTP, then over TLS, with the same account and listener. Checks the cookie,
// the server list and how the password is sent.
TEST_F(LogonTest, AcceptedOverPlainAndTls) {
  LogonScript script = LogonScript::Accepted("cookie-42");
  // OMS_SSL points at this server's own TLS port.
  script.servers = {{"DDP", market.PlainUrl()}, {"OMS_SSL", "https://127.0.0.1:" + std::to_string(market.tls_port())}};
  script.portfolios = {"EQ\tP1\t1\tP1"};
  // The password holds '+', '&', a space and '%', each of which must be percent-encoded.
  market.AddAccount({"trader", "p+ss&w rd%", script});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.server().port(tls), "trader", "p+ss&w rd%", tls, &listener));
    // The latch keeps its count across logons, so the TLS round waits for 2 rather than 1.
    ASSERT_TRUE(listener.outcomes.WaitFor(tls ? 2 : 1));
    EXPECT_TRUE(instance->IsConnected());
    EXPECT_EQ(instance->cookie(), "cookie-42");
    EXPECT_TRUE(instance->Disconnect());
  }
  EXPECT_EQ(listener.logons, 2);
  // Each accepted logon here brings one update notice, and there were two logons.
  EXPECT_EQ(listener.updates, 2);
  EXPECT_TRUE(listener.errors.empty());
  // The pairs the server decoded, one per logon. The first one must match the raw password
  // exactly.
  auto logins = market.Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0], (std::pair<std::string, std::string>{"trader", "p+ss&w rd%"}));
  // The first request is the plain logon.
  auto request = market.server().Requests()[0];
  // The password travels percent-encoded, '+' included; the length counts
  // "pass=" and the encoded text.
  EXPECT_EQ(request.body, "pass=p%2Bss%26w%20rd%25");
  // 5 bytes for "pass=" plus 18 for "p%2Bss%26w%20rd%25" gives 23.
  EXPECT_EQ(request.Header("Content-Length"), "23");
  // The user name goes in the query string, and the password only in the body.
  EXPECT_EQ(request.target, "/kv2/login.php?user=trader");
  EXPECT_EQ(request.Header("User-Agent"), "Test/1/tessel/2.1.0/1900/windows");
}

// Checks which logon-list entries become the data and order servers. Ports are read from the URLs,
// with or without a trailing slash. When the answer carries a version text, orders take the
// OMS_SSL entry with TLS on.
TEST_F(LogonTest, ServerListsChooseLaterServers) {
  LogonScript script = LogonScript::Accepted("c");
  script.servers = {{"DDP", "http://127.0.0.1:1111/"}, {"OMS", "http://127.0.0.1:2222"},
                    {"OMS_SSL", "https://127.0.0.1:3333/"}};
  market.AddAccount({"u", "p", script});
  ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  // sin_port is in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(instance->DataServer().sin_port), 1111);
  bool tls = false;
  // OrderServer reports through its out parameter whether the order server wants TLS.
  EXPECT_EQ(ntohs(instance->OrderServer(&tls).sin_port), 3333);
  EXPECT_TRUE(tls);

  // Without a version text, orders go over plain HTTP.
  instance->Disconnect();
  // A second account whose logon answer has no version text but the same server list.
  LogonScript bare = LogonScript::Accepted("c2");
  bare.version.clear();
  bare.servers = script.servers;
  market.AddAccount({"u2", "p", bare});
  ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u2", "p", false, &listener));
  // This waits for 2 because the listener still holds the first logon's outcome.
  ASSERT_TRUE(listener.outcomes.WaitFor(2));
  EXPECT_EQ(ntohs(instance->OrderServer(&tls).sin_port), 2222);
  EXPECT_FALSE(tls);
}

// 1000 portfolio lines and 200 news lines, sent by the server one byte per write. The wait allows
// 60 s because this is slow, above all over TLS.
TEST_F(LogonTest, LargeAnswerInOneBytePieces) {
  LogonScript script = LogonScript::Accepted("big");
  for (int i = 0; i < 1000; ++i) script.portfolios.push_back("EQ\tP" + std::to_string(i) + "\t1\tM");
  for (int i = 0; i < 200; ++i) script.news.push_back("n" + std::to_string(i));
  market.AddAccount({"u", "p", script});
  // One byte per piece, with no pause between pieces.
  market.server().SetChunking({1, 0ms});
  for (bool tls : {false, true}) {
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.server().port(tls), "u", "p", tls, &listener));
    ASSERT_TRUE(listener.outcomes.WaitFor(tls ? 2 : 1, 60s));
    instance->Disconnect();
  }
  EXPECT_EQ(listener.logons, 2);
  // The count is from the second logon alone, since the listener stores sizes rather than summing
  // them.
  EXPECT_EQ(listener.portfolios, 1000u);
  EXPECT_EQ(listener.news, 200u);
  EXPECT_TRUE(listener.errors.empty());
}

// Four kinds of refused logon. Each must reach the listener as exactly one OnError with the given
// text and code, never as OnLogon, and must leave the instance disconnected.
TEST_F(LogonTest, RefusalsReachTheListenerOnce) {
  struct Case {
    const char* name;
    LogonScript script;
    std::string text;
    i32 code;
  };
  // An HTML error page: its heading text becomes the error text.
  LogonScript page;
  page.kind = LogonScript::Kind::kErrorPage;
  page.body = "<h1>Service unavailable</h1>";
  LogonScript status;
  status.kind = LogonScript::Kind::kStatus;
  status.status = 500;
  status.reason = "Internal Server Error";
  status.body = "oops";
  // A default script with only a version set.
  LogonScript noCookie;  // no cookie and no message
  noCookie.version = "1";
  std::vector<Case> cases = {
      {"refused", LogonScript::Refused("Wrong password"), "Wrong password", TesselError_NotAuthorized},
      {"error page", page, "Service unavailable", TesselError_NotAuthorized},
      {"status 500", status, "Internal Server Error", TesselError_BadResponse},
      {"no cookie", noCookie, "Bad Server response", TesselError_BadResponse},
  };
  // n counts the cases done so far. The errors size equal to n proves no case was reported twice.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh login per case, so every case gets its own account.
    std::string login = "u" + std::to_string(n);
    market.AddAccount({login, "p", c.script});
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), login, "p", false, &listener));
    ASSERT_TRUE(listener.outcomes.WaitFor(++n));
    EXPECT_FALSE(instance->IsConnected());
    {
      std::lock_guard<std::mutex> lock(listener.mu);
      ASSERT_EQ(listener.errors.size(), static_cast<size_t>(n));
      EXPECT_EQ(listener.errors.back().first, c.text);
      EXPECT_EQ(listener.errors.back().second, c.code);
    }
    // Called after a failed logon as well, so the next case starts from a known state.
    instance->Disconnect();
  }
  EXPECT_EQ(listener.logons, 0);
}

// Three failures before any logon: a refused TCP connect, a name that never resolves, and TLS
// spoken to a plain port. Logon returns true for the first and false for the other two. Each
// failure is still reported once.
TEST_F(LogonTest, NetworkFailures) {
  // A port nobody listens on: take one the OS gave and close it.
  uint16_t closedPort;
  {
    // The server's destructor closes the port, which leaves a port number nothing listens on.
    LoopbackServer gone;
    closedPort = gone.plain_port();
  }
  EXPECT_TRUE(instance->Logon("127.0.0.1", closedPort, "u", "p", false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  EXPECT_EQ(listener.errors.back().first, "Connection refused (127.0.0.1:" + std::to_string(closedPort) + ")");
  EXPECT_EQ(listener.errors.back().second, 10061);
  instance->Disconnect();

  // Names under .invalid never resolve.
  EXPECT_FALSE(instance->Logon("nohost.invalid", 443, "u", "p", true, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(2));
  EXPECT_EQ(listener.errors.back(), (std::pair<std::string, i32>{"DNS lookup error", TesselError_DnsLookup}));

  // TLS to a plain port: the handshake fails on the caller's thread.
  EXPECT_FALSE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", true, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(3));
  EXPECT_EQ(listener.errors.back().second, TesselError_SslFailure);
  EXPECT_FALSE(instance->IsConnected());
  EXPECT_EQ(listener.logons, 0);
  // Nothing further arrives for these logons.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener.outcomes.count(), 3);
}

// Connect blocks until the logon ends and reports the outcome in its return value. The 10000 is
// its time limit in milliseconds, which the stalled-server test shortens to 200.
TEST_F(LogonTest, ConnectIsSynchronous) {
  market.AddAccount({"u", "p", LogonScript::Accepted("sync")});
  EXPECT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &listener));
  EXPECT_TRUE(instance->IsConnected());
  // Already logged on: true at once, nothing reported.
  EXPECT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &listener));
  instance->Disconnect();

  // The account's password is "p", so this logon is refused, Connect returns false, and nothing
  // stays connected.
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.tls_port(), "u", "wrong", 10000, true, &listener));
  EXPECT_FALSE(instance->IsConnected());
}

TEST_F(LogonTest, ConnectTimesOutOnAStalledServer) {
  // The stall handler never answers. Connect gives up after 200 ms and reports a timeout error.
  market.server().Handle("/kv2/login.php", Stall());
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 200, false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  EXPECT_EQ(listener.errors.front(), (std::pair<std::string, i32>{"Connection timeout..", TesselError_ConnectionTimeout}));
}

// Ticks, order placement and order streaming are refused at once, without sending anything. The
// refusal goes to each request's own listener and carries back the ids the caller passed.
TEST_F(LogonTest, RequestsThisVersionDoesNotSendSayWhy) {
  market.AddAccount({"u", "p", LogonScript::Accepted("c")});
  ASSERT_TRUE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, &listener));
  TicksRecorder ticks;
  OrderResultRecorder orders;
  // The 77 passed last comes back as the error's echo.
  EXPECT_FALSE(instance->GetTicks("S", "EQ", 0, 10, &ticks, 77));
  // The 5 and 6 near the end come back as echo and tag.
  EXPECT_FALSE(instance->PlaceOrder("P", "EQ", "S", 0, 0, 0, 0, 1, 0, 1, "", "", 0, 0, 0, 5, 6, true, &orders));
  ASSERT_EQ(ticks.errors().size(), 1u);
  EXPECT_EQ(ticks.errors()[0].text, "Request is not available in this version");
  EXPECT_EQ(ticks.errors()[0].echo, 77u);
  ASSERT_EQ(orders.errors().size(), 1u);
  EXPECT_EQ(orders.errors()[0].echo, 5u);
  EXPECT_EQ(orders.errors()[0].tag, 6u);
  OrderResultRecorder streaming;
  EXPECT_FALSE(instance->SetOrderStreamingListener(&streaming));
  ASSERT_EQ(streaming.errors().size(), 1u);
  EXPECT_EQ(streaming.errors()[0].text, "Request is not available in this version");
  EXPECT_EQ(streaming.errors()[0].code, TesselError_BadResponse);
  // Checks that no request beyond the logon reached the server.
  EXPECT_EQ(market.server().RequestCount(), 1u);  // only the logon went out
}
