// Message history: the answer's records, and the requests end to end
// against the loopback trading server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "tessel/message_history_records.h"
#include "tessel/tessel.h"
#include "tessel_get_messages.h"
#include "instance_fixture.h"
#include "tessel_instance.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/parser_feed.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Tests the message-history answer parser and the GetMessages and GetMessagesByTime requests.
// History stores each listener callback under its mutex and then counts it on a latch, so a test
// can wait for the n-th callback and then read deliveries or errors under the same lock. Parser
// tests write records with NibbleWriter, compress them and feed them through Parse in varied piece
// and block sizes. End-to-end tests put rows and faults on the loopback server's periphery
// service, log on, send requests with distinct cookies, and check the request target and the rows
// or error that come back.
constexpr u64 kCookie = 0x1234567890ull;

// Each callback stores its entry before counting up calls, so a waiter that sees the count reach n
// finds at least n stored entries once it takes mu.
struct History : TesselGetMessagesListener {
  struct Delivery {
    std::string channel;
    std::vector<JHistoryMessage> messages;
    u64 cookie;
  };
  struct Error {
    u64 cookie;
    std::string text;
    i32 code;
  };
  std::mutex mu;
  std::vector<Delivery> deliveries;
  std::vector<Error> errors;
  Latch calls;
  void OnMessages(const std::string& channel, std::vector<JHistoryMessage>& messages, u64 cookie) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The messages vector is copied into the Delivery, so the record stays valid after the
      // callback returns.
      deliveries.push_back({channel, messages, cookie});
    }
    calls.CountUp();
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.push_back({cookie, text, code});
    }
    calls.CountUp();
  }
};

// Flattens each message to "number@time:text1|text2|text3;", so one string comparison checks every
// field and a mismatch prints the whole list. For example, {7, t, "News", "Hi", ""} becomes
// "7@t:News|Hi|;".
std::string Describe(const std::vector<JHistoryMessage>& messages) {
  std::string out;
  for (const auto& m : messages)
    out += std::to_string(m.number) + "@" + std::to_string(m.time) + ":" + m.text1 + "|" + m.text2 + "|" + m.text3 +
           ";";
  return out;
}

// Feeds the payload, compressed in blocks of `block` bytes, to the parser
// as an answer in pieces of `step` bytes, until it ends or fails; returns
// the last Feed result.
i32 Parse(JGetMessagesParser& parser, const std::vector<uint8_t>& payload, size_t step, size_t block = 0) {
  return FeedAnswer(parser, OkAnswer(ZbinEncoder::Compress(payload, block)), step);
}

const u64 kTime = PackedDate(2017, 5, 12, 10, 30, 0);

}  // namespace

// Each case is parsed under four splits: whole with no blocking, one-byte pieces, 3-byte
// compressed blocks, and 5-byte pieces of 7-byte blocks. Every split must give exactly one
// delivery and no error. The empty history still yields one delivery, with an empty list.
TEST(GetMessagesParser, RecordsInAnySplit) {
  struct Case {
    const char* name;
    std::vector<HistoryMessageRow> rows;
  } cases[] = {
      {"empty history", {}},
      {"one record", {{7, kTime, "News", "Hi", ""}}},
      {"three empty texts", {{8, kTime, "", "", ""}}},
      // An odd digit count puts the date's tag, and the string tag after the
      // date, at other nibbles than an even one.
      {"odd and even digit counts",
       {{123, kTime, "a", "b", "c"}, {1234, kTime + 0x100, "long text " + std::string(300, 'x'), "2", "3"},
        {-5, 0, "neg", "", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    WriteHistoryMessages(w, c.rows);
    std::vector<JHistoryMessage> want;
    // want holds the same fields as the rows, so Describe output can be compared directly.
    for (const auto& r : c.rows) want.push_back({r.number, r.time, r.text1, r.text2, r.text3});
    struct Split {
      size_t step, block;
    } splits[] = {{8191, 0}, {1, 0}, {8191, 3}, {5, 7}};
    for (const Split& s : splits) {
      SCOPED_TRACE(testing::Message() << "step " << s.step << " block " << s.block);
      History h;
      JGetMessagesParser parser(&h, "ch", kCookie);
      EXPECT_GE(Parse(parser, w.bytes(), s.step, s.block), 0);
      EXPECT_TRUE(h.errors.empty());
      // ASSERT rather than EXPECT, because the following lines index deliveries[0].
      ASSERT_EQ(h.deliveries.size(), 1u);
      EXPECT_EQ(h.deliveries[0].channel, "ch");
      EXPECT_EQ(h.deliveries[0].cookie, kCookie);
      EXPECT_EQ(Describe(h.deliveries[0].messages), Describe(want));
    }
  }
}

// Malformed records must fail with a parse error. A text exactly at kDefaultMaxTextBytes is
// accepted, and one byte more is refused.
TEST(GetMessagesParser, BadAnswersFail) {
  const std::string big(JGetMessagesParser::kDefaultMaxTextBytes, 'm');
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> write;
    std::string error;  // "" when the answer is good
  } cases[] = {
      {"two texts, then the end where the third tag should be",
       [](NibbleWriter& w) {
         w.Int(1);
         w.Date(kTime);
         w.String("a");
         w.String("b");
         w.EndRecord();
         w.EndList();
       },
       "Parse error: tessel_alerts, line "},
      {"a number where the first tag should be",
       [](NibbleWriter& w) {
         w.Int(1);
         w.Date(kTime);
         w.Int(2);
         w.EndRecord();
       },
       "Parse error: tessel_alerts, line "},
      {"a text of exactly the bound",
       [&](NibbleWriter& w) {
         HistoryMessageRow r{1, kTime, "", big, ""};
         // {&r, 1} passes a one-row view of r.
         WriteHistoryMessages(w, {&r, 1});
       },
       ""},
      {"a text one byte past the bound",
       [&](NibbleWriter& w) {
         HistoryMessageRow r{1, kTime, "", "", big + "m"};
         WriteHistoryMessages(w, {&r, 1});
       },
       "Message text too long: more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    c.write(w);
    History h;
    JGetMessagesParser parser(&h, "ch", kCookie);
    // The answer arrives in 8191-byte pieces with 4096-byte compressed blocks. A text at the bound
    // therefore spans many blocks.
    const i32 last = Parse(parser, w.bytes(), 8191, 4096);
    // The one good case is checked by the length of text2 rather than by its content.
    if (c.error.empty()) {
      EXPECT_GE(last, 0);
      EXPECT_TRUE(h.errors.empty());
      ASSERT_EQ(h.deliveries.size(), 1u);
      ASSERT_EQ(h.deliveries[0].messages.size(), 1u);
      EXPECT_EQ(h.deliveries[0].messages[0].text2.size(), big.size());
      continue;
    }
    EXPECT_LT(last, 0);
    EXPECT_TRUE(h.deliveries.empty());
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].cookie, kCookie);
    // rfind(prefix, 0) == 0 is a prefix test. The parse error texts go on past the prefix with a
    // line number.
    EXPECT_EQ(h.errors[0].text.rfind(c.error, 0), 0u) << h.errors[0].text;
    // Every refused answer, whether a bad tag or an overlong text, carries the same code.
    EXPECT_EQ(h.errors[0].code, TesselError_BadResponse);
  }
}

namespace {
// history is shared by all requests within a test, so its deliveries, errors and latch count
// accumulate across cases.
class GetMessagesTest : public tessel_test::DataServerInstanceTest {
 protected:
  History history;
};
}  // namespace

TEST_F(GetMessagesTest, NotAuthorizedBeforeLogon) {
  // Before LogOn both forms return false and report the error before returning. The errors are
  // read without waiting, and the server records no request.
  EXPECT_FALSE(instance->GetMessages("ch", 1, 0, &history, kCookie));
  EXPECT_FALSE(instance->GetMessagesByTime("ch", kTime, 0, &history, kCookie + 1));
  ASSERT_EQ(history.errors.size(), 2u);
  for (u64 i = 0; i < 2; ++i) {
    EXPECT_EQ(history.errors[i].cookie, kCookie + i);
    EXPECT_EQ(history.errors[i].text, "Not authorized..");
    EXPECT_EQ(history.errors[i].code, TesselError_NotAuthorized);
  }
  EXPECT_TRUE(market.server().Requests().empty());
}

// Each form of the query asks for its range, on the data server with the
// session cookie, and gets the rows of that range back.
TEST_F(GetMessagesTest, RequestLinesAndTheirAnswers) {
  const u64 t1 = PackedDate(2017, 5, 12, 10, 30, 0), t2 = PackedDate(2017, 5, 12, 11, 0, 0),
            t3 = PackedDate(2017, 5, 13, 9, 0, 0);
  market.periphery().SetMessages("ch", {{100, t1, "first", "a", "b"}, {150, t2, "second", "", ""},
                                        {200, t3, "third", "x", "y"}});
  // A name with a space and an ampersand checks that the channel is percent-encoded in the query.
  market.periphery().SetMessages("a b&c", {{1, t1, "odd name", "", ""}});
  // A name that takes the query past 255 characters: nothing is cut.
  const std::string longName(300, 'L');
  market.periphery().SetMessages(longName, {{5, t1, "long", "", ""}, {9, t2, "past to", "", ""}});
  LogOn();
  struct Case {
    const char* channel;
    bool byTime;
    u64 from, to;
    std::string target;
    std::vector<i64> numbers;
  } cases[] = {
      {"ch", false, 100, 0, "/kv2/get-messages-zbin.php?channel=ch&from=100&c", {100, 150, 200}},
      {"ch", false, 120, 200, "/kv2/get-messages-zbin.php?channel=ch&from=120&to=200&c", {150, 200}},
      {"ch", true, t2, 0, "/kv2/get-messages-zbin.php?channel=ch&since=20170512110000&c", {150, 200}},
      {"ch", true, t1, t2, "/kv2/get-messages-zbin.php?channel=ch&since=20170512103000&till=20170512110000&c",
       {100, 150}},
      {"a b&c", false, 1, 0, "/kv2/get-messages-zbin.php?channel=a%20b%26c&from=1&c", {1}},
      {longName.c_str(), false, 1, 8, "/kv2/get-messages-zbin.php?channel=" + longName + "&from=1&to=8&c", {5}},
  };
  // n is the number of callbacks so far. Each case waits for the next one, then reads the newest
  // delivery.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const u64 cookie = kCookie + static_cast<u64>(n);
    // The by-time form takes packed dates, and the other form takes message numbers cast to i64. A
    // zero "to" leaves the upper bound out of the target. For example, from 120 to 200 yields 150
    // and 200, and 100 is excluded.
    ASSERT_TRUE(c.byTime ? instance->GetMessagesByTime(c.channel, c.from, c.to, &history, cookie)
                         : instance->GetMessages(c.channel, static_cast<i64>(c.from), static_cast<i64>(c.to),
                                                 &history, cookie));
    ASSERT_TRUE(history.calls.WaitFor(++n));
    // The lock is held to the end of the iteration, so the listener cannot append while the
    // delivery is inspected.
    std::lock_guard<std::mutex> lock(history.mu);
    ASSERT_TRUE(history.errors.empty()) << history.errors[0].text;
    const auto& d = history.deliveries.back();
    EXPECT_EQ(d.channel, c.channel);
    EXPECT_EQ(d.cookie, cookie);
    std::vector<i64> numbers;
    for (const auto& m : d.messages) numbers.push_back(m.number);
    EXPECT_EQ(numbers, c.numbers);
    const auto requests = market.server().Requests();
    // The whole target is compared, including the "&c" that ends every query.
    EXPECT_EQ(requests.back().target, c.target);
    // The data-server requests go over the plain port, not TLS.
    EXPECT_FALSE(requests.back().tls);
  }
  // The first delivery is also checked field by field, not only by its numbers.
  const auto& first = history.deliveries[0].messages;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(Describe({first[0]}), Describe({{100, t1, "first", "a", "b"}}));
}

// Whole, in one-byte sends, and with texts cut across compressed blocks.
TEST_F(GetMessagesTest, AnswerInAnySplit) {
  std::vector<HistoryMessageRow> rows;
  // Fifty rows where text2 grows by 37 bytes per row, up to 1813 bytes, and text3 alternates
  // between "odd" and empty. Texts therefore cross the 5- and 64-byte block edges at many offsets.
  for (int i = 0; i < 50; ++i)
    rows.push_back({i + 1, PackedDate(2017, 5, 12, 10, i, 0), "message number " + std::to_string(i),
                    std::string(static_cast<size_t>(i) * 37, 't'), i % 2 ? "odd" : ""});
  market.periphery().SetMessages("ch", rows);
  LogOn();
  struct Split {
    size_t block;
    Chunking chunking;
  } splits[] = {{0, {0, 0ms}}, {0, {1, 0ms}}, {5, {0, 0ms}}, {64, {7, 0ms}}};
  int n = 0;
  for (const Split& s : splits) {
    SCOPED_TRACE(testing::Message() << "block " << s.block << " piece " << s.chunking.piece_size);
    // Block size and chunking change before each request. The same cookie is reused because each
    // request is fully answered before the next is sent.
    market.periphery().SetMessagesBlockSize(s.block);
    market.server().SetChunking(s.chunking);
    // From 1 with no upper bound asks for all fifty rows.
    ASSERT_TRUE(instance->GetMessages("ch", 1, 0, &history, kCookie));
    ASSERT_TRUE(history.calls.WaitFor(++n, 60s));
    std::lock_guard<std::mutex> lock(history.mu);
    ASSERT_TRUE(history.errors.empty()) << history.errors[0].text;
    const auto& got = history.deliveries.back().messages;
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(got[i].number, rows[i].number);
      EXPECT_EQ(got[i].time, rows[i].time);
      EXPECT_EQ(got[i].text1, rows[i].text1);
      EXPECT_EQ(got[i].text2, rows[i].text2);
      EXPECT_EQ(got[i].text3, rows[i].text3);
    }
  }
}

// Failures reach the listener once, with the request's cookie.
TEST_F(GetMessagesTest, FailedAnswers) {
  market.periphery().SetMessages("ch", {{1, kTime, "a", "b", "c"}});
  LogOn();
  struct Case {
    const char* name;
    PeripheryService::Fault fault;
    std::string channel;
    std::vector<HistoryMessageRow> rows;
    i32 code;
  } cases[] = {
      {"error status", PeripheryService::Fault::kErrorStatus, "ch", {}, TesselError_BadResponse},
      {"close before the list's end", PeripheryService::Fault::kCloseBeforeEnd, "ch", {}, TesselError_ClosedByServer},
      {"a text past the bound", PeripheryService::Fault::kNone, "big",
       {{1, kTime, std::string(JGetMessagesParser::kDefaultMaxTextBytes + 1, 'b'), "", ""}}, TesselError_BadResponse},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case adds rows, for its own channel "big". Its fault is kNone, so the failure
    // comes from the parser's text bound alone.
    if (!c.rows.empty()) market.periphery().SetMessages(c.channel, c.rows);
    // Each case replaces the previous fault, so the faults do not combine.
    market.periphery().SetMessagesFault(c.fault);
    const u64 cookie = kCookie + static_cast<u64>(n);
    ASSERT_TRUE(instance->GetMessages(c.channel, 1, 0, &history, cookie));
    ASSERT_TRUE(history.calls.WaitFor(++n, 60s));
    std::lock_guard<std::mutex> lock(history.mu);
    EXPECT_TRUE(history.deliveries.empty());
    // The error count equals n, so every case produced exactly one error and none produced a
    // delivery.
    ASSERT_EQ(history.errors.size(), static_cast<size_t>(n));
    EXPECT_EQ(history.errors.back().cookie, cookie);
    EXPECT_EQ(history.errors.back().code, c.code) << history.errors.back().text;
  }
  // One report each, and the session goes on.
  EXPECT_EQ(history.calls.count(), n);
  // Failed answers do not end the session.
  EXPECT_TRUE(instance->IsConnected());
}
