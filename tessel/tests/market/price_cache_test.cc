// The price cache: its date arithmetic, and GetBars end to end against the
// loopback trading server's history (pages, aggregation, live trades,
// failures, re-entrant listeners, growth).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "history_test_support.h"
#include "instance_fixture.h"
#include "tessel/errors.h"
#include "tessel_prices_cache.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;
using history_test::Heard;
using history_test::HistoryListener;

namespace {

// Test shorthand for a packed date-time; seconds default to zero, so At(2017, 5, 12, 10, 0) is
// exactly 10:00:00.
u64 At(int y, int mo, int d, int h, int mi, int s = 0) { return PackedDate(y, mo, d, h, mi, s); }

// Prints the value shifted right by eight bits as fourteen zero-padded hex digits. Comparing these
// texts ignores the lowest byte, and a failure shows two readable strings instead of two large
// integers.
std::string Text(JDateTime t) {
  char text[32];
  snprintf(text, sizeof text, "%014llx", static_cast<unsigned long long>(t >> 8));
  return text;
}

}  // namespace

// Covers a minute step, month and year rollover, the leap day (2016-02-28 plus a day is the 29th,
// 2017-02-28 plus a day is March 1st) and negative steps back across a year and a leap day. Values
// that are not valid date-times (month 13, February 30, zero, a raw constant) come back unchanged.
TEST(PriceCacheTime, AddSeconds) {
  struct Case {
    JDateTime t;
    i64 seconds;
    JDateTime want;
  } cases[] = {
      {At(2017, 5, 12, 10, 0), 60, At(2017, 5, 12, 10, 1)},
      {At(2017, 5, 31, 23, 59, 59), 1, At(2017, 6, 1, 0, 0)},
      {At(2016, 12, 31, 23, 0), 3600, At(2017, 1, 1, 0, 0)},
      {At(2016, 2, 28, 12, 0), 86400, At(2016, 2, 29, 12, 0)},
      {At(2017, 2, 28, 12, 0), 86400, At(2017, 3, 1, 12, 0)},
      {At(2017, 1, 1, 0, 0), -1, At(2016, 12, 31, 23, 59, 59)},
      {At(2016, 3, 1, 0, 0), -86400, At(2016, 2, 29, 0, 0)},
      // Not a date-time: unchanged.
      {At(2017, 13, 1, 0, 0), 60, At(2017, 13, 1, 0, 0)},
      {At(2017, 2, 30, 0, 0), 60, At(2017, 2, 30, 0, 0)},
      {0, 60, 0},
      {0x20170A1200000000, 60, 0x20170A1200000000},
  };
  // SCOPED_TRACE tags each failure with its case, since all cases share one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.t) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(Text(AddSeconds(c.t, c.seconds)), Text(c.want));
  }
}

// For minute-based intervals the end is the first boundary strictly after t. 13:47:31 on 5 min
// gives 13:50, and exactly 10:01:00 on 1 min gives 10:02. Four-hour blocks count from midnight, so
// 13:47 ends at 16:00. Ticks and unknown intervals (14, 99, 2^32 - 1) end like one-minute bars. A
// week ends Friday 23:59:59, and Saturday or Sunday maps back to the Friday before. Month, quarter
// and year ends respect leap years.
TEST(PriceCacheTime, BarEndOfEveryInterval) {
  const JDateTime t = At(2017, 5, 10, 13, 47, 31);  // a Wednesday
  struct Case {
    JDateTime t;
    u32 interval;
    JDateTime want;
  } cases[] = {
      {t, kBarTick, At(2017, 5, 10, 13, 48)},
      {t, kBar1Min, At(2017, 5, 10, 13, 48)},
      {At(2017, 5, 12, 10, 0, 30), kBar1Min, At(2017, 5, 12, 10, 1)},
      {At(2017, 5, 12, 10, 1, 0), kBar1Min, At(2017, 5, 12, 10, 2)},
      {t, kBar5Min, At(2017, 5, 10, 13, 50)},
      {t, kBar10Min, At(2017, 5, 10, 13, 50)},
      {t, kBar15Min, At(2017, 5, 10, 14, 0)},
      {t, kBar30Min, At(2017, 5, 10, 14, 0)},
      {t, kBar60Min, At(2017, 5, 10, 14, 0)},
      {t, kBar2Hour, At(2017, 5, 10, 14, 0)},
      {t, kBar4Hour, At(2017, 5, 10, 16, 0)},
      {At(2017, 12, 31, 23, 30), kBar60Min, At(2018, 1, 1, 0, 0)},
      {t, kBarDay, At(2017, 5, 10, 23, 59, 59)},
      {t, kBarWeek, At(2017, 5, 12, 23, 59, 59)},
      {At(2017, 5, 13, 9, 0), kBarWeek, At(2017, 5, 12, 23, 59, 59)},  // Saturday
      {At(2017, 5, 14, 9, 0), kBarWeek, At(2017, 5, 12, 23, 59, 59)},  // Sunday
      {At(2017, 12, 30, 9, 0), kBarWeek, At(2017, 12, 29, 23, 59, 59)},
      {At(2018, 1, 1, 9, 0), kBarWeek, At(2018, 1, 5, 23, 59, 59)},
      {At(2016, 2, 10, 9, 0), kBarMonth, At(2016, 2, 29, 23, 59, 59)},
      {At(2017, 12, 10, 9, 0), kBarMonth, At(2017, 12, 31, 23, 59, 59)},
      {At(2017, 11, 10, 9, 0), kBarQuarter, At(2017, 12, 31, 23, 59, 59)},
      {At(2017, 5, 10, 9, 0), kBarQuarter, At(2017, 6, 30, 23, 59, 59)},
      {t, kBarYear, At(2017, 12, 31, 23, 59, 59)},
      {t, 14, At(2017, 5, 10, 13, 48)},
      {t, 99, At(2017, 5, 10, 13, 48)},
      {t, 0xFFFFFFFFu, At(2017, 5, 10, 13, 48)},
  };
  // Each case is checked on its own; the loop does not stop at the first mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.t) + " interval " + std::to_string(c.interval));
    EXPECT_EQ(Text(GetBarEnd(c.t, c.interval)), Text(c.want));
  }
}

namespace {

// Minute bars from a start: bar i stamped start + i + 1 minutes, open
// 100 + i, high open + 2, low open - 1, close open + 1, volume i + 1,
// open interest i.
std::vector<HistoryService::Bar> MinuteBars(JDateTime start, int n, int stepMinutes = 1) {
  // Bar 0 from 10:00 is stamped 10:01 with open 100, high 102, low 99, close 101, volume 1 and
  // open interest 0. With stepMinutes = 30 the stamps fall at 10:30, 11:00 and so on.
  std::vector<HistoryService::Bar> bars;
  for (int i = 0; i < n; ++i) {
    const double open = 100 + i;
    // The field order is time, open, high, low, close, volume, open interest. Want and ExpectBars
    // use the same order.
    bars.push_back({AddSeconds(start, 60 * stepMinutes * (i + 1)), open, open + 2, open - 1, open + 1,
                    static_cast<double>(i + 1), static_cast<double>(i)});
  }
  return bars;
}

// One expected bar, compared field by field against a JBar.
struct Want {
  JDateTime time;
  double open, high, low, close, volume, openInterest;
};

// The size is asserted first so the loop never indexes past either vector. Prices are compared
// exactly because every value in these tests is a small integer or a half, which doubles hold
// exactly.
void ExpectBars(const std::vector<JBar>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "bar " << i);
    EXPECT_EQ(Text(got[i].time), Text(want[i].time));
    EXPECT_EQ(got[i].open, want[i].open);
    EXPECT_EQ(got[i].high, want[i].high);
    EXPECT_EQ(got[i].low, want[i].low);
    EXPECT_EQ(got[i].close, want[i].close);
    EXPECT_EQ(got[i].volume, want[i].volume);
    EXPECT_EQ(got[i].openInterest, want[i].openInterest);
  }
}

// Each test starts with sixty one-minute bars for EX/SEC, stamped 10:01 to 11:00 on 2017-05-12, on
// the loopback history server.
class PriceCacheTest : public tessel_test::DataServerInstanceTest {
 protected:
  void SetUp() override {
    DataServerInstanceTest::SetUp();
    // 2017-05-12, a Friday: minute bars 10:01 to 11:00.
    market.history().SetBars("EX", "SEC", "1min", MinuteBars(At(2017, 5, 12, 10, 0), 60));
  }
  // One request and its one answer.
  Heard Get(u32 interval, JDateTime from, i32 count, const std::string& security = "SEC",
            const std::string& exchange = "EX") {
    // The listener lives on this frame. WaitFor returns only once no callback is still inside it,
    // so returning here is sound.
    HistoryListener h;
    // Every answer from this helper carries cookie 11. If nothing is heard, an empty Heard is
    // returned so the caller's checks fail instead of indexing an empty vector.
    EXPECT_TRUE(instance->GetBars(exchange, security, interval, from, 0, count, 11, &h));
    EXPECT_TRUE(h.WaitFor(1));
    EXPECT_EQ(h.count(), 1u);
    return h.heard().empty() ? Heard{} : h.heard()[0];
  }
  // The instance's price cache, used to look at its page and pending-request counts or to push
  // trades into it directly.
  JPricesCache& cache() { return instance->pricesCache(); }
};

}  // namespace

// Each interval is built from a base series: 1 and 5 min from 1min day pages, 60 min from 30min
// month pages, day and week from 1day year pages. The query list at the end checks that mapping.
TEST_F(PriceCacheTest, BarsOfSeveralIntervals) {
  LogOn();
  // Thirty-minute bars of the month and day bars of the year for the
  // longer intervals.
  market.history().SetBars("EX", "SEC", "30min", MinuteBars(At(2017, 5, 12, 10, 0), 4, 30));
  market.history().SetBars("EX", "SEC", "1day",
                           {{At(2017, 5, 10, 23, 59, 59), 50, 55, 49, 54, 10, 1},
                            {At(2017, 5, 11, 23, 59, 59), 54, 58, 53, 57, 20, 2},
                            {At(2017, 5, 12, 23, 59, 59), 57, 60, 52, 59, 30, 3}});
  // A negative count walks back from `from`, newest first; a positive count walks forward. For the
  // 5 min bar of 10:10, minute bars 10:06..10:10 merge into open 105 (first), high 111, low 104,
  // close 110 (last), summed volume and open interest 9. The week case merges the three day bars
  // the same way: 50, 60, 49, 59, volume 60, open interest 3.
  struct Case {
    const char* name;
    u32 interval;
    JDateTime from;
    i32 count;
    std::vector<Want> want;
  } cases[] = {
      {"1 min back, newest first", kBar1Min, At(2017, 5, 12, 10, 5), -3,
       {{At(2017, 5, 12, 10, 5), 104, 106, 103, 105, 5, 4},
        {At(2017, 5, 12, 10, 4), 103, 105, 102, 104, 4, 3},
        {At(2017, 5, 12, 10, 3), 102, 104, 101, 103, 3, 2}}},
      {"1 min back from inside a bar", kBar1Min, At(2017, 5, 12, 10, 4, 30), -1,
       {{At(2017, 5, 12, 10, 5), 104, 106, 103, 105, 5, 4}}},
      {"5 min back: five minute bars each", kBar5Min, At(2017, 5, 12, 10, 10), -2,
       {{At(2017, 5, 12, 10, 10), 105, 111, 104, 110, 6 + 7 + 8 + 9 + 10, 9},
        {At(2017, 5, 12, 10, 5), 100, 106, 99, 105, 1 + 2 + 3 + 4 + 5, 4}}},
      {"1 min forward", kBar1Min, At(2017, 5, 12, 10, 2), 2,
       {{At(2017, 5, 12, 10, 2), 101, 103, 100, 102, 2, 1}, {At(2017, 5, 12, 10, 3), 102, 104, 101, 103, 3, 2}}},
      {"60 min back: two half hours each", kBar60Min, At(2017, 5, 12, 12, 0), -2,
       {{At(2017, 5, 12, 12, 0), 102, 105, 101, 104, 3 + 4, 3},
        {At(2017, 5, 12, 11, 0), 100, 103, 99, 102, 1 + 2, 1}}},
      {"days back", kBarDay, At(2017, 5, 12, 15, 0), -2,
       {{At(2017, 5, 12, 23, 59, 59), 57, 60, 52, 59, 30, 3}, {At(2017, 5, 11, 23, 59, 59), 54, 58, 53, 57, 20, 2}}},
      {"a week", kBarWeek, At(2017, 5, 12, 15, 0), -1, {{At(2017, 5, 12, 23, 59, 59), 50, 60, 49, 59, 60, 3}}},
  };
  // All cases share one fixture, so later cases reuse pages cached by earlier ones. This is why
  // only three queries appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Heard h = Get(c.interval, c.from, c.count);
    ASSERT_FALSE(h.error) << h.text;
    EXPECT_EQ(h.exchange, "EX");
    EXPECT_EQ(h.security, "SEC");
    EXPECT_EQ(h.interval, c.interval);
    EXPECT_EQ(h.cookie, 11u);
    ExpectBars(h.bars, c.want);
  }
  // One page per base and period, asked once.
  EXPECT_EQ(market.history().BarQueries(),
            (std::vector<std::string>{
                "exchange=EX&security=SEC&interval=1min&from=20170512000000&to=20170513000000",
                "exchange=EX&security=SEC&interval=30min&from=20170501000000&to=20170601000000",
                "exchange=EX&security=SEC&interval=1day&from=20170101000000&to=20180101000000"}));
}

// The page loaded by the first Get serves the second request. The listener is called before
// GetBars returns, so no wait is needed, and no second query is sent.
TEST_F(PriceCacheTest, SecondRequestAnsweredFromTheCacheOnTheCallingThread) {
  LogOn();
  const Heard first = Get(kBar1Min, At(2017, 5, 12, 10, 30), -5);
  ASSERT_EQ(first.bars.size(), 5u);
  HistoryListener h;
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 30), 0, -5, 12, &h));
  // Heard before GetBars returned.
  ASSERT_EQ(h.count(), 1u);
  EXPECT_EQ(h.heard()[0].cookie, 12u);
  EXPECT_EQ(h.heard()[0].bars.size(), 5u);
  EXPECT_EQ(market.history().BarQueries().size(), 1u);
}

// Without LogOn, a key that was never cached is answered at once with an empty, non-error bar
// list, and nothing is asked of the server.
TEST_F(PriceCacheTest, WithoutSessionOnlyWhatIsCachedAtOnce) {
  HistoryListener h;
  ASSERT_TRUE(instance->GetBars("EX", "NEVER", kBar1Min, At(2017, 5, 12, 10, 30), 0, -5, 3, &h));
  ASSERT_EQ(h.count(), 1u);
  EXPECT_FALSE(h.heard()[0].error);
  EXPECT_TRUE(h.heard()[0].bars.empty());
  EXPECT_EQ(market.history().BarQueries().size(), 0u);
}

// Unknown intervals are served as one-minute bars but echoed back unchanged in the answer. Count 0
// gives an empty answer. From exactly 10:30 the newest bar returned is the one stamped 10:30.
TEST_F(PriceCacheTest, OutOfRangeIntervalsAndCounts) {
  LogOn();
  struct Case {
    const char* name;
    u32 interval;
    i32 count;
    size_t bars;
  } cases[] = {
      {"interval 14 as one minute", 14, -2, 2},
      {"interval 99 as one minute", 99, -3, 3},
      {"interval 2^32 - 1 as one minute", 0xFFFFFFFFu, -1, 1},
      {"count 0: nothing, at once", kBar1Min, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Heard h = Get(c.interval, At(2017, 5, 12, 10, 30), c.count);
    ASSERT_FALSE(h.error) << h.text;
    EXPECT_EQ(h.interval, c.interval);
    ASSERT_EQ(h.bars.size(), c.bars);
    if (c.bars) {
      EXPECT_EQ(Text(h.bars[0].time), Text(At(2017, 5, 12, 10, 30)));
    }
  }
  EXPECT_EQ(market.history().BarQueries().size(), 1u);  // one day page serves them all
}

// "AB"+"CD" and "ABC"+"D" join to the same text. Separate queries and different opens show that
// exchange and security are kept apart in the cache key.
TEST_F(PriceCacheTest, KeysThatWouldCollideAsTexts) {
  LogOn();
  market.history().SetBars("AB", "CD", "1min", {{At(2017, 5, 12, 10, 1), 1, 1, 1, 1, 1, 0}});
  market.history().SetBars("ABC", "D", "1min", {{At(2017, 5, 12, 10, 1), 2, 2, 2, 2, 2, 0}});
  const Heard a = Get(kBar1Min, At(2017, 5, 12, 11, 0), -1, "CD", "AB");
  const Heard b = Get(kBar1Min, At(2017, 5, 12, 11, 0), -1, "D", "ABC");
  ASSERT_EQ(a.bars.size(), 1u);
  ASSERT_EQ(b.bars.size(), 1u);
  EXPECT_EQ(a.bars[0].open, 1);
  EXPECT_EQ(b.bars[0].open, 2);
  EXPECT_EQ(market.history().BarQueries().size(), 2u);
}

// Cookies run 20 → 21 → 22 → 23. The callback stops at 23, giving four answers from three nested
// calls, all served from the cache synchronously within the outer GetBars. RequestCount 0 means
// nothing is left pending.
TEST_F(PriceCacheTest, GetBarsFromInsideTheListenerHearsEachAnswerOnce) {
  LogOn();
  Get(kBar1Min, At(2017, 5, 12, 10, 30), -2);  // the page is cached
  HistoryListener h;
  int nested = 0;
  h.onBars = [&](u64 cookie, std::vector<JBar>&) {
    // On the last row of each answer, ask for the next one, three deep.
    if (cookie < 23) {
      ++nested;
      instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 30), 0, -2, cookie + 1, &h);
    }
  };
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 30), 0, -2, 20, &h));
  ASSERT_EQ(h.count(), 4u);
  const auto heard = h.heard();
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].cookie, 20u + i);
    EXPECT_EQ(heard[i].bars.size(), 2u);
  }
  EXPECT_EQ(nested, 3);
  EXPECT_EQ(cache().RequestCount(), 0u);
  // Nested requests that go to the server are answered once too.
  HistoryListener remote;
  // Cookie 30 is served from the cache, but its nested request for OTHER must go to the server.
  // That is why this part waits, and then waits until the cache drops its pending request.
  remote.onBars = [&](u64 cookie, std::vector<JBar>&) {
    if (cookie == 30) instance->GetBars("EX", "OTHER", kBar1Min, At(2017, 5, 12, 10, 30), 0, -2, 31, &remote);
  };
  market.history().SetBars("EX", "OTHER", "1min", MinuteBars(At(2017, 5, 12, 10, 0), 60));
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 30), 0, -2, 30, &remote));
  ASSERT_TRUE(remote.WaitFor(2));
  ASSERT_TRUE(Eventually([&] { return cache().RequestCount() == 0; }));
  EXPECT_EQ(remote.count(), 2u);
}

// Each case uses a fresh security, so no page is cached yet. HoldBars keeps the server from
// answering until both requests are queued on the same page, and WaitForBarQueries confirms that
// page was asked for exactly once.
TEST_F(PriceCacheTest, FailedPageReportsToEveryWaitingRequestAndIsAskedAgain) {
  LogOn();
  struct Case {
    const char* name;
    HistoryService::Fault fault;
    i32 code;
  } cases[] = {
      {"close before the end", HistoryService::Fault::kCloseBeforeEnd, TesselError_ClosedByServer},
      {"error status", HistoryService::Fault::kErrorStatus, TesselError_BadResponse},
      {"garbage", HistoryService::Fault::kGarbage, TesselError_BadResponse},
  };
  // Counts the cases so each one gets its own security, F1, F2 and F3.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string security = "F" + std::to_string(++n);
    market.history().SetBars("EX", security, "1min", MinuteBars(At(2017, 5, 12, 10, 0), 60));
    const JDateTime from = At(2017, 5, 12, 10, 30);
    const size_t asked = market.history().BarQueries().size();
    market.history().HoldBars(true);
    market.history().SetBarsFault(c.fault, 1);
    HistoryListener a, b;
    ASSERT_TRUE(instance->GetBars("EX", security, kBar1Min, from, 0, -2, 1, &a));
    ASSERT_TRUE(instance->GetBars("EX", security, kBar1Min, from, 0, -2, 2, &b));
    ASSERT_TRUE(market.history().WaitForBarQueries(asked + 1));
    market.history().HoldBars(false);
    ASSERT_TRUE(a.WaitFor(1));
    ASSERT_TRUE(b.WaitFor(1));
    // A closed connection maps to ClosedByServer, while an error status or garbage maps to
    // BadResponse. Every waiter gets the error with a non-empty text.
    for (HistoryListener* l : {&a, &b}) {
      const Heard h = l->heard()[0];
      EXPECT_TRUE(h.error);
      EXPECT_EQ(h.code, c.code);
      EXPECT_FALSE(h.text.empty());
    }
    EXPECT_EQ(market.history().BarQueries().size(), asked + 1);  // one page request for both
    // The next request asks again, and gets its answer.
    const Heard again = Get(kBar1Min, from, -2, security);
    EXPECT_FALSE(again.error) << again.text;
    EXPECT_EQ(market.history().BarQueries().size(), asked + 2);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 1u);
  }
}

// Walking back from the 22nd, the cache asks for seven empty day pages (22nd down to 16th). It
// then switches to one count request of -10 minute bars, that is two 5 min bars times five, from
// the last second of the 16th.
TEST_F(PriceCacheTest, SevenEmptyPagesMakeOneCountRequest) {
  LogOn();
  // Nothing in the week before 2017-05-22; minute bars on the 12th.
  const Heard h = Get(kBar5Min, At(2017, 5, 22, 10, 0), -2);
  ASSERT_FALSE(h.error) << h.text;
  const auto queries = market.history().BarQueries();
  // Eight queries: seven day pages and the count request.
  ASSERT_EQ(queries.size(), 8u);
  EXPECT_EQ(queries[0], "exchange=EX&security=SEC&interval=1min&from=20170522000000&to=20170523000000");
  EXPECT_EQ(queries[6], "exchange=EX&security=SEC&interval=1min&from=20170516000000&to=20170517000000");
  // From the last second of the 16th, two five-minute bars: ten minute bars.
  EXPECT_EQ(queries[7], "exchange=EX&security=SEC&interval=1min&from=20170516235959&count=-10");
  // The server answers the count newest first; the last ten minute bars of
  // the 12th make two five-minute bars, each with the open interest of the
  // oldest bar merged in.
  ExpectBars(h.bars, {{At(2017, 5, 12, 11, 0), 155, 161, 154, 160, 56 + 57 + 58 + 59 + 60, 55},
                      {At(2017, 5, 12, 10, 55), 150, 156, 149, 155, 51 + 52 + 53 + 54 + 55, 50}});
}

// The listener gets BadResponse after the seven day pages and the failing count request, and no
// request stays pending in the cache.
TEST_F(PriceCacheTest, FailedCountRequestReachesTheListener) {
  LogOn();
  market.history().SetBarsFault(HistoryService::Fault::kErrorStatus, 1, 7);
  const Heard h = Get(kBar1Min, At(2017, 5, 22, 10, 0), -2);
  EXPECT_TRUE(h.error);
  EXPECT_EQ(h.code, TesselError_BadResponse);
  EXPECT_EQ(market.history().BarQueries().size(), 8u);
  EXPECT_EQ(cache().RequestCount(), 0u);
}

// The page holds only 10:01..10:05. In the worked rows the third field adds to volume and the
// Number sets open interest. The 10:04:30 trade lifts bar 10:05 to high 107, close 107, volume 5 +
// 4 = 9, open interest 9. The two later trades open bar 10:06: open 110, low and close 99.5,
// volume 5, open interest 11 from the newest.
TEST_F(PriceCacheTest, LiveTradesUpdateTheLastBarAndOpenTheNext) {
  LogOn();
  market.history().SetBars("EX", "SEC", "1min", MinuteBars(At(2017, 5, 12, 10, 0), 5));
  Get(kBar1Min, At(2017, 5, 12, 10, 5), -1);  // loads the page and subscribes
  auto feed = market.feeds().WaitForFeed(kTradesFeedPath);
  ASSERT_TRUE(feed);
  const int id = feed->WaitForId("EX", "SEC");
  ASSERT_GT(id, 0);
  TradesRecorder after;  // hears the trades once the cache has
  ASSERT_TRUE(instance->ListenAllTrades("EX", "SEC", &after));
  // Newest first, as the wire has them: 10:04:30 lands on the bar of 10:05,
  // 10:05:10 and 10:05:40 open the bar of 10:06.
  std::vector<TradeRow> rows = {{At(2017, 5, 12, 10, 5, 40), 99.5, 2, 3, Number(11), 1},
                                {At(2017, 5, 12, 10, 5, 10), 110, 3, 2, Number(10), 1},
                                {At(2017, 5, 12, 10, 4, 30), 107, 4, 1, Number(9), 2}};
  NibbleWriter w;
  WriteTrades(w, id, rows);
  ASSERT_TRUE(feed->Push(w.bytes()));
  // Waiting on `after` ensures the batch has reached the cache before bars are requested.
  ASSERT_TRUE(after.WaitForData(1));
  const Heard h = Get(kBar1Min, At(2017, 5, 12, 10, 6), -2);
  ExpectBars(h.bars, {{At(2017, 5, 12, 10, 6), 110, 110, 99.5, 99.5, 5, 11},
                      {At(2017, 5, 12, 10, 5), 104, 107, 103, 107, 9, 9}});
  // The updated bars come from the cache; the page is not asked for again.
  EXPECT_EQ(market.history().BarQueries().size(), 1u);
  // Unregisters the stack-owned recorder before it goes out of scope.
  instance->CancelAllTrades("EX", "SEC", &after);
}

TEST_F(PriceCacheTest, TradesCrossingMidnightLandOnTheirPages) {
  LogOn();
  market.history().SetBars("EX", "SEC", "1min", {});
  Get(kBar1Min, At(2017, 5, 13, 0, 5), -1);  // the day pages of the week before are known, and empty
  // A batch newest first, across midnight: 23:58:10 belongs to the bar of
  // 23:59 on the 12th, the others to 00:00 and 00:01 on the 13th.
  std::vector<JTick> batch = {{At(2017, 5, 13, 0, 0, 20), 12, 1, 3, 0, 0},
                              {At(2017, 5, 12, 23, 59, 40), 11, 1, 2, 0, 0},
                              {At(2017, 5, 12, 23, 58, 10), 10, 1, 1, 0, 0}};
  // Applied directly to the cache, bypassing the feed. 23:59:40 ends at 00:00 on the 13th, so it
  // lands on the 13th's page, not the 12th's.
  cache().OnTrades("EX", "SEC", batch);
  // Trades of a security never asked for leave the cache alone.
  const size_t pages = cache().PageCount();
  // A separate copy is passed for the second security so the first batch is left as it was.
  std::vector<JTick> other = batch;
  cache().OnTrades("EX", "UNASKED", other);
  EXPECT_EQ(cache().PageCount(), pages);
  HistoryListener h;
  // The answer arrives within the call because every page involved is already cached.
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 13, 0, 1), 0, -3, 5, &h));
  ASSERT_EQ(h.count(), 1u);  // from the cache
  ExpectBars(h.heard()[0].bars, {{At(2017, 5, 13, 0, 1), 12, 12, 12, 12, 1, 0},
                                 {At(2017, 5, 13, 0, 0), 11, 11, 11, 11, 1, 0},
                                 {At(2017, 5, 12, 23, 59), 10, 10, 10, 10, 1, 0}});
}

// The first Get makes EX/SEC a known key on another day, so the trades below are taken while the
// 12th's page is still held.
TEST_F(PriceCacheTest, LiveBarsBeforeThePageAnswerMergeByTime) {
  LogOn();
  market.history().SetBars("EX", "SEC", "1min", MinuteBars(At(2017, 5, 12, 10, 0), 3));  // 10:01..10:03
  Get(kBar1Min, At(2017, 5, 11, 10, 0), -1);  // a known key, another day
  market.history().HoldBars(true);
  HistoryListener h;
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 10), 0, -10, 5, &h));
  ASSERT_TRUE(market.history().WaitForBarQueries(2));
  // While the page is asked for: a trade in the server's last bar and one after.
  std::vector<JTick> batch = {{At(2017, 5, 12, 10, 2, 30), 500, 7, 1, 0, 0},
                              {At(2017, 5, 12, 10, 4, 30), 90, 1, 2, 0, 0}};
  cache().OnTrades("EX", "SEC", batch);
  market.history().HoldBars(false);
  ASSERT_TRUE(h.WaitFor(1));
  // Where the page has bars, they replace the live ones: the 500 trade at 10:02:30 is gone and bar
  // 10:03 keeps high 104. The live bar of 10:05, after the page's last bar, survives. Only four
  // bars exist for the requested ten.
  ExpectBars(h.heard()[0].bars, {{At(2017, 5, 12, 10, 5), 90, 90, 90, 90, 1, 0},
                                 {At(2017, 5, 12, 10, 3), 102, 104, 101, 103, 3, 2},
                                 {At(2017, 5, 12, 10, 2), 101, 103, 100, 102, 2, 1},
                                 {At(2017, 5, 12, 10, 1), 100, 102, 99, 101, 1, 0}});
}

// With at most two pages, loading S3 evicts S1's page and sends a REMOVE for S1 on the trades
// feed. Asking for S1 again brings the query total to four.
TEST_F(PriceCacheTest, PagesAreBoundedAndUnusedSubscriptionsDropped) {
  LogOn();
  cache().SetMaxPages(2);
  for (const char* security : {"S1", "S2", "S3"}) {
    market.history().SetBars("EX", security, "1min", MinuteBars(At(2017, 5, 12, 10, 0), 2));
    EXPECT_EQ(Get(kBar1Min, At(2017, 5, 12, 10, 2), -1, security).bars.size(), 1u);
  }
  EXPECT_LE(cache().PageCount(), 2u);
  auto feed = market.feeds().WaitForFeed(kTradesFeedPath);
  ASSERT_TRUE(feed);
  ASSERT_TRUE(feed->WaitForLines(4));  // three ADDs and the REMOVE of the first
  const auto lines = feed->Lines();
  bool removed = false;
  // rfind with position 0 tests whether the line starts with "REMOVE".
  for (const auto& l : lines) removed = removed || (l.rfind("REMOVE", 0) == 0 && l.find(" S1") != std::string::npos);
  EXPECT_TRUE(removed);
  // Asked again, the first comes back from the server.
  EXPECT_EQ(Get(kBar1Min, At(2017, 5, 12, 10, 2), -1, "S1").bars.size(), 1u);
  EXPECT_EQ(market.history().BarQueries().size(), 4u);
}

// Disconnect answers the held request with TransmitError before it returns, so count is checked
// without waiting. Releasing the server afterwards leaves nothing pending.
TEST_F(PriceCacheTest, DisconnectAnswersWaitingRequests) {
  LogOn();
  market.history().HoldBars(true);
  HistoryListener h;
  ASSERT_TRUE(instance->GetBars("EX", "SEC", kBar1Min, At(2017, 5, 12, 10, 30), 0, -2, 4, &h));
  ASSERT_TRUE(market.history().WaitForBarQueries(1));
  ASSERT_TRUE(instance->Disconnect());
  ASSERT_EQ(h.count(), 1u);
  EXPECT_TRUE(h.heard()[0].error);
  EXPECT_EQ(h.heard()[0].code, TesselError_TransmitError);
  market.history().HoldBars(false);
  EXPECT_EQ(cache().RequestCount(), 0u);
}

// Eight threads make ten requests each. They alternate 1 and 5 min and rotate over four
// securities, while trades arrive for the same keys. Cookies t * 100 + k are unique, so `seen`
// checks that each request is answered exactly once with three bars.
TEST_F(PriceCacheTest, ManyClientThreadsAtOnce) {
  LogOn();
  std::vector<std::string> securities;
  for (int i = 0; i < 4; ++i) {
    securities.push_back("T" + std::to_string(i));
    market.history().SetBars("EX", securities.back(), "1min", MinuteBars(At(2017, 5, 12, 10, 0), 60));
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  HistoryListener h;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k)
        instance->GetBars("EX", securities[(t + k) % securities.size()], k % 2 ? kBar5Min : kBar1Min,
                          At(2017, 5, 12, 10, 30 + k), 0, -3, static_cast<u64>(t * 100 + k), &h);
    });
  }
  // Live trades meanwhile.
  std::thread trades([&] {
    for (int k = 0; k < 50; ++k) {
      // A single-trade batch at 10:40 with seconds k % 60, price 100 + k and volume 1.
      std::vector<JTick> batch = {{At(2017, 5, 12, 10, 40, k % 60), 100.0 + k, 1, k, 0, 0}};
      cache().OnTrades("EX", securities[k % securities.size()], batch);
    }
  });
  for (auto& t : threads) t.join();
  trades.join();
  ASSERT_TRUE(h.WaitFor(kThreads * kEach));
  const auto heard = h.heard();
  EXPECT_EQ(heard.size(), static_cast<size_t>(kThreads * kEach));
  // Sized to kThreads * 100 so that every cookie t * 100 + k indexes into it.
  std::vector<int> seen(kThreads * 100, 0);
  for (const Heard& x : heard) {
    EXPECT_FALSE(x.error) << x.text;
    EXPECT_EQ(x.bars.size(), 3u);
    ++seen[x.cookie];
  }
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k) EXPECT_EQ(seen[t * 100 + k], 1);
}
