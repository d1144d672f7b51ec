// The order server's kept-alive connection: place, move and cancel orders
// ("/kv2/place-order.php", "/kv2/move-order.php", "/kv2/cancel-order.php",
// "/kv2/cancel-iceberg.php") answered one after another on the connection
// they came in on, in the order they came, over plain HTTP or TLS (whichever
// port the client used).
//
//   testing_support::TradingServer market;
//   testing_support::OrderStreamService orders(market.server());
//   orders.SetKeepAliveMax(3);                       // two orders per connection
//   orders.SetScript({Act::kAnswer, Act::kDefer, Act::kClose});
//   ... the client places three orders over its order-entry stream ...
//   ASSERT_TRUE(orders.WaitForRequests(3));
//
// A request that asks to keep the connection ("Connection: Keep-Alive") opens
// a kept-alive connection: its thread answers and reads the next request
// from the same socket (the client may send several in one segment), until
// the client closes, the script ends the connection, or the server stops. A
// request without it gets its answer and the close, as a one-shot order.
//
// The answer, for request number n (counted from 1 across all connections):
//
//   HTTP/1.1 200 OK
//   X-Order-NO: <1000 + n for a place order, else the request's orderno>
//   X-Order-NO-EXT: <the request's ext_order_id, else 0>
//   Content-Type: text/html; charset=windows-1251
//   Content-Length: <body bytes>
//   Keep-Alive: timeout=5, max=<max, counting down by one per answer>
//   Connection: Keep-Alive
//
//   <place-order></place-order>          (move-order, cancel-order)
//
// The Keep-Alive line is left out when the maximum is 0. Like a real server,
// the connection closes after it has answered `max` requests (the last answer
// saying "Connection: close"); a client that keeps to max - 1 never sees it.
//
// Misbehaviour comes from the script: one act per order request, taken in
// arrival order; requests past the script's end are answered.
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

namespace testing_support {

class OrderStreamService {
 public:
  enum class Act {
    kAnswer,           // answer it (after every answer deferred before it)
    kDefer,            // leave it unanswered: answered before the next answer, or by AnswerDeferred
    kSlow,             // answer it after the slow pause
    kRefuse,           // answer it with status 500 and a refusal text in CP1251
    kConnectionClose,  // answer it with "Connection: close", then close the connection
    kClose,            // close the connection at once: it and every deferred answer stay unanswered
    kReset,            // reset the connection at once (the client sees ECONNRESET)
    kGarbage,          // write an answer no HTTP client accepts instead, and read on
  };

  // The refusal text kRefuse sends, in CP1251 ("Недостаточно средств").
  static const std::string& RefusalText();

  // Registers the order paths on the server (replacing their handlers).
  explicit OrderStreamService(LoopbackServer& server);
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

  // Order requests received so far, in order (each with its connection_id).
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
