// The order actions of one session that have not had their result yet.
//
// Every PlaceOrder, CancelOrder and MoveOrder the library accepts ends in
// exactly one result event. The order methods register each action here
// before they hand it to the library, and the order-action listener takes
// it out again with the answer that ends it; whatever is still here when
// the session ends (disconnect, a new connect) fails then. An action is
// taken out once, so a late answer after that, or a second report of the
// same failure, finds nothing and fires nothing.
//
// Tags. The library hands each one-shot action's tag back with its answer.
// A tag is the action's number shifted left by two with the kind in the
// low bits (1 place, 2 cancel, 3 move), so tag & 3 still names the method
// that started it. The order-entry stream drops the tags: its answers
// (tag 0) are matched by their action name, in the order the actions were
// started, which is the order the stream sends and answers them.
//
// A result the library reports on the very thread that is handing the
// action over, inside the call (a refused blocking connect, "Not
// authorized.."), is kept back: when the call then answers false the
// method reports the failure itself and the kept result is dropped; when
// it answers true the method fires it after the call.
//
// Thread-safe; the lock is held only inside these calls, never while an
// event fires.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace quarnet4 {

enum class OrderKind : uint8_t { kPlace = 1, kCancel = 2, kMove = 3 };

// One action as its method started it.
struct OrderAction {
  uint64_t tag = 0;
  OrderKind kind = OrderKind::kPlace;
  int32_t cookie = 0;   // PlaceOrder's cookie
  int64_t orderNo = 0;  // the order CancelOrder and MoveOrder act on
};

// The event an action ends with.
struct OrderOutcome {
  OrderKind kind = OrderKind::kPlace;
  bool succeeded = false;
  int32_t cookie = 0;
  int64_t orderNo = 0;
  std::string message;  // CP1251: the server's message, or why it failed
};

class PendingOrders {
 public:
  PendingOrders() = default;
  PendingOrders(const PendingOrders&) = delete;
  PendingOrders& operator=(const PendingOrders&) = delete;

  // Registers an action the calling thread is about to hand to the
  // library; its tag.
  uint64_t Start(OrderKind kind, int32_t cookie, int64_t orderNo);
  // The library's call for `tag` has returned `accepted`. Refused, the
  // action is forgotten with whatever was kept back for it. Accepted, the
  // result kept back (to fire now) if there was one, the action ended.
  std::optional<OrderOutcome> Started(uint64_t tag, bool accepted);

  // How an answer finds its action.
  struct Match {
    uint64_t tag = 0;  // non-zero: exactly this action
    // Tag 0 (the stream): the first action of this kind, preferring one
    // whose cookie (place) or order number (cancel, move) equals the key.
    std::optional<OrderKind> kind;
    int64_t key = 0;
  };
  // Ends the action `match` finds with make(action): the outcome to fire,
  // or nothing when no action is found (ended already) or when the result
  // is kept back for the thread handing the action over.
  std::optional<OrderOutcome> Finish(const Match& match, const std::function<OrderOutcome(const OrderAction&)>& make);
  // The session has ended. Takes out every action, in the order they were
  // started, to fail now; except one still being handed over, which fails
  // (kSessionEnded) when its call returns true. Actions started later fail
  // the same way.
  std::vector<OrderAction> Close();

  // The failure that ends an action without an answer that names it.
  static OrderOutcome Failure(const OrderAction& action, std::string message);
  static constexpr const char* kSessionEnded = "Disconnected before the answer";

 private:
  struct Entry {
    OrderAction action;
    bool handingOver = true;               // the starting thread is inside the library's call
    std::thread::id startedOn;             // that thread
    std::optional<OrderOutcome> keptBack;  // what was reported on it meanwhile
  };

  platform::Mutex mutex_;
  uint64_t next_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mutex_);  // by tag: the order they were started in
};

}  // namespace quarnet4
