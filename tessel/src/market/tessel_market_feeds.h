// The market family's state in a session: the four streaming feeds, each
// made by the first listen call of its kind (tessel_http_feed_request.cc).
//
// The instance holds it through a forward declaration and reaches it only
// through the instance operations the family defines: made with the
// instance, given back to the connection manager by Disconnect's first step,
// pinged by the heartbeat, deleted with the instance.
#pragma once

#include "tessel_channel_slot.h"
#include "tessel_http_feed_request.h"

namespace tessel {

class JMarketFeeds {
 public:
  // The all-trades feed registers with the session's heartbeat, which then
  // pings it while it is alive; the server keeps the other feeds open
  // without.
  explicit JMarketFeeds(JStreamHeartbeat& heartbeat);
  // Gives every feed back to the manager (null: none was started).
  void Release(JConnectionManager* manager);

  JChannelSlot<JAllTradesFeed> allTrades;
  JChannelSlot<JOrdersFeed> orders;
  JChannelSlot<JQuotesFeed> quotes;
  JChannelSlot<JMessagesFeed> messages;
};

}  // namespace tessel
