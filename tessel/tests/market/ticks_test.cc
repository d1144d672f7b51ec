// Tick history: the request's query, the answer's rows, and the request end
// to end against the loopback trading server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_test_support.h"
#include "instance_fixture.h"
#include "tessel/errors.h"
#include "tessel_get_ticks_request.h"
#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using history_test::FeedAnswer;
using history_test::HistoryListener;

namespace {

// 2017-05-12 10:30:00 in packed form. In the query it prints as from=20170512103000, as the
// expected URLs show.
const u64 kFrom = PackedDate(2017, 5, 12, 10, 30, 0);

// Compresses the payload with ZbinEncoder in blocks of `block` bytes and wraps it with OkAnswer,
// giving the full HTTP answer a parser or FeedAnswer expects.
std::string Answer(const std::vector<uint8_t>& payload, size_t block = 0) {
  return OkAnswer(ZbinEncoder::Compress(payload, block));
}

}  // namespace

// Each case gives the exact target GetTicksUrl must build. The count is unsigned but printed
// signed, so static_cast<u32>(-100) appears as count=-100. A zero date prints as from=0. Reserved
// bytes are percent-encoded: '&' as %26, space as %20, '%' as %25, '+' as %2B, '#' as %23.
TEST(GetTicksUrl, Query) {
  struct Case {
    std::string exchange, security;
    JDateTime from;
    u32 count;
    std::string want;
  } cases[] = {
      {"E", "S", kFrom, 100, "/kv2/get-trades-zbin.php?exchange=E&security=S&from=20170512103000&count=100"},
      {"E", "S", 0, 100, "/kv2/get-trades-zbin.php?exchange=E&security=S&from=0&count=100"},
      {"E", "S", kFrom, static_cast<u32>(-100), "/kv2/get-trades-zbin.php?exchange=E&security=S&from=20170512103000&count=-100"},
      {"A&B", "C D%+#", kFrom, 0, "/kv2/get-trades-zbin.php?exchange=A%26B&security=C%20D%25%2B%23&from=20170512103000&count=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GetTicksUrl(c.exchange, c.security, c.from, c.count), c.want);
  }
}

// The three rows cover every mix of the two optional fields. The answer is compressed in 5-byte
// blocks and fed in steps of 8191, 1 and 3 bytes, so rows and compression blocks are cut at many
// different points, yet exactly one answer must arrive.
TEST(GetTicksParser, RowsInAnySplitDeliveredOnce) {
  std::vector<TradeRow> rows = {
      {kFrom, Number::Text("10.25"), 3, 101, std::nullopt, std::nullopt},  // no optional values
      {kFrom + 0x100, 10.5, 4, 102, Number(42.5), std::nullopt},            // the value only
      {kFrom + 0x200, 10.75, 5, 103, Number(7), 2},                        // both
  };
  NibbleWriter w;
  WriteTickHistory(w, rows);
  std::vector<uint8_t> payload = w.bytes();
  // A second copy after the end: ignored.
  std::vector<uint8_t> twice = payload;
  // Appending a second full copy checks that the parser stops at the first list end and delivers
  // no second answer.
  twice.insert(twice.end(), payload.begin(), payload.end());
  for (size_t step : {size_t{8191}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    HistoryListener heard;
    JGetTicksParser parser(&heard, "E", "S", 7);
    FeedAnswer(parser, Answer(twice, 5), step);
    ASSERT_EQ(heard.count(), 1u);
    const auto h = heard.heard()[0];
    EXPECT_FALSE(h.error);
    EXPECT_EQ(h.exchange, "E");
    EXPECT_EQ(h.security, "S");
    EXPECT_EQ(h.cookie, 7u);
    // A row with no optional value reads back as value 0 and action 0. The middle row has a value
    // but no action, so its action is also 0.
    ASSERT_EQ(h.ticks.size(), 3u);
    EXPECT_EQ(h.ticks[0].time, kFrom);
    EXPECT_EQ(h.ticks[0].price, 10.25);
    EXPECT_EQ(h.ticks[0].volume, 3);
    EXPECT_EQ(h.ticks[0].tradeNo, 101);
    EXPECT_EQ(h.ticks[0].value, 0);
    EXPECT_EQ(h.ticks[0].action, 0);
    EXPECT_EQ(h.ticks[1].value, 42.5);
    EXPECT_EQ(h.ticks[1].action, 0);
    EXPECT_EQ(h.ticks[2].value, 7);
    EXPECT_EQ(h.ticks[2].action, 2);
  }
}

// Three edge answers: an answer with no rows, a row of the wrong type, and more rows than the
// parser's bound allows. Each must produce exactly one report.
TEST(GetTicksParser, OnlyTheEndAndBadAnswers) {
  {
    HistoryListener heard;
    JGetTicksParser parser(&heard, "E", "S", 7);
    // This one-byte payload must give a single successful answer with an empty tick list.
    FeedAnswer(parser, Answer({0xF0}), 1);
    ASSERT_EQ(heard.count(), 1u);
    EXPECT_FALSE(heard.heard()[0].error);
    EXPECT_TRUE(heard.heard()[0].ticks.empty());
  }
  {
    // A row whose price is a string: a parse error, once.
    NibbleWriter w;
    // A date followed by a string, where a price is expected. The parser must report
    // TesselError_BadResponse once and keep the cookie (7).
    w.Date(kFrom);
    w.String("x");
    w.EndRecord();
    w.EndList();
    HistoryListener heard;
    JGetTicksParser parser(&heard, "E", "S", 7);
    FeedAnswer(parser, Answer(w.bytes()), 8191);
    ASSERT_EQ(heard.count(), 1u);
    EXPECT_TRUE(heard.heard()[0].error);
    EXPECT_EQ(heard.heard()[0].code, TesselError_BadResponse);
    EXPECT_EQ(heard.heard()[0].cookie, 7u);
  }
  {
    // The bound on the rows of one answer.
    std::vector<TradeRow> rows(3, TradeRow{kFrom, 1, 1, 1, std::nullopt, std::nullopt});
    NibbleWriter w;
    WriteTickHistory(w, rows);
    HistoryListener heard;
    JGetTicksParser parser(&heard, "E", "S", 7);
    // Three rows against a bound of two. The answer fails as one error whose text contains "Trade
    // list too long"; no partial tick list is delivered.
    parser.SetMaxTicks(2);
    FeedAnswer(parser, Answer(w.bytes()), 8191);
    ASSERT_EQ(heard.count(), 1u);
    EXPECT_TRUE(heard.heard()[0].error);
    EXPECT_NE(heard.heard()[0].text.find("Trade list too long"), std::string::npos);
  }
}

// Fixture for GetTicks against the loopback data server. SetTrades seeds E/S with five trades.
class GetTicksTest : public tessel_test::DataServerInstanceTest {
 protected:
  void SetTrades() {
    std::vector<HistoryService::Trade> trades;
    for (int i = 0; i < 5; ++i)
      trades.push_back({PackedDate(2017, 5, 12, 10, 28 + i, 0), 100.0 + i, 1.0 + i, 500 + i, 9.5 * i, 1 + i % 2});
    market.history().SetTrades("E", "S", trades);
  }
  HistoryListener heard;
};

// Before logon, GetTicks returns false and reports at once through the listener, with the cookie,
// the "Not authorized.." text and code. The history service records no query.
TEST_F(GetTicksTest, NotAuthorizedBeforeLogon) {
  EXPECT_FALSE(instance->GetTicks("S", "E", kFrom, 100, &heard, 7));
  ASSERT_EQ(heard.count(), 1u);
  const auto h = heard.heard()[0];
  EXPECT_EQ(h.cookie, 7u);
  EXPECT_EQ(h.text, "Not authorized..");
  EXPECT_EQ(h.code, TesselError_NotAuthorized);
  EXPECT_EQ(market.history().TickQueries().size(), 0u);
}

TEST_F(GetTicksTest, PastTradesWholeAndInOneBytePieces) {
  LogOn();
  SetTrades();
  // Runs the same request twice: with the answer sent whole (chunk size 0) and with one byte per
  // write (chunk size 1), so reassembly over the socket is covered too.
  for (bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "one-byte pieces" : "whole");
    market.server().SetChunking({pieces ? size_t{1} : size_t{0}, std::chrono::milliseconds(0)});
    HistoryListener h;
    // The three trades at or before 10:30, oldest first as the server sends them.
    ASSERT_TRUE(instance->GetTicks("S", "E", kFrom, static_cast<u32>(-3), &h, 7));
    ASSERT_TRUE(h.WaitFor(1));
    const auto got = h.heard()[0];
    ASSERT_FALSE(got.error) << got.text;
    EXPECT_EQ(got.exchange, "E");
    EXPECT_EQ(got.security, "S");
    EXPECT_EQ(got.cookie, 7u);
    ASSERT_EQ(got.ticks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.ticks[i].time, PackedDate(2017, 5, 12, 10, 28 + i, 0));
      EXPECT_EQ(got.ticks[i].price, 100.0 + i);
      EXPECT_EQ(got.ticks[i].tradeNo, 500 + i);
      EXPECT_EQ(got.ticks[i].value, 9.5 * i);
      EXPECT_EQ(got.ticks[i].action, 1 + i % 2);
    }
  }
  // One query per pass of the loop. Both passes send the same text, so only the first is compared.
  const auto queries = market.history().TickQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "exchange=E&security=S&from=20170512103000&count=-3");
}

TEST_F(GetTicksTest, FailedAnswersReachTheListenerOnce) {
  LogOn();
  SetTrades();
  struct Case {
    const char* name;
    HistoryService::Fault fault;
    i32 code;  // of the one error; 1: the rows once
  } cases[] = {
      {"close before the end", HistoryService::Fault::kCloseBeforeEnd, TesselError_ClosedByServer},
      {"error status", HistoryService::Fault::kErrorStatus, TesselError_BadResponse},
      {"garbage", HistoryService::Fault::kGarbage, TesselError_BadResponse},
      {"rows after the end", HistoryService::Fault::kDataAfterEnd, 1},
  };
  // For each fault the request must end in exactly one report, either an error with that case's
  // code or, for rows after the end, the two ticks alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    market.history().SetTicksFault(c.fault, 1);
    HistoryListener h;
    ASSERT_TRUE(instance->GetTicks("S", "E", kFrom, static_cast<u32>(-2), &h, 9));
    ASSERT_TRUE(h.WaitFor(1));
    // Nothing more arrives once the request is gone.
    ASSERT_TRUE(Eventually([&] { return instance->connectionManager()->RegisteredCount() == 0; }));
    // Counted only after the connection manager has no registered requests, so a second, late
    // report from the same fault would already show here.
    ASSERT_EQ(h.count(), 1u);
    const auto got = h.heard()[0];
    EXPECT_EQ(got.cookie, 9u);
    // Rows after the end are ignored, so the count of -2 yields exactly two ticks and no error.
    if (c.code == 1) {
      EXPECT_FALSE(got.error);
      EXPECT_EQ(got.ticks.size(), 2u);
    } else {
      EXPECT_TRUE(got.error);
      EXPECT_EQ(got.code, c.code);
      EXPECT_FALSE(got.text.empty());
    }
  }
}

// The inner scope destroys the LoopbackServer, which closes the port it was given. The logon then
// names that port as the "DDP" data server.
TEST_F(GetTicksTest, RefusedConnectionNamesTheServer) {
  // A data server that refuses: a port that was listening a moment ago.
  uint16_t closed;
  {
    LoopbackServer gone;
    closed = gone.plain_port();
  }
  LogonScript script = LogonScript::Accepted("c");
  script.servers = {{"DDP", "http://127.0.0.1:" + std::to_string(closed) + "/"}};
  market.AddAccount({"refused", "p", script});
  ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "refused", "p", 10000, true, &logon));
  ASSERT_TRUE(instance->GetTicks("S", "E", kFrom, 1, &heard, 3));
  ASSERT_TRUE(heard.WaitFor(1));
  const auto got = heard.heard()[0];
  EXPECT_TRUE(got.error);
  EXPECT_EQ(got.cookie, 3u);
  EXPECT_NE(got.code, 0);
  EXPECT_NE(got.text.find(" (127.0.0.1:" + std::to_string(closed) + ")"), std::string::npos) << got.text;
}
