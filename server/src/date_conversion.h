// Conversions between the automation DATE (days since 1899-12-30, the
// fraction being the time of day) and the library's packed JDateTime.
#pragma once

#include "tessel/types.h"

// Rounded to the nearest second. A DATE that is not finite or falls
// outside the years 0 to 9999 gives 0 (the JDateTime of "no date").
tessel::JDateTime VariantTimeToBcdDateTime(double date);

// A value whose month is not 1 to 12 or whose nibbles are not all decimal
// digits gives 0.0.
double BcdDateTimeToVariantTime(tessel::JDateTime value);
