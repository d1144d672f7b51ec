// A KvServer made by the test's own copy of the server code rather than
// through the module, so a test can reach what clients cannot: the Fire_
// operations, the settings, ReportError, and subclasses that record calls.
#pragma once

#include <gtest/gtest.h>

#include "kv_server.h"

namespace server_test {

// Opens a few internals to the tests.
class TestServer : public KvServer {
 public:
  TestServer() = default;
  void AddPortfolio(const std::string& name3, const std::string& master) {
    tessel::JPortfolioEntry entry{};
    snprintf(entry.name3, sizeof(entry.name3), "%s", name3.c_str());
    snprintf(entry.master, sizeof(entry.master), "%s", master.c_str());
    m_logonData.AddPortfolioForTest(name3, entry);
  }
  int32_t ConnectedFlag() const { return m_connected.load(); }
};

template <class T = TestServer>
class Local {
 public:
  Local() { created_ = KvServer::CreateInstance<T>(nullptr, IID_IKvServer, reinterpret_cast<void**>(&server_)); }
  ~Local() {
    if (server_) server_->Release();
  }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  HRESULT created() const { return created_; }
  T* operator->() const { return static_cast<T*>(server_); }
  T* get() const { return static_cast<T*>(server_); }
  IKvServer* server() const { return server_; }

 private:
  HRESULT created_ = E_FAIL;
  IKvServer* server_ = nullptr;
};

}  // namespace server_test
