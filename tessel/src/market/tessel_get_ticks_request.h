// Tick history: one GET of "/kv2/get-trades-zbin.php" for the past trades
// of one security from a start time. The compressed answer is a list of
// trade rows (the rows of the all-trades feed) ended by an end mark; the
// whole list reaches the listener once, at that mark, in wire order.
#pragma once

#include <string>
#include <vector>

#include "tessel/feed_records.h"
#include "tessel/listeners.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

// The query of a tick-history request: exchange and security
// percent-encoded and never cut, from as its digits YYYYMMDDhhmmss ("0" for
// no date), count as a signed number (a negative count asks for the trades
// before from).
std::string GetTicksUrl(const std::string& exchange, const std::string& security, JDateTime from, u32 count);

// The rows of one answer are bounded: a longer list fails the answer with
// "Trade list too long" and -1001 to the listener. Anything after the
// list's end mark is ignored: the list is delivered once.
class JGetTicksParser : public JLZ77Parser {
 public:
  static constexpr size_t kDefaultMaxTicks = size_t{1} << 20;

  JGetTicksParser(TesselGetTicksListener* listener, std::string exchange, std::string security, u64 cookie);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }
  void SetMaxTicks(size_t ticks) { maxTicks_ = ticks; }

 private:
  TesselGetTicksListener* listener_;
  std::vector<JTick> ticks_;
  std::string exchange_;
  std::string security_;
  u64 cookie_;
  size_t maxTicks_ = kDefaultMaxTicks;
  bool ended_ = false;  // the list's end mark was read
  JResultLatch* latch_ = nullptr;
};

class JGetTicksRequest : public JOneShotRequest<Http> {
 public:
  JGetTicksRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                   TesselGetTicksListener* listener, u64 cookie, std::string url);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselGetTicksListener* listener_;
  u64 cookie_;
};

class JGetTicksRequestFactory : public JHttpRequestFactory {
 public:
  JGetTicksRequestFactory(TesselGetTicksListener* listener, const sockaddr_in& server, std::string exchange,
                          std::string security, JDateTime from, u32 count, u64 cookie)
      : listener_(listener),
        server_(server),
        exchange_(std::move(exchange)),
        security_(std::move(security)),
        from_(from),
        count_(count),
        cookie_(cookie) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselGetTicksListener* listener_;
  sockaddr_in server_;
  std::string exchange_;
  std::string security_;
  JDateTime from_;
  u32 count_;
  u64 cookie_;
};

}  // namespace tessel
