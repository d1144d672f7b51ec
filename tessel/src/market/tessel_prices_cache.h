// The price cache: every GetBars of a session is answered from pages of
// base bars (one minute, thirty minutes, one day), each page one calendar
// period (a day, a month, a year) of one exchange and security. Missing
// pages are fetched with the bars request (tessel_history_bars.h); the
// request walks the pages from its start time forwards (count > 0) or
// backwards (count < 0), merges base bars into bars of the asked interval
// and hands the list to the caller's listener. While the session is logged
// on the cache also listens to the all-trades feed of every security it
// was asked about and keeps its pages' last bars current. Seven empty
// pages in a row end a walk with one count request straight to the server.
//
// Keys. A page list is keyed by (exchange, security, base interval) as
// separate fields; pages of a key are ordered by their first instant, and
// a page holds the bars stamped from <= time < to, sorted, each time once.
//
// Answers. Page and count requests carry an id as their cookie, never an
// address: the answer looks its target up by id and is dropped when the
// target is gone (Clear, eviction, an abandoned session). A page whose
// request fails (an error, a close before the list's end, or a send that
// is not accepted) reports the error to every request waiting on it and
// goes back to "never asked", so the next request asks again; a failed
// count request reports to its own request. Every request is answered
// once: its bars, or an error.
//
// Locks. One lock (lock_) guards requests, pages and ids. It is never held
// while a listener is called, a request is sent or a feed is touched:
// Process only decides, under the lock, and collects what is to be done
// (sends, deliveries, subscriptions to drop); Perform does it afterwards.
// A request leaves the list before its listener hears, so a listener may
// call GetBars again (on the same thread) and each answer still goes out
// once. subscribeLock_ orders the all-trades subscription against the
// pages it serves: GetBars subscribes and adds its request under it, and
// a subscription is dropped under it only when its security has no pages
// left. Order: subscribeLock_, then lock_; the feed's own locks are taken
// under subscribeLock_ only.
//
// Growth. The cache keeps at most maxPages pages (default
// kDefaultMaxPages); past that the least recently used pages without an
// outstanding request go, and a security left without pages loses the
// cache's all-trades subscription. A page reserves room for its period's
// bars when its first bars arrive, not before.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "tessel/feed_records.h"
#include "tessel/history_records.h"
#include "tessel/listeners.h"

namespace tessel {

class JInstance;

// t moved by s seconds (negative: backwards), in the proleptic Gregorian
// calendar; a t that is no valid date-time from the year 1601 on, or a
// result past the year 9999, gives t unchanged.
JDateTime AddSeconds(JDateTime t, i64 seconds);
// The end of the bar of the interval that holds t: for intraday intervals
// the first instant of the next bar, for daily ones the last second of
// the period (the week's Friday; Saturday and Sunday belong to the Friday
// before). Intervals past the table are one-minute bars.
JDateTime GetBarEnd(JDateTime t, u32 interval);
// True for the daily intervals (Day to Year).
inline bool IsDailyInterval(u32 interval) { return interval >= kBarDay && interval <= kBarYear; }
// A valid date-time: decimal digits, a real calendar date from 1601 on,
// a time of day up to 23:59:59.
bool IsValidDateTime(JDateTime t);

class JPricesCache final : public TesselTradesListener {
 public:
  // About 40 MB of day pages at most: hundreds of securities of a desktop
  // client's charts.
  static constexpr size_t kDefaultMaxPages = 512;
  // Empty pages in a row that end a walk with a count request.
  static constexpr i32 kEmptyRunLimit = 7;

  explicit JPricesCache(JInstance& instance);
  ~JPricesCache();
  JPricesCache(const JPricesCache&) = delete;
  JPricesCache& operator=(const JPricesCache&) = delete;

  // Starts a request and walks it as far as the cache allows; the answer
  // may reach the listener before this returns (on this thread). loggedOn
  // false: nothing is asked of the server, the walk ends at the first page
  // never loaded. Always true.
  bool GetBars(const std::string& exchange, const std::string& security, u32 interval, JDateTime from, JDateTime to,
               i32 count, u64 cookie, TesselHistoryBarsListener* listener, bool loggedOn)
      EXCLUDES(lock_, subscribeLock_);
  // Drops every request (unheard) and every page: a new session starts.
  void Clear() EXCLUDES(lock_);
  // The session has ended: requests waiting on the server get the transmit
  // error, and pages asked for go back to "never asked".
  void Abandon() EXCLUDES(lock_);

  void SetMaxPages(size_t pages) EXCLUDES(lock_);
  size_t PageCount() EXCLUDES(lock_);
  size_t RequestCount() EXCLUDES(lock_);

  // The all-trades feed: the pages of the trades' security follow them.
  void OnTrades(const std::string& exchange, const std::string& security, std::vector<JTick>& ticks) override
      EXCLUDES(lock_);
  void OnError(const std::string&, i32) override {}

 private:
  struct PriceKey {
    std::string exchange;
    std::string security;
    u32 interval = 0;
    bool operator<(const PriceKey& o) const {
      if (int c = exchange.compare(o.exchange)) return c < 0;
      if (int c = security.compare(o.security)) return c < 0;
      return interval < o.interval;
    }
  };
  enum class PageState { kNew, kRequested, kLoaded };
  struct CachePage {
    JDateTime from = 0;
    JDateTime to = 0;
    u32 capacity = 0;
    PageState state = PageState::kNew;
    u64 requestId = 0;  // while requested
    u64 lastUse = 0;
    std::vector<JBar> bars;
  };
  using PageList = std::map<JDateTime, CachePage>;  // by from
  struct PagePlan {
    u32 base = 0;
    JDateTime from = 0;
    JDateTime to = 0;
    u32 capacity = 0;
  };
  struct PriceRequest {
    u64 id = 0;
    PriceKey key;  // the asked interval
    JDateTime current = 0;
    JDateTime end = 0;  // 0: none
    i32 count = 0;
    bool sentDirectly = false;
    bool inFlight = false;
    bool cacheOnly = false;
    i32 emptyRun = 0;
    u64 waitingPage = 0;  // the id of the page request it waits for
    TesselHistoryBarsListener* listener = nullptr;
    u64 cookie = 0;
    std::vector<JBar> result;
  };
  struct Send {
    bool page = true;
    u64 id = 0;
    PriceKey key;
    JDateTime from = 0;
    JDateTime to = 0;
    i32 count = 0;
  };
  struct Delivery {
    TesselHistoryBarsListener* listener = nullptr;
    std::string exchange;
    std::string security;
    u32 interval = 0;
    u64 cookie = 0;
    std::vector<JBar> bars;
    bool error = false;
    std::string text;
    i32 code = 0;
  };
  struct Actions {
    std::vector<Send> sends;
    std::vector<Delivery> deliveries;
    std::vector<std::pair<std::string, std::string>> cancels;
    bool empty() const { return sends.empty() && deliveries.empty() && cancels.empty(); }
  };
  // The listeners of page and count requests; their cookie is the id.
  class PageReceiver : public TesselHistoryBarsListener {
   public:
    explicit PageReceiver(JPricesCache* cache) : cache_(cache) {}
    void OnBars(const std::string&, const std::string&, u32, u64 cookie, std::vector<JBar>& bars) override;
    void OnError(u64 cookie, const std::string& text, i32 code) override;

   private:
    JPricesCache* cache_;
  };
  class DirectReceiver : public TesselHistoryBarsListener {
   public:
    explicit DirectReceiver(JPricesCache* cache) : cache_(cache) {}
    void OnBars(const std::string&, const std::string&, u32, u64 cookie, std::vector<JBar>& bars) override;
    void OnError(u64 cookie, const std::string& text, i32 code) override;

   private:
    JPricesCache* cache_;
  };

  static bool GetPagePlan(u32 interval, JDateTime current, PagePlan* plan);

  void OnPageBars(u64 id, const std::vector<JBar>& bars) EXCLUDES(lock_);
  void OnPageError(u64 id, const std::string& text, i32 code) EXCLUDES(lock_);
  void OnDirectBars(u64 id, const std::vector<JBar>& bars) EXCLUDES(lock_);
  void OnDirectError(u64 id, const std::string& text, i32 code) EXCLUDES(lock_);

  // The request walk over every request; completed ones leave the list.
  void Process(Actions& actions) REQUIRES(lock_);
  // One request's walk: true when it is complete.
  bool Walk(PriceRequest& r, Actions& actions) REQUIRES(lock_);
  void AggregateForward(const CachePage& page, PriceRequest& r) REQUIRES(lock_);
  void AggregateBackward(const CachePage& page, PriceRequest& r) REQUIRES(lock_);
  CachePage& FindOrCreatePage(PageList& list, const PagePlan& plan) REQUIRES(lock_);
  CachePage* FindPage(const PriceKey& key, JDateTime from) REQUIRES(lock_);
  void Touch(CachePage& page) REQUIRES(lock_) { page.lastUse = ++useClock_; }
  void UpdateLastBar(CachePage& page, const JTick& trade, JDateTime e) REQUIRES(lock_);
  static void MergeServerBars(CachePage& page, const std::vector<JBar>& bars);
  void PageFailed(u64 id, const std::string& text, i32 code, Actions& actions) REQUIRES(lock_);
  void DirectFailed(u64 id, const std::string& text, i32 code, Actions& actions) REQUIRES(lock_);
  void Complete(std::list<std::unique_ptr<PriceRequest>>::iterator it, Actions& actions) REQUIRES(lock_);
  void Fail(std::list<std::unique_ptr<PriceRequest>>::iterator it, const std::string& text, i32 code, Actions& actions)
      REQUIRES(lock_);
  void EvictIfDue(Actions& actions) REQUIRES(lock_);

  // Does what Process decided, outside the lock, until nothing is left.
  void Perform(Actions actions) EXCLUDES(lock_);
  bool SendRequest(const Send& send);
  static void Deliver(Delivery& delivery);
  void DropSubscription(const std::string& exchange, const std::string& security) EXCLUDES(lock_, subscribeLock_);

  JInstance& instance_;
  PageReceiver pageReceiver_{this};
  DirectReceiver directReceiver_{this};

  platform::Mutex subscribeLock_;
  platform::Mutex lock_;
  std::list<std::unique_ptr<PriceRequest>> requests_ GUARDED_BY(lock_);
  std::map<PriceKey, PageList> pages_ GUARDED_BY(lock_);
  // Page requests outstanding: id to the page's key and first instant.
  std::map<u64, std::pair<PriceKey, JDateTime>> pendingPages_ GUARDED_BY(lock_);
  size_t pageCount_ GUARDED_BY(lock_) = 0;
  size_t maxPages_ GUARDED_BY(lock_) = kDefaultMaxPages;
  u64 nextId_ GUARDED_BY(lock_) = 0;
  u64 useClock_ GUARDED_BY(lock_) = 0;
};

}  // namespace tessel
