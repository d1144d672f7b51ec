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
      if (fresh) fresh->AcquireHold();
    }
    if (old) manager->DeleteLater(old);
    if (!fresh) return nullptr;
    if (!manager->StartRequest(fresh, true)) {
      // Its failure has been reported to whoever subscribed meanwhile.
      if (Take(fresh)) manager->DeleteLater(fresh);
      fresh->ReleaseHold();
      return nullptr;
    }
    return fresh;
  }

  // Empties the slot and gives its channel back.
  void Release(JConnectionManager* manager) {
    Channel* channel;
    {
      platform::MutexLock guard(lock_);
      channel = channel_;
      channel_ = nullptr;
    }
    if (channel && manager) manager->DeleteLater(channel);
  }

 private:
  // Empties the slot when it still holds this channel.
  bool Take(Channel* channel) {
    platform::MutexLock guard(lock_);
    if (channel_ != channel) return false;
    channel_ = nullptr;
    return true;
  }

  platform::Mutex lock_;
  Channel* channel_ GUARDED_BY(lock_) = nullptr;
  JStreamHeartbeat* heartbeat_ = nullptr;
};

}  // namespace tessel
