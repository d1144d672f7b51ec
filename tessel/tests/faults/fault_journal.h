// Listeners for the fault matrix: one of each kind, all writing to one
// journal that keeps the order of what they heard, so a cell can tell a
// record after the failure from one before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/tessel.h"

namespace fault_test {

using namespace tessel;

// Every listener funnels into one tally guarded by mu_. Each of Data, Failure and Notice changes
// the tally and then wakes cv_, so a thread blocked in WaitFor re-checks its predicate after every
// event.
class Journal {
 public:
  // A plain copyable snapshot. tally() hands out copies, so a caller reads fields that were all
  // taken under the same lock.
  struct Tally {
    int data = 0;
    int failures = 0;
    int lateData = 0;  // data calls after the first failure
    i32 code = 0;      // of the first failure
    // Holds only the first failure's text; later failures just raise the count, and the judge
    // counts two or more as an error.
    std::string text;
    // Reports kept apart from failures, so a connection error heard beside an order's own result
    // is not counted as a second failure.
    int notices = 0;
    // Joins the first notice's text and code with a space. For example, text "reset" with code 5
    // is stored as "reset 5".
    std::string noticeText;
  };

  // The failures check comes before the increment, so a record after a failure counts in both data
  // and lateData. For example, one failure then two records gives data 2 and lateData 2.
  void Data() {
    std::lock_guard<std::mutex> lock(mu_);
    if (tally_.failures > 0) ++tally_.lateData;
    ++tally_.data;
    cv_.notify_all();
  }
  void Failure(i32 code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    // The post-increment compares the old count. Only the call that finds 0 stores code and text;
    // a second failure leaves them alone and makes failures 2.
    if (tally_.failures++ == 0) {
      tally_.code = code;
      tally_.text = text;
    }
    cv_.notify_all();
  }
  // A report beside the request's own outcome (the connection's failure
  // under a stream of orders).
  void Notice(i32 code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    // Uses the same first-only rule as Failure: notices counts every call, but noticeText keeps
    // the first.
    if (tally_.notices++ == 0) tally_.noticeText = text + " " + std::to_string(code);
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so later events do not change what the caller holds.
  Tally tally() {
    std::lock_guard<std::mutex> lock(mu_);
    return tally_;
  }
  // True once pred holds on the tally; false when the time ran out.
  bool WaitFor(const std::function<bool(const Tally&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before blocking and after each wakeup, so a condition that already
    // holds returns at once. It runs with mu_ held, so pred must not call tally() or any other
    // Journal method, since std::mutex is not recursive. The result is the predicate's last value,
    // not whether the time ran out.
    return cv_.wait_for(lock, limit, [&] { return pred(tally_); });
  }

 private:
  // Guards tally_. It is held for every read and write, and also while a WaitFor predicate runs.
  std::mutex mu_;
  // Woken on every change to tally_; WaitFor is its only waiter.
  std::condition_variable cv_;
  Tally tally_;
};

// What every listener below shares: the journal it writes to.
class JournalUser {
 protected:
  // Keeps a reference only, so the journal must outlive every listener built on it.
  explicit JournalUser(Journal& journal) : journal_(journal) {}
  Journal& journal_;
};

class LogonListener final : public TesselLogonListener, JournalUser {
 public:
  explicit LogonListener(Journal& journal) : JournalUser(journal) {}
  // A completed logon counts as one record, whatever the three vectors hold.
  void OnLogon(std::vector<JPortfolioEntry>&, std::vector<std::string>&, std::vector<std::string>&) override {
    journal_.Data();
  }
  // Update notices are neither data nor failure, so they never move the tally.
  void OnUpdateNotice(const std::string&, JDateTime, const std::string&) override {}
  // The library passes the text first; Failure takes the code first. The same swap recurs in every
  // listener below.
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class SecuritiesListener final : public TesselReferenceSecuritiesListener, JournalUser {
 public:
  explicit SecuritiesListener(Journal& journal) : JournalUser(journal) {}
  void OnSecurities(std::vector<JSecurity>&, std::vector<JGuideEntry>&, std::vector<JGuideEntry>&,
                    std::vector<JGuideEntry>&) override {
    journal_.Data();
  }
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class QuotesListener final : public TesselQuotesListener, JournalUser {
 public:
  explicit QuotesListener(Journal& journal) : JournalUser(journal) {}
  void OnQuote(const std::string&, const std::string&, const JQuote&) override { journal_.Data(); }
  // Only per-security quote callbacks count as records; a snapshot leaves the tally unchanged.
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class BookListener final : public TesselOrdersListener, JournalUser {
 public:
  explicit BookListener(Journal& journal) : JournalUser(journal) {}
  void OnBidAsks(const std::string&, const std::string&, std::vector<JBidAskRow>&) override { journal_.Data(); }
  // As with quotes, a book snapshot is not counted; only OnBidAsks is.
  void OnBidAsksSnapshot(const std::map<JSecurityKey, std::vector<JBidAskRow>>&) override {}
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class TradesListener final : public TesselTradesListener, JournalUser {
 public:
  explicit TradesListener(Journal& journal) : JournalUser(journal) {}
  void OnTrades(const std::string&, const std::string&, std::vector<JTick>&) override { journal_.Data(); }
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class MessagesListener final : public TesselMessagesListener, JournalUser {
 public:
  explicit MessagesListener(Journal& journal) : JournalUser(journal) {}
  void OnMessage(const std::string&, const JMessage&) override { journal_.Data(); }
  void OnError(const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class PortfolioListener final : public TesselPortfolioListener, JournalUser {
 public:
  explicit PortfolioListener(Journal& journal) : JournalUser(journal) {}
  void OnPortfolio(const std::string&, const JMoney&) override { journal_.Data(); }
  // Each record kind of the portfolio stream counts as one record. OnReserved is the one callback
  // that does not.
  void OnMyOrder(const std::string&, const JMyOrder&) override { journal_.Data(); }
  void OnRecordKind6(const std::string&, const JRecordKind6&) override { journal_.Data(); }
  void OnRecordKind8(const std::string&, const JRecordKind8&) override { journal_.Data(); }
  void OnReserved() override {}
  void OnMyTrade(const std::string&, const JMyTrade&) override { journal_.Data(); }
  void OnPosition(const std::string&, const JPosition&) override { journal_.Data(); }
  void OnMyClosePos(const std::string&, const JClosePos&) override { journal_.Data(); }
  void OnRecordKind9(const std::string&, const JPosition&) override { journal_.Data(); }
  // The first string argument is dropped; only the text and code reach the journal.
  void OnError(const std::string&, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class MassListener final : public TesselPortfolioMassListener, JournalUser {
 public:
  explicit MassListener(Journal& journal) : JournalUser(journal) {}
  // Each batch counts once, however many entries its vector holds and whatever its flag says.
  void OnMyOrders(const std::string&, std::vector<JMyOrder>&, bool, void*) override { journal_.Data(); }
  void OnMyTrades(const std::string&, std::vector<JMyTrade>&, bool, void*) override { journal_.Data(); }
  void OnMyClosePos(const std::string&, std::vector<JClosePos>&, bool, void*) override { journal_.Data(); }
  void OnError(const std::string& text, i32 code, void*) override { journal_.Failure(code, text); }
};

class OrderListener final : public TesselOrderActionResultListener, JournalUser {
 public:
  // stream: the order-streaming listener, which hears the connection's
  // socket failure apart from the orders' results.
  OrderListener(Journal& journal, bool stream) : JournalUser(journal), stream_(stream) {}
  // The server accepts every order of the matrix with an empty message: a
  // result with a message is a failure (a refusal the status or the answer
  // carried, or one the library built: a one-shot order's socket failure
  // comes without an action name, a streamed order's with its own).
  void OnActionResult(u64, const std::string&, const std::string&, const std::string&, i64, const std::string& message,
                      const std::string& action, u32, u64) override {
    // A result counts as data only when its message is empty and its action is named. Anything
    // else becomes a failure with code 0, so Tally.code reads 0 for every order failure heard
    // here.
    if (message.empty() && !action.empty())
      journal_.Data();
    else
      journal_.Failure(0, message);
  }
  void OnError(u64, u64, const std::string& text, i32 code) override {
    // On the streaming listener, errors go to Notice instead of Failure. The socket failure is
    // reported apart from the order's own result, so it cannot make a one-failure cell look like
    // two.
    if (stream_)
      journal_.Notice(code, text);
    else
      journal_.Failure(code, text);
  }

 private:
  // Fixed at construction; it selects between Notice and Failure in OnError.
  const bool stream_;
};

class BarsListener final : public TesselHistoryBarsListener, JournalUser {
 public:
  explicit BarsListener(Journal& journal) : JournalUser(journal) {}
  // A bars page counts as one record, however many bars it carries.
  void OnBars(const std::string&, const std::string&, u32, u64, std::vector<JBar>&) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class CancelDescrListener final : public TesselCancelOrderDescrListener, JournalUser {
 public:
  explicit CancelDescrListener(Journal& journal) : JournalUser(journal) {}
  void OnDescription(const JOrderErrorDescr&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class TicksListener final : public TesselGetTicksListener, JournalUser {
 public:
  explicit TicksListener(Journal& journal) : JournalUser(journal) {}
  void OnTicks(const std::string&, const std::string&, std::vector<JTick>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class MyOrdersListener final : public TesselGetMyOrdersListener, JournalUser {
 public:
  explicit MyOrdersListener(Journal& journal) : JournalUser(journal) {}
  void OnMyOrders(const std::string&, std::vector<JMyOrder>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class MyTradesListener final : public TesselGetMyTradesListener, JournalUser {
 public:
  explicit MyTradesListener(Journal& journal) : JournalUser(journal) {}
  void OnMyTrades(const std::string&, std::vector<JMyTrade>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class ClosePosListener final : public TesselGetMyClosePosListener, JournalUser {
 public:
  explicit ClosePosListener(Journal& journal) : JournalUser(journal) {}
  void OnMyClosePos(const std::string&, std::vector<JClosePos>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class RealPosListener final : public TesselGetRealPosListener, JournalUser {
 public:
  explicit RealPosListener(Journal& journal) : JournalUser(journal) {}
  // The request id comes first here, unlike the other one-shot listeners; it is ignored all the
  // same.
  void OnRealPos(u64, const std::string&, std::vector<JRealPos>&) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class AlertsListener final : public TesselAlertsListener, JournalUser {
 public:
  explicit AlertsListener(Journal& journal) : JournalUser(journal) {}
  void OnAlerts(u64, std::vector<JAlert>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

class HistoryMessagesListener final : public TesselGetMessagesListener, JournalUser {
 public:
  explicit HistoryMessagesListener(Journal& journal) : JournalUser(journal) {}
  void OnMessages(const std::string&, std::vector<JHistoryMessage>&, u64) override { journal_.Data(); }
  void OnError(u64, const std::string& text, i32 code) override { journal_.Failure(code, text); }
};

// One of each, on one journal.
struct Listeners {
  // Members are built in declaration order, so the journal exists before any listener binds a
  // reference to it. It is also destroyed after all of them.
  Journal journal;
  LogonListener logon{journal};
  SecuritiesListener securities{journal};
  QuotesListener quotes{journal};
  BookListener book{journal};
  TradesListener trades{journal};
  MessagesListener messages{journal};
  PortfolioListener portfolio{journal};
  MassListener mass{journal};
  // Used for plain order results; its errors count as failures.
  OrderListener order{journal, false};
  // Set as the order-streaming listener; its errors become notices.
  OrderListener streamedOrder{journal, true};
  BarsListener bars{journal};
  CancelDescrListener cancelDescr{journal};
  TicksListener ticks{journal};
  MyOrdersListener myOrders{journal};
  MyTradesListener myTrades{journal};
  ClosePosListener closePos{journal};
  RealPosListener realPos{journal};
  AlertsListener alerts{journal};
  HistoryMessagesListener history{journal};
};

}  // namespace fault_test
