// Records of the history answers: bars. (Past trades arrive as JTick rows,
// tessel/feed_records.h.)
#pragma once

#include "tessel/types.h"

namespace tessel {

// The bar intervals of GetBars, by their numbers. Intervals from kBarDay up
// are daily; all others, numbers past kBarYear included, are intraday and
// built from one-minute bars.
enum : u32 {
  kBarTick = 0,
  kBar1Min = 1,
  kBar5Min = 2,
  kBar10Min = 3,
  kBar15Min = 4,
  kBar30Min = 5,
  kBar60Min = 6,
  kBar2Hour = 7,
  kBar4Hour = 8,
  kBarDay = 9,
  kBarWeek = 10,
  kBarMonth = 11,
  kBarQuarter = 12,
  kBarYear = 13,
};

// One bar. Intraday bars are stamped with their end, the first instant of
// the next bar (the one-minute bar of 10:00 to 10:01 carries 10:01:00);
// daily bars with the last second of their period (23:59:59 of the day, of
// the week's Friday, of the month's or quarter's or year's last day).
struct JBar {
  JDateTime time;
  f64 open;
  f64 high;
  f64 low;
  f64 close;
  f64 volume;
  f64 openInterest;  // 0 when the answer gives none
};

}  // namespace tessel
