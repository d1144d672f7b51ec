// A library session logged on to a loopback trading server, the starting
// point of a request family's end-to-end tests: the library started with a
// recording logger, one instance, the account "u"/"p" whose server list
// points the data server ("DDP") back at the market's plain port, and a
// logon over TLS that has succeeded before the test body runs.
//
//   class QuotesEndToEnd : public testing_support::LoggedOnSession {
//    protected:
//     testing_support::QuotesRecorder quotes;
//   };
//   TEST_F(QuotesEndToEnd, ...) {
//     ASSERT_TRUE(session->ListenQuotes("EQ", "A", &quotes));
//     auto feed = market.feeds().WaitForFeed(kQuotesFeedPath);
//     ...
//   }
//
// Only the public interface is used; a test that needs the library's
// internals reaches them through its own fixture. Listeners the test hands
// the session must outlive it: make them members of the derived fixture
// (destroyed after TearDown, which destroys the session first), not locals
// of the test body.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessel/tessel.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

namespace testing_support {

class LoggedOnSession : public ::testing::Test {
 protected:
  static constexpr const char* kLogin = "u";
  static constexpr const char* kPassword = "p";

  void SetUp() override {
    ASSERT_TRUE(tessel::Startup(&log, 2, "Test/1"));
    started_ = true;
    tessel::TesselConfig config{};
    config.maxWorkerThreads = 3;
    session = tessel::CreateInstance(&config);
    ASSERT_NE(session, nullptr);
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market.PlainUrl()}};
    market.AddAccount({kLogin, kPassword, script});
    ASSERT_TRUE(session->Connect("127.0.0.1", market.tls_port(), kLogin, kPassword, 10000, true, &logon));
    // Connect wakes before the listener hears: the body starts once it has.
    ASSERT_TRUE(Eventually([&] { return logon.dataCalls() + logon.errors().size() > 0; }));
  }

  void TearDown() override {
    if (session) tessel::DestroyInstance(session);
    session = nullptr;
    if (started_) tessel::Shutdown();
  }

  RecordingLogger log;
  TradingServer market;
  LogonRecorder logon;
  tessel::TesselInstance* session = nullptr;

 private:
  bool started_ = false;
};

}  // namespace testing_support
