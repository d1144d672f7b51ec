/*
 * Writes the history answers' records into a NibbleWriter, one record per row in the given order,
 * then the list's end, so a reader sees exactly the rows supplied.
 */
#include "testing/market/history_records.h"

namespace testing_support {

void WriteBarRow(NibbleWriter& w, const BarRow& row) {
  w.Date(row.time);
  for (const Number* n : {&row.open, &row.high, &row.low, &row.close, &row.volume}) n->Write(w);
  // The open interest goes out only when set, so the same record type carries bars with or without
  // it.
  if (row.openInterest) row.openInterest->Write(w);
  w.EndRecord();
}

void WriteBars(NibbleWriter& w, std::span<const BarRow> rows) {
  for (const BarRow& row : rows) WriteBarRow(w, row);
  w.EndList();
}

void WriteTickHistory(NibbleWriter& w, std::span<const TradeRow> rows) {
  for (const TradeRow& row : rows) WriteTradeRow(w, row);
  w.EndList();
}

}  // namespace testing_support
