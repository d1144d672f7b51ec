#include "date_conversion.h"

#include <cmath>

namespace {

// Days before each month of a common year; index 12 is the whole year.
constexpr int kCumulativeDays[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Day number of 1899-12-30 counted from 0000-01-01.
constexpr long long kEpochDay = 693959;
// DATE day number of 9999-12-31.
constexpr long long kLastDate = 2958465;
constexpr double kHalfSecond = 0.5 / 86400.0;

tessel::u64 PackDecimal(unsigned value, int digits) {
  tessel::u64 packed = 0;
  for (int i = 0; i < digits; ++i) {
    packed |= static_cast<tessel::u64>(value % 10) << (4 * i);
    value /= 10;
  }
  return packed;
}

// Reads `digits` nibbles as decimal digits; false when one is above 9.
bool UnpackDecimal(tessel::u64 nibbles, int digits, int* out) {
  int value = 0;
  for (int i = digits - 1; i >= 0; --i) {
    unsigned digit = static_cast<unsigned>((nibbles >> (4 * i)) & 0xF);
    if (digit > 9) return false;
    value = value * 10 + static_cast<int>(digit);
  }
  *out = value;
  return true;
}

}  // namespace

tessel::JDateTime VariantTimeToBcdDateTime(double date) {
  if (!std::isfinite(date)) return 0;
  // Day number and time of day, rounded to the nearest second. For a
  // negative DATE the time of day is the absolute value of the fraction, so
  // a time that rounds up to midnight moves to the following calendar day,
  // which is the next day number up whatever the sign.
  double day;
  double fraction;
  if (date > 0) {
    double adjusted = date + kHalfSecond;
    day = std::trunc(adjusted);
    fraction = adjusted - day;
  } else {
    day = std::trunc(date);
    fraction = (day - date) + kHalfSecond;
    if (fraction >= 1.0) {
      fraction -= 1.0;
      day += 1.0;
    }
  }
  if (day < -static_cast<double>(kEpochDay) || day > static_cast<double>(kLastDate)) return 0;

  long long n = static_cast<long long>(day) + kEpochDay;
  long long q400 = n / 146097;
  long long r = n % 146097;
  long long c = (r - 1) / 36524;
  long long q4;
  long long d;
  bool leapBlock;
  if (c != 0) {
    r = (r - 1) % 36524;
    q4 = (r + 1) / 1461;
    if (q4 != 0) {
      d = (r + 1) % 1461;
      leapBlock = true;
    } else {
      d = r;
      leapBlock = false;
    }
  } else {
    q4 = r / 1461;
    d = r % 1461;
    leapBlock = true;
  }
  long long y;
  if (leapBlock) {
    y = (d - 1) / 365;
    if (y != 0) d = (d - 1) % 365;
  } else {
    y = d / 365;
    d = d % 365;
  }
  long long year = q400 * 400 + c * 100 + q4 * 4 + y;

  int month;
  int dayOfMonth;
  if (leapBlock && y == 0 && d == 59) {
    month = 2;
    dayOfMonth = 29;
  } else {
    if (leapBlock && y == 0 && d >= 60) --d;
    ++d;
    month = static_cast<int>(d / 32 + 1);
    while (month < 12 && kCumulativeDays[month] < d) ++month;
    dayOfMonth = static_cast<int>(d - kCumulativeDays[month - 1]);
  }

  long long seconds = static_cast<long long>(fraction * 86400.0);
  if (seconds > 86399) seconds = 86399;
  unsigned hour = static_cast<unsigned>(seconds / 3600);
  unsigned minute = static_cast<unsigned>((seconds / 60) % 60);
  unsigned second = static_cast<unsigned>(seconds % 60);

  return PackDecimal(static_cast<unsigned>(year), 4) << 48 | PackDecimal(static_cast<unsigned>(month), 2) << 40 |
         PackDecimal(static_cast<unsigned>(dayOfMonth), 2) << 32 | PackDecimal(hour, 2) << 24 |
         PackDecimal(minute, 2) << 16 | PackDecimal(second, 2) << 8;
}

double BcdDateTimeToVariantTime(tessel::JDateTime value) {
  int year, month, day, hour, minute, second;
  if (!UnpackDecimal(value >> 48, 4, &year) || !UnpackDecimal((value >> 40) & 0xFF, 2, &month) ||
      !UnpackDecimal((value >> 32) & 0xFF, 2, &day) || !UnpackDecimal((value >> 24) & 0xFF, 2, &hour) ||
      !UnpackDecimal((value >> 16) & 0xFF, 2, &minute) || !UnpackDecimal((value >> 8) & 0xFF, 2, &second)) {
    return 0.0;
  }
  if (month < 1 || month > 12) return 0.0;
  bool leap = year % 4 == 0 && !(year % 100 == 0 && year % 400 != 0);
  long long days = static_cast<long long>(year) * 365 + year / 4 - year / 100 + year / 400 +
                   kCumulativeDays[month - 1] + day;
  if (leap && month <= 2) --days;
  days -= kEpochDay;
  double t = (hour * 3600 + minute * 60 + second) / 86400.0;
  return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}
