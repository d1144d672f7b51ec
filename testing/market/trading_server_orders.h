// The order server of the loopback trading server: one-shot answers to
// order actions and the description of a refused order. A member of
// TradingServer, reached through its orders(); the same endpoints answer on
// the plain and the TLS port, so a logon's "OMS" and "OMS_SSL" entries can
// both point back here.
//
// Orders. "/kv2/place-order.php", "/kv2/place-takestop-order.php",
// "/kv2/place-iceberg.php" and "/kv2/place-expiry-order.php" place an order
// under a new number (from kFirstOrderNo up); "/kv2/move-order.php" moves a
// live order (same number); "/kv2/cancel-order.php" and
// "/kv2/cancel-iceberg.php" cancel one ("Заявка будет снята" in CP1251). An
// order the server does not know is refused: status 500 with "Заявка не
// найдена". Every answer names the order (X-Order-NO) and echoes the
// caller's external id (ext_order_id or mark_order_id; the order's own for
// move and cancel); place answers carry the action "place-order", move and
// cancel answers "move-order" and "cancel-order", the others their path's
// name ("place-iceberg", ...). The answer goes whole, then the server closes.
//
// On demand: the next orders refused with a scripted text (RefuseNext), and
// every answer misbehaving (SetFault). A request that asks to keep the
// connection ("Connection: Keep-Alive") goes to the kept-alive handler when
// one is set; Answer gives such a handler the same decisions.
//
// The hook hears every order the server executed (placed, moved,
// cancelled), on the connection's thread, without the service's lock: the
// demo account reacts to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/market/loopback_server.h"
#include "testing/market/order_records.h"

namespace testing_support {

class OrderService {
 public:
  static constexpr int64_t kFirstOrderNo = 1001;

  // What an order did on the server.
  struct OrderEvent {
    enum class Kind { kPlaced, kMoved, kCancelled };
    Kind kind = Kind::kPlaced;
    std::string path;                           // "/kv2/place-order.php", ...
    std::map<std::string, std::string> params;  // the query's items, decoded
    int64_t orderNo = 0;                        // new (placed) or moved / cancelled
    uint32_t extOrderId = 0;                    // the caller's id, 0 without one
  };
  using Hook = std::function<void(const OrderEvent&)>;

  // What every answer does wrong from now on.
  struct Fault {
    enum class Kind {
      kNone,
      kCloseBeforeAnswer,  // the order is executed; the server closes without a byte
      kReset,              // the order is executed; the server resets without a byte
      kResetMidAnswer,     // the order is executed; half the answer, then a reset
      kSlowAnswer,         // one byte at a time, `pause` between bytes
      kStall,              // the order is executed; the server never answers
      kGarbage,            // bytes that are not HTTP, a blank line, then a close
      kStatus,             // `status` `reason`, no body
    };
    Kind kind = Kind::kNone;
    int status = 404;
    std::string reason = "Not Found";
    std::chrono::milliseconds pause{1};
  };

  explicit OrderService(LoopbackServer& server);
  OrderService(const OrderService&) = delete;
  OrderService& operator=(const OrderService&) = delete;

  void SetHook(Hook hook);
  // The next order (one per call, in order) is refused with this message
  // (bytes in the charset) instead of being executed.
  void RefuseNext(std::string message, std::string charset = "windows-1251",
                  std::string reason = "Internal Server Error");
  void SetFault(Fault fault);
  // Requests asking for "Connection: Keep-Alive" go here (null: answered
  // like the others).
  void SetKeptAliveHandler(LoopbackHandler handler);

  // The answer the server gives an order request, its effects included
  // (numbers, the order table, refusals, the hook). For kept-alive
  // handlers; 400 for a query that names no order.
  OrderAnswer Answer(const LoopbackRequest& request);
  // Orders placed and not cancelled, by number.
  std::map<int64_t, OrderEvent> LiveOrders();

  // "/kv2/get-order-error.php?orderno=<n>": the description of order n, or
  // 404 when it has none.
  void SetOrderError(OrderErrorRow row);
  // The description answer's Content-Type charset ("": none), whether a
  // list end follows the record, its compressed block size (0: one block)
  // and its misbehaviour.
  struct DescriptionOptions {
    std::string charset;
    bool endMark = false;
    size_t blockSize = 0;
    Fault fault;
  };
  void SetDescriptionOptions(DescriptionOptions options);
  // The uncompressed bytes of the description answer for orderNo (empty
  // when there is none).
  std::vector<uint8_t> OrderErrorPayload(int64_t orderNo);

 private:
  void HandleOrder(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleOrderError(const LoopbackRequest& request, LoopbackConnection& conn);

  std::mutex mu_;
  Hook hook_;
  int64_t nextOrderNo_ = kFirstOrderNo;
  std::map<int64_t, OrderEvent> live_;
  std::vector<OrderAnswer> refusals_;
  Fault fault_;
  LoopbackHandler keptAlive_;
  std::map<int64_t, OrderErrorRow> errors_;
  DescriptionOptions descriptionOptions_;
};

}  // namespace testing_support
