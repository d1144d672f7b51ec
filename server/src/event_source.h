// The event source of KvServer: one connection point for _IKvClient and one
// Fire_ operation per event. Events are delivered synchronously on the
// calling thread by IDispatch::Invoke of every advised sink, one after the
// other; the sink array's lock is held only while one sink is taken and
// referenced, never across Invoke, so a sink may call back into the server,
// advise or unadvise while an event is being fired.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "logger.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/com_time.h"
#include "platform/com/error_info.h"
#include "platform/com/variant.h"
#include "platform/recursive_mutex.h"
#include "quarnet4/kvserver.h"

namespace quarnet4::events {

// Arguments as the event's parameter types say they travel.
struct Bstr { BSTR value; };      // VT_BSTR (a fresh copy per sink)
struct I4 { LONG value; };        // VT_I4: long and enumerations
struct I1 { int8_t value; };      // VT_I1
struct R8 { double value; };      // VT_R8
struct Date { double value; };    // VT_DATE

void Put(VARIANT& v, const Bstr& a);  // throws std::bad_alloc when the copy fails
inline void Put(VARIANT& v, const I4& a) { v.vt = VT_I4; v.lVal = a.value; }
inline void Put(VARIANT& v, const I1& a) { v.vt = VT_I1; v.cVal = static_cast<CHAR>(a.value); }
inline void Put(VARIANT& v, const R8& a) { v.vt = VT_R8; v.dblVal = a.value; }
inline void Put(VARIANT& v, const Date& a) { v.vt = VT_DATE; v.date = a.value; }

// Logs a failed delivery: "COM: <description>, <message for hr>, source
// <source>", the texts taken from the error object the sink left on the
// thread. Nothing for hr >= 0.
void LogComError(HRESULT hr);

// days_before_expiry of AddSymbol: expiry minus the current UTC time in
// days; -1.0 without an expiry date (0.0), 0.0 once expired.
double DaysBeforeExpiry(DATE expiry);

// A sink as the connection point keeps it, and what it hands out.
class SinkArray {
 public:
  ~SinkArray();
  // Keeps a reference of its own to `sink`; the slot position plus one, 0
  // when memory is short.
  DWORD Add(const comrt::ComPtr<IUnknown>& sink);
  // The sink removed from the array (the array's reference, now the
  // caller's: let go of it outside any lock of the caller's), or null for an
  // unknown cookie.
  comrt::ComPtr<IUnknown> Remove(DWORD cookie);
  size_t Size();
  // The sink at a slot with a new reference, or null.
  comrt::ComPtr<IUnknown> Take(size_t index);
  std::vector<CONNECTDATA> Snapshot();  // every reference added
  // Empties the array and releases every sink, outside the lock.
  void ReleaseAll();

 private:
  platform::RecursiveMutex lock_;
  std::vector<comrt::ComPtr<IUnknown>> slots_ GUARDED_BY(lock_);
};

// A COM enumerator over a snapshot of items, each holding one reference.
template <class IEnum, class Item, const IID* Iid>
class Enumerator final : public IEnum {
 public:
  explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == *Iid) {
      *ppv = static_cast<IEnum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++];
      AddRefItem(out[n]);
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = items_.size() - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
      std::vector<Item> copy = items_;
      for (Item& item : copy) AddRefItem(item);
      auto* clone = new Enumerator(std::move(copy));
      clone->position_ = position_;
      *out = clone;
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ~Enumerator() {
    for (Item& item : items_) ReleaseItem(item);
  }
  static void AddRefItem(CONNECTDATA& c) { c.pUnk->AddRef(); }
  static void ReleaseItem(CONNECTDATA& c) { c.pUnk->Release(); }
  static void AddRefItem(IConnectionPoint* p) { p->AddRef(); }
  static void ReleaseItem(IConnectionPoint* p) { p->Release(); }

  std::atomic<ULONG> refs_{1};
  std::vector<Item> items_;
  size_t position_ = 0;
};

using ConnectionsEnumerator = Enumerator<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;
using ConnectionPointsEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;

// Every VARIANT of one delivery, cleared at the end of its scope.
template <size_t N>
struct ArgumentBlock {
  VARIANT v[N ? N : 1];
  ArgumentBlock() {
    for (VARIANT& x : v) VariantInit(&x);
  }
  ~ArgumentBlock() {
    for (VARIANT& x : v) VariantClear(&x);
  }
};

}  // namespace quarnet4::events

// T is the object that owns the connection point: it provides AddRef,
// Release and IConnectionPointContainer.
template <class T>
class KvClientDispInterfaceImpl {
 public:
  void Fire_Connected() {
    m_connected.exchange(1);
    DeliverConnected();
  }

  void Fire_Disconnected(BSTR reason) {
    int32_t armed = 1;
    if (!m_connected.compare_exchange_strong(armed, 0)) return;
    DeliverDisconnected(reason);
  }

  void Fire_UpdateQuote(BSTR symbol, DATE datetime, double open, double high, double low, double close,
                        double last, double volume, double size, double bid, double ask, double bidsize,
                        double asksize, double open_int, double go_buy, double go_sell, double go_base,
                        double go_base_backed, double high_limit, double low_limit, LONG trading_status,
                        double volat, double theor_price, double step_price) {
    using namespace quarnet4::events;
    Fire(KvClient_UpdateQuote, LogComError, Bstr{symbol}, Date{datetime}, R8{open}, R8{high}, R8{low}, R8{close},
         R8{last}, R8{volume}, R8{size}, R8{bid}, R8{ask}, R8{bidsize}, R8{asksize}, R8{open_int}, R8{go_buy},
         R8{go_sell}, R8{go_base}, R8{go_base_backed}, R8{high_limit}, R8{low_limit}, I4{trading_status},
         R8{volat}, R8{theor_price}, R8{step_price});
  }

  void Fire_UpdateBidAsk(BSTR symbol, LONG row, LONG nrows, double bid, double bidsize, double ask,
                         double asksize) {
    using namespace quarnet4::events;
    Fire(KvClient_UpdateBidAsk, LogComError, Bstr{symbol}, I4{row}, I4{nrows}, R8{bid}, R8{bidsize}, R8{ask},
         R8{asksize});
  }

  void Fire_AddTick(BSTR symbol, DATE datetime, double price, double volume, BSTR tradeno, KvOrder_Action action) {
    using namespace quarnet4::events;
    Fire(
        KvClient_AddTick,
        [&](HRESULT hr) {
          LogComError(hr);
          if (hr != S_OK) {
            Utils::Logger::Error("clientside code failed to process trade: [%s, %s , %f, %f]",
                                 comrt::BstrToAnsi(symbol).c_str(), comrt::BstrToAnsi(tradeno).c_str(), price,
                                 volume);
          }
        },
        Bstr{symbol}, Date{datetime}, R8{price}, R8{volume}, Bstr{tradeno}, I4{action});
  }

  void Fire_AddTickHistory(LONG row, LONG nrows, BSTR symbol, DATE datetime, double price, double volume,
                           BSTR tradeno, KvOrder_Action action) {
    using namespace quarnet4::events;
    Fire(KvClient_AddTickHistory, LogComError, I4{row}, I4{nrows}, Bstr{symbol}, Date{datetime}, R8{price},
         R8{volume}, Bstr{tradeno}, I4{action});
  }

  void Fire_AddBar(LONG row, LONG nrows, BSTR symbol, KvBarInterval interval, DATE datetime, double open,
                   double high, double low, double close, double volume, double open_int) {
    using namespace quarnet4::events;
    Fire(KvClient_AddBar, LogComError, I4{row}, I4{nrows}, Bstr{symbol}, I4{interval}, Date{datetime}, R8{open},
         R8{high}, R8{low}, R8{close}, R8{volume}, R8{open_int});
  }

  void Fire_SetPortfolio(BSTR portfolio, double cash, double leverage, double comission, double saldo,
                         double liquidationValue, double initialMargin, double totalAssets) {
    using namespace quarnet4::events;
    Fire(KvClient_SetPortfolio, LogComError, Bstr{portfolio}, R8{cash}, R8{leverage}, R8{comission}, R8{saldo},
         R8{liquidationValue}, R8{initialMargin}, R8{totalAssets});
  }

  void Fire_AddTrade(BSTR portfolio, BSTR symbol, BSTR orderid, double price, double amount, DATE datetime,
                     BSTR tradeno, double value, double accruedint) {
    using namespace quarnet4::events;
    Fire(KvClient_AddTrade, LogComError, Bstr{portfolio}, Bstr{symbol}, Bstr{orderid}, R8{price}, R8{amount},
         Date{datetime}, Bstr{tradeno}, R8{value}, R8{accruedint});
  }

  void Fire_UpdateOrder(BSTR portfolio, BSTR symbol, KvOrder_State state, KvOrder_Action action,
                        KvOrder_Type type, KvOrder_Validity validity, double price, double amount, double stop,
                        double filled, DATE datetime, BSTR orderid, BSTR orderno, LONG status_mask, LONG cookie,
                        BSTR description) {
    using namespace quarnet4::events;
    Fire(KvClient_UpdateOrder, LogComError, Bstr{portfolio}, Bstr{symbol}, I4{state}, I4{action}, I4{type},
         I4{validity}, R8{price}, R8{amount}, R8{stop}, R8{filled}, Date{datetime}, Bstr{orderid}, Bstr{orderno},
         I4{status_mask}, I4{cookie}, Bstr{description});
  }

  void Fire_UpdatePosition(BSTR portfolio, BSTR symbol, double avprice, double amount, double planned) {
    using namespace quarnet4::events;
    Fire(KvClient_UpdatePosition, LogComError, Bstr{portfolio}, Bstr{symbol}, R8{avprice}, R8{amount},
         R8{planned});
  }

  // days_before_expiry is worked out here from expiry_date, once for all
  // sinks.
  void Fire_AddSymbol(LONG row, LONG nrows, BSTR symbol, BSTR short_name, BSTR long_name, BSTR type,
                      LONG decimals, LONG lot_size, double punkt, double step, BSTR sec_ext_id,
                      BSTR sec_exch_name, DATE expiry_date, double strike) {
    using namespace quarnet4::events;
    double days = DaysBeforeExpiry(expiry_date);
    Fire(KvClient_AddSymbol, LogComError, I4{row}, I4{nrows}, Bstr{symbol}, Bstr{short_name}, Bstr{long_name},
         Bstr{type}, I4{decimals}, I4{lot_size}, R8{punkt}, R8{step}, Bstr{sec_ext_id}, Bstr{sec_exch_name},
         Date{expiry_date}, R8{days}, R8{strike});
  }

  void Fire_OrderSucceeded(LONG cookie, BSTR orderid) {
    using namespace quarnet4::events;
    Fire(KvClient_OrderSucceeded, LogComError, I4{cookie}, Bstr{orderid});
  }

  void Fire_OrderFailed(LONG cookie, BSTR orderid, BSTR reason) {
    using namespace quarnet4::events;
    Fire(KvClient_OrderFailed, LogComError, I4{cookie}, Bstr{orderid}, Bstr{reason});
  }

  // The status travels as one signed byte.
  void Fire_AddPortfolio(LONG row, LONG nrows, BSTR portfolioName, BSTR portfolioExch,
                         KvPortfolioStatus portfolioStatus) {
    using namespace quarnet4::events;
    Fire(KvClient_AddPortfolio, LogComError, I4{row}, I4{nrows}, Bstr{portfolioName}, Bstr{portfolioExch},
         I1{static_cast<int8_t>(portfolioStatus)});
  }

  void Fire_SetMyTrade(LONG row, LONG nrows, BSTR portfolio, BSTR symbol, DATE datetime, double price,
                       double volume, BSTR tradeno, KvOrder_Action buysell, BSTR orderno, double value,
                       double accruedint) {
    using namespace quarnet4::events;
    Fire(KvClient_SetMyTrade, LogComError, I4{row}, I4{nrows}, Bstr{portfolio}, Bstr{symbol}, Date{datetime},
         R8{price}, R8{volume}, Bstr{tradeno}, I4{buysell}, Bstr{orderno}, R8{value}, R8{accruedint});
  }

  void Fire_SetMyOrder(LONG row, LONG nrows, BSTR portfolio, BSTR symbol, KvOrder_State state,
                       KvOrder_Action action, KvOrder_Type type, KvOrder_Validity validity, double price,
                       double amount, double stop, double filled, DATE datetime, BSTR id, BSTR no, LONG cookie) {
    using namespace quarnet4::events;
    Fire(KvClient_SetMyOrder, LogComError, I4{row}, I4{nrows}, Bstr{portfolio}, Bstr{symbol}, I4{state},
         I4{action}, I4{type}, I4{validity}, R8{price}, R8{amount}, R8{stop}, R8{filled}, Date{datetime}, Bstr{id},
         Bstr{no}, I4{cookie});
  }

  void Fire_SetMyClosePos(LONG row, LONG nrows, BSTR portfolio, BSTR symbol, double amount, double price_buy,
                          double price_sell, DATE postime, BSTR order_open, BSTR order_close) {
    using namespace quarnet4::events;
    Fire(KvClient_SetMyClosePos, LogComError, I4{row}, I4{nrows}, Bstr{portfolio}, Bstr{symbol}, R8{amount},
         R8{price_buy}, R8{price_sell}, Date{postime}, Bstr{order_open}, Bstr{order_close});
  }

  void Fire_OrderCancelSucceeded(BSTR orderid) {
    Fire(KvClient_OrderCancelSucceeded, quarnet4::events::LogComError, quarnet4::events::Bstr{orderid});
  }
  void Fire_OrderCancelFailed(BSTR orderid) {
    Fire(KvClient_OrderCancelFailed, quarnet4::events::LogComError, quarnet4::events::Bstr{orderid});
  }
  void Fire_OrderMoveSucceeded(BSTR orderid) {
    Fire(KvClient_OrderMoveSucceeded, quarnet4::events::LogComError, quarnet4::events::Bstr{orderid});
  }
  void Fire_OrderMoveFailed(BSTR orderid) {
    Fire(KvClient_OrderMoveFailed, quarnet4::events::LogComError, quarnet4::events::Bstr{orderid});
  }
  void Fire_OrderErrorDescription(BSTR orderid, BSTR description) {
    Fire(KvClient_OrderErrorDescription, quarnet4::events::LogComError, quarnet4::events::Bstr{orderid},
         quarnet4::events::Bstr{description});
  }

  static void LogComError(HRESULT hr) { quarnet4::events::LogComError(hr); }

 protected:
  KvClientDispInterfaceImpl() : point_(this) {}
  ~KvClientDispInterfaceImpl() = default;

  IConnectionPoint* ConnectionPoint() { return &point_; }
  // Lets go of the sinks still advised; the owner calls it as it goes.
  void ReleaseSinks() { sinks_.ReleaseAll(); }

  // The deliveries of Connected and Disconnected alone, for an owner that
  // changes m_connected itself.
  void DeliverConnected() {
    bool delivered = Fire(KvClient_Connected, [](HRESULT hr) {
      if (hr < 0) Utils::Logger::Error("Error while firing Connected event ");
      quarnet4::events::LogComError(hr);
    });
    if (!delivered) Utils::Logger::Error("No listeners for connect event");
  }
  void DeliverDisconnected(BSTR reason) {
    bool delivered = Fire(KvClient_Disconnected, quarnet4::events::LogComError, quarnet4::events::Bstr{reason});
    if (!delivered) Utils::Logger::Error("No listeners for disconnect event");
  }

  // 1: a Disconnected may fire; 0: it has fired (or nothing armed it yet).
  std::atomic<int32_t> m_connected{0};

 private:
  // The connection point shares the owner's reference count; it answers
  // only IUnknown and IConnectionPoint itself.
  class Point : public IConnectionPoint {
   public:
    explicit Point(KvClientDispInterfaceImpl* owner) : owner_(owner) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return Owner()->AddRef(); }
    ULONG Release() override { return Owner()->Release(); }

    HRESULT GetConnectionInterface(IID* iid) override {
      if (!iid) return E_POINTER;
      *iid = DIID__IKvClient;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
      if (!container) return E_POINTER;
      *container = static_cast<IConnectionPointContainer*>(Owner());
      (*container)->AddRef();
      return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
      if (!cookie) return E_POINTER;
      *cookie = 0;
      if (!sink) return E_POINTER;
      comrt::ComPtr<IUnknown> events;
      if (FAILED(sink->QueryInterface(DIID__IKvClient, events.ReceiveVoid())) || !events) {
        return CONNECT_E_CANNOTCONNECT;
      }
      DWORD added = owner_->sinks_.Add(events);
      if (added == 0) return CONNECT_E_ADVISELIMIT;
      *cookie = added;
      return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
      // Released on return, outside the array's lock: this may run client
      // code.
      comrt::ComPtr<IUnknown> sink = owner_->sinks_.Remove(cookie);
      if (!sink) return CONNECT_E_NOCONNECTION;
      return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      std::vector<CONNECTDATA> connections;
      try {
        connections = owner_->sinks_.Snapshot();
        *out = new quarnet4::events::ConnectionsEnumerator(connections);
        return S_OK;
      } catch (...) {
        for (CONNECTDATA& c : connections) c.pUnk->Release();
        return E_OUTOFMEMORY;
      }
    }

   private:
    T* Owner() { return static_cast<T*>(owner_); }
    KvClientDispInterfaceImpl* owner_;
  };

  // Delivers one event to every sink; `report` sees each sink's HRESULT.
  // True when at least one sink was called.
  template <class Report, class... Args>
  bool Fire(DISPID dispid, Report&& report, const Args&... args) {
    size_t count = sinks_.Size();
    bool delivered = false;
    for (size_t i = 0; i < count; ++i) {
      comrt::ComPtr<IUnknown> sink = sinks_.Take(i);
      if (!sink) continue;
      delivered = true;
      try {
        quarnet4::events::ArgumentBlock<sizeof...(Args)> block;
        // Last parameter first.
        size_t slot = sizeof...(Args);
        ((quarnet4::events::Put(block.v[--slot], args)), ...);
        DISPPARAMS params = {sizeof...(Args) ? block.v : nullptr, nullptr, static_cast<UINT>(sizeof...(Args)), 0};
        // What the sink leaves on the thread is what LogComError reports.
        SetErrorInfo(0, nullptr);
        HRESULT hr = static_cast<IDispatch*>(sink.get())->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                                           &params, nullptr, nullptr, nullptr);
        report(hr);
      } catch (const std::exception& e) {
        Utils::Logger::Error("Event 0x%x not delivered: %s", static_cast<unsigned>(dispid), e.what());
      } catch (...) {
        Utils::Logger::Error("Event 0x%x not delivered", static_cast<unsigned>(dispid));
      }
    }
    return delivered;
  }

  Point point_;
  quarnet4::events::SinkArray sinks_;
};
