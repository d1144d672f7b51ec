// Where the instance keeps one long-lived channel (a streaming feed, a
// portfolio stream): the liveness rule every such channel follows.
//
// The instance owns the channel (its IsAutoRelease is false), so the
// connection manager never deletes it behind the instance's back: a
// pointer found in the slot is always a live object. A channel that ends
// (closed by the server, a socket, HTTP or parse error) only marks itself
// failed and tells its listeners; the next use of the slot finds it failed,
// replaces it with a new channel and gives the old one back to the manager
// (DeleteLater), which deletes it once no thread uses it any more. Whoever
// takes a channel out of the slot, and only they, gives it back.
//
// Users take a hold on the channel under the slot's lock, and work on it
// after the lock is released:
//
//   if (JQuotesFeed* feed = feeds.quotes.Hold()) {
//     feed->Unsubscribe(exchange, security, listener);
//     feed->ReleaseHold();
//   }
//
// The slot's lock is never held while calling into the connection manager
// or a channel (only AcquireHold and failed() run under it), so no lock
// order with the manager, a channel or a listener arises.
//
// The heartbeat. A slot whose channels the server must hear from registers
// with the session's JStreamHeartbeat (PingWithHeartbeat); every heartbeat
// period the session pings the live channel of each registered slot (the
// keyed slots of a JChannelSlotMap alike, tessel_channel_slot_map.h). A
// channel that failed, or that the manager no longer runs, is not pinged.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/mutex.h"
#include "tessel_connection_manager.h"
#include "tessel_stream_heartbeat.h"

namespace tessel {

template <typename Channel>
class JChannelSlot {
 public:
  JChannelSlot() = default;
  JChannelSlot(const JChannelSlot&) = delete;
  JChannelSlot& operator=(const JChannelSlot&) = delete;
  ~JChannelSlot() {
    if (heartbeat_) heartbeat_->Remove(this);
  }

  // From now on the heartbeat pings the slot's live channel, until the slot
  // goes. The heartbeat must outlive the slot.
  void PingWithHeartbeat(JStreamHeartbeat& heartbeat) {
    heartbeat_ = &heartbeat;
    heartbeat.Add(this, [this] { PingLive(); });
  }

  // Pings the channel in the slot when it is alive and running.
  void PingLive() {
    if (Channel* channel = Hold()) {
      if (!channel->failed() && channel->manager() && channel->manager()->IsRegistered(channel)) channel->Ping();
      channel->ReleaseHold();
    }
  }

  // The channel in the slot, held, or null. It may have failed.
  Channel* Hold() {
    platform::MutexLock guard(lock_);
    if (channel_) channel_->AcquireHold();
    return channel_;
  }

  // The live channel, held. Without one, create(manager) makes a new
  // channel, which is published at once (so that concurrent callers share
  // it) and then started; a failed one it replaces is given back. Null when
  // no channel could be made or started.
  template <typename Create>
  Channel* HoldOrCreate(JConnectionManager* manager, Create&& create) {
    Channel* old = nullptr;
    Channel* fresh = nullptr;
    {
      platform::MutexLock guard(lock_);
      if (channel_ && !channel_->failed()) {
        channel_->AcquireHold();
        return channel_;
      }
      old = channel_;
      channel_ = fresh = create(manager);
      if (fresh) BeginStartLocked(fresh);
      if (old && !GiveBackLocked(old)) old = nullptr;
    }
    if (old) manager->DeleteLater(old);
    if (!fresh) return nullptr;
    return Start(manager, fresh);
  }

  // Only while the slot is empty: makes a channel with create(manager),
  // publishes it and starts it, as HoldOrCreate does. A channel already in
  // the slot stays there, failed or not, until Release: the result is then
  // null, as it is when no channel could be made or started (the slot is
  // empty again then). The new channel comes back held.
  template <typename Create>
  Channel* CreateIfEmpty(JConnectionManager* manager, Create&& create) {
    Channel* fresh = nullptr;
    {
      platform::MutexLock guard(lock_);
      if (channel_) return nullptr;
      channel_ = fresh = create(manager);
      if (!fresh) return nullptr;
      BeginStartLocked(fresh);
    }
    return Start(manager, fresh);
  }

  // Empties the slot and gives its channel back. False when it held none.
  bool Release(JConnectionManager* manager) {
    Channel* channel;
    Channel* giveBack;
    {
      platform::MutexLock guard(lock_);
      channel = giveBack = channel_;
      channel_ = nullptr;
      if (channel && !GiveBackLocked(channel)) giveBack = nullptr;
    }
    if (giveBack && manager) manager->DeleteLater(giveBack);
    return channel != nullptr;
  }

 private:
  // A channel being started. Until its start has returned, the thread that
  // starts it owns its return to the manager: giving it back meanwhile
  // would close it under the start, which may then connect and register it
  // again after the manager was told to delete it.
  void BeginStartLocked(Channel* channel) REQUIRES(lock_) {
    channel->AcquireHold();
    starting_.push_back(channel);
  }
  // True when the caller gives the channel back now; false when its
  // starter will, once the start has returned.
  bool GiveBackLocked(Channel* channel) REQUIRES(lock_) {
    for (Channel* c : starting_)
      if (c == channel) {
        givenBack_.push_back(channel);
        return false;
      }
    return true;
  }
  // Starts a published channel and ends its start: the channel, held, or
  // null when it could not be started (it has then left the slot).
  Channel* Start(JConnectionManager* manager, Channel* fresh) {
    const bool started = manager->StartRequest(fresh, true);
    bool giveBack = false;
    {
      platform::MutexLock guard(lock_);
      starting_.erase(std::find(starting_.begin(), starting_.end(), fresh));
      auto given = std::find(givenBack_.begin(), givenBack_.end(), fresh);
      if (given != givenBack_.end()) {
        givenBack_.erase(given);
        giveBack = true;
      } else if (!started && channel_ == fresh) {
        // Its failure has been reported to whoever subscribed meanwhile.
        channel_ = nullptr;
        giveBack = true;
      }
    }
    if (giveBack) manager->DeleteLater(fresh);
    if (started) return fresh;
    fresh->ReleaseHold();
    return nullptr;
  }

  platform::Mutex lock_;
  Channel* channel_ GUARDED_BY(lock_) = nullptr;
  std::vector<Channel*> starting_ GUARDED_BY(lock_);   // published, their start not yet returned
  std::vector<Channel*> givenBack_ GUARDED_BY(lock_);  // of those, the ones left the slot meanwhile
  JStreamHeartbeat* heartbeat_ = nullptr;
};

}  // namespace tessel
