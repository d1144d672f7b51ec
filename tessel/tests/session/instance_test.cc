/*
 * Drives a tessel instance and the library's start-up functions with no server at all. A Session
 * pairs CreateInstance with DestroyInstance. Each Case holds a call that builds its own recorder
 * through Make, plus the echo, tag and portfolio the refusal must carry back, so one loop can
 * check every request before logon. Other tests check that calls on a fresh instance do no harm,
 * that Startup and Shutdown run once per process, how the user-agent text is built and cut, that
 * the worker count is clamped, and how SIGPIPE is handled.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "tessel/errors.h"
#include "log.h"
#include "tessel/tessel.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"

using namespace tessel;
using namespace testing_support;

namespace {

// Owns one instance built from a default config and destroys it on exit, so each test gets a fresh
// instance that has never logged on.
struct Session {
  Session() {
    TesselConfig cfg;
    instance = CreateInstance(&cfg);
  }
  ~Session() { DestroyInstance(instance); }
  TesselInstance* instance;
};

// One operation to try before logon. echo, tag and portfolio are what its single error must carry
// back; they default to 0, 0 and empty when the call passes none.
struct Case {
  // Calls the operation with a fresh recorder; returns the operation's
  // result and what the recorder got.
  using Call = std::function<bool(TesselInstance*, ErrorRecorder**)>;
  Case(const char* name, Call call, u64 echo = 0, u64 tag = 0, std::string portfolio = "")
      : name(name), call(std::move(call)), echo(echo), tag(tag), portfolio(std::move(portfolio)) {}
  const char* name;
  Call call;
  u64 echo;
  u64 tag;
  std::string portfolio;
};

// Builds a recorder of type R and hands it out twice: as R* for the call, and as ErrorRecorder*
// through out. The thread_local slot keeps it alive after the lambda returns. The next Make of the
// same R replaces and destroys it, so the loop must read each recorder before it reaches the next
// case of that type.
template <typename R>
R* Make(ErrorRecorder** out) {
  static thread_local std::unique_ptr<R> keep;
  keep = std::make_unique<R>();
  *out = keep.get();
  return keep.get();
}

}  // namespace

// Every operation with an authorisation test refuses before logon, through
// its listener's own error shape, and touches nothing else.
TEST(Instance, EveryOperationRefusesBeforeLogon) {
  Session s;
  const std::string p = "P1", e = "EQ", sec = "SBER";
  std::vector<Case> cases = {
      {"GetGuide", [](TesselInstance* i, ErrorRecorder** r) { return i->GetGuide(Make<SecuritiesRecorder>(r)); }},
      {"ListenAllTrades",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->ListenAllTrades(e, sec, Make<TradesRecorder>(r)); }},
      {"ListenQuotes",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->ListenQuotes(e, sec, Make<QuotesRecorder>(r)); }},
      {"ListenOrders",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->ListenOrders(e, sec, Make<OrderBookRecorder>(r)); }},
      {"ListenMessages",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->ListenMessages("news", Make<MessagesRecorder>(r)); }},
      {"ListenPortfolio",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->ListenPortfolio(p, Make<PortfolioRecorder>(r), 1); },
       0, 0, "P1"},
      {"PlaceOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         // The 42 and 99 passed here come back as the expected echo and tag listed just below.
         return i->PlaceOrder(p, e, sec, 0, 0, 0, 0, 1.5, 0, 10, "", "", 0, 0, 0, 42, 99, true,
                              Make<OrderResultRecorder>(r));
       },
       42, 99},
      {"PlaceTakestopOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->PlaceTakestopOrder(p, e, sec, 0, 0, 1, 2, 3, 4, 0, 43, 98, true, Make<OrderResultRecorder>(r));
       },
       43, 98},
      {"PlaceIcebergOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->PlaceIcebergOrder(p, e, sec, 0, 0, 1, 2, 3, 0, 44, 97, true, Make<OrderResultRecorder>(r));
       },
       44, 97},
      {"PlaceExpiryOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->PlaceExpiryOrder(p, e, sec, 1, 0, 45, 96, true, Make<OrderResultRecorder>(r));
       },
       45, 96},
      {"MoveOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         // Only 95 is expected back, as the tag, so the expected echo stays 0.
         return i->MoveOrder(p, 7, 1.0, 0, 0, 95, true, Make<OrderResultRecorder>(r));
       },
       0, 95},
      {"CancelOrder",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->CancelOrder(p, e, sec, 0, 7, 94, true, Make<OrderResultRecorder>(r));
       },
       0, 94},
      {"GetRealPos",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->GetRealPos(p, 11, Make<RealPosRecorder>(r)); }, 11},
      {"AddAlert",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->AddAlert(p, Make<AlertActionRecorder>(r), 12, e, sec, 0, 0, 0, 1.0, 1, 0, "", "", "", "");
       },
       12},
      {"GetAlerts", [](TesselInstance* i, ErrorRecorder** r) { return i->GetAlerts(0, Make<AlertsRecorder>(r), 13); },
       13},
      {"RemoveAlert",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->RemoveAlert(5, p, Make<AlertActionRecorder>(r), 14); },
       14},
      {"GetCancelOrderDescr",
       [](TesselInstance* i, ErrorRecorder** r) { return i->GetCancelOrderDescr(5, Make<CancelDescrRecorder>(r), 15); },
       15},
      {"GetMessages",
       [](TesselInstance* i, ErrorRecorder** r) {
         return i->GetMessages("news", 1, 2, Make<HistoryMessagesRecorder>(r), 16);
       },
       16},
      {"GetMessagesByTime",
       [](TesselInstance* i, ErrorRecorder** r) {
         return i->GetMessagesByTime("news", 0, 0, Make<HistoryMessagesRecorder>(r), 17);
       },
       17},
      {"GetMyOrders",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->GetMyOrders(p, Make<MyOrdersRecorder>(r), 18); }, 18},
      {"GetMyTrades",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->GetMyTrades(p, Make<MyTradesRecorder>(r), 19); }, 19},
      {"GetMyClosePos",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->GetMyClosePos(p, Make<MyClosePosRecorder>(r), 20); },
       20},
      {"GetTicks",
       [&](TesselInstance* i, ErrorRecorder** r) { return i->GetTicks(sec, e, 0, 10, Make<TicksRecorder>(r), 21); },
       21},
      {"GetPortfolioMass",
       [&](TesselInstance* i, ErrorRecorder** r) {
         return i->GetPortfolioMass({p}, 1, Make<PortfolioMassRecorder>(r), 22);
       },
       22},
  };
  // Each case must return false and produce exactly one error. That error carries the
  // not-authorized text and code plus the echo, tag and portfolio the call was given, and the case
  // makes no data callback.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorRecorder* rec = nullptr;
    EXPECT_FALSE(c.call(s.instance, &rec));
    // Read right after the call, while Make's slot still holds this recorder.
    auto errors = rec->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "Not authorized..");
    EXPECT_EQ(errors[0].code, TesselError_NotAuthorized);
    EXPECT_EQ(errors[0].echo, c.echo);
    EXPECT_EQ(errors[0].tag, c.tag);
    EXPECT_EQ(errors[0].portfolio, c.portfolio);
    EXPECT_EQ(rec->dataCalls(), 0);
  }
}

// The order-streaming listener is a setting, not a request: it may be set
// before logon (the server sets it at connect) and nothing is reported.
TEST(Instance, OrderStreamingListenerIsSetBeforeLogon) {
  Session s;
  OrderResultRecorder streaming;
  // Setting a listener succeeds before logon. Clearing it with null returns false, and neither
  // call reports anything to the listener.
  EXPECT_TRUE(s.instance->SetOrderStreamingListener(&streaming));
  EXPECT_FALSE(s.instance->SetOrderStreamingListener(nullptr));
  EXPECT_TRUE(streaming.errors().empty());
  EXPECT_EQ(streaming.dataCalls(), 0);
}

// Each call gets a null listener before logon and must simply return false.
TEST(Instance, NullListenersAreTolerated) {
  Session s;
  EXPECT_FALSE(s.instance->GetGuide(nullptr));
  EXPECT_FALSE(s.instance->ListenQuotes("EQ", "SBER", nullptr));
  EXPECT_FALSE(s.instance->PlaceOrder("P", "EQ", "S", 0, 0, 0, 0, 1, 0, 1, "", "", 0, 0, 0, 1, 1, true, nullptr));
  EXPECT_FALSE(s.instance->GetTicks("S", "EQ", 0, 1, nullptr, 1));
  EXPECT_FALSE(s.instance->GetPortfolioMass({}, 0, nullptr, 0));
  EXPECT_FALSE(s.instance->GetStatistics(nullptr));
}

// Disconnect returns true on an instance that never connected, and again on a second call;
// statistics can still be read afterwards.
TEST(Instance, DisconnectOnFreshInstanceAndTwice) {
  Session s;
  EXPECT_TRUE(s.instance->Disconnect());
  EXPECT_TRUE(s.instance->Disconnect());
  EXPECT_FALSE(s.instance->IsConnected());
  NetStatistics stats;
  EXPECT_TRUE(s.instance->GetStatistics(&stats));
}

// An instance can be destroyed without a Disconnect first, and DestroyInstance accepts null and
// returns true.
TEST(Instance, DestroyWithoutDisconnect) {
  TesselConfig cfg;
  TesselInstance* i = CreateInstance(&cfg);
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(DestroyInstance(i));
  EXPECT_TRUE(DestroyInstance(nullptr));
}

// Startup succeeds only once: a second call while started returns false and keeps the first
// prefix. After Shutdown, a new Startup takes a new prefix. Worked length: a 23-character host
// text plus the 26-character suffix gives 49.
TEST(Library, StartupOncePerProcessAndAgainAfterShutdown) {
  RecordingLogger sink;
  ASSERT_TRUE(Startup(&sink, 2, "Host/1"));
  EXPECT_FALSE(Startup(&sink, 2, "Host/2"));
  EXPECT_EQ(UserAgent(), "Host/1/tessel/2.1.0/1900/windows");
  EXPECT_TRUE(Shutdown());
  ASSERT_TRUE(Startup(&sink, 2, "QuarNET4/4,0,14415,0/QV"));
  EXPECT_EQ(UserAgent(), "QuarNET4/4,0,14415,0/QV/tessel/2.1.0/1900/windows");
  EXPECT_EQ(UserAgent().size(), 49u);
  EXPECT_TRUE(Shutdown());
}

// A 300-character host text is cut so the whole user agent is 255 characters. The 26-character
// suffix is kept whole and starts at 255 - 26 = 229.
TEST(Library, UserAgentNeverExceeds255) {
  RecordingLogger sink;
  ASSERT_TRUE(Startup(&sink, 2, std::string(300, 'a')));
  EXPECT_EQ(UserAgent().size(), 255u);
  EXPECT_EQ(UserAgent().substr(229), "/tessel/2.1.0/1900/windows");
  Shutdown();
}

// Out-of-range worker counts are clamped into 1 to 255 and logged: 0 becomes 1 and 1000 becomes
// 255. The instances are destroyed at once, because only the log lines are checked.
TEST(Library, WorkerCountIsClamped) {
  RecordingLogger sink;
  ASSERT_TRUE(Startup(&sink, 3, "T"));
  TesselConfig cfg;
  cfg.maxWorkerThreads = 0;
  DestroyInstance(CreateInstance(&cfg));
  cfg.maxWorkerThreads = 1000;
  DestroyInstance(CreateInstance(&cfg));
  EXPECT_TRUE(sink.Contains("maxWorkerThreads 0 is out of range, using 1"));
  EXPECT_TRUE(sink.Contains("maxWorkerThreads 1000 is out of range, using 255"));
  Shutdown();
}

// Only where writes to a reset socket raise SIGPIPE (not on Windows).
#if defined(SIGPIPE)
TEST(Library, StartupIgnoresSigpipeWhenDefault) {
  // Resets the handler to the default first, so the test sees Startup's own change and not one
  // left by an earlier test.
  signal(SIGPIPE, SIG_DFL);
  RecordingLogger sink;
  ASSERT_TRUE(Startup(&sink, 2, "T"));
  // Passing a null new action only reads the current handler and does not change it.
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  Shutdown();
}
#endif
