/*
 * Exercises the request framework built on the HTTP channel: the GET text a request builds, what a
 * one-shot request's listener hears when its connection fails, refusals made before any socket
 * opens, the answer-limit timeout and the text of error answers. The helper kinds fit together
 * through TestFactory, which the connection manager calls to make an EndParser and a TestOneShot
 * sharing one result latch. The parser sets that latch once the body ends in "END", and from then
 * on failures are no longer passed to the listener. The request's destructor marks its Journal
 * deleted, which is what each test waits on before checking what was heard.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/errors.h"
#include "tessel_request_framework.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "transport_fixtures.h"

using namespace transport_test;
using namespace testing_support;

namespace {

// Lets a test build a JGetRequest's text without a network: the url and extra header go straight
// into the base's protected members after the base constructor has run.
template <typename Kind>
class UrlRequest : public JGetRequest<Kind> {
 public:
  UrlRequest(JConnectionManager* m, const sockaddr_in& server, std::string url, std::string extra)
      : JGetRequest<Kind>(m, new TesselParser, server) {
    this->url_ = std::move(url);
    this->extraHeader_ = std::move(extra);
  }
};

// The answer of the test family is complete once its body ends in "END":
// the listener then counts its data, and the final result is in.
class EndParser : public TesselParser {
 public:
  EndParser(CancelDescrRecorder* listener, u64 cookie) : listener_(listener), cookie_(cookie) {}
  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  // The body is kept whole, so an "END" split across receives still matches: pieces "data...E" and
  // "ND" complete it on the second call. The latch is set before the data is counted, and every
  // byte is reported consumed.
  i32 ParseBody(const char* data, u64 size) override {
    body_.append(data, size);
    if (body_.size() >= 3 && body_.compare(body_.size() - 3, 3, "END") == 0) {
      latch_->Set();
      listener_->CountData();
    }
    return static_cast<i32>(size);
  }
  // TrySet lets only a failure that comes before the final result reach the listener, always as
  // TesselError_BadResponse whatever code arrived; the code is passed back unchanged.
  i32 OnError(i32 code, const char* text) override {
    if (latch_->TrySet()) listener_->OnError(cookie_, text, TesselError_BadResponse);
    return code;
  }

 private:
  CancelDescrRecorder* listener_;
  u64 cookie_;
  // Stays null until SetResultLatch; ParseBody and OnError both use it, so the factory must hand
  // it over before any byte is parsed.
  JResultLatch* latch_ = nullptr;
  std::string body_;
};

template <typename Kind>
class TestOneShot : public JOneShotRequest<Kind> {
 public:
  TestOneShot(JConnectionManager* m, TesselParser* p, const sockaddr_in& s, CancelDescrRecorder* listener,
              u64 cookie, std::string url, std::shared_ptr<Journal> journal)
      : JOneShotRequest<Kind>(m, p, s, "src\\tessel_test_family", 77), listener_(listener), cookie_(cookie),
        journal_(std::move(journal)) {
    this->url_ = std::move(url);
  }
  // Runs when the framework frees the request; flagging the journal under its mutex and waking
  // every waiter is what lets WaitDeleted return.
  ~TestOneShot() override {
    std::lock_guard<std::mutex> lock(journal_->mu);
    journal_->deleted = true;
    journal_->cv.notify_all();
  }

 protected:
  // Routes the framework's error report to the recorder, tagged with this request's cookie.
  void ReportError(const std::string& text, i32 code) override { listener_->OnError(cookie_, text, code); }

 private:
  CancelDescrRecorder* listener_;
  u64 cookie_;
  std::shared_ptr<Journal> journal_;
};

template <typename Kind>
struct TestFactory : JHttpRequestFactory {
  JHttpRequest* Create(JConnectionManager* m) override {
    auto* parser = failParser ? nullptr : new EndParser(listener, cookie);
    auto* request = NewRequest<TestOneShot<Kind>>(m, parser, server, listener, cookie, url, journal);
    // The parser settles the result through the request's own latch, so the parser and the request
    // agree on when the final result is in.
    if (request) parser->SetResultLatch(request->resultLatch());
    return request;
  }
  sockaddr_in server{};
  CancelDescrRecorder* listener = nullptr;
  u64 cookie = 0;
  std::string url;
  // Shared, so the test still holds the journal after the framework has deleted the request.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  bool failParser = false;
};

std::vector<std::string> Errors(CancelDescrRecorder& r) {
  std::vector<std::string> out;
  // The echo field carries the cookie each request was made with, so "9|...|10061" reads as
  // cookie, text and code.
  for (const ErrorReport& e : r.errors()) out.push_back(std::to_string(e.echo) + "|" + e.text + "|" + std::to_string(e.code));
  return out;
}

}  // namespace

// The GET text: url, "&" and the cookie (even an empty one), User-Agent,
// the channel's own server as Host, then the extra header.
TEST(RequestFramework, GetRequestText) {
  Library lib;
  TickingInstance instance;
  TesselConfig config;
  JConnectionManager manager(&instance, &config);  // never started: only the cookie is asked
  const sockaddr_in server = Loopback(8443);
  const std::string ua = "User-Agent: Test/tessel/2.1.0/1900/windows\r\nHost: 127.0.0.1:8443\r\n";
  struct Case {
    std::string cookie, url, extra, expected;
  } cases[] = {
      {"c00k1e", "/kv2/get-trades-zbin.php?sec=SBER", "", "GET /kv2/get-trades-zbin.php?sec=SBER&c00k1e HTTP/1.0\r\n" + ua + "\r\n"},
      {"c00k1e", "/kv2/get-alerts-zbin.php?", "", "GET /kv2/get-alerts-zbin.php?&c00k1e HTTP/1.0\r\n" + ua + "\r\n"},
      {"", "/kv2/x.php?a=1", "", "GET /kv2/x.php?a=1& HTTP/1.0\r\n" + ua + "\r\n"},
      {"k", "/kv2/orders.php?", "Connection: Keep-Alive\r\n",
       "GET /kv2/orders.php?&k HTTP/1.0\r\n" + ua + "Connection: Keep-Alive\r\n\r\n"},
  };
  // Each case is built for both kinds, and both must give byte-identical text; the empty cookie
  // still leaves the "&" after the url.
  for (const Case& c : cases) {
    instance.SetCookie(c.cookie);
    UrlRequest<Http> plain(&manager, server, c.url, c.extra);
    UrlRequest<Https> tls(&manager, server, c.url, c.extra);
    ASSERT_TRUE(plain.BuildRequest());
    ASSERT_TRUE(tls.BuildRequest());
    EXPECT_EQ(std::string(plain.sendData(), plain.sendLength()), c.expected);
    EXPECT_EQ(std::string(tls.sendData(), tls.sendLength()), c.expected);
  }
}

// What a one-shot request's listener hears from its connection: every
// failure before the final result, with the server in the text; nothing
// after it but a log line.
TEST(RequestFramework, OneShotSocketErrors) {
  Library lib;
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  const std::string answer = HttpResponse(200, "OK", "data...END");
  server.Handle("/answer", Reply(answer));
  // The answer's body ends in "data...END", so cutting its last 4 bytes drops ".END": the latch is
  // never set and the close is reported to the listener.
  server.Handle("/cut", CloseMidAnswer(answer, answer.size() - 4));
  server.Handle("/held", KeepOpenIn(held, answer));
  TickingInstance instance;
  instance.SetCookie("ck");
  ASSERT_TRUE(instance.StartConnectionManager());
  JConnectionManager* manager = instance.connectionManager();
  const u16 closed = ClosedPort();
  const std::string plain = std::to_string(server.plain_port());
  // A refused connect is logged with the request's file and line as well as its code.
  const std::string refusedLog = "sockErr '" + platform::SocketErrorText(platform::kSockConnRefused) +
                                 "': 10061, file: src\\tessel_test_family, line 77";
  struct Case {
    const char* name;
    bool tls;
    u16 port;
    const char* path;
    std::vector<std::string> errors;  // cookie|text|code
    int data;
    const char* logged;  // a log line part, or null when no sockErr line may appear
  } cases[] = {
      {"refused",
       false,
       closed,
       "/x",
       {"9|" + platform::SocketErrorText(platform::kSockConnRefused) + " (127.0.0.1:" + std::to_string(closed) +
        ")|10061"},
       0,
       refusedLog.c_str()},
      {"closed after the answer", false, server.plain_port(), "/answer", {}, 1, nullptr},
      {"closed before the answer ended",
       false,
       server.plain_port(),
       "/cut",
       {"9|Connection closed by server|0"},
       0,
       nullptr},
      {"TLS to a plain server",
       true,
       server.plain_port(),
       "/answer",
       {"9|Create SSL session failed (127.0.0.1:" + plain + ")|100"},
       0,
       "sockErr 'Create SSL session failed': 100"},
  };
  // The "closed after the answer" case hears one data call and no error: its close comes after the
  // latch was set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelDescrRecorder listener;
    bool started;
    std::shared_ptr<Journal> journal;
    // The two branches differ only in the kind, which must be fixed when the factory type is
    // compiled.
    if (c.tls) {
      TestFactory<Https> f;
      f.server = Loopback(c.port), f.listener = &listener, f.cookie = 9, f.url = std::string(c.path) + "?";
      journal = f.journal;
      started = manager->Execute(&f, nullptr, true);
    } else {
      TestFactory<Http> f;
      f.server = Loopback(c.port), f.listener = &listener, f.cookie = 9, f.url = std::string(c.path) + "?";
      journal = f.journal;
      started = manager->Execute(&f, nullptr, true);
    }
    EXPECT_TRUE(started);
    ASSERT_TRUE(journal->WaitDeleted());
    EXPECT_EQ(Errors(listener), c.errors);
    EXPECT_EQ(listener.dataCalls(), c.data);
    if (c.logged) {
      EXPECT_TRUE(lib.log.Contains(c.logged));
    }
  }
  // Checked over all the cases above: a connection closed by the server never writes a sockErr
  // line.
  EXPECT_FALSE(lib.log.Contains("sockErr 'Connection closed"));

  // A reset after the final result is only logged.
  CancelDescrRecorder listener;
  TestFactory<Http> f;
  f.server = Loopback(server.plain_port()), f.listener = &listener, f.cookie = 9, f.url = "/held?";
  ASSERT_TRUE(manager->Execute(&f, nullptr, true));
  // Waiting for the data first makes sure the final result is in before the reset, so the reset
  // can only be logged.
  ASSERT_TRUE(listener.WaitForData(1));
  ASSERT_TRUE(held->WaitFor(1));
  held->Get(0)->Reset();
  ASSERT_TRUE(f.journal->WaitDeleted());
  EXPECT_TRUE(lib.log.Contains("sockErr '" + platform::SocketErrorText(platform::kSockConnReset) + "': 10054"));
  EXPECT_TRUE(listener.errors().empty());
}

// A URL that could break the request line is refused before anything is
// sent; a factory that cannot make its parser makes nothing at all.
TEST(RequestFramework, RefusalsBeforeTheNetwork) {
  Library lib;
  LoopbackServer server;
  TickingInstance instance;
  ASSERT_TRUE(instance.StartConnectionManager());
  JConnectionManager* manager = instance.connectionManager();
  // Each url holds a byte that breaks the request line: a space, CR LF, DEL and a tab.
  for (const char* url : {"/x?name=a b", "/x?a=1\r\nX-Injected: 1", "/x?\x7F", "/x?\t"}) {
    SCOPED_TRACE(url);
    CancelDescrRecorder listener;
    TestFactory<Http> f;
    f.server = Loopback(server.plain_port()), f.listener = &listener, f.cookie = 5, f.url = url;
    EXPECT_FALSE(manager->Execute(&f, nullptr, true));
    ASSERT_TRUE(f.journal->WaitDeleted());
    // The refusal reaches the listener with the factory's cookie, 5, and code -1001.
    EXPECT_EQ(Errors(listener), std::vector<std::string>{"5|Bad request url|-1001"});
  }
  CancelDescrRecorder listener;
  TestFactory<Http> f;
  f.server = Loopback(server.plain_port()), f.listener = &listener, f.url = "/x?", f.failParser = true;
  // Preset to a non-null value so the check below shows that Execute writes null when it makes
  // nothing.
  JHttpRequest* out = reinterpret_cast<JHttpRequest*>(&f);
  EXPECT_FALSE(manager->Execute(&f, &out, true));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(listener.errors().empty());
  // No connection was accepted, so neither refusal reached the network.
  EXPECT_EQ(server.AcceptedCount(), 0u);
}

// Every exchange that waits for an answer fails once with the timeout
// (10060, the server's address after the text) when its server stays
// silent for the answer limit; a feed whose header has arrived may stay
// quiet for ever.
TEST(RequestFramework, SilentServersAreReportedOnceAfterTheAnswerLimit) {
  Library lib;
  constexpr u32 kLimitMs = 300;
  enum class Exchange { kLogon, kSecurities, kQuotes };
  struct Case {
    const char* name;
    Exchange exchange;
    std::function<void(TradingServer&)> misbehave;
    bool reported;
  } cases[] = {
      {"logon: silent after the TLS handshake", Exchange::kLogon,
       [](TradingServer& m) { m.server().SetSilentAfterHandshake(true); }, true},
      {"logon: silent after reading the request", Exchange::kLogon,
       [](TradingServer& m) { m.server().Handle("/kv2/login.php", Stall()); }, true},
      {"securities: accepted, never answered", Exchange::kSecurities,
       [](TradingServer& m) { m.server().Handle("/kv2/get-symbols-zbin.php", Stall()); }, true},
      {"securities: a header and no body", Exchange::kSecurities,
       [](TradingServer& m) {
         m.server().Handle("/kv2/get-symbols-zbin.php", StallAfter("HTTP/1.0 200 OK\r\n\r\n"));
       },
       true},
      {"feed: no header", Exchange::kQuotes, [](TradingServer& m) { m.feeds().HoldHeaders(true); }, true},
      {"feed: header, then quiet", Exchange::kQuotes, [](TradingServer&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TradingServer market;
    LogonScript script = LogonScript::Accepted("c");
    script.servers = {{"DDP", market.PlainUrl()}};
    market.AddAccount({"u", "p", script});
    TesselConfig config;
    std::unique_ptr<JInstance> instance(static_cast<JInstance*>(CreateInstance(&config)));
    instance->SetAnswerTimeoutMs(kLimitMs);
    LogonRecorder logon;
    SecuritiesRecorder securities;
    QuotesRecorder quotes;
    // The logon recorder hears errors unless the case is about securities or quotes.
    ErrorRecorder* heard = &logon;
    u16 port = market.plain_port();
    // A logon case misbehaves before Connect, and its timeout names the TLS port; the other cases
    // connect first and then time out against the plain data server.
    if (c.exchange == Exchange::kLogon) {
      c.misbehave(market);
      port = market.tls_port();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(instance->Connect("127.0.0.1", port, "u", "p", 20000, true, &logon));
      // Connect's own limit is 20000 ms, so returning within 10 s shows that the 300 ms answer
      // limit ended the logon.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    } else {
      ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon));
      c.misbehave(market);
      if (c.exchange == Exchange::kSecurities) {
        heard = &securities;
        ASSERT_TRUE(instance->GetGuide(&securities));
      } else {
        heard = &quotes;
        ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &quotes));
        // Waiting until the feed request has reached the server means the quiet time is counted
        // from a request that was really sent.
        ASSERT_TRUE(market.feeds().WaitForFeed(kQuotesFeedPath));
      }
    }
    if (c.reported) {
      ASSERT_TRUE(heard->WaitForErrors(1));
    }
    // Several limits more: nothing else arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kLimitMs));
    std::vector<std::string> errors;
    for (const ErrorReport& e : heard->errors()) errors.push_back(e.text + "|" + std::to_string(e.code));
    std::vector<std::string> expected;
    if (c.reported)
      expected.push_back(platform::SocketErrorText(platform::kSockTimedOut) + " (127.0.0.1:" + std::to_string(port) +
                         ")|10060");
    EXPECT_EQ(errors, expected);
    instance.reset();
  }
}

// What a listener hears of an error answer is readable text: the reason
// phrase, the status's fixed text when there is none, and never bytes of
// something that is not a status line.
TEST(RequestFramework, ErrorAnswersReachListenersAsReadableText) {
  Library lib;
  struct Case {
    const char* name;
    std::string answer;
    std::string heard;
  } cases[] = {
      {"a reason", "HTTP/1.0 503 Busy\r\n\r\n", "Busy"},
      {"an empty reason", "HTTP/1.0 503 \r\n\r\n", "Http status 503"},
      {"garbage for a header", std::string("\x8b\x1f\x08 \xff\xfe \x01\x02 junk\r\n\r\n"), "Bad http response"},
  };
  for (const Case& c : cases) {
    // Each answer is served once to the securities request and once to the quotes feed.
    for (bool feed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (feed ? ", feed" : ", securities"));
      TradingServer market;
      LogonScript script = LogonScript::Accepted("c");
      script.servers = {{"DDP", market.PlainUrl()}};
      market.AddAccount({"u", "p", script});
      market.server().Handle(feed ? kQuotesFeedPath : "/kv2/get-symbols-zbin.php", Reply(c.answer));
      TesselConfig config;
      std::unique_ptr<JInstance> instance(static_cast<JInstance*>(CreateInstance(&config)));
      LogonRecorder logon;
      ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon));
      SecuritiesRecorder securities;
      QuotesRecorder quotes;
      // The cast gives both branches of the conditional the common ErrorRecorder type.
      ErrorRecorder* heard = feed ? static_cast<ErrorRecorder*>(&quotes) : &securities;
      if (feed)
        ASSERT_TRUE(instance->ListenQuotes("EQ", "A", &quotes));
      else
        ASSERT_TRUE(instance->GetGuide(&securities));
      ASSERT_TRUE(heard->WaitForErrors(1));
      EXPECT_EQ(heard->errors()[0].text, c.heard);
      // All three cases, status 503 included, reach the listener as TesselError_BadResponse.
      EXPECT_EQ(heard->errors()[0].code, TesselError_BadResponse);
      instance.reset();
    }
  }
}
