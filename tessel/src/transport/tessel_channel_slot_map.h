// Where the instance keeps many long-lived channels of one kind, one per
// key (a portfolio stream per portfolio and mode): a JChannelSlot per key,
// so each key's channel follows the slot's liveness rule
// (tessel_channel_slot.h). The first use of a key makes its channel (one
// channel, however many threads use the key at once), a failed channel is
// replaced at its key's next use, and users take a hold:
//
//   if (JPortfolioStream* stream = streams.HoldOrCreate(key, manager, create)) {
//     stream->Subscribe(listener);
//     stream->ReleaseHold();
//   }
//
// A key's slot is made at the key's first use and stays until the map goes
// (Release empties the slots, it does not remove them), so a slot found
// under the map's lock may be used after releasing it. The map's lock is
// held only to find or add a slot, never while calling into a slot, the
// connection manager or a channel.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "tessel_channel_slot.h"

namespace tessel {

template <typename Key, typename Channel, typename Less = std::less<Key>>
class JChannelSlotMap {
 public:
  using Slot = JChannelSlot<Channel>;

  JChannelSlotMap() = default;
  JChannelSlotMap(const JChannelSlotMap&) = delete;
  JChannelSlotMap& operator=(const JChannelSlotMap&) = delete;
  ~JChannelSlotMap() {
    if (heartbeat_) heartbeat_->Remove(this);
  }

  // The key's channel, held, or null. It may have failed.
  Channel* Hold(const Key& key) {
    Slot* slot = Find(key);
    return slot ? slot->Hold() : nullptr;
  }

  // The key's live channel, held; made by create(manager) and started when
  // the key has none or its channel failed (JChannelSlot::HoldOrCreate).
  // Null when no channel could be made or started.
  template <typename Create>
  Channel* HoldOrCreate(const Key& key, JConnectionManager* manager, Create&& create) {
    Slot* slot;
    {
      platform::MutexLock guard(lock_);
      slot = &slots_[key];
    }
    return slot->HoldOrCreate(manager, std::forward<Create>(create));
  }

  // The key's channel, made and started only while its slot is empty
  // (JChannelSlot::CreateIfEmpty): null when the key holds a channel, alive
  // or failed, or when none could be made or started.
  template <typename Create>
  Channel* CreateIfEmpty(const Key& key, JConnectionManager* manager, Create&& create) {
    Slot* slot;
    {
      platform::MutexLock guard(lock_);
      slot = &slots_[key];
    }
    return slot->CreateIfEmpty(manager, std::forward<Create>(create));
  }

  // Empties the key's slot and gives its channel back. False when the key
  // held none.
  bool Release(const Key& key, JConnectionManager* manager) {
    Slot* slot = Find(key);
    return slot && slot->Release(manager);
  }

  // Empties every slot and gives its channel back.
  void Release(JConnectionManager* manager) {
    for (Slot* slot : Slots()) slot->Release(manager);
  }

  // From now on the heartbeat pings every key's live channel, until the map
  // goes. The heartbeat must outlive the map.
  void PingWithHeartbeat(JStreamHeartbeat& heartbeat) {
    heartbeat_ = &heartbeat;
    heartbeat.Add(this, [this] { PingLive(); });
  }

  // Pings every key's channel that is alive and running.
  void PingLive() {
    for (Slot* slot : Slots()) slot->PingLive();
  }

  // The number of keys used so far.
  size_t size() {
    platform::MutexLock guard(lock_);
    return slots_.size();
  }

 private:
  Slot* Find(const Key& key) {
    platform::MutexLock guard(lock_);
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second;
  }

  std::vector<Slot*> Slots() {
    platform::MutexLock guard(lock_);
    std::vector<Slot*> slots;
    slots.reserve(slots_.size());
    for (auto& [key, slot] : slots_) slots.push_back(&slot);
    return slots;
  }

  platform::Mutex lock_;
  std::map<Key, Slot, Less> slots_ GUARDED_BY(lock_);  // a slot is never removed
  JStreamHeartbeat* heartbeat_ = nullptr;
};

}  // namespace tessel
