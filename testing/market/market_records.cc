/*
 * Encodes the market family's records as nibble values through NibbleWriter, each function writing
 * its fields in a fixed wire order. Number holds one of four kinds of value and picks the matching
 * writer call, so a caller chooses whether a price goes out as computed digits, as exact text or
 * as no value. The list writers put a header record first (the id, or the securities kind), then
 * one record per row, then the list's end.
 */
#include "testing/market/market_records.h"

#include <cstdio>
#include <utility>

#include "testing/market/trading_server.h"

namespace testing_support {

Number Number::Text(std::string text) {
  Number n;
  n.kind_ = Kind::kText;
  n.text_ = std::move(text);
  return n;
}

Number Number::None() {
  Number n;
  n.kind_ = Kind::kNone;
  return n;
}

// Kind picks the writer: an integer or a double becomes digits, text goes out exactly as given,
// and None writes the A tag alone. A double holding NaN also ends up as the A tag alone.
void Number::Write(NibbleWriter& w) const {
  switch (kind_) {
    case Kind::kInt:
      return w.Int(int_);
    case Kind::kDouble:
      return w.Double(double_);
    case Kind::kText:
      return w.Decimal(text_);
    case Kind::kNone:
      return w.NoValue();
  }
}

// Each decimal digit fills one nibble, lowest digit at the lowest shift. For example, year 2025
// gives 0x2025. A part with more digits than allowed loses its high digits, so 12025 also gives
// 0x2025. The parts 2025-03-14 10:05:07 pack to 0x2025031410050700, and the low byte stays zero.
uint64_t PackedDate(int year, int month, int day, int hour, int minute, int second) {
  auto bcd = [](int v, int digits) {
    uint64_t out = 0;
    for (int i = 0, shift = 0; i < digits; ++i, shift += 4, v /= 10) out |= static_cast<uint64_t>(v % 10) << shift;
    return out;
  };
  return bcd(year, 4) << 48 | bcd(month, 2) << 40 | bcd(day, 2) << 32 | bcd(hour, 2) << 24 | bcd(minute, 2) << 16 |
         bcd(second, 2) << 8;
}

void WriteListHeader(NibbleWriter& w, int64_t id) {
  w.Int(id);
  w.EndRecord();
}

void WriteQuoteValues(NibbleWriter& w, const ShortQuoteRecord& q) {
  WriteListHeader(w, q.id);
  // This writes 7 numbers, the date, then 9 numbers: the 17 values that follow the id record.
  for (const Number* n : {&q.bid, &q.ask, &q.open, &q.high, &q.low, &q.last, &q.volume}) n->Write(w);
  w.Date(q.datetime);
  for (const Number* n : {&q.close, &q.bidSize, &q.askSize, &q.dbl13, &q.dbl14, &q.dbl15, &q.openInt, &q.size, &q.dbl18})
    n->Write(w);
}

void WriteQuote(NibbleWriter& w, const ShortQuoteRecord& q) {
  WriteQuoteValues(w, q);
  w.EndRecord();
}

void WriteQuoteValues(NibbleWriter& w, const LongQuoteRecord& q) {
  WriteListHeader(w, q.id);
  for (const Number* n : {&q.open, &q.high, &q.low, &q.close}) n->Write(w);
  w.Date(q.datetime);
  for (const Number* n : {&q.last, &q.size, &q.volume, &q.bid, &q.ask, &q.bidSize, &q.askSize, &q.dbl13, &q.dbl14,
                          &q.dbl15, &q.openInt, &q.dbl18, &q.volat, &q.dbl17})
    n->Write(w);
  w.Int(q.int19);
  w.Date(q.date20);
  w.Date(q.date22);
  for (const Number* n : {&q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked}) n->Write(w);
  w.Int(q.int28);
  q.lowLimit.Write(w);
  q.highLimit.Write(w);
  // Each optional value is written only if every earlier one was set, and the first unset one ends
  // the record. For example, with int31 set, stepPriceFactor unset and date34 set, only int31 goes
  // out.
  if (!q.int31) return;
  w.Int(*q.int31);
  if (!q.stepPriceFactor) return;
  q.stepPriceFactor->Write(w);
  if (!q.date34) return;
  w.Date(*q.date34);
  if (!q.dbl35) return;
  q.dbl35->Write(w);
  if (!q.dbl36) return;
  q.dbl36->Write(w);
}

void WriteQuote(NibbleWriter& w, const LongQuoteRecord& q) {
  WriteQuoteValues(w, q);
  w.EndRecord();
}

LongQuoteRecord SampleLongQuote(int64_t id, int n) {
  // The value of cents stays between 10000 and 10996 for n >= 0. The price lambda prints whole
  // units and two-digit cents: 10050 becomes "100.50", and the lowest limit, cents - 1000, never
  // drops below "90.00".
  const int cents = 10000 + (n % 997);
  auto price = [](int c) {
    char text[32];
    snprintf(text, sizeof text, "%d.%02d", c / 100, c % 100);
    return Number::Text(text);
  };
  LongQuoteRecord q;
  q.id = id;
  q.open = price(cents - 100);
  q.high = price(cents + 200);
  q.low = price(cents - 300);
  q.close = price(cents);
  // Minute and second come from n, so n = 125 gives 10:02:05.
  q.datetime = PackedDate(2025, 3, 14, 10, (n / 60) % 60, n % 60);
  q.last = price(cents);
  q.size = n % 50 + 1;
  q.volume = 100000 + n;
  q.bid = price(cents - 1);
  q.ask = price(cents + 1);
  q.bidSize = n % 300;
  q.askSize = n % 200;
  q.openInt = 5000 + id;
  q.volat = Number::Text("21.5");
  q.date20 = q.date22 = PackedDate(2025, 3, 14, 0, 0, 0);
  q.theorPrice = price(cents);
  q.goBuy = q.goSell = 1500;
  q.goBase = q.goBaseBacked = 1400;
  q.lowLimit = price(cents - 1000);
  q.highLimit = price(cents + 1000);
  // Leaving stepPriceFactor unset stops the optional values after int31.
  q.int31 = 1;
  return q;
}

void WriteBookRow(NibbleWriter& w, const BookRow& row) {
  w.Int(row.side);
  row.price.Write(w);
  row.volume.Write(w);
  w.EndRecord();
}

// An empty span still writes the id record and the list's end.
void WriteBook(NibbleWriter& w, int64_t id, std::span<const BookRow> rows) {
  WriteListHeader(w, id);
  for (const BookRow& row : rows) WriteBookRow(w, row);
  w.EndList();
}

void WriteTradeRow(NibbleWriter& w, const TradeRow& row) {
  w.Date(row.time);
  row.price.Write(w);
  row.volume.Write(w);
  w.Int(row.tradeNo);
  // An action is written only after a value, so an action set without a value is dropped.
  if (row.value) {
    row.value->Write(w);
    if (row.action) w.Int(*row.action);
  }
  w.EndRecord();
}

void WriteTradeTime(NibbleWriter& w, uint64_t time) {
  w.Small(1);
  w.Int(0);
  w.Date(time);
  w.EndRecord();
}

void WriteTrades(NibbleWriter& w, int64_t id, std::span<const TradeRow> rows) {
  WriteListHeader(w, id);
  for (const TradeRow& row : rows) WriteTradeRow(w, row);
  w.EndList();
}

void WriteMessage(NibbleWriter& w, const MessageRecord& m) {
  WriteListHeader(w, m.id);
  w.Small(0);
  w.Int(m.number);
  // The text is written only when a value is set. A set value with an empty text still writes the
  // C tag and a zero byte.
  if (m.value) {
    w.Int(*m.value);
    w.String(m.text);
  }
  w.EndRecord();
}

void WriteSecurities(NibbleWriter& w, std::span<const SecurityRow> rows) {
  w.Small(4);  // the securities list
  w.EndRecord();
  // Each row writes its fields in a fixed order. The empty strings and zeros hold positions that
  // the row does not fill.
  for (const SecurityRow& s : rows) {
    w.String(s.exchange);
    w.String("");
    w.String(s.type);
    w.String(s.symbol);
    w.String(s.shortName);
    w.String(s.longName);
    w.Int(0);
    w.Int(s.decimals);
    w.Int(s.lotSize);
    w.Int(0);
    w.Int(0);
    w.Date(s.expiry);
    w.Double(s.strike);
    w.Double(s.punkt);
    // The step and the empty string before it are both written only when hasStep is true.
    if (s.hasStep) {
      w.String("");
      w.Double(s.step);
    }
    w.EndRecord();
  }
  w.EndList();
}

void WriteHistoryMessage(NibbleWriter& w, const HistoryMessageRow& m) {
  w.Int(m.number);
  w.Date(m.time);
  w.String(m.text1);
  w.String(m.text2);
  w.String(m.text3);
  w.EndRecord();
}

// Unlike WriteBook, there is no header record. An empty span writes only the list's end.
void WriteHistoryMessages(NibbleWriter& w, std::span<const HistoryMessageRow> rows) {
  for (const HistoryMessageRow& m : rows) WriteHistoryMessage(w, m);
  w.EndList();
}

}  // namespace testing_support
