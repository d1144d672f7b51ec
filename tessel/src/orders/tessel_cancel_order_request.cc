// The server's description of a refused order.
#include "tessel_cancel_order_request.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "tessel_action_parser.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

// Passed both to the record reader and to the one-shot request, so parse errors and socket errors
// from this request carry the same source name.
constexpr const char* kSource = "tessel_cancel_order_request";
// The lines the log and parse-error texts name.
constexpr u32 kSocketErrorLine = 22;
// Each read step in ParseBlock fails with its own constant, so a parse error text tells which
// field stopped the record: order number, time, text or record end.
constexpr u32 kOrderNoLine = 47;
constexpr u32 kTimeLine = 48;
constexpr u32 kTextLine = 49;
constexpr u32 kRecordEndLine = 50;

}  // namespace

// The order number is written in decimal with no padding; for example, 5021 gives
// "/kv2/get-order-error.php?orderno=5021".
std::string GetCancelOrderDescrUrl(i64 orderNo) {
  return "/kv2/get-order-error.php?orderno=" + std::to_string(orderNo);
}

JGetCancelOrderDescrParser::JGetCancelOrderDescrParser(TesselCancelOrderDescrListener* listener, u64 cookie)
    : listener_(listener), cookie_(cookie) {
  // Once this many decoded bytes wait without forming a whole record, the answer fails instead of
  // waiting for more.
  SetMaxRecordSize(kRecordWaitLimit);
}

i32 JGetCancelOrderDescrParser::OnHeader(const char* name, const char* value) {
  // Only Content-Type is read. With no such header charset_ stays empty and ParseBlock leaves the
  // text as received.
  if (strcmp(name, "Content-Type") == 0) JActionParser::ReadCharset(value, charset_);
  return 0;
}

i32 JGetCancelOrderDescrParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  // The base handler runs first. The listener then hears only if no latch is set, or if this call
  // is the first to claim it, so a description already reported suppresses a later error.
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
  return 0;
}

i32 JGetCancelOrderDescrParser::ParseBlock(const u8* data, u64 size) {
  // An empty block consumes nothing.
  if (size == 0) return 0;
  JRecordReader rd(*this, kSource, data, size);
  // A list end where the record would start: the answer is over.
  const i32 end = rd.ReadEnd();
  // Zero from ReadEnd means too few bytes to tell a list end from a record, so the reader reports
  // a shortage and waits for more.
  if (end == 0) return rd.Shortage();
  if (end > 0) return rd.Consumed();

  JOrderErrorDescr d;
  i32 r = rd.ReadInt64(d.orderNo);
  // A read that returns zero or less hands its result and this field's line to Fail, and Fail's
  // result ends the call.
  if (r <= 0) return rd.Fail(r, kOrderNoLine);
  r = rd.ReadDateTime(d.time);
  if (r <= 0) return rd.Fail(r, kTimeLine);
  r = rd.ReadString(d.text, sizeof d.text);
  if (r <= 0) return rd.Fail(r, kTextLine);
  r = rd.SkipRecord();
  if (r <= 0) return rd.Fail(r, kRecordEndLine);

  // The text is converted only when a charset was named and it is not already CP1251. The copy is
  // cut to sizeof d.text - 1 bytes so the terminating NUL always fits.
  if (!charset_.empty() && charset_ != "CP1251") {
    std::string converted;
    ConvertCharset(converted, d.text, charset_, "CP1251");
    const size_t n = std::min(converted.size(), sizeof d.text - 1);
    memcpy(d.text, converted.data(), n);
    d.text[n] = '\0';
  }
  // The same latch as in OnError, so one request gives at most one report when a latch is set.
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnDescription(d, cookie_);
  return rd.Consumed();
}

JGetCancelOrderDescr::JGetCancelOrderDescr(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                           i64 orderNo, TesselCancelOrderDescrListener* listener, u64 cookie)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kSocketErrorLine), listener_(listener), cookie_(cookie) {
  url_ = GetCancelOrderDescrUrl(orderNo);
}

void JGetCancelOrderDescr::ReportError(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(cookie_, text, code);
}

JHttpRequest* JGetCancelOrderDescrFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JGetCancelOrderDescrParser(listener_, cookie_);
  auto* request = NewRequest<JGetCancelOrderDescr>(manager, parser, server_, orderNo_, listener_, cookie_);
  // The parser shares the request's result latch only when the request was created.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

bool JInstance::GetCancelOrderDescr(i64 orderNo, TesselCancelOrderDescrListener* listener, u64 cookie) {
  // An unauthorized call reports through NotAuthorized and returns false without building a
  // request.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  JGetCancelOrderDescrFactory factory(DataServer(), orderNo, listener, cookie);
  // The final true asks the manager to connect asynchronously.
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace tessel
