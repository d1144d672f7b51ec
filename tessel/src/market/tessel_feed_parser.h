// The record parsers of the four streaming feeds.
//
// Each reads one packet per ParseBlock call from the decoded body and hands
// what it completes to the fan-out of its own feed (never to whichever feed
// the instance holds at the time: a feed being replaced still finishes its
// packets against its own table). Packets:
//
//   quotes     I32 id, END, then the short form (17 values, END) or the
//              long form (30 values, up to 5 optional ones, anything more
//              skipped to END)
//   book       header I32 id, END; rows I32 side (1 bid), DBL price,
//              DBL volume, [more], END; a lone END closes the book
//   all trades header I32 id, END; rows DATE, DBL price, DBL volume,
//              I64 trade no, [DBL value], [I32 action], [more], END; a lone
//              END closes the list, which the listeners get reversed; a
//              trade-time packet (NIB, I32, DATE, END) may come anywhere
//   messages   I32 id, END, NIB, I64 number, [I32 value, STR text], [more], END
//
// Results: bytes consumed; 0 while a packet is incomplete and fewer bytes
// are pending than the feed's largest legal packet (recordWaitLimit: all
// the values the feed knows with room for appended ones; for messages,
// whose text has no length of its own, the largest record any parser may
// wait for); -1001 for a bad packet, or an incomplete one past that. An
// error of the parser (a bad packet, an HTTP error answer) ends the feed,
// whose listeners hear it.
#pragma once

#include <vector>

#include "tessel/feed_records.h"
#include "tessel_lz77_parser.h"
#include "tessel_record_reader.h"

namespace tessel {

class JHttpFeedRequest;
class JAllTradesFeed;
class JOrdersFeed;
class JQuotesFeed;
class JMessagesFeed;

template <typename Channel>
class JFeedParser : public JLZ77Parser {
 public:
  // The feed the records go to (none: they are dropped).
  void SetFeed(Channel* feed) { feed_ = feed; }
  i32 OnError(i32 code, const char* text) override;

 protected:
  Channel* feed_ = nullptr;
};

class JQuotesFeedParser : public JFeedParser<JQuotesFeed> {
 public:
  JQuotesFeedParser();
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  JQuote quote_;  // the packet being read, handed to the listeners
};

class JOrdersFeedParser : public JFeedParser<JOrdersFeed> {
 public:
  JOrdersFeedParser();
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  JListPacket<JBidAskRow> book_;
};

class JTradesFeedParser : public JFeedParser<JAllTradesFeed> {
 public:
  JTradesFeedParser();
  i32 ParseBlock(const u8* data, u64 size) override;

 private:
  JListPacket<JTick> trades_;
};

class JMessagesFeedParser : public JFeedParser<JMessagesFeed> {
 public:
  JMessagesFeedParser();
  i32 ParseBlock(const u8* data, u64 size) override;
};

// Rows an order book or trade list may hold: a longer one fails the feed.
constexpr size_t kMaxFeedListRows = size_t{1} << 20;

// One trade row, as the all-trades feed and tick history send it: DATE
// time, DBL price, DBL volume, I64 trade number, optional DBL value and
// I32 action (0 when absent: `t` comes zeroed), anything appended skipped
// to the END. 1 when the whole row was read, else what the record parser
// returns (TESSEL_READ's verdict).
inline i32 ReadTradeRow(JRecordReader& rd, JTick& t) {
  TESSEL_READ(rd, rd.ReadDateTime(t.time));
  TESSEL_READ(rd, rd.ReadDouble(t.price));
  TESSEL_READ(rd, rd.ReadDouble(t.volume));
  TESSEL_READ(rd, rd.ReadInt64(t.tradeNo));
  rd.ReadDouble(t.value);
  rd.ReadInt32(t.action);
  TESSEL_READ(rd, rd.SkipRecord());
  return 1;
}

}  // namespace tessel
