#include "tessel_instance.h"

#include <algorithm>
#include <new>

#include "platform/socket.h"
#include "log.h"
#include "tessel_connection_manager.h"
#include "tessel_http_logon.h"

namespace tessel {

namespace {

// The instances whose Connect or Logon the calling thread is inside,
// innermost last; null outside every call. A plain pointer, not a vector:
// mingw-w64's emulated thread-local storage frees a thread's storage before
// it runs the destructors of the objects in it, so a thread_local with a
// destructor corrupts the heap when its thread ends.
thread_local std::vector<const JInstance*>* t_logonCalls = nullptr;

// How long one wait of a logon step lasts before it looks at the abort flag.
constexpr i32 kAbortSliceMs = 20;

}  // namespace

class JInstance::LogonCall {
 public:
  explicit LogonCall(JInstance* instance) : instance_(instance) {
    if (!t_logonCalls) t_logonCalls = new std::vector<const JInstance*>;
    t_logonCalls->push_back(instance);
    platform::MutexLock guard(instance->m_callLock);
    ++instance->m_logonCalls;
  }
  ~LogonCall() {
    bool outermost = std::count(t_logonCalls->begin(), t_logonCalls->end(), instance_) == 1;
    bool teardown = false;
    if (outermost) {
      platform::MutexLock guard(instance_->m_callLock);
      teardown = instance_->m_teardownPending;
      instance_->m_teardownPending = false;
    }
    // A Disconnect called by a listener inside this call stops the session
    // now, when nothing up the stack uses the connection manager any more.
    if (teardown) instance_->Teardown();
    t_logonCalls->pop_back();
    if (t_logonCalls->empty()) {
      delete t_logonCalls;
      t_logonCalls = nullptr;
    }
    platform::MutexLock guard(instance_->m_callLock);
    --instance_->m_logonCalls;
    instance_->m_callsLeft.NotifyAll();
  }
  LogonCall(const LogonCall&) = delete;
  LogonCall& operator=(const LogonCall&) = delete;

 private:
  JInstance* instance_;
};

JInstance::JInstance(const TesselConfig& config) : m_config(config), m_marketFeeds(NewMarketFeeds(m_pingedStreams)) {}

JInstance::~JInstance() {
  // A host that destroys a connected instance gets it disconnected first:
  // no library thread may outlive the instance it calls back.
  Disconnect();
  DeleteMarketFeeds(m_marketFeeds);
  DeletePortfolioStreams(m_portfolioStreams);
  DeletePricesCache(m_pricesCache);
}

bool JInstance::InOwnLogonCall() const {
  return t_logonCalls && std::find(t_logonCalls->begin(), t_logonCalls->end(), this) != t_logonCalls->end();
}

u32 JInstance::BeginLogon() {
  platform::MutexLock calls(m_callLock);
  if (m_disconnects == 0 && !m_teardownPending) m_abortLogon.store(false);
  platform::MutexLock session(m_sessionLock);
  m_logonClaimed = false;
  return ++m_logonId;
}

u32 JInstance::logonId() {
  platform::MutexLock guard(m_sessionLock);
  return m_logonId;
}

bool JInstance::ClaimLogonOutcome(u32 logonId, bool accepted) {
  platform::MutexLock guard(m_sessionLock);
  if (logonId != m_logonId || m_logonClaimed) return false;
  if (accepted && m_abortLogon.load()) return false;
  m_logonClaimed = true;
  return true;
}

void JInstance::ReportAborted(u32 id, TesselLogonListener* listener) {
  if (!ClaimLogonOutcome(id, false)) return;
  sockaddr_in server;
  {
    platform::MutexLock guard(m_sessionLock);
    server = m_server;
  }
  if (listener) {
    const i32 code = platform::kSockConnAborted;
    listener->OnError(platform::SocketErrorText(code) + " (" + platform::DottedAddress(server) + ":" +
                          std::to_string(platform::HostPort(server)) + ")",
                      code);
  }
  OnLogon(id, 0, std::string(), {});
}

bool JInstance::Connect(const std::string& host, u16 port, const std::string& login, const std::string& password,
                        u32 timeoutMs, bool secure, TesselLogonListener* listener) {
  LogonCall call(this);
  if (authorized()) return true;
  // A post left over from an earlier logon must not end this wait.
  while (m_logonDone.Wait(0, nullptr)) {
  }
  u32 id = BeginLogon();
  StartLogon(id, host, port, login, password, secure, listener);
  // The wait goes in slices, so that a Disconnect from another thread ends
  // it at once.
  const double deadline = sys::GetTickMs() + timeoutMs;
  bool answered = false;
  bool aborted = false;
  for (;;) {
    double left = deadline - sys::GetTickMs();
    if (left <= 0) break;
    if (m_logonDone.Wait(static_cast<i32>(std::min<double>(left, kAbortSliceMs)) + 1, nullptr)) {
      answered = true;
      break;
    }
    if (m_abortLogon.load()) {
      aborted = true;
      break;
    }
  }
  if (aborted) {
    ReportAborted(id, listener);
  } else if (!answered && ClaimLogonOutcome(id, false)) {
    if (listener) listener->OnError("Connection timeout..", TesselError_ConnectionTimeout);
  }
  if (authorized()) return true;
  bool stopByOthers;
  {
    platform::MutexLock guard(m_callLock);
    // A Disconnect under way stops the session itself once this call left.
    stopByOthers = m_disconnects > 0 || m_teardownPending;
  }
  if (!stopByOthers) Teardown();
  return false;
}

bool JInstance::Logon(const std::string& host, u16 port, const std::string& login, const std::string& password,
                      bool secure, TesselLogonListener* listener) {
  LogonCall call(this);
  u32 id = BeginLogon();
  return StartLogon(id, host, port, login, password, secure, listener);
}

bool JInstance::IsConnected() { return authorized(); }

bool JInstance::GetStatistics(NetStatistics* statistics) {
  if (!statistics) return false;
  *statistics = NetStatistics::Snapshot();
  return true;
}

sockaddr_in JInstance::DataServer() {
  platform::MutexLock guard(m_sessionLock);
  return m_ddpServers.empty() ? m_server : m_ddpServers.front();
}

sockaddr_in JInstance::OrderServer(bool* useTls) {
  platform::MutexLock guard(m_sessionLock);
  if (m_useSslOrders.load()) {
    if (!m_omsSslServers.empty()) {
      if (useTls) *useTls = true;
      return m_omsSslServers.front();
    }
    m_useSslOrders.store(0);
  }
  if (useTls) *useTls = false;
  return m_omsServers.empty() ? m_server : m_omsServers.front();
}

bool JInstance::StartConnectionManager() {
  if (m_connectionManager) return true;
  auto* manager = new (std::nothrow) JConnectionManager(this, &m_config);
  if (!manager) return false;
  if (!manager->Start()) {
    LogError("Connection manager failed to start");
    JConnectionManager::Destroy(manager);
    return false;
  }
  platform::MutexLock guard(m_teardownLock);
  m_connectionManager = manager;
  return true;
}

std::string JInstance::cookie() {
  platform::MutexLock guard(m_sessionLock);
  return m_cookie;
}

bool JInstance::HeartbeatDue() {
  double now = sys::GetTickMs();
  double mark = m_heartbeatMark.load();
  if (!(now - mark > m_heartbeatPeriodMs.load())) return false;
  if (!m_heartbeatMark.compare_exchange_strong(mark, now)) return false;
  // The statistics measure the last trade's distance from the latest
  // heartbeat of any instance.
  NetStatistics::PeriodElapsed(0.0);
  return true;
}

void JInstance::SetHeartbeatPeriodMs(double ms) {
  m_heartbeatPeriodMs.store(ms);
  // The manager sleeps until the end of the old period.
  platform::MutexLock guard(m_teardownLock);
  if (JConnectionManager* manager = m_connectionManager.load()) manager->Reschedule();
}

void JInstance::Heartbeat() {
  if (!HeartbeatDue()) return;
  m_pingedStreams.PingAll();
}

}  // namespace tessel

namespace tessel {

bool JInstance::Disconnect() {
  // No logon may be accepted from here on: a logon answer parsed while the
  // manager stops is dropped.
  if (InOwnLogonCall()) {
    // Called by a listener inside this instance's own Connect or Logon:
    // the manager is in use further up this very stack, so the stop waits
    // until that call returns.
    platform::MutexLock guard(m_callLock);
    m_abortLogon.store(true);
    m_teardownPending = true;
    return true;
  }
  {
    // A Connect or Logon on another thread is cut short and waited for:
    // each of its blocking steps watches the abort flag.
    platform::MutexLock guard(m_callLock);
    ++m_disconnects;
    m_abortLogon.store(true);
    while (m_logonCalls != 0) m_callsLeft.Wait(m_callLock);
  }
  Teardown();
  // Bars requests still waiting on the stopped session hear of it.
  AbandonPrices();
  platform::MutexLock guard(m_callLock);
  --m_disconnects;
  return true;
}

void JInstance::Teardown() {
  // Stopping the manager closes every request it holds. From one of its own
  // threads (a listener that disconnects) the final join and delete happen
  // on a reaper once that thread has left the manager.
  JConnectionManager* manager;
  {
    platform::MutexLock guard(m_teardownLock);
    ForgetFeeds();
    ForgetPortfolioStreams();
    manager = m_connectionManager;
    m_connectionManager = nullptr;
  }
  ForgetOrderStream();
  JConnectionManager::Destroy(manager);
  // Only after the join: a logon answer parsed meanwhile cannot set the
  // session flag again.
  platform::MutexLock guard(m_sessionLock);
  m_authorized.store(0);
  m_omsServers.clear();
  m_omsSslServers.clear();
  m_ddpServers.clear();
}

}  // namespace tessel
