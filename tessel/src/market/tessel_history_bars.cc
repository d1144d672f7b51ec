// History bars: the request and its answer's parser.
#include "tessel_history_bars.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "tessel_http_request.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

// The source name passed to the record reader and to the request.
constexpr const char* kSource = "tessel_get_bars_request";
// The line a socket error's log names.
constexpr u32 kSocketErrorLine = 67;

// A bar record: a date, six numbers, and room for values a newer server
// may append (skipped).
constexpr u64 kMaxBarRecord =
    JRecordSize::Bytes(JRecordSize::kDate + 6 * JRecordSize::kNumber + JRecordSize::kEnd) + JRecordSize::kAppendedBytes;

std::string TimeDigits(JDateTime time) {
  char text[24];
  // Drops the low 8 bits of the time and prints the rest as hexadecimal digits.
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(time >> 8));
  return text;
}

}  // namespace

const char* ServerBarInterval(u32 interval, i32* multiplier) {
  struct Entry {
    const char* name;
    i32 multiplier;
  };
  // Indexed by the bar interval; each entry gives the server's interval name and how many server
  // bars make one bar. Index 3, for example, is "1min" with 10.
  static constexpr Entry kTable[] = {
      {"1min", 1},  {"1min", 1},  {"1min", 5}, {"1min", 10}, {"1min", 15}, {"30min", 1},  {"30min", 2},
      {"30min", 4}, {"30min", 8}, {"1day", 1}, {"1day", 7},  {"1day", 31}, {"1day", 124}, {"1day", 366},
  };
  // Keeps the table in step with kBarYear, so an interval added there fails to compile until the
  // table gains its entry.
  static_assert(sizeof kTable / sizeof kTable[0] == kBarYear + 1);
  // An index past kBarYear gets an empty name and multiplier 1 rather than reading past the table.
  const Entry entry = interval <= kBarYear ? kTable[interval] : Entry{"", 1};
  if (multiplier) *multiplier = entry.multiplier;
  return entry.name;
}

i32 ServerBarCount(u32 interval, i32 count) {
  i32 multiplier = 1;
  ServerBarInterval(interval, &multiplier);
  // Multiplied in 64 bits so the product cannot overflow: interval 3 with count 50 gives 500.
  const i64 product = static_cast<i64>(count) * multiplier;
  // Clamped to ±INT_MAX, so count INT_MAX at a multiplier of 366 becomes INT_MAX and a negative
  // count keeps its sign.
  return static_cast<i32>(std::clamp<i64>(product, -INT_MAX, INT_MAX));
}

std::string HistoryBarsUrl(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
                           JDateTime to, i32 count) {
  std::string url = "/kv2/get-prices-zbin.php?exchange=" + UrlEncodeName(exchange) +
                    "&security=" + UrlEncodeName(security) + "&interval=" + ServerBarInterval(interval, nullptr) +
                    "&from=" + TimeDigits(from);
  // A nonzero to selects range mode and count is ignored; with to 0 the count, converted to server
  // bars, is sent.
  if (to != 0)
    url += "&to=" + TimeDigits(to);
  else
    url += "&count=" + std::to_string(ServerBarCount(interval, count));
  return url;
}

JHistoryBarsParser::JHistoryBarsParser(TesselHistoryBarsListener* listener, std::string exchange, std::string security,
                                       u32 interval, u64 cookie)
    : listener_(listener),
      exchange_(std::move(exchange)),
      security_(std::move(security)),
      interval_(interval),
      cookie_(cookie) {
  // Caps a single bar record's size so an oversized record is refused before it is buffered.
  SetMaxRecordSize(kMaxBarRecord);
  // A small initial reservation, so the first bars do not reallocate one at a time.
  bars_.reserve(10);
}

i32 JHistoryBarsParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  // The listener is told only without a latch or when TrySet wins, so error and bar list are not
  // both delivered when a latch is shared.
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
  return code;
}

i32 JHistoryBarsParser::ParseBlock(const u8* data, u64 size) {
  if (size == 0) return 0;
  // After the list's end nothing more is delivered: the rest is consumed
  // unread.
  if (ended_) return static_cast<i32>(size);
  JRecordReader rd(*this, kSource, data, size);
  const i32 end = rd.ReadEnd();
  if (end > 0) {
    ended_ = true;
    // The bars are delivered only if the latch allows it, then their memory is released.
    if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnBars(exchange_, security_, interval_, cookie_, bars_);
    bars_.clear();
    bars_.shrink_to_fit();
    return rd.Consumed();
  }
  // 0 means too few bytes to tell, so the reader asks for more; a negative result means the record
  // is not an end mark and is read as a bar.
  if (end == 0) return rd.Shortage();
  JBar bar{};
  TESSEL_READ(rd, rd.ReadDateTime(bar.time));
  TESSEL_READ(rd, rd.ReadDouble(bar.open));
  TESSEL_READ(rd, rd.ReadDouble(bar.high));
  TESSEL_READ(rd, rd.ReadDouble(bar.low));
  TESSEL_READ(rd, rd.ReadDouble(bar.close));
  TESSEL_READ(rd, rd.ReadDouble(bar.volume));
  // openInterest is optional, so a short or unreadable value leaves 0 instead of failing the bar.
  if (rd.ReadDouble(bar.openInterest) <= 0) bar.openInterest = 0;  // optional
  // Skips values past those read, such as ones a newer server appends.
  TESSEL_READ(rd, rd.SkipRecord());
  // Checked before the push: with maxBars_ 2 two bars are kept and the third fails the answer.
  if (bars_.size() >= maxBars_) return rd.Refuse("Bar list too long: more than " + std::to_string(maxBars_));
  bars_.push_back(bar);
  return rd.Consumed();
}

JGetHisroryBarsRequest::JGetHisroryBarsRequest(JConnectionManager* manager, TesselParser* parser,
                                               const sockaddr_in& server, TesselHistoryBarsListener* listener,
                                               u64 cookie, std::string url)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine), listener_(listener), cookie_(cookie) {
  url_ = std::move(url);
}

void JGetHisroryBarsRequest::ReportError(const std::string& text, i32 code) {
  // Request-level errors go to the listener with the cookie, without consulting the latch.
  if (listener_) listener_->OnError(cookie_, text, code);
}

JHttpRequest* JHistoryBarsRequestFactory::Create(JConnectionManager* manager) {
  const Params& p = params_;
  auto* parser = new (std::nothrow) JHistoryBarsParser(p.listener, p.exchange, p.security, p.interval, p.cookie);
  auto* request =
      NewRequest<JGetHisroryBarsRequest>(manager, parser, p.server, p.listener, p.cookie,
                                         HistoryBarsUrl(p.exchange, p.security, p.interval, p.from, p.to, p.count));
  // Only a created request links its latch to the parser.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

}  // namespace tessel
