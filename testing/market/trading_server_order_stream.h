// The order server's kept-alive connection: the requests of the
// order-entry stream (place, move and cancel orders asking for
// "Connection: Keep-Alive") answered one after another on the connection
// they came in on, in the order they came, over plain HTTP or TLS (whichever
// port the client used). It takes over the kept-alive requests of an
// OrderService, which decides every answer as it does for one-shot orders
// (order numbers, the order table, refusals, the hook).
//
//   testing_support::TradingServer market;
//   testing_support::OrderStreamService& orders = market.orderStream();
//   orders.SetKeepAliveMax(3);                       // two orders per connection
//   orders.SetScript({Act::kAnswer, Act::kDefer, Act::kClose});
//   ... the client places three orders over its order-entry stream ...
//   ASSERT_TRUE(orders.WaitForRequests(3));
//
// A kept-alive connection's thread answers and reads the next request from
// the same socket (the client may send several in one segment), until the
// client closes, the script ends the connection, or the server stops. Each
// answer is the order service's, with
//
//   Keep-Alive: timeout=5, max=<max, counting down by one per answer>
//   Connection: Keep-Alive
//
// after its other fields; the Keep-Alive line is left out when the maximum is
// 0. Like a real server, the connection closes after it has answered `max`
// requests (the last answer saying "Connection: close"); a client that keeps
// to max - 1 never sees it.
//
// Misbehaviour comes from the script: one act per kept-alive request, taken
// in arrival order; requests past the script's end are answered. Every
// request is executed by the order service whatever its act, as a server
// that executed an order and then failed to answer would.
//
// Threads: each connection's own thread reads and answers; the test thread
// sets the script, writes deferred answers and closes idle connections. All
// operations are thread-safe. The service's state lives as long as a
// connection thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "testing/market/loopback_server.h"
#include "testing/market/trading_server_orders.h"

namespace testing_support {

class OrderStreamService {
 public:
  enum class Act {
    kAnswer,           // answer it (after every answer deferred before it)
    kDefer,            // leave it unanswered: answered before the next answer, or by AnswerDeferred
    kSlow,             // answer it after the slow pause
    kConnectionClose,  // answer it with "Connection: close", then close the connection
    kClose,            // close the connection at once: it and every deferred answer stay unanswered
    kReset,            // reset the connection at once (the client sees ECONNRESET)
    kGarbage,          // write an answer no HTTP client accepts instead, and read on
  };

  // Takes over the kept-alive requests of orders (which must outlive the
  // connections, as a TradingServer's members do).
  explicit OrderStreamService(OrderService& orders);
  OrderStreamService(const OrderStreamService&) = delete;
  OrderStreamService& operator=(const OrderStreamService&) = delete;

  // The keep-alive maximum of new connections' first answer (0: no
  // Keep-Alive header, no limit). Default 100.
  void SetKeepAliveMax(int max);
  // Acts for the order requests from now on, in arrival order.
  void SetScript(std::vector<Act> acts);
  void SetSlowPause(std::chrono::milliseconds pause);

  // Writes every deferred answer now, in order. False when none waited.
  bool AnswerDeferred();
  // Closes every kept-alive connection that owes no answer (the server's
  // idle time-out). Returns how many it closed.
  size_t CloseIdle();

  // Kept-alive requests received so far, in order (each with its
  // connection_id).
  std::vector<LoopbackRequest> Requests();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What happened, in order: "request <n>", "answer <n>", "close <connection id>".
  std::vector<std::string> Events();
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Kept-alive connections opened so far, and those open now.
  size_t ConnectionCount();
  size_t OpenConnections();
  // The largest number of requests one connection carried.
  size_t MostRequestsOnOneConnection();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
