// History bars: the request's query and the answer's records. (The
// requests end to end go through the price cache: price_cache_test.cc.)
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "history_test_support.h"
#include "tessel/errors.h"
#include "tessel_history_bars.h"
#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using namespace testing_support;
using history_test::FeedAnswer;
using history_test::HistoryListener;

namespace {

// Printed in the URL as 20170512000000 and 20170513000000.
const u64 kFrom = PackedDate(2017, 5, 12, 0, 0, 0);
const u64 kTo = PackedDate(2017, 5, 13, 0, 0, 0);

// Compresses the payload with ZbinEncoder and wraps it in an OK HTTP answer.
std::string Answer(const std::vector<uint8_t>& payload, size_t block = 0) {
  return OkAnswer(ZbinEncoder::Compress(payload, block));
}

// Reads two characters at a time as one base-16 byte, skipping single spaces.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

}  // namespace

// Maps each interval to the server's name and scales the count. An hour becomes 30min with the
// count doubled (-3 to -6). A quarter becomes 1day × 124 (-3 to -372). 15min becomes 1min × 15 (2
// to 30). Ticks and days keep the count. An unknown interval sends an empty name. For years,
// INT_MAX stays 2147483647 and INT_MIN comes out as -2147483647. A non-zero `to` replaces the
// count.
TEST(HistoryBarsUrl, PagesCountsAndIntervals) {
  const std::string base = "/kv2/get-prices-zbin.php?exchange=EX&security=SEC&interval=";
  struct Case {
    u32 interval;
    JDateTime from, to;
    i32 count;
    std::string want;
  } cases[] = {
      {kBar1Min, kFrom, kTo, 0, base + "1min&from=20170512000000&to=20170513000000"},
      {kBar60Min, PackedDate(2017, 5, 12, 11, 0, 0), 0, -3, base + "30min&from=20170512110000&count=-6"},
      {kBar60Min, kFrom, 0, 3, base + "30min&from=20170512000000&count=6"},
      {kBarQuarter, kFrom, 0, -3, base + "1day&from=20170512000000&count=-372"},
      {kBarTick, kFrom, 0, 5, base + "1min&from=20170512000000&count=5"},
      {kBar15Min, kFrom, 0, 2, base + "1min&from=20170512000000&count=30"},
      {kBarDay, kFrom, 0, 2, base + "1day&from=20170512000000&count=2"},
      {99, kFrom, 0, 3, base + "&from=20170512000000&count=3"},
      {kBarYear, kFrom, 0, INT_MAX, base + "1day&from=20170512000000&count=2147483647"},
      {kBarYear, kFrom, 0, INT_MIN, base + "1day&from=20170512000000&count=-2147483647"},
      {kBar1Min, 0, 0, 1, base + "1min&from=0&count=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HistoryBarsUrl("EX", "SEC", c.interval, c.from, c.to, c.count), c.want);
  }
  // Exchange and security are percent-encoded.
  EXPECT_EQ(HistoryBarsUrl("A&B", "C D", kBarDay, kFrom, kTo, 0),
            "/kv2/get-prices-zbin.php?exchange=A%26B&security=C%20D&interval=1day&from=20170512000000&to=20170513000000");
}

// WriteBars must produce exactly the record bytes. The literal-only compressed answer must give
// both bars whether fed in large steps or one byte per call.
TEST(HistoryBarsParser, TheWireExampleWholeAndInOneBytePieces) {
  // Two bars, the second with open interest 7: the decoded records, and
  // the same compressed with literals only.
  const std::vector<uint8_t> records = Hex(
      "A2 01 70 51 21 00 10 0A 10 0D 5A 10 1A 10 0A 10 0D 75 A1 50 0F A2 01 70 51 21 00 20 0A 10 0D 75 A1 02 D2 5A "
      "10 0D 5A 10 2A 32 0A 7F F0");
  const std::vector<uint8_t> literal = Hex(
      "8B 1E 30 DC 51 87 0C 30 C4 0A 43 DC B0 D6 10 6B 0C B1 C2 10 37 5C 77 E8 50 3F 2C 7A C0 70 47 1D 32 C0 20 2B "
      "0C 71 C3 75 87 2E B0 F4 5A 43 DC B0 D6 10 AB 2C B3 C2 7F C3 AB 0A");
  NibbleWriter w;
  BarRow rows[] = {{PackedDate(2017, 5, 12, 10, 1, 0), 100.5, 101, 100, 100.75, 1500, std::nullopt},
                   {PackedDate(2017, 5, 12, 10, 2, 0), 100.75, 102.25, 100.5, 102, 320, Number(7)}};
  WriteBars(w, rows);
  EXPECT_EQ(w.bytes(), records);
  // At most 8191 bytes per feed, then one byte per feed.
  for (size_t step : {size_t{8191}, size_t{1}}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    HistoryListener heard;
    JHistoryBarsParser parser(&heard, "EX", "SEC", kBar1Min, 5);
    FeedAnswer(parser, OkAnswer(literal), step);
    ASSERT_EQ(heard.count(), 1u);
    const auto h = heard.heard()[0];
    ASSERT_FALSE(h.error) << h.text;
    EXPECT_EQ(h.exchange, "EX");
    EXPECT_EQ(h.security, "SEC");
    EXPECT_EQ(h.interval, kBar1Min);
    EXPECT_EQ(h.cookie, 5u);
    ASSERT_EQ(h.bars.size(), 2u);
    // The missing open interest of the first bar comes out as 0.
    const JBar want[] = {{PackedDate(2017, 5, 12, 10, 1, 0), 100.5, 101, 100, 100.75, 1500, 0},
                         {PackedDate(2017, 5, 12, 10, 2, 0), 100.75, 102.25, 100.5, 102, 320, 7}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(h.bars[i].time, want[i].time);
      EXPECT_EQ(h.bars[i].open, want[i].open);
      EXPECT_EQ(h.bars[i].high, want[i].high);
      EXPECT_EQ(h.bars[i].low, want[i].low);
      EXPECT_EQ(h.bars[i].close, want[i].close);
      EXPECT_EQ(h.bars[i].volume, want[i].volume);
      EXPECT_EQ(h.bars[i].openInterest, want[i].openInterest);
    }
  }
}

// Each answer gives exactly one callback carrying cookie 5. Errors always carry BadResponse.
TEST(HistoryBarsParser, EndMarksAndBadAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool error;
    size_t bars;  // when not an error
  };
  NibbleWriter one;
  WriteBars(one, std::vector<BarRow>{{kFrom, 1, 2, 0.5, 1.5, 10, std::nullopt}});
  // The first copy's end mark stops parsing, so the second copy adds nothing.
  std::vector<uint8_t> twice = one.bytes();
  twice.insert(twice.end(), one.bytes().begin(), one.bytes().end());
  // The open has no digits; the four values after it are 1.
  NibbleWriter noDigits;  // a number with no digits: a NaN open
  noDigits.Date(kFrom);
  noDigits.NoValue();
  for (int i = 0; i < 4; ++i) noDigits.Int(1);
  noDigits.EndRecord();
  noDigits.EndList();
  NibbleWriter stringPrice;
  stringPrice.Date(kFrom);
  stringPrice.String("x");
  stringPrice.EndRecord();
  stringPrice.EndList();
  const Case cases[] = {
      {"only the end", Answer({0xF0}), false, 0},
      {"records after the end", Answer(twice), false, 1},
      {"a number without digits", Answer(noDigits.bytes()), false, 1},
      {"a string where a price goes", Answer(stringPrice.bytes()), true, 0},
      {"status 404", "HTTP/1.0 404 Not Found\r\n\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryListener heard;
    JHistoryBarsParser parser(&heard, "EX", "SEC", kBar1Min, 5);
    // Three bytes per feed, so marks and numbers get split across feeds.
    FeedAnswer(parser, c.answer, 3);
    ASSERT_EQ(heard.count(), 1u);
    const auto h = heard.heard()[0];
    EXPECT_EQ(h.cookie, 5u);
    EXPECT_EQ(h.error, c.error) << h.text;
    if (c.error) {
      EXPECT_EQ(h.code, TesselError_BadResponse);
    } else {
      EXPECT_EQ(h.bars.size(), c.bars);
    }
  }
  // The 404 names its reason; a NaN stays a NaN.
  {
    HistoryListener heard;
    JHistoryBarsParser parser(&heard, "EX", "SEC", kBar1Min, 5);
    FeedAnswer(parser, "HTTP/1.0 404 Not Found\r\n\r\n", 8191);
    ASSERT_EQ(heard.count(), 1u);
    EXPECT_NE(heard.heard()[0].text.find("Not Found"), std::string::npos) << heard.heard()[0].text;
  }
  {
    HistoryListener heard;
    JHistoryBarsParser parser(&heard, "EX", "SEC", kBar1Min, 5);
    FeedAnswer(parser, Answer(noDigits.bytes()), 8191);
    ASSERT_EQ(heard.count(), 1u);
    ASSERT_EQ(heard.heard()[0].bars.size(), 1u);
    EXPECT_TRUE(std::isnan(heard.heard()[0].bars[0].open));
  }
}

// With a bound of 2, a three-bar list is reported as one "Bar list too long" error.
TEST(HistoryBarsParser, ListLongerThanTheBoundFails) {
  std::vector<BarRow> rows(3, BarRow{kFrom, 1, 1, 1, 1, 1, std::nullopt});
  NibbleWriter w;
  WriteBars(w, rows);
  HistoryListener heard;
  JHistoryBarsParser parser(&heard, "EX", "SEC", kBar1Min, 5);
  parser.SetMaxBars(2);
  FeedAnswer(parser, Answer(w.bytes()), 8191);
  ASSERT_EQ(heard.count(), 1u);
  EXPECT_TRUE(heard.heard()[0].error);
  EXPECT_NE(heard.heard()[0].text.find("Bar list too long"), std::string::npos);
}
