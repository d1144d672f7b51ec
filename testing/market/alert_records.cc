/*
 * Writes alert records through a NibbleWriter: WriteAlerts loops over the rows, WriteAlert writes
 * each row's values and then the record's end, and the list's end follows the last row.
 */
#include "testing/market/alert_records.h"

namespace testing_support {
namespace {

// A packed time of 0 is written as Int(0); any other value goes through Date.
void DateOrZero(NibbleWriter& w, uint64_t packed) {
  if (packed == 0)
    w.Int(0);
  else
    w.Date(packed);
}

}  // namespace

// The write order is the record's field order, so moving one write shifts every field after it.
void WriteAlertValues(NibbleWriter& w, const AlertRow& a) {
  w.String(a.text1);
  w.String(a.text2);
  w.Int(a.number);
  DateOrZero(w, a.time1);
  w.Int(a.int1);
  DateOrZero(w, a.time2);
  w.Int(a.int2);
  w.Int(a.int3);
  w.Int(a.int4);
  w.Double(a.real1);
  DateOrZero(w, a.time3);
  w.Double(a.real2);
  w.Int(a.int5);
  w.Int(a.int6);
  w.String(a.longText1);
  w.String(a.longText2);
  w.String(a.longText3);
  w.String(a.text3);
}

void WriteAlert(NibbleWriter& w, const AlertRow& a) {
  WriteAlertValues(w, a);
  w.EndRecord();
}

void WriteAlerts(NibbleWriter& w, std::span<const AlertRow> rows) {
  for (const AlertRow& a : rows) WriteAlert(w, a);
  w.EndList();
}

}  // namespace testing_support
