// What the portfolio family's record parsers share: the read of a
// mandatory value, the parts of the order, trade, closed-position and
// position records that every form of them starts with, and the real
// position.
//
// PORTFOLIO_READ is TESSEL_READ with one difference: a record still
// incomplete when the parser's largest record would have fitted fails with
// the parse error of the line that ran short (TESSEL_READ leaves no text
// for it), so the listener always hears where the record broke.
#pragma once

#include <cstring>

#include "tessel/portfolio_records.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace portfolio_read {

// What ParseBlock returns for a read that gave r (0 or -1) on `line`: 0 to
// wait while a record may still be arriving, else -1001 with "Parse error:
// <source>, line <line>".
inline i32 Failed(JRecordReader& rd, i32 r, u32 line) {
  if (r == 0 && rd.Shortage() == 0) return 0;
  return rd.Fail(-1, line);
}

// The first result of a chain of reads that was not 1, or 1.
#define PORTFOLIO_FIRST_FAILURE(expr) \
  do {                                \
    const i32 first_ = (expr);        \
    if (first_ <= 0) return first_;   \
  } while (0)

// The sixteen values every order form starts with: text1, symbol, id,
// action, type, state, price, stop, amount, filled, field11, field12 (the
// short form: field12Int), field13, time, orderNo, validity.
inline i32 ReadOrderHead(JRecordReader& rd, JMyOrder& o, bool shortForm) {
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(o.text1, sizeof o.text1));
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(o.symbol, sizeof o.symbol));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(o.id));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.action));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.type));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.state));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(o.price));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(o.stop));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(o.amount));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(o.filled));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.field11));
  if (shortForm)
    PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.field12Int));
  else
    PORTFOLIO_FIRST_FAILURE(rd.ReadString(o.field12, sizeof o.field12));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(o.field13));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDateTime(o.time));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(o.orderNo));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(o.validity));
  return 1;
}

// text1, symbol, side, price, amount, time, orderNo, tradeNo.
inline i32 ReadTradeHead(JRecordReader& rd, JMyTrade& t) {
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(t.text1, sizeof t.text1));
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(t.symbol, sizeof t.symbol));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt32(t.side));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(t.price));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(t.amount));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDateTime(t.time));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(t.orderNo));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(t.tradeNo));
  return 1;
}

// text1, symbol, amount, price_buy, price_sell, postime, order_open,
// order_close.
inline i32 ReadClosePosHead(JRecordReader& rd, JClosePos& c) {
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(c.text1, sizeof c.text1));
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(c.symbol, sizeof c.symbol));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(c.amount));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(c.price_buy));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(c.price_sell));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDateTime(c.postime));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(c.order_open));
  PORTFOLIO_FIRST_FAILURE(rd.ReadInt64(c.order_close));
  return 1;
}

// text1, symbol, amount, planned, avprice: what both forms of a position
// start with.
inline i32 ReadPositionHead(JRecordReader& rd, JPosition& p) {
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(p.text1, sizeof p.text1));
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(p.symbol, sizeof p.symbol));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(p.amount));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(p.planned));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(p.avprice));
  return 1;
}

// text1, symbol, amount: a real position, whole.
inline i32 ReadRealPos(JRecordReader& rd, JRealPos& p) {
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(p.text1, sizeof p.text1));
  PORTFOLIO_FIRST_FAILURE(rd.ReadString(p.symbol, sizeof p.symbol));
  PORTFOLIO_FIRST_FAILURE(rd.ReadDouble(p.amount));
  return 1;
}

// A non-empty number text that holds anything but the digits 0-9 zeroes
// its number.
inline void ApplyDigitRule(JClosePos& c) {
  auto rule = [](const char* text, size_t capacity, i64& number) {
    const size_t n = strnlen(text, capacity);
    if (n != 0 && strspn(text, "0123456789") < n) number = 0;
  };
  rule(c.orderOpenText, sizeof c.orderOpenText, c.order_open);
  rule(c.orderCloseText, sizeof c.orderCloseText, c.order_close);
}

#undef PORTFOLIO_FIRST_FAILURE

}  // namespace portfolio_read
}  // namespace tessel

// A mandatory value: unless `expr` (a read at `reader`) gives 1, return
// from the enclosing function with portfolio_read::Failed.
#define PORTFOLIO_READ(reader, expr)                                                                      \
  do {                                                                                                    \
    const i32 portfolioRead_ = (expr);                                                                    \
    if (portfolioRead_ <= 0) return ::tessel::portfolio_read::Failed((reader), portfolioRead_, __LINE__); \
  } while (0)
