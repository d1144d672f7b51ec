// Quote events through the automation server, against the loopback trading
// server on 127.0.0.1:
//  - COM: the module made by its ProgID, logged on over TLS, 1,000 symbols
//    subscribed with ListenQuotes; the server pushes long-form quotes for
//    all of them as fast as it can, and a sink that only counts receives
//    UpdateQuote through IDispatch::Invoke;
//  - library: the same stream to a library quotes listener that only
//    counts, on an instance of the library of its own.
// Both figures run from the first write to the last quote heard; the
// difference of their times per quote is what the COM layer costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_com_support.h"
#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"
#include "tessel/feed_records.h"
#include "tessel/tessel.h"
#include "tessel_instance.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/waiter.h"

using namespace bench_support;
using namespace testing_support;

namespace {

constexpr int kInstruments = 1000;
constexpr int kChunks = 300;  // each: one quote for every instrument
constexpr uint64_t kQuotesPerRun = uint64_t{kChunks} * kInstruments;

std::string Symbol(int i) { return std::string("S").append(std::to_string(i)); }

// A long-form quote with prices of two decimals and a step-price factor.
void LongQuote(NibbleWriter& w, int id, int n) {
  LongQuoteRecord q = SampleLongQuote(id, n);
  q.stepPriceFactor = Number::Text("10");
  WriteQuote(w, q);
}

// One run's chunks, compressed by the feed's own encoder (whose history
// goes on from the previous run).
std::vector<std::vector<uint8_t>> Chunks(FeedConnection& feed, const std::vector<int>& ids) {
  std::vector<std::vector<uint8_t>> chunks;
  NibbleWriter w;
  for (int c = 0; c < kChunks; ++c) {
    w.Clear();
    for (int i = 0; i < kInstruments; ++i) LongQuote(w, ids[static_cast<size_t>(i)], c * kInstruments + i);
    chunks.push_back(feed.Encode(w.bytes()));
  }
  return chunks;
}

// Writes the chunks and waits until `heard` has grown by a run's quotes.
bool Run(FeedConnection& feed, const std::vector<std::vector<uint8_t>>& chunks, const std::atomic<uint64_t>& heard,
         uint64_t before) {
  for (const auto& c : chunks) {
    if (!feed.WriteRaw(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()))) return false;
  }
  return Eventually([&] { return heard.load() - before >= kQuotesPerRun; }, std::chrono::seconds(120));
}

LogonScript Script(TradingServer& market) {
  LogonScript script = LogonScript::Accepted("cookie-1");
  script.servers = {{"DDP", market.PlainUrl()}};
  script.exchanges = {"EQ"};
  return script;
}

// The ids of the feed's subscriptions in symbol order S0, S1, ...
std::vector<int> Ids(FeedConnection& feed) {
  std::map<std::string, int> bySymbol;
  for (const auto& [id, keys] : feed.Subscriptions()) bySymbol[keys.second] = id;
  std::vector<int> ids;
  for (int i = 0; i < kInstruments; ++i) {
    auto it = bySymbol.find(Symbol(i));
    if (it == bySymbol.end()) return {};
    ids.push_back(it->second);
  }
  return ids;
}

// --- COM -------------------------------------------------------------------

// A client's sink that counts UpdateQuote and AddBar and nothing more.
class CountingSink : public ClientSink {
 public:
  std::atomic<uint64_t> quotes{0};
  std::atomic<uint64_t> bars{0};

 private:
  void OnEvent(DISPID dispid) override {
    if (dispid == KvClient_UpdateQuote) {
      quotes.fetch_add(1, std::memory_order_relaxed);
    } else if (dispid == KvClient_AddBar) {
      bars.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

struct ComEnv : ComServer {
  ComEnv() {
    const char* failure = Setup();
    if (failure) error = failure;
    ready = failure == nullptr;
  }
  // Null when everything is in place, else what is missing.
  const char* Setup() {
    if (const char* failure = Open(&sink)) return failure;

    market.AddAccount({"u", "p", Script(market)});
    std::vector<SecurityRow> rows;
    for (int i = 0; i < kInstruments; ++i) {
      SecurityRow row;
      row.symbol = Symbol(i);
      row.shortName = row.longName = row.symbol;
      rows.push_back(row);
    }
    market.SetSecurities(rows);

    if (const char* failure = Connect(market, sink)) return failure;
    for (int i = 0; i < kInstruments; ++i) {
      comrt::Bstr symbol{std::string_view(Symbol(i))};
      if (server->ListenQuotes(symbol.get()) != S_OK) return "ListenQuotes failed";
    }
    feed = market.feeds().WaitForFeed(kQuotesFeedPath);
    if (!feed || !feed->WaitForLines(kInstruments)) return "no quotes feed";
    ids = Ids(*feed);
    if (ids.empty()) return "subscriptions missing";
    return nullptr;
  }

  TradingServer market;
  CountingSink sink;
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids;
  bool ready = false;
  std::string error;
};

// Made once and kept to the end of the process: the module's threads still
// deliver to the sink until the object goes.
ComEnv& Com() {
  static ComEnv* env = new ComEnv;
  return *env;
}

void BM_Quotes_ComSink(benchmark::State& state) {
  ComEnv& env = Com();
  if (!env.ready) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto chunks = Chunks(*env.feed, env.ids);
    const uint64_t before = env.sink.quotes.load();
    state.ResumeTiming();
    if (!Run(*env.feed, chunks, env.sink.quotes, before)) state.SkipWithError("quotes lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kQuotesPerRun));
  state.counters["disconnects"] = env.sink.disconnected.load();
}
BENCHMARK(BM_Quotes_ComSink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// --- library ---------------------------------------------------------------

struct CountingListener : tessel::TesselQuotesListener {
  void OnQuote(const std::string&, const std::string&, const tessel::JQuote&) override {
    quotes.fetch_add(1, std::memory_order_relaxed);
  }
  void OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>&) override {}
  void OnError(const std::string&, tessel::i32) override { errors.fetch_add(1); }
  std::atomic<uint64_t> quotes{0};
  std::atomic<int> errors{0};
};

struct LibraryEnv {
  LibraryEnv() {
    tessel::Startup(nullptr, 0, "Bench");
    market.AddAccount({"u", "p", Script(market)});
    tessel::TesselConfig cfg;
    cfg.maxWorkerThreads = 7;  // as the server's default setting
    instance.reset(static_cast<tessel::JInstance*>(tessel::CreateInstance(&cfg)));
    if (!instance || !instance->Connect("127.0.0.1", market.tls_port(), "u", "p", 10000, true, &logon)) return;
    for (int i = 0; i < kInstruments; ++i) {
      if (!instance->ListenQuotes("EQ", Symbol(i), &listener)) return;
    }
    feed = market.feeds().WaitForFeed(kQuotesFeedPath);
    if (!feed || !feed->WaitForLines(kInstruments)) return;
    ids = Ids(*feed);
    ready = !ids.empty();
  }

  TradingServer market;
  std::unique_ptr<tessel::JInstance> instance;
  LogonRecorder logon;
  CountingListener listener;
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids;
  bool ready = false;
};

LibraryEnv& Library() {
  static LibraryEnv* env = new LibraryEnv;
  return *env;
}

void BM_Quotes_LibraryListener(benchmark::State& state) {
  LibraryEnv& env = Library();
  if (!env.ready) {
    state.SkipWithError("no library feed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto chunks = Chunks(*env.feed, env.ids);
    const uint64_t before = env.listener.quotes.load();
    state.ResumeTiming();
    if (!Run(*env.feed, chunks, env.listener.quotes, before)) state.SkipWithError("quotes lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kQuotesPerRun));
}
BENCHMARK(BM_Quotes_LibraryListener)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// --- bars from the price cache ----------------------------------------------

// GetBars of 10,000 one-minute bars that the library's price cache holds:
// every row fires AddBar on the calling thread, inside GetBars, to the
// counting sink. The first call loads the pages from the loopback server.
void BM_CachedBars_ComSink(benchmark::State& state) {
  constexpr LONG kBars = 10000;
  ComEnv& env = Com();
  if (!env.ready) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<HistoryService::Bar> bars;
  for (int m = 1; m <= 7 * 1440; ++m) {
    const int day = 6 + (m - 1) / 1440, minute = (m - 1) % 1440 + 1;
    bars.push_back(
        {PackedDate(2017, 5, day + minute / 1440, minute % 1440 / 60, minute % 60, 0), 100, 101, 99, 100.5, 1, 0});
  }
  env.market.history().SetBars("EQ", Symbol(0), "1min", bars);
  comrt::Bstr symbol{std::string_view(Symbol(0))};
  const DATE end = 42868.0;  // 2017-05-13 00:00
  const uint64_t first = env.sink.bars.load();
  if (env.server->GetBars(symbol.get(), KvBarInterval_1Min, end, kBars) != S_OK ||
      !Eventually([&] { return env.sink.bars.load() >= first + kBars; })) {
    state.SkipWithError("bars not loaded");
    return;
  }
  const uint64_t before = env.sink.bars.load();
  for (auto _ : state) env.server->GetBars(symbol.get(), KvBarInterval_1Min, end, kBars);
  if (env.sink.bars.load() - before != static_cast<uint64_t>(state.iterations()) * kBars)
    state.SkipWithError("rows lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBars);
}
BENCHMARK(BM_CachedBars_ComSink)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
