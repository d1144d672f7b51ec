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

// A mandatory value: a shortage waits (or fails past the wait limit), any
// other failure fails the packet with the parse error naming this line.
// Values that may be missing are read without it, so that their absence
// costs no error text.
// (The result check only matters for a failure, so it is made only then.)
#define FEED_READ(expr)                             \
  do {                                              \
    const i32 r_ = (expr);                          \
    if (r_ <= 0) {                                  \
      if (r_ == 0) return Shortage(size);           \
      CheckParseResult(r_, kSource, __LINE__);      \
      return TesselError_BadResponse;               \
    }                                               \
  } while (0)

// --- quotes ----------------------------------------------------------------

// The quotes parser reads with a cursor kept for the whole packet, which
// it may be given whole: the decoder hands over at most its window.
static_assert(JLZ77Parser::kWindowSize * 2 <= nibble::kMaxNibbles);

namespace {

TESSEL_NIBBLE_INLINE i32 ReadInt32At(JNibbleCursor& at, i32& out) {
  u64 v = 0;
  const i32 r = nibble::ReadInteger(at, v);
  if (r > 0) out = static_cast<i32>(static_cast<u32>(v));  // the same digits modulo 2^32
  return r;
}

}  // namespace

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
  JNibbleCursor at(data, size * 2);
  i32 id = 0;
  FEED_READ(ReadInt32At(at, id));
  FEED_READ(nibble::ReadEnd(at));

  // Every field is written below, so the record needs no clearing.
  JQuote& q = quote_;
  const f64 none = noValueDefault();
  ShortForm s;
  const JNibbleCursor start = at;
  const i32 shortForm = ReadShortForm(at, s);
  if (shortForm == 0) return Shortage(size);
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
      return nibble::ReadDouble(at, out, none);
    };
    f64* const first[] = {&q.open, &q.high, &q.low, &q.close};
    for (int k = 0; k < 4; ++k) FEED_READ(longDouble(k, *first[k]));
    FEED_READ(nibble::ReadDateTime(at, q.datetime));
    f64* const next[] = {&q.last, &q.size, &q.volume, &q.bid, &q.ask, &q.bidSize, &q.askSize,
                         &q.dbl13, &q.dbl14, &q.dbl15, &q.openInt, &q.dbl18, &q.volat, &q.dbl17};
    for (int k = 5; k < 19; ++k) FEED_READ(longDouble(k, *next[k - 5]));
    FEED_READ(ReadInt32At(at, q.int19));
    FEED_READ(nibble::ReadDateTime(at, q.date20));
    FEED_READ(nibble::ReadDateTime(at, q.date22));
    for (f64* f : {&q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked})
      FEED_READ(nibble::ReadDouble(at, *f, none));
    FEED_READ(ReadInt32At(at, q.int28));
    FEED_READ(nibble::ReadDouble(at, q.lowLimit, none));
    FEED_READ(nibble::ReadDouble(at, q.highLimit, none));
    // Each optional value is tried in turn; a missing one stays 0 and the
    // next is tried at the same place.
    q.int31 = 0;
    q.stepPriceFactor = 0;
    q.date34 = 0;
    q.dbl35 = 0;
    q.dbl36 = 0;
    ReadInt32At(at, q.int31);
    nibble::ReadDouble(at, q.stepPriceFactor, none);
    nibble::ReadDateTime(at, q.date34);
    nibble::ReadDouble(at, q.dbl35, none);
    nibble::ReadDouble(at, q.dbl36, none);
    FEED_READ(nibble::SkipRecord(at));
  }
  q.tradingStatus = 0;
  if (feed_) feed_->OnQuotesFeed(id, q);
  return ConsumedBytes(size, at.Left());
}

// --- order book ------------------------------------------------------------

JOrdersFeedParser::JOrdersFeedParser() {
  rows_.reserve(40);
  SetMaxRecordSize(kMaxBookPacket);
}

i32 JOrdersFeedParser::ParseBlock(const u8* data, u64 size) {
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("Orders data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  const u8* pos = data;
  u64 left = size * 2;
  if (id_ < 0) {
    i32 id = 0;
    FEED_READ(ReadInt32(pos, left, id));
    FEED_READ(ReadEnd(pos, left));
    id_ = id;
    return ConsumedBytes(size, left);
  }
  // An END where a row would start closes the book. Looking for it first
  // means a row cut short by an END is a bad row, not the book's end.
  const i32 end = ReadEnd(pos, left);
  if (end == 0) return Shortage(size);
  if (end > 0) {
    if (feed_) feed_->OnOrdersFeed(id_, rows_, scratch_);
    rows_.clear();
    id_ = -1;
    return ConsumedBytes(size, left);
  }
  i32 side = 0;
  JBidAskRow row{};
  FEED_READ(ReadInt32(pos, left, side));
  FEED_READ(ReadDouble(pos, left, row.price));
  FEED_READ(ReadDouble(pos, left, row.volume));
  FEED_READ(SkipRecord(pos, left));
  if (rows_.size() >= kMaxFeedListRows) {
    SetErrorText("Order book too long");
    return TesselError_BadResponse;
  }
  row.side = side == 1 ? 'B' : 'A';
  rows_.push_back(row);
  return ConsumedBytes(size, left);
}

// --- all trades --------------------------------------------------------------

JTradesFeedParser::JTradesFeedParser() {
  ticks_.reserve(10);
  SetMaxRecordSize(kMaxTradePacket);
}

i32 JTradesFeedParser::ParseBlock(const u8* data, u64 size) {
  if (LogEnabled(LogLevel_Verbose)) {
    LogVerbose("Trades data ready, available %d bytes", static_cast<int>(size));
    LogDump(data, size);
  }
  const u8* pos = data;
  u64 left = size * 2;
  // A trade-time packet: no other packet starts with a small value, so once
  // one is there, the rest of it must be too.
  u32 small = 0;
  const i32 time = ReadSmallValue(pos, left, small);
  if (time == 0) return Shortage(size);
  if (time > 0) {
    i32 unused = 0;
    JDateTime when = 0;
    FEED_READ(ReadInt32(pos, left, unused));
    FEED_READ(ReadDateTime(pos, left, when));
    FEED_READ(ReadEnd(pos, left));
    NetStatistics::SetLastTradeTime(when);
    return ConsumedBytes(size, left);
  }
  if (id_ < 0) {
    i32 id = 0;
    FEED_READ(ReadInt32(pos, left, id));
    FEED_READ(ReadEnd(pos, left));
    id_ = id;
    return ConsumedBytes(size, left);
  }
  const i32 end = ReadEnd(pos, left);
  if (end == 0) return Shortage(size);
  if (end > 0) {
    // The server sends the newest trade first; listeners get them oldest
    // first.
    std::reverse(ticks_.begin(), ticks_.end());
    if (feed_) feed_->OnAllTradesFeed(id_, ticks_, scratch_);
    ticks_.clear();
    id_ = -1;
    return ConsumedBytes(size, left);
  }
  JTick t{};
  FEED_READ(ReadDateTime(pos, left, t.time));
  FEED_READ(ReadDouble(pos, left, t.price));
  FEED_READ(ReadDouble(pos, left, t.volume));
  FEED_READ(ReadInt64(pos, left, t.tradeNo));
  ReadDouble(pos, left, t.value);
  ReadInt32(pos, left, t.action);
  FEED_READ(SkipRecord(pos, left));
  if (ticks_.size() >= kMaxFeedListRows) {
    SetErrorText("Trade list too long");
    return TesselError_BadResponse;
  }
  ticks_.push_back(t);
  return ConsumedBytes(size, left);
}

// --- messages --------------------------------------------------------------

JMessagesFeedParser::JMessagesFeedParser() { SetMaxRecordSize(kMaxMessagePacket); }

i32 JMessagesFeedParser::ParseBlock(const u8* data, u64 size) {
  LogDump(data, size);
  const u8* pos = data;
  u64 left = size * 2;
  JMessage m;
  memset(&m, 0, sizeof m);
  i32 id = 0;
  u32 unused = 0;
  FEED_READ(ReadInt32(pos, left, id));
  FEED_READ(ReadEnd(pos, left));
  FEED_READ(ReadSmallValue(pos, left, unused));
  FEED_READ(ReadInt64(pos, left, m.number));
  if (ReadInt32(pos, left, m.value) > 0) {
    // A text longer than the field is left empty; the message still counts.
    ReadString(pos, left, m.text, sizeof m.text);
  }
  FEED_READ(SkipRecord(pos, left));
  if (feed_) feed_->OnMessagesFeed(id, m);
  return ConsumedBytes(size, left);
}

#undef FEED_READ

}  // namespace tessel
