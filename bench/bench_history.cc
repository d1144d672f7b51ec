// History: the price cache's live update and its answers, and the bars
// parser.
//
//   LiveTrades        trades folded into the cached bars of 1,000
//                     securities (their one-minute, thirty-minute and day
//                     pages), batches of 10 as the feed hands them over, on
//                     one core: items/s are trades/s
//   CachedGetBars     GetBars of 10,000 one-minute bars answered from the
//                     cache to a listener that counts them: items/s are
//                     rows/s
//   BarsDecode        100,000 bars of a zbin answer decompressed only
//   BarsDecodeAndRead the same parsed into bars: items/s are bars/s
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessel/tessel.h"
#include "tessel_history_bars.h"
#include "tessel_instance.h"
#include "tessel_prices_cache.h"
#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"

using namespace tessel;
using bench_support::FeedBody;
using Bytes = std::vector<u8>;

namespace {

constexpr int kSecurities = 1000;
constexpr int kBatch = 10;
constexpr size_t kBars = 100000;

struct Counter : TesselHistoryBarsListener {
  u64 bars = 0, answers = 0;
  void OnBars(const std::string&, const std::string&, u32, u64, std::vector<JBar>& b) override {
    bars += b.size();
    ++answers;
  }
  void OnError(u64, const std::string&, i32) override { abort(); }
};

// An instance that never logs on: the cache answers from memory only.
JInstance& Instance() {
  static JInstance* instance = [] {
    TesselConfig config{};
    return new JInstance(config);
  }();
  return *instance;
}

void LiveTrades(benchmark::State& state) {
  JPricesCache cache(Instance());
  cache.SetMaxPages(4 * kSecurities);
  std::vector<std::string> names;
  Counter counter;
  const JDateTime day = testing_support::PackedDate(2017, 5, 12, 10, 0, 0);
  for (int i = 0; i < kSecurities; ++i) {
    names.push_back("S" + std::to_string(i));
    // Requests that find nothing make the pages the trades go to.
    for (u32 interval : {kBar1Min, kBar30Min, kBarDay})
      cache.GetBars("EQ", names.back(), interval, day, 0, -1, 0, &counter, false);
  }
  std::vector<JTick> batch(kBatch);
  u64 n = 0;
  for (auto _ : state) {
    const int s = static_cast<int>(n % kSecurities);
    // Seconds move on by one per batch: the last bar grows, and a new
    // one opens every minute.
    const JDateTime t = AddSeconds(day, static_cast<i64>(n / kSecurities));
    for (int k = 0; k < kBatch; ++k) batch[k] = {t, 100.0 + k, 1.0, static_cast<i64>(n * kBatch + k), 0, 0};
    cache.OnTrades("EQ", names[s], batch);
    ++n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void CachedGetBars(benchmark::State& state) {
  // A session on the loopback server, whose seven days of one-minute bars
  // the first request loads.
  testing_support::RecordingLogger log;
  tessel::Startup(&log, 0, "Bench/1");
  testing_support::TradingServer market;
  testing_support::LogonScript script = testing_support::LogonScript::Accepted("c");
  script.servers = {{"DDP", market.PlainUrl()}};
  market.AddAccount({"u", "p", script});
  std::vector<testing_support::HistoryService::Bar> bars;
  const JDateTime start = testing_support::PackedDate(2017, 5, 6, 0, 0, 0);
  for (i64 m = 1; m <= 7 * 1440; ++m)
    bars.push_back({AddSeconds(start, m * 60), 100.0 + m % 50, 101.0 + m % 50, 99.0 + m % 50, 100.5 + m % 50, 1, 0});
  market.history().SetBars("EQ", "S", "1min", bars);
  TesselConfig config{};
  config.maxWorkerThreads = 2;
  auto* instance = static_cast<JInstance*>(tessel::CreateInstance(&config));
  testing_support::LogonRecorder logon;
  if (!instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon)) abort();
  const JDateTime end = testing_support::PackedDate(2017, 5, 13, 0, 0, 0);
  Counter first;
  instance->GetBars("EQ", "S", kBar1Min, end, 0, -10000, 0, &first);
  if (!testing_support::Eventually([&] { return instance->pricesCache().RequestCount() == 0; })) abort();
  Counter counter;
  for (auto _ : state) instance->GetBars("EQ", "S", kBar1Min, end, 0, -10000, 0, &counter);
  if (counter.bars != counter.answers * 10000) abort();
  state.SetItemsProcessed(static_cast<int64_t>(counter.bars));
  tessel::DestroyInstance(instance);
  tessel::Shutdown();
}

struct BarsPayload {
  Bytes zbin;
};

const BarsPayload& ThePayload() {
  static const BarsPayload p = [] {
    BarsPayload p;
    std::vector<testing_support::BarRow> rows;
    JDateTime t = testing_support::PackedDate(2017, 1, 1, 0, 0, 0);
    for (size_t i = 0; i < kBars; ++i) {
      t = AddSeconds(t, 60);
      const double open = 100 + static_cast<double>(i % 997) / 100;
      rows.push_back({t, open, open + 0.5, open - 0.25, open + 0.1, static_cast<double>(i % 1000 + 1),
                      testing_support::Number(static_cast<int64_t>(i % 50))});
    }
    testing_support::NibbleWriter w;
    testing_support::WriteBars(w, rows);
    p.zbin = testing_support::ZbinEncoder::Compress(w.bytes(), 16384);
    return p;
  }();
  return p;
}

class DecodeOnly : public JLZ77Parser {};

void BarsDecode(benchmark::State& state) {
  const BarsPayload& p = ThePayload();
  for (auto _ : state) {
    auto parser = std::make_unique<DecodeOnly>();
    FeedBody(*parser, p.zbin);
    benchmark::DoNotOptimize(parser.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBars));
}

void BarsDecodeAndRead(benchmark::State& state) {
  const BarsPayload& p = ThePayload();
  Counter counter;
  for (auto _ : state) {
    auto parser = std::make_unique<JHistoryBarsParser>(&counter, "EQ", "S", kBar1Min, 0);
    FeedBody(*parser, p.zbin);
  }
  if (counter.bars != counter.answers * kBars) abort();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBars));
}

}  // namespace

BENCHMARK(LiveTrades);
BENCHMARK(CachedGetBars)->Unit(benchmark::kMillisecond);
BENCHMARK(BarsDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BarsDecodeAndRead)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
