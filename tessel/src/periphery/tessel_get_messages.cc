// Message history.
#include "tessel_get_messages.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "tessel_connection_manager.h"
#include "tessel_http_request.h"
#include "tessel_instance.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_alerts";  // the name its log and parse-error lines carry
// The line a socket error's log names.
constexpr u32 kSocketErrorLine = 81;

// Tag C and, when it was a high nibble, its padding: the text's bytes
// start at the next byte.
i32 TakeStringTag(JNibbleCursor& at) {
  // Returns 0 when no nibble is left, -1 when the next nibble is not the string tag, and 1 after
  // stepping to the byte boundary.
  if (at.AtEnd()) return 0;
  if (at.Nibble() != nibble::kTagString) return -1;
  at.NextByte();
  return 1;
}

// 32 bytes hold any 64-bit value in hex (16 digits) or decimal (20 digits), so snprintf never
// truncates here.
std::string Number(const char* format, unsigned long long value) {
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A JDateTime's digits YYYYMMDDhhmmss, as hex nibbles above its low byte.
std::string TimeDigits(i64 time) { return Number("%llx", static_cast<u64>(time) >> 8); }
std::string Decimal(i64 value) { return std::to_string(value); }

}  // namespace

// For example, byTime false, from 100 and to 0 give "...channel=<encoded>&from=100" with no "to".
// With byTime, a zero till likewise leaves out "&till". TimeDigits shifts right by 8 and prints
// hex, so the low byte never reaches the query.
std::string GetMessagesUrl(const std::string& channel, i64 from, i64 to, bool byTime) {
  std::string url = "/kv2/get-messages-zbin.php?channel=" + UrlEncode(channel);
  if (byTime) {
    url += "&since=" + TimeDigits(from);
    if (to != 0) url += "&till=" + TimeDigits(to);
  } else {
    url += "&from=" + Decimal(from);
    if (to != 0) url += "&to=" + Decimal(to);
  }
  return url;
}

JGetMessagesParser::JGetMessagesParser(TesselGetMessagesListener* listener, std::string channel, u64 cookie)
    : listener_(listener), cookie_(cookie), channel_(std::move(channel)) {}

// Same latch pattern as the alert parser: one report per request, whether the error comes from
// here or from the socket.
i32 JGetMessagesParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
  return code;
}

i32 JGetMessagesParser::ReadHead(const u8* data, u64 size) {
  JRecordReader rd(*this, kSource, data, size);
  const i32 end = rd.ReadEnd();
  // A positive ReadEnd is the end mark. The list goes out once, with the channel, and is cleared.
  if (end > 0) {
    if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnMessages(channel_, records_, cookie_);
    records_.clear();
    return rd.Consumed();
  }
  JHistoryMessage m;
  TESSEL_READ(rd, rd.ReadInt64(m.number));
  TESSEL_READ(rd, rd.ReadDateTime(m.time));
  TESSEL_READ(rd, TakeStringTag(rd.cursor()));
  // The record is pushed before its texts arrive, because states 2 to 7 append into
  // records_.back(). Those states are reached only after this push.
  records_.push_back(std::move(m));
  state_ = 2;
  return rd.Consumed();
}

i32 JGetMessagesParser::ReadText(std::string& text, const u8* data, u64 size) {
  const auto* zero = static_cast<const u8*>(memchr(data, 0, size));
  const u64 n = zero ? static_cast<u64>(zero - data) : size;
  // Written as a subtraction so the test cannot overflow. text never exceeds maxTextBytes_,
  // because every append passes this check. With the 1 MiB default, a text holding 1048000 bytes
  // accepts at most 576 more.
  if (n > maxTextBytes_ - text.size()) {
    SetErrorText("Message text too long: more than " + std::to_string(maxTextBytes_) + " bytes");
    return TesselError_BadResponse;
  }
  text.append(reinterpret_cast<const char*>(data), n);
  // With no zero byte, the whole block is consumed and the state stays, so the next call keeps
  // appending. With a zero byte, the text bytes and the zero are consumed and the state advances:
  // 2 to 3, 4 to 5, 6 to 7.
  if (!zero) return static_cast<i32>(n);
  ++state_;
  return static_cast<i32>(n + 1);
}

i32 JGetMessagesParser::ReadTag(const u8* data, u64 size) {
  JRecordReader rd(*this, kSource, data, size);
  TESSEL_READ(rd, TakeStringTag(rd.cursor()));
  // Moves from a tag state to the following text's state: 3 to 4, 5 to 6.
  ++state_;
  return rd.Consumed();
}

i32 JGetMessagesParser::SkipRest(const u8* data, u64 size) {
  JRecordReader rd(*this, kSource, data, size);
  TESSEL_READ(rd, rd.SkipRecord());
  // Returns to state 0 so the next block is read as a record head or the end mark.
  state_ = 0;
  return rd.Consumed();
}

i32 JGetMessagesParser::ParseBlock(const u8* data, u64 size) {
  if (size == 0) return 0;
  switch (state_) {
    case 2:
      return ReadText(records_.back().text1, data, size);
    case 4:
      return ReadText(records_.back().text2, data, size);
    case 6:
      return ReadText(records_.back().text3, data, size);
    case 3:
    case 5:
      return ReadTag(data, size);
    case 7:
      return SkipRest(data, size);
    default:
      // State 0 and any value not listed read a head.
      return ReadHead(data, size);
  }
}

JGetMessagesRequest::JGetMessagesRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                         TesselGetMessagesListener* listener, u64 cookie, std::string url)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine), listener_(listener), cookie_(cookie) {
  url_ = std::move(url);
}

void JGetMessagesRequest::ReportError(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(cookie_, text, code);
}

JHttpRequest* JGetMessagesFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JGetMessagesParser(listener_, channel_, cookie_);
  auto* request = NewRequest<JGetMessagesRequest>(manager, parser, server_, listener_, cookie_,
                                                  GetMessagesUrl(channel_, from_, to_, byTime_));
  // The parser shares the request's latch only when the request was created.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

namespace {

// Callers check authorization. This checks only for a manager, and fails without notifying the
// listener when there is none.
bool SendGetMessages(JInstance& instance, JConnectionManager* manager, TesselGetMessagesListener* listener,
                     u64 cookie, const std::string& channel, i64 from, i64 to, bool byTime) {
  if (!manager) return false;
  JGetMessagesFactory factory(listener, instance.DataServer(), cookie, channel, from, to, byTime);
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace

bool JInstance::GetMessages(const std::string& channel, i64 from, i64 to, TesselGetMessagesListener* listener,
                            u64 cookie) {
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  return SendGetMessages(*this, m_connectionManager, listener, cookie, channel, from, to, false);
}

bool JInstance::GetMessagesByTime(const std::string& channel, JDateTime since, JDateTime till,
                                  TesselGetMessagesListener* listener, u64 cookie) {
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  // The JDateTime values ride in the from and to slots; byTime makes GetMessagesUrl print them as
  // time digits.
  return SendGetMessages(*this, m_connectionManager, listener, cookie, channel, static_cast<i64>(since),
                         static_cast<i64>(till), true);
}

}  // namespace tessel
