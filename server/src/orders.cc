// Orders: placing, moving and cancelling orders and the description of a
// refused order, with the listeners their results come back through.
//
// The methods check their arguments and the connection, find the symbol's
// exchange and the master portfolio's trading portfolio on it, and hand
// the action to the library, which answers later on one of its threads.
// Each action they start ends in exactly one result event: the answer the
// server gives, a failure the library reports without an action name
// (a refused connect, a connection closed before the answer), or the end
// of the session (see pending_orders.h). Results fire outside every lock
// of the object.
//
// Whether the library sends each action as a request of its own or over
// its kept-alive order-entry stream is settled at connect
// ("useOrderStreaming"); the methods do the same either way.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "field_text.h"
#include "kv_server.h"
#include "logger.h"
#include "tessel/order_records.h"

using quarnet4::FieldText;
using quarnet4::LogText;
using quarnet4::OrderAction;
using quarnet4::OrderKind;
using quarnet4::OrderOutcome;
using quarnet4::PendingOrders;
using quarnet4::RunListener;

namespace {

// The two messages of a cancel the server has accepted, in CP1251:
// "Заявка будет снята" and "Операция выполнена успешно".
constexpr std::string_view kCancelAccepted = "\xC7\xE0\xFF\xE2\xEA\xE0\x20\xE1\xF3\xE4\xE5\xF2\x20\xF1\xED\xFF\xF2\xE0";
constexpr std::string_view kCancelDone =
    "\xCE\xEF\xE5\xF0\xE0\xF6\xE8\xFF\x20\xE2\xFB\xEF\xEE\xEB\xED\xE5\xED\xE0\x20\xF3\xF1\xEF\xE5\xF8\xED\xEE";

constexpr const char* kNotConnected = "Connection not established";
// PlaceOrder says more.
constexpr const char* kPlaceNotConnected = "Connection not established.. try to connect first!";

// The method an answer's action name belongs to (exact bytes).
bool KindOfAction(const std::string& action, OrderKind* kind) {
  if (action == "place-order") {
    *kind = OrderKind::kPlace;
  } else if (action == "cancel-order") {
    *kind = OrderKind::kCancel;
  } else if (action == "move-order") {
    *kind = OrderKind::kMove;
  } else {
    return false;
  }
  return true;
}

bool Succeeded(OrderKind kind, const std::string& message) {
  if (message.empty()) return true;
  return kind == OrderKind::kCancel && (message == kCancelAccepted || message == kCancelDone);
}

// An order number as the client writes it: leading white space, an
// optional sign and digits, the rest ignored; no digits read as 0, and a
// number beyond 64 bits is held at the nearest end.
int64_t ParseOrderNo(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// ---------------------------------------------------------------------------
// Methods

template <class Call>
HRESULT KvServer::StartOrderAction(OrderKind kind, int32_t cookie, int64_t orderNo, const char* notConnected,
                                   Call call) {
  std::optional<OrderOutcome> early;
  bool started = false;
  {
    // Held across the call only, as in CallSession.
    InstanceRef instance = Instance();
    if (!instance) {
      ReportError("%s", notConnected);
      return KvErrorCode_NotConnected;
    }
    std::shared_ptr<PendingOrders> orders = instance->orders;
    // Registered first: the answer may come on a worker before the call
    // returns.
    const uint64_t tag = orders->Start(kind, cookie, orderNo);
    started = call(*instance, tag);
    early = orders->Started(tag, started);
  }
  if (!started) {
    ReportError("Internal error");
    return KvErrorCode_InternalError;
  }
  if (early) FireOrderOutcome(*early);
  return S_OK;
}

HRESULT KvServer::PlaceOrder(BSTR portfolio, BSTR symbol, KvOrder_Action action, KvOrder_Type type,
                             KvOrder_Validity validity, double price, double amount, double stop, LONG cookie) {
  // A refusal inside the library call fires Disconnected on this thread,
  // whose handler may let go of the client's last reference.
  KeepAlive hold(this);
  try {
    Utils::Logger::Info(
        "KvServer::PlaceOrder method (Portfolio: %s, Symbol %s, Action %d, Type %d, Validity %d, Price %f, "
        "Amount %f, Stop %f, cookie %d)",
        LogText(portfolio).c_str(), LogText(symbol).c_str(), static_cast<int>(action), static_cast<int>(type),
        static_cast<int>(validity), price, amount, stop, static_cast<int>(cookie));
    if (!portfolio || !symbol) {
      ReportError("Bad portfolio/symbol parameters!");
      return KvErrorCode_BadParameters;
    }
    const std::string sym = comrt::BstrToAnsi(symbol);
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, kPlaceNotConnected, false, &exchange);
    if (hr != S_OK) return hr;
    const std::string pf = selectPosPortfolio(comrt::BstrToAnsi(portfolio), exchange);
    if (pf.empty()) return KvErrorCode_PortfolioNotFound;
    const bool async = m_asyncSocketConnectionMode;
    // Note the library's order: price, stop, amount.
    return StartOrderAction(OrderKind::kPlace, cookie, 0, kPlaceNotConnected, [&](Session& s, uint64_t tag) {
      return s.library->PlaceOrder(pf, exchange, sym, static_cast<tessel::i32>(action), static_cast<tessel::i32>(type),
                                   static_cast<tessel::u32>(validity), 0, price, stop, amount, "", "", 0.0, 1, 0,
                                   static_cast<tessel::u32>(cookie), tag, async, &s.m_orderActionResultListener);
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::CancelOrder(BSTR portfolio, BSTR symbol, BSTR orderid) {
  KeepAlive hold(this);
  try {
    Utils::Logger::Info("KvServer::CancelOrder method (Portfolio: %s, Symbol %s, OrderId %s",
                        LogText(portfolio).c_str(), LogText(symbol).c_str(), LogText(orderid).c_str());
    if (!portfolio || !symbol || !orderid) {
      ReportError("Bad portfolio/symbol parameters!");
      return KvErrorCode_BadParameters;
    }
    const std::string sym = comrt::BstrToAnsi(symbol);
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, kNotConnected, false, &exchange);
    if (hr != S_OK) return hr;
    // The portfolio before the order number (MoveOrder reads them the
    // other way round).
    const std::string pf = selectPosPortfolio(comrt::BstrToAnsi(portfolio), exchange);
    if (pf.empty()) return KvErrorCode_PortfolioNotFound;
    const std::string id = comrt::BstrToAnsi(orderid);
    const int64_t orderNo = ParseOrderNo(id);
    if (orderNo == 0) {
      ReportError("Cancel failed, bad orderId %s", id.c_str());
      return KvErrorCode_BadParameters;
    }
    const bool async = m_asyncSocketConnectionMode;
    // Cancel type 0: the plain kind of cancel.
    return StartOrderAction(OrderKind::kCancel, 0, orderNo, kNotConnected, [&](Session& s, uint64_t tag) {
      return s.library->CancelOrder(pf, exchange, sym, 0, orderNo, tag, async, &s.m_orderActionResultListener);
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::MoveOrder(BSTR portfolio, BSTR symbol, BSTR orderid, double targetPrice) {
  KeepAlive hold(this);
  try {
    Utils::Logger::Info("KvServer::MoveOrder method (Portfolio: %s, OrderId %s, TargetPrice %f",
                        LogText(portfolio).c_str(), LogText(orderid).c_str(), targetPrice);
    if (!portfolio || !orderid || !symbol) {
      ReportError("Bad portfolio/orderId parameters!");
      return KvErrorCode_BadParameters;
    }
    const std::string sym = comrt::BstrToAnsi(symbol);
    std::string exchange;
    HRESULT hr = FindSymbolExchange(sym, kNotConnected, false, &exchange);
    if (hr != S_OK) return hr;
    const std::string id = comrt::BstrToAnsi(orderid);
    const int64_t orderNo = ParseOrderNo(id);
    if (orderNo == 0) {
      ReportError("Move failed, bad orderId %s", id.c_str());
      return KvErrorCode_BadParameters;
    }
    const std::string pf = selectPosPortfolio(comrt::BstrToAnsi(portfolio), exchange);
    if (pf.empty()) return KvErrorCode_PortfolioNotFound;
    const bool async = m_asyncSocketConnectionMode;
    // The symbol is not sent: the order number names the order. Not forced.
    return StartOrderAction(OrderKind::kMove, 0, orderNo, kNotConnected, [&](Session& s, uint64_t tag) {
      return s.library->MoveOrder(pf, orderNo, targetPrice, 0, 0, tag, async, &s.m_orderActionResultListener);
    });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::GetOrderErrorDescription(BSTR orderid) {
  KeepAlive hold(this);
  try {
    if (!orderid) {
      ReportError("OrderId is null");
      return KvErrorCode_BadParameters;
    }
    const std::string id = comrt::BstrToAnsi(orderid);
    Utils::Logger::Info("KvServer::GetOrderErrorDescription method (Id: %s)", id.c_str());
    if (!ConnectionEstablished()) {
      ReportError("%s", kNotConnected);
      return KvErrorCode_NotConnected;
    }
    // Not checked: a text without digits asks for order 0.
    const int64_t orderNo = ParseOrderNo(id);
    return CallSession(
        true, [&](Session& s) { return s.library->GetCancelOrderDescr(orderNo, &s.m_getOrderDescListener, 0); });
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

// ---------------------------------------------------------------------------
// Results

void KvServer::FireOrderOutcome(const OrderOutcome& o) {
  char number[40];
  snprintf(number, sizeof(number), "%lld", static_cast<long long>(o.orderNo));
  comrt::Bstr orderid{std::string_view(number)};
  const char* message = o.message.c_str();
  switch (o.kind) {
    case OrderKind::kPlace:
      if (o.succeeded) {
        Utils::Logger::Trace("Fire FireOrderSucceeded: %s, no: %lld [%d]", message, static_cast<long long>(o.orderNo),
                             static_cast<int>(o.cookie));
        Fire_OrderSucceeded(o.cookie, orderid.get());
      } else {
        Utils::Logger::Trace("Fire FireOrderFailed: %s [%d]", message, static_cast<int>(o.cookie));
        comrt::Bstr reason{std::string_view(o.message)};
        Fire_OrderFailed(o.cookie, orderid.get(), reason.get());
      }
      break;
    case OrderKind::kCancel:
      if (o.succeeded) {
        Utils::Logger::Trace("Fire FireCancelSucceeded: %s [%s]", message, number);
        Fire_OrderCancelSucceeded(orderid.get());
      } else {
        Utils::Logger::Trace("Fire FireCancelFailed: %s [%s]", message, number);
        Fire_OrderCancelFailed(orderid.get());
      }
      break;
    case OrderKind::kMove:
      if (o.succeeded) {
        Utils::Logger::Trace("Fire FireMoveSucceeded: %s, no: %lld [%d]", message, static_cast<long long>(o.orderNo),
                             static_cast<int>(o.cookie));
        Fire_OrderMoveSucceeded(orderid.get());
      } else {
        Utils::Logger::Trace("Fire FireMoveFailed: %s, no: %lld [%d]", message, static_cast<long long>(o.orderNo),
                             static_cast<int>(o.cookie));
        Fire_OrderMoveFailed(orderid.get());
      }
      break;
  }
}

void KvServer::FailPendingOrders(PendingOrders& orders) {
  for (const OrderAction& action : orders.Close()) {
    try {
      FireOrderOutcome(PendingOrders::Failure(action, PendingOrders::kSessionEnded));
    } catch (const std::exception& e) {
      Utils::Logger::Error("Order result not delivered: %s", e.what());
    }
  }
}

// ---------------------------------------------------------------------------
// Listeners

void KvServer::NativeOrderActionResultListener::OnActionResult(tessel::u64, const std::string&, const std::string&,
                                                               const std::string&, tessel::i64 orderNo,
                                                               const std::string& message, const std::string& action,
                                                               tessel::u32 extOrderId, tessel::u64 tag) {
  RunListener("NativeOrderActionResultListener::OnActionResult", [&] {
    PendingOrders& orders = *session_->orders;
    OrderKind named = OrderKind::kPlace;
    const bool known = KindOfAction(action, &named);
    // A name the server should not use fires nothing; the action it may
    // answer stays waiting, and fails when the session ends if nothing
    // else ends it first.
    if (!known && !action.empty()) return;
    auto answer = [&]() {
      OrderOutcome o;
      o.kind = named;
      o.succeeded = Succeeded(named, message);
      o.cookie = static_cast<int32_t>(extOrderId);
      o.orderNo = orderNo;
      o.message = message;
      return o;
    };
    PendingOrders::Match match;
    match.tag = tag;
    if (tag == 0) {
      // The order-entry stream: its answers come in the order it sent the
      // actions.
      if (!known) return;
      match.kind = named;
      match.key = named == OrderKind::kPlace ? static_cast<int64_t>(static_cast<int32_t>(extOrderId)) : orderNo;
    }
    std::optional<OrderOutcome> outcome = orders.Finish(match, [&](const OrderAction& started) {
      // No action name: a failure the library found, for the method that
      // started the action.
      return known ? answer() : PendingOrders::Failure(started, message);
    });
    // An answer of the stream that matches nothing started here still
    // tells its own result.
    if (!outcome && tag == 0 && Current()) outcome = answer();
    if (outcome) owner_->FireOrderOutcome(*outcome);
  });
}

void KvServer::NativeOrderActionResultListener::OnError(tessel::u64, tessel::u64 tag, const std::string& text,
                                                        tessel::i32) {
  RunListener("NativeOrderActionResultListener::OnError", [&] {
    if (tag != 0) {
      PendingOrders::Match match;
      match.tag = tag;
      std::optional<OrderOutcome> outcome = session_->orders->Finish(
          match, [&](const OrderAction& started) { return PendingOrders::Failure(started, text); });
      if (outcome) owner_->FireOrderOutcome(*outcome);
    }
    owner_->FireDisconnected(text, session_->id);
  });
}

void KvServer::NativePortfolioResultListener::OnActionResult(tessel::u64, const std::string&, const std::string&,
                                                              const std::string&, const std::string&, tessel::u64) {}

void KvServer::NativePortfolioResultListener::OnError(tessel::u64, const std::string& text, tessel::i32) {
  RunListener("NativePortfolioResultListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
}

void KvServer::NativeGetOrderDescListener::OnDescription(const tessel::JOrderErrorDescr& description, tessel::u64) {
  RunListener("NativeGetOrderDescListener::OnDescription", [&] {
    if (!Current()) return;
    char number[40];
    snprintf(number, sizeof(number), "%lld", static_cast<long long>(description.orderNo));
    comrt::Bstr orderid{std::string_view(number)};
    comrt::Bstr text{std::string_view(FieldText(description.text))};
    owner_->Fire_OrderErrorDescription(orderid.get(), text.get());
  });
}

void KvServer::NativeGetOrderDescListener::OnError(tessel::u64, const std::string& text, tessel::i32) {
  RunListener("NativeGetOrderDescListener::OnError", [&] { owner_->FireDisconnected(text, session_->id); });
}
