// The market family's state: its feeds, and the instance's hooks that make,
// stop and delete them.
#include "tessel_market_feeds.h"

#include "tessel_instance.h"

namespace tessel {

JMarketFeeds::JMarketFeeds(JStreamHeartbeat& heartbeat) { allTrades.PingWithHeartbeat(heartbeat); }

void JMarketFeeds::Release(JConnectionManager* manager) {
  allTrades.Release(manager);
  quotes.Release(manager);
  orders.Release(manager);
  messages.Release(manager);
}

JMarketFeeds* JInstance::NewMarketFeeds(JStreamHeartbeat& heartbeat) { return new JMarketFeeds(heartbeat); }

void JInstance::DeleteMarketFeeds(JMarketFeeds* feeds) { delete feeds; }

void JInstance::ForgetFeeds() { m_marketFeeds->Release(m_connectionManager); }

}  // namespace tessel
