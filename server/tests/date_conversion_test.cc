#include "date_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/com/com_time.h"

namespace {

struct Vector {
  double date;
  tessel::JDateTime packed;
};

// Exact both ways.
const Vector kVectors[] = {
    {0.0, 0x1899123000000000},                      // the epoch
    {2.0, 0x1900010100000000},                      // what records carry when they hold no date
    {2.5, 0x1900010112000000},                      // noon
    {-1.25, 0x1899122906000000},                    // negative day, time counted forward
    {60.0, 0x1900022800000000},                     // 1900 is not a leap year ...
    {61.0, 0x1900030100000000},                     // ... so March follows February 28th
    {36585.5, 0x2000022912000000},                  // 2000 is a leap year
    {36586.0, 0x2000030100000000},
    {45296.0 + 47045.0 / 86400.0, 0x2024010513040500},
    {2958465.0 + 86399.0 / 86400.0, 0x9999123123595900},  // the last second a JDateTime holds
};

TEST(DateConversion, VectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(testing::Message() << std::hex << v.packed);
    EXPECT_EQ(VariantTimeToBcdDateTime(v.date), v.packed);
    EXPECT_NEAR(BcdDateTimeToVariantTime(v.packed), v.date, 1e-9);
  }
}

TEST(DateConversion, RoundsToTheNearestSecond) {
  // 23:59:59.6 becomes midnight of the next day, on both sides of the epoch.
  EXPECT_EQ(VariantTimeToBcdDateTime(36585.0 + 86399.6 / 86400.0), 0x2000030100000000u);
  EXPECT_EQ(VariantTimeToBcdDateTime(36585.0 + 86399.4 / 86400.0), 0x2000022923595900u);
  EXPECT_EQ(VariantTimeToBcdDateTime(2.5 + 0.4 / 86400.0), 0x1900010112000000u);
  // -1.99999... is 1899-12-29 23:59:59.9: the next day is 1899-12-30.
  EXPECT_EQ(VariantTimeToBcdDateTime(-1.0 - 86399.9 / 86400.0), 0x1899123000000000u);
  EXPECT_EQ(VariantTimeToBcdDateTime(-2.0 - 86399.9 / 86400.0), 0x1899122900000000u);
}

TEST(DateConversion, AgreesWithTheCalendarAcrossTheRange) {
  // Years 100 to 9999, negative days included, against the runtime's own
  // calendar conversion.
  for (double day = -657433.0; day <= 2958465.0; day += 3637.0) {
    for (double seconds : {0.0, 1.0, 43199.0, 86399.0}) {
      double fraction = seconds / 86400.0;
      double date = day >= 0 ? day + fraction : day - fraction;
      SYSTEMTIME st{};
      ASSERT_TRUE(VariantTimeToSystemTime(date, &st)) << date;
      tessel::JDateTime packed = VariantTimeToBcdDateTime(date);
      char expected[64];
      snprintf(expected, sizeof(expected), "%04u%02u%02u%02u%02u%02u00", st.wYear, st.wMonth, st.wDay, st.wHour,
               st.wMinute, st.wSecond);
      char actual[32];
      snprintf(actual, sizeof(actual), "%016llx", static_cast<unsigned long long>(packed));
      ASSERT_STREQ(actual, expected) << date;
      ASSERT_NEAR(BcdDateTimeToVariantTime(packed), date, 1e-9) << date;
    }
  }
}

TEST(DateConversion, OutOfRangeInputsGiveZero) {
  for (double date : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), 1e300, -1e300, 2958466.0, -693960.0}) {
    EXPECT_EQ(VariantTimeToBcdDateTime(date), 0u) << date;
  }
  EXPECT_EQ(VariantTimeToBcdDateTime(-693959.0), 0x0000010100000000u);  // 0000-01-01
  for (tessel::JDateTime packed : {tessel::JDateTime{0}, tessel::JDateTime{0x2024130100000000},
                                   tessel::JDateTime{0x20A4010100000000}, tessel::JDateTime{0x2024010100FF0000}}) {
    EXPECT_EQ(BcdDateTimeToVariantTime(packed), 0.0) << std::hex << packed;
  }
}

}  // namespace
