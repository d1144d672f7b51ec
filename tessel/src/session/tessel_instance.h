// The session instance behind TesselInstance: the server addresses learnt
// at logon, the session cookie, the connection manager with its workers,
// the streaming feeds and the portfolio-stream subscriptions.
//
// Request operations share one frame: the authorisation test (refusals go to
// the listener as "Not authorized.." / -1002), the server choice (data
// requests: first "DDP" server, else the logon server; orders: first
// "OMS_SSL" server when TLS orders are on, else first "OMS" server, else the
// logon server), then a factory handed to the connection manager. Each
// request family defines its operations in its own source file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "sys.h"
#include "tessel/tessel.h"
#include "tessel_connection_host.h"
#include "tessel_stream_heartbeat.h"

namespace tessel {

class JConnectionManager;
struct JServerEntry;
class JMarketFeeds;
class JPortfolioStreams;
class JOrdersStreamingRequestFactory;
class JStreamingOrdersRequest;
class JPricesCache;

class JInstance : public TesselInstance, public JConnectionHost {
 public:
  explicit JInstance(const TesselConfig& config);
  ~JInstance() override;

  bool Connect(const std::string& host, u16 port, const std::string& login, const std::string& password,
               u32 timeoutMs, bool secure, TesselLogonListener* listener) override;
  bool Logon(const std::string& host, u16 port, const std::string& login, const std::string& password,
             bool secure, TesselLogonListener* listener) override;
  bool Disconnect() override;
  bool IsConnected() override;
  bool GetStatistics(NetStatistics* statistics) override;
  bool GetGuide(TesselReferenceSecuritiesListener* listener) override;
  bool ListenAllTrades(const std::string& exchange, const std::string& security,
                       TesselTradesListener* listener) override;
  bool ListenQuotes(const std::string& exchange, const std::string& security,
                    TesselQuotesListener* listener) override;
  bool ListenOrders(const std::string& exchange, const std::string& security,
                    TesselOrdersListener* listener) override;
  bool ListenMessages(const std::string& channel, TesselMessagesListener* listener) override;
  bool CancelAllTrades(const std::string& exchange, const std::string& security,
                       TesselTradesListener* listener) override;
  bool CancelQuotes(const std::string& exchange, const std::string& security,
                    TesselQuotesListener* listener) override;
  bool CancelOrders(const std::string& exchange, const std::string& security,
                    TesselOrdersListener* listener) override;
  bool CancelMessages(const std::string& channel, TesselMessagesListener* listener) override;
  bool ListenPortfolio(const std::string& portfolio, TesselPortfolioListener* listener, u32 mode) override;
  bool CancelPortfolio(const std::string& portfolio, u32 mode) override;
  bool SetOrderStreamingListener(TesselOrderActionResultListener* listener) override;
  bool PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                  i32 action, i32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                  const std::string& conditionExchange, const std::string& conditionSecurity, f64 conditionPrice,
                  u32 fillMode, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                  TesselOrderActionResultListener* listener) override;
  bool PlaceTakestopOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                          i32 action, u32 validity, f64 takePrice, f64 limitPrice, f64 stopPrice, f64 amount,
                          u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                          TesselOrderActionResultListener* listener) override;
  bool PlaceIcebergOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                         i32 action, u32 validity, f64 price, f64 amount, f64 amountStep, u8 marketMaker,
                         u32 extOrderId, u64 tag, bool asyncConnect,
                         TesselOrderActionResultListener* listener) override;
  bool PlaceExpiryOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                        f64 amount, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                        TesselOrderActionResultListener* listener) override;
  bool MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker, u64 tag,
                 bool asyncConnect, TesselOrderActionResultListener* listener) override;
  bool CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                   u32 cancelOrderType, i64 orderNo, u64 tag, bool asyncConnect,
                   TesselOrderActionResultListener* listener) override;
  bool GetBars(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
               JDateTime to, i32 count, u64 cookie, TesselHistoryBarsListener* listener) override;
  bool GetRealPos(const std::string& portfolio, u64 cookie, TesselGetRealPosListener* listener) override;
  bool AddAlert(const std::string& portfolio, TesselPortfolioActionResultListener* listener, u64 cookie,
                const std::string& exchange, const std::string& security, i64 alertNo, u32 field, u32 condition,
                f64 conditionValue, u32 days, u32 flags, const std::string& workspace, const std::string& sound,
                const std::string& email, const std::string& sms) override;
  bool GetAlerts(i64 alertNo, TesselAlertsListener* listener, u64 cookie) override;
  bool RemoveAlert(i64 alertNo, const std::string& portfolio, TesselPortfolioActionResultListener* listener,
                   u64 cookie) override;
  bool GetCancelOrderDescr(i64 orderNo, TesselCancelOrderDescrListener* listener, u64 cookie) override;
  bool GetMessages(const std::string& channel, i64 from, i64 to, TesselGetMessagesListener* listener,
                   u64 cookie) override;
  bool GetMessagesByTime(const std::string& channel, JDateTime since, JDateTime till,
                         TesselGetMessagesListener* listener, u64 cookie) override;
  bool GetMyOrders(const std::string& portfolio, TesselGetMyOrdersListener* listener, u64 cookie) override;
  bool GetMyTrades(const std::string& portfolio, TesselGetMyTradesListener* listener, u64 cookie) override;
  bool GetMyClosePos(const std::string& portfolio, TesselGetMyClosePosListener* listener, u64 cookie) override;
  bool GetTicks(const std::string& security, const std::string& exchange, JDateTime from, u32 count,
                TesselGetTicksListener* listener, u64 cookie) override;
  bool GetPortfolioMass(const std::vector<std::string>& portfolios, u32 mode, TesselPortfolioMassListener* listener,
                        u64 state) override;

  // --- the logon -------------------------------------------------------------

  // The outcome of logon logonId: session flag, cookie and server lists are
  // stored before a waiting Connect wakes and before the listener hears.
  // The server names are resolved first, outside every lock; a Disconnect
  // meanwhile cuts that short. Dropped (false, nothing stored) when a newer
  // logon has begun since, and for an acceptance when the outcome was
  // already claimed or the logon was aborted by a Disconnect; an
  // acceptance that is stored claims the outcome.
  bool OnLogon(u32 logonId, u8 authorized, const std::string& cookie, std::vector<JServerEntry> servers);
  // The same for the current logon.
  void OnLogon(u8 authorized, const std::string& cookie, std::vector<JServerEntry> servers);
  // A server entry's url ("scheme://host:port/") as an address; family
  // 65535 when it cannot be used.
  static sockaddr_in ParseServerUrl(const JServerEntry& entry);
  // A dotted address or a host name (first IPv4 address); family 0 when it
  // does not resolve.
  static sockaddr_in ResolveAddress(const std::string& host, u16 port);

  // The name look-up behind ResolveAddress: the system's unless a test put
  // another in place (null restores the system's). True with the IPv4
  // address in network order.
  using NameLookup = bool (*)(const std::string& host, u32* address);
  static void SetNameLookup(NameLookup lookup);

  // Every logon gets a number; its outcome (the one report to its
  // listener) is claimed once. False when the outcome was claimed already,
  // when a newer logon has begun, and for an acceptance when a Disconnect
  // aborted the logon.
  bool ClaimLogonOutcome(u32 logonId, bool accepted);
  u32 logonId();
  // Raised by Disconnect while a logon may be in progress: the blocking
  // steps of a logon (name look-ups, the TLS handshake, the wait in
  // Connect) watch it and give up.
  bool logonAborted() const { return m_abortLogon.load(); }
  const std::atomic<bool>* logonAbortFlag() const { return &m_abortLogon; }
  // At most this many server entries are taken from one logon answer.
  static constexpr size_t kMaxServerEntries = 64;

  // --- the common request frame -------------------------------------------

  bool authorized() const { return m_authorized.load() != 0; }
  // The server of data requests: the first "DDP" server, else the logon server.
  sockaddr_in DataServer();
  // The server of order requests; *useTls tells which request variant to
  // build. Finding no "OMS_SSL" server turns TLS orders off for the session.
  sockaddr_in OrderServer(bool* useTls);
  std::string cookie() override;
  const TesselConfig& config() const { return m_config; }

  // An error report in each listener's own shape; silent for a null
  // listener. The echoed values (portfolio, state, order id and tag, or
  // cookie) follow the listener.
  static void Refuse(TesselLogonListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselReferenceSecuritiesListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselQuotesListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselOrdersListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselTradesListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselMessagesListener* l, const char* text, i32 code) { if (l) l->OnError(text, code); }
  static void Refuse(TesselPortfolioListener* l, const char* text, i32 code, const std::string& portfolio) {
    if (l) l->OnError(portfolio, text, code);
  }
  static void Refuse(TesselPortfolioMassListener* l, const char* text, i32 code, u64 state) {
    if (l) l->OnError(text, code, reinterpret_cast<void*>(static_cast<uintptr_t>(state)));
  }
  static void Refuse(TesselOrderActionResultListener* l, const char* text, i32 code, u64 extOrderId, u64 tag) {
    if (l) l->OnError(extOrderId, tag, text, code);
  }
  template <typename CookieListener>
  static void Refuse(CookieListener* l, const char* text, i32 code, u64 cookie) {
    if (l) l->OnError(cookie, text, code);
  }

  // "Not authorized.." / -1002: a request operation called before logon.
  template <typename Listener, typename... Echo>
  static void NotAuthorized(Listener* l, Echo&&... echo) {
    Refuse(l, kNotAuthorized, TesselError_NotAuthorized, std::forward<Echo>(echo)...);
  }

  static constexpr const char* kNotAuthorized = "Not authorized..";

  // --- the connection manager --------------------------------------------

  // The periodic tick, run by the thread leading the manager's loop when
  // NextHeartbeatMs has come. Once per period (30 s) it pings every channel
  // registered with m_pingedStreams (today the all-trades feed).
  void Heartbeat() override;
  // The end of the current period.
  double NextHeartbeatMs() override { return m_heartbeatMark.load() + m_heartbeatPeriodMs.load(); }
  // Only for tests: the heartbeat's period in ms.
  void SetHeartbeatPeriodMs(double ms);
  // True, and this instance's heartbeat mark moves to now, when more than
  // the period has passed since the mark (0 at first). Each instance keeps
  // its own mark; the process-wide mark of the statistics follows along.
  bool HeartbeatDue();
  // Creates and starts the connection manager unless one exists (the
  // logon's first step). False, with no manager left, when it cannot start.
  bool StartConnectionManager();
  JConnectionManager* connectionManager() const { return m_connectionManager; }
  // How long an exchange may wait for its answer with nothing moving before
  // it fails with 10060 (default 30 s); for requests started afterwards.
  void SetAnswerTimeoutMs(u32 ms) { m_answerTimeoutMs.store(ms); }
  u32 answerTimeoutMs() const override { return m_answerTimeoutMs.load(); }

 protected:
  // Session state written by the logon and read by every request.
  std::atomic<u8> m_authorized{0};
  platform::Mutex m_sessionLock;  // guards the cookie and the server lists
  std::string m_cookie GUARDED_BY(m_sessionLock);
  sockaddr_in m_server GUARDED_BY(m_sessionLock) = {};
  std::vector<sockaddr_in> m_omsServers GUARDED_BY(m_sessionLock);
  std::vector<sockaddr_in> m_omsSslServers GUARDED_BY(m_sessionLock);
  std::vector<sockaddr_in> m_ddpServers GUARDED_BY(m_sessionLock);
  // Atomic: request operations on other threads (a listener asking for the
  // securities list) read it while a Disconnect swaps it out; the manager it
  // named stays alive until its workers are joined.
  std::atomic<JConnectionManager*> m_connectionManager{nullptr};
  sys::JSemaphore m_logonDone{0};
  sys::JMutex m_portfolioLock;
  TesselConfig m_config;
  std::atomic<u8> m_useSslOrders{0};

  // --- the request families' state -------------------------------------

  // Each family keeps its state in a class of its own that the instance
  // knows only by name. The family's files define the class and the hooks
  // that make it (with the instance), give its channels back to the
  // connection manager (Disconnect's first step), ping what the server must
  // hear from (the heartbeat) and delete it (with the instance).

  // The channels the heartbeat pings: each family registers its own while
  // its state is made (made before, and gone after, every family's state).
  JStreamHeartbeat m_pingedStreams;

  // The market family's streaming feeds (market/tessel_market_feeds.h).
  JMarketFeeds* const m_marketFeeds;
  static JMarketFeeds* NewMarketFeeds(JStreamHeartbeat& heartbeat);
  static void DeleteMarketFeeds(JMarketFeeds* feeds);
  void ForgetFeeds();

  // The portfolio family's streams (portfolio/tessel_portfolio_streams.h).
  static JPortfolioStreams* NewPortfolioStreams(JStreamHeartbeat& heartbeat);
  static void DeletePortfolioStreams(JPortfolioStreams* streams);
  void ForgetPortfolioStreams();
  JPortfolioStreams* const m_portfolioStreams = NewPortfolioStreams(m_pingedStreams);
 public:
  // The market family's price cache (market/tessel_prices_cache.h): made
  // with the instance, emptied at every logon, its requests that wait on
  // the server answered with an error when a session ends.
  JPricesCache& pricesCache() { return *m_pricesCache; }

 protected:
  JPricesCache* const m_pricesCache = NewPricesCache(this);
  static JPricesCache* NewPricesCache(JInstance* instance);
  static void DeletePricesCache(JPricesCache* cache);
  void ClearPrices();
  void AbandonPrices();

  std::atomic<double> m_heartbeatPeriodMs{30000.0};
  std::atomic<u32> m_answerTimeoutMs{30000};
  std::atomic<double> m_heartbeatMark{0.0};

  // --- logon calls and their abort ---------------------------------------

  // Marks a host thread inside Connect or Logon for the whole call.
  class LogonCall;
  // Begins logon number logonId: a new number, its outcome not yet
  // claimed; the abort flag is lowered unless a Disconnect is under way.
  u32 BeginLogon();
  // Logon's steps; the result as Logon's.
  bool StartLogon(u32 id, const std::string& host, u16 port, const std::string& login, const std::string& password,
                  bool secure, TesselLogonListener* listener);
  // Reports a logon cut short by a Disconnect (once, as its outcome).
  void ReportAborted(u32 id, TesselLogonListener* listener);
  // Like ResolveAddress; a name is looked up on a thread of its own, and a
  // raised abort flag ends the wait for it (family 0, *aborted true).
  sockaddr_in ResolveUnlessAborted(const std::string& host, u16 port, bool* aborted);
  // Disconnect's stop: feeds, connection manager, then the session state.
  void Teardown();
  // True on a thread inside this instance's own Connect or Logon.
  bool InOwnLogonCall() const;

  std::atomic<bool> m_abortLogon{false};
  platform::Mutex m_callLock;  // guards the three fields below
  platform::CondVar m_callsLeft;
  u32 m_logonCalls GUARDED_BY(m_callLock) = 0;            // threads inside Connect or Logon
  u32 m_disconnects GUARDED_BY(m_callLock) = 0;           // Disconnects waiting for them
  bool m_teardownPending GUARDED_BY(m_callLock) = false;  // a Disconnect from inside a logon call
  platform::Mutex m_teardownLock;  // the swap of the manager pointer
  // The current logon and whether its outcome went.
  u32 m_logonId GUARDED_BY(m_sessionLock) = 0;
  bool m_logonClaimed GUARDED_BY(m_sessionLock) = false;

  // --- the order-entry stream (orders/tessel_order_stream.h) ---------------

 public:
  // True when PlaceOrder, MoveOrder or CancelOrder called with this listener
  // go to the order-entry stream: no listener of their own, or an
  // order-streaming listener set.
  bool StreamsOrders(TesselOrderActionResultListener* listener) const;
  // Hands an order to the session's order-entry stream (made by the first
  // streamed order, for the order server of that moment): send queues it.
  // False when the session has no connection manager or send refuses.
  bool StreamOrder(const std::function<bool(JStreamingOrdersRequest&)>& send);
  JOrdersStreamingRequestFactory& orderStreaming() const { return *m_orderStreaming; }

 protected:
  static JOrdersStreamingRequestFactory* NewOrderStreaming();
  static void DeleteOrderStreaming(JOrdersStreamingRequestFactory* factory);
  // Disconnect's step once the manager is taken from the session and before
  // it stops: the stream's orders get their results.
  void ForgetOrderStream();
  // Made with the instance, deleted after the destructor's Disconnect.
  const std::unique_ptr<JOrdersStreamingRequestFactory, void (*)(JOrdersStreamingRequestFactory*)>
      m_orderStreaming{NewOrderStreaming(), &DeleteOrderStreaming};
};

}  // namespace tessel
