// The market family's state: its feeds, and the instance's hooks that make,
// stop, ping and delete them.
#include "tessel_market_feeds.h"

#include "tessel_instance.h"

namespace tessel {

void JMarketFeeds::Ping() {
  if (JAllTradesFeed* feed = allTrades.Hold()) {
    if (!feed->failed() && feed->manager() && feed->manager()->IsRegistered(feed)) feed->Ping();
    feed->ReleaseHold();
  }
}

void JMarketFeeds::Release(JConnectionManager* manager) {
  allTrades.Release(manager);
  quotes.Release(manager);
  orders.Release(manager);
  messages.Release(manager);
}

JMarketFeeds* JInstance::NewMarketFeeds() { return new JMarketFeeds; }

void JInstance::DeleteMarketFeeds(JMarketFeeds* feeds) { delete feeds; }

void JInstance::ForgetFeeds() { m_marketFeeds->Release(m_connectionManager); }

void JInstance::PingFeeds() { m_marketFeeds->Ping(); }

}  // namespace tessel
