// The connection lifecycle as a client sees it: the module created by its
// ProgID, an advised sink, and the loopback trading server on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "recording_sink.h"
#include "test_support.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace {

using server_test::ComPtr;
using server_test::RecordedCall;
using server_test::RecordingSink;
using server_test::TakeThreadError;
using testing_support::Eventually;
using testing_support::LogonScript;
using testing_support::SecurityRow;

// Recorded arguments keep their text wide; this turns it into an ANSI string so the tests can
// compare it with literals.
std::string Text(const server_test::RecordedArg& arg) {
  return comrt::ToAnsi(arg.text.c_str(), static_cast<INT>(arg.text.size()));
}

// A date-time as the wire carries it: decimal digits in nibbles.
uint64_t PackedUtc(time_t t) {
  struct tm u;
  // UTC fields, so the packed value does not depend on the test machine's time zone.
  gmtime_r(&t, &u);
  auto bcd = [](int v) { return static_cast<uint64_t>((v / 10) << 4 | v % 10); };
  int year = u.tm_year + 1900;
  return (bcd(year / 100) << 8 | bcd(year % 100)) << 48 | bcd(u.tm_mon + 1) << 40 | bcd(u.tm_mday) << 32 |
         bcd(u.tm_hour) << 24 | bcd(u.tm_min) << 16 | bcd(u.tm_sec) << 8;
}

// 1970-01-01 is day 25569 of the automation calendar.
double AutomationDate(time_t t) { return static_cast<double>(t) / 86400.0 + 25569.0; }

// A port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort() {
  // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back. The
  // socket is closed without ever listening, so a connect to that port is expected to be refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Registration comes first because Create looks the class up by ProgID.
    ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
    // One accepted account, "u" with "p". The securities are given unsorted (SBER, AAPL, GAZP),
    // and the first test expects them back sorted.
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    script.portfolios = {"EQ\tP1\t0\tP1"};
    market_.AddAccount({"u", "p", script});
    market_.SetSecurities({Row("SBER"), Row("AAPL"), Row("GAZP")});
    server_ = Create();
    ASSERT_TRUE(server_);
    // Advised before any test connects, so the sink records every event from the start.
    point_ = Advise(server_.get(), sink_);
  }

  // Short and long names are derived from the symbol, so a test can check them per row.
  static SecurityRow Row(const std::string& symbol) {
    SecurityRow row;
    row.symbol = symbol;
    row.shortName = "short " + symbol;
    row.longName = "long " + symbol;
    return row;
  }

  // Returns an owned raw reference, or null on failure. EXPECT is used because ASSERT cannot
  // return a value; the callers' ASSERT_TRUE then catches the null.
  static IKvServer* CreateRaw() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    IKvServer* server = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, reinterpret_cast<void**>(&server)),
              S_OK);
    return server;
  }
  static ComPtr<IKvServer> Create() { return ComPtr<IKvServer>(CreateRaw()); }

  // The cookie is dropped; the returned point keeps the connection point alive for as long as the
  // caller holds it.
  static ComPtr<IConnectionPoint> Advise(IKvServer* server, RecordingSink& sink) {
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__IKvClient, point.Receive()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
    return point;
  }

  HRESULT Connect(const std::string& host, uint16_t port, const std::string& login, const std::string& password) {
    comrt::Bstr h{std::string_view(host)}, l{std::string_view(login)}, p{std::string_view(password)};
    return server_->connect(h.get(), port, l.get(), p.get());
  }
  // Defaults to the accepted account on the market's TLS port.
  HRESULT Connect(const std::string& login = "u", const std::string& password = "p") {
    return Connect("127.0.0.1", market_.tls_port(), login, password);
  }
  HRESULT Configure(const std::string& settings) {
    return server_->ConfigureClient(comrt::Bstr(std::string_view(settings)).get());
  }

  // Keeps the recorded order, so index 0 is the earliest event with that DISPID.
  std::vector<RecordedCall> Events(DISPID dispid) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : sink_.Calls())
      if (c.dispid == dispid) out.push_back(c);
    return out;
  }
  std::vector<std::string> Disconnects() {
    std::vector<std::string> reasons;
    // Argument 0 is the only one Disconnected sends: the reason text.
    for (const RecordedCall& c : Events(KvClient_Disconnected)) reasons.push_back(Text(c.args[0]));
    return reasons;
  }
  // Polls until at least n such events have arrived, and returns false if Eventually gives up.
  bool WaitEvents(DISPID dispid, size_t n) {
    return Eventually([&] { return Events(dispid).size() >= n; });
  }
  bool Connected() {
    // 12 is neither VARIANT_TRUE nor VARIANT_FALSE, so the second check fails if IsConnected
    // leaves its out value unwritten.
    VARIANT_BOOL connected = 12;
    EXPECT_EQ(server_->IsConnected(&connected), S_OK);
    EXPECT_TRUE(connected == VARIANT_TRUE || connected == VARIANT_FALSE);
    return connected == VARIANT_TRUE;
  }

  std::string LogPath() const { return home_.Profile() + "/quarnet4-cli.log"; }
  // The messages of the log lines with this tag ("INFO", "ERROR", ...).
  std::vector<std::string> LogMessages(const std::string& tag) const {
    std::vector<std::string> messages;
    // A log line carries its tag as " - TAG : ", followed by the message and one trailing
    // character that substr drops.
    std::string marker = " - " + tag + " : ";
    for (const std::string& line : server_test::ReadLines(LogPath())) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      size_t begin = at + marker.size();
      messages.push_back(line.substr(begin, line.size() - begin - 1));  // without the blank ending every line
    }
    return messages;
  }
  size_t CountLog(const std::string& tag, const std::string& message) const {
    auto m = LogMessages(tag);
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }

  // Members are destroyed in reverse order: point_ and server_ are released first, then the sink,
  // the market, the latch and finally the temporary home.
  server_test::TempHome home_;
  testing_support::Latch guideAnswer_;  // outlives the server's handlers
  testing_support::TradingServer market_;
  RecordingSink sink_;  // outlives the object, which lets go of it
  ComPtr<IKvServer> server_;
  ComPtr<IConnectionPoint> point_;
};

TEST_F(ConnectionTest, ConnectsAndListsTheSymbolsInOrder) {
  // Checked before connecting, so a stale true would show up here.
  EXPECT_FALSE(Connected());
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  EXPECT_TRUE(Connected());
  EXPECT_EQ(market_.Logins(), (std::vector<std::pair<std::string, std::string>>{{"u", "p"}}));

  ASSERT_EQ(server_->GetSymbols(), S_OK);  // fires on this thread before it returns
  auto rows = Events(KvClient_AddSymbol);
  ASSERT_EQ(rows.size(), 3u);
  // The market was given SBER, AAPL, GAZP, so this order shows the rows come out sorted by symbol.
  const char* order[] = {"AAPL", "GAZP", "SBER"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& a = rows[i].args;
    // 15 arguments, the length of AddSymbol's parameter table. Arguments 0 and 1 are the row index
    // and the row count.
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[0].i4, static_cast<LONG>(i));
    EXPECT_EQ(a[1].i4, 3);
    EXPECT_EQ(Text(a[2]), order[i]);
  }
  const auto& g = rows[1].args;
  EXPECT_EQ(Text(g[3]), "short GAZP");
  EXPECT_EQ(Text(g[4]), "long GAZP");
  EXPECT_EQ(Text(g[5]), "S");
  EXPECT_EQ(g[6].i4, 2);  // decimals
  EXPECT_EQ(g[7].i4, 1);  // lot size
  EXPECT_EQ(g[8].r8, 1.0);  // punkt
  // Even an empty sec_ext_id arrives typed as VT_BSTR with empty text.
  EXPECT_EQ(g[10].vt, VT_BSTR);
  EXPECT_EQ(Text(g[10]), "");
  EXPECT_EQ(Text(g[11]), "EQ");
  EXPECT_EQ(g[14].r8, 0.0);  // strike

  EXPECT_EQ(CountLog("INFO", "Login OK, loading securities.."), 1u);
  EXPECT_EQ(CountLog("INFO", "Securities table loaded OK"), 1u);
  EXPECT_EQ(CountLog("INFO", "KvServer::GetSymbols method"), 1u);

  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_FALSE(Connected());
  // The session is stopped: nothing more can arrive.
  EXPECT_EQ(Events(KvClient_Connected).size(), 1u);
  EXPECT_EQ(Disconnects(), std::vector<std::string>{"Disconnected by user"});
}

// Each case pairs a row's exchange, step and decimals with the step expected in argument 9. For
// example, E1 on EQ with step 2 and 2 decimals expects 0.01, while F1 on FORTS with the same
// numbers expects 2.0, and E5 without a step expects 1.0.
TEST_F(ConnectionTest, StepsAndExpiryOfTheSymbols) {
  time_t now = time(nullptr);
  struct Case {
    const char* symbol;
    const char* exchange;
    bool hasStep;
    double step;
    int decimals;
    double reported;
  } cases[] = {
      {"E1", "EQ", true, 2, 2, 0.01}, {"E2", "EQ", true, 1, 2, 0.1},  {"E3", "EQ", true, 3, 2, 0.0},
      {"E4", "EQ", true, 2, 0, 0.0},  {"E5", "EQ", false, 0, 2, 1.0}, {"F1", "FORTS", true, 2, 2, 2.0},
      {"F2", "EQX", true, 0.5, 2, 0.5},
  };
  std::vector<SecurityRow> rows;
  for (const Case& c : cases) {
    SecurityRow row = Row(c.symbol);
    row.exchange = c.exchange;
    row.hasStep = c.hasStep;
    row.step = c.step;
    row.decimals = c.decimals;
    rows.push_back(row);
  }
  // X0 has no expiry, X1 expired a day before now and X2 expires a day after.
  SecurityRow never = Row("X0"), yesterday = Row("X1"), tomorrow = Row("X2");
  yesterday.expiry = PackedUtc(now - 86400);
  tomorrow.expiry = PackedUtc(now + 86400);
  rows.insert(rows.end(), {never, yesterday, tomorrow});
  market_.SetSecurities(rows);

  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  ASSERT_EQ(server_->GetSymbols(), S_OK);
  std::map<std::string, std::vector<server_test::RecordedArg>> bySymbol;
  for (const RecordedCall& c : Events(KvClient_AddSymbol)) bySymbol[Text(c.args[2])] = c.args;
  ASSERT_EQ(bySymbol.size(), rows.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_DOUBLE_EQ(bySymbol[c.symbol][9].r8, c.reported);
  }
  const auto& x0 = bySymbol["X0"];
  // Without an expiry, argument 12 is still typed VT_DATE but is 0.0, and the days-to-expiry
  // argument 13 is -1.
  EXPECT_EQ(x0[12].vt, VT_DATE);
  EXPECT_EQ(x0[12].r8, 0.0);
  EXPECT_EQ(x0[13].r8, -1.0);
  const auto& x1 = bySymbol["X1"];
  EXPECT_NEAR(x1[12].r8, AutomationDate(now - 86400), 1e-6);
  EXPECT_EQ(x1[13].r8, 0.0);
  const auto& x2 = bySymbol["X2"];
  EXPECT_NEAR(x2[12].r8, AutomationDate(now + 86400), 1e-6);
  // Slightly under 1 for X2, because time has passed since now was read.
  EXPECT_NEAR(x2[13].r8, 1.0, 0.01);
  EXPECT_LE(x2[13].r8, 1.0);
}

TEST_F(ConnectionTest, RefusedLogonsDisconnectWithTheServersText) {
  LogonScript emptyPage;
  emptyPage.kind = LogonScript::Kind::kErrorPage;
  emptyPage.body = "<html></html>";
  market_.AddAccount({"page", "p", emptyPage});
  struct Case {
    const char* login;
    const char* password;
    const char* reason;
  } cases[] = {
      {"u", "wrong", "Bad login or password"},  // the server's own text
      {"page", "p", "Bad logon or password"},   // an empty text gets ours
  };
  // n grows across the cases because the sink is never cleared, so each wait asks for one more
  // Disconnected than the last.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    ASSERT_EQ(Connect(c.login, c.password), S_OK);
    ASSERT_TRUE(WaitEvents(KvClient_Disconnected, ++n));
    EXPECT_EQ(Disconnects().back(), c.reason);
    EXPECT_FALSE(Connected());
    // Each refusal is logged exactly once with its reason in the message.
    EXPECT_EQ(CountLog("ERROR", std::string("Login failed: ") + c.reason + ":-1002"), 1u);
  }
  EXPECT_TRUE(Events(KvClient_Connected).empty());
}

TEST_F(ConnectionTest, FailuresBeforeAnyAnswerDisconnectOnce) {
  // The first case's empty host makes the lookup fail, and its reason shows an empty host before
  // the port. The refused case accepts any leading system text.
  uint16_t closed = ClosedPort();
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::regex reason;
  } cases[] = {
      {"no such host", "", market_.tls_port(),
       std::regex("DNS lookup error \\(:" + std::to_string(market_.tls_port()) + "\\)")},
      {"refused", "127.0.0.1", closed, std::regex(".+ \\(127\\.0\\.0\\.1:" + std::to_string(closed) + "\\)")},
      // A server that does not speak TLS: the handshake fails.
      {"no TLS", "127.0.0.1", market_.plain_port(), std::regex("Create SSL session failed.*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // connect returns S_OK even though the session then fails; the failure arrives only as a
    // Disconnected event.
    ASSERT_EQ(Connect(c.host, c.port, "u", "p"), S_OK);
    ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
    EXPECT_FALSE(Connected());
    // disconnect stops the failed session before it fires: a second report
    // of the same failure would show up before its event.
    ASSERT_EQ(server_->disconnect(), S_OK);
    auto reasons = Disconnects();
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_TRUE(std::regex_match(reasons[0], c.reason)) << reasons[0];
    EXPECT_EQ(reasons[1], "Disconnected by user");
    // Clearing resets the counts so the next case waits for its own first event.
    sink_.Clear();
  }
}

TEST_F(ConnectionTest, SecuritiesFailureAfterTheLogon) {
  // The handler holds the securities answer until the test counts the latch up, so the logon
  // completes while the list is still pending.
  market_.server().Handle("/kv2/get-symbols-zbin.php",
                          [this](const testing_support::LoopbackRequest&, testing_support::LoopbackConnection& conn) {
                            guideAnswer_.WaitFor(1);
                            conn.Write(testing_support::HttpResponse(500, "Server Error", "no list"));
                          });
  ASSERT_EQ(Connect(), S_OK);
  // Logged on, the securities list not there yet.
  ASSERT_TRUE(Eventually([&] { return Connected(); }));
  EXPECT_TRUE(Events(KvClient_Connected).empty());
  // Releases the held answer, which is a 500 error.
  guideAnswer_.CountUp();
  ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
  EXPECT_FALSE(Connected());
  // After the failure, calls that need the session report NotConnected and set thread error info.
  EXPECT_EQ(server_->GetSymbols(), KvErrorCode_NotConnected);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Connection not established");
  ASSERT_EQ(server_->disconnect(), S_OK);
  // Two events: the failure's own and the user's disconnect.
  EXPECT_EQ(Disconnects().size(), 2u);
  EXPECT_TRUE(Events(KvClient_Connected).empty());
}

TEST_F(ConnectionTest, DisconnectFiresEveryTime) {
  // The first event's handler disconnects again, on the same thread.
  std::atomic<bool> again{true};
  // Only the first Disconnected re-enters disconnect; the exchange stops the nested event from
  // re-entering again.
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_Disconnected && again.exchange(false)) {
      EXPECT_EQ(server_->disconnect(), S_OK);
    }
    return S_OK;
  };
  ASSERT_EQ(server_->disconnect(), S_OK);
  // On this thread, before disconnect returned.
  EXPECT_EQ(Disconnects(), std::vector<std::string>(2, "Disconnected by user"));
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Disconnects(), std::vector<std::string>(3, "Disconnected by user"));
  EXPECT_FALSE(Connected());
}

TEST_F(ConnectionTest, ConnectAgainKeepsTheFirstRecordOfASymbol) {
  // The second connect below comes without a disconnect, while the market now lists SBER changed
  // and a new NEW.
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  SecurityRow changed = Row("SBER");
  changed.longName = "changed";
  market_.SetSecurities({changed, Row("NEW")});
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 2));
  EXPECT_TRUE(Disconnects().empty());  // the first session ends silently
  EXPECT_EQ(market_.Logins().size(), 2u);
  ASSERT_EQ(server_->GetSymbols(), S_OK);
  std::map<std::string, std::string> longNames;
  for (const RecordedCall& c : Events(KvClient_AddSymbol)) {
    // nrows is 4: the three first symbols plus NEW. SBER keeps "long SBER" from the first load
    // instead of "changed".
    EXPECT_EQ(c.args[1].i4, 4);
    longNames[Text(c.args[2])] = Text(c.args[4]);
  }
  EXPECT_EQ(longNames, (std::map<std::string, std::string>{
                           {"AAPL", "long AAPL"}, {"GAZP", "long GAZP"}, {"NEW", "long NEW"}, {"SBER", "long SBER"}}));
}

TEST_F(ConnectionTest, ArgumentAndSettingErrors) {
  // Every case checks the code, then the error info that the failing call left on this thread,
  // with source "IKvServer".
  comrt::Bstr text{std::string_view("x")};
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT code;
    const char* description;
  } cases[] = {
      {"null ip", [&] { return server_->connect(nullptr, 1, text.get(), text.get()); }, KvErrorCode_BadParameters,
       "Some one string parameter is null, it is not allowed"},
      {"null login", [&] { return server_->connect(text.get(), 1, nullptr, text.get()); }, KvErrorCode_BadParameters,
       "Some one string parameter is null, it is not allowed"},
      {"null password", [&] { return server_->connect(text.get(), 1, text.get(), nullptr); },
       KvErrorCode_BadParameters, "Some one string parameter is null, it is not allowed"},
      {"symbols before connect", [&] { return server_->GetSymbols(); }, KvErrorCode_NotConnected,
       "Connection not established"},
      {"missing log folder",
       [&] {
         // The setting is accepted as text, and the bad folder is only found when connect starts
         // logging.
         EXPECT_EQ(Configure("logFilePath=" + home_.root() + "/missing"), S_OK);
         return Connect();
       },
       KvErrorCode_InternalError, "Parameter LogPath is a not valid directory.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, c.description);
    EXPECT_EQ(error->source, "IKvServer");
  }
  // A null out pointer gives plain E_POINTER, not one of the KvErrorCode values.
  EXPECT_EQ(server_->IsConnected(nullptr), E_POINTER);
  EXPECT_TRUE(sink_.Calls().empty());
  EXPECT_FALSE(Connected());
  // No connect got as far as the log.
  EXPECT_FALSE(server_test::Exists(LogPath()));
}

TEST_F(ConnectionTest, LogRotationAndBanner) {
  {
    // A log left by an earlier run, which the first connect should move aside.
    std::ofstream old(LogPath());
    old << "the previous run\n";
  }
  // 0 is out of range, and the warning for it is expected once per connect, twice in all.
  ASSERT_EQ(Configure("maxWorkerThreads=0"), S_OK);
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 2));

  std::vector<std::string> dated;
  for (const auto& entry : std::filesystem::directory_iterator(home_.Profile())) {
    std::string name = entry.path().filename().string();
    if (name != "quarnet4-cli.log") dated.push_back(name);
  }
  ASSERT_EQ(dated.size(), 1u);  // the second connect leaves the open log alone
  // The moved log gets a date and time suffix of digits in that shape.
  EXPECT_TRUE(std::regex_match(dated[0], std::regex(R"(quarnet4-cli\.log\.\d{4}-\d{2}-\d{2}_\d{6})"))) << dated[0];
  EXPECT_EQ(server_test::ReadFile(home_.Profile() + "/" + dated[0]), "the previous run\n");

  auto info = LogMessages("INFO");
  ASSERT_GE(info.size(), 4u);
  // The first four INFO messages form the banner. The thread count shows the default 7 that
  // replaced the rejected 0.
  EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 4),
            (std::vector<std::string>{"QuarNET4 client module (v4.0.14415.0) logging started..",
                                      "Logging level is set to 4 value.",
                                      "Using maximum 7 worker threads to process data.",
                                      "Store logs in " + home_.Profile() + "/"}));
  EXPECT_EQ(CountLog("INFO", "QuarNET4 client module (v4.0.14415.0) logging started.."), 1u);
  EXPECT_EQ(CountLog("WARN", "Reinitializing logger. command ignored"), 0u);
  EXPECT_EQ(CountLog("WARN", "maxWorkerThreads \"0\" is out of range 1..255, using 7"), 2u);
  std::string trying = "Trying to authenticate in 127.0.0.1:" + std::to_string(market_.tls_port()) +
                       " using secure connection (login u)";
  // Both connects log their attempt, while the banner appears only once.
  EXPECT_EQ(CountLog("INFO", trying), 2u);
}

TEST_F(ConnectionTest, HandlersCallBackIntoTheObject) {
  // The handler acts on the first Disconnected of each round.
  std::atomic<int> round{1}, calls{0};
  testing_support::Latch handled;
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid != KvClient_Disconnected || calls++ != 0) return S_OK;
    if (round == 1) {
      // Round 1 reconfigures, checks the state and disconnects from inside the handler, adding
      // "Disconnected by user" as the second event.
      EXPECT_EQ(Configure("logLevel=5"), S_OK);
      EXPECT_FALSE(Connected());
      EXPECT_EQ(server_->disconnect(), S_OK);
    } else {
      // Round 2 reconnects from inside the handler with the accepted account.
      EXPECT_EQ(Connect(), S_OK);
    }
    handled.CountUp();
    return S_OK;
  };
  // On a library thread: the refusal is read by a worker.
  ASSERT_EQ(Connect("u", "wrong"), S_OK);
  ASSERT_TRUE(handled.WaitFor(1));
  EXPECT_EQ(Disconnects(), (std::vector<std::string>{"Bad login or password", "Disconnected by user"}));

  // On the client's own thread, inside connect: the failed lookup is
  // reported before connect returns, and the handler connects again.
  calls = 0;
  round = 2;
  // The empty host fails inside connect, so the handler has already run (count 2) by the time
  // connect returns.
  ASSERT_EQ(Connect("", market_.tls_port(), "u", "p"), S_OK);
  EXPECT_EQ(handled.count(), 2);
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  EXPECT_TRUE(Connected());
  EXPECT_EQ(Disconnects(), (std::vector<std::string>{"Bad login or password", "Disconnected by user",
                                                     "DNS lookup error (:" + std::to_string(market_.tls_port()) + ")"}));
}

TEST_F(ConnectionTest, ReconnectInsideTheHandlerOfSeveralFailingFeeds) {
  // The usual automatic reconnect: every Disconnected but the user's own
  // connects again, on the worker that fired it. The three feeds of a
  // session are reset at once; the reports of the two that lose the race
  // belong to the session just left and must not end the new one.
  std::atomic<bool> reconnect{true};
  // Reconnects on every Disconnected while reconnect is set, from whichever thread fired it.
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_Disconnected && reconnect) {
      EXPECT_EQ(Connect(), S_OK);
    }
    return S_OK;
  };
  // The three subscriptions that open the three feeds of a session.
  HRESULT (IKvServer::*listens[])(BSTR) = {&IKvServer::ListenQuotes, &IKvServer::ListenBidAsks,
                                           &IKvServer::ListenTicks};
  const char* paths[] = {testing_support::kQuotesFeedPath, testing_support::kOrdersFeedPath,
                         testing_support::kTradesFeedPath};
  constexpr size_t kRuns = 20;
  ASSERT_EQ(Connect(), S_OK);
  for (size_t run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(WaitEvents(KvClient_Connected, run + 1));
    comrt::Bstr symbol{std::string_view("SBER")};
    for (auto listen : listens) {
      ASSERT_EQ((server_.get()->*listen)(symbol.get()), S_OK);
    }
    std::vector<std::shared_ptr<testing_support::FeedConnection>> feeds;
    for (const char* path : paths) {
      feeds.push_back(market_.feeds().WaitForFeed(path, run));
      ASSERT_TRUE(feeds.back()) << path;
      // Waits until each feed has subscribed SBER on EQ, so all three are live before the break.
      ASSERT_GT(feeds.back()->WaitForId("EQ", "SBER"), 0) << path;
    }
    // Breaks all three together; the next lines expect one new Connected and exactly one more
    // Disconnected, not three.
    for (auto& feed : feeds) feed->Break();
    ASSERT_TRUE(WaitEvents(KvClient_Connected, run + 2));
    EXPECT_EQ(Disconnects().size(), run + 1);
  }
  reconnect = false;
  ASSERT_EQ(server_->disconnect(), S_OK);
  // One event per outage, and every one the failure of a feed.
  auto reasons = Disconnects();
  ASSERT_EQ(reasons.size(), kRuns + 1);
  for (size_t run = 0; run < kRuns; ++run) {
    // Each outage's reason names the plain port, where the feeds connect.
    EXPECT_NE(reasons[run].find("(127.0.0.1:" + std::to_string(market_.plain_port()) + ")"), std::string::npos)
        << reasons[run];
  }
  EXPECT_EQ(reasons.back(), "Disconnected by user");
  EXPECT_EQ(Events(KvClient_Connected).size(), kRuns + 1);
  EXPECT_EQ(market_.Logins().size(), kRuns + 1);
}

TEST_F(ConnectionTest, DisconnectCutsShortALogonThatHearsNothing) {
  // The server accepts and never starts TLS: the handshake hears nothing.
  market_.server().SetSilentBeforeHandshake(true);
  // connect blocks in the handshake, so it runs on its own thread while this thread calls
  // disconnect.
  std::thread caller([&] { EXPECT_EQ(Connect(), S_OK); });
  ASSERT_TRUE(market_.server().WaitForAccepted(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->disconnect(), S_OK);
  auto took = std::chrono::steady_clock::now() - start;
  caller.join();
  EXPECT_LT(took, std::chrono::seconds(5));  // the handshake's own limit is 30 s
  EXPECT_FALSE(Connected());
  EXPECT_EQ(Disconnects(), std::vector<std::string>{"Disconnected by user"});
}

TEST_F(ConnectionTest, FirstConnectsOfSeveralObjectsShareOneLog) {
  {
    std::ofstream old(LogPath());
    old << "the previous run\n";
  }
  // The first connects of the process, at once: each rotates the log while
  // another may be creating it.
  constexpr int kObjects = 6;
  // A vector sized once, so the sinks do not move while the objects refer to them.
  std::vector<RecordingSink> sinks(kObjects);  // outlive the objects
  std::vector<ComPtr<IKvServer>> objects;
  std::vector<ComPtr<IConnectionPoint>> points;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(Create());
    points.push_back(Advise(objects.back().get(), sinks[i]));
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& object : objects) {
    threads.emplace_back([&, server = object.get()] {
      while (!go) std::this_thread::yield();
      comrt::Bstr h{std::string_view("127.0.0.1")}, l{std::string_view("u")}, p{std::string_view("p")};
      EXPECT_EQ(server->connect(h.get(), market_.tls_port(), l.get(), p.get()), S_OK);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  for (RecordingSink& sink : sinks) {
    EXPECT_TRUE(Eventually([&] { return !sink.Calls().empty(); }));
    // Each object's sink sees exactly one event, Connected.
    EXPECT_EQ(sink.Dispids(), std::vector<DISPID>{KvClient_Connected});
  }
  for (auto& object : objects) EXPECT_EQ(object->disconnect(), S_OK);

  // The previous run's log moved once; the new one stayed where it was
  // opened and holds every object's lines.
  std::vector<std::string> dated;
  for (const auto& entry : std::filesystem::directory_iterator(home_.Profile())) {
    std::string name = entry.path().filename().string();
    if (name != "quarnet4-cli.log") dated.push_back(name);
  }
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(server_test::ReadFile(home_.Profile() + "/" + dated[0]), "the previous run\n");
  // The banner and the per-object disconnect lines land in the one shared log.
  EXPECT_EQ(CountLog("INFO", "QuarNET4 client module (v4.0.14415.0) logging started.."), 1u);
  EXPECT_EQ(CountLog("INFO", "Disconnected by user.."), static_cast<size_t>(kObjects));
}

TEST_F(ConnectionTest, LastReleaseInsideAHandler) {
  // Drops the fixture's references, so the raw object below is held only through held and the
  // connection.
  point_.Reset();
  server_.Reset();
  IKvServer* object = CreateRaw();
  ASSERT_TRUE(object);
  // The returned connection point is released at once; the advise itself stays in place.
  Advise(object, sink_);
  // The handler lets go of the one reference left.
  std::atomic<IKvServer*> held{object};
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_Disconnected) {
      // The exchange releases at most once, even if several Disconnected events arrive.
      if (IKvServer* last = held.exchange(nullptr)) last->Release();
    }
    return S_OK;
  };
  comrt::Bstr h{std::string_view("127.0.0.1")}, l{std::string_view("u")}, p{std::string_view("wrong")};
  ASSERT_EQ(object->connect(h.get(), market_.tls_port(), l.get(), p.get()), S_OK);
  ASSERT_TRUE(WaitEvents(KvClient_Disconnected, 1));
  // The object goes once the library is done with the worker that fired.
  EXPECT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
  // The sink's reference count reaching zero shows the object released the sink it was advised.
  EXPECT_TRUE(Eventually([&] { return sink_.refs() == 0; }));
}

}  // namespace
