/*
 * Serves the order-entry endpoints of the trading server and the order-error lookup. Place, move
 * and cancel requests are parsed from the query and checked by Answer, which hands out order
 * numbers, keeps the table of live orders, takes queued refusals in order and calls the hook once
 * the lock is released. HandleOrder passes requests asking for "Connection: Keep-Alive" to the
 * handler set by SetKeptAliveHandler; other requests have their answer written through Deliver,
 * shaped by the current fault. All shared state is guarded by mu_.
 */
#include "testing/market/trading_server_orders.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/case_compare.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"

namespace testing_support {
namespace {

constexpr const char* kPlacePaths[] = {"/kv2/place-order.php", "/kv2/place-takestop-order.php",
                                       "/kv2/place-iceberg.php", "/kv2/place-expiry-order.php"};
constexpr const char* kMovePath = "/kv2/move-order.php";
constexpr const char* kCancelPaths[] = {"/kv2/cancel-order.php", "/kv2/cancel-iceberg.php"};
constexpr const char* kOrderErrorPath = "/kv2/get-order-error.php";

// Returns nothing when the name is absent, its value is empty or the value has trailing
// characters: "12x" gives nothing and "-5" gives -5.
std::optional<int64_t> Integer(const std::map<std::string, std::string>& items, const char* name) {
  const auto it = items.find(name);
  if (it == items.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

// The answer's action: the path's name without ".php".
std::string ActionOf(const std::string& path) {
  // For example, "/kv2/move-order.php" gives "move-order". A path with no '/' is taken whole,
  // because npos + 1 wraps to 0. A bare ".php" is left as it is.
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".php") == 0) name.resize(name.size() - 4);
  return name;
}

bool IsOneOf(const std::string& path, std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (path == p) return true;
  return false;
}

// Only the status, reason, action and message are set; the order number and external id keep their
// defaults until the caller fills them.
OrderAnswer Refusal(std::string action, std::string message) {
  OrderAnswer a;
  a.status = 500;
  a.reason = "Internal Server Error";
  a.action = std::move(action);
  a.message = std::move(message);
  return a;
}

// Writes the answer as the fault says; the connection's end follows.
void Deliver(LoopbackConnection& conn, const std::string& answer, const OrderService::Fault& fault) {
  using Kind = OrderService::Fault::Kind;
  // For kResetMidAnswer, a 101-byte answer sends 50 bytes before the reset. kSlowAnswer sends one
  // byte per chunk, with the fault's pause between chunks. kStall writes nothing and leaves the
  // connection open. kStatus ignores the answer and sends the fault's status with an empty body.
  switch (fault.kind) {
    case Kind::kCloseBeforeAnswer:
      conn.Close();
      return;
    case Kind::kReset:
      conn.Reset();
      return;
    case Kind::kResetMidAnswer:
      conn.Write(std::string_view(answer).substr(0, answer.size() / 2));
      conn.Reset();
      return;
    case Kind::kSlowAnswer:
      conn.Write(answer, Chunking{1, fault.pause});
      return;
    case Kind::kStall:
      conn.KeepOpen();
      return;
    case Kind::kGarbage:
      conn.Write(GarbageBytes(64) + "\r\n\r\n");
      return;
    case Kind::kStatus:
      conn.Write(HttpResponse(fault.status, fault.reason, ""));
      return;
    case Kind::kNone:
      conn.Write(answer);
      return;
  }
}

}  // namespace

// All four place paths, the move path and both cancel paths share one handler. The handlers
// capture this.
OrderService::OrderService(LoopbackServer& server) {
  auto order = [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleOrder(request, conn); };
  for (const char* path : kPlacePaths) server.Handle(path, order);
  server.Handle(kMovePath, order);
  for (const char* path : kCancelPaths) server.Handle(path, order);
  server.Handle(kOrderErrorPath,
                [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleOrderError(request, conn); });
}

void OrderService::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

// Refusals form a queue: each later place, move or cancel request that passes the parameter check
// takes the front one. The action is filled in when the refusal is used.
void OrderService::RefuseNext(std::string message, std::string charset, std::string reason) {
  OrderAnswer a = Refusal("", std::move(message));
  a.charset = std::move(charset);
  a.reason = std::move(reason);
  std::lock_guard<std::mutex> lock(mu_);
  refusals_.push_back(std::move(a));
}

void OrderService::SetFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(fault);
}

void OrderService::SetKeptAliveHandler(LoopbackHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  keptAlive_ = std::move(handler);
}

std::map<int64_t, OrderService::OrderEvent> OrderService::LiveOrders() {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

OrderAnswer OrderService::Answer(const LoopbackRequest& request) {
  OrderEvent event;
  event.path = request.path;
  event.params = QueryByName(request.query);
  const std::string action = ActionOf(request.path);
  const bool place = IsOneOf(request.path, {kPlacePaths[0], kPlacePaths[1], kPlacePaths[2], kPlacePaths[3]});
  const bool move = request.path == kMovePath;

  OrderAnswer answer;
  answer.action = action;
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (place) {
      // Every place path needs "portfolio"; all except the expiry path (kPlacePaths[3]) also need
      // "action". A 400 answer records nothing and uses no order number.
      if (!event.params.count("portfolio") || (request.path != kPlacePaths[3] && !event.params.count("action"))) {
        answer.status = 400;
        answer.reason = "Bad Request";
        return answer;
      }
      // The takestop path reads "mark_order_id" and the others read "ext_order_id". The value is
      // cut to 32 bits, and it is echoed in the answer only when it was present.
      const auto ext = Integer(event.params, request.path == kPlacePaths[1] ? "mark_order_id" : "ext_order_id");
      event.extOrderId = static_cast<uint32_t>(ext.value_or(0));
      if (ext) answer.extOrderId = event.extOrderId;
      // A refused placement uses no order number, does not enter live_ and does not call the hook.
      if (!refusals_.empty()) {
        OrderAnswer refusal = std::move(refusals_.front());
        refusals_.erase(refusals_.begin());
        refusal.action = action;
        refusal.orderNo = 0;
        refusal.extOrderId = answer.extOrderId;
        return refusal;
      }
      event.kind = OrderEvent::Kind::kPlaced;
      event.orderNo = nextOrderNo_++;
      live_[event.orderNo] = event;
    } else {
      const auto no = Integer(event.params, "orderno");
      if (!no) {
        answer.status = 400;
        answer.reason = "Bad Request";
        return answer;
      }
      event.orderNo = *no;
      const auto live = live_.find(*no);
      const uint32_t ext = live == live_.end() ? 0 : live->second.extOrderId;
      // A queued refusal wins even over a live order. An unknown order number gets the "not found"
      // refusal, with external id 0.
      if (!refusals_.empty() || live == live_.end()) {
        OrderAnswer refusal = Refusal(action, cp1251::kOrderNotFound);
        if (!refusals_.empty()) {
          refusal = std::move(refusals_.front());
          refusals_.erase(refusals_.begin());
          refusal.action = action;
        }
        refusal.orderNo = *no;
        refusal.extOrderId = ext;
        return refusal;
      }
      event.extOrderId = ext;
      // A move keeps the order live under the same number. A cancel removes it, so a second cancel
      // of the same number is refused as not found.
      if (move) {
        event.kind = OrderEvent::Kind::kMoved;
      } else {
        event.kind = OrderEvent::Kind::kCancelled;
        answer.message = cp1251::kWillBeCancelled;
        live_.erase(live);
      }
      answer.extOrderId = ext;
    }
    answer.orderNo = event.orderNo;
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // calls back into this service does not block on mu_.
    hook = hook_;
  }
  if (hook) hook(event);
  return answer;
}

void OrderService::HandleOrder(const LoopbackRequest& request, LoopbackConnection& conn) {
  Fault fault;
  LoopbackHandler keptAlive;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
    keptAlive = keptAlive_;
  }
  // The header is compared without regard to case. Kept-alive requests bypass the fault entirely.
  if (keptAlive && platform::CompareIgnoringCase(request.Header("Connection").c_str(), "Keep-Alive") == 0) {
    keptAlive(request, conn);
    return;
  }
  using Kind = Fault::Kind;
  // Garbage and a bad status never reach the order book.
  const bool executes = fault.kind != Kind::kGarbage && fault.kind != Kind::kStatus;
  // When the order does not execute, Answer is never called: no order is placed, no number is used
  // and the hook is not called.
  const std::string answer = executes ? OrderAnswerText(Answer(request)) : std::string();
  Deliver(conn, answer, fault);
}

void OrderService::SetOrderError(OrderErrorRow row) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_[row.orderNo] = std::move(row);
}

void OrderService::SetDescriptionOptions(DescriptionOptions options) {
  std::lock_guard<std::mutex> lock(mu_);
  descriptionOptions_ = std::move(options);
}

// Returns an empty payload when no row was set for the number. With endMark set, an end-of-list
// mark follows the record.
std::vector<uint8_t> OrderService::OrderErrorPayload(int64_t orderNo) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = errors_.find(orderNo);
  if (it == errors_.end()) return {};
  NibbleWriter w;
  WriteOrderError(w, it->second);
  if (descriptionOptions_.endMark) w.EndList();
  return w.bytes();
}

void OrderService::HandleOrderError(const LoopbackRequest& request, LoopbackConnection& conn) {
  DescriptionOptions options;
  {
    std::lock_guard<std::mutex> lock(mu_);
    options = descriptionOptions_;
  }
  const auto no = Integer(QueryByName(request.query), "orderno");
  const std::vector<uint8_t> payload = no ? OrderErrorPayload(*no) : std::vector<uint8_t>();
  // A 404 is sent only when there is no payload and no fault. With a fault set, even an empty
  // payload is compressed and delivered as the fault says.
  if (payload.empty() && options.fault.kind == Fault::Kind::kNone) {
    conn.Write(HttpResponse(404, "Not Found", ""));
    return;
  }
  const std::vector<uint8_t> body = ZbinEncoder::Compress(payload, options.blockSize);
  HeaderList headers;
  headers.emplace_back("Content-Type",
                       options.charset.empty() ? "application/octet-stream" : "text/html; charset=" + options.charset);
  const std::string answer = HttpResponse(
      200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), headers, false);
  Deliver(conn, answer, options.fault);
}

}  // namespace testing_support
