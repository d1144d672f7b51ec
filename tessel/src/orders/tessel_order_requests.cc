// Order actions: place (four kinds), move, cancel.
#include "tessel_order_requests.h"

#include <new>
#include <utility>

#include "log.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"
#include "tessel_order_stream.h"
#include "tessel_order_urls.h"

namespace tessel {

// echo_ keeps the listener and the order's identity so a failure can be reported even without a
// parsed answer. source_ gives the file and line used in socket error logs.
template <typename Kind>
JOrderRequest<Kind>::JOrderRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                                   JOrderEcho echo, std::string url, JOrderSource source)
    : JGetRequest<Kind>(manager, parser, server), echo_(std::move(echo)), source_(source) {
  // url_ belongs to a base class that depends on Kind, so it has to be reached through this.
  this->url_ = std::move(url);
}

// The destructor is the last chance to report. If nothing claimed the latch before destruction,
// the order's outcome is unknown and the listener is told.
template <typename Kind>
JOrderRequest<Kind>::~JOrderRequest() {
  // Every other way out has claimed the latch: an answer, an error, a
  // socket failure, a close by the server.
  if (latch_.TrySet() && echo_.listener) {
    // The log line appears only when a listener exists; without one, no log line and no report is
    // produced here.
    LogError("Channel 0x%llX: order request closed before its answer", this->id());
    ReportFailure(kClosedBeforeAnswer);
  }
}

template <typename Kind>
void JOrderRequest<Kind>::ReportFailure(const std::string& text) {
  // Requests without a listener get no failure report.
  if (!echo_.listener) return;
  // The first argument 0 goes with a failure. The text has the server's host and port appended, as
  // in "<text> (<host>:<port>)", and the reply text passed is empty.
  echo_.listener->OnActionResult(0, echo_.portfolio, echo_.exchange, echo_.security, echo_.orderNo,
                                 text + " (" + this->serverAddress() + ":" + std::to_string(this->serverPort()) + ")",
                                 std::string(), echo_.extOrderId, echo_.tag);
}

template <typename Kind>
void JOrderRequest<Kind>::OnSocketError(i32 code, const std::string& text) {
  // Code 0 is not logged, but it still counts as a failure when the latch is unclaimed.
  if (code != 0)
    LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d", this->id(), text.c_str(), code, source_.file,
             static_cast<int>(source_.line));
  // After the answer the server's close is the normal end of the exchange;
  // before it, a close leaves the order's fate unknown and is reported like
  // any failure. Only the first report counts.
  if (!latch_.TrySet()) return;
  // The socket's text becomes the report text.
  ReportFailure(text);
}

// Explicit instantiations let the template bodies stay in this file; JOrderFactory::Create uses
// both kinds.
template class JOrderRequest<Http>;
template class JOrderRequest<Https>;

// Builds the parser and the request together. The parser gets the same echo fields so it can
// report the server's answer itself.
JHttpRequest* JOrderFactory::Create(JConnectionManager* manager) {
  auto* parser = new (std::nothrow) JActionParser(echo_.listener, echo_.portfolio, echo_.exchange, echo_.security,
                                                  echo_.orderNo, echo_.extOrderId, echo_.tag);
  JHttpRequest* request = nullptr;
  JActionResultGate* gate = nullptr;
  // tls comes from OrderServer at the call site and selects the Https or Http request kind.
  if (tls_) {
    auto* r = NewRequest<JOrderRequest<Https>>(manager, parser, server_, echo_, url_, source_);
    request = r;
    // The same request object serves as the parser's result gate, so the parser's answer and the
    // request's socket or close reports share one latch.
    gate = r;
  } else {
    auto* r = NewRequest<JOrderRequest<Http>>(manager, parser, server_, echo_, url_, source_);
    request = r;
    gate = r;
  }
  // With no request created, the parser gets no gate.
  if (request) parser->SetResultGate(gate);
  return request;
}

namespace {

// Gathers the fields every report about the order repeats: the listener, names, order number,
// external id and tag.
JOrderEcho Echo(TesselOrderActionResultListener* listener, const std::string& portfolio, const std::string& exchange,
                const std::string& security, i64 orderNo, u32 extOrderId, u64 tag) {
  JOrderEcho e;
  e.listener = listener;
  e.portfolio = portfolio;
  e.exchange = exchange;
  e.security = security;
  e.orderNo = orderNo;
  e.extOrderId = extOrderId;
  e.tag = tag;
  return e;
}

}  // namespace

// A new order has no number yet, so the echo carries 0.
JPlaceOrderFactory::JPlaceOrderFactory(const JPlaceOrderParams& p, TesselOrderActionResultListener* listener, u64 tag,
                                       const sockaddr_in& server, bool tls)
    : JOrderFactory(Echo(listener, p.portfolio, p.exchange, p.security, 0, p.extOrderId, tag), server, tls,
                    kPlaceOrderSource) {
  // fillMode is passed to the url builder as i32, and the remaining fields go through as given.
  url_ = MakePlaceOrderUrl(p.portfolio, p.exchange, p.security, p.action, p.type, p.validity, p.condition, p.price,
                           p.stopPrice, p.amount, p.conditionExchange, p.conditionSecurity, p.conditionPrice,
                           static_cast<i32>(p.fillMode), p.marketMaker, p.extOrderId);
}

JPlaceTakestopOrderFactory::JPlaceTakestopOrderFactory(const std::string& portfolio, const std::string& exchange,
                                                       const std::string& security, i32 action, u32 validity,
                                                       f64 takePrice, f64 limitPrice, f64 stopPrice, f64 amount,
                                                       u8 marketMaker, u32 extOrderId,
                                                       TesselOrderActionResultListener* listener, u64 tag,
                                                       const sockaddr_in& server, bool tls)
    : JOrderFactory(Echo(listener, portfolio, exchange, security, 0, extOrderId, tag), server, tls, kPlaceOrderSource) {
  // validity is narrowed to i32 for the url builder. extOrderId goes both into the url and into
  // the echo.
  url_ = MakePlaceTakestopOrderUrl(portfolio, exchange, security, action, static_cast<i32>(validity), takePrice,
                                   limitPrice, stopPrice, amount, marketMaker, extOrderId);
}

JPlaceIcebergOrderFactory::JPlaceIcebergOrderFactory(const std::string& portfolio, const std::string& exchange,
                                                     const std::string& security, i32 action, u32 validity, f64 price,
                                                     f64 amount, f64 amountStep, u8 marketMaker, u32 extOrderId,
                                                     TesselOrderActionResultListener* listener, u64 tag,
                                                     const sockaddr_in& server, bool tls)
    : JOrderFactory(Echo(listener, portfolio, exchange, security, 0, extOrderId, tag), server, tls, kPlaceOrderSource) {
  // Unlike the takestop url, the iceberg url gets no extOrderId, though the echo still carries it
  // for reports.
  url_ = MakePlaceIcebergOrderUrl(portfolio, exchange, security, action, static_cast<i32>(validity), price, amount,
                                  amountStep, marketMaker);
}

JPlaceExpireOrderFactory::JPlaceExpireOrderFactory(const std::string& portfolio, const std::string& exchange,
                                                   const std::string& security, f64 amount, u8 marketMaker,
                                                   u32 extOrderId, TesselOrderActionResultListener* listener, u64 tag,
                                                   const sockaddr_in& server, bool tls)
    : JOrderFactory(Echo(listener, portfolio, exchange, security, 0, extOrderId, tag), server, tls, kPlaceOrderSource) {
  // The expiry url takes only the portfolio, names, amount and market maker; extOrderId reaches
  // only the echo.
  url_ = MakePlaceExpiryOrderUrl(portfolio, exchange, security, amount, marketMaker);
}

// A move names only the portfolio and order number, so the echo has empty exchange and security
// and external id 0.
JMoveOrderFactory::JMoveOrderFactory(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker,
                                     TesselOrderActionResultListener* listener, u64 tag, const sockaddr_in& server,
                                     bool tls)
    : JOrderFactory(Echo(listener, portfolio, std::string(), std::string(), orderNo, 0, tag), server, tls,
                    kMoveOrderSource) {
  url_ = MakeMoveOrderUrl(portfolio, orderNo, price, forced, marketMaker);
}

JCancelOrderFactory::JCancelOrderFactory(const std::string& portfolio, const std::string& exchange,
                                         const std::string& security, u32 cancelOrderType, i64 orderNo,
                                         TesselOrderActionResultListener* listener, u64 tag, const sockaddr_in& server,
                                         bool tls)
    : JOrderFactory(Echo(listener, portfolio, exchange, security, orderNo, 0, tag), server, tls, kCancelOrderSource) {
  // cancelOrderType is narrowed to i32 for the url builder.
  url_ = MakeCancelOrderUrl(portfolio, exchange, security, static_cast<i32>(cancelOrderType), orderNo);
}

namespace {

// The first word of an order's log line: whether the caller gave a listener.
const char* Mode(const TesselOrderActionResultListener* listener) { return listener ? "normal" : "streaming"; }

// The log spelling of the action code: 1 is BUY, 2 is SELL, and any other value is OTHER.
const char* ActionWord(i32 action) {
  switch (action) {
    case 1:
      return "BUY";
    case 2:
      return "SELL";
    default:
      return "OTHER";
  }
}

// The log spelling of the order type: 1 to 4 are MARKET, LIMIT, STOP and STOP_LIMIT, and any other
// value is OTHER.
const char* TypeWord(i32 type) {
  switch (type) {
    case 1:
      return "MARKET";
    case 2:
      return "LIMIT";
    case 3:
      return "STOP";
    case 4:
      return "STOP_LIMIT";
    default:
      return "OTHER";
  }
}

// Hands a one-shot order to the connection manager. An order whose url
// could not be built is not sent, and nobody but the caller hears of it.
bool SendOneShot(JConnectionManager* manager, JOrderFactory& factory, const char* operation, bool async) {
  // An empty url from the factory's url builder means the parameters made no request. Only the log
  // records it, and the listener gets no report.
  if (factory.url().empty()) {
    LogError("%s: order not sent, its parameters make no request", operation);
    return false;
  }
  // Without a connection manager the order is dropped, and the only sign is the false return.
  if (!manager) return false;
  // async passes the caller's asyncConnect through to the manager.
  return manager->Execute(&factory, nullptr, async);
}

}  // namespace

bool JInstance::PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                           i32 action, i32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                           const std::string& conditionExchange, const std::string& conditionSecurity,
                           f64 conditionPrice, u32 fillMode, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                           TesselOrderActionResultListener* listener) {
  // The external id is widened to u64 as the cookie of the not-authorized report, which also
  // carries the tag.
  if (!authorized()) {
    NotAuthorized(listener, u64{extOrderId}, tag);
    return false;
  }
  LogTrace("PlaceOrder (%s): %s, %s, %s, %s %s price %f, amount %f", Mode(listener), portfolio.c_str(),
           exchange.c_str(), security.c_str(), ActionWord(action), TypeWord(type), price, amount);
  // When StreamsOrders says so for this listener, the order goes over the order stream and the
  // one-shot path below is skipped. The stream call gets neither listener nor tag.
  if (StreamsOrders(listener))
    return StreamOrder([&](JStreamingOrdersRequest& stream) {
      // The stream takes action and type as u32 and fillMode as i32, the reverse of this method's
      // own parameter types.
      return stream.PlaceOrder(portfolio, exchange, security, static_cast<u32>(action), static_cast<u32>(type),
                               validity, condition, price, stopPrice, amount, conditionExchange, conditionSecurity,
                               conditionPrice, static_cast<i32>(fillMode), marketMaker, extOrderId);
    });
  bool tls = false;
  // OrderServer also reports through tls whether the order server wants HTTPS.
  const sockaddr_in server = OrderServer(&tls);
  // Unlike the other order kinds, the plain order passes its fields to the factory as one
  // parameter struct.
  JPlaceOrderParams p;
  p.portfolio = portfolio;
  p.exchange = exchange;
  p.security = security;
  p.action = static_cast<u32>(action);
  p.type = static_cast<u32>(type);
  p.validity = validity;
  p.condition = condition;
  p.price = price;
  p.stopPrice = stopPrice;
  p.amount = amount;
  p.conditionExchange = conditionExchange;
  p.conditionSecurity = conditionSecurity;
  p.conditionPrice = conditionPrice;
  p.fillMode = fillMode;
  p.marketMaker = marketMaker;
  p.extOrderId = extOrderId;
  JPlaceOrderFactory factory(p, listener, tag, server, tls);
  // The factory lives on this frame, so Execute has to finish with it before this returns.
  return SendOneShot(m_connectionManager, factory, "PlaceOrder", asyncConnect);
}

bool JInstance::PlaceTakestopOrder(const std::string& portfolio, const std::string& exchange,
                                   const std::string& security, i32 action, u32 validity, f64 takePrice, f64 limitPrice,
                                   f64 stopPrice, f64 amount, u8 marketMaker, u32 extOrderId, u64 tag,
                                   bool asyncConnect, TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener, u64{extOrderId}, tag);
    return false;
  }
  // Takestop, iceberg and expiry orders have no stream path here; they always go as one-shot
  // requests.
  LogTrace("PlaceTakestopOrder (%s): %s, %s, %s, %s takeprice %f, stopprice %f, limitprice %f, amount %f",
           Mode(listener), portfolio.c_str(), exchange.c_str(), security.c_str(), ActionWord(action), takePrice,
           stopPrice, limitPrice, amount);
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  JPlaceTakestopOrderFactory factory(portfolio, exchange, security, action, validity, takePrice, limitPrice, stopPrice,
                                     amount, marketMaker, extOrderId, listener, tag, server, tls);
  return SendOneShot(m_connectionManager, factory, "PlaceTakestopOrder", asyncConnect);
}

bool JInstance::PlaceIcebergOrder(const std::string& portfolio, const std::string& exchange,
                                  const std::string& security, i32 action, u32 validity, f64 price, f64 amount,
                                  f64 amountStep, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                                  TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener, u64{extOrderId}, tag);
    return false;
  }
  LogTrace("PlaceIcebergOrder (%s): %s, %s, %s, %s price %f, amount %f", Mode(listener), portfolio.c_str(),
           exchange.c_str(), security.c_str(), ActionWord(action), price, amount);
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  JPlaceIcebergOrderFactory factory(portfolio, exchange, security, action, validity, price, amount, amountStep,
                                    marketMaker, extOrderId, listener, tag, server, tls);
  return SendOneShot(m_connectionManager, factory, "PlaceIcebergOrder", asyncConnect);
}

bool JInstance::PlaceExpiryOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                                 f64 amount, u8 marketMaker, u32 extOrderId, u64 tag, bool asyncConnect,
                                 TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    NotAuthorized(listener, u64{extOrderId}, tag);
    return false;
  }
  LogTrace("PlaceExpiryOrder (%s): %s, %s, %s, amount %f", Mode(listener), portfolio.c_str(), exchange.c_str(),
           security.c_str(), amount);
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  JPlaceExpireOrderFactory factory(portfolio, exchange, security, amount, marketMaker, extOrderId, listener, tag,
                                   server, tls);
  return SendOneShot(m_connectionManager, factory, "PlaceExpiryOrder", asyncConnect);
}

bool JInstance::MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker, u64 tag,
                          bool asyncConnect, TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    // A move has no external id, so the not-authorized report's cookie is 0.
    NotAuthorized(listener, u64{0}, tag);
    return false;
  }
  LogTrace("MoveOrder (%s): %s, orderid %lld, price %f", Mode(listener), portfolio.c_str(),
           static_cast<long long>(orderNo), price);
  // The stream always moves without force.
  if (StreamsOrders(listener))
    return StreamOrder(
        [&](JStreamingOrdersRequest& stream) { return stream.MoveOrder(portfolio, orderNo, price, marketMaker); });
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  JMoveOrderFactory factory(portfolio, orderNo, price, forced, marketMaker, listener, tag, server, tls);
  // The one-shot move passes forced into the url.
  return SendOneShot(m_connectionManager, factory, "MoveOrder", asyncConnect);
}

bool JInstance::CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                            u32 cancelOrderType, i64 orderNo, u64 tag, bool asyncConnect,
                            TesselOrderActionResultListener* listener) {
  if (!authorized()) {
    // Like a move, a cancel reports lack of authorization with cookie 0.
    NotAuthorized(listener, u64{0}, tag);
    return false;
  }
  LogTrace("CancelOrder (%s): %s, %s, %s orderid %lld", Mode(listener), portfolio.c_str(), exchange.c_str(),
           security.c_str(), static_cast<long long>(orderNo));
  if (StreamsOrders(listener))
    return StreamOrder([&](JStreamingOrdersRequest& stream) {
      // cancelOrderType is narrowed to i32 for the stream, the same as for the one-shot url.
      return stream.CancelOrder(portfolio, exchange, security, static_cast<i32>(cancelOrderType), orderNo);
    });
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  JCancelOrderFactory factory(portfolio, exchange, security, cancelOrderType, orderNo, listener, tag, server, tls);
  // A cancel whose parameters built no url is only logged by SendOneShot and returns false.
  return SendOneShot(m_connectionManager, factory, "CancelOrder", asyncConnect);
}

}  // namespace tessel
