// Price alerts.
#include "tessel_alerts.h"

#include <charconv>
#include <iterator>
#include <new>
#include <system_error>

#include "tessel_action_parser.h"
#include "tessel_connection_manager.h"
#include "tessel_http_request.h"
#include "tessel_instance.h"
#include "tessel_record_reader.h"

namespace tessel {
namespace {

constexpr const char* kSource = "tessel_alerts";  // the name its log and parse-error lines carry
// The lines the socket-error logs name.
constexpr u32 kGetAlertsSocketErrorLine = 36;
constexpr u32 kAddAlertSocketErrorLine = 132;
constexpr u32 kRemoveAlertSocketErrorLine = 157;

constexpr const char* kFieldNames[] = {"INVALID", "LAST", "BID", "ASK", "VOLUME"};
constexpr const char* kConditionNames[] = {"INVALID", "FALL", "RAISE"};

using Size = JRecordSize;
// The reader parses one alert record as six strings (text1, text2, text3 at 64 bytes; longText1 to
// longText3 at 256), nine numbers (number, int1 to int6, real1, real2) and three dates (time1 to
// time3) before its end. The constructor passes this total to SetMaxRecordSize.
constexpr u64 kMaxAlertRecord =
    Size::Bytes(3 * Size::String(64) + 3 * Size::String(256) + 9 * Size::kNumber + 3 * Size::kDate + Size::kEnd) +
    Size::kAppendedBytes;

// Decimal texts that do not depend on the host's locale.
std::string Decimal(i64 value) {
  // The longest i64 in decimal, "-9223372036854775808", has 20 characters, so to_chars always fits
  // and r.ptr marks the end of the digits.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

// As printf's "%f": fixed, six decimals, "nan" and "inf" as they are.
std::string SixDecimals(f64 value) {
  char text[512];  // the largest double has 309 integer digits
  // to_chars ignores the locale. With fixed format and six decimals, the largest finite double
  // needs 309 digits, a sign, a point and 6 decimals, which is 317 characters, well under 512.
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "0.000000";
  return std::string(text, r.ptr);
}

}  // namespace

// std::size takes the table's count at compile time, so adding a name to kFieldNames widens the
// accepted codes with no other change. With five names, field 5 falls back to index 0.
const char* AlertFieldName(u32 field) { return field < std::size(kFieldNames) ? kFieldNames[field] : kFieldNames[0]; }

const char* AlertConditionName(u32 condition) {
  return condition < std::size(kConditionNames) ? kConditionNames[condition] : kConditionNames[0];
}

// Builds the query in a fixed parameter order. Portfolio, exchange and security go through
// UrlEncodeName, while workspace, sound, email and sms go through UrlEncode. For example, alertNo
// 12, field 1, condition 2 and value 101.5 give
// "...&alertno=12&field=LAST&cond=RAISE&cond_value=101.500000".
std::string AddAlertUrl(const JAddAlertParams& a) {
  std::string url = "/kv2/add-alert.php?portfolio=" + UrlEncodeName(a.portfolio);
  url += "&exchange=" + UrlEncodeName(a.exchange);
  url += "&security=" + UrlEncodeName(a.security);
  url += "&alertno=" + Decimal(a.alertNo);
  url += "&field=";
  url += AlertFieldName(a.field);
  url += "&cond=";
  url += AlertConditionName(a.condition);
  url += "&cond_value=" + SixDecimals(a.conditionValue);
  // The cast reinterprets values above 2147483647, so days 4294967295 is sent as "-1".
  url += "&days=" + Decimal(static_cast<i32>(a.days));
  url += "&flags=" + Decimal(static_cast<i32>(a.flags));
  // flagsmart is always sent, and always with an empty value.
  url += "&flagsmart=";
  url += "&workspace=" + UrlEncode(a.workspace);
  url += "&sound=" + UrlEncode(a.sound);
  url += "&email=" + UrlEncode(a.email);
  url += "&sms=" + UrlEncode(a.sms);
  return url;
}

// For example, alertNo 7 gives "/kv2/remove-alert.php?portfolio=" followed by the encoded
// portfolio and "&alertno=7". A negative number keeps its minus sign.
std::string RemoveAlertUrl(const std::string& portfolio, i64 alertNo) {
  return "/kv2/remove-alert.php?portfolio=" + UrlEncodeName(portfolio) + "&alertno=" + Decimal(alertNo);
}

std::string GetAlertsUrl(i64 alertNo) {
  // The all-alerts path keeps its trailing '?' with no parameters after it. Any other number,
  // negative included, is sent as alertno.
  if (alertNo == 0) return "/kv2/get-alerts-zbin.php?";
  return "/kv2/get-alerts-zbin.php?alertno=" + Decimal(alertNo);
}

// ---- the alert list --------------------------------------------------------

JAlertsParser::JAlertsParser(TesselAlertsListener* listener, u64 cookie) : listener_(listener), cookie_(cookie) {
  SetMaxRecordSize(kMaxAlertRecord);
}

// The base handler runs first. The listener hears the error only if this call wins the latch it
// shares with the request, so a socket failure after a parse error, or the reverse, yields one
// report. The code is returned unchanged so the failure propagates.
i32 JAlertsParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnError(cookie_, text, code);
  return code;
}

i32 JAlertsParser::ParseBlock(const u8* data, u64 size) {
  if (size == 0) return 0;
  JRecordReader rd(*this, kSource, data, size);
  // If ReadEnd returns zero, Shortage() is returned. A positive value is the list's end mark. A
  // negative value means an alert record follows.
  const i32 end = rd.ReadEnd();
  if (end == 0) return rd.Shortage();
  if (end > 0) {
    // The first argument is always 0. If the latch is already taken, the list is dropped. records_
    // is cleared either way, so nothing carries over.
    if (listener_ && (!latch_ || latch_->TrySet())) listener_->OnAlerts(0, records_, cookie_);
    records_.clear();
    return rd.Consumed();
  }
  JAlert a{};
  // The reads follow the record's field order on the wire. Moving one makes every later field
  // misread. Each size bounds the copy into its fixed buffer.
  TESSEL_READ(rd, rd.ReadString(a.text1, sizeof a.text1));
  TESSEL_READ(rd, rd.ReadString(a.text2, sizeof a.text2));
  TESSEL_READ(rd, rd.ReadInt64(a.number));
  TESSEL_READ(rd, rd.ReadDateTime(a.time1));
  TESSEL_READ(rd, rd.ReadInt32(a.int1));
  TESSEL_READ(rd, rd.ReadDateTime(a.time2));
  TESSEL_READ(rd, rd.ReadInt32(a.int2));
  TESSEL_READ(rd, rd.ReadInt32(a.int3));
  TESSEL_READ(rd, rd.ReadInt32(a.int4));
  TESSEL_READ(rd, rd.ReadDouble(a.real1));
  TESSEL_READ(rd, rd.ReadDateTime(a.time3));
  TESSEL_READ(rd, rd.ReadDouble(a.real2));
  TESSEL_READ(rd, rd.ReadInt32(a.int5));
  TESSEL_READ(rd, rd.ReadInt32(a.int6));
  TESSEL_READ(rd, rd.ReadString(a.longText1, sizeof a.longText1));
  TESSEL_READ(rd, rd.ReadString(a.longText2, sizeof a.longText2));
  TESSEL_READ(rd, rd.ReadString(a.longText3, sizeof a.longText3));
  TESSEL_READ(rd, rd.ReadString(a.text3, sizeof a.text3));
  // Skipping to the record's end means any fields after text3 are ignored instead of being read as
  // the next record.
  TESSEL_READ(rd, rd.SkipRecord());
  // The check runs before the push, so exactly 65536 alerts are accepted and the 65537th is
  // refused.
  if (records_.size() >= kMaxAlerts)
    return rd.Refuse("Alert list too long: more than " + std::to_string(kMaxAlerts) + " alerts");
  records_.push_back(a);
  return rd.Consumed();
}

JGetAlertsRequest::JGetAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                     TesselAlertsListener* listener, u64 cookie, i64 alertNo)
    : JOneShotRequest<Http>(manager, parser, server, kSource, kGetAlertsSocketErrorLine),
      listener_(listener),
      cookie_(cookie) {
  url_ = GetAlertsUrl(alertNo);
}

// Uses the cookie the parser uses, so the host sees one cookie for a GetAlerts call whichever side
// fails.
void JGetAlertsRequest::ReportError(const std::string& text, i32 code) {
  if (listener_) listener_->OnError(cookie_, text, code);
}

JHttpRequest* JGetAlertsFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JAlertsParser(listener_, cookie_);
  auto* request = NewRequest<JGetAlertsRequest>(manager, parser, server_, listener_, cookie_, alertNo_);
  // The latch is wired only once the request exists. A parser with no latch reports every error
  // and list, because a null latch_ passes the test.
  if (request) parser->SetResultLatch(request->resultLatch());
  return request;
}

// ---- add and remove ---------------------------------------------------------

void JActionAlertsListener::OnActionResult(u64, const std::string& portfolio, const std::string& exchange,
                                           const std::string& security, i64, const std::string& message,
                                           const std::string&, u32, u64) {
  // The order number, action, external id and tag are dropped. 0 takes the first slot, and First()
  // consumes the latch, so a later parser error is silent.
  if (owner_ && First()) owner_->OnActionResult(0, portfolio, exchange, security, message, cookie_);
}

void JActionAlertsListener::OnError(u64, u64, const std::string& text, i32 code) {
  if (owner_ && First()) owner_->OnError(cookie_, text, code);
}

// Skips First(): the request has already taken the latch before reporting its own failure.
void JActionAlertsListener::ReportFailure(const std::string& text, i32 code) {
  if (owner_) owner_->OnError(cookie_, text, code);
}

JAlertActionRequest::JAlertActionRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                         u32 sourceLine, std::unique_ptr<JActionAlertsListener> adapter,
                                         std::string url)
    : JOneShotRequest<Http>(manager, parser, server, kSource, sourceLine), adapter_(std::move(adapter)) {
  // adapter_ is dereferenced unchecked, so callers must pass a non-null adapter; NewActionRequest
  // returns before this when allocation fails. The latch is wired before the request can deliver
  // anything.
  adapter_->SetResultLatch(resultLatch());
  url_ = std::move(url);
}

void JAlertActionRequest::ReportError(const std::string& text, i32 code) { adapter_->ReportFailure(text, code); }

JAddAlertsRequest::JAddAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                     std::unique_ptr<JActionAlertsListener> adapter, std::string url)
    : JAlertActionRequest(manager, parser, server, kAddAlertSocketErrorLine, std::move(adapter), std::move(url)) {}

JRemoveAlertsRequest::JRemoveAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                           std::unique_ptr<JActionAlertsListener> adapter, std::string url)
    : JAlertActionRequest(manager, parser, server, kRemoveAlertSocketErrorLine, std::move(adapter), std::move(url)) {}

namespace {

// The adapter, its parser and the request, or nothing at all. The parser
// reports to the adapter, which the request owns from then on; until the
// request exists, the adapter is this function's.
template <typename Request>
JHttpRequest* NewActionRequest(JConnectionManager* manager, const sockaddr_in& server,
                               TesselPortfolioActionResultListener* owner, u64 cookie, const std::string& portfolio,
                               const std::string& exchange, const std::string& security, std::string url) {
  std::unique_ptr<JActionAlertsListener> adapter(new (std::nothrow) JActionAlertsListener(owner, cookie));
  if (!adapter) return nullptr;
  // The parser keeps a raw pointer to the adapter, which stays valid only while the request that
  // receives the adapter below owns it.
  auto* parser = new (std::nothrow) JActionParser(adapter.get(), portfolio, exchange, security, 0, 0, 0);
  return NewRequest<Request>(manager, parser, server, std::move(adapter), std::move(url));
}

}  // namespace

JHttpRequest* JAddAlertFactory::Create(JConnectionManager* manager) {
  // The parser is given the alert's own portfolio, exchange and security alongside the URL.
  return NewActionRequest<JAddAlertsRequest>(manager, server_, listener_, cookie_, alert_.portfolio, alert_.exchange,
                                             alert_.security, AddAlertUrl(alert_));
}

JHttpRequest* JRemoveAlertFactory::Create(JConnectionManager* manager) {
  // A removal knows only the portfolio, so the parser gets empty exchange and security texts.
  return NewActionRequest<JRemoveAlertsRequest>(manager, server_, listener_, cookie_, portfolio_, "", "",
                                                RemoveAlertUrl(portfolio_, alertNo_));
}

// ---- the instance's operations --------------------------------------------

bool JInstance::AddAlert(const std::string& portfolio, TesselPortfolioActionResultListener* listener, u64 cookie,
                         const std::string& exchange, const std::string& security, i64 alertNo, u32 field,
                         u32 condition, f64 conditionValue, u32 days, u32 flags, const std::string& workspace,
                         const std::string& sound, const std::string& email, const std::string& sms) {
  // Authorization is checked first: NotAuthorized notifies the listener and no request is built.
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  // Without a connection manager the call fails without telling the listener.
  if (!manager) return false;
  JAddAlertParams alert{portfolio, exchange, security,  alertNo, field, condition, conditionValue,
                        days,      flags,    workspace, sound,   email, sms};
  // The factory is a local and ends with this call, so Execute gets only its address for the
  // duration of the call.
  JAddAlertFactory factory(listener, DataServer(), std::move(alert), cookie);
  return manager->Execute(&factory, nullptr, true);
}

bool JInstance::GetAlerts(i64 alertNo, TesselAlertsListener* listener, u64 cookie) {
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  // Same pattern as AddAlert, with alertNo 0 asking for every alert.
  JGetAlertsFactory factory(listener, DataServer(), alertNo, cookie);
  return manager->Execute(&factory, nullptr, true);
}

bool JInstance::RemoveAlert(i64 alertNo, const std::string& portfolio, TesselPortfolioActionResultListener* listener,
                            u64 cookie) {
  if (!authorized()) {
    NotAuthorized(listener, cookie);
    return false;
  }
  JConnectionManager* manager = m_connectionManager;
  if (!manager) return false;
  // The portfolio is copied into the factory, which moves it into its own member.
  JRemoveAlertFactory factory(listener, DataServer(), portfolio, alertNo, cookie);
  return manager->Execute(&factory, nullptr, true);
}

}  // namespace tessel
