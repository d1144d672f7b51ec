#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "tessel/errors.h"
#include "tessel/statistics.h"
#include "transport_fixtures.h"

using namespace transport_test;
using namespace testing_support;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

using IoStatus = JHttpRequest::IoStatus;
using IoResult = JHttpRequest::IoResult;

IoResult Outcome(IoStatus status, i32 code = 0, std::string text = "", short waitFor = 0) {
  IoResult r;
  r.status = status;
  r.code = code;
  r.text = std::move(text);
  r.waitFor = waitFor;
  return r;
}

// A channel kind made of transport primitives only, as a new kind would
// be: each primitive answers from its script first, then does the plain
// socket's work. With a hold size set, a receive reads the socket into a
// store of its own and hands out at most that many bytes a call: bytes the
// socket's poll no longer sees, as a TLS session's decrypted ones.
class ScriptedChannel : public PlainChannel {
 public:
  using PlainChannel::PlainChannel;

  // Set before the request starts; used under the I/O lock afterwards.
  std::deque<IoResult> handshake, sends, receives;
  size_t holdSize = 0;

 protected:
  IoResult HandshakeStep() override { return Next(handshake) ? Take(handshake) : PlainChannel::HandshakeStep(); }
  IoResult SendSome(const char* data, u64 length) override {
    return Next(sends) ? Take(sends) : PlainChannel::SendSome(data, length);
  }
  IoResult ReceiveSome(char* data, u64 length) override {
    if (Next(receives)) return Take(receives);
    if (holdSize == 0) return PlainChannel::ReceiveSome(data, length);
    if (held_.empty()) {
      char buffer[65536];
      IoResult r = PlainChannel::ReceiveSome(buffer, sizeof buffer);
      if (r.status != IoStatus::kDone) return r;
      held_.assign(buffer, r.bytes);
    }
    IoResult r;
    r.bytes = std::min<u64>({length, holdSize, held_.size()});
    memcpy(data, held_.data(), r.bytes);
    held_.erase(0, r.bytes);
    return r;
  }
  bool BytesPending() override { return !held_.empty(); }

 private:
  static bool Next(const std::deque<IoResult>& script) { return !script.empty(); }
  static IoResult Take(std::deque<IoResult>& script) {
    IoResult r = script.front();
    script.pop_front();
    return r;
  }
  std::string held_;
};

}  // namespace

TEST(HttpChannel, UrlEncodeEscapesExactlyTheReservedBytes) {
  const std::string reserved = " \"#%&+;<>?[\\]`{|}";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool escaped = c < 0x20 || c >= 0x7F || reserved.find(ch) != std::string::npos;
    char expected[4];
    snprintf(expected, sizeof expected, "%%%02X", c);
    EXPECT_EQ(UrlEncode(&ch, 1), escaped ? std::string(expected) : std::string(1, ch)) << "byte " << c;
  }
  EXPECT_EQ(UrlEncode("", 0), "");
  EXPECT_EQ(UrlEncode("a b&c=d/e:f+g"), "a%20b%26c=d/e:f%2Bg");
}

TEST(HttpChannel, UrlEncodeNameEscapesOnlyWhatBreaksARequest) {
  const std::string breaking = " #%&+";
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    const bool escaped = c < 0x20 || c == 0x7F || breaking.find(static_cast<char>(c)) != std::string::npos;
    char expected[4];
    snprintf(expected, sizeof expected, "%%%02X", c);
    EXPECT_EQ(UrlEncodeName(one), escaped ? std::string(expected) : one) << "byte " << c;
  }
  EXPECT_EQ(UrlEncodeName("A&B C"), "A%26B%20C");
  EXPECT_EQ(UrlEncodeName("\xc1\xd0-1/x=y"), "\xc1\xd0-1/x=y");
  EXPECT_EQ(UrlEncodeName(std::string("a\0b", 3)), "a%00b");
}

TEST(HttpChannel, FormatGrowsByDoublingAndReusesTheBuffer) {
  JHttpRequest r(nullptr, nullptr, Loopback(1));
  const std::string exact(256, 'x');  // 256 bytes and the terminator do not fit in 256
  ASSERT_TRUE(r.Format("%s", exact.c_str()));
  EXPECT_EQ(r.sendCapacity(), 512u);
  EXPECT_EQ(std::string(r.sendData(), r.sendLength()), exact);
  ASSERT_TRUE(r.Format("%s-%d", "short", 7));
  EXPECT_EQ(r.sendCapacity(), 512u);
  EXPECT_EQ(std::string(r.sendData(), r.sendLength()), "short-7");
  const std::string big = Pattern(5000);
  ASSERT_TRUE(r.Format("[%s]", big.c_str()));
  EXPECT_EQ(r.sendCapacity(), 8192u);
  EXPECT_EQ(std::string(r.sendData(), r.sendLength()), "[" + big + "]");
}

// The same answer, sent whole and one byte per send, reaches the parser
// unchanged; the close that ends it is reported once, after unregistering.
TEST(HttpChannel, AnswerInOnePieceAndInOneBytePiecesGivesTheSameResult) {
  Library lib;
  LoopbackServer server;
  Manager manager;
  const std::string body = Pattern(20000);
  server.Handle("/a", Reply(HttpResponse(200, "OK", body)));
  auto whole = StartChannel<PlainChannel>(manager, server.plain_port(), Get("/a"));
  ASSERT_TRUE(whole->WaitDeleted());
  server.SetChunking({1, 0ms});
  auto pieces = StartChannel<PlainChannel>(manager, server.plain_port(), Get("/a"), false);
  ASSERT_TRUE(pieces->WaitDeleted());
  for (auto& j : {whole, pieces}) {
    EXPECT_EQ(j->Body(), body);
    ASSERT_EQ(j->Reports().size(), 1u);
    EXPECT_EQ(j->Reports()[0].code, 0);
    EXPECT_EQ(j->Reports()[0].text, "Connection closed by server");
    EXPECT_FALSE(j->Reports()[0].registered);
  }
  EXPECT_EQ(server.Requests()[0].raw, Get("/a"));
  EXPECT_EQ(NetStatistics::Snapshot().openConnections, 0);
}

// Every failure ends in exactly one report of the right kind: socket errors
// with their code and text, parser failures through the parser (a full
// buffer included) and nothing else.
TEST(HttpChannel, FailuresReachTheirReport) {
  Library lib;
  LoopbackServer server;
  Manager manager(1);
  server.Handle("/reset", ResetAfter(""));
  server.Handle("/bad", Reply(BadStatusLine()));
  server.Handle("/huge", Reply(OversizedHeaderResponse(9000)));
  server.Handle("/garbage", Reply(GarbageBytes(20000)));
  const u16 closed = ClosedPort();
  struct Case {
    const char* name;
    u16 port;
    bool async;
    std::string path;
    std::vector<std::string> reports;  // "code:text"
    std::vector<std::string> parserErrors;
  } cases[] = {
      {"refused async", closed, true, "/", {"10061:" + platform::SocketErrorText(platform::kSockConnRefused)}, {}},
      {"refused sync", closed, false, "/", {"10061:" + platform::SocketErrorText(platform::kSockConnRefused)}, {}},
      {"reset",
       server.plain_port(),
       true,
       "/reset",
       {"10054:" + platform::SocketErrorText(platform::kSockConnReset)},
       {}},
      {"bad status", server.plain_port(), true, "/bad", {}, {"-1001:Bad http response"}},
      {"header over the buffer", server.plain_port(), true, "/huge", {}, {"-1001:Http header too large"}},
      {"garbage", server.plain_port(), true, "/garbage", {}, {"-1001:Http header too large"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = StartChannel<PlainChannel>(manager, c.port, Get(c.path), c.async, c.async);
    ASSERT_TRUE(j->WaitDeleted());
    std::vector<std::string> reports;
    for (const Report& r : j->Reports()) reports.push_back(std::to_string(r.code) + ":" + r.text);
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(j->ParserErrors(), c.parserErrors);
  }
  // Requests that never connected took nothing off the counter.
  EXPECT_EQ(NetStatistics::Snapshot().openConnections, 0);
}

// Texts written before the asynchronous connect completes wait in the
// queue and go out after the request text, in order, once each.
TEST(HttpChannel, TextsWrittenWhileConnectingGoOutOnceInOrder) {
  Library lib;
  LoopbackServer server;
  auto held = std::make_shared<ConnectionRegistry>();
  server.Handle("/q", KeepOpenIn(held));
  TesselConfig config;
  // Not started yet: nothing can complete the connect until Start.
  auto* manager = new JConnectionManager(nullptr, &config);
  auto journal = std::make_shared<Journal>();
  auto* channel = new PlainChannel(manager, journal, Loopback(server.plain_port()), Get("/q"));
  ASSERT_TRUE(manager->StartRequest(channel, true));
  EXPECT_FALSE(channel->connected());
  ASSERT_TRUE(channel->SendOrQueue("second\n", 7));
  ASSERT_TRUE(channel->Format("third %d\n", 3));
  ASSERT_TRUE(channel->SendOrQueue());
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(held->WaitFor(1));
  auto conn = held->Get(0);
  std::string line;
  ASSERT_TRUE(conn->ReadLine(&line));
  EXPECT_EQ(line, "second");
  ASSERT_TRUE(conn->ReadLine(&line));
  EXPECT_EQ(line, "third 3");
  EXPECT_FALSE(conn->ReadLine(&line, 200ms));
  EXPECT_EQ(server.RequestCount(), 1u);
  JConnectionManager::Destroy(manager);
}

// A text far larger than the socket's buffer goes out whole: short sends
// continue where they stopped.
TEST(HttpChannel, LargeTextArrivesWholeThroughASmallSocketBuffer) {
  Library lib;
  LoopbackServer server;
  server.Handle("/big", [](const LoopbackRequest& req, LoopbackConnection& conn) {
    conn.Write(HttpResponse(200, "OK", std::to_string(req.body.size())));
  });
  Manager manager;
  auto journal = std::make_shared<Journal>();
  auto* channel = new PlainChannel(manager.m, journal, Loopback(server.plain_port()));
  channel->autoRelease = false;
  ASSERT_TRUE(manager->StartRequest(channel, false));
  ASSERT_EQ(platform::SetSendBufferSize(channel->socket(), 4096), 0);
  const std::string body = Pattern(1 << 20);
  const std::string text = "POST /big HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(channel->SendOrQueue(text.data(), text.size()));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(server.Requests()[0].body == body);
  ASSERT_TRUE(journal->WaitReports(1));
  EXPECT_EQ(journal->Body(), std::to_string(body.size()));
  EXPECT_EQ(NetStatistics::Snapshot().sentPackets, 1u);
  EXPECT_EQ(NetStatistics::Snapshot().sentBytes, text.size());
  JConnectionManager::Destroy(manager.m);
  manager.m = nullptr;
  delete channel;
}

// A peer that stops reading pins no caller: texts are queued and every
// call returns at once; once the queue has not moved for the bound, the
// request fails once with -1006 and is unregistered.
TEST(HttpChannel, PeerThatStopsReadingFailsOnceWithoutHoldingCallers) {
  Library lib;
  LoopbackServer server;
  server.Handle("/stall", Stall());
  Manager manager;
  auto journal = std::make_shared<Journal>();
  auto* channel = new PlainChannel(manager.m, journal, Loopback(server.plain_port()), Get("/stall"));
  channel->autoRelease = false;
  channel->SetSendStallLimitMs(300);
  ASSERT_TRUE(manager->StartRequest(channel, false));
  ASSERT_TRUE(server.WaitForRequests(1));
  platform::SetSendBufferSize(channel->socket(), 4096);
  const std::string piece(1 << 20, 'z');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(channel->SendOrQueue(piece.data(), piece.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(journal->WaitReports(1));
  EXPECT_EQ(journal->Reports()[0].code, TesselError_TransmitError);
  EXPECT_EQ(journal->Reports()[0].text, "Request transmit error, network problem");
  EXPECT_TRUE(Eventually([&] { return !manager->IsRegistered(channel); }));
  EXPECT_EQ(channel->socket(), -1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(journal->Reports().size(), 1u);
  JConnectionManager::Destroy(manager.m);
  manager.m = nullptr;
  delete channel;
}

// A send into a connection the server reset is reported, not a signal that
// ends the process.
TEST(HttpChannel, SendAfterResetIsReported) {
  Library lib;
  LoopbackServer server;
  server.Handle("/reset", ResetAfter(""));
  TesselConfig config;
  auto* manager = new JConnectionManager(nullptr, &config);  // no receive steps
  auto journal = std::make_shared<Journal>();
  auto* channel = new PlainChannel(manager, journal, Loopback(server.plain_port()), Get("/reset"));
  channel->autoRelease = false;
  ASSERT_TRUE(manager->StartRequest(channel, false));
  ASSERT_TRUE(platform::WaitSocket(channel->socket(), POLLIN, 10000));  // the reset arrived
  EXPECT_FALSE(channel->SendOrQueue("more\n", 5));
  ASSERT_EQ(journal->Reports().size(), 1u);
  EXPECT_EQ(journal->Reports()[0].code, 10054);
  EXPECT_EQ(channel->socket(), -1);
  JConnectionManager::Destroy(manager);
  delete channel;
}

// The channel's loops turn what a transport's primitives answer into the
// same reports for every kind: a handshake that waits and one that fails,
// each way a send or a receive can end, and bytes only the transport holds.
TEST(HttpChannel, TransportPrimitivesDriveTheOneSetOfLoops) {
  Library lib;
  LoopbackServer server;
  Manager manager(1);
  const std::string body = Pattern(20000);
  server.Handle("/a", Reply(HttpResponse(200, "OK", body)));
  // The answer, then silence: only the transport's own store holds the rest.
  server.Handle("/quiet", StallAfter(HttpResponse(200, "OK", body)));
  const IoResult waitOut = Outcome(IoStatus::kWouldBlock, 0, "", POLLOUT);
  const std::string closed = "0:Connection closed by server";
  const std::string dropped = "0:Connection unexpected closed by server";
  struct Case {
    const char* name;
    bool async;
    std::string path;
    std::deque<IoResult> handshake, sends, receives;
    size_t holdSize;
    std::vector<std::string> reports;
    bool wholeBody;
  } cases[] = {
      {"handshake waits twice", true, "/a", {waitOut, waitOut}, {}, {}, 0, {closed}, true},
      {"handshake waits twice, blocking", false, "/a", {waitOut, waitOut}, {}, {}, 0, {closed}, true},
      {"handshake fails",
       false,
       "/a",
       {Outcome(IoStatus::kTlsError, 1)},
       {},
       {},
       0,
       {"100:Create SSL session failed"},
       false},
      {"send would block first", true, "/a", {}, {waitOut}, {}, 0, {closed}, true},
      {"send finds the peer gone", true, "/a", {}, {Outcome(IoStatus::kPeerDropped)}, {}, 0, {dropped}, false},
      {"send fails in the session",
       true,
       "/a",
       {},
       {Outcome(IoStatus::kTlsError, 1, "bad record")},
       {},
       0,
       {"100:bad record"},
       false},
      {"send fails on the socket",
       true,
       "/a",
       {},
       {Outcome(IoStatus::kSocketError, 10054)},
       {},
       0,
       {"10054:" + platform::SocketErrorText(platform::kSockConnReset)},
       false},
      {"receive: orderly end", true, "/a", {}, {}, {Outcome(IoStatus::kClosed)}, 0, {closed}, false},
      {"receive: peer dropped", true, "/a", {}, {}, {Outcome(IoStatus::kPeerDropped)}, 0, {dropped}, false},
      {"receive fails in the session",
       true,
       "/a",
       {},
       {},
       {Outcome(IoStatus::kTlsError, 1, "bad mac")},
       0,
       {"100:bad mac"},
       false},
      {"receive fails on the socket",
       true,
       "/a",
       {},
       {},
       {Outcome(IoStatus::kSocketError, 10054)},
       0,
       {"10054:" + platform::SocketErrorText(platform::kSockConnReset)},
       false},
      {"held bytes past the read budget", true, "/quiet", {}, {}, {}, 16, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    auto* channel = new ScriptedChannel(manager.m, journal, Loopback(server.plain_port()), Get(c.path));
    channel->handshake = c.handshake;
    channel->sends = c.sends;
    channel->receives = c.receives;
    channel->holdSize = c.holdSize;
    const bool started = manager->StartRequest(channel, c.async);
    if (c.wholeBody) {
      ASSERT_TRUE(journal->WaitUntil([&](Journal& j) { return j.body.size() >= body.size(); }));
      EXPECT_EQ(journal->Body(), body);
    }
    if (c.reports.empty()) {
      // Still open: nothing reported yet.
      EXPECT_TRUE(journal->Reports().empty());
      manager->Unregister(channel);
    }
    ASSERT_TRUE(journal->WaitDeleted()) << started;
    std::vector<std::string> reports;
    for (const Report& r : journal->Reports()) reports.push_back(std::to_string(r.code) + ":" + r.text);
    EXPECT_EQ(reports, c.reports);
  }
  EXPECT_EQ(NetStatistics::Snapshot().openConnections, 0);
}
