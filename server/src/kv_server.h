// KvServer, the one creatable class of the module: the IKvServer and
// IQuarNetVersion dual interfaces, its own error information, the event
// source for _IKvClient and the client settings.
//
// The object is free-threaded: any client thread may call any method at
// any time, and library threads fire events at the same time.
//
// Its methods and listeners live one file per area: kv_server.cc (the
// object, errors, settings), connection.cc, market_data.cc, portfolio.cc,
// orders.cc, history.cc and version.cc. The state they share sits in small
// classes: InstanceHolder (the library instances) and SessionData (what the
// logon delivers). The server's own helpers are in namespace quarnet4; the
// class itself, like the logger's Utils, keeps its published name.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatch.h"
#include "event_source.h"
#include "instance_holder.h"
#include "listener_support.h"
#include "pending_orders.h"
#include "platform/com/bstr.h"
#include "platform/mutex.h"
#include "quarnet4/kvserver.h"
#include "session_data.h"
#include "settings.h"
#include "tessel/listeners.h"
#include "tessel/logon_records.h"
#include "tessel/portfolio_records.h"
#include "tessel/security_records.h"
#include "tessel/tessel.h"
#include "type_library.h"

class KvServer : public quarnet4::dispatch::DispatchImpl<IKvServer, &quarnet4::typelib::kIKvServer>,
                 public quarnet4::dispatch::DispatchImpl<IQuarNetVersion, &quarnet4::typelib::kIQuarNetVersion>,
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

  // IKvServer.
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
  // After the type library's methods in the table, with no DISPID: any
  // portfolio's master (its money account), a new BSTR the caller frees.
  // Also called by the portfolio listeners on library threads.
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
  // The current session's network statistics (the server's version text
  // among them); without a session, "Not connected.." is reported and
  // KvErrorCode_InternalError returned.
  HRESULT ReadServerStatistics(tessel::NetStatistics* statistics);

  // The portfolio is a master portfolio: its name equals its master field.
  bool isMasterPortfolio(const std::string& name);
  // The trading portfolios of a master, in name order, the master itself
  // among them. Empty, after the report "Portfolio not allowed, use master
  // portfolio instead", when the name is no master portfolio.
  std::vector<std::string> selectPortfolios(const std::string& master);
  // The master's trading portfolio on an exchange: the first in name order.
  // Empty, after a report, when the name is no master or the master trades
  // on no such exchange.
  std::string selectPosPortfolio(const std::string& master, const std::string& exchange);

  // The stored record of a symbol; throws std::runtime_error("Not found")
  // when there is none. Records are never replaced or removed, so the
  // reference stays valid for the object's life.
  const quarnet4::SecurityEntry& findSecurity(const std::string& symbol);
  // The same lookup without an exception, for code on library threads:
  // null when the symbol is unknown.
  const quarnet4::SecurityEntry* findSecurityOrNull(const std::string& symbol);
  // The exchange is one the current login may use.
  bool isExchangeAccessible(const std::string& exchange);

  // A copy of the client settings.
  quarnet4::settings::SettingsMap Settings();

  // Library callbacks. Each listener is a shell around its owner and
  // belongs to one Session: it lives as long as the session's library
  // instance and is handed to that instance alone, by address. Every
  // operation that does more than nothing runs its body in RunListener
  // (listener_support.h), which opens a ListenerScope and logs what the body
  // throws, and drops what it is given once its session is no longer the
  // current one.
  struct Session;
  class SessionListener {
   public:
    SessionListener(KvServer* owner, Session* session) : owner_(owner), session_(session) {}

   protected:
    // The session is still the object's current one: what its instance
    // delivers may reach the sinks. Asked before every event.
    bool Current() const;

    KvServer* owner_;
    Session* session_;
  };

  class NativeTradesListener : public tessel::TesselTradesListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnTrades(const std::string& exchange, const std::string& security,
                  std::vector<tessel::JTick>& ticks) override;
    void OnError(const std::string& text, tessel::i32 code) override;
  };

  class NativeBidAskListener : public tessel::TesselOrdersListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnBidAsks(const std::string& exchange, const std::string& security,
                   std::vector<tessel::JBidAskRow>& rows) override;
    void OnBidAsksSnapshot(const std::map<tessel::JSecurityKey, std::vector<tessel::JBidAskRow>>& books) override;
    void OnError(const std::string& text, tessel::i32 code) override;
  };

  class NativeMessagesListener : public tessel::TesselMessagesListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnMessage(const std::string& channel, const tessel::JMessage& message) override;
    void OnError(const std::string& text, tessel::i32 code) override;
  };

  class NativeQuotesListener final : public tessel::TesselQuotesListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    // The listener of one symbol's subscription, which keeps what each of
    // its quotes needs from the securities list: the symbol as a BSTR and
    // the security's step (stored records never change).
    NativeQuotesListener(KvServer* owner, Session* session, const quarnet4::SecurityEntry& security);
    void OnQuote(const std::string& exchange, const std::string& security, const tessel::JQuote& quote) override;
    void OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>& quotes) override;
    void OnError(const std::string& text, tessel::i32 code) override;

   private:
    const quarnet4::SecurityEntry* security_ = nullptr;  // null: any symbol, looked up per quote
    comrt::Bstr symbol_;
  };

  class NativeLogonListener : public tessel::TesselLogonListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnLogon(std::vector<tessel::JPortfolioEntry>& portfolios, std::vector<std::string>& news,
                 std::vector<std::string>& exchanges) override;
    void OnError(const std::string& text, tessel::i32 code) override;
    void OnUpdateNotice(const std::string& first, tessel::JDateTime when, const std::string& third) override;
  };

  class NativeReferenceSecuritiesListener : public tessel::TesselReferenceSecuritiesListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnSecurities(std::vector<tessel::JSecurity>& securities, std::vector<tessel::JGuideEntry>& first,
                      std::vector<tessel::JGuideEntry>& second, std::vector<tessel::JGuideEntry>& third) override;
    void OnError(const std::string& text, tessel::i32 code) override;
  };

  class NativePortfolioListener : public tessel::TesselPortfolioListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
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
  };

  class NativeOrderActionResultListener : public tessel::TesselOrderActionResultListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnActionResult(tessel::u64 reserved, const std::string& portfolio, const std::string& exchange,
                        const std::string& security, tessel::i64 orderNo, const std::string& message,
                        const std::string& action, tessel::u32 extOrderId, tessel::u64 tag) override;
    void OnError(tessel::u64 extOrderId, tessel::u64 tag, const std::string& text, tessel::i32 code) override;
  };

  class NativePortfolioResultListener : public tessel::TesselPortfolioActionResultListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnActionResult(tessel::u64 reserved, const std::string& portfolio, const std::string& exchange,
                        const std::string& security, const std::string& message, tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;
  };

  class NativeHistoryBarsListener : public tessel::TesselHistoryBarsListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnBars(const std::string& exchange, const std::string& security, tessel::u32 interval, tessel::u64 cookie,
                std::vector<tessel::JBar>& bars) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;
  };

  class NativeGetAllPortfolioListener : public tessel::TesselPortfolioMassListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnMyOrders(const std::string& portfolio, std::vector<tessel::JMyOrder>& orders, bool last,
                    void* state) override;
    void OnMyTrades(const std::string& portfolio, std::vector<tessel::JMyTrade>& trades, bool last,
                    void* state) override;
    void OnMyClosePos(const std::string& portfolio, std::vector<tessel::JClosePos>& closePos, bool last,
                      void* state) override;
    void OnError(const std::string& text, tessel::i32 code, void* state) override;

   private:
    // The work the three kinds share: drops the request once its session
    // is no longer current, adds the batch to the request's state and,
    // once the kind's table is complete, fires it under the money account
    // of `portfolio`: fireRow(row, nrows, record, account) for each row, or
    // fireEmpty(account, empty) once for an empty table, with Current()
    // asked before each. `event` names the kind in the trace.
    template <class Row, class FireRow, class FireEmpty>
    void FireMassTable(const char* event, const std::string& portfolio, std::vector<Row>& rows, bool last, void* state,
                       FireRow fireRow, FireEmpty fireEmpty);
  };

  class NativeGetTicksListener : public tessel::TesselGetTicksListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnTicks(const std::string& exchange, const std::string& security, std::vector<tessel::JTick>& ticks,
                 tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;
  };

  class NativeGetOrderDescListener : public tessel::TesselCancelOrderDescrListener, public SessionListener {
   public:
    using SessionListener::SessionListener;
    void OnDescription(const tessel::JOrderErrorDescr& description, tessel::u64 cookie) override;
    void OnError(tessel::u64 cookie, const std::string& text, tessel::i32 code) override;
  };

  // One library instance with the listeners handed to it: a listener knows
  // the instance that calls it, so what an instance delivers after it
  // stopped being the current one (a later connect, disconnect, the
  // object's last release) reaches no sink. Made by connect; stopped and
  // destroyed with the last reference to it (InstanceRef). Its number (id)
  // and instance (library) are the HeldInstance's.
  struct Session : quarnet4::HeldInstance {
    Session(KvServer* owner, uint64_t number, tessel::TesselInstance* instance)
        : HeldInstance(number, instance),
          m_tradesListener(owner, this),
          m_bidAskListener(owner, this),
          m_messagesListener(owner, this),
          m_quotesListener(owner, this),
          m_logonListener(owner, this),
          m_referenceSecuritiesListener(owner, this),
          m_portfolioListener(owner, this),
          m_orderActionResultListener(owner, this),
          m_portfolioResultListener(owner, this),
          m_historyBarsListener(owner, this),
          m_getAllPortfolioListener(owner, this),
          m_getTicksListener(owner, this),
          m_getOrderDescListener(owner, this) {}
    NativeTradesListener m_tradesListener;
    NativeBidAskListener m_bidAskListener;
    NativeMessagesListener m_messagesListener;
    NativeQuotesListener m_quotesListener;
    NativeLogonListener m_logonListener;
    NativeReferenceSecuritiesListener m_referenceSecuritiesListener;
    NativePortfolioListener m_portfolioListener;
    NativeOrderActionResultListener m_orderActionResultListener;
    NativePortfolioResultListener m_portfolioResultListener;
    NativeHistoryBarsListener m_historyBarsListener;
    NativeGetAllPortfolioListener m_getAllPortfolioListener;
    NativeGetTicksListener m_getTicksListener;
    NativeGetOrderDescListener m_getOrderDescListener;
    // The quotes listener of each symbol ListenQuotes was called for, made
    // by its first call and kept with the session: the library may still
    // hand a listener the quote it is delivering when it is cancelled.
    platform::Mutex quoteListenersMutex;
    std::map<std::string, std::unique_ptr<NativeQuotesListener>, std::less<>> quoteListeners
        GUARDED_BY(quoteListenersMutex);
    // Errors the logon listener reported; tells a refused Logon that said
    // nothing from one that did.
    std::atomic<uint32_t> logonReports{0};
    // The order actions waiting for their result. Shared, so that a
    // disconnect can fail what is left after the session is gone.
    std::shared_ptr<quarnet4::PendingOrders> orders = std::make_shared<quarnet4::PendingOrders>();
  };

  // Marks the calling thread as running inside a library callback
  // (listener_support.h).
  using ListenerScope = quarnet4::ListenerScope;

  // What one GetMyPortfolioData request has collected: the rows of each
  // kind so far, and the trading portfolios whose last batch of that kind
  // is still to come. A kind's table fires once its pending set is empty.
  struct PortfolioMassState {
    // Lists that grow by blocks: a big answer is never copied to grow.
    std::deque<tessel::JMyOrder> orders;
    std::deque<tessel::JMyTrade> trades;
    std::deque<tessel::JClosePos> closePositions;
    std::set<std::string> pendingOrders;
    std::set<std::string> pendingTrades;
    std::set<std::string> pendingClosePositions;
    uint64_t session = 0;  // the session whose instance runs the request

    // Each takes the name out of its kind's pending set (a name not in it
    // changes nothing) and is true when the set is then empty.
    bool finishOrders(const std::string& name);
    bool finishTrades(const std::string& name);
    bool finishClosePositions(const std::string& name);
    // All three kinds have fired.
    bool finished() const { return pendingOrders.empty() && pendingTrades.empty() && pendingClosePositions.empty(); }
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

  // The session of the current connection, or null. The reference keeps
  // its instance alive, so a method may use it while another thread
  // disconnects. When the last holder lets go the instance is stopped and
  // destroyed: inline only inside connect, disconnect and the object's
  // release (InstanceHolder::LetGo), on a thread of its own everywhere
  // else, so that no other method and no listener ever waits for running
  // handlers.
  using InstanceRef = std::shared_ptr<Session>;
  InstanceRef Instance();

  // IsConnected as a bool: armed, an instance, and logged on.
  bool ConnectionEstablished();
  // Fires Disconnected (once per arming) with an 8-bit reason. A session's
  // report (session = its id) fires only while that session is current,
  // and the test and the disarming are one step, so a report of a session
  // left meanwhile can never spend the arming of the next one. Session 0
  // is disconnect's own event: it arms and fires at once, while no session
  // is current.
  void FireDisconnected(const std::string& reason, uint64_t session);
  // Arms and fires Connected for a session that is still current.
  void FireConnected(uint64_t session);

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

  // Data the logon delivers; its lock is never held while an event fires.
  quarnet4::SessionData m_logonData;

  platform::Mutex m_connectMutex;  // connect, disconnect and ConfigureClient
  quarnet4::settings::SettingsMap m_settings GUARDED_BY(m_connectMutex);

  std::atomic<bool> m_asyncSocketConnectionMode{true};
  std::atomic<bool> m_useOrderStreaming{false};

  // The number of GetMyPortfolioData requests whose state is still held.
  size_t MassStateCountForTest();

 private:
  // The object's end: the release hook, then delete.
  void Destroy();

  HRESULT Connect(const std::string& host, USHORT port, const std::string& login, const std::string& password);
  // The checks the six market-data methods share, then op(instance,
  // exchange, symbol). A Listen method fails when op answers false; a
  // Cancel method does not.
  template <class Op>
  HRESULT MarketDataCall(BSTR symbol, const char* method, bool listen, Op op);
  // The checks a method on one symbol makes after its log line: a
  // connection (`notConnected` is reported without one), a known symbol
  // and, when `accessibleOnly`, an exchange the login may use. The
  // symbol's exchange goes to *exchange.
  HRESULT FindSymbolExchange(const std::string& symbol, const char* notConnected, bool accessibleOnly,
                             std::string* exchange);
  // op(session) on the current session, held across the call only: should
  // a disconnect meanwhile leave this the last reference, letting go of it
  // hands the stopping to a thread of its own, and the method returns
  // without waiting. "Connection not established" without a session, and
  // "Internal error" when `required` and op answers false.
  template <class Op>
  HRESULT CallSession(bool required, Op op) {
    bool done = false;
    {
      InstanceRef instance = Instance();
      if (!instance) {
        ReportError("Connection not established");
        return KvErrorCode_NotConnected;
      }
      done = op(*instance);
    }
    if (required && !done) {
      ReportError("Internal error");
      return KvErrorCode_InternalError;
    }
    return S_OK;
  }
  void StoreLogon(const std::vector<tessel::JPortfolioEntry>& portfolios, const std::vector<std::string>& exchanges);
  // Registers an order action, hands it to the current session's library
  // with call(session, tag) and reports "Internal error" when the library
  // refuses it (`notConnected` when the session is gone meanwhile).
  template <class Call>
  HRESULT StartOrderAction(quarnet4::OrderKind kind, int32_t cookie, int64_t orderNo, const char* notConnected,
                           Call call);
  // Fires the result event an order action ends with.
  void FireOrderOutcome(const quarnet4::OrderOutcome& outcome);
  // Fails every action of a session that has ended; no lock may be held.
  void FailPendingOrders(quarnet4::PendingOrders& orders);

  // The current session and every instance this object made that is not
  // destroyed yet.
  quarnet4::InstanceHolder m_instances;

  // The checks ListenPortfolio and CancelPortfolio share, then
  // op(session, name) for each trading portfolio of the master in turn. A
  // listen fails at the first false op; a cancel does not look.
  template <class Op>
  HRESULT PortfolioStreamCall(BSTR portfolio, const char* method, bool listen, Op op);
  // The checks GetMyPortfolioData and GetMoneyAccount make after their log
  // line: "Bad portfolio parameters!" for a null portfolio, then a
  // connection.
  HRESULT CheckPortfolioArgument(BSTR portfolio);

  // The mass-request states, by a request number that is never used
  // twice; the library carries the number, never a pointer, so a late or
  // repeated section of a request that is gone finds nothing. A state is
  // only touched under m_massMutex, and no event fires while it is held.
  // Freed when its three tables have fired, on an error or refusal of its
  // request, and when its session ends (connect, disconnect, release).
  uint64_t AddMassState(const std::vector<std::string>& names, uint64_t session);
  void DropMassState(uint64_t id);
  // Frees the states of every session but the current one.
  void DropStaleMassStates();
  // Adds a batch of rows of one kind (Row: JMyOrder, JMyTrade or JClosePos)
  // to request `id`. When `last` ends the kind for the final portfolio, the
  // kind's whole table moves to *table and the call is true; the state goes
  // once all three kinds have. Unknown ids: false, nothing kept.
  template <class Row>
  bool CollectMassRows(uint64_t id, const std::string& portfolio, std::vector<Row>& rows, bool last,
                       std::deque<Row>* table);
  platform::Mutex m_massMutex;
  std::map<uint64_t, std::unique_ptr<PortfolioMassState>> m_massStates GUARDED_BY(m_massMutex);
  uint64_t m_lastMassId GUARDED_BY(m_massMutex) = 0;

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

  platform::Mutex m_errorMutex;
  comrt::Bstr m_errorDescription GUARDED_BY(m_errorMutex);
  comrt::Bstr m_errorSource;
};
