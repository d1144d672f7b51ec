/*
 * Keeps the logon's securities, portfolios and exchanges behind one mutex, and each call holds it
 * only for its own span. The Store methods fill the tables from logon data. Lookups copy rows out,
 * except for securities, where they hand out pointers into map nodes; those pointers stay put
 * because securities are only ever added. Portfolios and exchanges are cleared and refilled as a
 * whole under the lock, so a reader sees either the old set or the new one, never a mix.
 */
#include "session_data.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "field_text.h"

namespace quarnet4 {

namespace {

// The step of an "EQ" security arrives as a power of ten: the number of
// decimals of the price increment.
double EqStep(double step, int decimals) {
  // Turns the power-of-ten step into an increment cut to `decimals` places: step 1 with 2 decimals
  // gives trunc(0.1 * 100) / 100 = 0.1.
  double scale = std::pow(10.0, decimals);
  return std::trunc(std::pow(10.0, -step) * scale) / scale;
}

}  // namespace

SecurityEntry::SecurityEntry(const tessel::JSecurity& s, double step)
    : decimals(s.decimals), lotSize(s.lotSize), expiryDate(s.expiryDate), strike(s.strike), punkt(s.punkt), step(step) {
  // These are fixed-size fields that need not end in a null, so each length is taken with strnlen
  // bounded by the field's size.
  const char* const fields[] = {s.symbol, s.exchange, s.type, s.shortName, s.longName};
  const size_t sizes[] = {sizeof s.symbol, sizeof s.exchange, sizeof s.type, sizeof s.shortName, sizeof s.longName};
  size_t length = 0;
  for (size_t k = 0; k < 5; ++k) length += strnlen(fields[k], sizes[k]);
  texts_.reserve(length);
  // ends_[k] holds the running end, so symbol "AB" and exchange "EQ" give ends_[0] = 2 and
  // ends_[1] = 4, and Text(1) reads bytes 2 to 4.
  for (size_t k = 0; k < 5; ++k) {
    texts_.append(fields[k], strnlen(fields[k], sizes[k]));
    ends_[k] = static_cast<uint16_t>(texts_.size());
  }
}

void SessionData::StorePortfolios(const std::vector<tessel::JPortfolioEntry>& portfolios) {
  platform::MutexLock guard(mutex_);
  portfolios_.clear();
  // emplace keeps the first row of a repeated name3.
  for (const tessel::JPortfolioEntry& entry : portfolios) portfolios_.emplace(FieldText(entry.name3), entry);
}

void SessionData::StoreExchanges(const std::vector<std::string>& exchanges) {
  platform::MutexLock guard(mutex_);
  exchanges_.clear();
  exchanges_.insert(exchanges.begin(), exchanges.end());
}

void SessionData::StoreSecurities(std::vector<tessel::JSecurity>&& securities) {
  // The list moves into a local, so it is freed at return, after the inner scope has already let
  // go of the lock.
  std::vector<tessel::JSecurity> list = std::move(securities);
  {
    platform::MutexLock guard(mutex_);
    for (const tessel::JSecurity& security : list) {
      std::string symbol = FieldText(security.symbol);
      // Existing records are never replaced, which keeps pointers handed out earlier by
      // FindSecurity and Securities valid.
      if (securities_.count(symbol)) continue;  // the first record of a symbol stays
      const double step =
          FieldText(security.exchange) == "EQ" ? EqStep(security.step, security.decimals) : security.step;
      securities_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(symbol)),
                          std::forward_as_tuple(security, step));
    }
  }
}

bool SessionData::IsMasterPortfolio(const std::string& name) {
  platform::MutexLock guard(mutex_);
  auto it = portfolios_.find(name);
  if (it == portfolios_.end()) return false;
  const tessel::JPortfolioEntry& entry = it->second;
  return FieldText(entry.name3, sizeof(entry.name3)) == FieldText(entry.master, sizeof(entry.master));
}

const SecurityEntry& SessionData::FindSecurity(const std::string& symbol) {
  const SecurityEntry* entry = FindSecurityOrNull(symbol);
  if (!entry) throw std::runtime_error("Not found");
  return *entry;
}

const SecurityEntry* SessionData::FindSecurityOrNull(const std::string& symbol) {
  platform::MutexLock guard(mutex_);
  auto it = securities_.find(symbol);
  // The pointer outlives the lock because map nodes don't move and securities are never erased.
  return it == securities_.end() ? nullptr : &it->second;
}

bool SessionData::IsExchangeAccessible(const std::string& exchange) {
  platform::MutexLock guard(mutex_);
  return exchanges_.count(exchange) != 0;
}

std::vector<const SecurityEntry*> SessionData::Securities() {
  platform::MutexLock guard(mutex_);
  std::vector<const SecurityEntry*> rows;
  rows.reserve(securities_.size());
  for (const auto& entry : securities_) rows.push_back(&entry.second);
  return rows;
}

std::optional<std::vector<tessel::JPortfolioEntry>> SessionData::TradingPortfolios(const std::string& master) {
  platform::MutexLock guard(mutex_);
  auto it = portfolios_.find(master);
  // Only a row whose name3 equals its master field counts as a master. The scan then collects
  // every row naming it, itself included, in map (name) order.
  if (it == portfolios_.end() || FieldText(it->second.name3) != FieldText(it->second.master)) return std::nullopt;
  std::vector<tessel::JPortfolioEntry> rows;
  for (const auto& [name, entry] : portfolios_)
    if (FieldText(entry.master) == master) rows.push_back(entry);
  return rows;
}

std::vector<tessel::JPortfolioEntry> SessionData::MasterPortfolios() {
  platform::MutexLock guard(mutex_);
  std::vector<tessel::JPortfolioEntry> rows;
  for (const auto& [name, entry] : portfolios_)
    if (FieldText(entry.name3) == FieldText(entry.master)) rows.push_back(entry);
  return rows;
}

bool SessionData::MasterOf(const std::string& name, std::string* master) {
  platform::MutexLock guard(mutex_);
  auto it = portfolios_.find(name);
  if (it == portfolios_.end()) return false;
  *master = FieldText(it->second.master);
  return true;
}

void SessionData::AddPortfolioForTest(const std::string& name3, const tessel::JPortfolioEntry& entry) {
  platform::MutexLock guard(mutex_);
  // emplace leaves an existing entry of that name in place.
  portfolios_.emplace(name3, entry);
}

}  // namespace quarnet4
