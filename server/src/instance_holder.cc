#include "instance_holder.h"

#include <thread>
#include <utility>

#include "listener_support.h"
#include "logger.h"

namespace quarnet4 {

namespace {

// Set while LetGo lets go of a reference: the one place where the last
// release may stop an instance on the calling thread.
thread_local bool t_stopsInline = false;

}  // namespace

InstanceHolder::Ref InstanceHolder::Current() {
  platform::MutexLock guard(currentMutex_);
  return current_;
}

InstanceHolder::Ref InstanceHolder::Adopt(
    tessel::TesselInstance* raw, const std::function<HeldInstance*(uint64_t, tessel::TesselInstance*)>& make) {
  HeldInstance* session = nullptr;
  uint64_t id = 0;
  try {
    platform::MutexLock guard(liveMutex_);
    id = nextId_ + 1;
    session = make(id, raw);
    live_.insert(id);
    nextId_ = id;
  } catch (...) {
    delete session;
    tessel::DestroyInstance(raw);  // never started: nothing to stop
    throw;
  }
  ++Utils::g_liveLibraryInstances;
  // Should the reference's own allocation fail, the deleter has already run.
  return Ref(session, [this](HeldInstance* doomed) { Drop(doomed); });
}

void InstanceHolder::Drop(HeldInstance* session) noexcept {
  const uint64_t id = session->id;
  auto stop = [](HeldInstance* doomed) {
    doomed->library->Disconnect();
    tessel::DestroyInstance(doomed->library);
    delete doomed;
    --Utils::g_liveLibraryInstances;
  };
  const bool here = t_stopsInline && !ListenerScope::Active();
  // Whatever the stopping calls back runs under the usual rules.
  t_stopsInline = false;
  if (!here) {
    try {
      std::thread([this, session, id, stop] {
        stop(session);
        Forget(id);
      }).detach();
      return;
    } catch (...) {
      if (ListenerScope::Active()) {
        // No thread to hand it to. Stopping is safe from here (the library
        // finishes its joins on threads of its own), destroying is not: the
        // library code below this callback may still use the object.
        session->library->Disconnect();
        Forget(id);
        return;
      }
    }
  }
  stop(session);
  Forget(id);
}

void InstanceHolder::Forget(uint64_t id) {
  // Notified under the lock: a waiting WaitAllGone may let the holder be
  // destroyed as soon as the lock is free.
  platform::MutexLock guard(liveMutex_);
  live_.erase(id);
  liveGone_.NotifyAll();
}

InstanceHolder::Taken InstanceHolder::Take() {
  platform::MutexLock guard(currentMutex_);
  Taken taken{std::move(current_), currentId_};
  current_ = nullptr;
  currentId_ = 0;
  return taken;
}

InstanceHolder::Taken InstanceHolder::Install(Ref instance, uint64_t id) {
  platform::MutexLock guard(currentMutex_);
  Taken previous{std::move(current_), currentId_};
  current_ = std::move(instance);
  currentId_ = id;
  return previous;
}

bool InstanceHolder::IsCurrent(uint64_t id) {
  platform::MutexLock guard(currentMutex_);
  return current_ && currentId_ == id;
}

void InstanceHolder::LetGo(Taken taken) {
  if (!taken.instance) return;
  // A connect still inside its logon (a handshake that hears nothing) holds
  // a reference of its own: stopping the library cuts that logon short, so
  // neither this caller nor that connect waits out the handshake's limit.
  // Only while the session is not logged on: until then no other client
  // call reaches the library's network state, which the stop tears down.
  // Not from inside a handler: the library code below it still runs, and
  // the stop that waits for it is the one on the instance's own thread.
  if (!ListenerScope::Active() && taken.instance->inLogon.load() && !taken.instance->library->IsConnected())
    taken.instance->library->Disconnect();
  t_stopsInline = true;
  taken.instance.reset();
  t_stopsInline = false;
  // The holder that still keeps it may be this thread's own caller.
  if (ListenerScope::Active()) return;
  platform::MutexLock guard(liveMutex_);
  while (live_.count(taken.id) != 0) liveGone_.Wait(liveMutex_);
}

void InstanceHolder::WaitAllGone() {
  platform::MutexLock guard(liveMutex_);
  while (!live_.empty()) liveGone_.Wait(liveMutex_);
}

}  // namespace quarnet4
