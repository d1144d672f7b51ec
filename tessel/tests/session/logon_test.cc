// The logon end to end, against the loopback trading server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/logon_records.h"
#include "tessel/tessel.h"
#include "tessel_http_logon.h"
#include "tessel_instance.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Records logon outcomes from whichever thread reports them. outcomes counts logons and errors
// together but not update notices, so a test waits for the running total of outcomes so far. mu
// guards the other fields.
struct LogonListener : TesselLogonListener {
  std::mutex mu;
  int logons = 0, updates = 0;
  size_t portfolios = 0, news = 0;
  std::vector<std::pair<std::string, i32>> errors;
  Latch outcomes;

  void OnLogon(std::vector<JPortfolioEntry>& p, std::vector<std::string>& n, std::vector<std::string>&) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++logons;
      portfolios = p.size();
      news = n.size();
    }
    // Counted only after the fields are updated and the lock is released, so a waiter that wakes
    // sees the new values.
    outcomes.CountUp();
  }
  void OnError(const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.emplace_back(text, code);
    }
    outcomes.CountUp();
  }
  void OnUpdateNotice(const std::string&, JDateTime, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++updates;
  }
};

// Each test starts the library with the prefix Test/1 and creates one instance with TLS orders on.
// The market server is built before the fixture's instance.
class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Startup(&log, 2, "Test/1"));
    TesselConfig cfg;
    cfg.maxWorkerThreads = 3;
    cfg.sslOrders = 1;
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
  }
  // The instance is destroyed before Shutdown, so it never outlives the running library.
  void TearDown() override {
    instance.reset();
    Shutdown();
  }

  RecordingLogger log;
  TradingServer market;
  std::unique_ptr<JInstance> instance;
  LogonListener listener;
};

}  // namespace

// The same account logs on over plain HTTP and then over TLS. WaitFor counts are cumulative, so
// the TLS pass waits for 2.
TEST_F(LogonTest, AcceptedOverPlainAndTls) {
  LogonScript script = LogonScript::Accepted("cookie-42");
  script.servers = {{"DDP", market.PlainUrl()}, {"OMS_SSL", "https://127.0.0.1:" + std::to_string(market.tls_port())}};
  script.portfolios = {"EQ\tP1\t1\tP1"};
  market.AddAccount({"trader", "p+ss&w rd%", script});
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.server().port(tls), "trader", "p+ss&w rd%", tls, &listener));
    ASSERT_TRUE(listener.outcomes.WaitFor(tls ? 2 : 1));
    EXPECT_TRUE(instance->IsConnected());
    EXPECT_EQ(instance->cookie(), "cookie-42");
    EXPECT_TRUE(instance->Disconnect());
  }
  EXPECT_EQ(listener.logons, 2);
  EXPECT_EQ(listener.updates, 2);
  EXPECT_TRUE(listener.errors.empty());
  auto logins = market.Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0], (std::pair<std::string, std::string>{"trader", "p+ss&w rd%"}));
  auto request = market.server().Requests()[0];
  // The password travels percent-encoded, '+' included; the length counts
  // "pass=" and the encoded text.
  EXPECT_EQ(request.body, "pass=p%2Bss%26w%20rd%25");
  // 5 for pass= plus 18 encoded characters makes 23.
  EXPECT_EQ(request.Header("Content-Length"), "23");
  // The login name travels in the query; only the password goes in the body.
  EXPECT_EQ(request.target, "/kv2/login.php?user=trader");
  EXPECT_EQ(request.Header("User-Agent"), "Test/1/tessel/2.1.0/1900/windows");
}

// When the answer has a version text, the order server is the OMS_SSL entry; otherwise it is the
// plain OMS entry. The data server is the DDP entry.
TEST_F(LogonTest, ServerListsChooseLaterServers) {
  LogonScript script = LogonScript::Accepted("c");
  script.servers = {{"DDP", "http://127.0.0.1:1111/"}, {"OMS", "http://127.0.0.1:2222"},
                    {"OMS_SSL", "https://127.0.0.1:3333/"}};
  market.AddAccount({"u", "p", script});
  ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  EXPECT_EQ(ntohs(instance->DataServer().sin_port), 1111);
  bool tls = false;
  EXPECT_EQ(ntohs(instance->OrderServer(&tls).sin_port), 3333);
  EXPECT_TRUE(tls);

  // Without a version text, orders go over plain HTTP.
  instance->Disconnect();
  // The same servers under a second account whose answer has no version text.
  LogonScript bare = LogonScript::Accepted("c2");
  bare.version.clear();
  bare.servers = script.servers;
  market.AddAccount({"u2", "p", bare});
  ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u2", "p", false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(2));
  EXPECT_EQ(ntohs(instance->OrderServer(&tls).sin_port), 2222);
  EXPECT_FALSE(tls);
}

// 1000 portfolios and 200 news lines, sent one byte at a time over both transports, must all
// arrive. The wait allows up to 60 s.
TEST_F(LogonTest, LargeAnswerInOneBytePieces) {
  LogonScript script = LogonScript::Accepted("big");
  for (int i = 0; i < 1000; ++i) script.portfolios.push_back("EQ\tP" + std::to_string(i) + "\t1\tM");
  for (int i = 0; i < 200; ++i) script.news.push_back("n" + std::to_string(i));
  market.AddAccount({"u", "p", script});
  market.server().SetChunking({1, 0ms});
  for (bool tls : {false, true}) {
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.server().port(tls), "u", "p", tls, &listener));
    ASSERT_TRUE(listener.outcomes.WaitFor(tls ? 2 : 1, 60s));
    instance->Disconnect();
  }
  EXPECT_EQ(listener.logons, 2);
  EXPECT_EQ(listener.portfolios, 1000u);
  EXPECT_EQ(listener.news, 200u);
  EXPECT_TRUE(listener.errors.empty());
}

// Each case uses a new login so every account keeps its own script. The error list and the outcome
// count grow by one per case, and no logon is ever reported.
TEST_F(LogonTest, RefusalsReachTheListenerOnce) {
  struct Case {
    const char* name;
    LogonScript script;
    std::string text;
    i32 code;
  };
  LogonScript page;
  page.kind = LogonScript::Kind::kErrorPage;
  page.body = "<h1>Service unavailable</h1>";
  LogonScript status;
  status.kind = LogonScript::Kind::kStatus;
  status.status = 500;
  status.reason = "Internal Server Error";
  status.body = "oops";
  LogonScript noCookie;  // no cookie and no message
  noCookie.version = "1";
  std::vector<Case> cases = {
      {"refused", LogonScript::Refused("Wrong password"), "Wrong password", TesselError_NotAuthorized},
      {"error page", page, "Service unavailable", TesselError_NotAuthorized},
      {"status 500", status, "Internal Server Error", TesselError_BadResponse},
      {"no cookie", noCookie, "Bad Server response", TesselError_BadResponse},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    instance->Disconnect();
  }
  EXPECT_EQ(listener.logons, 0);
}

// A logon to a closed port returns true and reports the refusal later. A failed name look-up or a
// TLS handshake failure returns false and reports before returning.
TEST_F(LogonTest, NetworkFailures) {
  // A port nobody listens on: take one the OS gave and close it.
  uint16_t closedPort;
  {
    // The server is destroyed at the end of this block, which leaves its port closed.
    LoopbackServer gone;
    closedPort = gone.plain_port();
  }
  EXPECT_TRUE(instance->Logon("127.0.0.1", closedPort, "u", "p", false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  // The socket error text is followed by the host and port in parentheses.
  EXPECT_EQ(listener.errors.back().first,
            platform::SocketErrorText(platform::kSockConnRefused) + " (127.0.0.1:" + std::to_string(closedPort) + ")");
  EXPECT_EQ(listener.errors.back().second, 10061);
  instance->Disconnect();

  EXPECT_FALSE(instance->Logon("nohost.invalid", 443, "u", "p", true, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(2));
  EXPECT_EQ(listener.errors.back(),
            (std::pair<std::string, i32>{"DNS lookup error (nohost.invalid:443)", TesselError_DnsLookup}));
  // The host is the caller's: shown cut, in printable characters only.
  EXPECT_FALSE(instance->Logon("bad\r\nhost.invalid", 443, "u", "p", true, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(3));
  // The CR and the LF each became a question mark.
  EXPECT_EQ(listener.errors.back().first, "DNS lookup error (bad??host.invalid:443)");

  // TLS to a plain port: the handshake fails on the caller's thread.
  EXPECT_FALSE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", true, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(4));
  EXPECT_EQ(listener.errors.back().second, TesselError_SslFailure);
  EXPECT_FALSE(instance->IsConnected());
  EXPECT_EQ(listener.logons, 0);
  // Nothing further arrives for these logons.
  std::this_thread::sleep_for(100ms);
  // After the 100 ms pause the total is still 4, one outcome per failed logon.
  EXPECT_EQ(listener.outcomes.count(), 4);
}

// Connect blocks until the logon outcome is known, within the timeout given in ms, and returns
// whether the session is up.
TEST_F(LogonTest, ConnectIsSynchronous) {
  market.AddAccount({"u", "p", LogonScript::Accepted("sync")});
  EXPECT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &listener));
  EXPECT_TRUE(instance->IsConnected());
  // Already logged on: true at once, nothing reported.
  EXPECT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &listener));
  instance->Disconnect();

  // A wrong password is refused and leaves the instance disconnected.
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.tls_port(), "u", "wrong", 10000, true, &listener));
  EXPECT_FALSE(instance->IsConnected());
}

// The stalled login handler never answers, so the 200 ms timeout ends Connect with exactly one
// timeout error.
TEST_F(LogonTest, ConnectTimesOutOnAStalledServer) {
  market.server().Handle("/kv2/login.php", Stall());
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 200, false, &listener));
  ASSERT_TRUE(listener.outcomes.WaitFor(1));
  EXPECT_EQ(listener.errors.front(), (std::pair<std::string, i32>{"Connection timeout..", TesselError_ConnectionTimeout}));
}

namespace {

// A TCP listener on 127.0.0.1 that accepts connections and keeps what
// arrives, and never answers: a server that accepts and stays silent.
class SilentServer {
 public:
  // Listens on a loopback port the OS picks. The poll thread starts last, after fd_ and port_ are
  // set.
  SilentServer() {
    int error = 0;
    fd_ = platform::ListenLoopback(&port_, &error);
    EXPECT_GE(fd_, 0) << platform::SocketErrorText(error);
    thread_ = std::thread([this] { Run(); });
  }
  // Setting stop_ ends the loop within one 20 ms poll. Connections are closed only after the join,
  // once the thread no longer uses them.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) platform::CloseSocket(c);
    platform::CloseSocket(fd_);
  }
  uint16_t port() const { return port_; }
  bool WaitAccepted() { return accepted_.WaitFor(1); }
  // Waits until at least n bytes have arrived, counting all connections together.
  bool WaitForBytes(size_t n) {
    return Eventually([&] { return bytes().size() >= n; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

 private:
  // Polls the listener and each accepted connection every 20 ms, so stop_ is seen promptly. fds[i]
  // matches conns_[i - 1] because a connection accepted in this round is appended after fds was
  // built; it is polled from the next round on.
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      int error = 0;
      if (platform::PollSockets(fds.data(), fds.size(), 20, &error) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = platform::AcceptConnection(fd_, &error);
        if (c >= 0) {
          conns_.push_back(c);
          accepted_.CountUp();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buffer[4096];
        // A read of 0, or an error, simply adds nothing.
        ssize_t n = platform::ReceiveSome(conns_[i - 1], buffer, sizeof buffer, &error);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          bytes_.append(buffer, static_cast<size_t>(n));
        }
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the destructor and read by the poll thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> conns_;  // the server's thread only
  Latch accepted_;
  // Guards bytes_, which the poll thread appends to and test threads read.
  std::mutex mu_;
  std::string bytes_;
};

// A name look-up put in place of the system's: it counts its calls and
// takes delayMs (ended early by release), then finds nothing.
struct SlowLookup {
  // These are static because LookUp is installed as a plain function pointer. active is the number
  // of look-ups in progress.
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> active{0};
  static inline std::atomic<int> delayMs{0};
  static inline std::atomic<bool> release{false};

  static bool LookUp(const std::string&, u32*) {
    ++active;
    ++calls;
    // Sleeps in 5 ms steps so that setting release cuts the delay short.
    for (int waited = 0; waited < delayMs.load() && !release.load(); waited += 5)
      std::this_thread::sleep_for(5ms);
    --active;
    // Finding nothing makes every listed server unresolvable.
    return false;
  }
  // Installed for one test; waits for look-ups still running on their own
  // threads before the system's comes back.
  explicit SlowLookup(int delay) {
    // The counters are reset for each test, and release is cleared so the new delay takes effect.
    calls = 0;
    release = false;
    delayMs = delay;
    JInstance::SetNameLookup(&LookUp);
  }
  // Releases any sleeping look-ups and waits until none is running before the system look-up is
  // restored, so no look-up outlives this object's settings.
  ~SlowLookup() {
    release = true;
    EXPECT_TRUE(Eventually([] { return active.load() == 0; }));
    JInstance::SetNameLookup(nullptr);
  }
};

// Creates a further instance with three workers. A non-zero scramblePort sends the logon port
// through ScramblePort.
std::unique_ptr<JInstance> NewInstance(u8 scramblePort = 0) {
  TesselConfig cfg;
  cfg.maxWorkerThreads = 3;
  cfg.scramblePort = scramblePort;
  return std::unique_ptr<JInstance>(static_cast<JInstance*>(CreateInstance(&cfg)));
}

}  // namespace

// The server never answers, so the bytes it captures are exactly the request. Blanks in the user
// name become %20 in the query.
TEST_F(LogonTest, RequestTextByteForByte) {
  SilentServer silent;
  ASSERT_TRUE(instance->Logon("127.0.0.1", silent.port(), "tr ader", "a&b", false, &listener));
  // The closing CR LF goes out but is not counted: "pass=a%26b" is 10.
  const std::string expected =
      "POST /kv2/login.php?user=tr%20ader HTTP/1.0\r\n"
      "User-Agent: Test/1/tessel/2.1.0/1900/windows\r\n"
      "Host: 127.0.0.1:" + std::to_string(silent.port()) + "\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 10\r\n"
      "\r\n"
      "pass=a%26b\r\n";
  // Waits for the whole request, including the uncounted CR LF.
  ASSERT_TRUE(silent.WaitForBytes(expected.size()));
  EXPECT_EQ(silent.bytes(), expected);
  instance->Disconnect();
}

// Data requests carry the cookie and go to the first DDP entry, skipping the OMS entry listed
// before it. With no DDP entry, they go to the logon server.
TEST_F(LogonTest, DataRequestsGoToTheFirstDataServerElseTheLogonServer) {
  TradingServer data;
  for (bool withDataServer : {false, true}) {
    SCOPED_TRACE(withDataServer ? "data server listed" : "no data server");
    // Trailing blanks of the cookie line are not part of the cookie.
    LogonScript script = LogonScript::Accepted("c \t ");
    if (withDataServer) script.servers = {{"OMS", "http://127.0.0.1:1/"}, {"DDP", data.PlainUrl()}};
    std::string login = withDataServer ? "with" : "without";
    market.AddAccount({login, "p", script});
    auto session = NewInstance();
    ASSERT_TRUE(session->Connect("127.0.0.1", market.plain_port(), login, "p", 10000, false, &listener));
    SecuritiesRecorder securities;
    QuotesRecorder quotes;
    ASSERT_TRUE(session->GetGuide(&securities));
    ASSERT_TRUE(session->ListenQuotes("EQ", "A", &quotes));
    TradingServer& expected = withDataServer ? data : market;
    auto feed = expected.feeds().WaitForFeed(kQuotesFeedPath);
    ASSERT_TRUE(feed);
    // The quotes feed's query is the trimmed cookie alone.
    EXPECT_EQ(feed->request().query, "c");
    LoopbackRequest guide;
    // Waits until the guide request has been logged; the last one seen is kept.
    ASSERT_TRUE(Eventually([&] {
      for (const LoopbackRequest& r : expected.server().Requests())
        if (r.path == "/kv2/get-symbols-zbin.php") guide = r;
      return !guide.path.empty();
    }));
    // The guide request's target ends in an ampersand followed by the cookie.
    EXPECT_EQ(guide.target.substr(guide.target.size() - 2), "&c");
    ASSERT_TRUE(securities.WaitForData(1));  // the server is done with it
    // With no DDP entry listed, the other server must have received no request at all.
    if (!withDataServer) {
      EXPECT_EQ(data.server().RequestCount(), 0u);
    }
    session->Disconnect();
  }
  // The logon server saw only the logons and the first session's requests.
  EXPECT_EQ(market.feeds().FeedCount(kQuotesFeedPath), 1u);
}

// Works out the scrambled port for 8080 with the same formula and seed that ScramblePort uses,
// listens there, and checks that a logon to 8080 lands on it. The test is skipped if that port is
// already taken.
TEST_F(LogonTest, ScrambledPortIsWhereTheLogonGoes) {
  unsigned seed = static_cast<unsigned>(time(nullptr));
  srand(seed);
  u32 v = static_cast<u32>(rand() % 100) * 10000000u + 8080;
  u16 scrambled = static_cast<u16>(((v % 21247) + (v % 6947) + (v % 5531)) % 12000 + 20000);
  std::unique_ptr<TradingServer> there;
  try {
    there = std::make_unique<TradingServer>(scrambled, 0);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port " << scrambled << " is taken";
  }
  there->AddAccount({"u", "p", LogonScript::Accepted("s")});
  auto session = NewInstance(1);
  // Reseeding makes the instance's rand() produce the same draw computed above.
  srand(seed);
  EXPECT_TRUE(session->Connect("127.0.0.1", 8080, "u", "p", 10000, false, &listener));
  EXPECT_EQ(there->Logins().size(), 1u);
}

// First, a slow look-up holds up processing of the answer while Disconnect runs; once the look-up
// is released, no session may appear. Then 200 logons are each cut at a different moment, with a
// delay of 50 to 950 µs on odd rounds and none on even ones. Finally, a full Connect and a quotes
// feed show the instance still works.
TEST_F(LogonTest, AnswerTakenInDuringDisconnectLeavesNoSession) {
  // The answer's server name is looked up while Disconnect runs.
  {
    SlowLookup lookup(5000);
    LogonScript script = LogonScript::Accepted("late");
    script.servers = {{"DDP", "http://ddp.invalid:80/"}};
    market.AddAccount({"u", "p", script});
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", false, &listener));
    ASSERT_TRUE(Eventually([] { return SlowLookup::calls.load() > 0; }));
    EXPECT_TRUE(instance->Disconnect());
    EXPECT_FALSE(instance->IsConnected());
    SlowLookup::release = true;
    ASSERT_TRUE(Eventually([] { return SlowLookup::active.load() == 0; }));
    EXPECT_FALSE(instance->IsConnected());
    // The late answer has left no connection manager behind.
    EXPECT_EQ(instance->connectionManager(), nullptr);
  }
  // The answer arriving at any moment of the Disconnect.
  market.AddAccount({"r", "p", LogonScript::Accepted("race")});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "r", "p", false, &listener));
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 20)));
    instance->Disconnect();
    ASSERT_FALSE(instance->IsConnected()) << i;
  }
  // The instance is whole afterwards: a logon makes a working session.
  ASSERT_TRUE(instance->Connect("127.0.0.1", market.plain_port(), "r", "p", 10000, false, &listener));
  QuotesRecorder quotes;
  ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &quotes));
  EXPECT_TRUE(market.feeds().WaitForFeed(kQuotesFeedPath));
}

// The answer announces 500 body bytes, sends fewer, and then the connection is reset. Nothing
// parsed from the partial body may be kept, so the cookie is empty and the data server falls back
// to the logon server.
TEST_F(LogonTest, SocketErrorMidAnswerStoresNoCookieOrServers) {
  const std::string body =
      "<cookie>\r\nhalf\r\n</cookie>\r\n<ProgUrl>\r\nhttp://127.0.0.1:1111/\r\n</ProgUrl>\r\n"
      "<ProgType>\r\nDDP\r\n</ProgType>\r\n";
  market.server().Handle("/kv2/login.php", [body](const LoopbackRequest&, LoopbackConnection& conn) {
    conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n" + body);
    std::this_thread::sleep_for(300ms);  // taken in before the reset
    conn.Reset();
  });
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, &listener));
  ASSERT_EQ(listener.errors.size(), 1u);
  EXPECT_EQ(listener.errors[0].second, 10054);
  EXPECT_EQ(instance->cookie(), "");
  EXPECT_EQ(ntohs(instance->DataServer().sin_port), market.plain_port());
}

// In each case the logon runs on its own thread and is cut with Disconnect or DestroyInstance once
// it is under way. For TLS, that means a client hello has reached the silent server; for plain
// HTTP, the stalled login request has reached the market. The cut must return within 5 s, the
// logon must fail, and exactly one aborted error must arrive.
TEST_F(LogonTest, DisconnectOrDestroyCutsALogonShort) {
  SilentServer silent;  // accepts TCP, never speaks TLS
  market.server().Handle("/kv2/login.php", Stall());
  struct Case {
    const char* name;
    bool tls;
    bool useConnect;
    bool destroy;
  } cases[] = {
      {"TLS Connect, Disconnect", true, true, false}, {"TLS Connect, destroy", true, true, true},
      {"TLS Logon, Disconnect", true, false, false},  {"TLS Logon, destroy", true, false, true},
      {"plain Connect, Disconnect", false, true, false}, {"plain Connect, destroy", false, true, true},
  };
  // Running totals across cases: the bytes already on the silent server and the requests already
  // at the market, so each case waits for new ones.
  size_t accepted = 0, requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogonListener heard;
    // Released from the unique_ptr because the destroy cases free it through DestroyInstance.
    JInstance* session = NewInstance().release();
    u16 port = c.tls ? silent.port() : market.plain_port();
    std::atomic<int> result{-1};
    std::thread caller([&] {
      bool ok = c.useConnect ? session->Connect("127.0.0.1", port, "u", "p", 60000, c.tls, &heard)
                             : session->Logon("127.0.0.1", port, "u", "p", c.tls, &heard);
      result = ok ? 1 : 0;
    });
    if (c.tls) {
      ASSERT_TRUE(Eventually([&] { return silent.bytes().size() > accepted; }));  // a ClientHello came
      accepted = silent.bytes().size();
    } else {
      ASSERT_TRUE(market.server().WaitForRequests(++requests));
    }
    auto start = std::chrono::steady_clock::now();
    if (c.destroy)
      DestroyInstance(session);
    else
      session->Disconnect();
    auto took = std::chrono::steady_clock::now() - start;
    caller.join();
    EXPECT_LT(took, 5s);  // the promise is one second
    EXPECT_EQ(result.load(), 0);
    ASSERT_TRUE(heard.outcomes.WaitFor(1));
    std::this_thread::sleep_for(100ms);  // nothing further arrives
    EXPECT_EQ(heard.outcomes.count(), 1);
    EXPECT_EQ(heard.errors[0], (std::pair<std::string, i32>{platform::SocketErrorText(platform::kSockConnAborted) +
                                                                " (127.0.0.1:" + std::to_string(port) + ")",
                                                            10053}));
    // A Disconnect case still owns the instance, so it destroys it here.
    if (!c.destroy) {
      EXPECT_FALSE(session->IsConnected());
      DestroyInstance(session);
    }
  }
}

// 2000 DDP entries that never resolve. With slow look-ups, Disconnect must not wait for them. With
// instant look-ups, exactly kMaxServerEntries are tried and all fail, so the data server falls
// back to the logon server.
TEST_F(LogonTest, ThousandsOfUnresolvableServers) {
  LogonScript script = LogonScript::Accepted("many");
  for (int i = 0; i < 2000; ++i) script.servers.push_back({"DDP", "http://s" + std::to_string(i) + ".invalid:80/"});
  market.AddAccount({"u", "p", script});
  {
    // Slow look-ups: Disconnect does not wait for them.
    SlowLookup lookup(300);
    ASSERT_TRUE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", false, &listener));
    ASSERT_TRUE(Eventually([] { return SlowLookup::calls.load() > 0; }));
    auto start = std::chrono::steady_clock::now();
    instance->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the promise is one second
    EXPECT_FALSE(instance->IsConnected());
  }
  {
    // Quick look-ups: one answer's entries are bounded.
    SlowLookup lookup(0);
    ASSERT_TRUE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 60000, false, &listener));
    EXPECT_EQ(SlowLookup::calls.load(), static_cast<int>(JInstance::kMaxServerEntries));
    EXPECT_EQ(ntohs(instance->DataServer().sin_port), market.plain_port());
    instance->Disconnect();
  }
}

// Two instances with heartbeat periods of 20 ms and 300 ms each open a trades feed. Each feed must
// see at least two PING lines.
TEST_F(LogonTest, EveryInstanceKeepsItsOwnHeartbeat) {
  market.AddAccount({"u", "p", LogonScript::Accepted("c")});
  auto slow = NewInstance();
  instance->SetHeartbeatPeriodMs(20);
  slow->SetHeartbeatPeriodMs(300);
  TradesRecorder trades;
  for (JInstance* session : {instance.get(), slow.get()}) {
    ASSERT_TRUE(session->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, &listener));
    ASSERT_TRUE(session->ListenAllTrades("EQ", "A", &trades));
  }
  auto first = market.feeds().WaitForFeed(kTradesFeedPath, 0), second = market.feeds().WaitForFeed(kTradesFeedPath, 1);
  ASSERT_TRUE(first && second);
  // Counts the exact PING 1 lines on one feed.
  auto pinged = [](const std::shared_ptr<FeedConnection>& feed) {
    auto lines = feed->Lines();
    return std::count(lines.begin(), lines.end(), "PING 1\n") >= 2;
  };
  // The quick instance's pings do not hold back the slow one's.
  EXPECT_TRUE(Eventually([&] { return pinged(first) && pinged(second); }));
  slow->Disconnect();
}

TEST_F(LogonTest, DisconnectFromAListenerInsideTheLogonCall) {
  // A TLS handshake failure reaches the listener on the caller's thread,
  // inside Logon; the listener's Disconnect takes effect when Logon returns.
  struct Disconnecting : LogonListener {
    JInstance* session = nullptr;
    void OnError(const std::string& text, i32 code) override {
      LogonListener::OnError(text, code);
      EXPECT_TRUE(session->Disconnect());
    }
  } heard;
  heard.session = instance.get();
  EXPECT_FALSE(instance->Logon("127.0.0.1", market.plain_port(), "u", "p", true, &heard));
  // The Disconnect made inside the callback has left no connection manager by the time Logon
  // returns.
  EXPECT_EQ(instance->connectionManager(), nullptr);
  // The same with Connect: the handshake error again reaches the listener, which disconnects.
  EXPECT_FALSE(instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 60000, true, &heard));
  EXPECT_EQ(instance->connectionManager(), nullptr);
  ASSERT_EQ(heard.errors.size(), 2u);
  EXPECT_EQ(heard.errors[0].second, TesselError_SslFailure);
  EXPECT_EQ(heard.errors[1].second, TesselError_SslFailure);
  // Afterwards the instance logs on as usual.
  market.AddAccount({"u", "p", LogonScript::Accepted("c")});
  // A TLS logon to the TLS port then succeeds.
  EXPECT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &listener));
}
