#include "tessel_feed_parser.h"

#include <algorithm>
#include <cstring>

#include "tessel/errors.h"
#include "tessel/log.h"
#include "tessel/statistics.h"
#include "tessel_http_feed_request.h"

namespace tessel {
namespace {

constexpr const char* kSource = "src\\tessel_feed_parser";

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

i32 JQuotesFeedParser::ReadShortForm(const u8*& pos, u64& left, ShortForm& s) const {
  for (int k = 0; k < 17; ++k) {
    s.at[k] = pos;
    s.left[k] = left;
    const i32 r = k == 7 ? ReadDateTime(pos, left, s.datetime) : ReadDouble(pos, left, s.value[k]);
    if (r <= 0) return r;
    s.read = k + 1;
  }
  s.at[17] = pos;
  s.left[17] = left;
  const i32 r = ReadEnd(pos, left);
  return r <= 0 ? r : 1;
}

i32 JQuotesFeedParser::LongDouble(const u8*& pos, u64& left, const ShortForm& s, int k, f64& out) const {
  if (k < s.read && k != 7 && pos == s.at[k] && left == s.left[k]) {
    out = s.value[k];
    pos = s.at[k + 1];
    left = s.left[k + 1];
    return 1;
  }
  return ReadDouble(pos, left, out);
}

i32 JQuotesFeedParser::ParseBlock(const u8* data, u64 size) {
  LogVerbose("Quotes data ready, available %d bytes", static_cast<int>(size));
  LogDump(data, size);
  const u8* pos = data;
  u64 left = size * 2;
  i32 id = 0;
  FEED_READ(ReadInt32(pos, left, id));
  FEED_READ(ReadEnd(pos, left));

  JQuote q{};
  ShortForm s;
  const u8* const start = pos;
  const u64 startLeft = left;
  const i32 shortForm = ReadShortForm(pos, left, s);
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
    const f64 none = noValueDefault();
    for (f64* f : {&q.dbl17, &q.volat, &q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked, &q.lowLimit,
                   &q.highLimit})
      *f = none;
  } else {
    // More values follow: the long form, from the first value again.
    pos = start;
    left = startLeft;
    f64* const first[] = {&q.open, &q.high, &q.low, &q.close};
    for (int k = 0; k < 4; ++k) FEED_READ(LongDouble(pos, left, s, k, *first[k]));
    FEED_READ(ReadDateTime(pos, left, q.datetime));
    f64* const next[] = {&q.last, &q.size, &q.volume, &q.bid, &q.ask, &q.bidSize, &q.askSize,
                         &q.dbl13, &q.dbl14, &q.dbl15, &q.openInt, &q.dbl18, &q.volat, &q.dbl17};
    for (int k = 5; k < 19; ++k) FEED_READ(LongDouble(pos, left, s, k, *next[k - 5]));
    FEED_READ(ReadInt32(pos, left, q.int19));
    FEED_READ(ReadDateTime(pos, left, q.date20));
    FEED_READ(ReadDateTime(pos, left, q.date22));
    for (f64* f : {&q.theorPrice, &q.goBuy, &q.goSell, &q.goBase, &q.goBaseBacked})
      FEED_READ(ReadDouble(pos, left, *f));
    FEED_READ(ReadInt32(pos, left, q.int28));
    FEED_READ(ReadDouble(pos, left, q.lowLimit));
    FEED_READ(ReadDouble(pos, left, q.highLimit));
    // Each optional value is tried in turn; a missing one stays 0 and the
    // next is tried at the same place.
    ReadInt32(pos, left, q.int31);
    ReadDouble(pos, left, q.stepPriceFactor);
    ReadDateTime(pos, left, q.date34);
    ReadDouble(pos, left, q.dbl35);
    ReadDouble(pos, left, q.dbl36);
    q.tradingStatus = 0;
    FEED_READ(SkipRecord(pos, left));
  }
  if (feed_) feed_->OnQuotesFeed(id, q);
  return ConsumedBytes(size, left);
}

// --- order book ------------------------------------------------------------

JOrdersFeedParser::JOrdersFeedParser() { rows_.reserve(40); }

i32 JOrdersFeedParser::ParseBlock(const u8* data, u64 size) {
  LogVerbose("Orders data ready, available %d bytes", static_cast<int>(size));
  LogDump(data, size);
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

JTradesFeedParser::JTradesFeedParser() { ticks_.reserve(10); }

i32 JTradesFeedParser::ParseBlock(const u8* data, u64 size) {
  LogVerbose("Trades data ready, available %d bytes", static_cast<int>(size));
  LogDump(data, size);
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
