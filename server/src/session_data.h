// What the logon of the current connection delivers and the methods look
// up: the securities list, the portfolios and the exchanges the login may
// use.
//
// Thread-safe: library threads store while client threads look up. The
// lock is held only inside these calls, so never while an event fires.
// Records are never replaced or removed: a pointer or reference to a stored
// security stays valid for the object's life, and what it holds never
// changes.
//
// A security is kept as a SecurityEntry: the fields the methods and events
// use, its texts end to end in one string (with its place in the table,
// about a quarter of what the library's record took).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "tessel/logon_records.h"
#include "tessel/security_records.h"

namespace quarnet4 {

// What the server keeps of a security.
class SecurityEntry {
 public:
  // The record's fields, its step as stored (see StoreSecurities).
  SecurityEntry(const tessel::JSecurity& security, double step);

  std::string_view symbol() const { return Text(0); }
  std::string_view exchange() const { return Text(1); }
  std::string_view type() const { return Text(2); }
  std::string_view shortName() const { return Text(3); }
  std::string_view longName() const { return Text(4); }

  tessel::i32 decimals;
  tessel::i32 lotSize;
  tessel::JDateTime expiryDate;
  double strike;
  double punkt;
  double step;

 private:
  std::string_view Text(int k) const {
    const uint16_t from = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(texts_).substr(from, ends_[k] - from);
  }

  std::string texts_;  // symbol, exchange, type, short and long name
  uint16_t ends_[5];   // where each ends in texts_ (at most 507 bytes in all)
};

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
  // into the price increment. The list is the caller's to give up: it is
  // let go of as soon as it is read.
  void StoreSecurities(std::vector<tessel::JSecurity>&& securities);

  // The portfolio is a master portfolio: its name equals its master field.
  bool IsMasterPortfolio(const std::string& name);
  // The stored record of a symbol; throws std::runtime_error("Not found")
  // when there is none.
  const SecurityEntry& FindSecurity(const std::string& symbol);
  // The same lookup without an exception: null when the symbol is unknown.
  const SecurityEntry* FindSecurityOrNull(const std::string& symbol);
  // The exchange is one the current login may use.
  bool IsExchangeAccessible(const std::string& exchange);
  // Every stored record, by ascending symbol, taken under one lock.
  std::vector<const SecurityEntry*> Securities();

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
  std::map<std::string, SecurityEntry, std::less<>> securities_ GUARDED_BY(mutex_);  // keyed by symbol; first wins
  std::map<std::string, tessel::JPortfolioEntry> portfolios_ GUARDED_BY(mutex_);  // keyed by name3
  std::set<std::string> exchanges_ GUARDED_BY(mutex_);
};

}  // namespace quarnet4
