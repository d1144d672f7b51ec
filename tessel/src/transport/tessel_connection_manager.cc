#include "tessel_connection_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "log.h"
#include "platform/socket.h"
#include "tessel_request_framework.h"

namespace tessel {

namespace {

std::atomic<int> g_liveManagers{0};

// Which manager's instance the calling thread is using, and how deeply.
thread_local const JConnectionManager* t_instanceOwner = nullptr;
thread_local u32 t_instanceDepth = 0;
// The manager whose network thread this is.
thread_local const JConnectionManager* t_networkOf = nullptr;
// The calling thread runs a step it found as the leader.
thread_local bool t_inlineStep = false;

// The state of the leader's own step, in the low two bits of the watch
// ticket (the rest numbers the steps).
constexpr u64 kStepping = 1;
constexpr u64 kEnded = 2;
constexpr u64 kTaken = 3;
constexpr double kNever = std::numeric_limits<double>::infinity();

// The poll's timeout for a deadline: whole milliseconds, rounded up so that
// the deadline has passed on waking; -1 (no limit) for none.
int PollTimeoutMs(double dueMs, double nowMs) {
  if (dueMs == kNever) return -1;
  const double left = std::ceil(dueMs - nowMs);
  if (left <= 0) return 0;
  return left >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

}  // namespace

struct JConnectionManager::PassState {
  std::vector<pollfd> fds;
  std::vector<JHttpRequest*> owners;
  std::vector<u8> reading;  // per entry of fds: POLLIN was asked for reading
  std::vector<JHttpRequest*> readable;
  std::vector<JHttpRequest*> writable;
  std::vector<JHttpRequest*> connecting;
  std::vector<JHttpRequest*> stalled;
  std::vector<JHttpRequest*> overdue;
  std::vector<std::pair<JHttpRequest*, i32>> failed;
  double lastTick = -kNever;
};

class JConnectionManager::InstanceUse {
 public:
  explicit InstanceUse(JConnectionManager* m) : m_(m) {
    m_->instanceUsers_.fetch_add(1);
    previousOwner_ = t_instanceOwner;
    previousDepth_ = t_instanceDepth;
    if (t_instanceOwner != m_) t_instanceDepth = 0;
    t_instanceOwner = m_;
    ++t_instanceDepth;
    instance_ = m_->instance_.load();
  }
  ~InstanceUse() {
    t_instanceOwner = previousOwner_;
    t_instanceDepth = previousDepth_;
    m_->instanceUsers_.fetch_sub(1);
  }
  JConnectionHost* instance() const { return instance_; }

 private:
  JConnectionManager* m_;
  JConnectionHost* instance_;
  const JConnectionManager* previousOwner_;
  u32 previousDepth_;
};

JConnectionManager::JConnectionManager(JConnectionHost* instance, const TesselConfig* config)
    : instance_(instance), pool_(config ? config->maxWorkerThreads : TesselConfig{}.maxWorkerThreads),
      config_(config ? *config : TesselConfig{}), pass_(std::make_unique<PassState>()) {
  g_liveManagers.fetch_add(1);
}

JConnectionManager::~JConnectionManager() {
  Stop();
  // Requests handed over after Stop (nothing runs any more to collect them).
  for (JHttpRequest* r : deletion_) delete r;
  deletion_.clear();
  g_liveManagers.fetch_sub(1);
}

int JConnectionManager::LiveCount() { return g_liveManagers.load(); }

bool JConnectionManager::OnOwnThread() const { return thread_.IsCurrent() || pool_.IsWorkerThread(); }

bool JConnectionManager::Start() {
  running_.store(1);
  pool_.Start();
  started_ = thread_.Start(this, nullptr);
  return started_;
}

void JConnectionManager::DetachInstance() {
  instance_.store(nullptr);
  // Uses that began before the store may still run on other threads; the
  // instance may be destroyed as soon as Stop returns, so wait for them.
  // The calling thread's own uses (a tick that ends up here) do not count.
  u32 mine = t_instanceOwner == this ? t_instanceDepth : 0;
  while (instanceUsers_.load() > mine) sys::Sleep(1);
}

bool JConnectionManager::Stop() {
  {
    platform::MutexLock guard(stopLock_);
    if (stopStarted_) {
      // A later Stop waits for the first to finish, unless it runs on one
      // of the threads that first Stop is waiting for.
      if (!OnOwnThread()) {
        while (!finished_) stopDone_.Wait(stopLock_);
      }
      return true;
    }
    stopStarted_ = true;
  }
  running_.store(0);
  Wake();
  {
    // The network thread may wait for the role a worker has.
    platform::MutexLock guard(roleLock_);
    roleGiven_.NotifyAll();
  }
  DetachInstance();
  if (OnOwnThread()) {
    // This thread cannot wait for itself: a reaper joins it once it has
    // left the manager, then finishes the stop.
    std::thread([this] { Finish(); }).detach();
    return true;
  }
  Finish();
  return true;
}

void JConnectionManager::Finish() {
  thread_.Join();
  pool_.Stop();
  std::vector<JHttpRequest*> doomed;
  {
    sys::JMutexLock guard(lock_);
    std::vector<JHttpRequest*> registered;
    registered.reserve(requests_.size());
    for (auto& entry : requests_) registered.push_back(entry.second);
    for (JHttpRequest* r : registered) Unregister(r);
    doomed.swap(deletion_);
  }
  // No worker is left, so busy counts no longer matter; but another thread
  // may still be inside StartRequest or a hold on one of these (a host
  // thread racing a disconnect from a listener). Each goes once let go.
  for (JHttpRequest* r : doomed) {
    for (int waited = 0; r->IsHeld() && waited < 10000; ++waited) sys::Sleep(1);
    delete r;
  }
  bool deleteSelf;
  {
    platform::MutexLock guard(stopLock_);
    finished_ = true;
    deleteSelf = deleteWhenFinished_;
  }
  stopDone_.NotifyAll();
  if (deleteSelf) delete this;
}

void JConnectionManager::Destroy(JConnectionManager* manager) {
  if (!manager) return;
  if (manager->OnOwnThread()) {
    {
      platform::MutexLock guard(manager->stopLock_);
      manager->deleteWhenFinished_ = true;
    }
    manager->Stop();
    return;
  }
  manager->Stop();
  delete manager;
}

bool JConnectionManager::Execute(JHttpRequestFactory* factory, JHttpRequest** out, bool async) {
  JHttpRequest* request = factory ? factory->Create(this) : nullptr;
  if (out) *out = request;
  return StartRequest(request, async);
}

bool JConnectionManager::StartRequest(JHttpRequest* request, bool async) {
  if (!request) return false;
  if (config_.altTransport & 0xFF) request->SetAlternateTransport(true);
  if (request->answerTimeoutMs() == 0) request->SetAnswerTimeoutMs(AnswerTimeoutMs());
  // Held until the end: a refused connect seen by the network thread may
  // unregister the request meanwhile, but cannot delete it.
  request->AcquireHold();
  bool ok = false;
  if (request->BuildRequest() && (request->connected() || request->Connect(true, async)))
    ok = request->SendOrQueue();
  else
    Unregister(request);
  request->ReleaseHold();
  return ok;
}

void JConnectionManager::Register(JHttpRequest* request) {
  if (!request) return;
  {
    sys::JMutexLock guard(lock_);
    // An entry left under an older socket of this request goes first.
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (it->second == request && it->first != request->socket()) {
        requests_.erase(it);
        break;
      }
    }
    requests_[request->socket()] = request;
    LogTrace("ConnectionManager registered new connection 0x%llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request)));
  }
  Wake();
}

bool JConnectionManager::Unregister(JHttpRequest* request) {
  if (!request) return true;
  sys::JMutexLock guard(lock_);
  auto it = requests_.find(request->socket());
  if (it == requests_.end() || it->second != request)
    it = std::find_if(requests_.begin(), requests_.end(), [&](auto& e) { return e.second == request; });
  if (it != requests_.end()) {
    LogTrace("ConnectionManager unregister connection 0x%llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request)));
    requests_.erase(it);
  }
  request->Close();
  if (request->IsAutoRelease()) {
    if (std::find(deletion_.begin(), deletion_.end(), request) != deletion_.end())
      LogWarn("Resource 0x%llX already in garbage collector",
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(request)));
    else
      deletion_.push_back(request);
  }
  // The socket leaves the poll, and the request may be collected.
  Wake();
  return true;
}

void JConnectionManager::DeleteLater(JHttpRequest* request) {
  if (!request) return;
  sys::JMutexLock guard(lock_);
  Unregister(request);
  if (std::find(deletion_.begin(), deletion_.end(), request) == deletion_.end()) deletion_.push_back(request);
}

bool JConnectionManager::CollectGarbage() {
  sys::JMutexLock guard(lock_);
  for (auto it = deletion_.begin(); it != deletion_.end();) {
    JHttpRequest* r = *it;
    if (!r->IsIdle()) {
      ++it;
      continue;
    }
    LogTrace("Garbage collect: release resource 0x%llX..",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)));
    it = deletion_.erase(it);
    delete r;
  }
  return true;
}

bool JConnectionManager::IsRegistered(JHttpRequest* request) {
  sys::JMutexLock guard(lock_);
  for (auto& entry : requests_)
    if (entry.second == request) return true;
  return false;
}

bool JConnectionManager::TryHold(JHttpRequest* request) {
  if (!request) return false;
  sys::JMutexLock guard(lock_);
  bool known = std::find(deletion_.begin(), deletion_.end(), request) != deletion_.end();
  for (auto it = requests_.begin(); !known && it != requests_.end(); ++it) known = it->second == request;
  if (known) request->AcquireHold();
  return known;
}

void JConnectionManager::GetCookie(std::string& out) {
  InstanceUse use(this);
  if (use.instance())
    out = use.instance()->cookie();
  else
    out.clear();
}

size_t JConnectionManager::RegisteredCount() {
  sys::JMutexLock guard(lock_);
  return requests_.size();
}

size_t JConnectionManager::PendingDeletionCount() {
  sys::JMutexLock guard(lock_);
  return deletion_.size();
}

void JConnectionManager::StepDone() {
  // A step the leader ran itself took no slot of its own, and the leader
  // looks at everything again right after it (or, when the role has gone
  // meanwhile, wakes the new leader).
  if (t_inlineStep) return;
  inFlight_.fetch_sub(1);
  Wake();
}

double JConnectionManager::NextTickMs(double lastTickMs) {
  InstanceUse use(this);
  if (!use.instance()) return kNever;
  return std::max(use.instance()->NextHeartbeatMs(), lastTickMs + kMinTickMs);
}

void JConnectionManager::PostStep(JHttpRequest* r) {
  r->AcquireBusy();
  inFlight_.fetch_add(1);
  if (!pool_.Post(r)) {
    r->ReleaseBusy();
    inFlight_.fetch_sub(1);
  }
}

void JConnectionManager::Tick() {
  try {
    InstanceUse use(this);
    if (use.instance()) use.instance()->Heartbeat();
  } catch (const std::exception& e) {
    LogError("ConnectionManager tick failed: %s", e.what());
  } catch (...) {
    LogError("ConnectionManager tick failed: unknown exception");
  }
}

u32 JConnectionManager::AnswerTimeoutMs() {
  if (u32 ms = answerTimeoutMs_.load()) return ms;
  InstanceUse use(this);
  if (use.instance()) return use.instance()->answerTimeoutMs();
  return JHttpRequest::kAnswerTimeoutMs;
}

template <typename Work>
void JConnectionManager::Guarded(JHttpRequest* request, const char* where, Work&& work) {
  try {
    work();
  } catch (...) {
    request->FailAfterException(where);
  }
}

void JConnectionManager::Run(void*) {
  t_networkOf = this;
  while (running_.load()) {
    Lead(false);
    // A worker has the role: wait until it is handed back (or Stop).
    platform::MutexLock guard(roleLock_);
    networkWaits_ = true;
    while (!networkLeads_ && running_.load()) roleGiven_.Wait(roleLock_);
    networkWaits_ = false;
    networkLeads_ = false;
  }
}

void JConnectionManager::Lead(bool worker) {
  while (running_.load()) {
    if (worker) {
      // The network thread leads whenever it is free to.
      platform::MutexLock guard(roleLock_);
      if (networkWaits_ && !networkLeads_) {
        networkLeads_ = true;
        roleGiven_.NotifyOne();
        break;
      }
    }
    u64 ticket = 0;
    JHttpRequest* mine = Pass(*pass_, &ticket);
    if (!mine) continue;
    // The step runs in this thread's own slot (a worker's) or in none (the
    // network thread's): the one counted for it goes.
    inFlight_.fetch_sub(1);
    t_inlineStep = true;
    mine->Run();  // catches what its work throws
    t_inlineStep = false;
    if (!EndWatchedStep(ticket)) {
      // The watcher leads now: its poll is to take the request back.
      Wake();
      break;
    }
  }
  if (worker) inFlight_.fetch_sub(1);
}

bool JConnectionManager::WatchStep(u64* ticket) {
  // A worker only while one is free: the post never waits, and the watcher
  // does not queue behind steps.
  if (inFlight_.load() >= pool_.threadCount()) return false;
  *ticket = (++watchSeq_ << 2) | kStepping;
  watch_.store(*ticket);
  inFlight_.fetch_add(1);
  // Refused: a watcher is still queued, and watches this step once it
  // starts (it reads the ticket then).
  if (!pool_.Post(&watcher_)) inFlight_.fetch_sub(1);
  return true;
}

bool JConnectionManager::EndWatchedStep(u64 ticket) {
  u64 expected = ticket;
  const bool kept = watch_.compare_exchange_strong(expected, (ticket & ~u64{3}) | kEnded);
  {
    platform::MutexLock guard(watchLock_);
    stepEnded_.NotifyAll();
  }
  return kept;
}

void JConnectionManager::Watch() {
  u64 seen = watch_.load();
  if ((seen & 3) == kStepping) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTakeOverMs);
    platform::MutexLock guard(watchLock_);
    while (watch_.load() == seen && running_.load())
      if (!stepEnded_.WaitUntil(watchLock_, deadline)) break;
  }
  if ((seen & 3) == kStepping && watch_.compare_exchange_strong(seen, (seen & ~u64{3}) | kTaken)) {
    LogTrace("ConnectionManager: a step has run for %d ms, its worker leads on", kTakeOverMs);
    Lead(true);  // keeps the slot until it leads no more
    return;
  }
  inFlight_.fetch_sub(1);
}

JHttpRequest* JConnectionManager::Pass(PassState& p, u64* ticket) {
  const u32 workers = pool_.threadCount();
  JHttpRequest* mine = nullptr;
  try {
    p.fds.clear();
    p.owners.clear();
    p.reading.clear();
    p.stalled.clear();
    p.overdue.clear();
    p.fds.push_back(pollfd{waker_.fd(), POLLIN, 0});
    p.owners.push_back(nullptr);
    p.reading.push_back(0);
    const double now = sys::GetTickMs();
    // The earliest deadline of this pass; whatever changes one of them
    // earlier wakes the thread (see the header).
    const double tickDue = NextTickMs(p.lastTick);
    double due = tickDue;
    {
      sys::JMutexLock guard(lock_);
      const bool room = inFlight_.load() < workers;
      for (auto& [fd, r] : requests_) {
        // Silence is judged only while nothing waits for a worker: a
        // request whose bytes sit unread is not silent. Without room, the
        // end of a step wakes the thread.
        if (room) {
          const double answerDue = r->AnswerDueMs(now);
          if (answerDue <= now) {
            p.overdue.push_back(r);
            continue;
          }
          due = std::min(due, answerDue);
        }
        short events = 0;
        u8 read = 0;
        if (r->connected()) {
          // A request a worker holds is looked at again when its step ends.
          if (room && r->IsWorkerIdle()) {
            events = POLLIN;
            read = 1;
          }
          if (r->OutputPending()) {
            const double stallDue = r->OutputStallDueMs();
            if (stallDue <= now) {
              p.stalled.push_back(r);
              continue;
            }
            due = std::min(due, stallDue);
            events |= r->outputEvents();
          }
        } else {
          events = r->pollForRead() ? POLLIN : POLLOUT;
        }
        if (!events) continue;
        p.fds.push_back(pollfd{fd, events, 0});
        p.owners.push_back(r);
        p.reading.push_back(read);
      }
      // A hold ends without a word to this thread: look again soon, and at
      // once when one has ended since the last collection.
      for (JHttpRequest* r : deletion_) {
        if (r->IsIdle()) {
          due = now;
          break;
        }
        if (r->IsHeld()) due = std::min(due, now + kMinTickMs);
      }
    }
    // Reports run without the lock: a listener may call back into the
    // manager, or wait for a thread that does.
    for (JHttpRequest* r : p.stalled) {
      if (!IsRegistered(r)) continue;
      Guarded(r, "send", [r] { r->ReportStall(); });
    }
    for (JHttpRequest* r : p.overdue) {
      if (!IsRegistered(r)) continue;
      // Bytes that arrived at the last moment are read first.
      if (r->connected() && platform::WaitSocket(r->socket(), POLLIN, 0)) {
        if (inFlight_.load() < workers) PostStep(r);
        continue;
      }
      LogError("Channel 0x%llX: no answer for %u ms", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)),
               r->answerTimeoutMs());
      Guarded(r, "answer timeout", [this, r] {
        r->ReportSocketError(platform::kSockTimedOut);
        Unregister(r);
      });
    }
    int error = 0;
    int ready = platform::PollSockets(p.fds.data(), p.fds.size(), PollTimeoutMs(due, sys::GetTickMs()), &error);
    if (ready < 0) LogError("ConnectionManager poll failed: %d", error);
    if (p.fds[0].revents) waker_.Drain();
    if (ready > 0 && running_.load()) {
      p.readable.clear();
      p.writable.clear();
      p.connecting.clear();
      p.failed.clear();
      {
        sys::JMutexLock guard(lock_);
        for (size_t i = 1; i < p.fds.size(); ++i) {
          const short revents = p.fds[i].revents;
          if (!revents) continue;
          JHttpRequest* r = p.owners[i];
          // The descriptor may have been closed, and even reused, since the
          // poll began: act only when the same request still owns it.
          auto it = requests_.find(p.fds[i].fd);
          if (it == requests_.end() || it->second != r) continue;
          if (!r->connected()) {
            // A refused connect shows as ready; SO_ERROR tells which it was.
            i32 pending = platform::PendingError(p.fds[i].fd);
            if (pending != 0)
              p.failed.emplace_back(r, pending);
            else
              p.connecting.push_back(r);
            continue;
          }
          if (r->OutputPending()) p.writable.push_back(r);
          if (p.reading[i] && (revents & (POLLIN | POLLERR | POLLHUP))) p.readable.push_back(r);
        }
      }
      // Only this thread deletes requests, so each one taken above is
      // alive; one unregistered meanwhile is left alone.
      for (JHttpRequest* r : p.connecting) {
        if (!IsRegistered(r)) continue;
        Guarded(r, "connect", [this, r] {
          if (r->OnConnected() || !IsRegistered(r)) return;
          // A fatal failure (a TLS handshake): the socket's own error too.
          r->ReportSocketError(platform::PendingError(r->socket()));
          Unregister(r);
        });
      }
      for (JHttpRequest* r : p.writable) {
        if (!IsRegistered(r)) continue;
        Guarded(r, "send", [r] { r->WritePending(); });
      }
      for (JHttpRequest* r : p.readable) {
        // in-flight steps stay below the pool's slot count, so Post never
        // waits.
        if (inFlight_.load() >= workers) break;
        if (!IsRegistered(r) || !r->connected()) continue;
        if (mine) {
          PostStep(r);
          continue;
        }
        // Kept for this thread; counted now, so that nothing deletes it.
        mine = r;
        r->AcquireBusy();
        inFlight_.fetch_add(1);
      }
      for (const auto& entry : p.failed) {
        JHttpRequest* r = entry.first;  // (a structured binding no lambda of clang 14 may capture)
        const i32 code = entry.second;
        if (!IsRegistered(r)) continue;
        Guarded(r, "connect", [this, r, code] {
          r->ReportSocketError(code);
          Unregister(r);
        });
      }
    }
    CollectGarbage();
    const double tickNow = sys::GetTickMs();
    if (tickNow >= tickDue) {
      p.lastTick = tickNow;
      Tick();
    }
    if (mine && running_.load() && WatchStep(ticket)) return mine;
  } catch (const std::exception& e) {
    // Nothing may end the loop: the pass is given up.
    LogError("ConnectionManager pass failed: %s", e.what());
    sys::Sleep(kMinTickMs);
  } catch (...) {
    LogError("ConnectionManager pass failed: unknown exception");
    sys::Sleep(kMinTickMs);
  }
  // Nobody can watch the step: it goes to a worker (its slot is counted).
  if (mine && !pool_.Post(mine)) {
    mine->ReleaseBusy();
    inFlight_.fetch_sub(1);
  }
  return nullptr;
}

}  // namespace tessel
