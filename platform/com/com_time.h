// Calendar time and the automation DATE.
//
// DATE is a double counting days since 1899-12-30 00:00; its integer part
// (toward zero) is the day, the absolute value of its fraction the time of
// day, also for negative days (-1.25 is 1899-12-29 06:00). The calendar is
// the proleptic Gregorian one. Valid DATEs run from year 100 to 9999.
//
// On Windows these are the system's (windows.h, oleauto.h).
#pragma once

#include "platform/com/com_types.h"

#if !defined(_WIN32)
extern "C" {

// The current time in UTC, with milliseconds.
COMRT_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);

// SYSTEMTIME to DATE. Milliseconds are ignored (whole seconds only) and so
// is wDayOfWeek. FALSE for a null argument or a field out of range (year
// 100..9999, a real month and day, hour < 24, minute and second < 60).
COMRT_API INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime);

// DATE to SYSTEMTIME, rounded to the nearest second; wMilliseconds is 0 and
// wDayOfWeek is filled. FALSE for a null argument, a NaN or a DATE outside
// years 100..9999.
COMRT_API INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

}  // extern "C"
#endif  // !_WIN32
