// Writers of the history answers' records, as the server sends them: bar
// records and the tick-history list. Tests, benchmarks, fuzz seeds and the
// loopback history service write their records through these.
//
//   NibbleWriter w;
//   BarRow bars[] = {{PackedDate(2017, 5, 12, 10, 1, 0), 100.5, 101, 100, 100.75, 1500}};
//   WriteBars(w, bars);                 // the records, then the list's end
//
// A bar record: the date-time, open, high, low, close and volume, then the
// open interest when it is set, then the record's end. The tick history is
// a list of trade rows (market_records.h) without a header, then the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"

namespace testing_support {

struct BarRow {
  uint64_t time = 0;  // packed
  Number open, high, low, close, volume;
  std::optional<Number> openInterest;
};
void WriteBarRow(NibbleWriter& w, const BarRow& row);
// A whole answer: the records in the order given, then the list's end.
void WriteBars(NibbleWriter& w, std::span<const BarRow> rows);

// A whole tick-history answer: the trade rows in the order given, then the
// list's end.
void WriteTickHistory(NibbleWriter& w, std::span<const TradeRow> rows);

}  // namespace testing_support
