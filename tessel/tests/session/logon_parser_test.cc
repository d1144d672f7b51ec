/*
 * Feeds HTTP logon answers straight into a JLogonParser bound to a local JInstance, with no
 * socket, then checks what the Listener recorded and what the instance kept. Logon copies an
 * answer into the parser's write pointer in pieces of a chosen size, calls Feed after each piece
 * and Finish at the end. It returns the outcome, the connected state and the cookie. Answer builds
 * the HTTP/1.0 text, with or without a Content-Length. The later tests call instance and free
 * functions directly: server-list choice, port scrambling, cookie trimming and address resolution.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/logon_records.h"
#include "tessel/statistics.h"
#include "tessel_http_logon.h"
#include "tessel_instance.h"

using namespace tessel;

namespace {

// Counts of each callback plus the last values seen. The tests expect exactly one of logons and
// errors to be 1.
struct Outcome {
  int logons = 0, errors = 0, updates = 0;
  std::string errorText;
  i32 errorCode = 0;
  std::vector<JPortfolioEntry> portfolios;
  std::vector<std::string> news, exchanges;
  std::string updateFirst, updateThird;
  JDateTime updateWhen = 0;
};

// Copies whatever each callback receives into o, so the values outlive the parser's own vectors.
struct Listener : TesselLogonListener {
  Outcome o;
  void OnLogon(std::vector<JPortfolioEntry>& p, std::vector<std::string>& n, std::vector<std::string>& e) override {
    ++o.logons;
    o.portfolios = p;
    o.news = n;
    o.exchanges = e;
  }
  void OnError(const std::string& text, i32 code) override {
    ++o.errors;
    o.errorText = text;
    o.errorCode = code;
  }
  void OnUpdateNotice(const std::string& first, JDateTime when, const std::string& third) override {
    ++o.updates;
    o.updateFirst = first;
    o.updateWhen = when;
    o.updateThird = third;
  }
};

struct LogonRun {
  Outcome outcome;
  bool authorized = false;
  std::string cookie;
};

// Feeds a whole HTTP answer in pieces of `step` bytes (0: whole), then ends
// the connection.
LogonRun Logon(const std::string& answer, size_t step = 0) {
  TesselConfig cfg;
  JInstance instance(cfg);
  Listener listener;
  JLogonParser parser(&instance, &listener);
  // A step of 0 means one piece holding the whole answer.
  if (step == 0) step = answer.size();
  bool failed = false;
  for (size_t at = 0; at < answer.size() && !failed;) {
    // Each piece is also capped by the parser's free space, so a large step never writes past the
    // parser's buffer.
    size_t n = std::min<size_t>({step, answer.size() - at, parser.GetFreeSpace()});
    memcpy(parser.GetWritePointer(), answer.data() + at, n);
    // A negative result means the parser refused the answer: feeding stops and Finish is skipped.
    failed = parser.Feed(static_cast<i64>(n)) < 0;
    at += n;
  }
  // Finish stands for the server closing the connection; an answer without a Content-Length can
  // only end here.
  if (!failed) parser.Finish();
  LogonRun r;
  r.outcome = listener.o;
  r.authorized = instance.IsConnected();
  r.cookie = instance.cookie();
  return r;
}

// Without a length, the body runs to the end of the connection, so the parser must rely on Finish.
std::string Answer(const std::string& body, const std::string& status = "200 OK", bool length = true) {
  std::string h = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n";
  if (length) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return h + "\r\n" + body;
}

// An accepted answer that exercises each section. The portfolios are one line with no tab, one
// with only two fields and one with a 40-character name. The exchange and news lines have text
// after a blank or a tab. There are also two server entries.
const std::string kAccepted =
    "<cookie>\r\nabc123\r\n</cookie>\r\n"
    "<update>\r\nnotice\t20240305140709\tthird\r\n</update>\r\n"
    "<portfolios>\r\nEQ\tP1\t2\tM1\r\nFX\tP2\r\nnotab\r\n"
    "EQ\t" + std::string(40, 'N') + "\r\n</portfolios>\r\n"
    "<exchanges>\r\nEQ MAIN\r\nFX\tx\r\n</exchanges>\r\n"
    "<news>\r\nn1 a\r\nn2\r\n</news>\r\n"
    "<ProgUrl>\r\nhttps://10.0.0.1:8443/\r\n</ProgUrl>\r\n<ProgType>\r\nOMS_SSL\r\n</ProgType>\r\n"
    "<ProgUrl>\r\nhttp://127.0.0.1:9000\r\n</ProgUrl>\r\n<ProgType>\r\nDDP\r\n</ProgType>\r\n"
    "<version>\r\n1.2.3\r\n</version>\r\n";

// The portfolio line with no tab is dropped, so 4 lines give 3 entries. A two-field line has an
// empty master, and the 40-character name is kept as 34 characters. Exchange and news names end at
// the first blank or tab.
void ExpectAccepted(const LogonRun& r) {
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.cookie, "abc123");
  EXPECT_EQ(r.outcome.logons, 1);
  EXPECT_EQ(r.outcome.errors, 0);
  EXPECT_EQ(r.outcome.updates, 1);
  ASSERT_EQ(r.outcome.portfolios.size(), 3u);
  const JPortfolioEntry& p = r.outcome.portfolios[0];
  EXPECT_STREQ(p.exchange, "EQ");
  EXPECT_STREQ(p.name1, "P1");
  EXPECT_STREQ(p.name3, "P1");
  EXPECT_EQ(p.status, 2);
  EXPECT_STREQ(p.master, "M1");
  EXPECT_STREQ(r.outcome.portfolios[1].master, "");
  EXPECT_EQ(std::string(r.outcome.portfolios[2].name3), std::string(34, 'N'));
  EXPECT_EQ(r.outcome.exchanges, (std::vector<std::string>{"EQ", "FX"}));
  EXPECT_EQ(r.outcome.news, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(r.outcome.updateFirst, "notice");
  EXPECT_EQ(r.outcome.updateThird, "third");
  // The time field's fourteen digits come back as hexadecimal digits followed by 00.
  EXPECT_EQ(r.outcome.updateWhen, 0x2024030514070900ull);
}

}  // namespace

// Every piece size, with and without a Content-Length, must give the same single logon.
TEST(LogonParser, AcceptedAnswerIsOneOutcomeWhateverTheSplit) {
  for (bool length : {true, false}) {
    for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(100)}) {
      SCOPED_TRACE(std::to_string(step) + (length ? " with length" : " to close"));
      ExpectAccepted(Logon(Answer(kAccepted, "200 OK", length), step));
    }
  }
  // Split exactly at every line end of the body.
  std::string answer = Answer(kAccepted);
  // Start of the body, just past the blank line that ends the header.
  size_t header = answer.find("\r\n\r\n") + 4;
  // Each pass splits the answer in two Feed calls, right after one line end of the body.
  for (size_t at = answer.find('\n', header); at != std::string::npos; at = answer.find('\n', at + 1)) {
    TesselConfig cfg;
    JInstance instance(cfg);
    Listener l;
    JLogonParser parser(&instance, &l);
    for (std::string piece : {answer.substr(0, at + 1), answer.substr(at + 1)}) {
      memcpy(parser.GetWritePointer(), piece.data(), piece.size());
      ASSERT_GE(parser.Feed(static_cast<i64>(piece.size())), 0);
    }
    parser.Finish();
    EXPECT_EQ(l.o.logons, 1) << at;
    EXPECT_EQ(l.o.errors, 0) << at;
  }
}

// A last line with no line end still counts once the answer ends, whether it ends by length or by
// close.
TEST(LogonParser, LastLineWithoutLineEndCounts) {
  LogonRun r = Logon(Answer("<cookie>\r\nzz"));
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.cookie, "zz");
  LogonRun c = Logon(Answer("<cookie>\nyy", "200 OK", false));
  EXPECT_EQ(c.cookie, "yy");
}

// Each refusal gives one error and no logon, whether fed whole or byte by byte. A message section
// gives its own text. A 500 status gives its reason phrase, while a 503 with no phrase falls back
// to the generic text. A bad status line, a cut header, and a body shorter than its Content-Length
// each give their own text.
TEST(LogonParser, Refusals) {
  struct Case {
    std::string answer;
    std::string text;
    i32 code;
  } cases[] = {
      {Answer("<message>\r\nDenied\r\n</message>\r\n", "401 Unauthorized"), "Denied", TesselError_NotAuthorized},
      {Answer("<caps>\r\nx\r\n</caps>\r\n"), "Bad Server response", TesselError_BadResponse},
      {Answer("<b>Maintenance</b>"), "Maintenance", TesselError_NotAuthorized},
      {Answer("<html><body>x</body></html>"), "", TesselError_NotAuthorized},
      {Answer("<html>Try later"), "Bad Server response", TesselError_NotAuthorized},
      {Answer("no markup"), "Bad Server response", TesselError_BadResponse},
      {Answer(""), "Bad Server response", TesselError_BadResponse},
      {Answer("x", "500 Internal Server Error"), "Internal Server Error", TesselError_BadResponse},
      {Answer("x", "503 "), "Bad Server response", TesselError_BadResponse},
      {"garbage\r\n\r\n", "Bad http response", TesselError_BadResponse},
      {"HTTP/1.0 200 OK\r\nContent-Len", "Connection closed by server", TesselError_ClosedByServer},
      {"HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n<cookie>\r\nab\r\n", "Connection closed by server",
       TesselError_ClosedByServer},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(c.answer + " step " + std::to_string(step));
      LogonRun r = Logon(c.answer, step);
      EXPECT_FALSE(r.authorized);
      EXPECT_EQ(r.outcome.logons, 0);
      EXPECT_EQ(r.outcome.errors, 1);
      EXPECT_EQ(r.outcome.errorText, c.text);
      EXPECT_EQ(r.outcome.errorCode, c.code);
    }
  }
}

// Calls OnLogon directly with a server list, as a finished parse would. The first DDP entry
// becomes the data server. Since Logon never ran, TLS orders stay off, and the plain order server
// on port 80 is chosen even with sslOrders set.
TEST(LogonParser, ServerListsAndTlsSwitch) {
  TesselConfig cfg;
  cfg.sslOrders = 1;
  JInstance instance(cfg);
  NetStatistics::SetText("1.0");
  std::vector<JServerEntry> servers = {
      {"OMS_SSL", "https://10.0.0.1:8443/", ""}, {"OMS", "http://10.0.0.2:80", ""},
      {"DDP", "http://127.0.0.1:9000/kv2/", ""}, {"DDP", "http://127.0.0.1:99999", ""},
      {"DDP", "127.0.0.1", ""},                   {"OTHER", "http://10.0.0.9:1", ""},
  };
  instance.OnLogon(1, "c", servers);
  // TLS orders are switched on by Logon itself; without it the plain list.
  bool tls = true;
  // tls starts as true, so the test can see OrderServer clear it.
  sockaddr_in order = instance.OrderServer(&tls);
  EXPECT_EQ(ntohs(order.sin_port), 80);
  EXPECT_FALSE(tls);
  sockaddr_in data = instance.DataServer();
  EXPECT_EQ(ntohs(data.sin_port), 9000);
  sockaddr_in loopback{};
  ASSERT_TRUE(platform::MakeAddress("127.0.0.1", 9000, &loopback));
  EXPECT_EQ(data.sin_addr.s_addr, loopback.sin_addr.s_addr);
}

TEST(LogonParser, ScramblePort) {
  EXPECT_EQ(ScramblePort(8442), 8442);  // divisible by 3
  // Ports not divisible by 3 are moved into 20000 to 31999, the only range that mod 12000 plus
  // 20000 allows.
  for (int i = 0; i < 100; ++i) {
    u16 p = ScramblePort(8080);
    EXPECT_GE(p, 20000);
    EXPECT_LE(p, 31999);
  }
  // ((v mod 21247) + (v mod 6947) + (v mod 5531)) mod 12000 + 20000 with
  // v = (rand() mod 100) * 10000000 + port.
  struct Case {
    int draw;
    u16 port;
    u16 expected;
  } cases[] = {{0, 8080, 31762}, {1, 8080, 27644}, {37, 8080, 25508}, {99, 443, 31261}};
  // Worked example for draw 0 and port 8080: v is 8080, and 8080 + 1133 + 2549 = 11762, which is
  // below 12000, so the result is 31762.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    unsigned seed = 1;
    // Searches for a seed whose first rand() % 100 is the wanted draw, then reseeds so that
    // ScramblePort's draw gives the same value.
    for (;; ++seed) {
      srand(seed);
      if (rand() % 100 == c.draw) break;
    }
    srand(seed);
    EXPECT_EQ(ScramblePort(c.port), c.expected);
  }
  // Every port here, 0 included, is divisible by 3, so none of them changes.
  for (u16 port : {0, 3, 444, 8442, 65535}) EXPECT_EQ(ScramblePort(port), port);
}

// Trailing spaces and tabs are cut from the cookie line while inner blanks are kept. An all-blank
// line leaves no cookie, and the logon is refused.
TEST(LogonParser, CookieLineLosesTrailingBlanks) {
  struct Case {
    std::string line;
    std::string cookie;  // empty: no cookie, refused
  } cases[] = {{"abc  ", "abc"}, {"abc\t \t", "abc"}, {"a b ", "a b"}, {"abc", "abc"}, {" \t ", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogonRun r = Logon(Answer("<cookie>\r\n" + c.line + "\r\n</cookie>\r\n"));
    EXPECT_EQ(r.authorized, !c.cookie.empty());
    EXPECT_EQ(r.cookie, c.cookie);
  }
}

// A name that does not resolve, or an empty name, gives an address whose family is 0.
TEST(LogonParser, ResolveAddress) {
  EXPECT_EQ(JInstance::ResolveAddress("127.0.0.1", 80).sin_family, AF_INET);
  EXPECT_EQ(ntohs(JInstance::ResolveAddress("127.0.0.1", 8080).sin_port), 8080);
  EXPECT_EQ(JInstance::ResolveAddress("localhost", 1).sin_family, AF_INET);
  EXPECT_EQ(JInstance::ResolveAddress("nohost.invalid", 1).sin_family, 0);
  EXPECT_EQ(JInstance::ResolveAddress("", 1).sin_family, 0);
}
