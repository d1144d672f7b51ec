// The network thread of one session instance.
//
// The manager keeps every registered request in a map by socket and waits
// on all of them with one poll() (no limit on their number or descriptor
// values). On its own thread it completes asynchronous connects (a
// connecting socket that turns ready is checked with SO_ERROR first),
// hands each readable request to the worker pool, writes what requests
// have queued whenever their socket takes it, reports sockets in error,
// fails a request whose queued bytes do not move for the send limit
// (-1006) or whose answer does not move for the answer limit (10060),
// deletes closed requests once they are idle, and calls the instance's
// periodic tick when the instance asks for it. It never blocks on a
// socket, calls every listener with its lock released, and an exception in
// one request's work fails that request only.
//
// Waiting. The leader (see below) sleeps in its poll until a socket is ready
// or the earliest deadline comes: the instance's next tick (never more
// often than every kMinTickMs), a request's answer limit, a stalled send,
// or, while a request waiting for deletion is still held, the next look at
// it (every kMinTickMs). Everything else that changes what it waits for
// wakes it: Register, Unregister (and DeleteLater), the end of a worker's
// step, queued output, Reschedule and Stop. So a connection whose peers
// are silent costs nothing between its deadlines.
//
// A request that a worker holds is not posted again and stays out of the
// poll until its step ends; at most as many steps are in flight as the pool
// has workers, so the network thread never waits for the pool.
//
// The network role. One thread at a time leads: it waits in the poll, runs
// the pass (connects, writes, reports, garbage, the tick) and hands out the
// readable requests. The leader keeps the first readable request of a pass
// for itself and runs its step once the pass is over, so a packet reaches
// its listener after one wake-up instead of two and the leader polls its
// socket again right after. An idle worker watches that step meanwhile:
// when it lasts kTakeOverMs (a listener that blocks), the worker leads on
// and the old leader, once its step returns, waits for the role (the
// network thread) or goes back to the pool (a worker); a worker that leads
// hands the role back to the network thread at its next pass once that
// waits for it.
// Without an idle worker to watch, the step goes to a worker as the others
// do. Listeners and the tick may so run on the network thread or on a
// worker.
//
// Requests enter through Execute (a factory) or StartRequest, leave through
// Unregister, and are deleted by the leader (CollectGarbage) or by Stop,
// never elsewhere. A caller that keeps a pointer to an auto-release
// request (a feed, say) and wants to use it from another thread takes a
// hold first:
//
//   if (manager->TryHold(feed)) {   // still alive: cannot be deleted now
//     feed->SendOrQueue(text.data(), text.size());
//     feed->ReleaseHold();          // the pointer may die from here on
//   }
//
// The owner of a request that is not auto-release (a streaming request)
// gives it back with DeleteLater instead of deleting it itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "sys.h"
#include "tessel/tessel.h"
#include "tessel_connection_host.h"
#include "tessel_http_request.h"
#include "tessel_thread_pool.h"

namespace tessel {

class JHttpRequestFactory;

class JConnectionManager : public sys::JRunnable {
 public:
  // The least time between two ticks of the instance, and between two
  // looks at a held request waiting for deletion.
  static constexpr int kMinTickMs = 5;
  // How long the leader's own step may last before a worker leads on.
  static constexpr int kTakeOverMs = 2;

  // instance (the owning session) may be null (no cookie, no tick).
  JConnectionManager(JConnectionHost* instance, const TesselConfig* config);
  // Stops first when still running; deletes what is left on the deletion
  // list. Not from one of the manager's own threads: use Destroy.
  ~JConnectionManager() override;

  // Starts the workers and the network thread; false when the thread did
  // not start.
  bool Start();
  // Ends the network thread and the workers, unregisters every request (in
  // socket order) and deletes every request waiting for deletion. Called
  // from the network thread or a worker (a listener that disconnects), it
  // returns at once and a reaper thread finishes the job once that thread
  // has left the manager.
  bool Stop();
  // Stop, then delete; from one of the manager's own threads the reaper
  // deletes the manager when it is done.
  static void Destroy(JConnectionManager* manager);

  // factory->Create(this), the result stored in *out (also when null), then
  // StartRequest. An auto-release request must not be touched through *out
  // after this returns.
  bool Execute(JHttpRequestFactory* factory, JHttpRequest** out, bool async);
  // BuildRequest, Connect unless connected, then SendOrQueue; on failure
  // the request is unregistered. False for null.
  bool StartRequest(JHttpRequest* request, bool async);

  // Enters the request under its socket (replacing whatever was there).
  void Register(JHttpRequest* request);
  // Removes the request from the map, closes it, and queues it for
  // deletion when it is auto-release. Returns true.
  bool Unregister(JHttpRequest* request);
  // Deletes every idle request on the deletion list. Returns true.
  bool CollectGarbage();
  bool IsRegistered(JHttpRequest* request);
  // Holds the request (AcquireHold) when it is registered or still waiting
  // for deletion, so that it cannot be deleted until ReleaseHold.
  bool TryHold(JHttpRequest* request);
  // Unregisters the request if needed and deletes it once idle, whatever
  // its IsAutoRelease says.
  void DeleteLater(JHttpRequest* request);
  // The instance's session cookie ("" without an instance).
  void GetCookie(std::string& out);

  // How long a request may wait for its answer with nothing moving: set
  // here (0: not set), else the instance's setting, else the default (30 s).
  // Applies to requests started afterwards.
  void SetAnswerTimeoutMs(u32 ms) { answerTimeoutMs_.store(ms); }
  u32 AnswerTimeoutMs();
  // A request has queued bytes the socket did not take at once.
  void WakeForOutput() { Wake(); }
  // A deadline of the instance (its next tick) moved earlier: the network
  // thread works out its wait again.
  void Reschedule() { Wake(); }

  // The network thread: leads, and waits for the role while a worker has
  // it. Listeners a pass reaches (failed connects, TLS handshakes, send
  // failures, timeouts) are called without the lock.
  void Run(void* arg) override;
  // A pool step of a request has ended (called by JHttpRequest::Run).
  void StepDone();

  bool running() const { return running_.load() != 0; }
  JThreadPool& pool() { return pool_; }
  const TesselConfig& config() const { return config_; }
  size_t RegisteredCount();
  size_t PendingDeletionCount();
  // True on the network thread or one of the pool's workers.
  bool OnOwnThread() const;
  // Managers alive in the process (for tests of the deferred delete).
  static int LiveCount();

 private:
  // Marks a use of the instance pointer, so that Stop can wait until no
  // other thread still uses the instance it forgets.
  class InstanceUse;

  void Finish();
  void Tick();
  // When the instance's next tick is due: +inf without an instance, and
  // never before kMinTickMs after the last one.
  double NextTickMs(double lastTickMs);
  // A readable request to a worker (its step counted as in flight).
  void PostStep(JHttpRequest* request);

  // What a worker runs to watch the leader's own step.
  class Watcher : public JWorkerTask {
   public:
    explicit Watcher(JConnectionManager* m) : m_(m) {}
    void Run() override { m_->Watch(); }

   private:
    JConnectionManager* m_;
  };
  // The lists one pass fills; only the leader touches them.
  struct PassState;
  // Leads until the role goes to someone else or the manager stops.
  // worker: the caller is a worker, counted as in flight while it leads.
  void Lead(bool worker);
  // One pass; returns the request whose step the leader is to run (its
  // busy count raised, a watcher set on it with *ticket), or null.
  JHttpRequest* Pass(PassState& p, u64* ticket);
  // Sets an idle worker to watch the leader's step; false when none is.
  bool WatchStep(u64* ticket);
  // The leader's step has returned: true when the leader still leads.
  bool EndWatchedStep(u64 ticket);
  // A watcher's work: leads on when the step it finds lasts too long.
  void Watch();
  // Runs work for the request; an exception fails the request.
  template <typename Work>
  void Guarded(JHttpRequest* request, const char* where, Work&& work);
  void DetachInstance();
  // Also from the network thread itself: what it changes before its poll
  // (a report that unregisters) must end that poll.
  void Wake() { waker_.Signal(); }

  sys::JMutex lock_;
  std::atomic<u32> running_{1};
  std::map<i32, JHttpRequest*> requests_ GUARDED_BY(lock_);
  std::vector<JHttpRequest*> deletion_ GUARDED_BY(lock_);
  sys::JThread thread_;
  std::atomic<JConnectionHost*> instance_;
  JThreadPool pool_;
  TesselConfig config_;

  platform::Waker waker_;
  // Workers taken: steps posted or running on one, a worker that leads,
  // and a watcher.
  std::atomic<u32> inFlight_{0};
  std::unique_ptr<PassState> pass_;
  Watcher watcher_{this};
  // The leader's own step: its number and state (see the .cc).
  std::atomic<u64> watch_{0};
  u64 watchSeq_ = 0;  // the leader's only
  platform::Mutex watchLock_;
  platform::CondVar stepEnded_;
  platform::Mutex roleLock_;
  platform::CondVar roleGiven_;
  // The network thread waits for the role; the role has been given to it.
  bool networkWaits_ GUARDED_BY(roleLock_) = false;
  bool networkLeads_ GUARDED_BY(roleLock_) = false;
  std::atomic<u32> instanceUsers_{0};
  std::atomic<u32> answerTimeoutMs_{0};
  // Stop's state: started once; finished when everything is joined and
  // deleted. A reaper deletes the manager when deleteWhenFinished_ is set.
  platform::Mutex stopLock_;
  platform::CondVar stopDone_;
  bool stopStarted_ GUARDED_BY(stopLock_) = false;
  bool finished_ GUARDED_BY(stopLock_) = false;
  bool deleteWhenFinished_ GUARDED_BY(stopLock_) = false;
  bool started_ = false;
};

}  // namespace tessel
