// The securities reference list: its records, and the request end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "tessel/security_records.h"
#include "tessel/tessel.h"
#include "tessel_get_guide_request.h"
#include "instance_fixture.h"
#include "tessel_instance.h"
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

struct Guide : TesselReferenceSecuritiesListener {
  std::mutex mu;
  std::vector<std::vector<JSecurity>> deliveries;
  std::vector<size_t> otherSizes;  // sizes of the kind 1, 2, 3 lists of the last delivery
  std::vector<std::pair<std::string, i32>> errors;
  Latch calls;
  void OnSecurities(std::vector<JSecurity>& s, std::vector<JGuideEntry>& a, std::vector<JGuideEntry>& b,
                    std::vector<JGuideEntry>& c) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      deliveries.push_back(s);
      otherSizes = {a.size(), b.size(), c.size()};
    }
    calls.CountUp();
  }
  void OnError(const std::string& text, i32 code) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      errors.emplace_back(text, code);
    }
    calls.CountUp();
  }
};

// A security with `optional` of its optional values and `appended` texts
// of 250 bytes after them (values of a newer server, skipped).
void Security(NibbleWriter& w, const std::string& symbol, int optional, int appended = 0) {
  w.String("EQ");
  w.String("");
  w.String("S");
  w.String(symbol);
  w.String("short " + symbol);
  w.String("long " + symbol);
  w.Int(7);
  w.Int(2);     // decimals
  w.Int(10);    // lot size
  w.Int(-5);
  w.Int(8);
  w.Date(2025, 12, 19, 18, 45, 0);
  w.Double(100.5);
  w.Double(0.25);
  if (optional >= 1) w.String("extra text");
  if (optional >= 2) w.Double(0.01);  // step
  if (optional >= 3) w.String("XY");  // does not fit a one-character field
  if (optional >= 3) w.Double(9);
  for (int i = 0; i < appended; ++i) w.String(std::string(250, 'z'));
  w.EndRecord();
}

void List(NibbleWriter& w, int kind, const std::vector<std::string>& codes) {
  w.Small(static_cast<uint32_t>(kind));
  w.EndRecord();
  for (const auto& c : codes) {
    w.String(c);
    w.String("text of " + c);
    w.EndRecord();
  }
  w.EndList();
}

// Feeds the compressed body to the parser as an answer, in pieces of
// `step` bytes, until it ends or fails; returns the last Feed result.
i32 ParseCompressed(JGuideParser& parser, const std::vector<uint8_t>& body, size_t step) {
  return FeedAnswer(parser, OkAnswer(body), step);
}

// The same for a payload still to be compressed.
i32 Parse(JGuideParser& parser, const std::vector<uint8_t>& payload, size_t step) {
  return ParseCompressed(parser, ZbinEncoder::Compress(payload), step);
}

}  // namespace

TEST(GuideParser, RecordsAndLists) {
  NibbleWriter w;
  List(w, 1, {"a", "b"});  // before the securities: delivered with them
  w.Small(4);
  w.EndRecord();
  Security(w, "SBER", 0);
  Security(w, "GAZP", 2);
  Security(w, "LKOH", 3);
  w.EndList();
  List(w, 2, {"late"});    // after: never delivered
  w.EndRecord();           // an END with no list open
  for (size_t step : {size_t(1), size_t(3), size_t(4096)}) {
    SCOPED_TRACE(step);
    Guide g;
    JGuideParser parser(&g);
    EXPECT_GE(Parse(parser, w.bytes(), step), 0);
    ASSERT_EQ(g.deliveries.size(), 1u);
    EXPECT_TRUE(g.errors.empty());
    EXPECT_EQ(g.otherSizes, (std::vector<size_t>{2, 0, 0}));
    const auto& s = g.deliveries[0];
    ASSERT_EQ(s.size(), 3u);
    EXPECT_STREQ(s[0].exchange, "EQ");
    EXPECT_STREQ(s[0].symbol, "SBER");
    EXPECT_STREQ(s[0].shortName, "short SBER");
    EXPECT_STREQ(s[0].longName, "long SBER");
    EXPECT_EQ(s[0].int8, 7);
    EXPECT_EQ(s[0].decimals, 2);
    EXPECT_EQ(s[0].lotSize, 10);
    EXPECT_EQ(s[0].int12, -5);
    EXPECT_EQ(s[0].int9, 8);
    EXPECT_EQ(s[0].expiryDate, 0x2025121918450000ull);
    EXPECT_EQ(s[0].strike, 100.5);
    EXPECT_EQ(s[0].punkt, 0.25);
    EXPECT_EQ(s[0].step, 0.0);  // mandatory values only
    EXPECT_STREQ(s[0].text7, "");
    EXPECT_STREQ(s[1].text7, "extra text");
    EXPECT_EQ(s[1].step, 0.01);
    // A one-character text of two characters ends the optional values.
    EXPECT_EQ(s[2].step, 0.01);
    EXPECT_STREQ(s[2].text19, "");
    EXPECT_EQ(s[2].dbl24, 0.0);
  }
}

TEST(GuideParser, BadRecordsFailTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(NibbleWriter&)> write;
  } cases[] = {
      {"symbol longer than its field",
       [](NibbleWriter& w) {
         w.Small(4);
         w.EndRecord();
         w.String("EQ");
         w.String("");
         w.String("S");
         w.String(std::string(64, 'X'));
       }},
      {"number where a text belongs",
       [](NibbleWriter& w) {
         w.Small(4);
         w.EndRecord();
         w.Int(5);
       }},
      {"list header without a kind",
       [](NibbleWriter& w) { w.String("x"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    c.write(w);
    w.EndRecord();
    for (int i = 0; i < 700; ++i) w.String("padding to pass the wait limit");
    Guide g;
    JGuideParser parser(&g);
    const i32 last = ParseCompressed(parser, ZbinEncoder::Compress(w.bytes()), 512);
    EXPECT_LT(last, 0);
    ASSERT_EQ(g.errors.size(), 1u);
    EXPECT_EQ(g.errors[0].second, TesselError_BadResponse);
    EXPECT_EQ(g.errors[0].first.rfind("Parse error: tessel_get_guide_request, line ", 0), 0u) << g.errors[0].first;
    EXPECT_TRUE(g.deliveries.empty());
  }
}

TEST(GuideParser, ARecordPastTheLargestFailsWholeOrInPieces) {
  // Values appended to a security take it past the largest legal record:
  // the answer fails however it arrives.
  NibbleWriter w;
  w.Small(4);
  w.EndRecord();
  Security(w, "ABC", 0, 20);
  w.EndList();
  for (size_t step : {size_t{0}, size_t{1}, size_t{512}}) {
    SCOPED_TRACE(step);
    Guide g;
    JGuideParser parser(&g);
    EXPECT_LT(Parse(parser, w.bytes(), step), 0);
    EXPECT_EQ(g.errors.size(), 1u);
    EXPECT_TRUE(g.deliveries.empty());
  }
}

// The optional values of a security follow the mandatory ones in a fixed
// order, each read only while every earlier one was there.
TEST(GuideParser, OptionalSecurityValuesInWireOrder) {
  struct Optional {
    std::function<void(NibbleWriter&)> write;
    std::function<std::string(const JSecurity&)> field;
    std::string value;  // the field once read
    std::string zero;   // the field when absent
  };
  auto dbl = [](f64 v) { return std::to_string(v); };
  const std::vector<Optional> optional = {
      {[](NibbleWriter& w) { w.String("seventh"); }, [](const JSecurity& s) { return std::string(s.text7); },
       "seventh", ""},
      {[](NibbleWriter& w) { w.Double(16.5); }, [&](const JSecurity& s) { return dbl(s.step); }, dbl(16.5), dbl(0)},
      {[](NibbleWriter& w) { w.Double(17.5); }, [&](const JSecurity& s) { return dbl(s.dbl17); }, dbl(17.5), dbl(0)},
      {[](NibbleWriter& w) { w.Double(18.5); }, [&](const JSecurity& s) { return dbl(s.dbl18); }, dbl(18.5), dbl(0)},
      {[](NibbleWriter& w) { w.String("J"); }, [](const JSecurity& s) { return std::string(s.text19); }, "J", ""},
      {[](NibbleWriter& w) { w.Int(20); }, [](const JSecurity& s) { return std::to_string(s.int20); }, "20", "0"},
      {[](NibbleWriter& w) { w.Int(-21); }, [](const JSecurity& s) { return std::to_string(s.int21); }, "-21", "0"},
      {[](NibbleWriter& w) { w.Int(22); }, [](const JSecurity& s) { return std::to_string(s.int22); }, "22", "0"},
      {[](NibbleWriter& w) { w.Int(23); }, [](const JSecurity& s) { return std::to_string(s.int23); }, "23", "0"},
      {[](NibbleWriter& w) { w.Double(24.5); }, [&](const JSecurity& s) { return dbl(s.dbl24); }, dbl(24.5), dbl(0)},
      {[](NibbleWriter& w) { w.Double(25.5); }, [&](const JSecurity& s) { return dbl(s.dbl25); }, dbl(25.5), dbl(0)},
      {[](NibbleWriter& w) { w.Double(26.5); }, [&](const JSecurity& s) { return dbl(s.dbl26); }, dbl(26.5), dbl(0)},
      {[](NibbleWriter& w) { w.Int(27); }, [](const JSecurity& s) { return std::to_string(s.int27); }, "27", "0"},
      {[](NibbleWriter& w) { w.Int(28); }, [](const JSecurity& s) { return std::to_string(s.int28); }, "28", "0"},
      {[](NibbleWriter& w) { w.Int(29); }, [](const JSecurity& s) { return std::to_string(s.int29); }, "29", "0"},
      {[](NibbleWriter& w) { w.String("K"); }, [](const JSecurity& s) { return std::string(s.text30); }, "K", ""},
  };
  // Record k carries the first k optional values; the last one also values
  // a newer server appends.
  NibbleWriter w;
  w.Small(4);
  w.EndRecord();
  for (size_t k = 0; k <= optional.size(); ++k) {
    w.String("EQ");
    w.String("");
    w.String("S");
    w.String("S" + std::to_string(k));
    w.String("short");
    w.String("long");
    w.Int(7);
    w.Int(2);
    w.Int(10);
    w.Int(-5);
    w.Int(8);
    w.Date(2025, 12, 19, 18, 45, 0);
    w.Double(100.5);
    w.Double(0.25);
    for (size_t i = 0; i < k; ++i) optional[i].write(w);
    if (k == optional.size()) {
      w.Double(31.5);
      w.String("newer");
    }
    w.EndRecord();
  }
  w.EndList();
  Guide g;
  JGuideParser parser(&g);
  EXPECT_GE(Parse(parser, w.bytes(), 8191), 0);
  ASSERT_EQ(g.deliveries.size(), 1u);
  const auto& s = g.deliveries[0];
  ASSERT_EQ(s.size(), optional.size() + 1);
  for (size_t k = 0; k < s.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(s[k].symbol, "S" + std::to_string(k));
    EXPECT_EQ(s[k].punkt, 0.25);
    for (size_t i = 0; i < optional.size(); ++i)
      EXPECT_EQ(optional[i].field(s[k]), i < k ? optional[i].value : optional[i].zero) << "optional value " << i;
  }
}

// The records one answer holds are bounded: past the bound the answer
// fails with a clear error, and nothing is delivered.
TEST(GuideParser, AnswerPastItsBoundFails) {
  struct Case {
    const char* name;
    u64 bound;
    std::function<void(NibbleWriter&, int)> write;  // an answer of n records
    int fits;                                       // the most that fit
  } cases[] = {
      {"securities", 10 * sizeof(JSecurity),
       [](NibbleWriter& w, int n) {
         w.Small(4);
         w.EndRecord();
         for (int i = 0; i < n; ++i) Security(w, "S" + std::to_string(i), 2);
         w.EndList();
       },
       10},
      {"short records", 10 * sizeof(JGuideEntry),
       [](NibbleWriter& w, int n) {
         std::vector<std::string> codes;
         for (int i = 0; i < n; ++i) codes.push_back("c" + std::to_string(i));
         List(w, 2, codes);
         List(w, 4, {});
       },
       10},
      {"short records and securities together", 3 * sizeof(JGuideEntry) + 5 * sizeof(JSecurity),
       [](NibbleWriter& w, int n) {
         List(w, 1, {"a", "b", "c"});
         w.Small(4);
         w.EndRecord();
         for (int i = 0; i < n; ++i) Security(w, "S" + std::to_string(i), 0);
         w.EndList();
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n : {c.fits, c.fits + 1}) {
      SCOPED_TRACE(n);
      NibbleWriter w;
      c.write(w, n);
      Guide g;
      JGuideParser parser(&g);
      parser.SetMaxAnswerBytes(c.bound);
      const i32 last = Parse(parser, w.bytes(), 4096);
      if (n == c.fits) {
        EXPECT_GE(last, 0);
        EXPECT_TRUE(g.errors.empty());
        EXPECT_EQ(g.deliveries.size(), 1u);
        continue;
      }
      EXPECT_LT(last, 0);
      EXPECT_TRUE(g.deliveries.empty());
      ASSERT_EQ(g.errors.size(), 1u);
      EXPECT_EQ(g.errors[0].first, "Securities list too large: more than " + std::to_string(c.bound) +
                                       " bytes of records");
      EXPECT_EQ(g.errors[0].second, TesselError_BadResponse);
    }
  }
}

namespace {

// A compressed answer that, through back-references, expands to a list of
// empty short records twice as large as the default bound allows.
std::vector<uint8_t> CompressedPastTheDefaultBound() {
  NibbleWriter head, entry;
  head.Small(1);
  head.EndRecord();
  entry.String("");
  entry.String("");
  entry.EndRecord();
  const u64 entries = 2 * JGuideParser::kDefaultMaxAnswerBytes / sizeof(JGuideEntry);
  ZbinEncoder z;
  for (u8 b : head.bytes()) z.Literal(b);
  for (u8 b : entry.bytes()) z.Literal(b);
  const u32 period = static_cast<u32>(entry.bytes().size());
  for (u64 left = (entries - 1) * period; left >= 2;) {
    const u32 n = static_cast<u32>(std::min<u64>(left, ZbinEncoder::kMaxMatch));
    z.Match(n, period - 1);  // repeats the last entry
    left -= n;
  }
  z.Flush();
  return z.bytes();
}

}  // namespace

// A small answer that expands to millions of empty records fails once it
// passes the default bound, having held no more than that.
TEST(GuideParser, HighlyCompressedAnswerPastTheDefaultBoundFails) {
  const std::vector<uint8_t> body = CompressedPastTheDefaultBound();
  ASSERT_LT(body.size(), 1u << 20);  // under a megabyte on the wire

  Guide g;
  JGuideParser parser(&g);
  EXPECT_LT(ParseCompressed(parser, body, 8191), 0);
  EXPECT_TRUE(g.deliveries.empty());
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_EQ(g.errors[0].first.rfind("Securities list too large", 0), 0u) << g.errors[0].first;
  EXPECT_EQ(g.errors[0].second, TesselError_BadResponse);
  EXPECT_LE(parser.heldBytes(), JGuideParser::kDefaultMaxAnswerBytes);
  EXPECT_GT(parser.heldBytes(), JGuideParser::kDefaultMaxAnswerBytes - sizeof(JGuideEntry));
}

namespace {
class GuideTest : public tessel_test::DataServerInstanceTest {
 protected:
  Guide guide;
};
}  // namespace

TEST_F(GuideTest, NotAuthorizedBeforeLogon) {
  EXPECT_FALSE(instance->GetGuide(&guide));
  ASSERT_EQ(guide.errors.size(), 1u);
  EXPECT_EQ(guide.errors[0], (std::pair<std::string, i32>{"Not authorized..", TesselError_NotAuthorized}));
}

TEST_F(GuideTest, TwentyThousandSecuritiesInAnySplit) {
  std::vector<SecurityRow> rows;
  for (int i = 0; i < 20000; ++i) {
    SecurityRow r;
    r.symbol = "S" + std::to_string(i);
    r.shortName = "Short " + std::to_string(i);
    r.longName = "Security number " + std::to_string(i);
    r.decimals = i % 5;
    r.step = 0.5;
    rows.push_back(r);
  }
  market.SetSecurities(rows);
  LogOn();
  struct Split {
    size_t block;
    Chunking chunking;
  } splits[] = {{0, {0, 0ms}}, {1000, {1000, 0ms}}, {4096, {7, 0ms}}};
  int n = 0;
  for (const Split& s : splits) {
    market.SetGuideBlockSize(s.block);
    market.server().SetChunking(s.chunking);
    ASSERT_TRUE(instance->GetGuide(&guide));
    ASSERT_TRUE(guide.calls.WaitFor(++n, 60s));
  }
  ASSERT_TRUE(guide.errors.empty()) << guide.errors[0].first;
  for (const auto& d : guide.deliveries) {
    ASSERT_EQ(d.size(), 20000u);
    EXPECT_STREQ(d[19999].symbol, "S19999");
    EXPECT_STREQ(d[123].longName, "Security number 123");
    EXPECT_EQ(d[4].decimals, 4);
    EXPECT_EQ(d[4].step, 0.5);
  }
  // The request went to the data server, with the session cookie.
  auto requests = market.server().Requests();
  EXPECT_EQ(requests.back().target, "/kv2/get-symbols-zbin.php?&c");
  EXPECT_FALSE(requests.back().tls);
}

TEST_F(GuideTest, ConnectionClosedBeforeTheListEnds) {
  market.server().Handle("/kv2/get-symbols-zbin.php", [](const LoopbackRequest&, LoopbackConnection& conn) {
    NibbleWriter w;
    w.Small(4);
    w.EndRecord();
    Security(w, "X", 0);  // no END of the list
    auto z = ZbinEncoder::Compress(w.bytes());
    conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(z.data()), z.size()), {}, false));
  });
  LogOn();
  ASSERT_TRUE(instance->GetGuide(&guide));
  ASSERT_TRUE(guide.calls.WaitFor(1));
  EXPECT_TRUE(guide.deliveries.empty());
  ASSERT_EQ(guide.errors.size(), 1u);
  EXPECT_EQ(guide.errors[0].second, TesselError_ClosedByServer);
}

// The same answer from the server: the listener hears the failure once, on
// the worker, and the session goes on.
TEST_F(GuideTest, AnswerPastTheBoundFailsCleanly) {
  const std::vector<uint8_t> body = CompressedPastTheDefaultBound();
  market.server().Handle("/kv2/get-symbols-zbin.php", [body](const LoopbackRequest&, LoopbackConnection& conn) {
    conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                            {}, false));
  });
  LogOn();
  ASSERT_TRUE(instance->GetGuide(&guide));
  ASSERT_TRUE(guide.calls.WaitFor(1, 60s));
  {
    std::lock_guard<std::mutex> lock(guide.mu);
    EXPECT_TRUE(guide.deliveries.empty());
    ASSERT_EQ(guide.errors.size(), 1u);
    EXPECT_EQ(guide.errors[0].first.rfind("Securities list too large", 0), 0u) << guide.errors[0].first;
    EXPECT_EQ(guide.errors[0].second, TesselError_BadResponse);
  }
  EXPECT_TRUE(instance->IsConnected());
}
