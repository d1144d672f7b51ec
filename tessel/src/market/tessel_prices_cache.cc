// History bars served through the price cache.
#include "tessel_prices_cache.h"

#include <algorithm>
#include <climits>
#include <new>

#include "log.h"
#include "tessel/errors.h"
#include "tessel_connection_manager.h"
#include "tessel_history_bars.h"
#include "tessel_instance.h"

namespace tessel {
namespace {

// The text handed to listeners, with TesselError_TransmitError, when Abandon cuts requests off or
// when Perform cannot send a page or count request.
constexpr const char* kTransmitError = "Request transmit error, network problem";

// The broken-down fields of a JDateTime. Unpack fills them from the packed decimal digits and Pack
// writes them back. Between those steps a field may hold a value outside its usual range, such as
// a day past the end of its month in ShiftDays.
struct Civil {
  i32 year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The decimal digits of the packed fields; false when a nibble is no digit.
bool Unpack(JDateTime t, Civil* c) {
  // Every nibble from bit 8 to bit 63 must be a decimal digit, otherwise the whole value is
  // rejected. The low byte is never read.
  for (int shift = 8; shift < 64; shift += 4)
    if (((t >> shift) & 0xF) > 9) return false;
  // Reads `digits` nibbles starting at bit `shift`, highest nibble first. For example, field(48,
  // 4) takes the nibbles at bits 60, 56, 52 and 48 as the thousands, hundreds, tens and units of
  // the year.
  auto field = [t](int shift, int digits) {
    i32 v = 0;
    for (int i = digits - 1; i >= 0; --i) v = v * 10 + static_cast<i32>((t >> (shift + 4 * i)) & 0xF);
    return v;
  };
  *c = {field(48, 4), field(40, 2), field(32, 2), field(24, 2), field(16, 2), field(8, 2)};
  // Only the digits are checked here; a value such as month 13 still unpacks, and Valid is what
  // rejects it.
  return true;
}

// The inverse of Unpack: each field is written as decimal digits and the low byte is left zero.
// Digits beyond a field's width are dropped, so a year of 12345 is packed as 2345.
JDateTime Pack(const Civil& c) {
  auto bcd = [](i32 v, int digits) {
    u64 out = 0;
    // The units digit goes into the lowest nibble of the field. For example, month 7 with two
    // digits gives 0x07.
    for (int i = 0; i < digits; ++i, v /= 10) out |= static_cast<u64>(v % 10) << (4 * i);
    return out;
  };
  return bcd(c.year, 4) << 48 | bcd(c.month, 2) << 40 | bcd(c.day, 2) << 32 | bcd(c.hour, 2) << 24 |
         bcd(c.minute, 2) << 16 | bcd(c.second, 2) << 8;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(i32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12 because it indexes kDays. In Valid the month range is tested first, and the
// && short-circuit keeps a bad month away from this index.
i32 DaysInMonth(i32 y, i32 m) {
  static constexpr i32 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fields cannot be negative here because Unpack only yields digits. Four BCD digits already cap
// the year at 9999, so only the lower bound of 1601 is tested.
bool Valid(const Civil& c) {
  return c.year >= 1601 && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysInMonth(c.year, c.month) &&
         c.hour <= 23 && c.minute <= 59 && c.second <= 59;
}

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run
// past its month (normalised as the days after the month's first).
i64 DaysFromCivil(i64 y, i64 m, i64 d) {
  // Counts each year from March, which puts the leap day last in the year. January and February
  // therefore belong to the previous year.
  y -= m <= 2;
  // Splits the day count into whole 400-year cycles. The subtraction makes the division round down
  // for negative years.
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  // Day of the year counted from March 1. (153*mp+2)/5 gives the days in the months before month
  // mp: March gives 0, April gives 31, May gives 61.
  const i64 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day zero to 1970-01-01. Traced for 1970-01-01: y=1969, era=4, doe=135080,
  // and 4*146097+135080-719468 gives 0.
  return era * 146097 + doe - 719468;
}

// Shifts back to a March-based count, then reverses DaysFromCivil step by step. Only year, month
// and day are written.
void CivilFromDays(i64 z, Civil* c) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  // Year within the 400-year cycle. The three correction terms remove the leap days so that the
  // division by 365 comes out exact.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  c->day = static_cast<i32>(doy - (153 * mp + 2) / 5 + 1);
  c->month = static_cast<i32>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the previous March-based year, so they move one calendar
  // year forward.
  c->year = static_cast<i32>(yoe + era * 400 + (c->month <= 2));
}

// The date-time `days` days after c's date (which may run past its month),
// at c's time of day.
JDateTime ShiftDays(Civil c, i64 days) {
  const Civil time = c;
  // Converting to a day count and back normalises a day past its month. For example, 2024-02-30
  // comes back as 2024-03-01, and March 1 shifted by -1 gives February 29 in a leap year.
  CivilFromDays(DaysFromCivil(c.year, c.month, c.day) + days, &c);
  c.hour = time.hour;
  c.minute = time.minute;
  c.second = time.second;
  return Pack(c);
}

i32 Year(JDateTime t) {
  Civil c;
  return Unpack(t, &c) ? c.year : 0;
}

}  // namespace

// True only for all-decimal digits forming a real calendar date and time from 1601 onward.
bool IsValidDateTime(JDateTime t) {
  Civil c;
  return Unpack(t, &c) && Valid(c);
}

JDateTime AddSeconds(JDateTime t, i64 seconds) {
  Civil c;
  if (!Unpack(t, &c) || !Valid(c)) return t;
  // Seconds since 1970-01-01 00:00:00. The value is negative for earlier dates.
  i64 total = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // Keeps the sum within half of the i64 range, so the addition below cannot overflow.
  if (seconds > 0 ? total > INT64_MAX / 2 - seconds : total < INT64_MIN / 2 - seconds) return t;
  total += seconds;
  // Floor division. A total of -1 gives day -1 with 86399 seconds left over, which is 1969-12-31
  // 23:59:59.
  i64 days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  const i64 rest = total - days * 86400;
  Civil out;
  // Bounds the day count before converting it; the year check below then enforces 1601..9999.
  if (days > 3000000 || days < -3000000) return t;
  CivilFromDays(days, &out);
  if (out.year < 1601 || out.year > 9999) return t;
  out.hour = static_cast<i32>(rest / 3600);
  out.minute = static_cast<i32>(rest / 60 % 60);
  out.second = static_cast<i32>(rest % 60);
  return Pack(out);
}

// Stamps a time with the end of the bar of `interval` that holds it. An intraday bar ends where
// the next one starts: 10:07:30 on kBar5Min floors to 10:05:00, plus 300 seconds gives 10:10:00. A
// time exactly on a boundary falls into the bar after it, which is why callers step back one
// second first. Day and longer bars end at 23:59:59 of their last day.
JDateTime GetBarEnd(JDateTime t, u32 interval) {
  Civil c;
  if (!Unpack(t, &c)) return t;
  // The fields are never negative here, so v % step is the distance down to the bar start. For
  // example, minute 47 floored to a 15-minute step is 45.
  auto floorTo = [](i32 v, i32 step) { return v - v % step; };
  i64 add = 60;
  c.second = 0;
  switch (interval) {
    case kBar5Min:
      c.minute = floorTo(c.minute, 5);
      add = 300;
      break;
    case kBar10Min:
      c.minute = floorTo(c.minute, 10);
      add = 600;
      break;
    case kBar15Min:
      c.minute = floorTo(c.minute, 15);
      add = 900;
      break;
    case kBar30Min:
      c.minute = floorTo(c.minute, 30);
      add = 1800;
      break;
    case kBar60Min:
      c.minute = 0;
      add = 3600;
      break;
    case kBar2Hour:
      c.hour = floorTo(c.hour, 2);
      c.minute = 0;
      add = 7200;
      break;
    case kBar4Hour:
      c.hour = floorTo(c.hour, 4);
      c.minute = 0;
      add = 14400;
      break;
    case kBarDay:
      // A day bar ends at the last second of its own day.
      c.hour = 23, c.minute = 59, c.second = 59;
      return Pack(c);
    case kBarWeek: {
      c.hour = 23, c.minute = 59, c.second = 59;
      // A month outside 1..12 would break the weekday arithmetic, so the date is returned as it
      // stands, at 23:59:59.
      if (c.month < 1 || c.month > 12) return Pack(c);
      // 1970-01-01 was a Thursday (4).
      const i64 days = DaysFromCivil(c.year, c.month, c.day);
      // 0 is Sunday. The double modulo keeps the weekday within 0..6 for dates before 1970.
      const i64 weekday = ((days + 4) % 7 + 7) % 7;
      // A week bar ends on Friday (weekday 5). Wednesday moves +2, Saturday moves -1 and Sunday
      // moves -2, so a weekend belongs to the week that has just ended.
      return ShiftDays(c, weekday == 0 ? -2 : 5 - weekday);
    }
    case kBarMonth:
    case kBarQuarter: {
      c.hour = 23, c.minute = 59, c.second = 59;
      if (c.month < 1 || c.month > 12) return Pack(c);
      // The first day after the period, then one day back.
      i32 next = interval == kBarMonth ? c.month + 1 : (c.month - 1) / 3 * 3 + 4;
      // December rolls to January of the next year, and the step back then lands on December 31.
      if (next > 12) {
        next -= 12;
        ++c.year;
      }
      c.month = next;
      c.day = 1;
      return ShiftDays(c, -1);
    }
    case kBarYear:
      c.month = 12, c.day = 31, c.hour = 23, c.minute = 59, c.second = 59;
      return Pack(c);
    // Seconds are already zeroed, so the bar ends at the next whole minute: 10:07:30 becomes
    // 10:08:00.
    default:  // Tick, 1Min and every interval past the table
      break;
  }
  // AddSeconds rolls over the day, month and year. For example, 23:55:00 on kBar5Min gives
  // 00:00:00 of the next day. For an invalid date the floored value comes back unchanged.
  return AddSeconds(Pack(c), add);
}

// --- the receivers -----------------------------------------------------------

void JPricesCache::PageReceiver::OnBars(const std::string&, const std::string&, u32, u64 cookie,
                                        std::vector<JBar>& bars) {
  // The cookie is the page request id that SendRequest put in the request; OnPageBars uses it to
  // look up pendingPages_.
  cache_->OnPageBars(cookie, bars);
}
void JPricesCache::PageReceiver::OnError(u64 cookie, const std::string& text, i32 code) {
  cache_->OnPageError(cookie, text, code);
}
void JPricesCache::DirectReceiver::OnBars(const std::string&, const std::string&, u32, u64 cookie,
                                          std::vector<JBar>& bars) {
  // Here the cookie is the PriceRequest id of a count request; OnDirectBars matches it against
  // requests_.
  cache_->OnDirectBars(cookie, bars);
}
void JPricesCache::DirectReceiver::OnError(u64 cookie, const std::string& text, i32 code) {
  cache_->OnDirectError(cookie, text, code);
}

// --- the cache -----------------------------------------------------------------

JPricesCache::JPricesCache(JInstance& instance) : instance_(instance) {}

JPricesCache::~JPricesCache() = default;

// Picks the base interval and the cached page that hold `current`. Asks from kBar30Min through
// kBar4Hour use 30-minute pages of one calendar month (capacity 1488 = 31×48). Daily-type asks use
// day pages of one calendar year (366). Everything else uses 1-minute pages of one day (1440). For
// example, 2024-03-15 10:07 on kBar1Min gives a page from 2024-03-15 00:00 to 2024-03-16 00:00.
// Year 9999 is refused because the page end could then need a fifth year digit.
bool JPricesCache::GetPagePlan(u32 interval, JDateTime current, PagePlan* plan) {
  Civil c;
  if (!Unpack(current, &c) || !Valid(c) || c.year >= 9999) return false;
  Civil from{c.year, c.month, 1, 0, 0, 0};
  // Relies on the numeric order of the interval constants. Every value from kBar30Min through
  // kBar4Hour shares the monthly 30-minute pages.
  if (interval >= kBar30Min && interval <= kBar4Hour) {
    Civil to = c.month == 12 ? Civil{c.year + 1, 1, 1, 0, 0, 0} : Civil{c.year, c.month + 1, 1, 0, 0, 0};
    *plan = {kBar30Min, Pack(from), Pack(to), 1488};
  } else if (IsDailyInterval(interval)) {
    from.month = 1;
    *plan = {kBarDay, Pack(from), Pack(Civil{c.year + 1, 1, 1, 0, 0, 0}), 366};
  } else {
    from.day = c.day;
    const JDateTime start = Pack(from);
    *plan = {kBar1Min, start, AddSeconds(start, 86400), 1440};
  }
  // False when the end did not move past the start, for example when AddSeconds could not step
  // forward and returned the start unchanged.
  return plan->to > plan->from;
}

// A positive count walks forward from `from` and a negative count walks backward. The request is
// queued, walked at once, and may be answered before this returns, once the locks are released.
// Returns true even when memory runs out; in that case the failure is only logged and the listener
// is never called.
bool JPricesCache::GetBars(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
                           JDateTime to, i32 count, u64 cookie, TesselHistoryBarsListener* listener, bool loggedOn) {
  Actions actions;
  try {
    auto r = std::make_unique<PriceRequest>();
    r->key = {exchange, security, interval};
    r->listener = listener;
    r->cookie = cookie;
    // When not logged on, only pages already in the cache are used, and the walk ends at the first
    // page still to be fetched.
    r->cacheOnly = !loggedOn;
    if (IsDailyInterval(interval)) {
      // Daily bars start from the day itself.
      Civil c;
      // The time of day is zeroed so that the day's own bar is chosen.
      if (Unpack(from, &c)) c.hour = c.minute = c.second = 0;
      r->current = GetBarEnd(Pack(c), interval);
      if (to != 0 && Unpack(to, &c)) {
        c.hour = c.minute = c.second = 0;
        r->end = GetBarEnd(Pack(c), interval);
      }
    } else {
      // The second before `from` makes a start on a boundary pick the bar that ends there. For
      // example, a 5-minute ask from 10:05:00 looks at 10:04:59 and gets the bar stamped 10:05:00,
      // not the one stamped 10:10:00.
      r->current = GetBarEnd(AddSeconds(from, -1), interval);
      if (to != 0) r->end = GetBarEnd(AddSeconds(to, -1), interval);
    }
    // No count and no end asks for nothing; with an end it means "up to the
    // end". A start that is no date gets nothing either.
    r->count = count == 0 && r->end != 0 ? INT_MAX : count;
    // A zero count makes Walk return at once, so the listener receives an empty result.
    if (!IsValidDateTime(r->current)) r->count = 0;

    // Lock order is subscribeLock_ then lock_, the same as in DropSubscription. This stops a
    // cancel from slipping between its page check and this listen.
    platform::MutexLock subscribe(subscribeLock_);
    if (loggedOn) instance_.ListenAllTrades(exchange, security, this);
    platform::MutexLock lock(lock_);
    r->id = ++nextId_;
    requests_.push_back(std::move(r));
    // Sends, deliveries and cancels are only collected here. Both locks are released at the end of
    // the try block, before Perform runs them.
    Process(actions);
  } catch (const std::bad_alloc&) {
    LogError("Price cache: out of memory for a bars request");
  }
  Perform(std::move(actions));
  return true;
}

// Drops every request and page without calling any listener. Server answers that arrive later find
// no pending entry and are ignored. maxPages_ is kept.
void JPricesCache::Clear() {
  platform::MutexLock lock(lock_);
  requests_.clear();
  pages_.clear();
  pendingPages_.clear();
  pageCount_ = 0;
}

// Pages still waiting on the server go back to kNew, so the next walk that reaches them asks
// again. Every queued request fails with the transmit error. Answers that arrive later find no
// pending page or request and are dropped.
void JPricesCache::Abandon() {
  Actions actions;
  {
    platform::MutexLock lock(lock_);
    for (auto& [id, where] : pendingPages_) {
      CachePage* page = FindPage(where.first, where.second);
      if (page) page->state = PageState::kNew;
    }
    pendingPages_.clear();
    for (auto it = requests_.begin(); it != requests_.end();) {
      // The next element is taken before Fail erases the current one, because erasing from a
      // std::list invalidates only the erased iterator.
      auto next = std::next(it);
      Fail(it, kTransmitError, TesselError_TransmitError, actions);
      it = next;
    }
  }
  Perform(std::move(actions));
}

void JPricesCache::SetMaxPages(size_t pages) {
  Actions actions;
  {
    platform::MutexLock lock(lock_);
    // At least one page is always allowed. Lowering the bound trims the cache at once.
    maxPages_ = std::max<size_t>(pages, 1);
    EvictIfDue(actions);
  }
  Perform(std::move(actions));
}

size_t JPricesCache::PageCount() {
  platform::MutexLock lock(lock_);
  return pageCount_;
}

size_t JPricesCache::RequestCount() {
  platform::MutexLock lock(lock_);
  return requests_.size();
}

// An exact match on the page's start, unlike FindOrCreatePage.
JPricesCache::CachePage* JPricesCache::FindPage(const PriceKey& key, JDateTime from) {
  auto list = pages_.find(key);
  if (list == pages_.end()) return nullptr;
  auto page = list->second.find(from);
  return page == list->second.end() ? nullptr : &page->second;
}

// A page that already spans plan.from is reused even when its bounds differ from the plan.
// Otherwise a page is made at plan.from with the plan's bounds. Pages are only counted here, and
// EvictIfDue does the matching decrements.
JPricesCache::CachePage& JPricesCache::FindOrCreatePage(PageList& list, const PagePlan& plan) {
  // The page holding plan.from: the last one starting at or before it,
  // when it reaches past it.
  auto it = list.upper_bound(plan.from);
  if (it != list.begin()) {
    auto prev = std::prev(it);
    // prev is the last page starting at or before plan.from; it holds plan.from only when that
    // time is before the page's end.
    if (plan.from < prev->second.to) return prev->second;
  }
  CachePage& page = list[plan.from];
  page.from = plan.from;
  page.to = plan.to;
  page.capacity = plan.capacity;
  ++pageCount_;
  return page;
}

// Walks every queued request over the pages and completes those that finish. Eviction runs last,
// after the walks have touched the pages they used.
void JPricesCache::Process(Actions& actions) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if (Walk(**it, actions)) Complete(it, actions);
    it = next;
  }
  EvictIfDue(actions);
}

// Returns true when the request is finished: its count is spent, no page plan can be made, the
// cache-only walk hit an unloaded page, or the count answer has arrived. Returns false while it
// waits for a page or for a count answer. waitingPage is reset on each pass, so PageFailed fails
// only the requests that are waiting on that page right now.
bool JPricesCache::Walk(PriceRequest& r, Actions& actions) {
  r.waitingPage = 0;
  // A request whose count request went out waits for its answer, which
  // completes it.
  if (r.sentDirectly) return !r.inFlight;
  while (r.count != 0) {
    PagePlan plan;
    if (!GetPagePlan(r.key.interval, r.current, &plan)) break;
    PriceKey key{r.key.exchange, r.key.security, plan.base};
    // pages_[key] creates the list for the security and base if it does not exist yet.
    CachePage& page = FindOrCreatePage(pages_[key], plan);
    Touch(page);
    // Only the first walk to reach a new page sends for it. Later walks find it kRequested and
    // wait on the same id, so one fetch serves all of them.
    if (page.state == PageState::kNew) {
      if (r.cacheOnly) break;
      page.state = PageState::kRequested;
      page.requestId = ++nextId_;
      pendingPages_[page.requestId] = {key, page.from};
      // The page is fetched at its base interval between its bounds, with count 0. The true flag
      // routes the answer to pageReceiver_.
      actions.sends.push_back({true, page.requestId, key, page.from, page.to, 0});
    }
    if (page.state == PageState::kRequested) {
      r.waitingPage = page.requestId;
      return false;
    }
    // An empty page still moves the walk on. Only after kEmptyRunLimit empty pages in a row does
    // the walk switch to a count request, and only when logged on.
    if (page.bars.empty()) {
      if (++r.emptyRun >= kEmptyRunLimit && !r.cacheOnly) {
        // The fall-back: the rest in one count request from here.
        r.sentDirectly = r.inFlight = true;
        // Asks at the requested interval from r.current for the remaining count. Later walks then
        // return !r.inFlight.
        actions.sends.push_back({false, r.id, r.key, r.current, 0, r.count});
        return false;
      }
    } else {
      r.emptyRun = 0;
    }
    // Forward: the next plan starts where this page ends.
    if (r.count > 0) {
      AggregateForward(page, r);
      r.current = page.to;
      if (r.end != 0 && page.to >= r.end) r.count = 0;
    } else {
      AggregateBackward(page, r);
      // Backward: the second before the page's start falls on the previous page. For example, a
      // page from 2024-03-15 00:00 leads to 2024-03-14 23:59:59, which is the previous day's page.
      r.current = AddSeconds(page.from, -1);
      if (r.end != 0 && r.current <= r.end) r.count = 0;
      // Ends a backward walk over empty history before 1990. It also ends when AddSeconds could
      // not step back and returned page.from unchanged.
      if (Year(r.current) < 1990 || r.current == page.from) r.count = 0;
    }
  }
  return true;
}

namespace {

// The end of the asked interval's bar that a base bar belongs to: base
// bars are stamped with their end, so an intraday one belongs to the bar
// that holds the second before its stamp.
JDateTime ResultEnd(const JBar& bar, u32 asked) {
  // A 1-minute bar stamped 10:05:00 covers 10:04 to 10:05. Looking at 10:04:59 puts it in the
  // 5-minute bar stamped 10:05:00 rather than the one stamped 10:10:00. Daily asks use the stamp
  // as it is.
  return GetBarEnd(IsDailyInterval(asked) ? bar.time : AddSeconds(bar.time, -1), asked);
}

// Only the range and volume are combined here. The caller sets the open or the close, depending on
// the direction of the walk.
void Widen(JBar& into, const JBar& bar) {
  into.high = std::max(into.high, bar.high);
  into.low = std::min(into.low, bar.low);
  into.volume += bar.volume;
}

}  // namespace

// Folds the page's base bars into bars of the asked interval. Base bars with the same result end
// merge into the last result bar, and each new result bar uses up one unit of count. Once the
// count is spent, bars that still belong to the last result bar keep merging, so that bar ends
// complete.
void JPricesCache::AggregateForward(const CachePage& page, PriceRequest& r) {
  const std::vector<JBar>& bars = page.bars;
  const u32 asked = r.key.interval;
  // From the first base bar of the result bar that holds the start.
  auto it =
      std::partition_point(bars.begin(), bars.end(), [&](const JBar& b) { return ResultEnd(b, asked) < r.current; });
  for (; it != bars.end(); ++it) {
    const JDateTime e = ResultEnd(*it, asked);
    if (!r.result.empty() && r.result.back().time == e) {
      JBar& into = r.result.back();
      into.close = it->close;
      Widen(into, *it);
      continue;
    }
    // A new result bar stamped at or after r.end is not added, and it ends the walk.
    if (r.end != 0 && e >= r.end) {
      r.count = 0;
      return;
    }
    if (r.count == 0) return;  // the last bar is complete
    JBar bar = *it;
    bar.time = e;
    r.result.push_back(bar);
    --r.count;
  }
}

// Builds the result newest first, in descending time order. Each merged bar is older than the one
// before it, so it supplies the open. count is negative and rises toward zero.
void JPricesCache::AggregateBackward(const CachePage& page, PriceRequest& r) {
  const std::vector<JBar>& bars = page.bars;
  const u32 asked = r.key.interval;
  // Back from the last base bar stamped at or before the start.
  auto k = std::upper_bound(bars.begin(), bars.end(), r.current, [](JDateTime t, const JBar& b) { return t < b.time; });
  for (auto it = k; it != bars.begin();) {
    --it;
    const JDateTime e = ResultEnd(*it, asked);
    if (!r.result.empty() && r.result.back().time == e) {
      JBar& into = r.result.back();
      into.open = it->open;
      Widen(into, *it);
      continue;
    }
    // Stops at the first new result bar stamped at or before r.end.
    if (r.end != 0 && e <= r.end) {
      r.count = 0;
      return;
    }
    if (r.count == 0) return;
    JBar bar = *it;
    bar.time = e;
    r.result.push_back(bar);
    ++r.count;
  }
}

// Removes the request and moves its result into a delivery, which Perform hands to the listener
// later, outside the lock. With no listener, the result is dropped.
void JPricesCache::Complete(std::list<std::unique_ptr<PriceRequest>>::iterator it, Actions& actions) {
  std::unique_ptr<PriceRequest> r = std::move(*it);
  requests_.erase(it);
  if (!r->listener) return;
  Delivery d;
  d.listener = r->listener;
  d.exchange = std::move(r->key.exchange);
  d.security = std::move(r->key.security);
  d.interval = r->key.interval;
  d.cookie = r->cookie;
  d.bars = std::move(r->result);
  actions.deliveries.push_back(std::move(d));
}

// The delivery carries only the cookie and the error. Exchange, security and bars are left empty.
void JPricesCache::Fail(std::list<std::unique_ptr<PriceRequest>>::iterator it, const std::string& text, i32 code,
                        Actions& actions) {
  std::unique_ptr<PriceRequest> r = std::move(*it);
  requests_.erase(it);
  if (!r->listener) return;
  Delivery d;
  d.listener = r->listener;
  d.cookie = r->cookie;
  d.error = true;
  d.text = text;
  d.code = code;
  actions.deliveries.push_back(std::move(d));
}

// Server bars outside the page's span are dropped. The page's bars stay sorted by time, which the
// binary searches in aggregation and UpdateLastBar depend on.
void JPricesCache::MergeServerBars(CachePage& page, const std::vector<JBar>& bars) {
  // The server's bars of the page's period, sorted, each time once (the
  // later of two wins).
  std::vector<JBar> merged;
  for (const JBar& b : bars)
    if (b.time >= page.from && b.time < page.to) merged.push_back(b);
  std::stable_sort(merged.begin(), merged.end(), [](const JBar& a, const JBar& b) { return a.time < b.time; });
  // unique runs over the reversed vector. Within each run of equal times it therefore keeps the
  // bar that is last in server order, and it gathers the kept bars at the back. For example, times
  // 1, 2, 2', 3 keep 2'.
  auto last =
      std::unique(merged.rbegin(), merged.rend(), [](const JBar& a, const JBar& b) { return a.time == b.time; });
  // last.base() is the first kept bar in forward order, so everything before it is leftover.
  merged.erase(merged.begin(), last.base());
  // The page is still marked loaded by OnPageBars, even though no server bars came.
  if (merged.empty()) return;  // live bars, if any, stay
  // Live bars after the server's last one stay; the server's replace the rest.
  const JDateTime lastServer = merged.back().time;
  // Live bars stamped after the server's last bar are appended in their sorted order. Live bars at
  // or before that time are replaced.
  for (const JBar& b : page.bars)
    if (b.time > lastServer) merged.push_back(b);
  // Reserving the full capacity lets later live bars be appended without regrowing the vector.
  if (merged.size() < page.capacity) merged.reserve(page.capacity);
  page.bars = std::move(merged);
}

// e is the trade's bar end at the page's base interval. The trade either starts a new last bar,
// updates the last bar, or lands in an earlier one.
void JPricesCache::UpdateLastBar(CachePage& page, const JTick& trade, JDateTime e) {
  std::vector<JBar>& bars = page.bars;
  const JBar fresh{e, trade.price, trade.price, trade.price, trade.price, trade.volume, trade.value};
  if (bars.empty() || bars.back().time < e) {
    // The first live bar of a page reserves the page's full capacity.
    if (bars.capacity() == 0) bars.reserve(page.capacity);
    bars.push_back(fresh);
    return;
  }
  if (bars.back().time == e) {
    JBar& bar = bars.back();
    bar.close = trade.price;
    // Only updates to the last bar replace openInterest with the trade's value.
    bar.openInterest = trade.value;
    bar.high = std::max(bar.high, trade.price);
    bar.low = std::min(bar.low, trade.price);
    bar.volume += trade.volume;
    return;
  }
  // A late trade for an earlier bar: its range and volume, not its close.
  auto it = std::lower_bound(bars.begin(), bars.end(), e, [](const JBar& b, JDateTime t) { return b.time < t; });
  if (it != bars.end() && it->time == e) {
    it->high = std::max(it->high, trade.price);
    it->low = std::min(it->low, trade.price);
    it->volume += trade.volume;
  } else {
    bars.insert(it, fresh);
  }
}

// Live trades update only the securities and bases that already have page lists; bases without
// pages are skipped. A trade outside the current page may create a new page in that list. Queued
// requests are not walked here. If such a page is later filled from the server, MergeServerBars
// keeps the live bars stamped after the server's last bar.
void JPricesCache::OnTrades(const std::string& exchange, const std::string& security, std::vector<JTick>& ticks) {
  if (ticks.empty()) return;
  Actions actions;
  try {
    // Oldest first, whatever order the list came in; equal times keep it.
    const std::vector<JTick>* trades = &ticks;
    std::vector<JTick> sorted;
    auto older = [](const JTick& a, const JTick& b) { return a.time < b.time; };
    // The trades are copied only when they arrive out of order. The stable sort keeps equal times
    // in the order they arrived.
    if (!std::is_sorted(ticks.begin(), ticks.end(), older)) {
      sorted = ticks;
      std::stable_sort(sorted.begin(), sorted.end(), older);
      trades = &sorted;
    }
    platform::MutexLock lock(lock_);
    // The same three base intervals that GetPagePlan uses.
    for (u32 base : {kBar1Min, kBar30Min, kBarDay}) {
      auto list = pages_.find(PriceKey{exchange, security, base});
      if (list == pages_.end()) continue;
      CachePage* page = nullptr;
      for (const JTick& trade : *trades) {
        if (!IsValidDateTime(trade.time)) continue;
        const JDateTime e = GetBarEnd(trade.time, base);
        // The page is looked up again only when a trade's bar end falls outside the current one.
        // Because the trades are sorted, that happens once per page boundary.
        if (!page || e < page->from || e >= page->to) {
          PagePlan plan;
          if (!GetPagePlan(base, e, &plan)) continue;
          page = &FindOrCreatePage(list->second, plan);
          Touch(*page);
        }
        UpdateLastBar(*page, trade, e);
      }
    }
    EvictIfDue(actions);
  } catch (const std::bad_alloc&) {
    LogError("Price cache: out of memory for live trades");
  }
  Perform(std::move(actions));
}

// Runs only when over the bound, and trims the least recently used pages down to seven eighths of
// it. For example, a bound of 100 trims to 88. Pages with a fetch outstanding are never removed,
// so the count can stay above the target.
void JPricesCache::EvictIfDue(Actions& actions) {
  if (pageCount_ <= maxPages_) return;
  // Down to seven eighths of the bound, least recently used first; pages
  // with a request outstanding stay.
  const size_t target = maxPages_ - maxPages_ / 8;
  struct Candidate {
    u64 lastUse;
    std::map<PriceKey, PageList>::iterator list;
    JDateTime from;
  };
  std::vector<Candidate> candidates;
  for (auto list = pages_.begin(); list != pages_.end(); ++list)
    for (auto& [from, page] : list->second)
      if (page.state != PageState::kRequested) candidates.push_back({page.lastUse, list, from});
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.lastUse < b.lastUse; });
  std::vector<std::pair<std::string, std::string>> emptied;
  for (const Candidate& c : candidates) {
    if (pageCount_ <= target) break;
    c.list->second.erase(c.from);
    --pageCount_;
    // A security can be added once per emptied list; the sort and unique below merge the
    // duplicates.
    if (c.list->second.empty()) emptied.emplace_back(c.list->first.exchange, c.list->first.security);
  }
  for (auto it = pages_.begin(); it != pages_.end();) it = it->second.empty() ? pages_.erase(it) : std::next(it);
  // A security without pages needs no live trades any more.
  std::sort(emptied.begin(), emptied.end());
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  for (auto& [exchange, security] : emptied) {
    bool left = false;
    // A security keeps its trade subscription while any of its three base lists is left.
    for (u32 base : {kBar1Min, kBar30Min, kBarDay}) left = left || pages_.count(PriceKey{exchange, security, base});
    if (!left) actions.cancels.emplace_back(exchange, security);
  }
}

// The failed page goes back to kNew rather than being kept with no bars. Only requests waiting on
// this id fail; others reach the page on a later walk and trigger a fresh send.
void JPricesCache::PageFailed(u64 id, const std::string& text, i32 code, Actions& actions) {
  auto pending = pendingPages_.find(id);
  if (pending == pendingPages_.end()) return;
  CachePage* page = FindPage(pending->second.first, pending->second.second);
  pendingPages_.erase(pending);
  // Not kept as "no bars": the next request asks again.
  if (page) {
    page->state = PageState::kNew;
    page->requestId = 0;
  }
  for (auto it = requests_.begin(); it != requests_.end();) {
    auto next = std::next(it);
    if ((*it)->waitingPage == id) Fail(it, text, code, actions);
    it = next;
  }
}

// Ids are unique, so at most one request matches. The inFlight test ignores a request whose count
// answer has already been merged.
void JPricesCache::DirectFailed(u64 id, const std::string& text, i32 code, Actions& actions) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->id == id && (*it)->inFlight) {
      Fail(it, text, code, actions);
      return;
    }
  }
}

// An unknown id comes from a page forgotten by Clear or Abandon, and its answer is dropped.
// Process then resumes every request, including those that were waiting on this page.
void JPricesCache::OnPageBars(u64 id, const std::vector<JBar>& bars) {
  Actions actions;
  try {
    platform::MutexLock lock(lock_);
    auto pending = pendingPages_.find(id);
    if (pending == pendingPages_.end()) return;
    CachePage* page = FindPage(pending->second.first, pending->second.second);
    pendingPages_.erase(pending);
    if (!page) return;
    MergeServerBars(*page, bars);
    page->state = PageState::kLoaded;
    page->requestId = 0;
    Process(actions);
  } catch (const std::bad_alloc&) {
    LogError("Price cache: out of memory for a page");
  }
  Perform(std::move(actions));
}

void JPricesCache::OnPageError(u64 id, const std::string& text, i32 code) {
  Actions actions;
  {
    platform::MutexLock lock(lock_);
    PageFailed(id, text, code, actions);
  }
  Perform(std::move(actions));
}

void JPricesCache::OnDirectBars(u64 id, const std::vector<JBar>& bars) {
  Actions actions;
  try {
    platform::MutexLock lock(lock_);
    auto it = std::find_if(requests_.begin(), requests_.end(),
                           [id](const std::unique_ptr<PriceRequest>& r) { return r->id == id && r->inFlight; });
    if (it == requests_.end()) return;
    PriceRequest& r = **it;
    const u32 asked = r.key.interval;
    // The direction of the walk, also once the count has run out: the
    // bars that complete the last result bar merge the same way.
    const bool backward = r.count < 0;
    for (const JBar& bar : bars) {
      const JDateTime e = ResultEnd(bar, asked);
      if (!r.result.empty() && r.result.back().time == e) {
        JBar& into = r.result.back();
        if (backward)
          into.open = bar.open;
        else
          into.close = bar.close;
        Widen(into, bar);
        into.openInterest = bar.openInterest;
        continue;
      }
      // Once the count is spent, only bars that fold into the last result bar are taken.
      if (r.count == 0) break;
      JBar copy = bar;
      copy.time = e;
      r.result.push_back(copy);
      // Moves the count toward zero from either sign.
      r.count += r.count < 0 ? 1 : -1;
    }
    // Zeroing the count and clearing inFlight makes the next Walk return true, so the Process
    // below completes the request.
    r.count = 0;
    r.inFlight = false;
    Process(actions);
  } catch (const std::bad_alloc&) {
    LogError("Price cache: out of memory for bars");
  }
  Perform(std::move(actions));
}

void JPricesCache::OnDirectError(u64 id, const std::string& text, i32 code) {
  Actions actions;
  {
    platform::MutexLock lock(lock_);
    DirectFailed(id, text, code, actions);
  }
  Perform(std::move(actions));
}

// Returns false when there is no connection manager or when Execute reports failure; Perform then
// fails the page or the request. The unpacked fields are used only for the log lines.
bool JPricesCache::SendRequest(const Send& send) {
  JConnectionManager* manager = instance_.connectionManager();
  if (!manager) return false;
  Civil f, t;
  Unpack(send.from, &f);
  Unpack(send.to, &t);
  JHistoryBarsRequestFactory::Params p;
  if (send.page) {
    LogInfo("Request price cache page from (%d-%d-%d %d:%d:%d) to (%d-%d-%d %d:%d:%d)", f.year, f.month, f.day, f.hour,
            f.minute, f.second, t.year, t.month, t.day, t.hour, t.minute, t.second);
    // Page answers come back through pageReceiver_ and count answers through directReceiver_. The
    // cookie, set to send.id below, keys each answer back to the cache.
    p.listener = &pageReceiver_;
  } else {
    LogInfo("Request price cache page from (%d-%d-%d %d:%d:%d) count %d. getter 0x%llX", f.year, f.month, f.day, f.hour,
            f.minute, f.second, send.count, static_cast<unsigned long long>(send.id));
    p.listener = &directReceiver_;
  }
  p.server = instance_.DataServer();
  p.exchange = send.key.exchange;
  p.security = send.key.security;
  p.interval = send.key.interval;
  p.from = send.from;
  p.to = send.to;
  p.count = send.count;
  p.cookie = send.id;
  JHistoryBarsRequestFactory factory(std::move(p));
  return manager->Execute(&factory, nullptr, true);
}

// An exception from a listener is logged and swallowed, so the deliveries after it still run.
void JPricesCache::Deliver(Delivery& d) {
  try {
    if (d.error)
      d.listener->OnError(d.cookie, d.text, d.code);
    else
      d.listener->OnBars(d.exchange, d.security, d.interval, d.cookie, d.bars);
  } catch (...) {
    LogError("Price cache: a bars listener threw");
  }
}

// Pages may have been made again since eviction queued this cancel, for example by live trades or
// a new GetBars. The check therefore repeats under lock_, and subscribeLock_ is held across both
// the check and the cancel.
void JPricesCache::DropSubscription(const std::string& exchange, const std::string& security) {
  platform::MutexLock subscribe(subscribeLock_);
  {
    platform::MutexLock lock(lock_);
    for (u32 base : {kBar1Min, kBar30Min, kBarDay})
      if (pages_.count(PriceKey{exchange, security, base})) return;
  }
  instance_.CancelAllTrades(exchange, security, this);
}

// Runs with no lock held. Failed sends fail their page or request into `next`, and the Process
// that follows may queue fresh sends. Rounds repeat until a round produces nothing. Within each
// round, sends go first, then deliveries, then cancels.
void JPricesCache::Perform(Actions actions) {
  while (!actions.empty()) {
    Actions next;
    for (const Send& send : actions.sends) {
      bool sent = false;
      try {
        sent = SendRequest(send);
      } catch (const std::bad_alloc&) {
      }
      if (sent) continue;
      platform::MutexLock lock(lock_);
      if (send.page)
        PageFailed(send.id, kTransmitError, TesselError_TransmitError, next);
      else
        DirectFailed(send.id, kTransmitError, TesselError_TransmitError, next);
      // Requests that were not waiting on the failed page are walked again. One that now reaches
      // the kNew page issues a new send in the next round.
      Process(next);
    }
    for (Delivery& d : actions.deliveries) Deliver(d);
    for (auto& [exchange, security] : actions.cancels) DropSubscription(exchange, security);
    actions = std::move(next);
  }
}

// --- the instance's operations ------------------------------------------------

bool JInstance::GetBars(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
                        JDateTime to, i32 count, u64 cookie, TesselHistoryBarsListener* listener) {
  // Requests made while not authorized are served from the cache alone.
  return m_pricesCache->GetBars(exchange, security, interval, from, to, count, cookie, listener, authorized());
}

// The cache keeps a reference to the instance, so it must be deleted before the instance goes
// away.
JPricesCache* JInstance::NewPricesCache(JInstance* instance) { return new JPricesCache(*instance); }

void JInstance::DeletePricesCache(JPricesCache* cache) { delete cache; }

void JInstance::ClearPrices() { m_pricesCache->Clear(); }

// Fails every outstanding bars request with the transmit error and leaves the loaded pages in
// place.
void JInstance::AbandonPrices() { m_pricesCache->Abandon(); }

}  // namespace tessel
