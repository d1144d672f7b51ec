#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
      {"refused async", closed, true, "/", {"10061:Connection refused"}, {}},
      {"refused sync", closed, false, "/", {"10061:Connection refused"}, {}},
      {"reset", server.plain_port(), true, "/reset", {"10054:Connection reset by peer"}, {}},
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
