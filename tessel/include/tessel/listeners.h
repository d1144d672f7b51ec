// The callback interfaces through which the library reports results and
// failures, and the log sink with its levels.
//
// The host implements them and passes a pointer with each request; the
// library keeps it, without owning it, until the answer or the error was
// delivered, and never deletes it. Listeners run on library worker threads,
// on the thread that called the operation (refusals reported at once) or on
// the order-stream sending thread, several at a time: an implementation
// guards its own state. Vectors are handed over by reference; the library
// does not use them after the call, so a listener may move their content.
//
// Error operations receive a text and a code (see errors.h); listeners of
// one-shot requests also get back the caller's cookie.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tessel/records_fwd.h"
#include "tessel/types.h"

namespace tessel {

using JSecurityKey = std::pair<std::string, std::string>;  // exchange, security

class TesselLogger {
 public:
  // A finished line, called with the library's log lock held: the sink must
  // not log back into the library.
  virtual void Write(const std::string& line) = 0;

 protected:
  ~TesselLogger() = default;
};

// The log levels given to Startup: 1 fatal, 2 error, 3 warning,
// 4 information, 5 trace, 6 verbose, 7 hex dumps. The sink hears the
// messages of the configured level and below.
enum : i32 {
  LogLevel_Fatal = 1,
  LogLevel_Error = 2,
  LogLevel_Warn = 3,
  LogLevel_Info = 4,
  LogLevel_Trace = 5,
  LogLevel_Verbose = 6,
  LogLevel_Dump = 7,
};

class TesselLogonListener {
 public:
  virtual void OnLogon(std::vector<JPortfolioEntry>& portfolios, std::vector<std::string>& news,
                       std::vector<std::string>& exchanges) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;
  virtual void OnUpdateNotice(const std::string& first, JDateTime when, const std::string& third) = 0;

 protected:
  ~TesselLogonListener() = default;
};

class TesselReferenceSecuritiesListener {
 public:
  virtual void OnSecurities(std::vector<JSecurity>& securities, std::vector<JGuideEntry>& first,
                            std::vector<JGuideEntry>& second, std::vector<JGuideEntry>& third) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;

 protected:
  ~TesselReferenceSecuritiesListener() = default;
};

class TesselQuotesListener {
 public:
  virtual void OnQuote(const std::string& exchange, const std::string& security, const JQuote& quote) = 0;
  // Never called by the library.
  virtual void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>& quotes) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;

 protected:
  ~TesselQuotesListener() = default;
};

// Order book.
class TesselOrdersListener {
 public:
  virtual void OnBidAsks(const std::string& exchange, const std::string& security,
                         std::vector<JBidAskRow>& rows) = 0;
  // Never called by the library.
  virtual void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>& books) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;

 protected:
  ~TesselOrdersListener() = default;
};

class TesselTradesListener {
 public:
  virtual void OnTrades(const std::string& exchange, const std::string& security, std::vector<JTick>& ticks) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;

 protected:
  ~TesselTradesListener() = default;
};

// Messages feed.
class TesselMessagesListener {
 public:
  virtual void OnMessage(const std::string& channel, const JMessage& message) = 0;
  virtual void OnError(const std::string& text, i32 code) = 0;

 protected:
  ~TesselMessagesListener() = default;
};

// Portfolio stream: one data operation per record kind.
class TesselPortfolioListener {
 public:
  virtual void OnPortfolio(const std::string& portfolio, const JMoney& money) = 0;        // kind 0
  virtual void OnMyOrder(const std::string& portfolio, const JMyOrder& order) = 0;        // kinds 1, 5
  virtual void OnRecordKind6(const std::string& portfolio, const JRecordKind6& record) = 0;
  virtual void OnRecordKind8(const std::string& portfolio, const JRecordKind8& record) = 0;
  virtual void OnReserved() = 0;                                                           // no caller
  virtual void OnMyTrade(const std::string& portfolio, const JMyTrade& trade) = 0;        // kind 2
  virtual void OnPosition(const std::string& portfolio, const JPosition& position) = 0;   // kind 3
  virtual void OnMyClosePos(const std::string& portfolio, const JClosePos& closePos) = 0; // kind 4
  virtual void OnRecordKind9(const std::string& portfolio, const JPosition& position) = 0;
  virtual void OnError(const std::string& portfolio, const std::string& text, i32 code) = 0;

 protected:
  ~TesselPortfolioListener() = default;
};

// All-portfolios request, delivered in batches; state is the caller's value.
class TesselPortfolioMassListener {
 public:
  virtual void OnMyOrders(const std::string& portfolio, std::vector<JMyOrder>& orders, bool last, void* state) = 0;
  virtual void OnMyTrades(const std::string& portfolio, std::vector<JMyTrade>& trades, bool last, void* state) = 0;
  virtual void OnMyClosePos(const std::string& portfolio, std::vector<JClosePos>& closePos, bool last,
                            void* state) = 0;
  virtual void OnError(const std::string& text, i32 code, void* state) = 0;

 protected:
  ~TesselPortfolioMassListener() = default;
};

class TesselOrderActionResultListener {
 public:
  virtual void OnActionResult(u64 reserved, const std::string& portfolio, const std::string& exchange,
                              const std::string& security, i64 orderNo, const std::string& message,
                              const std::string& action, u32 extOrderId, u64 tag) = 0;
  virtual void OnError(u64 extOrderId, u64 tag, const std::string& text, i32 code) = 0;

 protected:
  ~TesselOrderActionResultListener() = default;
};

// Alert actions.
class TesselPortfolioActionResultListener {
 public:
  virtual void OnActionResult(u64 reserved, const std::string& portfolio, const std::string& exchange,
                              const std::string& security, const std::string& message, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselPortfolioActionResultListener() = default;
};

class TesselHistoryBarsListener {
 public:
  virtual void OnBars(const std::string& exchange, const std::string& security, u32 interval, u64 cookie,
                      std::vector<JBar>& bars) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselHistoryBarsListener() = default;
};

class TesselCancelOrderDescrListener {
 public:
  virtual void OnDescription(const JOrderErrorDescr& description, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselCancelOrderDescrListener() = default;
};

class TesselGetTicksListener {
 public:
  virtual void OnTicks(const std::string& exchange, const std::string& security, std::vector<JTick>& ticks,
                       u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetTicksListener() = default;
};

class TesselGetMyOrdersListener {
 public:
  virtual void OnMyOrders(const std::string& portfolio, std::vector<JMyOrder>& orders, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetMyOrdersListener() = default;
};

class TesselGetMyTradesListener {
 public:
  virtual void OnMyTrades(const std::string& portfolio, std::vector<JMyTrade>& trades, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetMyTradesListener() = default;
};

class TesselGetMyClosePosListener {
 public:
  virtual void OnMyClosePos(const std::string& portfolio, std::vector<JClosePos>& closePos, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetMyClosePosListener() = default;
};

class TesselGetRealPosListener {
 public:
  virtual void OnRealPos(u64 cookie, const std::string& portfolio, std::vector<JRealPos>& positions) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetRealPosListener() = default;
};

class TesselAlertsListener {
 public:
  virtual void OnAlerts(u64 reserved, std::vector<JAlert>& alerts, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselAlertsListener() = default;
};

// Message history.
class TesselGetMessagesListener {
 public:
  virtual void OnMessages(const std::string& channel, std::vector<JHistoryMessage>& messages, u64 cookie) = 0;
  virtual void OnError(u64 cookie, const std::string& text, i32 code) = 0;

 protected:
  ~TesselGetMessagesListener() = default;
};

}  // namespace tessel
