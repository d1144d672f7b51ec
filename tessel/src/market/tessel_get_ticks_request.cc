// Tick history.
#include "tessel_get_ticks_request.h"

#include <cstdio>
#include <utility>

#include "tessel_connection_manager.h"
#include "tessel_feed_parser.h"
#include "tessel_http_request.h"
#include "tessel_instance.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

// The source name given to the record reader and the request.
constexpr const char* kSource = "tessel_get_ticks_request";
// The line a socket error's log names.
constexpr u32 kSocketErrorLine = 29;

// A trade row: a date, four numbers, the optional value and action, and
// room for values a newer server may append (skipped).
constexpr u64 kMaxTickRecord =
    JRecordSize::Bytes(JRecordSize::kDate + 5 * JRecordSize::kNumber + JRecordSize::kEnd) + JRecordSize::kAppendedBytes;

}  // namespace

std::string GetTicksUrl(const std::string& exchange, const std::string& security, JDateTime from, u32 count) {
  char tail[64];
  // Drops the low 8 bits of from and prints the rest as hexadecimal digits. The count is
  // reinterpreted as signed, so a u32 of 0xFFFFFFF6 is written as -10.
  snprintf(tail, sizeof tail, "&from=%llx&count=%d", static_cast<unsigned long long>(from >> 8),
           static_cast<int>(static_cast<i32>(count)));
  return "/kv2/get-trades-zbin.php?exchange=" + UrlEncodeName(exchange) + "&security=" + UrlEncodeName(security) + tail;
}

JGetTicksParser::JGetTicksParser(TesselGetTicksListener* listener, std::string exchange, std::string security,
                                 u64 cookie)
    : listener_(listener), exchange_(std::move(exchange)), security_(std::move(security)), cookie_(cookie) {
  // Caps a single trade row's size so an oversized record is refused before it is buffered.
  SetMaxRecordSize(kMaxTickRecord);
  ticks_.reserve(10);
}

i32 JGetTicksParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  // The listener hears of the error only without a latch or when TrySet wins, so error and list
  // are not both delivered when a latch is shared.
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
  return code;
}

i32 JGetTicksParser::ParseBlock(const u8* data, u64 size) {
  // An empty block consumes nothing.
  if (size == 0) return 0;
  // After the list's end nothing more is delivered: the rest is consumed
  // unread.
  if (ended_) return static_cast<i32>(size);
  JRecordReader rd(*this, kSource, data, size);
  const i32 end = rd.ReadEnd();
  if (end > 0) {
    ended_ = true;
    // The list goes out only if the latch allows it, so a list after an already reported error is
    // dropped.
    if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnTicks(exchange_, security_, ticks_, cookie_);
    ticks_.clear();
    // shrink_to_fit releases the list's memory now rather than when the parser is destroyed.
    ticks_.shrink_to_fit();
    return rd.Consumed();
  }
  // 0 means not enough bytes yet to tell; a negative result means the record is not an end mark
  // and is read as a trade row.
  if (end == 0) return rd.Shortage();
  JTick tick{};
  const i32 row = ReadTradeRow(rd, tick);
  // A shortage or error from ReadTradeRow is passed on unchanged.
  if (row <= 0) return row;
  // Checked before the push, so with maxTicks_ 3 three rows are kept and the fourth fails the
  // answer.
  if (ticks_.size() >= maxTicks_) return rd.Refuse("Trade list too long: more than " + std::to_string(maxTicks_));
  ticks_.push_back(tick);
  return rd.Consumed();
}

JGetTicksRequest::JGetTicksRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   TesselGetTicksListener* listener, u64 cookie, std::string url)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine), listener_(listener), cookie_(cookie) {
  url_ = std::move(url);
}

void JGetTicksRequest::ReportError(const std::string& text, i32 code) {
  // Request-level errors reach the listener with the caller's cookie, without consulting the
  // latch.
  if (listener_) listener_->OnError(cookie_, text, code);
}

JHttpRequest* JGetTicksRequestFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JGetTicksParser(listener_, exchange_, security_, cookie_);
  auto* request = NewRequest<JGetTicksRequest>(manager, parser, server_, listener_, cookie_,
                                               GetTicksUrl(exchange_, security_, from_, count_));
  // Only a created request links its latch to the parser.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

bool JInstance::GetTicks(const std::string& security, const std::string& exchange, JDateTime from, u32 count,
                         TesselGetTicksListener* listener, u64 cookie) {
  if (!authorized()) {
    // Unauthorized calls are reported with the cookie; a missing connection manager returns false
    // silently.
    NotAuthorized(listener, cookie);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  JGetTicksRequestFactory factory(listener, DataServer(), exchange, security, from, count, cookie);
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace tessel
