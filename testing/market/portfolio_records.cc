/*
 * Lays portfolio-family records into a NibbleWriter in the value order a server sends them. Stream
 * and snapshot writers open with a kind value via Small. All-portfolios items open with none,
 * because WriteMassSectionHeader already carries the kind. Every record ends with EndRecord.
 * Shared helpers write the values that every form of an order, trade or closed position has, and
 * each optional tail stops at its first unset value. List writers emit all items and then a
 * closing mark (a kind 14 record for snapshots, EndList for sections). The Sample builders derive
 * deterministic records from an index n.
 */
#include "testing/market/portfolio_records.h"

#include <cstdio>

namespace testing_support {
namespace {

// Record kinds of the stream, and of the snapshot lists.
enum : uint32_t {
  kStreamMoney = 0,
  kStreamOrder = 1,
  kStreamTrade = 2,
  kStreamPosition = 3,
  kStreamClosePos = 4,
  kStreamOrderShort = 5,
  kStreamKind6 = 6,
  kStreamKind7 = 7,
  kStreamKind8 = 8,
  kStreamKind9 = 9,
  // Snapshot kinds reuse stream numbers: 1 is a closed position here but an order in the stream,
  // while 2 is a trade in both.
  kSnapshotClosePos = 1,
  kSnapshotTrade = 2,
  kSnapshotOrder = 3,
  kSnapshotEnd = 14,
};

// Turns whole cents into two-decimal text for Number::Text: 10150 gives "101.50", and 5 gives
// "0.05" through the %02d padding. Every shown caller passes non-negative cents.
Number Price(int cents) {
  char text[32];
  snprintf(text, sizeof text, "%d.%02d", cents / 100, cents % 100);
  return Number::Text(text);
}

// The sixteen values every order form starts with; kind 5 has field12Int
// in field12's place.
void WriteOrderCommon(NibbleWriter& w, const OrderRecord& o, bool shortForm) {
  // The count stays at sixteen in both forms because field12Int replaces field12 rather than being
  // added. The forms otherwise differ only in the kind written before this call.
  w.String(o.text1);
  w.String(o.symbol);
  w.Int(o.id);
  w.Int(o.action);
  w.Int(o.type);
  w.Int(o.state);
  o.price.Write(w);
  o.stop.Write(w);
  o.amount.Write(w);
  o.filled.Write(w);
  w.Int(o.field11);
  if (shortForm)
    w.Int(o.field12Int);
  else
    w.String(o.field12);
  o.field13.Write(w);
  w.Date(o.time);
  w.Int(o.orderNo);
  w.Int(o.validity);
}

// Eight values shared by the stream, snapshot and all-portfolios trades; the optional tail follows
// in WriteTradeTail.
void WriteTradeCommon(NibbleWriter& w, const OwnTradeRecord& t) {
  w.String(t.text1);
  w.String(t.symbol);
  w.Int(t.side);
  t.price.Write(w);
  t.amount.Write(w);
  w.Date(t.time);
  w.Int(t.orderNo);
  w.Int(t.tradeNo);
}

// The trade's optional values from `from` (9 or 11) up to the first unset.
void WriteTradeTail(NibbleWriter& w, const OwnTradeRecord& t, int from) {
  // A `from` of 11 skips the two number texts, because WriteMassTrade has already written them
  // unconditionally. Each later check returns at the first unset value, so a set value after a gap
  // is dropped: with time2 unset, field12 is never written even when set.
  if (from <= 9) {
    if (!t.orderNoText) return;
    w.String(*t.orderNoText);
    if (!t.tradeNoText) return;
    w.String(*t.tradeNoText);
  }
  if (!t.time2) return;
  w.Date(*t.time2);
  if (!t.field12) return;
  w.Int(*t.field12);
  if (!t.field13) return;
  w.String(*t.field13);
  if (!t.field14) return;
  w.String(*t.field14);
  if (!t.value) return;
  t.value->Write(w);
  if (!t.accruedint) return;
  t.accruedint->Write(w);
}

void WriteClosePosCommon(NibbleWriter& w, const ClosePosRecord& c) {
  w.String(c.text1);
  w.String(c.symbol);
  c.amount.Write(w);
  c.priceBuy.Write(w);
  c.priceSell.Write(w);
  w.Date(c.postime);
  w.Int(c.orderOpen);
  w.Int(c.orderClose);
}

// Same cut-off rule: orderCloseText goes out only after orderOpenText.
void WriteClosePosTexts(NibbleWriter& w, const ClosePosRecord& c) {
  if (!c.orderOpenText) return;
  w.String(*c.orderOpenText);
  if (!c.orderCloseText) return;
  w.String(*c.orderCloseText);
}

}  // namespace

void WriteMoney(NibbleWriter& w, const MoneyRecord& m) {
  w.Small(kStreamMoney);
  // The four required Numbers always go out, in this order.
  for (const Number* n : {&m.leverage, &m.cash, &m.comission, &m.saldo}) n->Write(w);
  // The optional values in wire order, up to the first unset.
  [&] {
    // The immediately invoked lambda lets a return end only the optional tail, so EndRecord below
    // still closes the record. SampleMoney sets only field5 and initialMargin, so the loop returns
    // at field7 and the record carries six Numbers.
    for (const std::optional<Number>* n :
         {&m.field5, &m.initialMargin, &m.field7, &m.field8, &m.field9, &m.totalAssets, &m.field11}) {
      if (!*n) return;
      (*n)->Write(w);
    }
    if (!m.field12) return;
    w.Int(*m.field12);
    if (!m.liquidationValue) return;
    m.liquidationValue->Write(w);
    if (!m.time) return;
    w.Date(*m.time);
    if (!m.field15) return;
    w.Int(*m.field15);
    if (!m.field16) return;
    m.field16->Write(w);
  }();
  w.EndRecord();
}

// Shares kind 0 with WriteMoney and differs only in holding an integer and a date-time instead of
// the four Numbers.
void WriteMoneyShort(NibbleWriter& w, int64_t value, uint64_t time) {
  w.Small(kStreamMoney);
  w.Int(value);
  w.Date(time);
  w.EndRecord();
}

void WriteStreamOrder(NibbleWriter& w, const OrderRecord& o) {
  w.Small(kStreamOrder);
  WriteOrderCommon(w, o, false);
  // Description is written only when cookie, flagValue and orderNoText are all set.
  [&] {
    if (!o.cookie) return;
    w.Int(*o.cookie);
    if (!o.flagValue) return;
    w.Int(*o.flagValue);
    if (!o.orderNoText) return;
    w.String(*o.orderNoText);
    if (!o.description) return;
    w.String(*o.description);
  }();
  w.EndRecord();
}

void WriteStreamOrderShort(NibbleWriter& w, const OrderRecord& o) {
  w.Small(kStreamOrderShort);
  WriteOrderCommon(w, o, true);
  w.EndRecord();
}

void WriteSnapshotOrder(NibbleWriter& w, const OrderRecord& o) {
  w.Small(kSnapshotOrder);
  WriteOrderCommon(w, o, false);
  // Unlike the stream form, the cookie always goes out (0 when unset). orderNoText is nested under
  // flagValue, and description is never written.
  w.Int(o.cookie.value_or(0));
  if (o.flagValue) {
    w.Int(*o.flagValue);
    if (o.orderNoText) w.String(*o.orderNoText);
  }
  w.EndRecord();
}

// No kind value here; the section header carries it. The three tail values always go out, unset
// ones as 0 or empty text, so every item has nineteen values; description is never written.
void WriteMassOrder(NibbleWriter& w, const OrderRecord& o) {
  WriteOrderCommon(w, o, false);
  w.Int(o.cookie.value_or(0));
  w.Int(o.flagValue.value_or(0));
  w.String(o.orderNoText.value_or(""));
  w.EndRecord();
}

void WriteStreamTrade(NibbleWriter& w, const OwnTradeRecord& t) {
  // The trade's stream kind and snapshot kind are both 2, so this writes the same bytes as
  // WriteSnapshotTrade.
  w.Small(kStreamTrade);
  WriteTradeCommon(w, t);
  WriteTradeTail(w, t, 9);
  w.EndRecord();
}

void WriteSnapshotTrade(NibbleWriter& w, const OwnTradeRecord& t) {
  w.Small(kSnapshotTrade);
  WriteTradeCommon(w, t);
  WriteTradeTail(w, t, 9);
  w.EndRecord();
}

void WriteMassTrade(NibbleWriter& w, const OwnTradeRecord& t) {
  // The two texts go out even when unset, as empty text, so the tail starts at time2 with from =
  // 11.
  WriteTradeCommon(w, t);
  w.String(t.orderNoText.value_or(""));
  w.String(t.tradeNoText.value_or(""));
  WriteTradeTail(w, t, 11);
  w.EndRecord();
}

void WritePosition(NibbleWriter& w, const PositionRecord& p) {
  w.Small(kStreamPosition);
  w.String(p.text1);
  w.String(p.symbol);
  p.amount.Write(w);
  p.planned.Write(w);
  p.avprice.Write(w);
  // Same cut-off: field8 is written only after time and field7.
  [&] {
    if (!p.time) return;
    w.Date(*p.time);
    if (!p.field7) return;
    w.String(*p.field7);
    if (!p.field8) return;
    p.field8->Write(w);
  }();
  w.EndRecord();
}

void WritePositionKind9(NibbleWriter& w, const PositionRecord& p) {
  w.Small(kStreamKind9);
  // The leading block: two texts, i64, i32, f64, date-time, i64.
  w.String("lead");
  w.String(p.symbol);
  w.Int(1);
  w.Int(2);
  w.Double(3.5);
  // The same time goes out twice, in the leading block and with the position values; when it is
  // unset, both carry 0.
  w.Date(p.time.value_or(0));
  w.Int(4);
  // The position part starts here; field8 is never written in this form.
  w.String(p.text1);
  w.String(p.symbol);
  p.amount.Write(w);
  p.planned.Write(w);
  p.avprice.Write(w);
  w.Date(p.time.value_or(0));
  w.String(p.field7.value_or(""));
  w.EndRecord();
}

void WriteStreamClosePos(NibbleWriter& w, const ClosePosRecord& c) {
  // Stream kind 4. The snapshot and all-portfolios forms below write the same values behind kind 1
  // or behind no kind.
  w.Small(kStreamClosePos);
  WriteClosePosCommon(w, c);
  WriteClosePosTexts(w, c);
  w.EndRecord();
}

void WriteSnapshotClosePos(NibbleWriter& w, const ClosePosRecord& c) {
  w.Small(kSnapshotClosePos);
  WriteClosePosCommon(w, c);
  WriteClosePosTexts(w, c);
  w.EndRecord();
}

void WriteMassClosePos(NibbleWriter& w, const ClosePosRecord& c) {
  WriteClosePosCommon(w, c);
  WriteClosePosTexts(w, c);
  w.EndRecord();
}

void WriteRecordKind6(NibbleWriter& w, const RecordKind6Record& r) {
  w.Small(kStreamKind6);
  w.String(r.text1);
  w.String(r.text2);
  w.Int(r.number);
  w.Date(r.time);
  w.Int(r.field5);
  w.Int(r.subtype);
  w.Int(r.field7);
  w.Int(r.field8);
  r.field9.Write(w);
  w.Int(r.field10);
  w.Int(r.field11);
  w.Int(r.field12);
  r.field13.Write(w);
  w.Date(r.time2);
  // Only subtypes 7, 8, 9 and 11 add values between time2 and the tail. For example, subtype 9
  // writes dropped, extraInt1 and extraReal1, while subtype 10 goes straight to tailInt. dropped
  // sits in a different place in 9 than in 11.
  switch (r.subtype) {
    case 7:
      w.Int(r.extraInt1);
      w.Int(r.extraInt2);
      r.extraReal1.Write(w);
      break;
    case 8:
      w.Int(r.extraInt1);
      w.Int(r.extraInt2);
      r.extraReal2.Write(w);
      r.extraReal3.Write(w);
      w.Int(r.extraInt3);
      break;
    case 9:
      w.Int(r.dropped);
      w.Int(r.extraInt1);
      r.extraReal1.Write(w);
      break;
    case 11:
      w.Int(r.extraInt1);
      w.Int(r.dropped);
      w.Int(r.extraInt3);
      w.Int(r.extraInt4);
      break;
    default:
      break;
  }
  // tailInt and tailReal end every kind 6 record, whatever the subtype.
  w.Int(r.tailInt);
  r.tailReal.Write(w);
  w.EndRecord();
}

void WriteRecordKind7(NibbleWriter& w, int64_t number, const Number& value, uint64_t time) {
  w.Small(kStreamKind7);
  w.Int(number);
  value.Write(w);
  w.Date(time);
  w.EndRecord();
}

void WriteRecordKind8(NibbleWriter& w, const RecordKind8Record& r) {
  w.Small(kStreamKind8);
  w.String(r.text1);
  w.String(r.text2);
  w.String(r.text3);
  w.Int(r.number);
  for (int64_t v : {r.int1, r.int2, r.int3, r.int4}) w.Int(v);
  for (const Number* n : {&r.real1, &r.real2, &r.real3}) n->Write(w);
  w.Date(r.time);
  w.EndRecord();
}

// No kind value in either use: real-position snapshot items and all-portfolios items are both just
// text1, symbol and amount.
void WriteRealPos(NibbleWriter& w, const RealPosRecord& r) {
  w.String(r.text1);
  w.String(r.symbol);
  r.amount.Write(w);
  w.EndRecord();
}

void WriteSnapshotEnd(NibbleWriter& w) {
  w.Small(kSnapshotEnd);
  w.EndRecord();
}

void WriteSnapshotOrders(NibbleWriter& w, std::span<const OrderRecord> rows) {
  // An empty span still gives an answer holding only the end record.
  for (const OrderRecord& o : rows) WriteSnapshotOrder(w, o);
  WriteSnapshotEnd(w);
}

void WriteSnapshotTrades(NibbleWriter& w, std::span<const OwnTradeRecord> rows) {
  for (const OwnTradeRecord& t : rows) WriteSnapshotTrade(w, t);
  WriteSnapshotEnd(w);
}

void WriteSnapshotClosePositions(NibbleWriter& w, std::span<const ClosePosRecord> rows) {
  for (const ClosePosRecord& c : rows) WriteSnapshotClosePos(w, c);
  WriteSnapshotEnd(w);
}

void WriteSnapshotRealPositions(NibbleWriter& w, std::span<const RealPosRecord> rows) {
  for (const RealPosRecord& r : rows) WriteRealPos(w, r);
  WriteSnapshotEnd(w);
}

// The caller closes the section with EndList after its items; this writes only the name and the
// kind.
void WriteMassSectionHeader(NibbleWriter& w, const std::string& portfolio, uint32_t kind) {
  w.String(portfolio);
  w.Small(kind);
}

void WriteMassOrders(NibbleWriter& w, const std::string& portfolio, std::span<const OrderRecord> rows) {
  WriteMassSectionHeader(w, portfolio, 1);
  for (const OrderRecord& o : rows) WriteMassOrder(w, o);
  w.EndList();
}

void WriteMassTrades(NibbleWriter& w, const std::string& portfolio, std::span<const OwnTradeRecord> rows) {
  WriteMassSectionHeader(w, portfolio, 2);
  for (const OwnTradeRecord& t : rows) WriteMassTrade(w, t);
  w.EndList();
}

void WriteMassClosePositions(NibbleWriter& w, const std::string& portfolio, std::span<const ClosePosRecord> rows) {
  WriteMassSectionHeader(w, portfolio, 3);
  for (const ClosePosRecord& c : rows) WriteMassClosePos(w, c);
  w.EndList();
}

void WriteMassRealPositions(NibbleWriter& w, const std::string& portfolio, std::span<const RealPosRecord> rows) {
  WriteMassSectionHeader(w, portfolio, 4);
  for (const RealPosRecord& r : rows) WriteRealPos(w, r);
  w.EndList();
}

void WriteMassOtherSection(NibbleWriter& w, const std::string& portfolio, uint32_t kind, int items) {
  WriteMassSectionHeader(w, portfolio, kind);
  // An `items` of 0 or less leaves just the header and the end mark. Item 2, for example, is
  // "other", 2, 2.5.
  for (int i = 0; i < items; ++i) {
    w.String("other");
    w.Int(i);
    w.Double(i + 0.5);
    w.EndRecord();
  }
  w.EndList();
}

std::vector<uint8_t> PortfolioGarbage() {
  NibbleWriter w;
  // Kind 10 lies outside the stream kinds 0 to 9 used above.
  w.Small(10);
  w.Int(1);
  w.EndRecord();
  return w.bytes();
}

std::vector<uint8_t> PortfolioMassGarbage() {
  NibbleWriter w;
  // The header announces orders, but the item opens with an integer where WriteOrderCommon writes
  // text1.
  WriteMassSectionHeader(w, "X", 1);
  w.Int(1);
  w.EndRecord();
  return w.bytes();
}

MoneyRecord SampleMoney(int n) {
  MoneyRecord m;
  // Only field5 and initialMargin of the optional values are set. For n = 3: cash is
  // Price(10000021), "100000.21"; comission is "0.03"; saldo is "90000.09".
  m.leverage = 1;
  m.cash = Price(10000000 + n * 7);
  m.comission = Price(n % 1000);
  m.saldo = Price(9000000 + n * 3);
  m.field5 = 0;
  m.initialMargin = Price(150000 + n % 5000);
  return m;
}

OrderRecord SampleOrder(int n) {
  OrderRecord o;
  o.text1 = "EQ";
  // Parity picks the symbol, so odd n gives SBER. For n = 61: SBER, action 2, state 1, price
  // "100.61", amount 71, filled 1, time 10:01:01. orderNoText repeats orderNo as text.
  o.symbol = n % 2 ? "SBER" : "GAZP";
  o.id = 1000000 + n;
  o.action = 1 + n % 2;
  o.type = 2;
  o.state = n % 3;
  o.price = Price(10000 + n % 997);
  o.stop = 0;
  o.amount = 10 + n % 90;
  o.filled = n % 10;
  o.field12 = "R";
  o.time = PackedDate(2025, 3, 14, 10, (n / 60) % 60, n % 60);
  o.orderNo = 5000000 + n;
  o.validity = 1;
  o.cookie = n;
  o.flagValue = 0;
  o.orderNoText = std::to_string(5000000 + n);
  return o;
}

OwnTradeRecord SampleOwnTrade(int n) {
  OwnTradeRecord t;
  t.text1 = "EQ";
  t.symbol = n % 2 ? "SBER" : "GAZP";
  // The optional tail from time2 on is left unset, so WriteStreamTrade ends the record right after
  // the two number texts.
  t.side = 1 + n % 2;
  t.price = Price(10000 + n % 997);
  t.amount = 1 + n % 50;
  t.time = PackedDate(2025, 3, 14, 11, (n / 60) % 60, n % 60);
  t.orderNo = 5000000 + n;
  t.tradeNo = 9000000 + n;
  t.orderNoText = std::to_string(5000000 + n);
  t.tradeNoText = std::to_string(9000000 + n);
  return t;
}

PositionRecord SamplePosition(int n) {
  PositionRecord p;
  p.text1 = "EQ";
  p.symbol = n % 2 ? "SBER" : "GAZP";
  // Every n divisible by 3 gives a short position: n = 3 gives amount -13, and n = 4 gives 14.
  // planned copies amount.
  p.amount = n % 3 ? 10 + n % 40 : -(10 + n % 40);
  p.planned = p.amount;
  p.avprice = Price(10000 + n % 997);
  return p;
}

ClosePosRecord SampleClosePos(int n) {
  ClosePosRecord c;
  c.text1 = "EQ";
  c.symbol = n % 2 ? "SBER" : "GAZP";
  c.amount = 1 + n % 20;
  c.priceBuy = Price(10000 + n % 997);
  // priceSell is 50 cents above priceBuy and orderClose is one past orderOpen. For n = 0 that
  // gives "100.00", "100.50" and orders 5000000 and 5000001.
  c.priceSell = Price(10050 + n % 997);
  c.postime = PackedDate(2025, 3, 14, 12, (n / 60) % 60, n % 60);
  c.orderOpen = 5000000 + n;
  c.orderClose = 5000001 + n;
  c.orderOpenText = std::to_string(5000000 + n);
  c.orderCloseText = std::to_string(5000001 + n);
  return c;
}

}  // namespace testing_support
