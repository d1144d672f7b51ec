// The order-entry stream: place, move and cancel orders of one session over
// one kept-alive HTTP connection to the order server, instead of one
// connection per order.
//
// Routing. Once the host registers an order-streaming listener
// (JInstance::SetOrderStreamingListener, defined with the stream), and for
// every call that gives no listener of its own, JInstance::PlaceOrder,
// MoveOrder and CancelOrder build no one-shot request: they hand the order
// to the session's stream,
//
//   if (StreamsOrders(listener))
//     return StreamOrder([&](JStreamingOrdersRequest& stream) {
//       return stream.PlaceOrder(portfolio, exchange, security, ...);
//     });
//
// which queues it and returns at once; nothing waits on the network on the
// caller's thread. The stream is made by the first streamed order of a
// session, for the order server (and TLS choice) of that moment, and
// released by Disconnect.
//
// Results. Every order the stream accepted (the call returned true) ends in
// exactly one result for the order-streaming listener that was set when it
// was queued: the server's answer (OnActionResult with empty portfolio,
// exchange and security and tag 0, as the answer parser delivers it), or a
// failed result built by the stream, OnActionResult with the action name of
// the order ("place-order", "move-order", "cancel-order"), the order's
// external id (place) or order number (move, cancel) and a message saying
// what happened:
//  - "Connection closed before answer (<address>:<port>)": the connection
//    ended (closed, reset, refused, an unreadable answer) with the order
//    sent and not answered; it is never sent again, as the server may have
//    executed it;
//  - "No answer from order server (<address>:<port>)": no answer came
//    within the answer limit; the connection is closed, and every order
//    still on it fails the same way;
//  - "Order not sent: session disconnected": still queued at Disconnect or
//    at the instance's destruction;
//  - "Session disconnected before answer": sent, and unanswered at
//    Disconnect;
//  - "Order not sent: bad request": the url or the session cookie holds a
//    byte that cannot go into a request line;
//  - the parser's error text (a status other than 200 and 500, an
//    unreadable answer): the answer to the order could not be read, and
//    the connection closes.
// Besides, a socket failure of the connection (a code other than 0) goes
// to the order-streaming listener of the moment as OnError(0, 0, text +
// " (<address>:<port>)", code), and so does an answer or error the server
// sends with no order waiting (as the parser reports it). An answer parsed
// after its connection ended is dropped: its order has had its result.
//
// Pacing, per connection: the first order goes at once (connecting first);
// the second waits for the first answer, which tells whether the server
// keeps the connection ("Connection: close" and the keep-alive "max"); later
// orders go without waiting for their answers. A connection that carried
// max - 1 orders waits for their answers, then closes; the next order opens
// a new connection. Every connection starts with a new answer parser.
//
// Threads. Order calls on any thread; one sending thread per stream, which
// connects, sends and reports the failed results; answers are parsed and
// delivered on pool workers. No listener is called with a lock of the
// stream held, so a listener may place orders, or disconnect, from any of
// these threads.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "tessel/listeners.h"
#include "tessel/types.h"

namespace tessel {

class JConnectionManager;

// The session's one order-entry stream. Each order operation builds the
// order's url and queues it; false (nothing queued, no listener call) when
// the url cannot be built (a code outside its table, a rejected value) or
// the stream is stopping. The arguments are those of the url builders
// (orders/tessel_order_urls.h); a move over the stream always goes with
// forced=0.
class JStreamingOrdersRequest {
 public:
  virtual bool PlaceOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                          u32 action, u32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                          const std::string& conditionExchange, const std::string& conditionSecurity,
                          f64 conditionPrice, i32 fillMode, u8 marketMaker, u32 extOrderId) = 0;
  virtual bool MoveOrder(const std::string& portfolio, i64 orderNo, f64 price, u8 marketMaker) = 0;
  virtual bool CancelOrder(const std::string& portfolio, const std::string& exchange, const std::string& security,
                           i32 cancelOrderType, i64 orderNo) = 0;
  // Stops the stream: nothing more is sent, the connection closes, every
  // order still queued or unanswered gets its failed result, and the stream
  // frees itself. Callable from any thread, a listener's included; the
  // caller must not touch the stream afterwards.
  virtual void Release() = 0;

 protected:
  ~JStreamingOrdersRequest() = default;
};

// The orders family's state in a session: the order-streaming listener and
// the stream. Held by the instance through a forward declaration.
//
// Lock: lock_ guards the stream pointer; it is held while a stream is made
// and while an order is queued (both quick, neither calls a listener), never
// while a stream is released.
class JOrdersStreamingRequestFactory {
 public:
  using Send = std::function<bool(JStreamingOrdersRequest&)>;

  // An unanswered order fails, with every order after it on the same
  // connection, once its answer has not come for this long (counted from
  // its sending, or from the answer before it when that came later).
  static constexpr u32 kAnswerLimitMs = 10000;

  JOrdersStreamingRequestFactory() = default;
  // Releases a stream still held (Disconnect normally has).
  ~JOrdersStreamingRequestFactory();
  JOrdersStreamingRequestFactory(const JOrdersStreamingRequestFactory&) = delete;
  JOrdersStreamingRequestFactory& operator=(const JOrdersStreamingRequestFactory&) = delete;

  // Stores the order-streaming listener (null switches back to one-shot
  // requests for calls that give a listener); true for a listener. Orders
  // already queued keep the listener of their time.
  bool SetListener(TesselOrderActionResultListener* listener);
  TesselOrderActionResultListener* listener() const { return listener_.load(); }

  // Calls send with the stream, made first when there is none (for server
  // and tls, on the manager the session holds at that moment). manager is
  // read under the lock, so a Disconnect that has taken the session's
  // manager away, and released the stream, is never followed by a stream
  // on that manager. False (send not called) without a running manager or
  // when the stream cannot be made; else send's result.
  bool WithRequest(const std::atomic<JConnectionManager*>& manager, const sockaddr_in& server, bool tls,
                   const Send& send);

  // Disconnect's step, with the session's manager still running: takes the
  // stream away and releases it (outside the lock). The next streamed order
  // makes a new one.
  void ReleaseRequest();

  // The answer limit of streams made from now on.
  void SetAnswerLimitMsForTest(u32 ms) { answerLimitMs_.store(ms); }
  // Streams alive in the process (released ones until their last
  // connection is deleted).
  static int LiveStreamsForTest();

 private:
  std::atomic<TesselOrderActionResultListener*> listener_{nullptr};
  std::atomic<u32> answerLimitMs_{kAnswerLimitMs};
  platform::Mutex lock_;
  JStreamingOrdersRequest* request_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace tessel
