#include "tessel_feed_parser.h"

#include <algorithm>
#include <cstring>

#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel_http_feed_request.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_feed_parser";

// The largest legal packet of each feed, which a packet still arriving may
// grow to before it fails the feed: every value the feed knows, with room
// for the values a newer server may append (skipped).
using Size = JRecordSize;
// The header, the long form's 30 values (three of them date-times) and its
// five optional ones (one a date-time).
constexpr u64 kMaxQuotePacket =
    Size::Bytes(Size::kNumber + Size::kEnd + 31 * Size::kNumber + 4 * Size::kDate + Size::kEnd) +
    Size::kAppendedBytes;
// A row: side, price, volume (a header is shorter).
constexpr u64 kMaxBookPacket = Size::Bytes(3 * Size::kNumber + Size::kEnd) + Size::kAppendedBytes;
// A trade: time, price, volume, number and the optional value and action
// (a header or a trade-time packet is shorter).
constexpr u64 kMaxTradePacket = Size::Bytes(Size::kDate + 5 * Size::kNumber + Size::kEnd) + Size::kAppendedBytes;
// A message's text has no length of its own: one longer than the record
// holds is passed over, not refused. So a message may be as long as any
// record the decoder lets a parser wait for.
constexpr u64 kMaxMessagePacket = JLZ77Parser::kMaxRecordSize;

}  // namespace

template <typename Channel>
i32 JFeedParser<Channel>::OnError(i32 code, const char* text) {
  JLZ77Parser::OnError(code, text);
  if (feed_) feed_->OnParserError(code, text);
  return code;
}

template class JFeedParser<JAllTradesFeed>;
template class JFeedParser<JOrdersFeed>;
template class JFeedParser<JQuotesFeed>;
template class JFeedParser<JMessagesFeed>;

// Mandatory values are read through TESSEL_READ; values that may be
// missing are read without it, so that their absence costs no error text.

// --- quotes ----------------------------------------------------------------

// Each packet writes every field of the record; the padding between them
// stays as zeroed here.
JQuotesFeedParser::JQuotesFeedParser() {
  memset(&quote_, 0, sizeof quote_);
  SetMaxRecordSize(kMaxQuotePacket);
}

i32 JQuotesFeedParser::ReadShortForm(JNibbleCursor& cursor, ShortForm& s) const {
  const f64 none = noValueDefault();
  JNibbleCursor at = cursor;  // a copy nothing else may point to, so it stays in registers
  for (int k = 0; k < 17; ++k) {
    s.at[k] = at;
    const i32 r = k == 7 ? nibble::ReadDateTime(at, s.datetime) : nibble::ReadDouble(at, s.value[k], none);
    if (r <= 0) return r;
    s.read = k + 1;
  }
  s.at[17] = at;
  const i32 r = nibble::ReadEnd(at);
  cursor = at;
  return r <= 0 ? r : 1;
}

i32 JQuotesFeedParser::ParseBlock(const u8* data, u64 size) {
  // A dump needs a higher level than the line, so one test covers both.
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("Quotes data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  JRecordReader rd(*this, kSource, data, size);
  i32 id = 0;
  TESSEL_READ(rd, rd.ReadInt32(id));
  TESSEL_READ(rd, rd.ReadEnd());

  // Every field is written below, so the record needs no clearing.
  JQuote& q = quote_;
  const f64 none = rd.noValue();
  ShortForm s;
  // The long form goes back to the values after the header, and takes over
  // what the short form read at the same places: both work on the cursor.
  JNibbleCursor& at = rd.cursor();
  const JNibbleCursor start = at;
  const i32 shortForm = ReadShortForm(at, s);
  if (shortForm == 0) return rd.Shortage();
  if (shortForm > 0) {
    const f64* v = s.value;
    q.bid = v[0];
    q.ask = v[1];
    q.open = v[2];
    q.high = v[3];
    q.low = v[4];
    q.last = v[5];
    q.volume = v[6];
    q.datetime = s.datetime;
    q.close = v[8];
    q.bidSize = v[9];
    q.askSize = v[10];
    q.dbl13 = v[11];
    q.dbl14 = v[12];
    q.dbl15 = v[13];
    q.openInt = v[14];
    q.size = v[15];
    q.dbl18 = v[16];
    for (f64* f : {&q.dbl17, &q.volat, &q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked, &q.lowLimit,
                   &q.highLimit})
      *f = none;
    // What only the long form carries.
    q.int19 = 0;
    q.date20 = 0;
    q.date22 = 0;
    q.int28 = 0;
    q.int31 = 0;
    q.stepPriceFactor = 0;
    q.date34 = 0;
    q.dbl35 = 0;
    q.dbl36 = 0;
  } else {
    // More values follow: the long form, from the first value again. Its
    // place k holds a double where the short form read one too, but for
    // places 4 and 7; a double the short form read at the very place the
    // long form has come to is taken over rather than read again.
    at = start;
    auto longDouble = [&](int k, f64& out) -> i32 {
      if (k < s.read && k != 7 && at == s.at[k]) {
        out = s.value[k];
        at = s.at[k + 1];
        return 1;
      }
      return rd.ReadDouble(out);
    };
    f64* const first[] = {&q.open, &q.high, &q.low, &q.close};
    for (int k = 0; k < 4; ++k) TESSEL_READ(rd, longDouble(k, *first[k]));
    TESSEL_READ(rd, rd.ReadDateTime(q.datetime));
    f64* const next[] = {&q.last, &q.size, &q.volume, &q.bid, &q.ask, &q.bidSize, &q.askSize,
                         &q.dbl13, &q.dbl14, &q.dbl15, &q.openInt, &q.dbl18, &q.volat, &q.dbl17};
    for (int k = 5; k < 19; ++k) TESSEL_READ(rd, longDouble(k, *next[k - 5]));
    TESSEL_READ(rd, rd.ReadInt32(q.int19));
    TESSEL_READ(rd, rd.ReadDateTime(q.date20));
    TESSEL_READ(rd, rd.ReadDateTime(q.date22));
    for (f64* f : {&q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked}) TESSEL_READ(rd, rd.ReadDouble(*f));
    TESSEL_READ(rd, rd.ReadInt32(q.int28));
    TESSEL_READ(rd, rd.ReadDouble(q.lowLimit));
    TESSEL_READ(rd, rd.ReadDouble(q.highLimit));
    // Each optional value is tried in turn; a missing one stays 0 and the
    // next is tried at the same place.
    q.int31 = 0;
    q.stepPriceFactor = 0;
    q.date34 = 0;
    q.dbl35 = 0;
    q.dbl36 = 0;
    rd.ReadInt32(q.int31);
    rd.ReadDouble(q.stepPriceFactor);
    rd.ReadDateTime(q.date34);
    rd.ReadDouble(q.dbl35);
    rd.ReadDouble(q.dbl36);
    TESSEL_READ(rd, rd.SkipRecord());
  }
  q.tradingStatus = 0;
  if (feed_) feed_->OnQuotesFeed(id, q);
  return rd.Consumed();
}

// --- order book ------------------------------------------------------------

JOrdersFeedParser::JOrdersFeedParser() : book_(40, kMaxFeedListRows, "Order book too long") {
  SetMaxRecordSize(kMaxBookPacket);
}

i32 JOrdersFeedParser::ParseBlock(const u8* data, u64 size) {
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("Orders data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  JRecordReader rd(*this, kSource, data, size);
  return book_.Parse(
      rd,
      [](JRecordReader& rd, JBidAskRow& row) -> i32 {
        i32 side = 0;
        TESSEL_READ(rd, rd.ReadInt32(side));
        TESSEL_READ(rd, rd.ReadDouble(row.price));
        TESSEL_READ(rd, rd.ReadDouble(row.volume));
        TESSEL_READ(rd, rd.SkipRecord());
        row.side = side == 1 ? 'B' : 'A';
        return 1;
      },
      [this](i32 id, std::vector<JBidAskRow>& rows, std::vector<JBidAskRow>& scratch) {
        if (feed_) feed_->OnOrdersFeed(id, rows, scratch);
      });
}

// --- all trades --------------------------------------------------------------

JTradesFeedParser::JTradesFeedParser() : trades_(10, kMaxFeedListRows, "Trade list too long") {
  SetMaxRecordSize(kMaxTradePacket);
}

i32 JTradesFeedParser::ParseBlock(const u8* data, u64 size) {
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("Trades data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  JRecordReader rd(*this, kSource, data, size);
  // A trade-time packet: no other packet starts with a small value, so once
  // one is there, the rest of it must be too.
  u32 small = 0;
  const i32 time = rd.ReadSmallValue(small);
  if (time == 0) return rd.Shortage();
  if (time > 0) {
    i32 unused = 0;
    JDateTime when = 0;
    TESSEL_READ(rd, rd.ReadInt32(unused));
    TESSEL_READ(rd, rd.ReadDateTime(when));
    TESSEL_READ(rd, rd.ReadEnd());
    NetStatistics::SetLastTradeTime(when);
    return rd.Consumed();
  }
  return trades_.Parse(rd, ReadTradeRow, [this](i32 id, std::vector<JTick>& ticks, std::vector<JTick>& scratch) {
    // The server sends the newest trade first; listeners get them oldest
    // first.
    std::reverse(ticks.begin(), ticks.end());
    if (feed_) feed_->OnAllTradesFeed(id, ticks, scratch);
  });
}

// --- messages --------------------------------------------------------------

JMessagesFeedParser::JMessagesFeedParser() { SetMaxRecordSize(kMaxMessagePacket); }

i32 JMessagesFeedParser::ParseBlock(const u8* data, u64 size) {
  LogDump(data, size);
  JRecordReader rd(*this, kSource, data, size);
  JMessage m;
  memset(&m, 0, sizeof m);
  i32 id = 0;
  u32 unused = 0;
  TESSEL_READ(rd, rd.ReadInt32(id));
  TESSEL_READ(rd, rd.ReadEnd());
  TESSEL_READ(rd, rd.ReadSmallValue(unused));
  TESSEL_READ(rd, rd.ReadInt64(m.number));
  if (rd.ReadInt32(m.value) > 0) {
    // A text longer than the field is left empty; the message still counts.
    rd.ReadString(m.text, sizeof m.text);
  }
  TESSEL_READ(rd, rd.SkipRecord());
  if (feed_) feed_->OnMessagesFeed(id, m);
  return rd.Consumed();
}

}  // namespace tessel
