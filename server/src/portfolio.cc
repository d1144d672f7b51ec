// Portfolios: the list of master portfolios, the portfolio streams of a
// master and its orders, trades and closed positions in one mass request,
// with the listeners that turn what the library delivers into events.
//
// Clients name master portfolios; the methods act on every trading
// portfolio of the master (portfolio_selection.cc), and every event names
// the master, the money account of the record's trading portfolio.
//
// A listener never lets an exception out, never fires while holding one of
// the object's locks, and fires nothing for a session that is no longer
// the current one.
//
// A mass request's rows are collected in a state that only the registry
// holds (see kv_server.h): the library carries the request's number, and
// each batch is added under the registry's lock, so a request that is
// gone (finished, failed, or its session ended) can never be touched
// again. A kind's table moves out of the state before it fires.
#include <cinttypes>
#include <cstdio>

#include "date_conversion.h"
#include "field_text.h"
#include "kv_server.h"
#include "logger.h"

using quarnet4::FieldText;
using quarnet4::kNullParameter;
using quarnet4::LogText;
using quarnet4::RunListener;

namespace {

// The date of the row that stands for an empty table: 1900-01-01 00:00:00.
constexpr double kEmptyTableDate = 2.0;

// Number texts are at most 39 characters, as in a 40-byte buffer.
constexpr size_t kNumberTextLength = 39;

std::string NumberText(int64_t value) {
  char text[24];
  snprintf(text, sizeof(text), "%" PRId64, value);
  return text;
}

// A number, or its text when the number is 0.
template <size_t N>
std::string NumberOrText(int64_t value, const char (&text)[N]) {
  if (value != 0) return NumberText(value);
  std::string field = FieldText(text);
  if (field.size() > kNumberTextLength) field.resize(kNumberTextLength);
  return field;
}

LONG LowCookie(int64_t cookie) { return static_cast<LONG>(static_cast<uint32_t>(cookie)); }

comrt::Bstr Text(const std::string& text) { return comrt::Bstr{std::string_view(text)}; }

// The money account of a record's portfolio, asked through the object's
// own table as any caller would; false (the call reported why) when there
// is none, and the record is then dropped.
bool MoneyAccount(IKvServer* server, const std::string& portfolio, comrt::Bstr* account) {
  comrt::Bstr name = Text(portfolio);
  BSTR out = nullptr;
  HRESULT hr = server->GetMoneyAccount(name.get(), &out);
  *account = comrt::Bstr::Attach(out);
  return hr == S_OK;
}

// Where each kind of row lives in a mass-request state.
template <class Row>
struct MassKind;
template <>
struct MassKind<tessel::JMyOrder> {
  static std::deque<tessel::JMyOrder>& List(KvServer::PortfolioMassState& s) { return s.orders; }
  static std::set<std::string>& Pending(KvServer::PortfolioMassState& s) { return s.pendingOrders; }
  static bool Finish(KvServer::PortfolioMassState& s, const std::string& name) { return s.finishOrders(name); }
};
template <>
struct MassKind<tessel::JMyTrade> {
  static std::deque<tessel::JMyTrade>& List(KvServer::PortfolioMassState& s) { return s.trades; }
  static std::set<std::string>& Pending(KvServer::PortfolioMassState& s) { return s.pendingTrades; }
  static bool Finish(KvServer::PortfolioMassState& s, const std::string& name) { return s.finishTrades(name); }
};
template <>
struct MassKind<tessel::JClosePos> {
  static std::deque<tessel::JClosePos>& List(KvServer::PortfolioMassState& s) { return s.closePositions; }
  static std::set<std::string>& Pending(KvServer::PortfolioMassState& s) { return s.pendingClosePositions; }
  static bool Finish(KvServer::PortfolioMassState& s, const std::string& name) { return s.finishClosePositions(name); }
};

uint64_t MassId(void* state) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state)); }

}  // namespace

// ---------------------------------------------------------------------------
// Mass-request states

namespace {

bool Finish(std::set<std::string>& pending, const std::string& name) {
  pending.erase(name);
  return pending.empty();
}

}  // namespace

bool KvServer::PortfolioMassState::finishOrders(const std::string& name) { return Finish(pendingOrders, name); }
bool KvServer::PortfolioMassState::finishTrades(const std::string& name) { return Finish(pendingTrades, name); }
bool KvServer::PortfolioMassState::finishClosePositions(const std::string& name) {
  return Finish(pendingClosePositions, name);
}

uint64_t KvServer::AddMassState(const std::vector<std::string>& names, uint64_t session) {
  auto state = std::make_unique<PortfolioMassState>();
  state->pendingOrders.insert(names.begin(), names.end());
  state->pendingTrades = state->pendingOrders;
  state->pendingClosePositions = state->pendingOrders;
  state->session = session;
  platform::MutexLock guard(m_massMutex);
  const uint64_t id = ++m_lastMassId;
  m_massStates.emplace(id, std::move(state));
  return id;
}

void KvServer::DropMassState(uint64_t id) {
  std::unique_ptr<PortfolioMassState> gone;  // freed outside the lock
  platform::MutexLock guard(m_massMutex);
  auto it = m_massStates.find(id);
  if (it == m_massStates.end()) return;
  gone = std::move(it->second);
  m_massStates.erase(it);
}

void KvServer::DropStaleMassStates() {
  uint64_t keep = 0;
  if (InstanceRef current = Instance()) keep = current->id;
  std::vector<std::unique_ptr<PortfolioMassState>> gone;
  platform::MutexLock guard(m_massMutex);
  for (auto it = m_massStates.begin(); it != m_massStates.end();) {
    if (it->second->session == keep) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = m_massStates.erase(it);
  }
}

size_t KvServer::MassStateCountForTest() {
  platform::MutexLock guard(m_massMutex);
  return m_massStates.size();
}

template <class Row>
bool KvServer::CollectMassRows(uint64_t id, const std::string& portfolio, std::vector<Row>& rows, bool last,
                               std::deque<Row>* table) {
  std::unique_ptr<PortfolioMassState> done;  // freed outside the lock
  platform::MutexLock guard(m_massMutex);
  auto it = m_massStates.find(id);
  if (it == m_massStates.end()) return false;
  PortfolioMassState& state = *it->second;
  std::deque<Row>& list = MassKind<Row>::List(state);
  // The pending test first: a kind that has fired already takes no more
  // rows (a section the server repeats).
  if (MassKind<Row>::Pending(state).empty()) return false;
  list.insert(list.end(), rows.begin(), rows.end());
  if (!last || !MassKind<Row>::Finish(state, portfolio)) return false;
  table->swap(list);
  if (state.finished()) {
    done = std::move(it->second);
    m_massStates.erase(it);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Methods

HRESULT KvServer::GetPrortfolioList() {
  // The rows fire on this thread; a handler may let go of the client's
  // last reference.
  KeepAlive hold(this);
  try {
    Utils::Logger::Info("KvServer::GetPrortfolioList method");
    if (!ConnectionEstablished()) {
      ReportError("Connection not established");
      return KvErrorCode_NotConnected;
    }
    // Copied under the map's lock, fired after it: a logon may rebuild the
    // map meanwhile, and rows and nrows still agree.
    std::vector<tessel::JPortfolioEntry> masters = m_logonData.MasterPortfolios();
    const LONG nrows = static_cast<LONG>(masters.size());
    for (LONG row = 0; row < nrows; ++row) {
      const tessel::JPortfolioEntry& entry = masters[static_cast<size_t>(row)];
      comrt::Bstr name = Text(FieldText(entry.name3));
      comrt::Bstr exchange = Text(FieldText(entry.exchange));
      Fire_AddPortfolio(row, nrows, name.get(), exchange.get(), static_cast<KvPortfolioStatus>(entry.status));
    }
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

template <class Op>
HRESULT KvServer::PortfolioStreamCall(BSTR portfolio, const char* method, bool listen, Op op) {
  // A "Not authorized.." answer fires Disconnected on this thread, inside
  // the library call; its handler may let go of the client's last
  // reference.
  KeepAlive hold(this);
  if (!portfolio) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  try {
    std::string master = comrt::BstrToAnsi(portfolio);
    Utils::Logger::Info("KvServer::%s method (Portfolio: %s)", method, master.c_str());
    if (!ConnectionEstablished()) {
      ReportError("Connection not established");
      return KvErrorCode_NotConnected;
    }
    std::vector<std::string> names = selectPortfolios(master);
    if (names.empty()) return KvErrorCode_PortfolioNotFound;
    return CallSession(true, [&](Session& s) {
      for (const std::string& name : names) {
        // The streams already opened stay open.
        if (!op(s, name) && listen) return false;
      }
      return true;
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::ListenPortfolio(BSTR portfolio) {
  return PortfolioStreamCall(portfolio, "ListenPortfolio", true, [](Session& s, const std::string& name) {
    return s.library->ListenPortfolio(name, &s.m_portfolioListener, 0);
  });
}

HRESULT KvServer::CancelPortfolio(BSTR portfolio) {
  return PortfolioStreamCall(portfolio, "CancelPortfolio", false,
                             [](Session& s, const std::string& name) { return s.library->CancelPortfolio(name, 0); });
}

HRESULT KvServer::GetMyPortfolioData(KvOrder_Mode mode, BSTR portfolio) {
  // A refused request fires Disconnected on this thread.
  KeepAlive hold(this);
  try {
    std::string master = LogText(portfolio);
    Utils::Logger::Info("KvServer::GetMyPortfolioData method (Portfolio: %s, only active %d", master.c_str(),
                        static_cast<int>(mode));
    HRESULT hr = CheckPortfolioArgument(portfolio);
    if (hr != S_OK) return hr;
    std::vector<std::string> names = selectPortfolios(master);
    if (names.empty()) return KvErrorCode_PortfolioNotFound;
    const tessel::u32 libraryMode = mode == KvOrder_Active ? 1 : 0;
    return CallSession(true, [&](Session& s) {
      // In the registry before the library sees the number: its answer may
      // come on a worker before the call returns.
      const uint64_t id = AddMassState(names, s.id);
      if (s.library->GetPortfolioMass(names, libraryMode, &s.m_getAllPortfolioListener, id)) return true;
      DropMassState(id);
      return false;
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

// ---------------------------------------------------------------------------
// The portfolio stream's listener

void KvServer::NativePortfolioListener::OnPortfolio(const std::string& portfolio, const tessel::JMoney& money) {
  RunListener("NativePortfolioListener::OnPortfolio", [&] {
    if (!Current()) return;
    // Money is reported for master portfolios only, under their own name.
    if (!owner_->isMasterPortfolio(portfolio)) return;
    Utils::Logger::Trace("Fire Portfolio: %s", portfolio.c_str());
    comrt::Bstr name = Text(portfolio);
    owner_->Fire_SetPortfolio(name.get(), money.cash, money.leverage, money.comission, money.saldo,
                              money.liquidationValue, money.initialMargin, money.totalAssets);
  });
}

void KvServer::NativePortfolioListener::OnMyOrder(const std::string& portfolio, const tessel::JMyOrder& order) {
  RunListener("NativePortfolioListener::OnMyOrder", [&] {
    if (!Current()) return;
    comrt::Bstr account;
    if (!MoneyAccount(owner_, portfolio, &account)) return;
    std::string number = NumberOrText(order.orderNo, order.orderNoText);
    std::string id = NumberText(order.id);
    Utils::Logger::Trace("Fire MyOrders: %s, orderno[%s], id[%s], status %d, cookie %lld", portfolio.c_str(),
                         number.c_str(), id.c_str(), order.state, static_cast<long long>(order.cookie));
    comrt::Bstr symbol = Text(FieldText(order.symbol));
    comrt::Bstr orderId = Text(id);
    comrt::Bstr orderNo = Text(number);
    comrt::Bstr description = Text(FieldText(order.description));
    owner_->Fire_UpdateOrder(account.get(), symbol.get(), static_cast<KvOrder_State>(order.state),
                             static_cast<KvOrder_Action>(order.action), static_cast<KvOrder_Type>(order.type),
                             static_cast<KvOrder_Validity>(order.validity), order.price, order.amount, order.stop,
                             order.filled, BcdDateTimeToVariantTime(order.time), orderId.get(), orderNo.get(),
                             static_cast<LONG>(order.statusMask), LowCookie(order.cookie), description.get());
  });
}

void KvServer::NativePortfolioListener::OnRecordKind6(const std::string&, const tessel::JRecordKind6&) {}
void KvServer::NativePortfolioListener::OnRecordKind8(const std::string&, const tessel::JRecordKind8&) {}
void KvServer::NativePortfolioListener::OnReserved() {}

void KvServer::NativePortfolioListener::OnMyTrade(const std::string& portfolio, const tessel::JMyTrade& trade) {
  RunListener("NativePortfolioListener::OnMyTrade", [&] {
    if (!Current()) return;
    comrt::Bstr account;
    if (!MoneyAccount(owner_, portfolio, &account)) return;
    std::string orderNo = NumberOrText(trade.orderNo, trade.orderNoText);
    std::string tradeNo = NumberOrText(trade.tradeNo, trade.tradeNoText);
    Utils::Logger::Trace("Fire MyTrades: %s, [%s]", portfolio.c_str(), tradeNo.c_str());
    comrt::Bstr symbol = Text(FieldText(trade.symbol));
    comrt::Bstr orderId = Text(orderNo);
    comrt::Bstr tradeId = Text(tradeNo);
    // Sells (sides 2 and 3) as negative amounts.
    double amount = trade.side == 2 || trade.side == 3 ? -trade.amount : trade.amount;
    owner_->Fire_AddTrade(account.get(), symbol.get(), orderId.get(), trade.price, amount,
                          BcdDateTimeToVariantTime(trade.time), tradeId.get(), trade.value, trade.accruedint);
  });
}

void KvServer::NativePortfolioListener::OnPosition(const std::string& portfolio, const tessel::JPosition& position) {
  RunListener("NativePortfolioListener::OnPosition", [&] {
    if (!Current()) return;
    comrt::Bstr account;
    if (!MoneyAccount(owner_, portfolio, &account)) return;
    comrt::Bstr symbol = Text(FieldText(position.symbol));
    // A short position's magnitudes as negative values.
    const double sign = position.side == 2 ? -1.0 : 1.0;
    owner_->Fire_UpdatePosition(account.get(), symbol.get(), position.avprice, sign * position.amount,
                                sign * position.planned);
  });
}

void KvServer::NativePortfolioListener::OnMyClosePos(const std::string&, const tessel::JClosePos&) {}
void KvServer::NativePortfolioListener::OnRecordKind9(const std::string&, const tessel::JPosition&) {}

void KvServer::NativePortfolioListener::OnError(const std::string&, const std::string& text, tessel::i32) {
  RunListener("NativePortfolioListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
}

// ---------------------------------------------------------------------------
// The mass request's listener

namespace {

// The rows of one complete table, numbered from 0, or the one empty row
// that stands for an empty table. `current` is asked before each row: a
// handler may end the session halfway through.
template <class Row, class FireRow, class FireEmpty, class Current>
void FireTable(const std::deque<Row>& table, FireRow fireRow, FireEmpty fireEmpty, Current current) {
  const LONG nrows = static_cast<LONG>(table.size());
  if (nrows == 0) {
    if (current()) fireEmpty();
    return;
  }
  for (LONG row = 0; row < nrows; ++row) {
    if (!current()) return;
    fireRow(row, nrows, table[static_cast<size_t>(row)]);
  }
}

}  // namespace

template <class Row, class FireRow, class FireEmpty>
void KvServer::NativeGetAllPortfolioListener::FireMassTable(const char* event, const std::string& portfolio,
                                                            std::vector<Row>& rows, bool last, void* state,
                                                            FireRow fireRow, FireEmpty fireEmpty) {
  Utils::Logger::Trace("Fire %s: %s, [%d]", event, portfolio.c_str(), static_cast<int>(rows.size()));
  if (!Current()) {
    owner_->DropMassState(MassId(state));
    return;
  }
  comrt::Bstr account;
  if (!MoneyAccount(owner_, portfolio, &account)) return;
  std::deque<Row> table;
  if (!owner_->CollectMassRows(MassId(state), portfolio, rows, last, &table)) return;
  comrt::Bstr empty = Text("");
  FireTable(
      table, [&](LONG row, LONG nrows, const Row& record) { fireRow(row, nrows, record, account.get()); },
      [&] { fireEmpty(account.get(), empty.get()); }, [&] { return Current(); });
}

void KvServer::NativeGetAllPortfolioListener::OnMyOrders(const std::string& portfolio,
                                                         std::vector<tessel::JMyOrder>& orders, bool last,
                                                         void* state) {
  RunListener("NativeGetAllPortfolioListener::OnMyOrders", [&] {
    FireMassTable(
        "SetMyOrders", portfolio, orders, last, state,
        [&](LONG row, LONG nrows, const tessel::JMyOrder& o, BSTR account) {
          comrt::Bstr symbol = Text(FieldText(o.symbol));
          comrt::Bstr id = Text(NumberText(o.id));
          comrt::Bstr no = Text(NumberOrText(o.orderNo, o.orderNoText));
          owner_->Fire_SetMyOrder(row, nrows, account, symbol.get(), static_cast<KvOrder_State>(o.state),
                                  static_cast<KvOrder_Action>(o.action), static_cast<KvOrder_Type>(o.type),
                                  static_cast<KvOrder_Validity>(o.validity), o.price, o.amount, o.stop, o.filled,
                                  BcdDateTimeToVariantTime(o.time), id.get(), no.get(), LowCookie(o.cookie));
        },
        [&](BSTR account, BSTR empty) {
          owner_->Fire_SetMyOrder(0, 0, account, empty, static_cast<KvOrder_State>(0), static_cast<KvOrder_Action>(0),
                                  static_cast<KvOrder_Type>(0), static_cast<KvOrder_Validity>(0), 0, 0, 0, 0,
                                  kEmptyTableDate, empty, empty, 0);
        });
  });
}

void KvServer::NativeGetAllPortfolioListener::OnMyTrades(const std::string& portfolio,
                                                         std::vector<tessel::JMyTrade>& trades, bool last,
                                                         void* state) {
  RunListener("NativeGetAllPortfolioListener::OnMyTrades", [&] {
    FireMassTable(
        "SetMyTrades", portfolio, trades, last, state,
        [&](LONG row, LONG nrows, const tessel::JMyTrade& t, BSTR account) {
          comrt::Bstr symbol = Text(FieldText(t.symbol));
          comrt::Bstr tradeNo = Text(NumberOrText(t.tradeNo, t.tradeNoText));
          comrt::Bstr orderNo = Text(NumberOrText(t.orderNo, t.orderNoText));
          // The amount as stored: the side tells buys from sells here.
          owner_->Fire_SetMyTrade(row, nrows, account, symbol.get(), BcdDateTimeToVariantTime(t.time), t.price,
                                  t.amount, tradeNo.get(), static_cast<KvOrder_Action>(t.side), orderNo.get(), t.value,
                                  t.accruedint);
        },
        [&](BSTR account, BSTR empty) {
          owner_->Fire_SetMyTrade(0, 0, account, empty, kEmptyTableDate, 0, 0, empty, static_cast<KvOrder_Action>(0),
                                  empty, 0, 0);
        });
  });
}

void KvServer::NativeGetAllPortfolioListener::OnMyClosePos(const std::string& portfolio,
                                                           std::vector<tessel::JClosePos>& closePos, bool last,
                                                           void* state) {
  RunListener("NativeGetAllPortfolioListener::OnMyClosePos", [&] {
    FireMassTable(
        "SetMyClosePos", portfolio, closePos, last, state,
        [&](LONG row, LONG nrows, const tessel::JClosePos& p, BSTR account) {
          comrt::Bstr symbol = Text(FieldText(p.symbol));
          comrt::Bstr open = Text(NumberText(p.order_open));
          comrt::Bstr close = Text(NumberText(p.order_close));
          owner_->Fire_SetMyClosePos(row, nrows, account, symbol.get(), p.amount, p.price_buy, p.price_sell,
                                     BcdDateTimeToVariantTime(p.postime), open.get(), close.get());
        },
        [&](BSTR account, BSTR empty) {
          owner_->Fire_SetMyClosePos(0, 0, account, empty, 0, 0, 0, kEmptyTableDate, empty, empty);
        });
  });
}

void KvServer::NativeGetAllPortfolioListener::OnError(const std::string& text, tessel::i32, void* state) {
  RunListener("NativeGetAllPortfolioListener::OnError", [&] {
    // The request is over: its state goes, whatever came in before.
    owner_->DropMassState(MassId(state));
    owner_->FireDisconnected(text, session_->id);
  });
}
