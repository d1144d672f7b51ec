// Records of the portfolio family: the portfolio stream (money, orders, own
// trades, positions, closed positions and the stream's further kinds), the
// portfolio snapshots and the all-portfolios answer.
//
// Every record is zero-filled before it is read, so a value the wire does
// not carry is 0 and a text it does not carry is empty. Character fields
// hold zero-terminated text: a field of n bytes holds at most n - 1
// characters, and the library never leaves one without its terminating
// zero (a text that does not fit fails the record, or leaves an optional
// field empty). Fields named after a number (field5, text1, int2, extraReal1)
// are values the server sends whose meaning this library does not use.
#pragma once

#include "tessel/types.h"

namespace tessel {

// The money of one portfolio (stream kind 0). The comment gives the value's
// place on the wire where it differs from the field order.
struct JMoney {
  f64 leverage;
  f64 cash;
  f64 comission;
  f64 saldo;
  f64 field5;
  f64 initialMargin;
  f64 field7;
  f64 field11;           // wire place 11
  f64 field8;            // wire place 8
  f64 field9;            // wire place 9
  f64 totalAssets;       // wire place 10
  JDateTime time;        // wire place 14
  i32 field12;           // wire place 12
  f64 liquidationValue;  // wire place 13
  i32 field15;
  f64 field16;
};

// One order (stream kinds 1 and 5, the orders snapshot, the all-portfolios
// answer).
struct JMyOrder {
  char text1[64];
  char symbol[64];
  i64 id;
  i32 action;  // 1 buy
  i32 type;    // 1 market
  i32 state;
  f64 price;
  f64 stop;  // stop price
  f64 amount;
  f64 filled;  // executed amount
  i32 field11;
  char field12[64];
  i32 field12Int;  // stream kind 5 carries it in place of field12; 2 in the all-portfolios answer
  f64 field13;
  JDateTime time;
  i64 orderNo;
  i32 validity;
  u32 statusMask;         // not on the wire: always 0
  i32 flag;               // 1, or 2 when the server's flag value is present and not 0
  i64 cookie;             // the client's cookie of the order
  char orderNoText[40];   // the order number as text, for when orderNo is 0
  char description[128];  // at most 124 characters
};

// One own trade.
struct JMyTrade {
  char text1[64];
  char symbol[64];
  i32 side;
  f64 price;
  f64 amount;
  JDateTime time;
  i64 orderNo;
  i64 tradeNo;
  char orderNoText[40];
  char tradeNoText[40];
  JDateTime time2;
  i64 field12;
  char field13[40];
  char field14[2];
  f64 value;
  f64 accruedint;
};

// One open position (stream kinds 3 and 9).
struct JPosition {
  char text1[64];
  char symbol[64];
  u32 side;  // not on the wire: 1 long, 2 short (amount and planned then arrive negated
             // and are stored as magnitudes); 0 in kind 9
  f64 amount;
  f64 planned;
  f64 avprice;
  JDateTime time;
  char field7[129];
  f64 field8;
};

// One closed position (stream kind 4, the closed-positions snapshot, the
// all-portfolios answer). A number whose text holds anything but digits
// arrives as 0.
struct JClosePos {
  char text1[64];
  char symbol[64];
  f64 amount;
  f64 price_buy;
  f64 price_sell;
  JDateTime postime;
  i64 order_open;
  i64 order_close;
  char orderOpenText[40];
  char orderCloseText[40];
};

// Stream kind 6: a record whose extra values depend on its subtype
//   7: extraInt1, extraInt2, extraReal1
//   8: extraInt1, extraInt2, extraReal2, extraReal3, extraInt3
//   9: extraInt1, extraReal1
//  11: extraInt1, extraInt3, extraInt4; extraInt2 holds field12's value
// and the extra values of other subtypes are 0.
struct JRecordKind6 {
  char text1[64];
  char text2[64];
  i64 number;
  JDateTime time;
  i32 field8;
  i32 field5;
  i32 subtype;
  i32 field7;
  f64 field9;
  i32 field10;
  i32 field11;
  i32 field12;
  f64 field13;
  JDateTime time2;
  i32 tailInt;
  f64 tailReal;
  i32 extraInt1;
  i32 extraInt2;
  f64 extraReal1;
  i32 extraInt3;
  i32 extraInt4;
  f64 extraReal2;
  f64 extraReal3;
};

// Stream kind 8.
struct JRecordKind8 {
  char text1[64];
  char text2[64];
  char text3[64];
  i64 number;
  i32 int1;
  i32 int2;
  i32 int3;
  i32 int4;
  f64 real1;
  f64 real2;
  f64 real3;
  JDateTime time;
};

// One real position (the real-positions snapshot).
struct JRealPos {
  char text1[64];
  char symbol[64];
  f64 amount;
};

}  // namespace tessel
