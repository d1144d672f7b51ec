// The loopback trading server, driven by plain blocking sockets and a plain
// OpenSSL client.
#include "testing/market/loopback_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Plain TCP; TLS at any version from 1.0 up; and TLS held at exactly 1.0, to check the server
// still accepts the oldest version.
enum class Mode { kPlain, kTls, kTls10 };

// Used as the SCOPED_TRACE label for each mode's loop.
const char* ModeName(Mode m) {
  return m == Mode::kPlain ? "plain" : m == Mode::kTls ? "tls" : "tls1.0";
}

// How a client read loop ended.
enum class End { kClean, kAbrupt, kReset, kTimeout };

// A blocking client on 127.0.0.1 with a receive timeout.
class Client {
 public:
  // The receive timeout is set before connecting, so every later blocking read gives up after
  // rcv_timeout. The TLS handshake runs only after the TCP connect works. connected_ covers both
  // stages, so a failed handshake leaves it false.
  Client(uint16_t port, Mode mode, std::chrono::milliseconds rcv_timeout = 10s) {
    int error = 0;
    fd_ = platform::OpenStreamSocket(6, &error);
    platform::SetBlockingTimeouts(fd_, static_cast<uint32_t>(rcv_timeout.count()));
    sockaddr_in addr{};
    connected_ = platform::MakeAddress("127.0.0.1", port, &addr) && platform::ConnectBlocking(fd_, addr) == 0;
    if (connected_ && mode != Mode::kPlain) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      // Security level 0 and a floor of TLS 1.0 let OpenSSL settle on TLS 1.0, which its default
      // level refuses.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      // Capping the maximum as well means only TLS 1.0 is offered.
      if (mode == Mode::kTls10) SSL_CTX_set_max_proto_version(ctx_, TLS1_VERSION);
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  // The SSL object is freed before its context. Clearing the OpenSSL error queue stops this
  // client's failures from showing up in later checks on the same thread.
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    platform::CloseSocket(fd_);
    ERR_clear_error();
  }

  bool connected() const { return connected_; }

  // A blocking receive that ran out of time: "would block" on POSIX, "timed
  // out" on Windows.
  static bool TimedOut(int code) { return code == platform::kSockWouldBlock || code == platform::kSockTimedOut; }
  SSL* ssl() const { return ssl_; }

  // True only when the whole string went out in one call; a partial write counts as failure.
  bool Send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    int error = 0;
    return platform::SendSome(fd_, s.data(), s.size(), &error) == static_cast<ssize_t>(s.size());
  }

  // One read; appends to *out. Returns the count, or 0 with *end set.
  size_t ReadOnce(std::string* out, End* end) {
    char buf[65536];
    if (ssl_) {
      // Clearing the socket error first makes code reflect only this SSL_read. A stale error from
      // an earlier call could misclassify how the stream ended.
      platform::ClearLastSocketError();
      int n = SSL_read(ssl_, buf, sizeof buf);
      const int code = platform::LastSocketError();
      if (n > 0) {
        out->append(buf, n);
        return n;
      }
      // Classification: a TLS close_notify counts as clean. A timeout surfacing as WANT_READ or
      // SYSCALL counts as a timeout. A connection reset is a reset. Anything else, such as TCP
      // closing without close_notify, counts as abrupt.
      int err = SSL_get_error(ssl_, n);
      *end = err == SSL_ERROR_ZERO_RETURN                                                 ? End::kClean
             : TimedOut(code) && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_SYSCALL) ? End::kTimeout
             : code == platform::kSockConnReset                                           ? End::kReset
                                                                                          : End::kAbrupt;
      return 0;
    }
    // On plain TCP, a receive of 0 bytes is the peer's orderly close. Reset is checked before
    // timeout.
    int code = 0;
    ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf, &code);
    if (n > 0) {
      out->append(buf, n);
      return n;
    }
    *end = n == 0                             ? End::kClean
           : code == platform::kSockConnReset ? End::kReset
           : TimedOut(code)                   ? End::kTimeout
                                              : End::kAbrupt;
    return 0;
  }

  // Reads until the stream ends; counts the reads that returned data.
  std::string ReadToEnd(End* end, int* reads = nullptr) {
    // The loop stops on the first zero from ReadOnce, so *end is always set on return. A stalled
    // server ends the loop after the receive timeout.
    std::string out;
    int count = 0;
    while (ReadOnce(&out, end) > 0) ++count;
    if (reads) *reads = count;
    return out;
  }

  // Reads until `out` holds at least n bytes.
  std::string ReadAtLeast(size_t n) {
    std::string out;
    End end;
    // May return fewer than n bytes if the stream ends first; callers compare the content to catch
    // that.
    while (out.size() < n && ReadOnce(&out, &end) > 0) {
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Both TLS modes use the TLS port.
uint16_t PortFor(LoopbackServer& s, Mode m) { return s.port(m != Mode::kPlain); }

const Mode kModes[] = {Mode::kPlain, Mode::kTls, Mode::kTls10};

// For each mode, sends a POST with a query and a body to a registered handler, then a GET to an
// unknown path. Each answer is HTTP/1.0 and ends with a clean close. Both requests are recorded in
// full, each on its own connection.
TEST(LoopbackServer, RoutesRecordsAndAnswersUnknownPathsWith404) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    // Echoes the still-encoded query and the body back in the answer.
    server.Handle("/quote", [](const LoopbackRequest& req, LoopbackConnection& conn) {
      conn.Write(HttpResponse(200, "OK", "q=" + req.query + " body=" + req.body, {{"X-Kind", "quote"}}));
    });
    // The lower-case header name checks that header lookup ignores case, since it is later read
    // back as "Content-Length".
    const std::string post =
        "POST /quote?sym=SBER&x=%2B HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 5\r\n\r\nhello";
    {
      Client c(PortFor(server, mode), mode);
      ASSERT_TRUE(c.connected());
      if (mode == Mode::kTls10) {
        EXPECT_EQ(SSL_version(c.ssl()), TLS1_VERSION);
      }
      ASSERT_TRUE(c.Send(post));
      End end;
      // The body "q=sym=SBER&x=%2B body=hello" is 2 + 14 + 6 + 5 = 27 bytes.
      EXPECT_EQ(c.ReadToEnd(&end),
                "HTTP/1.0 200 OK\r\nContent-Length: 27\r\nX-Kind: quote\r\n\r\nq=sym=SBER&x=%2B body=hello");
      EXPECT_EQ(end, End::kClean);
    }
    {
      Client c(PortFor(server, mode), mode);
      ASSERT_TRUE(c.Send("GET /nowhere HTTP/1.0\r\nUser-Agent: t\r\n\r\n"));
      End end;
      EXPECT_EQ(c.ReadToEnd(&end), "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    // Waits until both requests are recorded before reading the list.
    ASSERT_TRUE(server.WaitForRequests(2));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/quote?sym=SBER&x=%2B");
    EXPECT_EQ(reqs[0].path, "/quote");
    EXPECT_EQ(reqs[0].query, "sym=SBER&x=%2B");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].Header("Content-Length"), "5");
    EXPECT_EQ(reqs[0].Header("host"), "127.0.0.1");
    EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
    EXPECT_EQ(reqs[0].body, "hello");
    // raw keeps the bytes exactly as sent, and query stays percent-encoded.
    EXPECT_EQ(reqs[0].raw, post);
    EXPECT_EQ(reqs[0].tls, mode != Mode::kPlain);
    EXPECT_EQ(reqs[1].path, "/nowhere");
    EXPECT_EQ(reqs[1].query, "");
    // Each Client opens its own connection: two ids and two accepts.
    EXPECT_NE(reqs[0].connection_id, reqs[1].connection_id);
    EXPECT_EQ(server.AcceptedCount(), 2u);
  }
}

// Fetches one 300-byte answer whole, then again one byte per write with 1 ms between. Both must
// reassemble to the same bytes.
TEST(LoopbackServer, OneBytePiecesReassembleToTheWholeAnswer) {
  std::string body;
  // The body cycles through a to z.
  for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
  const std::string answer = HttpResponse(200, "OK", body);
  for (Mode mode : {Mode::kPlain, Mode::kTls}) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    server.Handle("/a", Reply(answer));
    std::string whole, pieces;
    int whole_reads = 0, piece_reads = 0;
    End end;
    {
      Client c(PortFor(server, mode), mode);
      ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\n\r\n"));
      whole = c.ReadToEnd(&end, &whole_reads);
    }
    // Chunking set on the server applies to answers written after this point.
    server.SetChunking({1, 1ms});
    {
      Client c(PortFor(server, mode), mode);
      ASSERT_TRUE(c.Send("GET /a HTTP/1.0\r\n\r\n"));
      pieces = c.ReadToEnd(&end, &piece_reads);
    }
    EXPECT_EQ(whole, answer);
    EXPECT_EQ(pieces, answer);
    // Every piece is its own send (and TLS record), so the client's reads split.
    if (mode == Mode::kTls) {
      EXPECT_EQ(piece_reads, static_cast<int>(answer.size()));
    } else {
      EXPECT_GT(piece_reads, 1);
    }
  }
}

// After 30 bytes the server closes cleanly over plain and TLS, or over TLS without close_notify,
// which reads as abrupt. A reset sends no data and reads as a reset.
TEST(LoopbackServer, CloseMidAnswerAndReset) {
  const std::string answer = HttpResponse(200, "OK", std::string(100, 'z'));
  struct Case {
    Mode mode;
    LoopbackHandler handler;
    std::string expect;
    End end;
  } cases[] = {
      {Mode::kPlain, CloseMidAnswer(answer, 30), answer.substr(0, 30), End::kClean},
      {Mode::kTls, CloseMidAnswer(answer, 30), answer.substr(0, 30), End::kClean},
      {Mode::kTls, CloseMidAnswer(answer, 30, /*abrupt=*/true), answer.substr(0, 30), End::kAbrupt},
      {Mode::kPlain, ResetAfter(""), "", End::kReset},
      {Mode::kTls, ResetAfter(""), "", End::kReset},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(ModeName(tc.mode));
    LoopbackServer server;
    server.Handle("/x", tc.handler);
    Client c(PortFor(server, tc.mode), tc.mode);
    ASSERT_TRUE(c.Send("GET /x HTTP/1.0\r\n\r\n"));
    End end;
    EXPECT_EQ(c.ReadToEnd(&end), tc.expect);
    EXPECT_EQ(end, tc.end);
  }
}

TEST(LoopbackServer, RefusesNonHttpBytesAtOnce) {
  // A TLS client on the plain port must fail its handshake promptly rather
  // than wait for a header end that never comes.
  LoopbackServer server;
  // A TLS handshake against the plain port fails, so connected() is false.
  Client tls(server.plain_port(), Mode::kTls);
  EXPECT_FALSE(tls.connected());
  Client garbage(server.plain_port(), Mode::kPlain);
  ASSERT_TRUE(garbage.Send(GarbageBytes(64)));
  End end;
  // Non-HTTP bytes get a 400 at once, and no request is recorded.
  EXPECT_EQ(garbage.ReadToEnd(&end), "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The client's reads give up after 300 ms. The handler never answers, so the first read times out.
// Once the server is destroyed, the next read ends some other way, with no data.
TEST(LoopbackServer, StalledRequestGetsNoAnswerUntilShutdown) {
  auto server = std::make_unique<LoopbackServer>();
  server->Handle("/stall", Stall());
  Client c(server->plain_port(), Mode::kPlain, 300ms);
  ASSERT_TRUE(c.Send("GET /stall HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(server->WaitForRequests(1));
  std::string got;
  End end;
  EXPECT_EQ(c.ReadOnce(&got, &end), 0u);
  EXPECT_EQ(end, End::kTimeout);
  server.reset();
  EXPECT_EQ(c.ReadOnce(&got, &end), 0u);
  EXPECT_NE(end, End::kTimeout);
  EXPECT_EQ(got, "");
}

// KeepOpenIn stores the connection in a registry and keeps it open. The test can then read the
// client's command lines from it and push data to the client. Lines ending in CRLF or LF both come
// back without their ending. Bytes sent together with the request head count as the first line.
TEST(LoopbackServer, KeptOpenConnectionReadsCommandLinesAndTakesPushes) {
  for (Mode mode : {Mode::kPlain, Mode::kTls}) {
    SCOPED_TRACE(ModeName(mode));
    auto feeds = std::make_shared<ConnectionRegistry>();
    std::shared_ptr<LoopbackConnection> conn;
    {
      LoopbackServer server;
      // No Content-Length, so the client takes everything until the connection closes as the body.
      const std::string head = HttpResponse(200, "OK", "", {}, /*content_length=*/false);
      server.Handle("/feed", KeepOpenIn(feeds, head));
      auto c = std::make_unique<Client>(PortFor(server, mode), mode);
      ASSERT_TRUE(c->Send("GET /feed?c=1 HTTP/1.0\r\n\r\nADD 1 EQ SBER\r\n"));
      ASSERT_TRUE(feeds->WaitFor(1));
      conn = feeds->Get(0);
      std::string line;
      ASSERT_TRUE(conn->ReadLine(&line));
      EXPECT_EQ(line, "ADD 1 EQ SBER");
      ASSERT_TRUE(c->Send("PING 1\n"));
      ASSERT_TRUE(conn->ReadLine(&line));
      EXPECT_EQ(line, "PING 1");
      // No more lines arrive, so a read with a 50 ms limit returns false.
      EXPECT_FALSE(conn->ReadLine(&line, 50ms));

      ASSERT_TRUE(conn->Write("tick 1\n"));
      // The head plus the 7 bytes of "tick 1\n".
      EXPECT_EQ(c->ReadAtLeast(head.size() + 7), head + "tick 1\n");

      // The client goes away: the server notices, and writes start failing.
      c.reset();
      EXPECT_TRUE(conn->WaitPeerClosed());
      bool failed = false;
      // Writes to a closed peer can succeed for a while before one fails, so up to 1000 writes of
      // 1 KiB are tried.
      for (int i = 0; i < 1000 && !failed; ++i) failed = !conn->Write(std::string(1024, 'p'));
      EXPECT_TRUE(failed);
    }
    // The connection outlives its server: using it fails, it does not crash.
    EXPECT_FALSE(conn->is_open());
    EXPECT_FALSE(conn->Write("late\n"));
    std::string line;
    EXPECT_FALSE(conn->ReadLine(&line, 10ms));
  }
}

// /order answers and calls KeepAlive, so the next request on the same socket reaches the router.
// /pair reads the following request itself and answers both with one response; the stream then
// ends. There are four recorded requests on one connection and one accept.
TEST(LoopbackServer, KeptAliveConnectionServesSeveralRequests) {
  for (Mode mode : {Mode::kPlain, Mode::kTls}) {
    SCOPED_TRACE(ModeName(mode));
    LoopbackServer server;
    // The order stream: every request on one connection gets its own answer.
    server.Handle("/order", [](const LoopbackRequest& req, LoopbackConnection& conn) {
      conn.Write(HttpResponse(200, "OK", req.query));
      conn.KeepAlive();
    });
    // A handler may also read the next request itself.
    server.Handle("/pair", [](const LoopbackRequest& req, LoopbackConnection& conn) {
      LoopbackRequest next;
      ASSERT_TRUE(conn.ReadRequest(&next));
      conn.Write(HttpResponse(200, "OK", req.query + "+" + next.query));
    });
    Client c(PortFor(server, mode), mode);
    const std::string a1 = HttpResponse(200, "OK", "n=1"), a2 = HttpResponse(200, "OK", "n=2");
    ASSERT_TRUE(c.Send("GET /order?n=1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    EXPECT_EQ(c.ReadAtLeast(a1.size()), a1);
    // Two at once, then two that one handler reads together.
    ASSERT_TRUE(c.Send("GET /order?n=2 HTTP/1.0\r\n\r\nGET /pair?a HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.Send("GET /other?b HTTP/1.0\r\n\r\n"));
    End end;
    // /other is answered inside /pair's answer, so it gets no answer of its own.
    EXPECT_EQ(c.ReadToEnd(&end), a2 + HttpResponse(200, "OK", "a+b"));
    ASSERT_TRUE(server.WaitForRequests(4));
    auto reqs = server.Requests();
    for (const auto& r : reqs) EXPECT_EQ(r.connection_id, reqs[0].connection_id);
    EXPECT_EQ(reqs[3].path, "/other");
    EXPECT_EQ(server.AcceptedCount(), 1u);
  }
}

// Each mode gets a feed, a stall, a slow writer and an unfinished head. With the silent TLS client
// that is 9 accepts. Six requests complete, since the unfinished head is never recorded. After
// shutdown, every client read must end without waiting for its 10 s timeout.
TEST(LoopbackServer, ShutdownEndsEveryOpenConnection) {
  auto server = std::make_unique<LoopbackServer>();
  auto feeds = std::make_shared<ConnectionRegistry>();
  server->Handle("/feed", KeepOpenIn(feeds, "HTTP/1.0 200 OK\r\n\r\n"));
  server->Handle("/stall", Stall());
  server->Handle("/slow", [](const LoopbackRequest&, LoopbackConnection& conn) {
    // 1000 bytes at one per 50 ms is still being written when the server shuts down.
    conn.Write(HttpResponse(200, "OK", std::string(1000, 's')), {1, 50ms});
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (Mode mode : {Mode::kPlain, Mode::kTls}) {
    uint16_t port = PortFor(*server, mode);
    for (const char* text : {"GET /feed HTTP/1.0\r\n\r\n", "GET /stall HTTP/1.0\r\n\r\n",
                             "GET /slow HTTP/1.0\r\n\r\n", "GET /half-a-head"}) {
      clients.push_back(std::make_unique<Client>(port, mode));
      ASSERT_TRUE(clients.back()->Send(text));
    }
  }
  // And one that never starts its TLS handshake.
  Client silent(server->tls_port(), Mode::kPlain);
  ASSERT_TRUE(server->WaitForRequests(6));
  ASSERT_TRUE(feeds->WaitFor(2));
  ASSERT_TRUE(server->WaitForAccepted(9));
  server.reset();
  for (auto& c : clients) {
    End end;
    c->ReadToEnd(&end);
    EXPECT_NE(end, End::kTimeout);
  }
  // The feed's connection is closed by shutdown, so writes to it fail.
  EXPECT_FALSE(feeds->Get(0)->Write("x"));
}

// Checks the canned answers: without Content-Length the header ends right after the status line.
// The oversized head reaches the requested size and ends at its blank line. The bad status line
// has no space or tab. Garbage bytes have the asked length and don't start with "HTTP".
TEST(LoopbackServer, AnswerBuilders) {
  EXPECT_EQ(HttpResponse(500, "Oops", "", {}, false), "HTTP/1.0 500 Oops\r\n\r\n");
  std::string big = OversizedHeaderResponse(20 * 1024);
  size_t end = big.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_GE(end, 20u * 1024);
  EXPECT_EQ(end + 4, big.size());
  // The first LF sits right after the first CR, so no bare LF comes earlier.
  EXPECT_EQ(big.find('\n'), big.find("\r\n") + 1);  // a proper line ends the status line
  std::string bad = BadStatusLine();
  EXPECT_EQ(bad.substr(0, bad.find("\r\n")).find_first_of(" \t"), std::string::npos);
  EXPECT_EQ(GarbageBytes(100).size(), 100u);
  EXPECT_NE(GarbageBytes(4).substr(0, 4), "HTTP");
}

}  // namespace
}  // namespace testing_support
