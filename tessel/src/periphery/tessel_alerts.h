// Price alerts: three GETs to the data server.
//
//   "/kv2/get-alerts-zbin.php"  the alert list (one alert, or all of them),
//                               a compressed list of JAlert records that
//                               reaches the alerts listener whole, at its
//                               end mark;
//   "/kv2/add-alert.php"        adds (or replaces) an alert,
//   "/kv2/remove-alert.php"     removes one;
// the last two are answered in plain text, read by the action parser of
// the order requests and reported to the host's alert-action listener
// through a small adapter (JActionAlertsListener).
//
// One report per request. Every request owns its parser and, for add and
// remove, the adapter; the request's result latch lets exactly one report
// through, whichever comes first: the parser's result, the parser's error
// or the socket's failure (a close before the answer is one). Later events
// of the same request are dropped, and the adapter goes with its request,
// so an answer that never completes leaks nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/alert_records.h"
#include "tessel/listeners.h"
#include "tessel_lz77_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

// The names the server knows for an alert's field (0 "INVALID", 1 "LAST",
// 2 "BID", 3 "ASK", 4 "VOLUME") and condition (0 "INVALID", 1 "FALL",
// 2 "RAISE"). A code outside a table gives its "INVALID", which the server
// refuses.
const char* AlertFieldName(u32 field);
const char* AlertConditionName(u32 condition);

// The queries, names percent-encoded and never cut. Numbers are written
// the same in every locale: the condition value with six decimals, days
// and flags as signed 32-bit decimals (as the server has always read
// them).
struct JAddAlertParams {
  std::string portfolio;
  std::string exchange;
  std::string security;
  i64 alertNo = 0;
  u32 field = 0;
  u32 condition = 0;
  f64 conditionValue = 0;
  u32 days = 0;
  u32 flags = 0;
  std::string workspace;
  std::string sound;
  std::string email;
  std::string sms;
};
std::string AddAlertUrl(const JAddAlertParams& alert);
std::string RemoveAlertUrl(const std::string& portfolio, i64 alertNo);
// alertNo 0: every alert.
std::string GetAlertsUrl(i64 alertNo);

// The alert list: one record, or the list's end mark, per ParseBlock call.
// The records reach the listener once, at the end mark, with the
// request's cookie; a list longer than kMaxAlerts fails with -1001.
class JAlertsParser : public JLZ77Parser {
 public:
  static constexpr size_t kMaxAlerts = 65536;

  JAlertsParser(TesselAlertsListener* listener, u64 cookie);

  i32 ParseBlock(const u8* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;

  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }

 private:
  TesselAlertsListener* listener_;
  std::vector<JAlert> records_;
  u64 cookie_;
  JResultLatch* latch_ = nullptr;
};

class JGetAlertsRequest : public JOneShotRequest<Http> {
 public:
  JGetAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                    TesselAlertsListener* listener, u64 cookie, i64 alertNo);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  TesselAlertsListener* listener_;
  u64 cookie_;
};

class JGetAlertsFactory : public JHttpRequestFactory {
 public:
  JGetAlertsFactory(TesselAlertsListener* listener, const sockaddr_in& server, i64 alertNo, u64 cookie)
      : listener_(listener), server_(server), alertNo_(alertNo), cookie_(cookie) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselAlertsListener* listener_;
  sockaddr_in server_;
  i64 alertNo_;
  u64 cookie_;
};

// Turns the action parser's reports into the alert-action listener's:
// OnActionResult(0, portfolio, exchange, security, message, cookie) (the
// order number, action name, external id and tag are dropped) and
// OnError(cookie, text, code). Only the first report of its request gets
// through (the request's latch); the adapter is owned by its request.
class JActionAlertsListener : public TesselOrderActionResultListener {
 public:
  JActionAlertsListener(TesselPortfolioActionResultListener* owner, u64 cookie) : owner_(owner), cookie_(cookie) {}
  virtual ~JActionAlertsListener() = default;

  void OnActionResult(u64 reserved, const std::string& portfolio, const std::string& exchange,
                      const std::string& security, i64 orderNo, const std::string& message, const std::string& action,
                      u32 extOrderId, u64 tag) override;
  void OnError(u64 extOrderId, u64 tag, const std::string& text, i32 code) override;

  // The request's failure, which has already taken the latch.
  void ReportFailure(const std::string& text, i32 code);
  void SetResultLatch(JResultLatch* latch) { latch_ = latch; }

 private:
  bool First() { return !latch_ || latch_->TrySet(); }

  TesselPortfolioActionResultListener* owner_;
  u64 cookie_;
  JResultLatch* latch_ = nullptr;
};

// The add and remove requests: each owns its adapter, and reports its
// socket failures through it. They differ in the line their socket-error
// log names.
class JAlertActionRequest : public JOneShotRequest<Http> {
 public:
  JAlertActionRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, u32 sourceLine,
                      std::unique_ptr<JActionAlertsListener> adapter, std::string url);

 protected:
  void ReportError(const std::string& text, i32 code) override;

 private:
  std::unique_ptr<JActionAlertsListener> adapter_;
};

class JAddAlertsRequest : public JAlertActionRequest {
 public:
  JAddAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                    std::unique_ptr<JActionAlertsListener> adapter, std::string url);
};

class JRemoveAlertsRequest : public JAlertActionRequest {
 public:
  JRemoveAlertsRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                       std::unique_ptr<JActionAlertsListener> adapter, std::string url);
};

class JAddAlertFactory : public JHttpRequestFactory {
 public:
  JAddAlertFactory(TesselPortfolioActionResultListener* listener, const sockaddr_in& server, JAddAlertParams alert,
                   u64 cookie)
      : listener_(listener), server_(server), alert_(std::move(alert)), cookie_(cookie) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselPortfolioActionResultListener* listener_;
  sockaddr_in server_;
  JAddAlertParams alert_;
  u64 cookie_;
};

class JRemoveAlertFactory : public JHttpRequestFactory {
 public:
  JRemoveAlertFactory(TesselPortfolioActionResultListener* listener, const sockaddr_in& server, std::string portfolio,
                      i64 alertNo, u64 cookie)
      : listener_(listener), server_(server), portfolio_(std::move(portfolio)), alertNo_(alertNo), cookie_(cookie) {}
  JHttpRequest* Create(JConnectionManager* manager) override;

 private:
  TesselPortfolioActionResultListener* listener_;
  sockaddr_in server_;
  std::string portfolio_;
  i64 alertNo_;
  u64 cookie_;
};

}  // namespace tessel
