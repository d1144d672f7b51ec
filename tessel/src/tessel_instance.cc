#include "tessel_instance.h"

#include <new>

#include "tessel/log.h"
#include "tessel_connection_manager.h"

namespace tessel {

JInstance::JInstance(const TesselConfig& config) : m_config(config) {}

JInstance::~JInstance() {
  // A host that destroys a connected instance gets it disconnected first:
  // no library thread may outlive the instance it calls back.
  Disconnect();
}

bool JInstance::Connect(const std::string& host, u16 port, const std::string& login, const std::string& password,
                        u32 timeoutMs, bool secure, TesselLogonListener* listener) {
  if (authorized()) return true;
  // A post left over from an earlier logon must not end this wait.
  while (m_logonDone.Wait(0, nullptr)) {
  }
  Logon(host, port, login, password, secure, listener);
  if (!m_logonDone.Wait(static_cast<i32>(timeoutMs), nullptr)) {
    if (listener) listener->OnError("Connection timeout..", TesselError_ConnectionTimeout);
  }
  if (authorized()) return true;
  Disconnect();
  return false;
}

bool JInstance::IsConnected() { return authorized(); }

bool JInstance::GetStatistics(NetStatistics* statistics) {
  if (!statistics) return false;
  *statistics = NetStatistics::Snapshot();
  return true;
}

sockaddr_in JInstance::DataServer() {
  std::lock_guard<std::mutex> guard(m_sessionLock);
  return m_ddpServers.empty() ? m_server : m_ddpServers.front();
}

sockaddr_in JInstance::OrderServer(bool* useTls) {
  std::lock_guard<std::mutex> guard(m_sessionLock);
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
  m_connectionManager = manager;
  return true;
}

std::string JInstance::cookie() {
  std::lock_guard<std::mutex> guard(m_sessionLock);
  return m_cookie;
}

}  // namespace tessel

namespace tessel {

bool JInstance::Disconnect() {
  m_authorized.store(0);
  ForgetFeeds();
  // Stopping the manager closes every request it holds. From one of its own
  // threads (a listener that disconnects) the final join and delete happen
  // on a reaper once that thread has left the manager.
  if (m_connectionManager) {
    JConnectionManager* manager = m_connectionManager;
    m_connectionManager = nullptr;
    JConnectionManager::Destroy(manager);
  }
  std::lock_guard<std::mutex> guard(m_sessionLock);
  m_omsServers.clear();
  m_omsSslServers.clear();
  m_ddpServers.clear();
  return true;
}

}  // namespace tessel
