// Throughput of the compressed-answer decoder on a realistic payload.
//
// The payload is 100,000 quote-like records (ids, symbols, prices with two
// decimals, volumes, date-times, small flags), written with the test
// server's record writer and compressed with its encoder, flushed in blocks
// as a server does. Measured in one run, each as MB/s of decoded output:
//   Lz77Decode         decompression alone, the body in receive-sized pieces
//   Lz77DecodeAndRead  the same plus a record parser reading every field
//   ZlibInflate        zlib's inflate of the same payload deflated at level 6
//   Memcpy             a plain copy of the payload
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tessel_lz77_parser.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/zbin_encoder.h"

using namespace tessel;
using bench_support::FeedBody;
using Bytes = std::vector<u8>;

namespace {

constexpr size_t kRecords = 100000;
constexpr size_t kServerBlock = 16384;  // input bytes per flushed block

struct Payload {
  Bytes plain;
  Bytes zbin;
  Bytes deflated;
};

const Payload& ThePayload() {
  static const Payload p = [] {
    Payload p;
    std::mt19937 rng(42);
    testing_support::NibbleWriter w;
    const char* symbols[] = {"SBER", "GAZP", "LKOH", "GMKN", "VTBR", "ROSN", "NVTK", "MGNT", "YNDX", "AFLT",
                             "ALRS", "CHMF", "MTSS", "PLZL", "TATN", "SNGS", "IRAO", "HYDR", "FEES", "MOEX"};
    int price[20];
    for (int& x : price) x = 1000 + static_cast<int>(rng() % 900000);
    int second = 0;
    for (size_t i = 0; i < kRecords; ++i) {
      const size_t s = rng() % 20;
      price[s] += static_cast<int>(rng() % 21) - 10;
      const int bid = price[s], ask = price[s] + 1 + static_cast<int>(rng() % 5);
      auto money = [](int cents) {
        return std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) + std::to_string(cents % 10);
      };
      second += static_cast<int>(rng() % 3);
      w.Int(static_cast<i64>(1000000 + i));
      w.String(symbols[s]);
      w.Decimal(money(bid));
      w.Decimal(money(ask));
      w.Decimal(money((bid + ask) / 2));
      w.Int(static_cast<i64>(rng() % 100000));
      w.Date(2024, 3, 5, 10 + second / 3600 % 9, second / 60 % 60, second % 60);
      w.Small(rng() % 4);
      w.EndRecord();
    }
    w.EndList();
    p.plain = w.bytes();
    p.zbin = testing_support::ZbinEncoder::Compress(p.plain, kServerBlock);
    uLongf bound = compressBound(static_cast<uLong>(p.plain.size()));
    p.deflated.resize(bound);
    if (compress2(p.deflated.data(), &bound, p.plain.data(), static_cast<uLong>(p.plain.size()), 6) != Z_OK) abort();
    p.deflated.resize(bound);
    return p;
  }();
  return p;
}

// Decoded bytes are consumed as they come, by the base ParseBlock.
class DecodeOnly : public JLZ77Parser {};

// One quote per call, every field read as a record parser would.
class QuoteParser : public JLZ77Parser {
 public:
  i32 ParseBlock(const u8* data, u64 size) override {
    const u8* pos = data;
    u64 left = size * 2;
    i64 id = 0, volume = 0;
    char symbol[16];
    double bid = 0, ask = 0, last = 0;
    JDateTime time = 0;
    u32 flags = 0;
    i32 r = ReadEnd(pos, left);  // the list end
    if (r > 0) {
      ++listEnds;
      return ConsumedBytes(size, left);
    }
    if ((r = CheckParseResult(ReadInt64(pos, left, id), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadString(pos, left, symbol, sizeof symbol), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadDouble(pos, left, bid), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadDouble(pos, left, ask), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadDouble(pos, left, last), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadInt64(pos, left, volume), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadDateTime(pos, left, time), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadSmallValue(pos, left, flags), "bench", __LINE__)) <= 0 ||
        (r = CheckParseResult(ReadEnd(pos, left), "bench", __LINE__)) <= 0)
      return r == 0 ? Shortage(size) : TesselError_BadResponse;
    ++records;
    checksum += static_cast<u64>(id + volume) + time + flags + static_cast<u64>(bid + ask + last) + symbol[0];
    return ConsumedBytes(size, left);
  }
  u64 records = 0, listEnds = 0, checksum = 0;
};

void Lz77Decode(benchmark::State& state) {
  const Payload& p = ThePayload();
  for (auto _ : state) {
    auto parser = std::make_unique<DecodeOnly>();
    FeedBody(*parser, p.zbin);
    benchmark::DoNotOptimize(parser.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plain.size()));
}

void Lz77DecodeAndRead(benchmark::State& state) {
  const Payload& p = ThePayload();
  u64 checksum = 0;
  for (auto _ : state) {
    auto parser = std::make_unique<QuoteParser>();
    FeedBody(*parser, p.zbin);
    if (parser->records != kRecords || parser->listEnds != 1) abort();
    checksum += parser->checksum;
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plain.size()));
}

void ZlibInflate(benchmark::State& state) {
  const Payload& p = ThePayload();
  std::vector<u8> out(65536);  // a streaming consumer's window, as the decoder has
  for (auto _ : state) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) abort();
    z.next_in = const_cast<Bytef*>(p.deflated.data());
    z.avail_in = static_cast<uInt>(p.deflated.size());
    size_t produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      produced += out.size() - z.avail_out;
      benchmark::DoNotOptimize(out.data());
    }
    if (rc != Z_STREAM_END || produced != p.plain.size()) abort();
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plain.size()));
}

void Memcpy(benchmark::State& state) {
  const Payload& p = ThePayload();
  std::vector<u8> out(p.plain.size());
  for (auto _ : state) {
    memcpy(out.data(), p.plain.data(), p.plain.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.plain.size()));
}

// Repeated, because other work on the machine only ever slows a run down:
// the ratios use the best run of each.
BENCHMARK(Lz77Decode)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(Lz77DecodeAndRead)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(ZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Shows the aggregates and keeps the best rate of each benchmark.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) {
        double& best = rates[r.run_name.function_name];
        best = std::max(best, it->second.value);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Payload& p = ThePayload();
  printf("payload: %zu records, %zu bytes; zbin %zu bytes (%.2f:1), deflate level 6 %zu bytes (%.2f:1)\n", kRecords,
         p.plain.size(), p.zbin.size(), static_cast<double>(p.plain.size()) / static_cast<double>(p.zbin.size()),
         p.deflated.size(), static_cast<double>(p.plain.size()) / static_cast<double>(p.deflated.size()));
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) { return reporter.rates.count(name) ? reporter.rates[name] / 1e6 : 0.0; };
  const double decode = rate("Lz77Decode"), read = rate("Lz77DecodeAndRead"), zlib = rate("ZlibInflate"),
               copy = rate("Memcpy");
  printf("\nbest of 5, MB/s (10^6 bytes) of decoded output: decode %.0f, decode+read %.0f, zlib inflate %.0f, memcpy %.0f\n", decode, read,
         zlib, copy);
  if (zlib > 0 && copy > 0) {
    printf("decode / inflate %.2fx, decode+read / inflate %.2fx, decode / memcpy %.3f, decode+read / memcpy %.3f\n",
           decode / zlib, read / zlib, decode / copy, read / copy);
  }
  benchmark::Shutdown();
  return 0;
}
