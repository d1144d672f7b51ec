/*
 * Tracks each order action from its registration until its single result, in a tag-keyed map under
 * one mutex. Start registers an action as being handed over by the calling thread. Finish ends it
 * with an outcome, unless that same thread is still inside the hand-over, in which case the
 * outcome is kept back. Started then fires or drops the kept result, depending on whether the call
 * was accepted. Close fails every entry not being handed over and marks the object closed.
 */
#include "pending_orders.h"

namespace quarnet4 {

namespace {

constexpr uint64_t kKindBits = 2;

}  // namespace

uint64_t PendingOrders::Start(OrderKind kind, int32_t cookie, int64_t orderNo) {
  platform::MutexLock guard(mutex_);
  // The kind fills the low two bits and is at least 1, so no tag is 0; for example, next_ 5 and
  // kind move give (6<<2)|3 = 27.
  const uint64_t tag = (++next_ << kKindBits) | static_cast<uint64_t>(kind);
  Entry& e = entries_[tag];
  e.action = OrderAction{tag, kind, cookie, orderNo};
  e.startedOn = std::this_thread::get_id();
  return tag;
}

std::optional<OrderOutcome> PendingOrders::Started(uint64_t tag, bool accepted) {
  platform::MutexLock guard(mutex_);
  auto it = entries_.find(tag);
  if (it == entries_.end()) return std::nullopt;
  if (!accepted) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.handingOver = false;
  std::optional<OrderOutcome> kept = std::move(it->second.keptBack);
  // Close skipped this entry because it was being handed over, so it fails here instead.
  if (!kept && closed_) kept = Failure(it->second.action, kSessionEnded);
  if (kept) entries_.erase(it);
  return kept;
}

std::optional<OrderOutcome> PendingOrders::Finish(const Match& match,
                                                  const std::function<OrderOutcome(const OrderAction&)>& make) {
  platform::MutexLock guard(mutex_);
  auto found = entries_.end();
  if (match.tag != 0) {
    found = entries_.find(match.tag);
  } else if (match.kind) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const OrderAction& a = it->second.action;
      if (a.kind != *match.kind || it->second.keptBack) continue;
      // Place answers are matched by cookie; cancel and move answers by order number.
      const int64_t key = a.kind == OrderKind::kPlace ? a.cookie : a.orderNo;
      if (key == match.key) {
        found = it;
        break;
      }
      // With no exact key match, the earliest action of the kind without a kept result is taken.
      if (found == entries_.end()) found = it;
    }
  }
  if (found == entries_.end() || found->second.keptBack) return std::nullopt;
  OrderOutcome outcome = make(found->second.action);
  // Only a report on the thread that is still inside the hand-over call is kept back.
  if (found->second.handingOver && found->second.startedOn == std::this_thread::get_id()) {
    found->second.keptBack = std::move(outcome);
    return std::nullopt;
  }
  entries_.erase(found);
  return outcome;
}

std::vector<OrderAction> PendingOrders::Close() {
  platform::MutexLock guard(mutex_);
  closed_ = true;
  std::vector<OrderAction> all;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.handingOver) {
      ++it;
      continue;
    }
    all.push_back(it->second.action);
    it = entries_.erase(it);
  }
  return all;
}

OrderOutcome PendingOrders::Failure(const OrderAction& action, std::string message) {
  OrderOutcome o;
  o.kind = action.kind;
  o.succeeded = false;
  o.cookie = action.cookie;
  // Place actions report order number 0.
  o.orderNo = action.kind == OrderKind::kPlace ? 0 : action.orderNo;
  o.message = std::move(message);
  return o;
}

}  // namespace quarnet4
