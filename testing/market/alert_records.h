// Writers of the alert list's records, as the server sends them. Tests,
// fuzz seeds and the loopback alert service write alerts through these.
//
//   NibbleWriter w;
//   AlertRow rows[] = {{.text1 = "EQ", .text2 = "SBER", .number = 5}};
//   WriteAlerts(w, rows);   // one record per row, then the list's end
//
// A record: text1 and text2 as strings, the number, time1, int1, time2,
// int2, int3, int4, real1, time3, real2, int5, int6, the three long texts
// and text3, then the record's end. A date-time of 0 goes out as the short
// zero date ("A0"), others as their 14 digits; a real as its shortest
// decimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "testing/market/nibble_writer.h"

namespace testing_support {

struct AlertRow {
  std::string text1;
  std::string text2;
  int64_t number = 0;
  uint64_t time1 = 0;
  int32_t int1 = 0;
  uint64_t time2 = 0;
  int32_t int2 = 0;
  int32_t int3 = 0;
  int32_t int4 = 0;
  double real1 = 0;
  uint64_t time3 = 0;
  double real2 = 0;
  int32_t int5 = 0;
  int32_t int6 = 0;
  std::string longText1;
  std::string longText2;
  std::string longText3;
  std::string text3;
};

// One record, without the record's end, for a test that appends values a
// newer server might send.
void WriteAlertValues(NibbleWriter& w, const AlertRow& a);
void WriteAlert(NibbleWriter& w, const AlertRow& a);
// The list: one record per row, then the list's end.
void WriteAlerts(NibbleWriter& w, std::span<const AlertRow> rows);

}  // namespace testing_support
