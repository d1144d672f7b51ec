#include "session_data.h"

#include <cmath>
#include <stdexcept>

#include "field_text.h"

namespace quarnet4 {

namespace {

// The step of an "EQ" security arrives as a power of ten: the number of
// decimals of the price increment.
double EqStep(double step, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::trunc(std::pow(10.0, -step) * scale) / scale;
}

}  // namespace

void SessionData::StorePortfolios(const std::vector<tessel::JPortfolioEntry>& portfolios) {
  platform::MutexLock guard(mutex_);
  portfolios_.clear();
  for (const tessel::JPortfolioEntry& entry : portfolios) portfolios_.emplace(FieldText(entry.name3), entry);
}

void SessionData::StoreExchanges(const std::vector<std::string>& exchanges) {
  platform::MutexLock guard(mutex_);
  exchanges_.clear();
  exchanges_.insert(exchanges.begin(), exchanges.end());
}

void SessionData::StoreSecurities(const std::vector<tessel::JSecurity>& securities) {
  platform::MutexLock guard(mutex_);
  for (const tessel::JSecurity& security : securities) {
    std::string symbol = FieldText(security.symbol);
    if (securities_.count(symbol)) continue;  // the first record of a symbol stays
    tessel::JSecurity copy = security;
    if (FieldText(copy.exchange) == "EQ") copy.step = EqStep(copy.step, copy.decimals);
    securities_.emplace(std::move(symbol), copy);
  }
}

bool SessionData::IsMasterPortfolio(const std::string& name) {
  platform::MutexLock guard(mutex_);
  auto it = portfolios_.find(name);
  if (it == portfolios_.end()) return false;
  const tessel::JPortfolioEntry& entry = it->second;
  return FieldText(entry.name3, sizeof(entry.name3)) == FieldText(entry.master, sizeof(entry.master));
}

const tessel::JSecurity& SessionData::FindSecurity(const std::string& symbol) {
  platform::MutexLock guard(mutex_);
  auto it = securities_.find(symbol);
  if (it == securities_.end()) throw std::runtime_error("Not found");
  return it->second;
}

bool SessionData::FindSecurity(const std::string& symbol, tessel::JSecurity* out) {
  platform::MutexLock guard(mutex_);
  auto it = securities_.find(symbol);
  if (it == securities_.end()) return false;
  if (out) *out = it->second;
  return true;
}

bool SessionData::IsExchangeAccessible(const std::string& exchange) {
  platform::MutexLock guard(mutex_);
  return exchanges_.count(exchange) != 0;
}

std::vector<const tessel::JSecurity*> SessionData::Securities() {
  platform::MutexLock guard(mutex_);
  std::vector<const tessel::JSecurity*> rows;
  rows.reserve(securities_.size());
  for (const auto& entry : securities_) rows.push_back(&entry.second);
  return rows;
}

std::optional<std::vector<tessel::JPortfolioEntry>> SessionData::TradingPortfolios(const std::string& master) {
  platform::MutexLock guard(mutex_);
  auto it = portfolios_.find(master);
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
  portfolios_.emplace(name3, entry);
}

}  // namespace quarnet4
