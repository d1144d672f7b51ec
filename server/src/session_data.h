// What the logon of the current connection delivers and the methods look
// up: the securities list, the portfolios and the exchanges the login may
// use.
//
// Thread-safe: library threads store while client threads look up. The
// lock is held only inside these calls, so never while an event fires.
// Records are never replaced or removed: a pointer or reference to a stored
// security stays valid for the object's life.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "tessel/logon_records.h"
#include "tessel/security_records.h"

namespace quarnet4 {

class SessionData {
 public:
  SessionData() = default;
  SessionData(const SessionData&) = delete;
  SessionData& operator=(const SessionData&) = delete;

  // Replaces the portfolios, keyed by their name3 field.
  void StorePortfolios(const std::vector<tessel::JPortfolioEntry>& portfolios);
  // Replaces the accessible exchanges.
  void StoreExchanges(const std::vector<std::string>& exchanges);
  // Adds the records of symbols not held yet; the first record of a symbol
  // stays. The step of an "EQ" security is turned from its power of ten
  // into the price increment.
  void StoreSecurities(const std::vector<tessel::JSecurity>& securities);

  // The portfolio is a master portfolio: its name equals its master field.
  bool IsMasterPortfolio(const std::string& name);
  // The stored record of a symbol; throws std::runtime_error("Not found")
  // when there is none.
  const tessel::JSecurity& FindSecurity(const std::string& symbol);
  // The same lookup without an exception: a copy in *out (when not null),
  // false when the symbol is unknown.
  bool FindSecurity(const std::string& symbol, tessel::JSecurity* out);
  // The exchange is one the current login may use.
  bool IsExchangeAccessible(const std::string& exchange);
  // Every stored record, by ascending symbol, taken under one lock.
  std::vector<const tessel::JSecurity*> Securities();

  // The trading portfolios of a master, in name order, the master among
  // them, taken under one lock; nothing (nullopt) when `master` is not a
  // master portfolio.
  std::optional<std::vector<tessel::JPortfolioEntry>> TradingPortfolios(const std::string& master);
  // The master portfolios, in name order.
  std::vector<tessel::JPortfolioEntry> MasterPortfolios();
  // The master field of a portfolio, whatever its kind; false when the
  // name is unknown.
  bool MasterOf(const std::string& name, std::string* master);

  // Adds one portfolio, for tests that need one without a logon.
  void AddPortfolioForTest(const std::string& name3, const tessel::JPortfolioEntry& entry);

 private:
  platform::Mutex mutex_;
  std::map<std::string, tessel::JSecurity> securities_ GUARDED_BY(mutex_);        // keyed by symbol; first record wins
  std::map<std::string, tessel::JPortfolioEntry> portfolios_ GUARDED_BY(mutex_);  // keyed by name3
  std::set<std::string> exchanges_ GUARDED_BY(mutex_);
};

}  // namespace quarnet4
