// The fan-out's own view of a feed's subscriptions: the worker that parses
// the feed finds a record's subscription here with one look, no lock and no
// reference count.
//
// Two halves. JFeedChanges is kept by the client threads that subscribe and
// cancel, under the feed's table lock: every change of the table is noted
// (the id and its new subscription, or null when it went) and a version
// counter moves after it. JFeedIndex belongs to the thread that delivers
// records (the feed's parser, one worker at a time: the channel's run lock
// orders them): before a record it compares the version with the one it
// last saw and, only when it moved, takes the noted changes under the lock
// and applies them outside it. A record then costs one acquire load and
// one look in an open-addressed table keyed by the id itself.
//
// Lifetime. The index holds a reference to each subscription it can hand
// out, and lets go of one only on its own thread, so a subscription stays
// whole while a record is delivered to it even if it was cancelled
// meanwhile; the listeners themselves are the host's. A cancel made while
// a record is being delivered may therefore still let that record reach the
// cancelled listener; the next record sees the cancel.
//
// Memory. Ids are never reused, so the table is keyed by id, not indexed by
// it: it holds the live subscriptions only (at most three quarters full,
// shrunk when under an eighth), 24 bytes a slot where a record looks and
// the references beside them. Ids are given out in order, so those alive
// at once rarely share a slot. The changes waiting for the worker are bounded too:
// past the number of live subscriptions (and a little more) they are
// dropped, and the worker rebuilds its table from the feed's once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "tessel/types.h"

namespace tessel {

// The changes the delivering thread has not taken yet, kept under the
// feed's table lock; the feed moves its version after each Note.
template <typename Content>
class JFeedChanges {
 public:
  using Ref = std::shared_ptr<const Content>;
  using Change = std::pair<i32, Ref>;  // null: the subscription went

  // Notes a change of the table, which now holds `live` subscriptions.
  // Never fails: without room for the note, the index is rebuilt instead.
  void Note(i32 id, Ref content, size_t live) noexcept {
    if (rebuild_) return;
    if (changes_.size() < live + kSlack) {
      try {
        changes_.emplace_back(id, std::move(content));
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    // Cheaper (or only possible) to start again from the table.
    std::vector<Change>().swap(changes_);
    rebuild_ = true;
  }

  // Hands the changes over (into `out`, empty on entry); true when the
  // index must be rebuilt from the feed's table instead (`out` then empty).
  bool Take(std::vector<Change>& out) {
    const bool rebuild = rebuild_;
    rebuild_ = false;
    out.swap(changes_);
    return rebuild;
  }

 private:
  static constexpr size_t kSlack = 64;
  std::vector<Change> changes_;
  bool rebuild_ = false;
};

// The delivering thread's table: id to subscription. Content has a vector
// `listeners` of Listener pointers.
template <typename Content, typename Listener>
class JFeedIndex {
 public:
  using Ref = std::shared_ptr<const Content>;

  // What a record needs: the subscription and, when it has exactly one
  // listener that is not null (the usual case), that listener, so that the
  // record reaches it without a look at the list.
  struct Entry {
    const Content* content = nullptr;  // held by refs_ at the slot's index
    Listener* only = nullptr;
  };

  // The subscription of a record, or null (unknown or cancelled id). Valid
  // until the next Sync on this thread.
  const Entry* Find(i32 id) const {
    if (count_ == 0) return nullptr;
    for (size_t i = Home(id);; i = (i + 1) & mask_) {
      // A free slot first: a record may carry any id, 0 among them.
      const Slot& s = slots_[i];
      if (s.id == kFree) return nullptr;
      if (s.id == id) return &s.entry;
    }
  }

  // Brings the table up to date when the feed's version has moved:
  // takeChanges(changes, &version, whole) takes, under the feed's lock, the
  // version and what changed up to it, or the whole table when `whole` is
  // asked or the changes were dropped, and is true when `changes` then
  // holds the whole table. Should applying them fail (no memory), the next
  // call starts again from the whole table.
  template <typename TakeChanges>
  void Sync(u32 version, TakeChanges&& takeChanges) {
    if (version == seen_ && !broken_) return;
    taken_.clear();
    const bool retry = broken_;
    broken_ = true;
    u32 now = 0;
    const bool whole = takeChanges(taken_, &now, retry);
    if (whole) Clear();
    for (auto& [id, content] : taken_) {
      if (content) {
        Put(id, std::move(content));
      } else {
        Erase(id);
      }
    }
    taken_.clear();
    seen_ = now;
    broken_ = false;
  }

  size_t size() const { return count_; }
  size_t capacity() const { return slots_.size(); }

 private:
  static constexpr i32 kFree = 0;  // ids start at 1
  static constexpr size_t kMinSlots = 16;
  struct Slot {
    i32 id = kFree;
    Entry entry;
  };

  static Listener* OnlyListener(const Content& content) {
    Listener* only = nullptr;
    for (Listener* l : content.listeners) {
      if (!l) continue;
      if (only) return nullptr;
      only = l;
    }
    return only;
  }

  size_t Home(i32 id) const { return static_cast<size_t>(static_cast<u32>(id)) & mask_; }

  void Put(i32 id, Ref content) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Resize(std::max(kMinSlots, slots_.size() * 2));
    size_t i = Home(id);
    while (slots_[i].id != kFree && slots_[i].id != id) i = (i + 1) & mask_;
    if (slots_[i].id == kFree) ++count_;
    slots_[i] = Slot{id, Entry{content.get(), OnlyListener(*content)}};
    refs_[i] = std::move(content);
  }

  // Linear probing without tombstones: the slots after the freed one that
  // would no longer be reached from their home move back into the gap.
  void Erase(i32 id) {
    if (count_ == 0) return;
    size_t gap = Home(id);
    while (slots_[gap].id != id) {
      if (slots_[gap].id == kFree) return;
      gap = (gap + 1) & mask_;
    }
    for (size_t j = (gap + 1) & mask_; slots_[j].id != kFree; j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].id);
      // Stays when its home lies cyclically in (gap, j].
      const bool stays = gap < j ? (home > gap && home <= j) : (home > gap || home <= j);
      if (stays) continue;
      slots_[gap] = slots_[j];
      refs_[gap] = std::move(refs_[j]);
      gap = j;
    }
    slots_[gap] = Slot();
    refs_[gap].reset();
    --count_;
    if (slots_.size() > kMinSlots && count_ * 8 < slots_.size()) Resize(slots_.size() / 2);
  }

  void Resize(size_t slots) {
    std::vector<Slot> oldSlots(slots);
    std::vector<Ref> oldRefs(slots);
    oldSlots.swap(slots_);
    oldRefs.swap(refs_);
    mask_ = slots - 1;
    count_ = 0;
    for (size_t i = 0; i < oldSlots.size(); ++i)
      if (oldSlots[i].id != kFree) Put(oldSlots[i].id, std::move(oldRefs[i]));
  }

  void Clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<Ref>().swap(refs_);
    mask_ = 0;
    count_ = 0;
  }

  std::vector<Slot> slots_;
  std::vector<Ref> refs_;
  size_t mask_ = 0;
  size_t count_ = 0;
  u32 seen_ = 0;
  bool broken_ = false;
  std::vector<std::pair<i32, Ref>> taken_;  // reused between syncs
};

}  // namespace tessel
