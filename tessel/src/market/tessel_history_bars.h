// History bars: one GET of "/kv2/get-prices-zbin.php" for the bars of one
// security at one server interval, either a time range ("from" and "to", a
// page of the price cache) or a number of bars from a time ("from" and
// "count"; a negative count asks for the bars before from). The
// compressed answer is a list of bar records ended by an end mark; the
// whole list reaches the listener once, at that mark, in the order
// received. Only the price cache (tessel_prices_cache.h) sends it.
#pragma once

#include <string>
#include <vector>

#include "tessel/history_records.h"
#include "tessel/listeners.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

// The server's interval for a bar interval and the number of server bars
// one bar of it takes: "1min" for the intervals up to 15 minutes, "30min"
// up to 4 hours, "1day" for the daily ones; an interval past the table
// gets an empty name and 1.
const char* ServerBarInterval(u32 interval, i32* multiplier);

// count × multiplier, worked out in 64 bits and held to the i32 range.
i32 ServerBarCount(u32 interval, i32 count);

// The query of a bars request: exchange and security percent-encoded and
// never cut, the server interval, from (and to, when not 0) as its digits
// YYYYMMDDhhmmss, else the count in server bars.
std::string HistoryBarsUrl(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
                           JDateTime to, i32 count);

// The bars of one answer are bounded: a longer list fails the answer with
// "Bar list too long" and -1001 to the listener. Anything after the list's
// end mark is ignored: the list is delivered once.
class JHistoryBarsParser : public JLZ77Parser {
 public:
  static constexpr size_t kDefaultMaxBars = size_t{1} << 20;

  JHistoryBarsParser(TesselHistoryBarsListener* listener, std::string exchange, std::string security, u32 interval,
                     u64 cookie);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  void SetMaxBars(size_t bars) { maxBars_ = bars; }

 private:
  TesselHistoryBarsListener* listener_;
  std::vector<JBar> bars_;
  std::string exchange_;
  std::string security_;
  u32 interval_;
  u64 cookie_;
  size_t maxBars_ = kDefaultMaxBars;
  bool ended_ = false;  // the list's end mark was read
  JResultLatch* latch_ = nullptr;
};

// The request; always over plain HTTP.
class JGetHisroryBarsRequest : public JOneShotRequest<Http> {
 public:
  JGetHisroryBarsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                         TesselHistoryBarsListener* listener, u64 cookie, std::string url);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselHistoryBarsListener* listener_;
  u64 cookie_;
};

class JHistoryBarsRequestFactory : public JHttpRequestFactory {
 public:
  struct Params {
    TesselHistoryBarsListener* listener = nullptr;
    sockaddr_in server{};
    std::string exchange;
    std::string security;
    u32 interval = 0;
    JDateTime from = 0;
    JDateTime to = 0;  // 0: count mode
    i32 count = 0;
    u64 cookie = 0;
  };

  explicit JHistoryBarsRequestFactory(Params params) : params_(std::move(params)) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  Params params_;
};

}  // namespace tessel
