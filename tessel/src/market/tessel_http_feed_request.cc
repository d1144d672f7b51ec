// The streaming feeds: the instance's listen and cancel operations.
#include "tessel_http_feed_request.h"

#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_feed_parser.h"
#include "tessel_instance.h"
#include "tessel_market_feeds.h"

namespace tessel {

// --- the instance's operations --------------------------------------------

namespace {

// Listen: the live feed of the slot (made and started when there is none
// or it has failed), then the subscription. A feed that fails between the
// two is replaced once more.
template <typename Feed, typename Parser, typename Listener>
bool ListenOn(JInstance& instance, JChannelSlot<Feed>& slot, const std::string& exchange,
              const std::string& security, Listener* listener) {
  // Unauthorized calls are reported to the listener; the checks that follow return false without
  // telling it.
  if (!instance.authorized()) {
    JInstance::NotAuthorized(listener);
    return false;
  }
  JConnectionManager* manager = instance.connectionManager();
  if (!manager) return false;
  // Keys are checked before any feed is held or made, so a rejected key never starts a feed.
  if (!JHttpFeedRequest::IsCommandKeySafe(exchange) || !JHttpFeedRequest::IsCommandKeySafe(security)) return false;
  // Two attempts: if the first feed fails while subscribing, the second HoldOrCreate gets a
  // replacement.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Returns the slot's feed held, making and starting one through a factory with the session
    // cookie and data server when needed.
    Feed* feed = slot.HoldOrCreate(manager, [&instance](JConnectionManager* m) {
      JFeedFactory<Feed, Parser> factory(instance.cookie(), instance.DataServer());
      return factory.Create(m);
    });
    if (!feed) return false;
    bool ok = feed->Subscribe(exchange, security, listener, nullptr);
    // Read before ReleaseHold, while the hold keeps the feed alive.
    bool failed = feed->failed();
    feed->ReleaseHold();
    // A success, or a refusal from a feed that has not failed (for example a write that did not go
    // out), ends the loop; only a failed feed earns the retry.
    if (ok || !failed) return ok;
  }
  return false;
}

template <typename Feed, typename Listener>
bool CancelOn(JChannelSlot<Feed>& slot, const std::string& exchange, const std::string& security,
              Listener* listener) {
  // Hold never creates a feed, so cancelling with no live feed returns false.
  Feed* feed = slot.Hold();
  if (!feed) return false;
  bool ok = feed->Unsubscribe(exchange, security, listener);
  feed->ReleaseHold();
  return ok;
}

}  // namespace

bool JInstance::ListenAllTrades(const std::string& exchange, const std::string& security,
                                TesselTradesListener* listener) {
  return ListenOn<JAllTradesFeed, JTradesFeedParser>(*this, m_marketFeeds->allTrades, exchange, security, listener);
}

bool JInstance::ListenQuotes(const std::string& exchange, const std::string& security, TesselQuotesListener* listener) {
  return ListenOn<JQuotesFeed, JQuotesFeedParser>(*this, m_marketFeeds->quotes, exchange, security, listener);
}

bool JInstance::ListenOrders(const std::string& exchange, const std::string& security, TesselOrdersListener* listener) {
  return ListenOn<JOrdersFeed, JOrdersFeedParser>(*this, m_marketFeeds->orders, exchange, security, listener);
}

bool JInstance::ListenMessages(const std::string& channel, TesselMessagesListener* listener) {
  // A messages subscription is keyed by the channel and an empty security.
  return ListenOn<JMessagesFeed, JMessagesFeedParser>(*this, m_marketFeeds->messages, channel, std::string(), listener);
}

bool JInstance::CancelAllTrades(const std::string& exchange, const std::string& security,
                                TesselTradesListener* listener) {
  return CancelOn(m_marketFeeds->allTrades, exchange, security, listener);
}

bool JInstance::CancelQuotes(const std::string& exchange, const std::string& security, TesselQuotesListener* listener) {
  return CancelOn(m_marketFeeds->quotes, exchange, security, listener);
}

bool JInstance::CancelOrders(const std::string& exchange, const std::string& security, TesselOrdersListener* listener) {
  return CancelOn(m_marketFeeds->orders, exchange, security, listener);
}

bool JInstance::CancelMessages(const std::string& channel, TesselMessagesListener* listener) {
  return CancelOn(m_marketFeeds->messages, channel, std::string(), listener);
}

}  // namespace tessel
