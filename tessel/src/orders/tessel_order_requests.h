// One-shot order requests: one GET per order action over a connection of
// its own (plain or TLS, as the logon's order servers say), whose answer a
// JActionParser turns into the action's result.
//
// Every order that was handed to the connection manager ends in exactly one
// report to its listener, and nothing is ever sent twice:
//  - the server's answer: OnActionResult (200 or a 500 refusal), or OnError
//    (any other status, a bad answer);
//  - a transport failure (refused connect, TLS failure, reset, silence), and
//    a close before any answer: OnActionResult with an empty action name and
//    the text followed by " (<address>:<port>)";
//  - a request ended by the session's disconnect before its answer:
//    OnActionResult with an empty action name and kClosedBeforeAnswer.
// The first of these wins (the request's result latch); later ones are only
// logged.
//
// The request owns its parser; the connection manager owns the request from
// Execute on; the listener is borrowed and must outlive the request.
#pragma once

#include <string>
#include <utility>

#include "platform/socket.h"
#include "tessel/listeners.h"
#include "tessel_action_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

// What an order's results carry besides the answer's own values.
struct JOrderEcho {
  TesselOrderActionResultListener* listener = nullptr;
  std::string portfolio;
  std::string exchange;
  std::string security;
  i64 orderNo = 0;
  u32 extOrderId = 0;
  u64 tag = 0;
};

// Where a request's socket-error log lines say they come from.
struct JOrderSource {
  const char* file;
  u32 line;
};

inline constexpr JOrderSource kPlaceOrderSource{"tessel_place_order_request", 27};
inline constexpr JOrderSource kMoveOrderSource{"tessel_move_order_request", 48};
inline constexpr JOrderSource kCancelOrderSource{"tessel_cancel_order_request", 62};

template <typename Kind>
class JOrderRequest : public JGetRequest<Kind>, public JActionResultGate {
 public:
  static constexpr const char* kClosedBeforeAnswer = "Order request closed before its answer";

  JOrderRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server, JOrderEcho echo,
                std::string url, JOrderSource source);
  // Reports an order that never heard its outcome (the session's
  // disconnect closed it first).
  ~JOrderRequest() override;

  void OnSocketError(i32 code, const std::string& text) override;
  bool TryClaim() override { return latch_.TrySet(); }

 private:
  // A failed result: empty action, the text with the server's address.
  void ReportFailure(const std::string& text);

  JOrderEcho echo_;
  JOrderSource source_;
  JResultLatch latch_;
};

// The factories the six operations build on their stack. Each makes its
// url when it is built: an empty url (a rejected input, a code outside its
// table) means the order is not sent at all.
class JOrderFactory : public JHttpRequestFactory {
 public:
  JHttpRequest* Create(JConnectionManager* manager) override;
  const std::string& url() const { return url_; }

 protected:
  JOrderFactory(JOrderEcho echo, const sockaddr_in& server, bool tls, JOrderSource source)
      : echo_(std::move(echo)), server_(server), tls_(tls), source_(source) {}

  JOrderEcho echo_;
  sockaddr_in server_;
  bool tls_;
  JOrderSource source_;
  std::string url_;
};

struct JPlaceOrderParams {
  std::string portfolio, exchange, security;
  u32 action = 0, type = 0, validity = 0, condition = 0;
  f64 price = 0, stopPrice = 0, amount = 0;
  std::string conditionExchange, conditionSecurity;
  f64 conditionPrice = 0;
  u32 fillMode = 0;
  u8 marketMaker = 0;
  u32 extOrderId = 0;
};

class JPlaceOrderFactory : public JOrderFactory {
 public:
  JPlaceOrderFactory(const JPlaceOrderParams& p, TesselOrderActionResultListener* listener, u64 tag,
                     const sockaddr_in& server, bool tls);
};

class JPlaceTakestopOrderFactory : public JOrderFactory {
 public:
  JPlaceTakestopOrderFactory(const std::string& portfolio, const std::string& exchange, const std::string& security,
                             i32 action, u32 validity, f64 takePrice, f64 limitPrice, f64 stopPrice, f64 amount,
                             u8 marketMaker, u32 extOrderId, TesselOrderActionResultListener* listener, u64 tag,
                             const sockaddr_in& server, bool tls);
};

// The external id is not in the iceberg's url; its results carry it all
// the same.
class JPlaceIcebergOrderFactory : public JOrderFactory {
 public:
  JPlaceIcebergOrderFactory(const std::string& portfolio, const std::string& exchange, const std::string& security,
                            i32 action, u32 validity, f64 price, f64 amount, f64 amountStep, u8 marketMaker,
                            u32 extOrderId, TesselOrderActionResultListener* listener, u64 tag,
                            const sockaddr_in& server, bool tls);
};

class JPlaceExpireOrderFactory : public JOrderFactory {
 public:
  JPlaceExpireOrderFactory(const std::string& portfolio, const std::string& exchange, const std::string& security,
                           f64 amount, u8 marketMaker, u32 extOrderId, TesselOrderActionResultListener* listener,
                           u64 tag, const sockaddr_in& server, bool tls);
};

class JMoveOrderFactory : public JOrderFactory {
 public:
  JMoveOrderFactory(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker,
                    TesselOrderActionResultListener* listener, u64 tag, const sockaddr_in& server, bool tls);
};

class JCancelOrderFactory : public JOrderFactory {
 public:
  JCancelOrderFactory(const std::string& portfolio, const std::string& exchange, const std::string& security,
                      u32 cancelOrderType, i64 orderNo, TesselOrderActionResultListener* listener, u64 tag,
                      const sockaddr_in& server, bool tls);
};

}  // namespace tessel
