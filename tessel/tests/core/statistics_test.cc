/*
 * Tests NetStatistics, a set of process-wide counters. The Add calls return the running total,
 * Snapshot copies everything at once, Reset zeroes every field including the text, and
 * PeriodElapsed reports true at most once per period.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/statistics.h"
#include "sys.h"

using namespace tessel;

TEST(Statistics, AddsReturnRunningTotalsAndSnapshotIsConsistent) {
  // The counters are shared by the whole process, so they are reset before any totals are checked.
  NetStatistics::Reset();
  EXPECT_EQ(NetStatistics::AddSentBytes(10), 10u);
  EXPECT_EQ(NetStatistics::AddSentBytes(5), 15u);
  EXPECT_EQ(NetStatistics::AddConnection(1), 1);
  EXPECT_EQ(NetStatistics::AddConnection(-2), -1);
  EXPECT_EQ(NetStatistics::AddSecureConnection(3), 3);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        NetStatistics::AddReceivedBytes(3);
        NetStatistics::AddReceivedPackets(1);
      }
    });
  for (auto& th : threads) th.join();
  NetStatistics s = NetStatistics::Snapshot();
  // 8 threads × 1000 adds × 3 bytes = 24000, so no add was lost between threads.
  EXPECT_EQ(s.receivedBytes, 24000u);
  EXPECT_EQ(s.receivedPackets, 8000u);
  EXPECT_EQ(s.sentBytes, 15u);
}

TEST(Statistics, TextKeeps29AndResetZeroes) {
  NetStatistics::SetText(std::string(40, 'v'));
  // The 40-character text is kept as its first 29 characters.
  EXPECT_EQ(std::string(NetStatistics::Snapshot().text), std::string(29, 'v'));
  NetStatistics::AddSentPackets(4);
  NetStatistics::SetLastTradeTime(0x2024010112000000ull);
  EXPECT_EQ(NetStatistics::Snapshot().lastTradeTime, 0x2024010112000000ull);
  NetStatistics::Reset();
  NetStatistics s = NetStatistics::Snapshot();
  EXPECT_EQ(s.sentPackets, 0u);
  EXPECT_EQ(s.lastTradeTime, 0u);
  EXPECT_STREQ(s.text, "");
}

TEST(Statistics, PeriodElapsedAtMostOncePerPeriod) {
  // The mark starts at 0 and the monotonic clock counts from boot.
  if (sys::GetTickMs() > 30000.0) {
    // The first call can report true only when the clock is past the period, since it is measured
    // from a mark of 0.
    EXPECT_TRUE(NetStatistics::PeriodElapsed(30000.0));
  }
  // The previous call (or an earlier one) has set the mark to now, so the same period has not yet
  // passed.
  EXPECT_FALSE(NetStatistics::PeriodElapsed(30000.0));
  sys::Sleep(30);
  EXPECT_TRUE(NetStatistics::PeriodElapsed(20.0));
  EXPECT_FALSE(NetStatistics::PeriodElapsed(20.0));
}
