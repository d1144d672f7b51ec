/*
 * Runs TLS channels against the loopback server's TLS port: one answer delivered whole and in
 * one-byte pieces, a run of failures each matched to its socket-error reports and parser errors,
 * bytes left over after a read, and a sender thread writing while the worker reads. Each test
 * starts the library, a server and a manager. StartChannel returns a journal that outlives the
 * channel, and each test waits on that journal for the body, the reports or the deletion it
 * expects.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessel/errors.h"
#include "tessel/statistics.h"
#include "transport_fixtures.h"

using namespace transport_test;
using namespace testing_support;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Only uppercase letters, and the i / 26 term shifts each run of 26. For example, i = 1 gives
  // 'F', and i = 26 gives (130 + 1) % 26 = 1, so 'B'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 5 + i / 26) % 26);
  return s;
}

std::vector<std::string> Texts(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  // Drops the registered flag and formats each report as "code:text", the form of the expected
  // lists below.
  for (const Report& r : reports) out.push_back(std::to_string(r.code) + ":" + r.text);
  return out;
}

}  // namespace

// The same answer, whole and in one-byte records, through an asynchronous
// and a blocking handshake, reaches the parser unchanged.
TEST(TlsChannel, AnswerInOnePieceAndInOneBytePiecesGivesTheSameResult) {
  Library lib;
  LoopbackServer server;
  Manager manager;
  const std::string body = Pattern(20000);
  server.Handle("/a", Reply(HttpResponse(200, "OK", body)));
  auto async = StartChannel<TlsChannel>(manager, server.tls_port(), Get("/a"), true);
  auto sync = StartChannel<TlsChannel>(manager, server.tls_port(), Get("/a"), false);
  ASSERT_TRUE(async->WaitDeleted());
  ASSERT_TRUE(sync->WaitDeleted());
  // The third channel starts only after the first two are deleted, so only it sees the one-byte
  // chunking.
  server.SetChunking({1, 0ms});
  auto pieces = StartChannel<TlsChannel>(manager, server.tls_port(), Get("/a"), true);
  ASSERT_TRUE(pieces->WaitDeleted());
  for (auto& j : {async, sync, pieces}) {
    EXPECT_EQ(j->Body(), body);
    // The server closes after its reply, so every channel ends with exactly this one orderly-close
    // report.
    EXPECT_EQ(Texts(j->Reports()), std::vector<std::string>{"0:Connection closed by server"});
  }
  for (const LoopbackRequest& r : server.Requests()) EXPECT_EQ(r.raw, Get("/a"));
  // All three channels are deleted by now, so no secure connection may remain counted.
  EXPECT_EQ(NetStatistics::Snapshot().secureConnections, 0);
}

// One worker serves every case in turn, so a failure cannot leave anything
// behind that spoils the next channel.
TEST(TlsChannel, FailuresReachTheirReport) {
  Library lib;
  LoopbackServer server;
  // With one worker, the cases run strictly one after another on the same thread.
  Manager manager(1);
  const std::string answer = HttpResponse(200, "OK", Pattern(3000));
  server.Handle("/reset", ResetAfter(""));
  server.Handle("/bad", Reply(BadStatusLine()));
  server.Handle("/huge", Reply(OversizedHeaderResponse(9000)));
  server.Handle("/cut", CloseMidAnswer(answer, 1000, false));
  server.Handle("/drop", CloseMidAnswer(answer, 1000, true));
  server.Handle("/ok", Reply(answer));
  // The "refused" case connects here.
  const u16 closed = ClosedPort();
  struct Case {
    const char* name;
    u16 port;
    bool async;
    std::string path;
    std::vector<std::string> reports;
    std::vector<std::string> parserErrors;
  } cases[] = {
      {"refused", closed, true, "/", {"10061:" + platform::SocketErrorText(platform::kSockConnRefused)}, {}},
      // A plain server: the handshake fails (100), then the socket's own
      // pending error is reported as well.
      {"plain server",
       server.plain_port(),
       true,
       "/ok",
       {"100:Create SSL session failed", "0:" + platform::SocketErrorText(0)},
       {}},
      {"plain server, blocking", server.plain_port(), false, "/ok", {"100:Create SSL session failed"}, {}},
      {"reset",
       server.tls_port(),
       true,
       "/reset",
       {"10054:" + platform::SocketErrorText(platform::kSockConnReset)},
       {}},
      {"bad status", server.tls_port(), true, "/bad", {}, {"-1001:Bad http response"}},
      {"header over the buffer", server.tls_port(), true, "/huge", {}, {"-1001:Http header too large"}},
      {"orderly close mid-answer", server.tls_port(), true, "/cut", {"0:Connection closed by server"}, {}},
      {"dropped mid-answer", server.tls_port(), true, "/drop", {"0:Connection unexpected closed by server"}, {}},
      {"healthy after all that", server.tls_port(), true, "/ok", {"0:Connection closed by server"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // expectStarted follows async: the only blocking case fails its handshake, so StartRequest is
    // expected to return false there.
    auto j = StartChannel<TlsChannel>(manager, c.port, Get(c.path), c.async, c.async);
    // Channels auto-release, so waiting for deletion means the case is fully over before the next
    // starts.
    ASSERT_TRUE(j->WaitDeleted());
    EXPECT_EQ(Texts(j->Reports()), c.reports);
    EXPECT_EQ(j->ParserErrors(), c.parserErrors);
  }
}

// 12000 bytes arrive in one TLS record and the server then goes quiet: the
// part the first read could not take is still delivered.
TEST(TlsChannel, DecryptedBytesHeldBackAreStillDelivered) {
  Library lib;
  LoopbackServer server;
  // Declared before the manager, so the held connections stay open until after the manager is
  // destroyed.
  auto held = std::make_shared<ConnectionRegistry>();
  const std::string body = Pattern(12000);
  server.Handle("/quiet", KeepOpenIn(held, HttpResponse(200, "OK", body, {}, false)));
  Manager manager;
  auto j = StartChannel<TlsChannel>(manager, server.tls_port(), Get("/quiet"));
  // The server never closes, so the test waits for the bytes rather than for deletion.
  ASSERT_TRUE(j->WaitUntil([&](Journal& x) { return x.body.size() >= body.size(); }));
  EXPECT_EQ(j->Body(), body);
  // No close has happened, so no socket-error report may exist yet.
  EXPECT_TRUE(j->Reports().empty());
}

// A sender thread and the receiving worker use one session at the same
// time (the server echoes every line).
TEST(TlsChannel, SendingWhileReceivingOnOneSession) {
  Library lib;
  LoopbackServer server;
  server.Handle("/echo", [](const LoopbackRequest&, LoopbackConnection& conn) {
    conn.Write("HTTP/1.0 200 OK\r\n\r\n");
    std::string line;
    while (conn.ReadLine(&line)) conn.Write(line + "\n");
  });
  Manager manager;
  auto journal = std::make_shared<Journal>();
  auto* channel = new TlsChannel(manager.m, journal, Loopback(server.tls_port()), Get("/echo"));
  // The channel must outlive its request: the test deletes it itself, after the manager is gone.
  channel->autoRelease = false;
  ASSERT_TRUE(manager->StartRequest(channel, true));
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Line lengths vary with i % 200, so sends of many sizes interleave with the echoes being
    // read.
    std::string line = "line " + std::to_string(i) + " " + Pattern(i % 200) + "\n";
    expected += line;
    // Sent from the test thread while the manager's worker is reading the same session.
    ASSERT_TRUE(channel->SendOrQueue(line.data(), line.size()));
  }
  ASSERT_TRUE(journal->WaitUntil([&](Journal& x) { return x.body.size() >= expected.size(); }));
  EXPECT_EQ(journal->Body(), expected);
  EXPECT_EQ(NetStatistics::Snapshot().secureConnections, 1);
  // Destroying the manager ends the session, which the next check shows by the count dropping to
  // zero while the channel still exists.
  JConnectionManager::Destroy(manager.m);
  // Cleared so the Manager's destructor is not handed the already destroyed pointer.
  manager.m = nullptr;
  EXPECT_EQ(NetStatistics::Snapshot().secureConnections, 0);
  delete channel;
}
