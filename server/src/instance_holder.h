// The library instances of one server object: the current one, and every
// one made and not yet destroyed.
//
// How an instance lives and dies. Each library instance comes with a
// session (a HeldInstance: its number, the instance and, in the server's
// derived type, the listeners handed to it). The current session is held
// as a counted reference: a method that uses the instance holds a copy
// while it does, so the instance is never used by one thread while another
// destroys it. The last holder's release stops (Disconnect) and destroys
// it. connect, disconnect and the object's release Take the session out
// under a short lock and LetGo of it after every lock of theirs is
// released, then wait until it is gone; only there does the stopping run
// inline. Anywhere else (IsConnected, the market-data methods, a library
// callback) a last release hands the stopping to a thread of its own, so
// that no such call waits for running handlers. Inside a library callback
// (a ListenerScope) the wait would be for this very thread, so it is
// skipped.
//
// Thread-safe. The holder must outlive every instance it adopted:
// WaitAllGone before it is destroyed.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "platform/mutex.h"
#include "tessel/tessel.h"

namespace quarnet4 {

// One library instance as the holder sees it.
struct HeldInstance {
  HeldInstance(uint64_t number, tessel::TesselInstance* instance) : id(number), library(instance) {}
  virtual ~HeldInstance() = default;
  HeldInstance(const HeldInstance&) = delete;
  HeldInstance& operator=(const HeldInstance&) = delete;

  const uint64_t id;  // the holder's count of instances, from 1
  tessel::TesselInstance* const library;
  // True while a connect is inside the library's Logon for this instance.
  std::atomic<bool> inLogon{false};
};

class InstanceHolder {
 public:
  using Ref = std::shared_ptr<HeldInstance>;
  // An instance taken out of the current place, with its number.
  struct Taken {
    Ref instance;
    uint64_t id = 0;
  };

  InstanceHolder() = default;
  InstanceHolder(const InstanceHolder&) = delete;
  InstanceHolder& operator=(const InstanceHolder&) = delete;

  // The current session, or null.
  Ref Current();
  // Numbers a new library instance, wraps it with make(number, raw) and
  // hands out the counted reference whose last release stops and destroys
  // both. When make throws, the instance (never started) is destroyed and
  // the exception passes on.
  Ref Adopt(tessel::TesselInstance* raw, const std::function<HeldInstance*(uint64_t, tessel::TesselInstance*)>& make);
  // Takes the current session out; none is current after.
  Taken Take();
  // Makes `instance` current; returns what was current before.
  Taken Install(Ref instance, uint64_t id);
  bool IsCurrent(uint64_t id);
  // Runs f() under the lock of the current place when session `id` is the
  // current one (IfCurrent), or when none is (IfNone); true when it ran. f
  // must not call back into the holder.
  template <class F>
  bool IfCurrent(uint64_t id, F&& f) {
    platform::MutexLock guard(currentMutex_);
    if (!current_ || currentId_ != id) return false;
    f();
    return true;
  }
  template <class F>
  bool IfNone(F&& f) {
    platform::MutexLock guard(currentMutex_);
    if (current_) return false;
    f();
    return true;
  }
  // Lets go of a taken session and, outside library callbacks, waits until
  // it is stopped and destroyed.
  void LetGo(Taken taken);
  // Waits until every adopted instance is destroyed.
  void WaitAllGone();

 private:
  // The reference's deleter: stops and destroys the instance, then the
  // session; inline only when LetGo lets go of the last reference outside a
  // library callback, else on a thread of its own.
  void Drop(HeldInstance* session) noexcept;
  void Forget(uint64_t id);

  platform::Mutex currentMutex_;
  Ref current_ GUARDED_BY(currentMutex_);
  uint64_t currentId_ GUARDED_BY(currentMutex_) = 0;

  // Every instance adopted and not yet destroyed, by number.
  platform::Mutex liveMutex_;
  platform::CondVar liveGone_;
  std::set<uint64_t> live_ GUARDED_BY(liveMutex_);
  uint64_t nextId_ GUARDED_BY(liveMutex_) = 0;
};

}  // namespace quarnet4
