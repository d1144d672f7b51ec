// A library instance against the loopback trading server, for the tests of
// one-shot data requests: the library started, an instance made, and an
// account whose logon names the trading server's plain port as the "DDP"
// data server. The body logs on with LogOn() when it wants a session (so it
// can first check what happens before logon).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tessel/tessel.h"
#include "tessel_instance.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"

namespace tessel_test {

class DataServerInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tessel::Startup(&log, 2, "Test/1"));
    tessel::TesselConfig cfg;
    cfg.maxWorkerThreads = 3;
    instance.reset(static_cast<tessel::JInstance*>(tessel::CreateInstance(&cfg)));
    testing_support::LogonScript script = testing_support::LogonScript::Accepted("c");
    script.servers = {{"DDP", market.PlainUrl()}};
    market.AddAccount({"u", "p", script});
  }
  void TearDown() override {
    instance.reset();
    tessel::Shutdown();
  }
  void LogOn() {
    ASSERT_TRUE(instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon));
  }

  testing_support::RecordingLogger log;
  testing_support::TradingServer market;
  std::unique_ptr<tessel::JInstance> instance;
  testing_support::LogonRecorder logon;
};

}  // namespace tessel_test
