// The library's entry: start-up and shutdown, and the session instance.
//
//   tessel::Startup(&logger, 2, "MyHost/1.0");
//   tessel::TesselConfig cfg{};
//   cfg.maxWorkerThreads = 7;
//   tessel::TesselInstance* s = tessel::CreateInstance(&cfg);
//   s->Logon(host, port, login, password, true, &logonListener);
//   ...
//   tessel::DestroyInstance(s);   // disconnects first when still connected
//   tessel::Shutdown();
#pragma once

#include <string>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/statistics.h"
#include "tessel/types.h"

namespace tessel {

struct TesselConfig {
  u32 altTransport = 0;       // low byte non-zero: request sockets use protocol 132
  u32 maxWorkerThreads = 7;   // worker pool size, kept within 1..255
  u8 scramblePort = 0;        // non-zero: Logon scrambles the server port
  u8 sslOrders = 0;           // non-zero: orders prefer the TLS order servers
};

// The session. Every operation returns at once; results reach the listener
// given to it. Failures are reported, never thrown: false, and the
// listener's error operation with a text and a code. A null listener is
// tolerated everywhere: the library then stays silent.
class TesselInstance {
 public:
  // Synchronous logon: waits for the outcome at most timeoutMs. A logon
  // over TLS connects and shakes hands on the caller's thread. A Disconnect
  // (or DestroyInstance) from another thread cuts a Connect or Logon in
  // progress short: it then returns false, its listener told once.
  virtual bool Connect(const std::string& host, u16 port, const std::string& login, const std::string& password,
                       u32 timeoutMs, bool secure, TesselLogonListener* listener) = 0;
  virtual bool Logon(const std::string& host, u16 port, const std::string& login, const std::string& password,
                     bool secure, TesselLogonListener* listener) = 0;
  // Aborts a logon in progress on another thread and waits (about a second
  // at most) until it has returned; then stops every request and waits for
  // the listeners that are running, except when called from one of them.
  // From a listener called inside this instance's own Connect or Logon (a
  // TLS failure reported on the caller's thread) the stop happens when that
  // call returns.
  virtual bool Disconnect() = 0;
  virtual bool IsConnected() = 0;
  virtual bool GetStatistics(NetStatistics* statistics) = 0;
  virtual bool GetGuide(TesselReferenceSecuritiesListener* listener) = 0;

  virtual bool ListenAllTrades(const std::string& exchange, const std::string& security,
                               TesselTradesListener* listener) = 0;
  virtual bool ListenQuotes(const std::string& exchange, const std::string& security,
                            TesselQuotesListener* listener) = 0;
  virtual bool ListenOrders(const std::string& exchange, const std::string& security,
                            TesselOrdersListener* listener) = 0;
  virtual bool ListenMessages(const std::string& channel, TesselMessagesListener* listener) = 0;
  virtual bool CancelAllTrades(const std::string& exchange, const std::string& security,
                               TesselTradesListener* listener) = 0;
  virtual bool CancelQuotes(const std::string& exchange, const std::string& security,
                            TesselQuotesListener* listener) = 0;
  virtual bool CancelOrders(const std::string& exchange, const std::string& security,
                            TesselOrdersListener* listener) = 0;
  virtual bool CancelMessages(const std::string& channel, TesselMessagesListener* listener) = 0;

  // Not available in this version, from ListenPortfolio on (every operation
  // below but the portfolio ones, GetMessages and GetMessagesByTime): after
  // logon each answers its listener "Request is not available in this
  // version" (-1001) and returns false; before logon "Not authorized.."
  // (-1002), as every request operation does.
  //
  // The portfolio stream of a portfolio in a mode (1: the "tm" stream, any
  // other value the usual one): true when a new stream was started. False
  // while the key has a stream, live or ended on its own (its listener
  // heard of the end once, code 0 for a close): CancelPortfolio frees the
  // key. The listener must not be null. Every record of the stream reaches
  // the listener with the portfolio's name.
  virtual bool ListenPortfolio(const std::string& portfolio, TesselPortfolioListener* listener, u32 mode) = 0;
  // Closes the key's stream, if any: true when the key had one (ended or
  // not). No listener hears of it.
  virtual bool CancelPortfolio(const std::string& portfolio, u32 mode) = 0;
  // Switches PlaceOrder, MoveOrder and CancelOrder to the order-entry
  // stream (not available in this version, as above).
  virtual bool SetOrderStreamingListener(TesselOrderActionResultListener* listener) = 0;

  virtual bool PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                          i32 action, i32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                          const std::string& conditionExchange, const std::string& conditionSecurity,
                          f64 conditionPrice, u32 fillMode, u8 marketMaker, u32 extOrderId, u64 tag,
                          bool asyncConnect, TesselOrderActionResultListener* listener) = 0;
  virtual bool PlaceTakestopOrder(const std::string& portfolio, const std::string& exchange,
                                  const std::string& security, i32 action, u32 validity, f64 takePrice,
                                  f64 limitPrice, f64 stopPrice, f64 amount, u8 marketMaker, u32 extOrderId,
                                  u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) = 0;
  virtual bool PlaceIcebergOrder(const std::string& portfolio, const std::string& exchange,
                                 const std::string& security, i32 action, u32 validity, f64 price, f64 amount,
                                 f64 amountStep, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                                 TesselOrderActionResultListener* listener) = 0;
  virtual bool PlaceExpiryOrder(const std::string& portfolio, const std::string& exchange,
                                const std::string& security, f64 amount, u8 marketMaker, u32 extOrderId, u64 tag,
                                bool asyncConnect, TesselOrderActionResultListener* listener) = 0;
  virtual bool MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker,
                         u64 tag, bool asyncConnect, TesselOrderActionResultListener* listener) = 0;
  virtual bool CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                           u32 cancelOrderType, i64 orderNo, u64 tag, bool asyncConnect,
                           TesselOrderActionResultListener* listener) = 0;

  virtual bool GetBars(const std::string& exchange, const std::string& security, u32 interval, JDateTime from,
                       JDateTime to, i32 count, u64 cookie, TesselHistoryBarsListener* listener) = 0;
  virtual bool GetRealPos(const std::string& portfolio, u64 cookie, TesselGetRealPosListener* listener) = 0;
  virtual bool AddAlert(const std::string& portfolio, TesselPortfolioActionResultListener* listener, u64 cookie,
                        const std::string& exchange, const std::string& security, i64 alertNo, u32 field,
                        u32 condition, f64 conditionValue, u32 days, u32 flags, const std::string& workspace,
                        const std::string& sound, const std::string& email, const std::string& sms) = 0;
  virtual bool GetAlerts(i64 alertNo, TesselAlertsListener* listener, u64 cookie) = 0;
  virtual bool RemoveAlert(i64 alertNo, const std::string& portfolio, TesselPortfolioActionResultListener* listener,
                           u64 cookie) = 0;
  virtual bool GetCancelOrderDescr(i64 orderNo, TesselCancelOrderDescrListener* listener, u64 cookie) = 0;
  // The past messages of a channel, by message number (from, and to unless
  // 0) or by time (since, and till unless 0), from the data server: the
  // whole list reaches OnMessages once, a failure OnError, both with the
  // cookie. True when the request was handed to a worker.
  virtual bool GetMessages(const std::string& channel, i64 from, i64 to, TesselGetMessagesListener* listener,
                           u64 cookie) = 0;
  virtual bool GetMessagesByTime(const std::string& channel, JDateTime since, JDateTime till,
                                 TesselGetMessagesListener* listener, u64 cookie) = 0;
  virtual bool GetMyOrders(const std::string& portfolio, TesselGetMyOrdersListener* listener, u64 cookie) = 0;
  virtual bool GetMyTrades(const std::string& portfolio, TesselGetMyTradesListener* listener, u64 cookie) = 0;
  virtual bool GetMyClosePos(const std::string& portfolio, TesselGetMyClosePosListener* listener, u64 cookie) = 0;
  // Note the order: security first.
  virtual bool GetTicks(const std::string& security, const std::string& exchange, JDateTime from, u32 count,
                        TesselGetTicksListener* listener, u64 cookie) = 0;
  virtual bool GetPortfolioMass(const std::vector<std::string>& portfolios, u32 mode,
                                TesselPortfolioMassListener* listener, u64 state) = 0;

  virtual ~TesselInstance() = default;
};

// Once per process, before any instance. False when the library is already
// started. Ignores SIGPIPE when it is at its default, so that a write to a
// reset socket cannot end the host.
bool Startup(TesselLogger* logger, u32 logLevel, const std::string& userAgentPrefix);
// Once at process end, after every instance was destroyed. Always true.
bool Shutdown();
// Null when memory runs out.
TesselInstance* CreateInstance(const TesselConfig* config);
// Disconnects the instance first when it is still connected (see
// Disconnect). Not from inside one of the instance's own Connect or Logon
// calls. Always true.
bool DestroyInstance(TesselInstance* instance);

// The User-Agent every request carries (at most 255 characters).
const std::string& UserAgent();

}  // namespace tessel
