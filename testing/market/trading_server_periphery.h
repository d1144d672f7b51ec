// "/kv2/get-messages-zbin.php": the message history of the trading server,
// from a small message table per channel, compressed. A member of
// TradingServer, reached through its periphery().
//
// The request names the channel and either "from" (and "to") message
// numbers or "since" (and "till") times, each time as its digits
// YYYYMMDDhhmmss; a missing or 0 upper bound is open. The answer holds the
// channel's rows in that range, in table order, then the list's end.
#pragma once

#include <cstddef>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "testing/market/loopback_server.h"
#include "testing/market/market_records.h"

namespace testing_support {

class PeripheryService {
 public:
  // What the history answer does wrong on demand.
  enum class Fault {
    kNone,
    kCloseBeforeEnd,  // the records, then a close without the list's end
    kErrorStatus,     // "HTTP/1.0 500 Internal Server Error" and no body
  };

  explicit PeripheryService(LoopbackServer& server);
  PeripheryService(const PeripheryService&) = delete;
  PeripheryService& operator=(const PeripheryService&) = delete;

  void SetMessages(const std::string& channel, std::vector<HistoryMessageRow> rows);
  // Chunk size of the compressed answer's blocks (0: one block).
  void SetMessagesBlockSize(size_t bytes);
  void SetMessagesFault(Fault fault);

  // The uncompressed record stream the history answer holds for a query
  // (the request's query without the session cookie), and whether the
  // query was well formed.
  bool MessagesPayload(const std::string& query, std::vector<uint8_t>* payload);

 private:
  void HandleMessages(const LoopbackRequest& request, LoopbackConnection& conn);

  std::mutex mu_;
  std::map<std::string, std::vector<HistoryMessageRow>> messages_;
  size_t blockSize_ = 0;
  Fault fault_ = Fault::kNone;
};

}  // namespace testing_support
