// What the session's heartbeat pings: the long-lived channels that
// registered with it (tessel_channel_slot.h: a slot, or a keyed map of
// slots, registers by PingWithHeartbeat and leaves when it goes).
//
// Threads. The heartbeat runs on the connection manager's threads; slots
// register while their family's state is made and leave when it is
// deleted. The list's lock is held while the registered pings run, so an
// owner that leaves waits for its running ping; a ping must not register
// or leave.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace tessel {

class JStreamHeartbeat {
 public:
  // Registers owner's ping (once per owner; a second call replaces it).
  void Add(const void* owner, std::function<void()> ping) EXCLUDES(lock_) {
    platform::MutexLock guard(lock_);
    for (auto& entry : entries_)
      if (entry.first == owner) {
        entry.second = std::move(ping);
        return;
      }
    entries_.emplace_back(owner, std::move(ping));
  }
  // Forgets owner; afterwards its ping is not running and not called again.
  void Remove(const void* owner) EXCLUDES(lock_) {
    platform::MutexLock guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == owner) {
        entries_.erase(it);
        return;
      }
  }
  // Runs every registered ping, in the order registered.
  void PingAll() EXCLUDES(lock_) {
    platform::MutexLock guard(lock_);
    for (auto& entry : entries_) entry.second();
  }

 private:
  platform::Mutex lock_;
  std::vector<std::pair<const void*, std::function<void()>>> entries_ GUARDED_BY(lock_);
};

}  // namespace tessel
