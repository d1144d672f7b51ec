// Market-data subscriptions: quotes, order book and all trades.
//
// The methods check the symbol and its exchange and hand one of the
// object's listeners to the library's feed; the listeners turn the records
// that library workers deliver into UpdateQuote, UpdateBidAsk and AddTick
// events. A listener never lets an exception out (it would end the
// process on a pool thread), never fires while holding one of the
// object's locks, and fires nothing for a session that is no longer the
// current one.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "date_conversion.h"
#include "field_text.h"
#include "kv_server.h"
#include "logger.h"
#include "tessel/feed_records.h"

using quarnet4::kNullParameter;
using quarnet4::RunListener;

namespace {

// The money value of one price step: the security's step (1 when it has
// none) times the quote's factor, and 1 when that comes to nothing.
double StepPrice(double step, double factor) {
  double price = (step == 0 ? 1.0 : step) * factor;
  return price == 0 ? 1.0 : price;
}

}  // namespace

// ---------------------------------------------------------------------------
// Methods

template <class Op>
HRESULT KvServer::MarketDataCall(BSTR symbol, const char* method, bool listen, Op op) {
  // A "Not authorized.." answer fires Disconnected on this thread, inside
  // the library call; its handler may let go of the client's last
  // reference.
  KeepAlive hold(this);
  if (!symbol) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  try {
    std::string sym = comrt::BstrToAnsi(symbol);
    Utils::Logger::Info("KvServer::%s method (Symbol: %s)", method, sym.c_str());
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, "Connection not established", true, &exchange);
    if (hr != S_OK) return hr;
    return CallSession(listen, [&](Session& s) { return op(s, exchange, sym); });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::FindSymbolExchange(const std::string& symbol, const char* notConnected, bool accessibleOnly,
                                     std::string* exchange) {
  if (!ConnectionEstablished()) {
    ReportError("%s", notConnected);
    return KvErrorCode_NotConnected;
  }
  const quarnet4::SecurityEntry* security = findSecurityOrNull(symbol);
  if (!security) {
    ReportError("Symbol not found %s", symbol.c_str());
    return KvErrorCode_SecurityNotFound;
  }
  *exchange = std::string(security->exchange());
  if (accessibleOnly && !isExchangeAccessible(*exchange)) {
    ReportError("Exchange %s is not accessible", exchange->c_str());
    return KvErrorCode_ExchangeNotAccessible;
  }
  return S_OK;
}

// Each symbol's quotes go to a listener of its own (made by the first
// ListenQuotes, kept with the session), so a quote needs no lookup: the
// library sees the same listener for every ListenQuotes and CancelQuotes of
// the symbol, as it saw the one shared listener before.
HRESULT KvServer::ListenQuotes(BSTR symbol) {
  return MarketDataCall(symbol, "ListenQuotes", true,
                        [this](Session& s, const std::string& exchange, const std::string& sym) {
                          const quarnet4::SecurityEntry* security = findSecurityOrNull(sym);
                          if (!security) return false;
                          NativeQuotesListener* listener;
                          {
                            platform::MutexLock guard(s.quoteListenersMutex);
                            auto& slot = s.quoteListeners[sym];
                            if (!slot) slot = std::make_unique<NativeQuotesListener>(this, &s, *security);
                            listener = slot.get();
                          }
                          return s.library->ListenQuotes(exchange, sym, listener);
                        });
}

HRESULT KvServer::CancelQuotes(BSTR symbol) {
  return MarketDataCall(symbol, "CancelQuotes", false,
                        [](Session& s, const std::string& exchange, const std::string& sym) {
                          NativeQuotesListener* listener = &s.m_quotesListener;  // one no subscription has
                          {
                            platform::MutexLock guard(s.quoteListenersMutex);
                            auto it = s.quoteListeners.find(sym);
                            if (it != s.quoteListeners.end()) listener = it->second.get();
                          }
                          return s.library->CancelQuotes(exchange, sym, listener);
                        });
}

HRESULT KvServer::ListenBidAsks(BSTR symbol) {
  return MarketDataCall(symbol, "ListenBidAsks", true,
                        [](Session& s, const std::string& exchange, const std::string& sym) {
                          return s.library->ListenOrders(exchange, sym, &s.m_bidAskListener);
                        });
}

HRESULT KvServer::CancelBidAsks(BSTR symbol) {
  return MarketDataCall(symbol, "CancelBidAsks", false,
                        [](Session& s, const std::string& exchange, const std::string& sym) {
                          return s.library->CancelOrders(exchange, sym, &s.m_bidAskListener);
                        });
}

HRESULT KvServer::ListenTicks(BSTR symbol) {
  return MarketDataCall(symbol, "ListenTicks", true,
                        [](Session& s, const std::string& exchange, const std::string& sym) {
                          return s.library->ListenAllTrades(exchange, sym, &s.m_tradesListener);
                        });
}

HRESULT KvServer::CancelTicks(BSTR symbol) {
  return MarketDataCall(symbol, "CancelTicks", false,
                        [](Session& s, const std::string& exchange, const std::string& sym) {
                          return s.library->CancelAllTrades(exchange, sym, &s.m_tradesListener);
                        });
}

// ---------------------------------------------------------------------------
// Listeners

KvServer::NativeQuotesListener::NativeQuotesListener(KvServer* owner, Session* session,
                                                     const quarnet4::SecurityEntry& security)
    : SessionListener(owner, session), security_(&security), symbol_(security.symbol()) {}

void KvServer::NativeQuotesListener::OnQuote(const std::string& exchange, const std::string& security,
                                             const tessel::JQuote& q) {
  RunListener("NativeQuotesListener::OnQuote", [&] {
    // A quote of a session left behind (the rest of a packet after a
    // handler's disconnect, say) goes nowhere.
    if (!Current()) return;
    Utils::Logger::Trace("Fire Quotes: %s, %s", exchange.c_str(), security.c_str());
    auto fire = [&](BSTR symbol, double step) {
      owner_->Fire_UpdateQuote(symbol, BcdDateTimeToVariantTime(q.datetime), q.open, q.high, q.low, q.close, q.last,
                               q.volume, q.size, q.bid, q.ask, q.bidSize, q.askSize, q.openInt, q.goBuy, q.goSell,
                               q.goBase, q.goBaseBacked, q.highLimit, q.lowLimit, q.tradingStatus, q.volat,
                               q.theorPrice, StepPrice(step, q.stepPriceFactor));
    };
    // A symbol's own listener hears its symbol alone.
    if (security_) return fire(symbol_.get(), security_->step);
    // A symbol the list does not hold counts as one without a step.
    const quarnet4::SecurityEntry* record = owner_->findSecurityOrNull(security);
    comrt::Bstr symbol{std::string_view(security)};
    fire(symbol.get(), record ? record->step : 0.0);
  });
}

void KvServer::NativeQuotesListener::OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>& quotes) {
  RunListener("NativeQuotesListener::OnQuotesSnapshot", [&] {
    for (const auto& [key, quote] : quotes) OnQuote(key.first, key.second, quote);
  });
}

void KvServer::NativeQuotesListener::OnError(const std::string& text, tessel::i32) {
  RunListener("NativeQuotesListener::OnError", [&] {
    owner_->FireDisconnected(text, session_->id);
  });
}

void KvServer::NativeBidAskListener::OnBidAsks(const std::string& exchange, const std::string& security,
                                               std::vector<tessel::JBidAskRow>& rows) {
  RunListener("NativeBidAskListener::OnBidAsks", [&] {
    Utils::Logger::Trace("Fire BidAsks: %s, %s, [%d]", exchange.c_str(), security.c_str(),
                         static_cast<int>(rows.size()));
    // Lists of this call alone: books of several feeds' workers may be in
    // here at once. The library's rows stay as they came, for the other
    // listeners of the subscription.
    std::vector<tessel::JBidAskRow> bids, asks;
    for (const tessel::JBidAskRow& row : rows) (row.side == 'B' ? bids : asks).push_back(row);
    // Both sides by ascending price, rows without a price last; a stable
    // sort of each side gives what one sort of the whole book would, and
    // equal prices keep the server's order.
    std::stable_sort(bids.begin(), bids.end(), tessel::BidAskPriceLess);
    std::stable_sort(asks.begin(), asks.end(), tessel::BidAskPriceLess);
    const size_t nrows = std::max(bids.size(), asks.size());
    if (nrows == 0) return;
    comrt::Bstr symbol{std::string_view(security)};
    for (size_t row = 0; row < nrows; ++row) {
      // Asked per row: a handler may end the session halfway through.
      if (!Current()) return;
      const tessel::JBidAskRow* bid = row < bids.size() ? &bids[row] : nullptr;
      const tessel::JBidAskRow* ask = row < asks.size() ? &asks[row] : nullptr;
      owner_->Fire_UpdateBidAsk(symbol.get(), static_cast<LONG>(row), static_cast<LONG>(nrows),
                                bid ? bid->price : 0.0, bid ? bid->volume : 0.0, ask ? ask->price : 0.0,
                                ask ? ask->volume : 0.0);
    }
  });
}

void KvServer::NativeBidAskListener::OnBidAsksSnapshot(
    const std::map<tessel::JSecurityKey, std::vector<tessel::JBidAskRow>>& books) {
  RunListener("NativeBidAskListener::OnBidAsksSnapshot", [&] {
    for (const auto& [key, book] : books) {
      std::vector<tessel::JBidAskRow> rows = book;
      OnBidAsks(key.first, key.second, rows);
    }
  });
}

void KvServer::NativeBidAskListener::OnError(const std::string& text, tessel::i32) {
  RunListener("NativeBidAskListener::OnError", [&] {
    owner_->FireDisconnected(text, session_->id);
  });
}

void KvServer::NativeTradesListener::OnTrades(const std::string&, const std::string& security,
                                              std::vector<tessel::JTick>& ticks) {
  RunListener("NativeTradesListener::OnTrades", [&] {
    comrt::Bstr symbol{std::string_view(security)};
    for (const tessel::JTick& tick : ticks) {
      if (!Current()) return;
      char number[24];
      snprintf(number, sizeof(number), "%" PRId64, static_cast<int64_t>(tick.tradeNo));
      comrt::Bstr tradeNo{std::string_view(number)};
      owner_->Fire_AddTick(symbol.get(), BcdDateTimeToVariantTime(tick.time), tick.price, tick.volume,
                           tradeNo.get(), static_cast<KvOrder_Action>(tick.action));
    }
  });
}

void KvServer::NativeTradesListener::OnError(const std::string& text, tessel::i32) {
  RunListener("NativeTradesListener::OnError", [&] {
    owner_->FireDisconnected(text, session_->id);
  });
}
