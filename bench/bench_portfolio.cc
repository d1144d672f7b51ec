// Portfolio stream figures, in process: 1,000,000 mixed stream records
// (order updates, own trades, money, positions), compressed as a server
// flushes them, through the stream's parser to a listener that only counts,
// beside the decoder alone on the same bytes. Records per second on one
// core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessel/portfolio_records.h"
#include "tessel_get_portfolio.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using namespace testing_support;
using bench_support::FeedAnswer;

namespace {

constexpr int kRecords = 1000000;

// The compressed body of the whole stream, one block per 1,000 records:
// of every four, an order update, an own trade, a position and money.
const std::vector<uint8_t>& PortfolioStream() {
  static const std::vector<uint8_t>* stream = [] {
    ZbinEncoder enc;
    NibbleWriter w;
    for (int n = 0; n < kRecords; ++n) {
      switch (n % 4) {
        case 0: {
          OrderRecord o = SampleOrder(n);
          o.description = "";
          WriteStreamOrder(w, o);
          break;
        }
        case 1:
          WriteStreamTrade(w, SampleOwnTrade(n));
          break;
        case 2:
          WritePosition(w, SamplePosition(n));
          break;
        default:
          WriteMoney(w, SampleMoney(n));
          break;
      }
      if ((n + 1) % 1000 == 0) {
        enc.Write(w.bytes());
        enc.Flush();
        w.Clear();
      }
    }
    return new std::vector<uint8_t>(enc.bytes());
  }();
  return *stream;
}

struct Counter : TesselPortfolioListener {
  void OnPortfolio(const std::string&, const JMoney&) override { ++count; }
  void OnMyOrder(const std::string&, const JMyOrder&) override { ++count; }
  void OnRecordKind6(const std::string&, const JRecordKind6&) override { ++count; }
  void OnRecordKind8(const std::string&, const JRecordKind8&) override { ++count; }
  void OnReserved() override {}
  void OnMyTrade(const std::string&, const JMyTrade&) override { ++count; }
  void OnPosition(const std::string&, const JPosition&) override { ++count; }
  void OnMyClosePos(const std::string&, const JClosePos&) override { ++count; }
  void OnRecordKind9(const std::string&, const JPosition&) override { ++count; }
  void OnError(const std::string&, const std::string&, i32) override { ++errors; }
  u64 count = 0;
  u64 errors = 0;
};

void BM_Portfolio_DecodeOnly(benchmark::State& state) {
  const auto& stream = PortfolioStream();
  for (auto _ : state) {
    auto parser = std::make_unique<JLZ77Parser>();
    if (!FeedAnswer(*parser, stream)) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Portfolio_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Portfolio_ParseAndDeliver(benchmark::State& state) {
  const auto& stream = PortfolioStream();
  Counter counter;
  for (auto _ : state) {
    JPortfolioParser parser(&counter, "D-1001", 0);
    counter.count = 0;
    if (!FeedAnswer(parser, stream) || counter.count != kRecords || counter.errors != 0)
      state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Portfolio_ParseAndDeliver)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
