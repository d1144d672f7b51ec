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

namespace {

// The values both forms of a quote begin with: a double at every place but
// one, where a date-time stands (place 7 of the short form, place 4 of the
// long form). A double reads a date-time's digits as well; read again as a
// date-time from where it starts, it must end where the double did.
constexpr int kCommonValues = 17;

// The date-time that starts at `from`: 1 when it is one and ends at `to`,
// -1 when it is not or ends elsewhere, 0 when the data ends first.
TESSEL_NIBBLE_INLINE i32 DateTimeBetween(JNibbleCursor from, const JNibbleCursor& to, JDateTime& out) {
  const i32 r = nibble::ReadDateTime(from, out);
  return r > 0 && !(from == to) ? -1 : r;
}

// Neither form: place 7 holds no date-time (not the short form) and place
// 4 none either (not the long form). One line for it, however much of the
// packet had come when that was found.
i32 NeitherForm(const JRecordReader& rd) { return rd.Fail(-1, __LINE__); }

}  // namespace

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

  // The common values, each read once as a double; where the two
  // date-time places start and end is kept. `k` ends at the first place
  // not read (kCommonValues: all were), `r` holds that read's result.
  JNibbleCursor& at = rd.cursor();
  f64 v[kCommonValues];
  JNibbleCursor at4{}, end4{}, at7{}, end7{};
  int k = 0;
  i32 r = 1;
  auto readTo = [&](int to) {
    for (; k < to; ++k)
      if ((r = rd.ReadDouble(v[k])) <= 0) return false;
    return true;
  };
  if (readTo(4)) {
    at4 = at;
    if (readTo(5)) {
      end4 = at;
      if (readTo(7)) {
        at7 = at;
        if (readTo(8)) {
          end7 = at;
          readTo(kCommonValues);
        }
      }
    }
  }

  // Every field is written below, so the record needs no clearing.
  JQuote& q = quote_;
  const bool allRead = k == kCommonValues;
  const i32 end = allRead ? rd.ReadEnd() : 0;
  if (allRead && end > 0) {
    // The END after them makes it the short form, whose place 7 must be a
    // date-time; the long form has no END there.
    if (DateTimeBetween(at7, end7, q.datetime) <= 0) {
      JDateTime unused = 0;
      return DateTimeBetween(at4, end4, unused) <= 0 ? NeitherForm(rd) : rd.Fail(-1, __LINE__);
    }
    q.bid = v[0];
    q.ask = v[1];
    q.open = v[2];
    q.high = v[3];
    q.low = v[4];
    q.last = v[5];
    q.volume = v[6];
    q.close = v[8];
    q.bidSize = v[9];
    q.askSize = v[10];
    q.dbl13 = v[11];
    q.dbl14 = v[12];
    q.dbl15 = v[13];
    q.openInt = v[14];
    q.size = v[15];
    q.dbl18 = v[16];
    const f64 none = rd.noValue();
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
    // The first read that gave no value (0: the data ended, -1: something
    // else was there). The data ending within what may still be a short
    // form waits for more: before place 7, or after a date-time there.
    const i32 failed = allRead ? end : r;
    if (failed == 0) {
      JDateTime unused = 0;
      const bool wait =
          k < 7 || (k == 7 ? DateTimeBetween(at7, at7, unused) == 0 : DateTimeBetween(at7, end7, unused) > 0);
      if (wait) return rd.Shortage();
    }
    // Otherwise it is the long form, with a date-time at place 4 and more
    // values after the common ones.
    if (k > 4 && DateTimeBetween(at4, end4, q.datetime) <= 0) return NeitherForm(rd);
    if (!allRead) return rd.Fail(failed, __LINE__);
    q.open = v[0];
    q.high = v[1];
    q.low = v[2];
    q.close = v[3];
    q.last = v[5];
    q.size = v[6];
    q.volume = v[7];
    q.bid = v[8];
    q.ask = v[9];
    q.bidSize = v[10];
    q.askSize = v[11];
    q.dbl13 = v[12];
    q.dbl14 = v[13];
    q.dbl15 = v[14];
    q.openInt = v[15];
    q.dbl18 = v[16];
    TESSEL_READ(rd, rd.ReadDouble(q.volat));
    TESSEL_READ(rd, rd.ReadDouble(q.dbl17));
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
