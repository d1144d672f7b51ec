// Writers of the market family's records, as the server sends them: the
// quotes feed (short and long forms), order-book rows, trades, messages and
// the securities list. Tests, benchmarks, fuzz seeds and the demo market
// write their records through these, so a record has one layout here.
//
//   NibbleWriter w;
//   BookRow rows[] = {{1, 10.5, 3}, {2, Number::Text("11.00"), 4}};
//   WriteBook(w, /*id=*/2, rows);       // header, rows, the list's end
//   feed.Write(w.bytes());
//
// A value is written as given: a Number made from an integer or a double
// goes out as its shortest decimal text, Number::Text as the text itself
// ("100.00" keeps its zeros), Number::None() as the tag alone. A date-time
// is packed (see NibbleWriter::Date). The Write*Values functions write a
// record's values without its end, for a test that appends values a newer
// server might send; a record that breaks the layout on purpose is best
// written value by value with NibbleWriter itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "testing/market/nibble_writer.h"

namespace testing_support {

struct SecurityRow;

class Number {
 public:
  Number() = default;  // zero
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Number(T value) : kind_(Kind::kInt), int_(static_cast<int64_t>(value)) {}
  Number(double value) : kind_(Kind::kDouble), double_(value) {}
  static Number Text(std::string text);
  static Number None();

  void Write(NibbleWriter& w) const;

 private:
  enum class Kind { kInt, kDouble, kText, kNone };
  Kind kind_ = Kind::kInt;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
};

// A packed date-time from its parts (as NibbleWriter::Date takes them).
uint64_t PackedDate(int year, int month, int day, int hour, int minute, int second);

// The quotes feed's short form: 17 values after the id.
struct ShortQuoteRecord {
  int64_t id = 0;
  Number bid, ask, open, high, low, last, volume;
  uint64_t datetime = 0;
  Number close, bidSize, askSize, dbl13, dbl14, dbl15, openInt, size, dbl18;
};

// The long form: 30 mandatory values, then the optional ones, written up to
// the first one left unset.
struct LongQuoteRecord {
  int64_t id = 0;
  Number open, high, low, close;
  uint64_t datetime = 0;
  Number last, size, volume, bid, ask, bidSize, askSize, dbl13, dbl14, dbl15, openInt, dbl18, volat, dbl17;
  int64_t int19 = 0;
  uint64_t date20 = 0, date22 = 0;
  Number theorPrice, goBuy, goSell, goBase, goBaseBacked;
  int64_t int28 = 0;
  Number lowLimit, highLimit;
  std::optional<int64_t> int31;
  std::optional<Number> stepPriceFactor;
  std::optional<uint64_t> date34;
  std::optional<Number> dbl35, dbl36;
};

// A list's header: the record of the subscription id. NibbleWriter::EndList
// ends the list after its rows.
void WriteListHeader(NibbleWriter& w, int64_t id);

// The quote values with the id record before them, without the end.
void WriteQuoteValues(NibbleWriter& w, const ShortQuoteRecord& q);
void WriteQuote(NibbleWriter& w, const ShortQuoteRecord& q);
void WriteQuoteValues(NibbleWriter& w, const LongQuoteRecord& q);
void WriteQuote(NibbleWriter& w, const LongQuoteRecord& q);
// A plausible long-form quote for load tests: the n-th update of security
// id, prices of two decimals around 100.00 written as text, int31 = 1, no
// step-price factor.
LongQuoteRecord SampleLongQuote(int64_t id, int n);

// An order-book row: side 1 a bid, 2 an ask.
struct BookRow {
  int64_t side = 0;
  Number price, volume;
};
void WriteBookRow(NibbleWriter& w, const BookRow& row);
// A whole book: header, rows, end.
void WriteBook(NibbleWriter& w, int64_t id, std::span<const BookRow> rows);

// A trade row; the value and the action are optional, the action only
// after a value.
struct TradeRow {
  uint64_t time = 0;
  Number price, volume;
  int64_t tradeNo = 0;
  std::optional<Number> value;
  std::optional<int64_t> action;
};
void WriteTradeRow(NibbleWriter& w, const TradeRow& row);
// The trade-time packet that may stand between trade rows.
void WriteTradeTime(NibbleWriter& w, uint64_t time);
// A whole list: header, rows in the order given (the wire has newest
// first), end.
void WriteTrades(NibbleWriter& w, int64_t id, std::span<const TradeRow> rows);

// A message of the messages feed; the value is optional, and the text goes
// out only after a value.
struct MessageRecord {
  int64_t id = 0;
  int64_t number = 0;
  std::optional<int64_t> value;
  std::string text;
};
void WriteMessage(NibbleWriter& w, const MessageRecord& m);

// The securities list: its kind header, one record per row, the list's end.
void WriteSecurities(NibbleWriter& w, std::span<const SecurityRow> rows);

// One record of the message history answer: the number, the date-time
// (packed), then each text as its tag and raw bytes with a zero byte
// after them (texts hold no zero byte), and the record's end.
struct HistoryMessageRow {
  int64_t number = 0;
  uint64_t time = 0;
  std::string text1;
  std::string text2;
  std::string text3;
};
void WriteHistoryMessage(NibbleWriter& w, const HistoryMessageRow& m);
// The history list: one record per row, then the list's end.
void WriteHistoryMessages(NibbleWriter& w, std::span<const HistoryMessageRow> rows);

}  // namespace testing_support
