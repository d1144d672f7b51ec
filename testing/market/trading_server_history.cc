/*
 * Serves tick and bar history over a LoopbackServer from trade lists and bar lists keyed by
 * exchange and security, all guarded by mu_. Each request is logged without its cookie, takes its
 * fault from a FaultPlan, builds an uncompressed record stream from its query, and is written by
 * Answer, which applies the fault and compresses with ZbinEncoder. Bars that were not set are
 * built on demand from the trades by grouping them on BarStamp. Bar requests can be held until the
 * test calls HoldBars(false) or the connection closes.
 */
#include "testing/market/trading_server_history.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {
namespace {

// True only when strtoll consumed the whole text; an empty text is refused first.
bool ParseNumber(const std::string& text, int base, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoll(text.c_str(), &end, base);
  return *end == '\0';
}

// The digits YYYYMMDDhhmmss of a query as a packed date-time.
bool ParseTime(const std::string& text, uint64_t* out) {
  int64_t digits = 0;
  if (!ParseNumber(text, 16, &digits)) return false;
  *out = static_cast<uint64_t>(digits) << 8;
  return true;
}

int Field(uint64_t packed, int shift, int digits) {
  int v = 0;
  // Reads the given number of nibbles from the highest down, each as one decimal digit: nibbles 1
  // and 5 at shifts 12 and 8 give 15.
  for (int i = digits - 1; i >= 0; --i) v = v * 10 + static_cast<int>((packed >> (shift + 4 * i)) & 0xF);
  return v;
}

// Days since the start of 1970 for a Gregorian date, also for dates before it; CivilFromDays is
// its inverse.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

// Seconds since 1970 of a packed date-time, and back.
int64_t Seconds(uint64_t packed) {
  return DaysFromCivil(Field(packed, 48, 4), Field(packed, 40, 2), Field(packed, 32, 2)) * 86400 +
         Field(packed, 24, 2) * 3600 + Field(packed, 16, 2) * 60 + Field(packed, 8, 2);
}
uint64_t Packed(int64_t seconds) {
  // Uses floor division, so rest stays in 0..86399 for negative counts as well: -1 second gives
  // day -1 and rest 86399, which is 23:59:59 of the day before.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  int y, m, d;
  CivilFromDays(days, &y, &m, &d);
  return PackedDate(y, m, d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                    static_cast<int>(rest % 60));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

HistoryService::Fault HistoryService::FaultPlan::Take() {
  // The first after requests get no fault, then the next times requests get the planned fault. A
  // negative times never reaches 0, so that fault then stays. Example: after 1 and times 2 give
  // none, fault, fault, none.
  if (after > 0) {
    --after;
    return Fault::kNone;
  }
  if (times == 0) return Fault::kNone;
  if (times > 0) --times;
  return fault;
}

HistoryService::HistoryService(LoopbackServer& server) {
  server.Handle(kTicksPath,
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleTicks(request, conn); });
  server.Handle(kBarsPath,
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleBars(request, conn); });
}

uint64_t HistoryService::BarStamp(uint64_t time, const std::string& interval) {
  const int64_t s = Seconds(time);
  // Rounds down to the start of the minute and adds one minute, so a bar is stamped with its end:
  // 10:00:30 and 10:00:59 map to 10:01:00, and 10:01:00 itself maps to 10:02:00. The inner + 60
  // keeps the remainder non-negative before 1970, so -5 seconds gives 0.
  if (interval == "1min") return Packed(s - (s % 60 + 60) % 60 + 60);
  if (interval == "30min") return Packed(s - (s % 1800 + 1800) % 1800 + 1800);
  // Keeps the date in the upper 32 bits and sets the time to 23:59:59 of that day.
  if (interval == "1day") return (time & ~uint64_t{0xFFFFFFFF}) | PackedDate(0, 0, 0, 23, 59, 59);
  // 0 marks an interval this service cannot build from trades.
  return 0;
}

void HistoryService::SetTrades(const std::string& exchange, const std::string& security, std::vector<Trade> trades) {
  std::lock_guard<std::mutex> lock(mu_);
  trades_[{exchange, security}] = std::move(trades);
}

void HistoryService::AddTrades(const std::string& exchange, const std::string& security,
                               const std::vector<Trade>& trades) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = trades_[{exchange, security}];
  list.insert(list.end(), trades.begin(), trades.end());
}

void HistoryService::SetBars(const std::string& exchange, const std::string& security, const std::string& interval,
                             std::vector<Bar> bars) {
  std::lock_guard<std::mutex> lock(mu_);
  bars_[{exchange, security, interval}] = std::move(bars);
}

std::vector<HistoryService::Bar> HistoryService::Bars(const std::string& exchange, const std::string& security,
                                                      const std::string& interval) {
  std::lock_guard<std::mutex> lock(mu_);
  return BarsLocked({exchange, security}, interval);
}

std::vector<HistoryService::Bar> HistoryService::BarsLocked(const Key& key, const std::string& interval) {
  auto set = bars_.find({key.first, key.second, interval});
  // Bars set by SetBars for this interval take precedence over any built from trades.
  if (set != bars_.end()) return set->second;
  std::vector<Bar> bars;
  // Probes the interval with a fixed date, so an unknown interval gives an empty list.
  if (BarStamp(PackedDate(2000, 1, 1, 0, 0, 0), interval) == 0) return bars;
  auto trades = trades_.find(key);
  if (trades == trades_.end()) return bars;
  for (const Trade& t : trades->second) {
    const uint64_t stamp = BarStamp(t.time, interval);
    // A new bar starts whenever the stamp differs from the previous trade's, so only adjacent
    // trades are grouped and the stored order decides the bars.
    if (bars.empty() || bars.back().time != stamp) {
      bars.push_back({stamp, t.price, t.price, t.price, t.price, t.volume, t.value});
      continue;
    }
    Bar& b = bars.back();
    b.high = std::max(b.high, t.price);
    b.low = std::min(b.low, t.price);
    b.close = t.price;
    b.volume += t.volume;
    // openInterest ends up as the value of the bar's last trade.
    b.openInterest = t.value;
  }
  return bars;
}

void HistoryService::SetTicksFault(Fault fault, int times, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  ticksFault_ = {fault, times, after};
}

void HistoryService::SetBarsFault(Fault fault, int times, int after) {
  std::lock_guard<std::mutex> lock(mu_);
  barsFault_ = {fault, times, after};
}

void HistoryService::SetBlockSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blockSize_ = bytes;
}

void HistoryService::HoldBars(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
  }
  cv_.notify_all();
}

std::vector<std::string> HistoryService::TickQueries() {
  std::lock_guard<std::mutex> lock(mu_);
  return tickQueries_;
}

std::vector<std::string> HistoryService::BarQueries() {
  std::lock_guard<std::mutex> lock(mu_);
  return barQueries_;
}

bool HistoryService::WaitForBarQueries(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return barQueries_.size() >= n; });
}

bool HistoryService::WaitForTickQueries(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return tickQueries_.size() >= n; });
}

std::string HistoryService::StripCookie(const std::string& query) {
  const size_t amp = query.rfind('&');
  if (amp == std::string::npos || query.find('=', amp) != std::string::npos) return query;
  return query.substr(0, amp);
}

bool HistoryService::TicksPayload(const std::string& query, std::vector<uint8_t>* payload) {
  auto items = QueryByName(query);
  uint64_t from = 0;
  int64_t count = 0;
  if (!items.count("exchange") || !items.count("security") || !ParseTime(items["from"], &from) ||
      !ParseNumber(items["count"], 10, &count))
    return false;
  std::vector<TradeRow> rows;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] adds an empty list for an unknown pair, which then yields no rows.
    const std::vector<Trade>& all = trades_[{items["exchange"], items["security"]}];
    std::vector<const Trade*> picked;
    // A negative count takes the last -count trades at or before from (from 0 means no limit),
    // walking backwards and then reversing into time order. A positive count takes the first count
    // trades at or after from, and count 0 gives no rows.
    if (count < 0) {
      for (auto it = all.rbegin(); it != all.rend() && static_cast<int64_t>(picked.size()) < -count; ++it)
        if (from == 0 || it->time <= from) picked.push_back(&*it);
      std::reverse(picked.begin(), picked.end());
    } else {
      for (const Trade& t : all) {
        if (static_cast<int64_t>(picked.size()) >= count) break;
        if (t.time >= from) picked.push_back(&t);
      }
    }
    for (const Trade* t : picked) rows.push_back({t->time, t->price, t->volume, t->tradeNo, t->value, t->action});
  }
  NibbleWriter w;
  WriteTickHistory(w, rows);
  *payload = w.bytes();
  return true;
}

bool HistoryService::BarsPayload(const std::string& query, std::vector<uint8_t>* payload) {
  auto items = QueryByName(query);
  uint64_t from = 0, to = 0;
  int64_t count = 0;
  if (!items.count("exchange") || !items.count("security") || !items.count("interval") ||
      !ParseTime(items["from"], &from))
    return false;
  const bool page = items.count("to") != 0;
  // When "to" is present the request is a page over [from, to) and count is not read; otherwise
  // count is required.
  if (page ? !ParseTime(items["to"], &to) : !ParseNumber(items["count"], 10, &count)) return false;
  std::vector<Bar> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all = BarsLocked({items["exchange"], items["security"]}, items["interval"]);
  }
  std::vector<BarRow> rows;
  auto row = [&rows](const Bar& b) {
    rows.push_back({b.time, b.open, b.high, b.low, b.close, b.volume, Number(b.openInterest)});
  };
  if (page) {
    for (const Bar& b : all)
      if (b.time >= from && b.time < to) row(b);
  } else if (count < 0) {
    for (auto it = all.rbegin(); it != all.rend() && static_cast<int64_t>(rows.size()) < -count; ++it)
      if (it->time <= from) row(*it);
  } else {
    for (const Bar& b : all) {
      if (static_cast<int64_t>(rows.size()) >= count) break;
      if (b.time >= from) row(b);
    }
  }
  NibbleWriter w;
  WriteBars(w, rows);
  *payload = w.bytes();
  return true;
}

void HistoryService::Answer(LoopbackConnection& conn, Fault fault, std::vector<uint8_t> payload, bool wellFormed) {
  size_t blockSize;
  {
    std::lock_guard<std::mutex> lock(mu_);
    blockSize = blockSize_;
  }
  // An error fault takes precedence over a malformed query. Neither sends a body: the fault gets
  // 500, a malformed query gets 400.
  if (fault == Fault::kErrorStatus || !wellFormed) {
    conn.Write(HttpResponse(fault == Fault::kErrorStatus ? 500 : 400,
                            fault == Fault::kErrorStatus ? "Internal Server Error" : "Bad Request", ""));
    return;
  }
  if (fault == Fault::kGarbage) {
    // A 200 whose body is 64 zero bytes instead of a compressed stream.
    conn.Write(HttpResponse(200, "OK", std::string(64, '\x00'), {}, false));
    return;
  }
  if (fault == Fault::kCloseBeforeEnd) payload.pop_back();  // the list's end: one byte
  if (fault == Fault::kDataAfterEnd) {
    const std::vector<uint8_t> once = payload;
    // Sends the whole stream twice, so complete records follow the list's end.
    Append(payload, once);
  }
  const std::vector<uint8_t> body = ZbinEncoder::Compress(payload, blockSize);
  conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                          {{"Content-Type", "application/octet-stream"}}, false));
}

void HistoryService::HandleTicks(const LoopbackRequest& request, LoopbackConnection& conn) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The query is logged and the fault taken even when the query turns out malformed, so such a
    // request still uses up one step of the plan.
    tickQueries_.push_back(StripCookie(request.query));
    fault = ticksFault_.Take();
  }
  cv_.notify_all();
  std::vector<uint8_t> payload;
  const bool wellFormed = TicksPayload(request.query, &payload);
  Answer(conn, fault, std::move(payload), wellFormed);
}

void HistoryService::HandleBars(const LoopbackRequest& request, LoopbackConnection& conn) {
  Fault fault;
  {
    std::unique_lock<std::mutex> lock(mu_);
    barQueries_.push_back(StripCookie(request.query));
    // Notified before waiting, so WaitForBarQueries also sees a request that is being held.
    cv_.notify_all();
    // Held answers wait for the test; a server that stops ends the wait.
    while (hold_ && conn.is_open()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    // The fault is taken after the hold, so a plan set while a request waits still applies to it.
    fault = barsFault_.Take();
  }
  std::vector<uint8_t> payload;
  const bool wellFormed = BarsPayload(request.query, &payload);
  Answer(conn, fault, std::move(payload), wellFormed);
}

}  // namespace testing_support
