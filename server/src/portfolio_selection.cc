// Which portfolios a client's master portfolio stands for.
//
// Clients name master portfolios only: the logon's rows whose name equals
// their master field. A master's trading portfolios are the rows that name
// it as their master (itself among them), one per exchange it trades on.
// The portfolio methods act on all of them, the order methods on the one
// for a symbol's exchange, and the money account of any portfolio is its
// master.
//
// Everything here reads the portfolio map of the current logon under its
// lock (SessionData), so a logon rebuilding it on a library thread is never
// seen half done. GetMoneyAccount runs on client threads and, for the
// portfolio listeners, on library threads; its reports go through
// ReportError, whose stored text has a lock of its own.
#include "field_text.h"
#include "kv_server.h"
#include "logger.h"

using quarnet4::FieldText;
using quarnet4::LogText;

namespace {

constexpr const char* kNotMaster = "Portfolio not allowed, use master portfolio instead";

}  // namespace

std::vector<std::string> KvServer::selectPortfolios(const std::string& master) {
  std::optional<std::vector<tessel::JPortfolioEntry>> rows = m_logonData.TradingPortfolios(master);
  if (!rows) {
    ReportError("%s", kNotMaster);
    return {};
  }
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const tessel::JPortfolioEntry& entry : *rows) names.push_back(FieldText(entry.name3));
  return names;
}

std::string KvServer::selectPosPortfolio(const std::string& master, const std::string& exchange) {
  std::optional<std::vector<tessel::JPortfolioEntry>> rows = m_logonData.TradingPortfolios(master);
  if (!rows) {
    ReportError("%s", kNotMaster);
    return std::string();
  }
  for (const tessel::JPortfolioEntry& entry : *rows) {
    if (FieldText(entry.exchange) != exchange) continue;
    std::string chosen = FieldText(entry.name3);
    Utils::Logger::Info("KvServer::selectPosPortfolio: %s selected for portfolio %s", chosen.c_str(), master.c_str());
    return chosen;
  }
  ReportError("No appropriate portfolio found for master porfolio %s:%s", master.c_str(), exchange.c_str());
  return std::string();
}

HRESULT KvServer::CheckPortfolioArgument(BSTR portfolio) {
  if (!portfolio) {
    ReportError("Bad portfolio parameters!");
    return KvErrorCode_BadParameters;
  }
  if (!ConnectionEstablished()) {
    ReportError("Connection not established");
    return KvErrorCode_NotConnected;
  }
  return S_OK;
}

HRESULT KvServer::GetMoneyAccount(BSTR portfolio, BSTR* account) {
  if (!account) return quarnet4::dispatch::NoErrorInfo(E_POINTER);
  *account = nullptr;
  try {
    std::string name = LogText(portfolio);
    Utils::Logger::Info("KvServer::GetMoneyAccount method (Portfolio: %s)", name.c_str());
    HRESULT hr = CheckPortfolioArgument(portfolio);
    if (hr != S_OK) return hr;
    std::string master;
    if (!m_logonData.MasterOf(name, &master)) {
      ReportError("Portfolio %s not found", name.c_str());
      return KvErrorCode_PortfolioNotFound;
    }
    comrt::Bstr result{std::string_view(master)};
    if (!result.get()) return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
    *account = result.Detach();
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}
