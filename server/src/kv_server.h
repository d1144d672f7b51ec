// KvServer, the one creatable class of the module: the IKvServer and
// IQuarNetVersion dual interfaces, its own error information, the event
// source for _IKvClient and the client settings.
//
// The object is free-threaded: any client thread may call any method at
// any time, and library threads fire events at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "event_source.h"
#include "platform/com/bstr.h"
#include "quarnet4/kvserver.h"
#include "settings.h"
#include "tessel/listeners.h"
#include "tessel/logon_records.h"
#include "tessel/security_records.h"
#include "tessel/tessel.h"
#include "type_library.h"

class KvServer : public dispatch::DispatchImpl<IKvServer, &typelib::kIKvServer>,
                 public dispatch::DispatchImpl<IQuarNetVersion, &typelib::kIQuarNetVersion>,
                 public ISupportErrorInfo,
                 public IErrorInfo,
                 public KvClientDispInterfaceImpl<KvServer>,
                 public IConnectionPointContainer,
                 public IProvideClassInfo2 {
 public:
  // The class factory's creation: outer is the controlling unknown when
  // the object is aggregated (then riid must be IID_IUnknown). The object
  // is destroyed again when its creation hook fails.
  template <class Object = KvServer>
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    Object* object = new (std::nothrow) Object;
    if (!object) return E_OUTOFMEMORY;
    return object->Construct(outer, riid, ppv);
  }

  // IUnknown: every interface of the object delegates to the controlling
  // unknown (the outer object when aggregated).
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return controlling_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return controlling_->AddRef(); }
  ULONG Release() override { return controlling_->Release(); }

  // IKvServer. The methods of later parts answer E_NOTIMPL.
  HRESULT ListenQuotes(BSTR symbol) override;
  HRESULT CancelQuotes(BSTR symbol) override;
  HRESULT ListenBidAsks(BSTR symbol) override;
  HRESULT CancelBidAsks(BSTR symbol) override;
  HRESULT ListenTicks(BSTR symbol) override;
  HRESULT CancelTicks(BSTR symbol) override;
  HRESULT GetBars(BSTR symbol, KvBarInterval interval, DATE since, LONG count) override;
  HRESULT ListenPortfolio(BSTR portfolio) override;
  HRESULT CancelPortfolio(BSTR portfolio) override;
  HRESULT PlaceOrder(BSTR portfolio, BSTR symbol, KvOrder_Action action, KvOrder_Type type,
                     KvOrder_Validity validity, double price, double amount, double stop, LONG cookie) override;
  HRESULT CancelOrder(BSTR portfolio, BSTR symbol, BSTR orderid) override;
  HRESULT MoveOrder(BSTR portfolio, BSTR symbol, BSTR orderid, double targetPrice) override;
  HRESULT GetSymbols() override;
  HRESULT IsConnected(VARIANT_BOOL* result) override;
  HRESULT connect(BSTR ip, USHORT port, BSTR login, BSTR password) override;
  HRESULT disconnect() override;
  HRESULT GetPrortfolioList() override;
  HRESULT GetMyPortfolioData(KvOrder_Mode mode, BSTR portfolio) override;
  HRESULT GetTrades(BSTR symbol, DATE from, INT count) override;
  // Merges "key=value;..." into the settings; they take effect at the next
  // connect. A null string is refused, "" changes nothing.
  HRESULT ConfigureClient(BSTR paramsSet) override;
  // Accepted and ignored.
  HRESULT ConfigureServer(BSTR paramsSet) override;
  HRESULT GetOrderErrorDescription(BSTR orderid) override;
  HRESULT GetMoneyAccount(BSTR portfolio, BSTR* account) override;

  // IQuarNetVersion.
  HRESULT GetServerVersionString(BSTR* kvversion) override;
  HRESULT GetServerVersion(INT* major, INT* minor, INT* build, INT* rev) override;
  HRESULT GetKvClientVersionString(BSTR* kvversion) override;
  HRESULT GetKvClientVersion(INT* major, INT* minor, INT* build, INT* rev) override;

  // ISupportErrorInfo: S_OK for IKvServer only.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // IErrorInfo: the last error this object reported, from any thread.
  HRESULT GetGUID(GUID* guid) override;
  HRESULT GetSource(BSTR* source) override;
  HRESULT GetDescription(BSTR* description) override;
  HRESULT GetHelpFile(BSTR* helpFile) override;
  HRESULT GetHelpContext(DWORD* helpContext) override;

  // IConnectionPointContainer: one connection point, for _IKvClient.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // IProvideClassInfo2.
  HRESULT GetClassInfo(ITypeInfo** info) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

  // Records one failure: the formatted text (cut to 1023 characters)
  // becomes this object's description, is logged at ERROR, and a new error
  // object with it (source "IKvServer") becomes the calling thread's.
  void ReportError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The portfolio is a master portfolio: its name equals its master field.
  bool isMasterPortfolio(const std::string& name);

  // The stored record of a symbol; throws std::runtime_error("Not found")
  // when there is none. Records are never replaced or removed, so the
  // reference stays valid for the object's life.
  const tessel::JSecurity& findSecurity(const std::string& symbol);
  // The same lookup without an exception, for code on library threads: a
  // copy in *out, false when the symbol is unknown.
  bool findSecurity(const std::string& symbol, tessel::JSecurity* out);
  // The exchange is one the current login may use.
  bool isExchangeAccessible(const std::string& exchange);

  // A copy of the client settings.
  settings::SettingsMap Settings();

  // Library callbacks. Each listener is a shell around its owner: it lives
  // as long as the object and is handed to the library by address. Every
  // operation that does more than nothing opens a ListenerScope first and
  // lets no exception out.
  class NativeTradesListener : public tessel::TesselTradesListener {
   public:
    explicit NativeTradesListener(KvServer* owner) : owner_(owner) {}
    void OnTrades(const std::string& exchange, const std::string& security,
                  std::vector<tessel::JTick>& ticks) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    KvServer* owner_;
  };

  class NativeBidAskListener : public tessel::TesselOrdersListener {
   public:
    explicit NativeBidAskListener(KvServer* owner) : owner_(owner) {}
    void OnBidAsks(const std::string& exchange, const std::string& security,
                   std::vector<tessel::JBidAskRow>& rows) override;
    void OnBidAsksSnapshot(const std::map<tessel::JSecurityKey, std::vector<tessel::JBidAskRow>>& books) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    KvServer* owner_;
  };

  class NativeMessagesListener : public tessel::TesselMessagesListener {
   public:
    explicit NativeMessagesListener(KvServer* owner) : owner_(owner) {}
    void OnMessage(const std::string& channel, const tessel::JMessage& message) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    KvServer* owner_;
  };

  class NativeQuotesListener : public tessel::TesselQuotesListener {
   public:
    explicit NativeQuotesListener(KvServer* owner) : owner_(owner) {}
    void OnQuote(const std::string& exchange, const std::string& security, const tessel::JQuote& quote) override;
    void OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>& quotes) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    KvServer* owner_;
  };

  class NativeLogonListener : public tessel::TesselLogonListener {
   public:
    explicit NativeLogonListener(KvServer* owner) : owner_(owner) {}
    void OnLogon(std::vector<tessel::JPortfolioEntry>& portfolios, std::vector<std::string>& news,
                 std::vector<std::string>& exchanges) override;
    void OnError(const std::string& text, tessel::i32 code) override;
    void OnUpdateNotice(const std::string& first, tessel::JDateTime when, const std::string& third) override;

   private:
    KvServer* owner_;
  };

  class NativeReferenceSecuritiesListener : public tessel::TesselReferenceSecuritiesListener {
   public:
    explicit NativeReferenceSecuritiesListener(KvServer* owner) : owner_(owner) {}
    void OnSecurities(std::vector<tessel::JSecurity>& securities, std::vector<tessel::JGuideEntry>& first,
                      std::vector<tessel::JGuideEntry>& second, std::vector<tessel::JGuideEntry>& third) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    KvServer* owner_;
  };

  class NativePortfolioListener : public tessel::TesselPortfolioListener {
   public:
    explicit NativePortfolioListener(KvServer* owner) : owner_(owner) {}
    void OnPortfolio(const std::string& portfolio, const tessel::JMoney& money) override;
    void OnMyOrder(const std::string& portfolio, const tessel::JMyOrder& order) override;
    void OnRecordKind6(const std::string& portfolio, const tessel::JRecordKind6& record) override;
    void OnRecordKind8(const std::string& portfolio, const tessel::JRecordKind8& record) override;
    void OnReserved() override;
    void OnMyTrade(const std::string& portfolio, const tessel::JMyTrade& trade) override;
    void OnPosition(const std::string& portfolio, const tessel::JPosition& position) override;
    void OnMyClosePos(const std::string& portfolio, const tessel::JClosePos& closePos) override;
    void OnRecordKind9(const std::string& portfolio, const tessel::JPosition& position) override;
    void OnError(const std::string& portfolio, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativeOrderActionResultListener : public tessel::TesselOrderActionResultListener {
   public:
    explicit NativeOrderActionResultListener(KvServer* owner) : owner_(owner) {}
    void OnActionResult(tessel::u64 reserved, const std::string& portfolio, const std::string& exchange,
                        const std::string& security, tessel::i64 orderNo, const std::string& message,
                        const std::string& action, tessel::u32 extOrderId, tessel::u64 tag) override;
    void OnError(tessel::u64 extOrderId, tessel::u64 tag, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativePortfolioResultListener : public tessel::TesselPortfolioActionResultListener {
   public:
    explicit NativePortfolioResultListener(KvServer* owner) : owner_(owner) {}
    void OnActionResult(tessel::u64 reserved, const std::string& portfolio, const std::string& exchange,
                        const std::string& security, const std::string& message, tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativeHistoryBarsListener : public tessel::TesselHistoryBarsListener {
   public:
    explicit NativeHistoryBarsListener(KvServer* owner) : owner_(owner) {}
    void OnBars(const std::string& exchange, const std::string& security, tessel::u32 interval, tessel::u64 cookie,
                std::vector<tessel::JBar>& bars) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativeGetAllPortfolioListener : public tessel::TesselPortfolioMassListener {
   public:
    explicit NativeGetAllPortfolioListener(KvServer* owner) : owner_(owner) {}
    void OnMyOrders(const std::string& portfolio, std::vector<tessel::JMyOrder>& orders, bool last,
                    void* state) override;
    void OnMyTrades(const std::string& portfolio, std::vector<tessel::JMyTrade>& trades, bool last,
                    void* state) override;
    void OnMyClosePos(const std::string& portfolio, std::vector<tessel::JClosePos>& closePos, bool last,
                      void* state) override;
    void OnError(const std::string& text, tessel::i32 code, void* state) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativeGetTicksListener : public tessel::TesselGetTicksListener {
   public:
    explicit NativeGetTicksListener(KvServer* owner) : owner_(owner) {}
    void OnTicks(const std::string& exchange, const std::string& security, std::vector<tessel::JTick>& ticks,
                 tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  class NativeGetOrderDescListener : public tessel::TesselCancelOrderDescrListener {
   public:
    explicit NativeGetOrderDescListener(KvServer* owner) : owner_(owner) {}
    void OnDescription(const tessel::JOrderErrorDescr& description, tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;

   private:
    [[maybe_unused]] KvServer* owner_;  // its family is not built yet
  };

  // Marks the calling thread, for the scope's life, as running inside a
  // library callback. Library code is then below on this stack (on a
  // library thread, or on a client thread the library called back
  // synchronously), so from here an instance must not be stopped and
  // destroyed, and no wait for one to go may begin: both are handed to a
  // thread of their own instead.
  class ListenerScope {
   public:
    ListenerScope() { ++depth_; }
    ~ListenerScope() { --depth_; }
    ListenerScope(const ListenerScope&) = delete;
    ListenerScope& operator=(const ListenerScope&) = delete;
    static bool Active() { return depth_ > 0; }

   private:
    static thread_local int depth_;
  };

 protected:
  KvServer();
  virtual ~KvServer();

  // The creation hook: the profile folder, the log level from the registry
  // and the default settings.
  HRESULT FinalConstruct();
  // The release hook: stops and destroys the library instance and waits
  // until every instance this object made is gone, so that no library
  // thread can call a listener of a destroyed object.
  void FinalRelease();

  // The library instance of the current connection, or null. The reference
  // keeps the instance alive: it is stopped and destroyed when its last
  // holder lets go, so a method may use it while another thread
  // disconnects. Never fire an event while holding one outside a
  // ListenerScope: a handler that disconnects waits for it to go.
  using InstanceRef = std::shared_ptr<tessel::TesselInstance>;
  InstanceRef Instance();

  // IsConnected as a bool: armed, an instance, and logged on.
  bool ConnectionEstablished();
  // Fires Disconnected (once per arming) with an 8-bit reason.
  void FireDisconnected(const std::string& reason);

  // Keeps the object alive across a method that fires events on the
  // caller's thread, whose handlers may let go of the client's last
  // reference.
  class KeepAlive {
   public:
    explicit KeepAlive(KvServer* server) : server_(server) { server_->AddRef(); }
    ~KeepAlive() { server_->Release(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

   private:
    KvServer* server_;
  };

  NativeTradesListener m_tradesListener{this};
  NativeBidAskListener m_bidAskListener{this};
  NativeMessagesListener m_messagesListener{this};
  NativeQuotesListener m_quotesListener{this};
  NativeLogonListener m_logonListener{this};
  NativeReferenceSecuritiesListener m_referenceSecuritiesListener{this};
  NativePortfolioListener m_portfolioListener{this};
  NativeOrderActionResultListener m_orderActionResultListener{this};
  NativePortfolioResultListener m_portfolioResultListener{this};
  NativeHistoryBarsListener m_historyBarsListener{this};
  NativeGetAllPortfolioListener m_getAllPortfolioListener{this};
  NativeGetTicksListener m_getTicksListener{this};
  NativeGetOrderDescListener m_getOrderDescListener{this};

  // Data the logon delivers; guarded by m_dataMutex, which is never held
  // while an event fires.
  std::mutex m_dataMutex;
  std::map<std::string, tessel::JSecurity> m_securities;        // keyed by symbol; first record wins
  std::map<std::string, tessel::JPortfolioEntry> m_portfolios;  // keyed by name3
  std::set<std::string> m_exchanges;

  std::mutex m_connectMutex;  // connect, disconnect and ConfigureClient
  settings::SettingsMap m_settings;

  std::atomic<bool> m_asyncSocketConnectionMode{true};
  std::atomic<bool> m_useOrderStreaming{false};

 private:
  // An instance taken out of m_instance, with its number.
  struct TakenInstance {
    InstanceRef instance;
    uint64_t id = 0;
  };

  // The object's end: the release hook, then delete.
  void Destroy();
  // Wraps a new library instance in its counted reference and numbers it.
  InstanceRef Adopt(tessel::TesselInstance* raw, uint64_t* id);
  // The reference's deleter: stops and destroys the instance, on a thread
  // of its own when the last holder is inside a library callback.
  void DropInstance(tessel::TesselInstance* instance, uint64_t id) noexcept;
  void ForgetInstance(uint64_t id);
  TakenInstance TakeInstance();
  // Makes `instance` current; returns what was current before.
  TakenInstance InstallInstance(InstanceRef instance, uint64_t id);
  bool IsCurrentInstance(uint64_t id);
  // Lets go of a taken instance and, outside library callbacks, waits until
  // it is stopped and destroyed.
  void LetGo(TakenInstance taken);

  HRESULT Connect(const std::string& host, USHORT port, const std::string& login, const std::string& password);
  // The checks the six market-data methods share, then op(instance,
  // exchange, symbol). A Listen method fails when op answers false; a
  // Cancel method does not.
  template <class Op>
  HRESULT MarketDataCall(BSTR symbol, const char* method, bool listen, Op op);
  void StoreLogon(const std::vector<tessel::JPortfolioEntry>& portfolios, const std::vector<std::string>& exchanges);
  void StoreSecurities(const std::vector<tessel::JSecurity>& securities);

  std::mutex m_instanceMutex;  // guards m_instance and m_instanceId
  InstanceRef m_instance;
  uint64_t m_instanceId = 0;

  // Every instance made by this object and not yet destroyed, by number.
  std::mutex m_liveMutex;
  std::condition_variable m_liveGone;
  std::set<uint64_t> m_liveInstances;
  uint64_t m_nextInstanceId = 0;

  // Errors the logon listener reported; tells a refused Logon that said
  // nothing from one that did.
  std::atomic<uint32_t> m_logonReports{0};

 private:
  // The non-delegating unknown: the object's identity, and the one an
  // aggregating outer object holds.
  class InnerUnknown : public IUnknown {
   public:
    explicit InnerUnknown(KvServer* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return ++owner_->refs_; }
    ULONG Release() override { return owner_->InternalRelease(); }

   private:
    KvServer* owner_;
  };

  HRESULT Construct(IUnknown* outer, REFIID riid, void** ppv);
  HRESULT InternalQueryInterface(REFIID riid, void** ppv);
  ULONG InternalRelease();

  std::atomic<ULONG> refs_{0};
  InnerUnknown inner_{this};
  IUnknown* controlling_ = &inner_;

  std::mutex m_errorMutex;
  comrt::Bstr m_errorDescription;
  comrt::Bstr m_errorSource;
};
