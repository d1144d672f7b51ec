// GetMyPortfolioData through the automation server, against the loopback
// trading server on 127.0.0.1: the module made by its ProgID, logged on
// over TLS, asks for the orders, trades and closed positions of a master
// whose answer holds 100,000 orders and 100,000 trades; a sink that only
// counts receives the SetMyOrder, SetMyTrade and SetMyClosePos rows
// through IDispatch::Invoke.
//
// Figures: rows per second from the call to the last row heard, and the
// peak heap above the level before the call (small and mapped blocks,
// sampled every millisecond by a thread of its own, so a shorter peak may
// be missed). The heap is the process's: the loopback server's copy of the
// answer (made before the call) is not in the figure, its socket buffers
// are.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_com_support.h"
#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/waiter.h"

using namespace bench_support;
using namespace testing_support;

namespace {

constexpr int kOrders = 100000;
constexpr int kTrades = 100000;
// Every order and trade, and the one empty row of the closed positions.
constexpr uint64_t kRowsPerRun = uint64_t{kOrders} + kTrades + 1;
size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The largest heap seen while it runs.
class HeapSampler {
 public:
  HeapSampler() : peak_(HeapInUse()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), HeapInUse()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Stops the sampling; the peak seen.
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), HeapInUse());
  }
  ~HeapSampler() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_;
  std::thread thread_;
};

// A client's sink that counts the mass request's rows.
class CountingSink : public ClientSink {
 public:
  std::atomic<uint64_t> rows{0};

 private:
  void OnEvent(DISPID dispid) override {
    if (dispid == KvClient_SetMyOrder || dispid == KvClient_SetMyTrade || dispid == KvClient_SetMyClosePos)
      rows.fetch_add(1, std::memory_order_relaxed);
  }
};

// The whole answer, made once: the master's orders, trades and an empty
// closed-positions section.
std::string MassAnswer() {
  std::vector<OrderRecord> orders;
  orders.reserve(kOrders);
  for (int i = 0; i < kOrders; ++i) orders.push_back(SampleOrder(i));
  std::vector<OwnTradeRecord> trades;
  trades.reserve(kTrades);
  for (int i = 0; i < kTrades; ++i) trades.push_back(SampleOwnTrade(i));
  NibbleWriter w;
  WriteMassOrders(w, "P", orders);
  WriteMassTrades(w, "P", trades);
  WriteMassClosePositions(w, "P", {});
  std::vector<uint8_t> body = ZbinEncoder::Compress(w.bytes());
  return HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), {}, false);
}

struct ComEnv : ComServer {
  ComEnv() {
    const char* failure = Setup();
    if (failure) error = failure;
    ready = failure == nullptr;
  }
  const char* Setup() {
    if (const char* failure = Open(&sink)) return failure;

    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market.PlainUrl()}};
    script.exchanges = {"EQ"};
    script.portfolios = {"EQ\tP\t0\tP"};
    market.AddAccount({"u", "p", script});
    answer = MassAnswer();
    market.server().Handle(kPortfolioMassPath,
                           [this](const LoopbackRequest&, LoopbackConnection& conn) { conn.Write(answer); });

    return Connect(market, sink);
  }

  TradingServer market;
  std::string answer;
  CountingSink sink;
  bool ready = false;
  std::string error;
};

// Made once and kept to the end of the process: the module's threads still
// deliver to the sink until the object goes.
ComEnv& Com() {
  static ComEnv* env = new ComEnv;
  return *env;
}

void BM_PortfolioMass_ComSink(benchmark::State& state) {
  ComEnv& env = Com();
  if (!env.ready) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  size_t peak = 0;
  comrt::Bstr portfolio{std::string_view("P")};
  for (auto _ : state) {
    const uint64_t before = env.sink.rows.load();
    const size_t baseline = HeapInUse();
    HeapSampler sampler;
    if (env.server->GetMyPortfolioData(KvOrder_All, portfolio.get()) != S_OK) {
      state.SkipWithError("GetMyPortfolioData failed");
      break;
    }
    if (!Eventually([&] { return env.sink.rows.load() - before >= kRowsPerRun; }, std::chrono::seconds(120))) {
      state.SkipWithError("rows lost");
      break;
    }
    const size_t top = sampler.Stop();
    peak = std::max(peak, top > baseline ? top - baseline : 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRowsPerRun));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRowsPerRun), benchmark::Counter::kIsRate);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["disconnects"] = env.sink.disconnected.load();
}
BENCHMARK(BM_PortfolioMass_ComSink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
