// Writers of the portfolio family's records, as the server sends them: the
// portfolio stream's record kinds 0 to 9, the items of the orders, trades,
// closed-positions and real-positions snapshots, and the sections of the
// all-portfolios answer. Tests, benchmarks, fuzz seeds, the loopback
// portfolio service and the demo market write their records through these,
// so a record has one layout here.
//
//   NibbleWriter w;
//   OrderRecord o;
//   o.symbol = "SBER"; o.id = 7; o.price = Number::Text("101.50"); o.amount = 10;
//   WriteStreamOrder(w, o);                 // E1, the values, F
//   stream->Push(w.bytes());
//
// Values follow market_records.h: a Number goes out as its shortest
// decimal text (Number::Text as given, Number::None() as the tag alone), a
// date-time as a packed value (PackedDate). Optional values are written in
// wire order up to the first one left unset, as a server that knows fewer
// of them would send them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"

namespace testing_support {

// Money of one portfolio (stream kind 0): four values, then the optional
// ones in wire order.
struct MoneyRecord {
  Number leverage, cash, comission, saldo;
  std::optional<Number> field5, initialMargin, field7, field8, field9, totalAssets, field11;
  std::optional<int64_t> field12;
  std::optional<Number> liquidationValue;
  std::optional<uint64_t> time;
  std::optional<int64_t> field15;
  std::optional<Number> field16;
};
void WriteMoney(NibbleWriter& w, const MoneyRecord& m);
// Kind 0's short form: a number and a date-time, which the client drops.
void WriteMoneyShort(NibbleWriter& w, int64_t value, uint64_t time);

// One order. Its first sixteen values are those of every form; the tail
// differs by form (see the writers).
struct OrderRecord {
  std::string text1;
  std::string symbol;
  int64_t id = 0;
  int64_t action = 1;  // 1 buy, 2 sell
  int64_t type = 2;    // 1 market, 2 limit
  int64_t state = 0;
  Number price, stop, amount, filled;
  int64_t field11 = 0;
  std::string field12;
  int64_t field12Int = 0;  // kind 5 only, in field12's place
  Number field13;
  uint64_t time = 0;
  int64_t orderNo = 0;
  int64_t validity = 0;
  std::optional<int64_t> cookie;
  std::optional<int64_t> flagValue;
  std::optional<std::string> orderNoText;
  std::optional<std::string> description;
};
// Stream kind 1: the sixteen values, then cookie, flag value, order-number
// text and description up to the first one unset.
void WriteStreamOrder(NibbleWriter& w, const OrderRecord& o);
// Stream kind 5: the sixteen values with field12Int for field12; no tail.
void WriteStreamOrderShort(NibbleWriter& w, const OrderRecord& o);
// An item of the orders snapshot (kind 3): the sixteen values and the
// cookie (0 when unset), then flag value and order-number text up to the
// first one unset.
void WriteSnapshotOrder(NibbleWriter& w, const OrderRecord& o);
// An item of an all-portfolios orders section: every value, unset ones as 0
// or empty.
void WriteMassOrder(NibbleWriter& w, const OrderRecord& o);

// One own trade: eight values, then the optional ones in wire order.
struct OwnTradeRecord {
  std::string text1;
  std::string symbol;
  int64_t side = 1;
  Number price, amount;
  uint64_t time = 0;
  int64_t orderNo = 0;
  int64_t tradeNo = 0;
  std::optional<std::string> orderNoText, tradeNoText;
  std::optional<uint64_t> time2;
  std::optional<int64_t> field12;
  std::optional<std::string> field13, field14;
  std::optional<Number> value, accruedint;
};
void WriteStreamTrade(NibbleWriter& w, const OwnTradeRecord& t);    // stream kind 2
void WriteSnapshotTrade(NibbleWriter& w, const OwnTradeRecord& t);  // snapshot item, kind 2
// An item of an all-portfolios trades section: the ten values (unset texts
// empty), then the optional ones up to the first unset.
void WriteMassTrade(NibbleWriter& w, const OwnTradeRecord& t);

// One open position; amount and planned go out as given (a short position
// has them negative).
struct PositionRecord {
  std::string text1;
  std::string symbol;
  Number amount, planned, avprice;
  std::optional<uint64_t> time;
  std::optional<std::string> field7;
  std::optional<Number> field8;
};
void WritePosition(NibbleWriter& w, const PositionRecord& p);  // stream kind 3
// Stream kind 9: a leading block the client drops, then the position's
// first seven values (time and field7 as 0 and empty when unset).
void WritePositionKind9(NibbleWriter& w, const PositionRecord& p);

// One closed position.
struct ClosePosRecord {
  std::string text1;
  std::string symbol;
  Number amount, priceBuy, priceSell;
  uint64_t postime = 0;
  int64_t orderOpen = 0;
  int64_t orderClose = 0;
  std::optional<std::string> orderOpenText, orderCloseText;
};
void WriteStreamClosePos(NibbleWriter& w, const ClosePosRecord& c);    // stream kind 4
void WriteSnapshotClosePos(NibbleWriter& w, const ClosePosRecord& c);  // snapshot item, kind 1
void WriteMassClosePos(NibbleWriter& w, const ClosePosRecord& c);      // all-portfolios item

// Stream kind 6. The extra values written depend on the subtype: 7: extraInt1,
// extraInt2, extraReal1; 8: extraInt1, extraInt2, extraReal2, extraReal3,
// extraInt3; 9: dropped, extraInt1, extraReal1; 11: extraInt1, dropped,
// extraInt3, extraInt4; none for others.
struct RecordKind6Record {
  std::string text1, text2;
  int64_t number = 0;
  uint64_t time = 0;
  int64_t field5 = 0, subtype = 0, field7 = 0, field8 = 0;
  Number field9;
  int64_t field10 = 0, field11 = 0, field12 = 0;
  Number field13;
  uint64_t time2 = 0;
  int64_t extraInt1 = 0, extraInt2 = 0, extraInt3 = 0, extraInt4 = 0, dropped = 0;
  Number extraReal1, extraReal2, extraReal3;
  int64_t tailInt = 0;
  Number tailReal;
};
void WriteRecordKind6(NibbleWriter& w, const RecordKind6Record& r);
// Stream kind 7: three values the client drops.
void WriteRecordKind7(NibbleWriter& w, int64_t number, const Number& value, uint64_t time);
struct RecordKind8Record {
  std::string text1, text2, text3;
  int64_t number = 0;
  int64_t int1 = 0, int2 = 0, int3 = 0, int4 = 0;
  Number real1, real2, real3;
  uint64_t time = 0;
};
void WriteRecordKind8(NibbleWriter& w, const RecordKind8Record& r);

// One real position (the real-positions snapshot, all-portfolios kind 4).
struct RealPosRecord {
  std::string text1;
  std::string symbol;
  Number amount;
};
void WriteRealPos(NibbleWriter& w, const RealPosRecord& r);

// The end of a snapshot list: E value 14, then the end mark.
void WriteSnapshotEnd(NibbleWriter& w);
// Whole snapshot answers: the items, then the list's end. The real
// positions' answer has no kind value before its items.
void WriteSnapshotOrders(NibbleWriter& w, std::span<const OrderRecord> rows);
void WriteSnapshotTrades(NibbleWriter& w, std::span<const OwnTradeRecord> rows);
void WriteSnapshotClosePositions(NibbleWriter& w, std::span<const ClosePosRecord> rows);
void WriteSnapshotRealPositions(NibbleWriter& w, std::span<const RealPosRecord> rows);

// One section of the all-portfolios answer: the portfolio's name, the
// kind value (1 orders, 2 trades, 3 closed positions, 4 real positions),
// then its items and the closing end mark.
void WriteMassSectionHeader(NibbleWriter& w, const std::string& portfolio, uint32_t kind);
void WriteMassOrders(NibbleWriter& w, const std::string& portfolio, std::span<const OrderRecord> rows);
void WriteMassTrades(NibbleWriter& w, const std::string& portfolio, std::span<const OwnTradeRecord> rows);
void WriteMassClosePositions(NibbleWriter& w, const std::string& portfolio, std::span<const ClosePosRecord> rows);
void WriteMassRealPositions(NibbleWriter& w, const std::string& portfolio, std::span<const RealPosRecord> rows);
// A section of another kind: `items` records of three values each, which a
// client skips.
void WriteMassOtherSection(NibbleWriter& w, const std::string& portfolio, uint32_t kind, int items);

// Bytes no portfolio parser accepts: a record of kind 10.
std::vector<uint8_t> PortfolioGarbage();
// An all-portfolios answer no parser accepts: an orders section whose item
// starts with a number where the order's first text belongs.
std::vector<uint8_t> PortfolioMassGarbage();

// Plausible records for load tests and seeds: the n-th of each kind for a
// portfolio, prices of two decimals written as text.
MoneyRecord SampleMoney(int n);
OrderRecord SampleOrder(int n);
OwnTradeRecord SampleOwnTrade(int n);
PositionRecord SamplePosition(int n);
ClosePosRecord SampleClosePos(int n);

}  // namespace testing_support
