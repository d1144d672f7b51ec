// History: bars and past trades of a symbol, with their listeners.
//
// The methods check the symbol and hand the request to the library with
// one of the object's listeners; the answers come back as AddBar and
// AddTickHistory rows, on a library worker or, for bars the library's
// price cache already holds, on the caller's own thread inside GetBars.
// A listener never lets an exception out, fires nothing for a session
// that is no longer current, and turns an error into Disconnected.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "date_conversion.h"
#include "field_text.h"
#include "kv_server.h"
#include "logger.h"
#include "tessel/feed_records.h"
#include "tessel/history_records.h"

using quarnet4::kNullParameter;
using quarnet4::RunListener;

namespace {

// The fields of a packed date-time as decimal numbers, for the log.
struct DateFields {
  int year, month, day, hour, minute, second;
};

DateFields Fields(tessel::JDateTime t) {
  auto field = [t](int shift, int digits) {
    int v = 0;
    for (int i = digits - 1; i >= 0; --i) v = v * 10 + static_cast<int>((t >> (shift + 4 * i)) & 0xF);
    return v;
  };
  return {field(48, 4), field(40, 2), field(32, 2), field(24, 2), field(16, 2), field(8, 2)};
}

// The library counts the other way round: a client's count of n bars (or
// trades) back from the start is -n. INT32_MIN has no negation and asks
// for the largest count instead.
int32_t Negated(int32_t count) { return count == INT32_MIN ? INT32_MAX : -count; }

// The date of a history answer's one row when it has none: 1900-01-01.
constexpr DATE kNoRowsDate = 2.0;

}  // namespace

// ---------------------------------------------------------------------------
// Methods

HRESULT KvServer::GetBars(BSTR symbol, KvBarInterval interval, DATE since, LONG count) {
  // Bars the cache holds fire on this thread, inside the library call; a
  // handler may let go of the client's last reference.
  KeepAlive hold(this);
  if (!symbol) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  try {
    std::string sym = comrt::BstrToAnsi(symbol);
    const tessel::JDateTime from = VariantTimeToBcdDateTime(since);
    const DateFields f = Fields(from);
    Utils::Logger::Info("KvServer::GetBars method (Symbol: %s, Interval %d, Since %d:%d:%d %d:%d:%d, Count %d)",
                        sym.c_str(), static_cast<int>(interval), f.year, f.month, f.day, f.hour, f.minute, f.second,
                        static_cast<int>(count));
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, "Connection not established", true, &exchange);
    if (hr != S_OK) return hr;
    return CallSession(true, [&](Session& s) {
      // The interval goes on as the client gave it: the library treats
      // numbers past its table as one-minute bars.
      return s.library->GetBars(exchange, sym, static_cast<tessel::u32>(interval), from, 0,
                                Negated(static_cast<int32_t>(count)), 0, &s.m_historyBarsListener);
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::GetTrades(BSTR symbol, DATE from, INT count) {
  // A "Not authorized.." answer fires Disconnected on this thread.
  KeepAlive hold(this);
  if (!symbol) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  try {
    std::string sym = comrt::BstrToAnsi(symbol);
    const tessel::JDateTime start = VariantTimeToBcdDateTime(from);
    const DateFields f = Fields(start);
    Utils::Logger::Info("KvServer::GetTrades method (Symbol: %s, Since %d:%d:%d %d:%d:%d, Count %d)", sym.c_str(),
                        f.year, f.month, f.day, f.hour, f.minute, f.second, static_cast<int>(count));
    // No exchange check: the trades of any known symbol may be asked for.
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, "Connection not established", false, &exchange);
    if (hr != S_OK) return hr;
    return CallSession(true, [&](Session& s) {
      return s.library->GetTicks(sym, exchange, start, static_cast<tessel::u32>(Negated(static_cast<int32_t>(count))),
                                 &s.m_getTicksListener, 0);
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

// ---------------------------------------------------------------------------
// Listeners

void KvServer::NativeHistoryBarsListener::OnBars(const std::string& exchange, const std::string& security,
                                                 tessel::u32 interval, tessel::u64, std::vector<tessel::JBar>& bars) {
  RunListener("NativeHistoryBarsListener::OnBars", [&] {
    if (!Current()) return;
    Utils::Logger::Trace("Fire OnBars: %s, %s [%d]", exchange.c_str(), security.c_str(), static_cast<int>(bars.size()));
    comrt::Bstr symbol{std::string_view(security)};
    if (bars.empty()) {
      // One row says there is nothing, with interval 0.
      owner_->Fire_AddBar(0, 0, symbol.get(), static_cast<KvBarInterval>(0), kNoRowsDate, 0, 0, 0, 0, 0, 0);
      return;
    }
    const LONG nrows = static_cast<LONG>(bars.size());
    for (LONG row = 0; row < nrows; ++row) {
      // Asked per row: a handler may end the session halfway through.
      if (!Current()) return;
      const tessel::JBar& b = bars[static_cast<size_t>(row)];
      owner_->Fire_AddBar(row, nrows, symbol.get(), static_cast<KvBarInterval>(interval),
                          BcdDateTimeToVariantTime(b.time), b.open, b.high, b.low, b.close, b.volume, b.openInterest);
    }
  });
}

void KvServer::NativeHistoryBarsListener::OnError(tessel::u64, const std::string& text, tessel::i32) {
  RunListener("NativeHistoryBarsListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
}

void KvServer::NativeGetTicksListener::OnTicks(const std::string&, const std::string& security,
                                               std::vector<tessel::JTick>& ticks, tessel::u64) {
  RunListener("NativeGetTicksListener::OnTicks", [&] {
    if (!Current()) return;
    Utils::Logger::Trace("Fire SetTicks: %s, [%d]", security.c_str(), static_cast<int>(ticks.size()));
    comrt::Bstr symbol{std::string_view(security)};
    if (ticks.empty()) {
      owner_->Fire_AddTickHistory(0, 0, symbol.get(), kNoRowsDate, 0, 0, nullptr, static_cast<KvOrder_Action>(1));
      return;
    }
    const LONG nrows = static_cast<LONG>(ticks.size());
    for (LONG row = 0; row < nrows; ++row) {
      if (!Current()) return;
      const tessel::JTick& t = ticks[static_cast<size_t>(row)];
      char number[40];
      snprintf(number, sizeof(number), "%" PRId64, static_cast<int64_t>(t.tradeNo));
      comrt::Bstr tradeNo{std::string_view(number)};
      owner_->Fire_AddTickHistory(row, nrows, symbol.get(), BcdDateTimeToVariantTime(t.time), t.price, t.volume,
                                  tradeNo.get(), static_cast<KvOrder_Action>(t.action));
    }
  });
}

void KvServer::NativeGetTicksListener::OnError(tessel::u64, const std::string& text, tessel::i32) {
  RunListener("NativeGetTicksListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
}
