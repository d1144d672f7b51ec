// Records of the streaming feeds: quotes, order-book rows, trades (also the
// rows of the tick history) and server messages.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "tessel/types.h"

namespace tessel {

// One quote. The short form of the wire carries the first 18 values only:
// then dbl17, volat, theorPrice, the four go* values, lowLimit and highLimit
// hold the no-value pattern (0x7FFFFFFFFFFFFFFF, a NaN), and every field
// from int31 on, with int19, date20, date22 and int28, is zero. Optional
// values a long-form quote leaves out are zero.
struct JQuote {
  f64 open;
  f64 high;
  f64 low;
  f64 close;
  f64 last;
  f64 size;
  f64 volume;
  JDateTime datetime;
  f64 bid;
  f64 ask;
  f64 bidSize;
  f64 askSize;
  f64 dbl13;            // not interpreted
  f64 dbl14;            // not interpreted
  f64 dbl15;            // not interpreted
  f64 openInt;
  f64 dbl17;            // not interpreted
  f64 dbl18;            // not interpreted
  i32 int19;            // not interpreted
  JDateTime date20;     // not interpreted
  f64 volat;
  JDateTime date22;     // not interpreted
  f64 theorPrice;
  f64 goBuy;
  f64 goSell;
  f64 goBase;
  f64 goBaseBacked;
  i32 int28;            // not interpreted
  f64 lowLimit;
  f64 highLimit;
  i32 int31;            // not interpreted, optional
  f64 stepPriceFactor;  // optional: the security's step times this is the step price
  i32 tradingStatus;    // not carried by the wire: always 0
  JDateTime date34;     // not interpreted, optional
  f64 dbl35;            // not interpreted, optional
  f64 dbl36;            // not interpreted, optional
};

// One row of an order book, in the order the server sent it.
struct JBidAskRow {
  char side;  // 'B' bid, 'A' ask
  f64 price;
  f64 volume;
};

// One trade.
struct JTick {
  JDateTime time;
  f64 price;
  f64 volume;
  i64 tradeNo;
  f64 value;   // optional, 0 when absent
  i32 action;  // the server's order-action code, optional, 0 when absent
};

// One server message. text is zero-terminated; a longer text than fits
// arrives empty.
struct JMessage {
  i64 number;
  i32 value;
  char text[255];
};

// Orders rows by ascending price. Equal prices keep no particular order.
// Rows without a price (NaN, the no-value pattern included) count as one
// price above every other, so the order is always a strict weak ordering.
inline bool BidAskPriceLess(const JBidAskRow& a, const JBidAskRow& b) {
  const bool aNaN = std::isnan(a.price), bNaN = std::isnan(b.price);
  if (aNaN || bNaN) return !aNaN && bNaN;
  return a.price < b.price;
}
inline void SortBidAsksByPrice(std::vector<JBidAskRow>& rows) {
  std::sort(rows.begin(), rows.end(), BidAskPriceLess);
}

}  // namespace tessel
