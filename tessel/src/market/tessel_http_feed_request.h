// The streaming feeds: quotes, order book, all trades and server messages.
//
// A feed is one HTTP/1.0 GET sent once and kept open; the server answers
// with an endless compressed body whose records the feed's parser reads
// as they arrive (tessel_feed_parser.h). Over the same socket the feed
// writes one-line commands: "ADD <id> <exchange> <security>\n" subscribes
// an instrument, "REMOVE <id> <exchange> <security>\n" drops it, "PING 1\n"
// keeps the connection alive. Each feed numbers its subscriptions from 1
// and never reuses a number.
//
// Order on the wire. A feed is a stream (tessel_stream_channel.h): its
// commands are held until the server's response header has been parsed,
// then written in order without blocking the caller. Changing the
// subscription table and queueing the command happen under the send lock
// as one step, so a REMOVE never overtakes its ADD and the GET always goes
// first. Records parsed after the feed was closed or its session stopped
// reach nobody.
//
// Fan-out. The table maps a record's id to an immutable subscription (keys
// and listeners); Subscribe and Unsubscribe replace an entry instead of
// changing it, in O(log n), and note the change for the parser's worker,
// which keeps an index of its own and brings it up to date only when the
// table has changed since its last record (tessel_feed_index.h). A record
// costs no lock, no allocation and no reference count. A record being
// handed out while its listener is cancelled may still reach that listener
// once, right after the cancel returns; the next record sees the cancel.
//
// End. A feed that ends (closed by the server, a socket error, an HTTP or
// parse error) marks itself failed and tells each of its listeners once,
// through their error operation, with the code (0 for a close). The
// instance then replaces it at the next listen call; its subscriptions go
// with it (tessel_channel_slot.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "tessel/feed_records.h"
#include "tessel/listeners.h"
#include "tessel_feed_index.h"
#include "tessel_http_request.h"
#include "tessel_request_framework.h"
#include "tessel_stream_channel.h"

namespace tessel {

// The stream of a feed, with the numbering of its subscriptions.
class JHttpFeedRequest : public JStreamChannel {
 public:
  // path: the feed's URL path; query: the session cookie, written after
  // "?"; errorLine: the line the log names for a socket error.
  JHttpFeedRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, const char* path,
                   std::string query, u32 errorLine)
      : JStreamChannel(manager, parser, server, path, std::move(query), kSourceFile, errorLine) {}

  // The source name a socket error's log line gives.
  static constexpr const char* kSourceFile = "tessel_http_feed_request";

 protected:
  i32 nextId_ GUARDED_BY(sendLock_) = 0;
};

// The subscription table and fan-out of a feed whose listeners are of type
// Listener (TesselQuotesListener, TesselOrdersListener, ...).
template <typename Listener>
class JFeedChannel : public JHttpFeedRequest {
 public:
  // One subscription. Never changed once in the table: a change of its
  // listeners puts a new one in its place, so a fan-out that took it keeps
  // a consistent copy.
  struct JFeedContent {
    std::string exchange;
    std::string security;
    std::vector<Listener*> listeners;  // each at most once, in the order added (null allowed)
  };
  using Content = std::shared_ptr<const JFeedContent>;

  using JHttpFeedRequest::JHttpFeedRequest;

  // Adds the listener to the (exchange, security) subscription. A new pair
  // gets the next id and its "ADD" line, stored through outId when given;
  // a known pair only gains the listener (nothing written). False for keys
  // with CR, LF or NUL, on a feed that has failed, or when the line could
  // not be written.
  bool Subscribe(const std::string& exchange, const std::string& security, Listener* listener, i32* outId) {
    if (!IsCommandKeySafe(exchange) || !IsCommandKeySafe(security)) return false;
    SendStatus status = SendStatus::kSent;
    i32 code = 0;
    std::string text;
    try {
      sys::JMutexLock send(sendLock_);
      i32 id;
      std::string line;
      {
        platform::MutexLock table(usersLock_);
        if (failed_.load()) return false;
        auto known = byKey_.find(KeyView{exchange, security});
        if (known != byKey_.end()) {
          Content& slot = byId_.at(known->second);
          if (std::find(slot->listeners.begin(), slot->listeners.end(), listener) == slot->listeners.end()) {
            auto next = std::make_shared<JFeedContent>(*slot);
            next->listeners.push_back(listener);
            slot = std::move(next);
            Changed(known->second, slot);
          }
          return true;
        }
        id = nextId_ + 1;
        line = "ADD " + std::to_string(id) + " " + exchange + " " + security + "\n";
        auto content = std::make_shared<JFeedContent>(JFeedContent{exchange, security, {listener}});
        auto placed = byId_.emplace(id, content).first;
        try {
          byKey_.emplace(Key{exchange, security}, id);
        } catch (...) {
          byId_.erase(placed);
          throw;
        }
        Changed(id, std::move(content));
        nextId_ = id;
      }
      try {
        status = WriteCommandLocked(line, &code, &text);
      } catch (...) {
        // No subscription stays without its ADD (its id is not used again).
        platform::MutexLock table(usersLock_);
        auto key = byKey_.find(KeyView{exchange, security});
        if (key != byKey_.end()) byKey_.erase(key);
        byId_.erase(id);
        Changed(id, nullptr);
        throw;
      }
      if (outId) *outId = id;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return FinishSend(status, code, text);
  }

  // Removes the listener (every listener when null) from the subscription.
  // When none is left the subscription goes and its "REMOVE" line is
  // written; the result is then the write's. False, with nothing written,
  // for an unknown pair or while listeners remain.
  bool Unsubscribe(const std::string& exchange, const std::string& security, Listener* listener) {
    SendStatus status;
    i32 code = 0;
    std::string text;
    try {
      sys::JMutexLock send(sendLock_);
      i32 id;
      {
        platform::MutexLock table(usersLock_);
        auto known = byKey_.find(KeyView{exchange, security});
        if (known == byKey_.end()) return false;
        id = known->second;
        auto entry = byId_.find(id);
        const auto& listeners = entry->second->listeners;
        if (listener) {
          auto it = std::find(listeners.begin(), listeners.end(), listener);
          if (it == listeners.end()) return false;
          if (listeners.size() > 1) {
            auto next = std::make_shared<JFeedContent>(*entry->second);
            next->listeners.erase(next->listeners.begin() + (it - listeners.begin()));
            entry->second = std::move(next);
            Changed(id, entry->second);
            return false;
          }
        }
        byKey_.erase(known);
        byId_.erase(entry);
        Changed(id, nullptr);
      }
      status = WriteCommandLocked("REMOVE " + std::to_string(id) + " " + exchange + " " + security + "\n", &code,
                                  &text);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return FinishSend(status, code, text);
  }

  size_t subscriptionCount() {
    platform::MutexLock table(usersLock_);
    return byId_.size();
  }

 protected:
  // Calls call(listener, subscription) for each listener of the
  // subscription, in the order they were added. A record for an id not in
  // the table (unknown, or cancelled meanwhile) reaches nobody. Only on the
  // thread that parses the feed.
  template <typename Call>
  void Deliver(i32 id, Call&& call) {
    if (ParsingStopped()) return;
    const auto* entry = Lookup(id);
    if (!entry) return;
    const JFeedContent& content = *entry->content;
    if (entry->only) return call(entry->only, content);
    for (Listener* l : content.listeners)
      if (l) call(l, content);
  }

  // The same for a list the listeners receive by reference: each but the
  // last gets a copy in scratch (reused, so it stops allocating), since a
  // listener may reorder or take the content of what it is given.
  template <typename Row, typename Call>
  void DeliverRows(i32 id, std::vector<Row>& rows, std::vector<Row>& scratch, Call&& call) {
    if (ParsingStopped()) return;
    const auto* entry = Lookup(id);
    if (!entry) return;
    const JFeedContent& content = *entry->content;
    if (entry->only) return call(entry->only, content, rows);
    const auto& listeners = content.listeners;
    size_t last = listeners.size();
    while (last > 0 && !listeners[last - 1]) --last;
    for (size_t i = 0; i < last; ++i) {
      Listener* l = listeners[i];
      if (!l) continue;
      if (i + 1 == last) {
        call(l, content, rows);
      } else {
        scratch.assign(rows.begin(), rows.end());
        call(l, content, scratch);
      }
    }
  }

  void ReportToListeners(const std::string& text, i32 code) override {
    std::vector<Listener*> targets;
    {
      platform::MutexLock table(usersLock_);
      std::unordered_set<Listener*> seen;
      for (const auto& [id, content] : byId_)
        for (Listener* l : content->listeners)
          if (l && seen.insert(l).second) targets.push_back(l);
    }
    for (Listener* l : targets) l->OnError(text, code);
  }

 private:
  using Key = std::pair<std::string, std::string>;
  using KeyView = std::pair<std::string_view, std::string_view>;
  struct KeyLess {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {k.first, k.second}; }
    static KeyView View(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };

  // Notes a change of an id's entry (null: it went) for the index, then
  // moves the version.
  void Changed(i32 id, Content content) noexcept REQUIRES(usersLock_) {
    changes_.Note(id, std::move(content), byId_.size());
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // The subscription of a record's id, from the parsing thread's index.
  const typename JFeedIndex<JFeedContent, Listener>::Entry* Lookup(i32 id) {
    index_.Sync(version_.load(std::memory_order_acquire),
                [this](std::vector<typename JFeedChanges<JFeedContent>::Change>& out, u32* version, bool whole) {
                  platform::MutexLock table(usersLock_);
                  *version = version_.load(std::memory_order_relaxed);
                  if (!changes_.Take(out) && !whole) return false;
                  out.clear();
                  out.reserve(byId_.size());
                  for (const auto& [id, content] : byId_) out.emplace_back(id, content);
                  return true;
                });
    return index_.Find(id);
  }

  // The table itself is under usersLock_; the subscriptions it points to
  // are immutable snapshots, read without the lock once the index holds
  // them.
  std::map<i32, Content> byId_ GUARDED_BY(usersLock_);
  std::map<Key, i32, KeyLess> byKey_ GUARDED_BY(usersLock_);
  // What changed since the parsing thread last looked, and a count of the
  // changes (written under usersLock_, read without it).
  JFeedChanges<JFeedContent> changes_ GUARDED_BY(usersLock_);
  std::atomic<u32> version_{0};
  // The parsing thread's own (one worker at a time: the run lock).
  JFeedIndex<JFeedContent, Listener> index_;
};

class JAllTradesFeed : public JFeedChannel<TesselTradesListener> {
 public:
  static constexpr const char* kPath = "/kv2/trades-zbin";
  static constexpr u32 kSocketErrorLine = 156;  // the line a socket error's log names
  JAllTradesFeed(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, std::string cookie)
      : JFeedChannel(manager, parser, server, kPath, std::move(cookie), kSocketErrorLine) {}
  // One trade list (in the order the listeners receive it).
  void OnAllTradesFeed(i32 id, std::vector<JTick>& ticks, std::vector<JTick>& scratch) {
    DeliverRows(id, ticks, scratch, [](TesselTradesListener* l, const JFeedContent& c, std::vector<JTick>& t) {
      l->OnTrades(c.exchange, c.security, t);
    });
  }
};

class JOrdersFeed : public JFeedChannel<TesselOrdersListener> {
 public:
  static constexpr const char* kPath = "/kv2/orders-zbin";
  static constexpr u32 kSocketErrorLine = 199;  // the line a socket error's log names
  JOrdersFeed(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, std::string cookie)
      : JFeedChannel(manager, parser, server, kPath, std::move(cookie), kSocketErrorLine) {}
  // One whole order book.
  void OnOrdersFeed(i32 id, std::vector<JBidAskRow>& rows, std::vector<JBidAskRow>& scratch) {
    DeliverRows(id, rows, scratch, [](TesselOrdersListener* l, const JFeedContent& c, std::vector<JBidAskRow>& r) {
      l->OnBidAsks(c.exchange, c.security, r);
    });
  }
};

class JQuotesFeed : public JFeedChannel<TesselQuotesListener> {
 public:
  static constexpr const char* kPath = "/kv2/quotes-zbin";
  static constexpr u32 kSocketErrorLine = 181;  // the line a socket error's log names
  JQuotesFeed(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, std::string cookie)
      : JFeedChannel(manager, parser, server, kPath, std::move(cookie), kSocketErrorLine) {}
  void OnQuotesFeed(i32 id, const JQuote& quote) {
    Deliver(id, [&quote](TesselQuotesListener* l, const JFeedContent& c) { l->OnQuote(c.exchange, c.security, quote); });
  }
};

// Subscriptions are keyed by the channel and "".
class JMessagesFeed : public JFeedChannel<TesselMessagesListener> {
 public:
  static constexpr const char* kPath = "/kv2/messages-zbin";
  static constexpr u32 kSocketErrorLine = 217;  // the line a socket error's log names
  JMessagesFeed(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, std::string cookie)
      : JFeedChannel(manager, parser, server, kPath, std::move(cookie), kSocketErrorLine) {}
  void OnMessagesFeed(i32 id, const JMessage& message) {
    Deliver(id, [&message](TesselMessagesListener* l, const JFeedContent& c) { l->OnMessage(c.exchange, message); });
  }
};

// Makes a feed with its parser, the parser knowing its feed.
template <typename Feed, typename Parser>
class JFeedFactory : public JHttpRequestFactory {
 public:
  JFeedFactory(std::string cookie, const sockaddr_in& server) : cookie_(std::move(cookie)), server_(server) {}
  Feed* Create(JConnectionManager* manager) override {
    auto* parser = new (std::nothrow) Parser();
    auto* feed = NewRequest<Feed>(manager, parser, server_, cookie_);
    if (feed) parser->SetFeed(feed);
    return feed;
  }

 private:
  std::string cookie_;
  sockaddr_in server_;
};

}  // namespace tessel
