// Logon to securities list on loopback: the time from Logon to the
// securities listener's call for 20,000 securities, and the heap the
// instance still holds once the answer is processed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessel/security_records.h"
#include "tessel/tessel.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/waiter.h"

using namespace tessel;
using namespace testing_support;

namespace {

// Discards every line it is given, so logging costs the timed logon nothing.
struct NullLogger : TesselLogger {
  void Write(const std::string&) override {}
};

// Drives one run: on logon it asks for the securities list, and the latch counts up once on either
// an error or the securities answer, so a single WaitFor(1) ends on both outcomes; count stays 0
// after an error.
struct LoadGuide : TesselLogonListener, TesselReferenceSecuritiesListener {
  TesselInstance* instance = nullptr;
  Latch done;
  size_t count = 0;
  // The request is issued from inside the logon callback, so instance must be set before Logon is
  // called.
  void OnLogon(std::vector<JPortfolioEntry>&, std::vector<std::string>&, std::vector<std::string>&) override {
    instance->GetGuide(this);
  }
  void OnError(const std::string&, i32) override { done.CountUp(); }
  void OnUpdateNotice(const std::string&, JDateTime, const std::string&) override {}
  void OnSecurities(std::vector<JSecurity>& s, std::vector<JGuideEntry>&, std::vector<JGuideEntry>&,
                    std::vector<JGuideEntry>&) override {
    count = s.size();
    done.CountUp();
  }
};

// Bytes in blocks malloc has handed out and not freed, per glibc's mallinfo2; it counts the whole
// process, including server threads.
size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_LogonToSecurities(benchmark::State& state) {
  static NullLogger log;
  // A static initializer runs Startup only once per process, although this function runs once per
  // argument.
  static bool started = Startup(&log, 1, "Bench/1");
  (void)started;
  TradingServer market;
  std::vector<SecurityRow> rows;
  for (int i = 0; i < 20000; ++i) {
    SecurityRow r;
    r.symbol = "SEC" + std::to_string(i);
    r.shortName = "Security " + std::to_string(i);
    r.longName = "Long name of security number " + std::to_string(i);
    rows.push_back(r);
  }
  market.SetSecurities(rows);
  LogonScript script = LogonScript::Accepted("c");
  script.servers = {{"DDP", market.PlainUrl()}};
  market.AddAccount({"u", "p", script});
  // range(0) is 1 for the TLS port and 0 for the plain one.
  const bool tls = state.range(0) != 0;
  // One untimed round first: the server compresses its answer once.
  {
    TesselConfig cfg;
    TesselInstance* instance = CreateInstance(&cfg);
    LoadGuide warm;
    warm.instance = instance;
    instance->Logon("127.0.0.1", market.server().port(tls), "u", "p", tls, &warm);
    warm.done.WaitFor(1, std::chrono::seconds(60));
    DestroyInstance(instance);
  }

  double heldBytes = 0;
  for (auto _ : state) {
    TesselConfig cfg;
    cfg.maxWorkerThreads = 7;
    size_t before = HeapInUse();
    TesselInstance* instance = CreateInstance(&cfg);
    LoadGuide listener;
    listener.instance = instance;
    auto start = std::chrono::steady_clock::now();
    instance->Logon("127.0.0.1", market.server().port(tls), "u", "p", tls, &listener);
    listener.done.WaitFor(1, std::chrono::seconds(60));
    auto end = std::chrono::steady_clock::now();
    // Manual time counts only the span from Logon to the securities callback, leaving out instance
    // creation and destruction.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (listener.count != 20000) state.SkipWithError("securities missing");
    // Let the finished request be collected, then see what stays.
    Eventually([&] { return HeapInUse() < before + (1u << 20); }, std::chrono::milliseconds(200));
    heldBytes = static_cast<double>(HeapInUse()) - static_cast<double>(before);
    DestroyInstance(instance);
  }
  // Each iteration overwrites heldBytes, so only the last run's figure is reported.
  state.counters["held_bytes"] = heldBytes;
}
BENCHMARK(BM_LogonToSecurities)->Arg(0)->Arg(1)->ArgName("tls")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
