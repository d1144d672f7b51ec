// Listeners of the portfolio family for its tests: each keeps every call
// it hears, in order, with copies of the records. Thread-safe; a test
// waits on the count of calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/portfolio_records.h"
#include "testing/support/waiter.h"

namespace portfolio_test {

using namespace tessel;

struct StreamError {
  std::string portfolio;
  std::string text;
  i32 code;
};

// The portfolio stream's listener. calls holds "<operation> <portfolio>"
// ("money", "order", "kind6", "kind8", "trade", "position", "closepos",
// "kind9", "error"), the vectors the records in the order heard.
struct StreamSink : TesselPortfolioListener {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<JMoney> money;
  std::vector<JMyOrder> orders;
  std::vector<JRecordKind6> kind6;
  std::vector<JRecordKind8> kind8;
  std::vector<JMyTrade> trades;
  std::vector<JPosition> positions;
  std::vector<JClosePos> closePositions;
  std::vector<JPosition> kind9;
  std::vector<StreamError> errors;
  testing_support::Latch heard;  // every call
  testing_support::Latch failures;

  template <typename Record>
  void Add(const char* what, const std::string& portfolio, std::vector<Record>& list, const Record& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      list.push_back(r);
      calls.push_back(std::string(what) + " " + portfolio);
    }
    heard.CountUp();
  }
  void OnPortfolio(const std::string& p, const JMoney& m) override { Add("money", p, money, m); }
  void OnMyOrder(const std::string& p, const JMyOrder& o) override { Add("order", p, orders, o); }
  void OnRecordKind6(const std::string& p, const JRecordKind6& r) override { Add("kind6", p, kind6, r); }
  void OnRecordKind8(const std::string& p, const JRecordKind8& r) override { Add("kind8", p, kind8, r); }
  void OnReserved() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back("reserved");
    }
    heard.CountUp();
  }
  void OnMyTrade(const std::string& p, const JMyTrade& t) override { Add("trade", p, trades, t); }
  void OnPosition(const std::string& p, const JPosition& r) override { Add("position", p, positions, r); }
  void OnMyClosePos(const std::string& p, const JClosePos& c) override { Add("closepos", p, closePositions, c); }
  void OnRecordKind9(const std::string& p, const JPosition& r) override { Add("kind9", p, kind9, r); }
  void OnError(const std::string& p, const std::string& text, i32 code) override {
    Add("error", p, errors, StreamError{p, text, code});
    failures.CountUp();
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::vector<StreamError> Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors;
  }
};

// One call of a one-shot portfolio listener: its operation ("orders",
// "trades", "closepos", "realpos", "error"), the portfolio, the number of
// records, the cookie or state, and for the all-portfolios listener the
// last flag; for errors the text and code.
struct ListCall {
  ListCall(std::string what, std::string portfolio, size_t count = 0, u64 echo = 0, bool last = false,
           std::string text = "", i32 code = 0)
      : what(std::move(what)), portfolio(std::move(portfolio)), count(count), echo(echo), last(last),
        text(std::move(text)), code(code) {}
  std::string what;
  std::string portfolio;
  size_t count = 0;
  u64 echo = 0;
  bool last = false;
  std::string text;
  i32 code = 0;
  bool operator==(const ListCall& o) const {
    return what == o.what && portfolio == o.portfolio && count == o.count && echo == o.echo && last == o.last &&
           text == o.text && code == o.code;
  }
};

inline std::ostream& operator<<(std::ostream& os, const ListCall& c) {
  return os << "{" << c.what << " '" << c.portfolio << "' n=" << c.count << " echo=" << c.echo
            << " last=" << c.last << " '" << c.text << "' " << c.code << "}";
}

// The snapshot listeners and the all-portfolios listener in one: every
// call is kept in calls, the records appended to the lists.
struct ListSink : TesselGetMyOrdersListener,
                  TesselGetMyTradesListener,
                  TesselGetMyClosePosListener,
                  TesselGetRealPosListener,
                  TesselPortfolioMassListener {
  std::mutex mu;
  std::vector<ListCall> calls;
  std::vector<JMyOrder> orders;
  std::vector<JMyTrade> trades;
  std::vector<JClosePos> closePositions;
  std::vector<JRealPos> realPositions;
  testing_support::Latch heard;

  template <typename Record>
  void Add(ListCall call, std::vector<Record>& list, const std::vector<Record>& records) {
    {
      std::lock_guard<std::mutex> lock(mu);
      call.count = records.size();
      list.insert(list.end(), records.begin(), records.end());
      calls.push_back(std::move(call));
    }
    heard.CountUp();
  }
  static u64 Echo(void* state) { return static_cast<u64>(reinterpret_cast<uintptr_t>(state)); }

  void OnMyOrders(const std::string& p, std::vector<JMyOrder>& r, u64 cookie) override {
    Add({"orders", p, 0, cookie}, orders, r);
  }
  void OnMyTrades(const std::string& p, std::vector<JMyTrade>& r, u64 cookie) override {
    Add({"trades", p, 0, cookie}, trades, r);
  }
  void OnMyClosePos(const std::string& p, std::vector<JClosePos>& r, u64 cookie) override {
    Add({"closepos", p, 0, cookie}, closePositions, r);
  }
  void OnRealPos(u64 cookie, const std::string& p, std::vector<JRealPos>& r) override {
    Add({"realpos", p, 0, cookie}, realPositions, r);
  }
  void OnError(u64 cookie, const std::string& text, i32 code) override {
    Add({"error", "", 0, cookie, false, text, code}, orders, {});
  }
  void OnMyOrders(const std::string& p, std::vector<JMyOrder>& r, bool last, void* state) override {
    Add({"orders", p, 0, Echo(state), last}, orders, r);
  }
  void OnMyTrades(const std::string& p, std::vector<JMyTrade>& r, bool last, void* state) override {
    Add({"trades", p, 0, Echo(state), last}, trades, r);
  }
  void OnMyClosePos(const std::string& p, std::vector<JClosePos>& r, bool last, void* state) override {
    Add({"closepos", p, 0, Echo(state), last}, closePositions, r);
  }
  void OnError(const std::string& text, i32 code, void* state) override {
    Add({"error", "", 0, Echo(state), false, text, code}, orders, {});
  }

  std::vector<ListCall> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

}  // namespace portfolio_test
