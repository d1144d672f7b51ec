// Listeners for tests: each records the error reports it receives (text,
// code and the value echoed back: cookie, portfolio, order id) and counts
// its data calls. Thread-safe; a test waits on what it expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/listeners.h"

namespace testing_support {

// Built with text, code and an optional echo; tag and portfolio stay at their defaults (0 and
// empty) unless the recorder sets them after construction, as the order-result and portfolio
// recorders do.
struct ErrorReport {
  ErrorReport(std::string text, tessel::i32 code, tessel::u64 echo = 0)
      : text(std::move(text)), code(code), echo(echo) {}
  std::string text;
  tessel::i32 code;
  tessel::u64 echo;           // cookie, state, or external order id
  tessel::u64 tag = 0;        // order tag
  std::string portfolio;      // portfolio-stream errors
};

// Shared base of the listeners below: one mutex and one condition variable guard both the error
// list and the data counter, so every Record or CountData wakes all waiters and each wait
// re-checks its own predicate.
class ErrorRecorder {
 public:
  // Takes the report by value and moves it into the list before waking every waiter.
  void Record(ErrorReport r) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(std::move(r));
    cv_.notify_all();
  }
  // Each data callback adds one, whatever its kind or payload, so the count says how many calls
  // came, not how many rows.
  void CountData() {
    std::lock_guard<std::mutex> lock(mu_);
    ++data_;
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, which a test can inspect while callbacks keep arriving.
  std::vector<ErrorReport> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  int dataCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  // True once at least n reports exist in total since construction, so a wait for 1 after two
  // errors returns at once; false when the timeout passes first.
  bool WaitForErrors(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return errors_.size() >= n; });
  }
  // Same rule as WaitForErrors, applied to the data counter; errors do not advance it.
  bool WaitForData(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return data_ >= n; });
  }

 protected:
  // Protected rather than private, so a derived recorder could reach the state directly, though
  // the ones below go through Record and CountData.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ErrorReport> errors_;
  int data_ = 0;
};

// Error operation (text, code).
#define TESTING_PLAIN_ERROR \
  void OnError(const std::string& text, tessel::i32 code) override { Record(ErrorReport(text, code)); }
// Error operation (cookie, text, code).
#define TESTING_COOKIE_ERROR \
  void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override { Record(ErrorReport(text, code, cookie)); }

// Logon data bumps the counter; update notices are dropped, counted neither as data nor as errors.
class LogonRecorder final : public tessel::TesselLogonListener, public ErrorRecorder {
 public:
  void OnLogon(std::vector<tessel::JPortfolioEntry>&, std::vector<std::string>&, std::vector<std::string>&) override {
    CountData();
  }
  // Expands to an OnError(text, code) override that records a report with echo 0.
  TESTING_PLAIN_ERROR
  void OnUpdateNotice(const std::string&, tessel::JDateTime, const std::string&) override {}
};

class SecuritiesRecorder final : public tessel::TesselReferenceSecuritiesListener, public ErrorRecorder {
 public:
  void OnSecurities(std::vector<tessel::JSecurity>&, std::vector<tessel::JGuideEntry>&,
                    std::vector<tessel::JGuideEntry>&, std::vector<tessel::JGuideEntry>&) override {
    CountData();
  }
  TESTING_PLAIN_ERROR
};

// Only single quotes count as data; snapshot callbacks are ignored, so WaitForData never sees
// them.
class QuotesRecorder final : public tessel::TesselQuotesListener, public ErrorRecorder {
 public:
  void OnQuote(const std::string&, const std::string&, const tessel::JQuote&) override { CountData(); }
  void OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>&) override {}
  TESTING_PLAIN_ERROR
};

// As with quotes, per-security bid/ask updates count and snapshots do not.
class OrderBookRecorder final : public tessel::TesselOrdersListener, public ErrorRecorder {
 public:
  void OnBidAsks(const std::string&, const std::string&, std::vector<tessel::JBidAskRow>&) override { CountData(); }
  void OnBidAsksSnapshot(const std::map<tessel::JSecurityKey, std::vector<tessel::JBidAskRow>>&) override {}
  TESTING_PLAIN_ERROR
};

class TradesRecorder final : public tessel::TesselTradesListener, public ErrorRecorder {
 public:
  void OnTrades(const std::string&, const std::string&, std::vector<tessel::JTick>&) override { CountData(); }
  TESTING_PLAIN_ERROR
};

class MessagesRecorder final : public tessel::TesselMessagesListener, public ErrorRecorder {
 public:
  void OnMessage(const std::string&, const tessel::JMessage&) override { CountData(); }
  TESTING_PLAIN_ERROR
};

// Every record kind except OnReserved bumps the same counter, so dataCalls cannot tell an order
// from a position.
class PortfolioRecorder final : public tessel::TesselPortfolioListener, public ErrorRecorder {
 public:
  void OnPortfolio(const std::string&, const tessel::JMoney&) override { CountData(); }
  void OnMyOrder(const std::string&, const tessel::JMyOrder&) override { CountData(); }
  void OnRecordKind6(const std::string&, const tessel::JRecordKind6&) override { CountData(); }
  void OnRecordKind8(const std::string&, const tessel::JRecordKind8&) override { CountData(); }
  void OnReserved() override {}
  void OnMyTrade(const std::string&, const tessel::JMyTrade&) override { CountData(); }
  void OnPosition(const std::string&, const tessel::JPosition&) override { CountData(); }
  void OnMyClosePos(const std::string&, const tessel::JClosePos&) override { CountData(); }
  void OnRecordKind9(const std::string&, const tessel::JPosition&) override { CountData(); }
  // Keeps the stream's portfolio with the error; echo stays 0 because this callback carries no
  // cookie.
  void OnError(const std::string& portfolio, const std::string& text, tessel::i32 code) override {
    ErrorReport r{text, code};
    r.portfolio = portfolio;
    Record(r);
  }
};

// Each mass callback counts once, whatever the vector length or the bool flag.
class PortfolioMassRecorder final : public tessel::TesselPortfolioMassListener, public ErrorRecorder {
 public:
  void OnMyOrders(const std::string&, std::vector<tessel::JMyOrder>&, bool, void*) override { CountData(); }
  void OnMyTrades(const std::string&, std::vector<tessel::JMyTrade>&, bool, void*) override { CountData(); }
  void OnMyClosePos(const std::string&, std::vector<tessel::JClosePos>&, bool, void*) override { CountData(); }
  // The state pointer's address becomes the echo, so a test compares it with the address it
  // passed, and a null state gives 0.
  void OnError(const std::string& text, tessel::i32 code, void* state) override {
    Record(ErrorReport(text, code, reinterpret_cast<uintptr_t>(state)));
  }
};

// Counts results without keeping their fields; a test that needs them uses ActionResultRecorder
// instead.
class OrderResultRecorder final : public tessel::TesselOrderActionResultListener, public ErrorRecorder {
 public:
  void OnActionResult(tessel::u64, const std::string&, const std::string&, const std::string&, tessel::i64,
                      const std::string&, const std::string&, tessel::u32, tessel::u64) override {
    CountData();
  }
  // The external order id goes to echo and the tag to its own field, so a test can match the error
  // to the order it sent.
  void OnError(tessel::u64 extOrderId, tessel::u64 tag, const std::string& text, tessel::i32 code) override {
    ErrorReport r{text, code, extOrderId};
    r.tag = tag;
    Record(r);
  }
};

// From here on each recorder counts its one data callback and, through the cookie macro, stores
// the request's cookie as the echo of each error.
class AlertActionRecorder final : public tessel::TesselPortfolioActionResultListener, public ErrorRecorder {
 public:
  void OnActionResult(tessel::u64, const std::string&, const std::string&, const std::string&, const std::string&,
                      tessel::u64) override {
    CountData();
  }
  TESTING_COOKIE_ERROR
};

class BarsRecorder final : public tessel::TesselHistoryBarsListener, public ErrorRecorder {
 public:
  void OnBars(const std::string&, const std::string&, tessel::u32, tessel::u64, std::vector<tessel::JBar>&) override {
    CountData();
  }
  TESTING_COOKIE_ERROR
};

class CancelDescrRecorder final : public tessel::TesselCancelOrderDescrListener, public ErrorRecorder {
 public:
  void OnDescription(const tessel::JOrderErrorDescr&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class TicksRecorder final : public tessel::TesselGetTicksListener, public ErrorRecorder {
 public:
  void OnTicks(const std::string&, const std::string&, std::vector<tessel::JTick>&, tessel::u64) override {
    CountData();
  }
  TESTING_COOKIE_ERROR
};

class MyOrdersRecorder final : public tessel::TesselGetMyOrdersListener, public ErrorRecorder {
 public:
  void OnMyOrders(const std::string&, std::vector<tessel::JMyOrder>&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class MyTradesRecorder final : public tessel::TesselGetMyTradesListener, public ErrorRecorder {
 public:
  void OnMyTrades(const std::string&, std::vector<tessel::JMyTrade>&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class MyClosePosRecorder final : public tessel::TesselGetMyClosePosListener, public ErrorRecorder {
 public:
  void OnMyClosePos(const std::string&, std::vector<tessel::JClosePos>&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class RealPosRecorder final : public tessel::TesselGetRealPosListener, public ErrorRecorder {
 public:
  // The leading u64 of this callback is not kept; only the call is counted.
  void OnRealPos(tessel::u64, const std::string&, std::vector<tessel::JRealPos>&) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class AlertsRecorder final : public tessel::TesselAlertsListener, public ErrorRecorder {
 public:
  void OnAlerts(tessel::u64, std::vector<tessel::JAlert>&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

class HistoryMessagesRecorder final : public tessel::TesselGetMessagesListener, public ErrorRecorder {
 public:
  void OnMessages(const std::string&, std::vector<tessel::JHistoryMessage>&, tessel::u64) override { CountData(); }
  TESTING_COOKIE_ERROR
};

#undef TESTING_PLAIN_ERROR
#undef TESTING_COOKIE_ERROR

}  // namespace testing_support
