/*
 * Answers message-history requests from per-channel rows set by tests. The handler reads the fault
 * and block size, MessagesPayload parses the query and picks the rows, and those rows are encoded,
 * compressed in blocks and sent as one HTTP answer; the setters and readers share mu_.
 */
#include "testing/market/trading_server_periphery.h"

#include <cstdlib>
#include <string_view>

#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {
namespace {

// Accepts only text that strtoull reads to its end, so "1A" passes in base 16 (as 26) but fails in
// base 10; empty text fails.
bool ParseNumber(const std::string& text, int base, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, base);
  return *end == '\0';
}

}  // namespace

PeripheryService::PeripheryService(LoopbackServer& server) {
  server.Handle("/kv2/get-messages-zbin.php",
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleMessages(request, conn); });
}

void PeripheryService::SetMessages(const std::string& channel, std::vector<HistoryMessageRow> rows) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_[channel] = std::move(rows);
}

void PeripheryService::SetMessagesBlockSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  blockSize_ = bytes;
}

void PeripheryService::SetMessagesFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
}

bool PeripheryService::MessagesPayload(const std::string& query, std::vector<uint8_t>* payload) {
  const auto items = QueryByName(query);
  const auto channel = items.find("channel");
  if (channel == items.end()) return false;
  const bool byTime = items.count("since") != 0;
  uint64_t low = 0, high = 0;
  // Time bounds parse as hexadecimal, so each digit of YYYYMMDDhhmmss lands in its own nibble;
  // with neither since nor from, an empty string is parsed and the query fails.
  if (!ParseNumber(byTime ? items.at("since") : items.count("from") ? items.at("from") : "", byTime ? 16 : 10, &low))
    return false;
  const char* upper = byTime ? "till" : "to";
  // An absent upper bound leaves high at 0, read below as open; a present but unparseable one
  // fails the query.
  if (items.count(upper) && !ParseNumber(items.at(upper), byTime ? 16 : 10, &high)) return false;
  std::vector<HistoryMessageRow> rows;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const HistoryMessageRow& m : messages_[channel->second]) {
      // Times compare as their digits, above the packed value's low byte.
      const uint64_t key = byTime ? m.time >> 8 : static_cast<uint64_t>(m.number);
      // Both bounds are inclusive: from=5&to=7 over numbers 4 to 8 keeps 5, 6 and 7.
      if (key >= low && (high == 0 || key <= high)) rows.push_back(m);
    }
  }
  NibbleWriter w;
  WriteHistoryMessages(w, rows);
  *payload = w.bytes();
  return true;
}

void PeripheryService::HandleMessages(const LoopbackRequest& request, LoopbackConnection& conn) {
  // Copied out and unlocked before MessagesPayload, which takes the same non-recursive mutex.
  Fault fault;
  size_t blockSize;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
    blockSize = blockSize_;
  }
  std::vector<uint8_t> payload;
  // The error fault answers 500 before the query is parsed; otherwise a malformed query gets 400.
  if (fault == Fault::kErrorStatus || !MessagesPayload(request.query, &payload)) {
    conn.Write(HttpResponse(fault == Fault::kErrorStatus ? 500 : 400,
                            fault == Fault::kErrorStatus ? "Internal Server Error" : "Bad Request", ""));
    return;
  }
  if (fault == Fault::kCloseBeforeEnd) payload.pop_back();  // the list's end: one byte
  const std::vector<uint8_t> body = ZbinEncoder::Compress(payload, blockSize);
  conn.Write(HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                          {{"Content-Type", "application/octet-stream"}}, false));
}

}  // namespace testing_support
