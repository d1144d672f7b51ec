// Streaming-feed figures:
//  - in process: 1,000,000 long-form quotes, compressed, spread evenly over
//    N instruments (1 to 10,000), through the quotes feed's parser and
//    fan-out to a listener that only counts (ParseAndFanOut), beside the
//    decoder alone (DecodeOnly), the parser without a feed (ParseOnly) and a
//    walk that only counts the values of each record (CountWalk), all on
//    the same bytes; bytes per second are decoded bytes. FanOut is one
//    record handed to the feed's fan-out in a tight loop, round the N
//    subscriptions;
//  - end to end over loopback: the trading server pushes quotes for 1,000
//    instruments as fast as it can; records per second at the listener and
//    the latency from the server's write to the listener call (p50, p99),
//    beside a plain socket reader receiving the same bytes;
//  - memory: bytes the feed holds per subscription, with 10,000 of them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tessel/tessel.h"
#include "tessel_feed_parser.h"
#include "tessel_http_feed_request.h"
#include "tessel_instance.h"
#include "tessel_nibble_reader.h"
#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/recording_listeners.h"

using namespace tessel;
using namespace testing_support;
using bench_support::FeedAnswer;

namespace {

constexpr int kInstruments = 1000;
constexpr int kQuotes = 1000000;

i64 NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A long-form quote as a server sends it: prices with two decimals, sizes
// and counts as integers. `tag` lands in the first uninterpreted value so
// that a listener can tell which one it got.
void LongQuote(NibbleWriter& w, int id, int n, int tag) {
  LongQuoteRecord q = SampleLongQuote(id, n);
  q.dbl13 = tag;
  q.stepPriceFactor = 1;
  WriteQuote(w, q);
}

// The whole stream for `instruments` subscriptions (ids 1 to N, taken in
// turn), compressed in one block per 1,000 quotes as a server flushes what
// it has, with its decoded size.
struct QuoteStream {
  std::vector<uint8_t> compressed;
  u64 decodedBytes = 0;
};

const QuoteStream& QuotesFor(int instruments) {
  static std::map<int, QuoteStream>* streams = new std::map<int, QuoteStream>;
  auto known = streams->find(instruments);
  if (known != streams->end()) return known->second;
  QuoteStream& stream = (*streams)[instruments];
  ZbinEncoder enc;
  NibbleWriter w;
  for (int n = 0; n < kQuotes; ++n) {
    LongQuote(w, n % instruments + 1, n, n);
    if ((n + 1) % 1000 == 0) {
      stream.decodedBytes += w.bytes().size();
      enc.Write(w.bytes());
      enc.Flush();
      w.Clear();
    }
  }
  stream.compressed = enc.bytes();
  return stream;
}

struct Counter : TesselQuotesListener {
  void OnQuote(const std::string&, const std::string&, const JQuote&) override { ++count; }
  void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
  void OnError(const std::string&, i32) override {}
  u64 count = 0;
};

sockaddr_in Nowhere() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return a;
}

// Items are quotes; bytes are the decoded bytes the parser reads.
void CountQuotes(benchmark::State& state, const QuoteStream& stream) {
  state.SetItemsProcessed(state.iterations() * kQuotes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.decodedBytes));
}

// The stream of state.range(0) instruments through a fresh parser (made
// and deleted outside the time) each iteration; done(parser) is true when
// the parser heard everything.
template <typename Parser, typename Done>
void Decode(benchmark::State& state, Done&& done) {
  const auto& stream = QuotesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto parser = std::make_unique<Parser>();
    state.ResumeTiming();
    if (!FeedAnswer(*parser, stream.compressed) || !done(*parser)) state.SkipWithError("records lost");
    state.PauseTiming();
    parser.reset();
    state.ResumeTiming();
  }
  CountQuotes(state, stream);
}

void BM_Quotes_DecodeOnly(benchmark::State& state) {
  Decode<JLZ77Parser>(state, [](JLZ77Parser&) { return true; });
}
BENCHMARK(BM_Quotes_DecodeOnly)->Arg(kInstruments)->Unit(benchmark::kMillisecond)->MinTime(2);

// Walks each record a byte (two nibbles) at a time, one record per call as
// the parsers read them, and only counts its values (the signs that start
// them): what finding the fields costs at the least, with no number taken
// apart. (The quotes feed carries no strings.)
class CountWalk : public JLZ77Parser {
 public:
  i32 ParseBlock(const u8* data, u64 size) override {
    int ends = 0;  // the header's and the record's
    for (const u8* p = data; p < data + size; ++p) {
      const u8 high = *p >> 4, low = *p & 0x0F;
      // An END as the high nibble takes the low one as padding.
      const bool end = high == nibble::kTagEnd || low == nibble::kTagEnd;
      values += IsSign(high) + (high == nibble::kTagEnd ? 0 : IsSign(low));
      if (end && ++ends == 2) {
        ++records;
        return static_cast<i32>(p + 1 - data);
      }
    }
    return Shortage(size);
  }
  u64 records = 0;
  u64 values = 0;

 private:
  static int IsSign(u8 n) { return n == nibble::kTagPositive || n == nibble::kTagNegative; }
};

void BM_Quotes_CountWalk(benchmark::State& state) {
  Decode<CountWalk>(state, [](CountWalk& walk) {
    benchmark::DoNotOptimize(walk.values);
    return walk.records == kQuotes;
  });
}
BENCHMARK(BM_Quotes_CountWalk)->Arg(kInstruments)->Unit(benchmark::kMillisecond)->MinTime(2);

// The quotes parser with no feed: every record read, none handed out.
void BM_Quotes_ParseOnly(benchmark::State& state) {
  Decode<JQuotesFeedParser>(state, [](JQuotesFeedParser&) { return true; });
}
BENCHMARK(BM_Quotes_ParseOnly)->Arg(kInstruments)->Unit(benchmark::kMillisecond)->MinTime(2);

// A quotes feed without a connection, its N subscriptions S1..SN made in
// order (ids 1 to N).
std::unique_ptr<JQuotesFeed> FeedWith(int subscriptions, Counter& counter, JQuotesFeedParser* parser) {
  auto feed = std::make_unique<JQuotesFeed>(nullptr, parser, Nowhere(), "c");
  parser->SetFeed(feed.get());
  for (int i = 1; i <= subscriptions; ++i)
    feed->Subscribe("EQ", std::string("S").append(std::to_string(i)), &counter, nullptr);
  return feed;
}

void BM_Quotes_ParseAndFanOut(benchmark::State& state) {
  const int instruments = static_cast<int>(state.range(0));
  const auto& stream = QuotesFor(instruments);
  Counter counter;
  for (auto _ : state) {
    state.PauseTiming();
    auto* parser = new JQuotesFeedParser();
    auto feed = FeedWith(instruments, counter, parser);
    counter.count = 0;
    state.ResumeTiming();
    if (!FeedAnswer(*parser, stream.compressed) || counter.count != kQuotes) state.SkipWithError("quotes lost");
    state.PauseTiming();
    feed.reset();
    state.ResumeTiming();
  }
  CountQuotes(state, stream);
}
BENCHMARK(BM_Quotes_ParseAndFanOut)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(kInstruments)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// One record to the fan-out, round the N subscriptions, in a tight loop.
void BM_Quotes_FanOut(benchmark::State& state) {
  const int subscriptions = static_cast<int>(state.range(0));
  Counter counter;
  auto* parser = new JQuotesFeedParser();
  auto feed = FeedWith(subscriptions, counter, parser);
  JQuote quote{};
  i32 id = 0;
  for (auto _ : state) {
    id = id == subscriptions ? 1 : id + 1;
    feed->OnQuotesFeed(id, quote);
  }
  if (counter.count != static_cast<u64>(state.iterations())) state.SkipWithError("quotes lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Quotes_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(kInstruments)->Arg(10000);

// --- over loopback ---------------------------------------------------------

constexpr int kChunks = 300;  // throughput: each chunk one quote per instrument
constexpr int kPings = 2000;  // latency: one quote per write, each after the last arrived

struct Loopback {
  Loopback() {
    Startup(nullptr, 0, "Bench");
    LogonScript script = LogonScript::Accepted("c");
    script.servers = {{"DDP", market.PlainUrl()}};
    market.AddAccount({"u", "p", script});
    market.server().Handle("/raw", KeepOpenIn(raw, HttpResponse(200, "OK", "", {}, false)));
    TesselConfig cfg;
    instance.reset(static_cast<JInstance*>(CreateInstance(&cfg)));
    instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, &logon);
    for (int i = 0; i < kInstruments; ++i)
      instance->ListenQuotes("EQ", std::string("S").append(std::to_string(i)), &listener);
    feed = market.feeds().WaitForFeed(kQuotesFeedPath);
    if (!feed || !feed->WaitForLines(kInstruments)) return;
    for (const auto& [id, keys] : feed->Subscriptions()) ids.push_back(id);
    ready = ids.size() == kInstruments && OpenPlain();
  }

  // The plain reader's connection: a blocking socket on "/raw", past the
  // response header.
  bool OpenPlain() {
    plainFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(plainFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(market.plain_port());
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string request = "GET /raw HTTP/1.0\r\n\r\n";
    if (connect(plainFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(plainFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !raw->WaitFor(1))
      return false;
    plain = raw->Get(0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(plainFd, &c, 1, 0) == 1) head.push_back(c);
    return plain != nullptr;
  }

  // `count` quotes, round the instruments from `first` on.
  std::vector<uint8_t> Quotes(int first, int count) {
    NibbleWriter w;
    for (int n = first; n < first + count; ++n) LongQuote(w, ids[static_cast<size_t>(n % kInstruments)], n, n);
    return w.bytes();
  }
  std::vector<uint8_t> EncodePlain(const std::vector<uint8_t>& decoded) {
    const size_t at = plainEncoder.bytes().size();
    plainEncoder.Write(decoded);
    plainEncoder.Flush();
    return {plainEncoder.bytes().begin() + static_cast<std::ptrdiff_t>(at), plainEncoder.bytes().end()};
  }

  struct Listener : TesselQuotesListener {
    void OnQuote(const std::string&, const std::string&, const JQuote&) override {
      arrival.store(NowNs(), std::memory_order_relaxed);
      received.fetch_add(1, std::memory_order_release);
    }
    void OnQuotesSnapshot(const std::map<JSecurityKey, JQuote>&) override {}
    void OnError(const std::string&, i32) override {}
    std::atomic<i64> arrival{0};
    std::atomic<u64> received{0};
  };

  TradingServer market;
  std::shared_ptr<ConnectionRegistry> raw = std::make_shared<ConnectionRegistry>();
  std::unique_ptr<JInstance> instance;
  LogonRecorder logon;
  Listener listener;
  std::shared_ptr<FeedConnection> feed;
  std::vector<int> ids;
  int plainFd = -1;
  std::shared_ptr<LoopbackConnection> plain;
  ZbinEncoder plainEncoder;
  bool ready = false;
};

Loopback& LoopbackEnv() {
  static Loopback* env = new Loopback;
  return *env;
}

std::string_view View(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Receives on the plain socket until `total` more bytes came, noting the
// time of each receive and the bytes so far.
class PlainReader {
 public:
  PlainReader(int fd, u64 total) : thread_([this, fd, total] {
      std::vector<char> buffer(TesselParser::kBufferFill);
      u64 got = 0;
      while (got < total) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<u64>(n);
        arrival.store(NowNs(), std::memory_order_relaxed);
        bytes.store(got, std::memory_order_release);
      }
    }) {}
  ~PlainReader() { thread_.join(); }
  std::atomic<i64> arrival{0};
  std::atomic<u64> bytes{0};

 private:
  std::thread thread_;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Throughput: every chunk written as fast as the socket takes it.
void BM_LoopbackThroughput_Library(benchmark::State& state) {
  Loopback& env = LoopbackEnv();
  if (!env.ready) return state.SkipWithError("no feed");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<uint8_t>> chunks;
    for (int c = 0; c < kChunks; ++c) chunks.push_back(env.feed->Encode(env.Quotes(c * kInstruments, kInstruments)));
    const u64 target = env.listener.received.load() + u64{kChunks} * kInstruments;
    state.ResumeTiming();
    for (const auto& chunk : chunks) env.feed->WriteRaw(View(chunk));
    while (env.listener.received.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kChunks * kInstruments);
}
BENCHMARK(BM_LoopbackThroughput_Library)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopbackThroughput_PlainReader(benchmark::State& state) {
  Loopback& env = LoopbackEnv();
  if (!env.ready) return state.SkipWithError("no feed");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<uint8_t>> chunks;
    u64 total = 0;
    for (int c = 0; c < kChunks; ++c) {
      chunks.push_back(env.EncodePlain(env.Quotes(c * kInstruments, kInstruments)));
      total += chunks.back().size();
    }
    state.ResumeTiming();
    PlainReader reader(env.plainFd, total);
    for (const auto& chunk : chunks) env.plain->Write(View(chunk));
  }
  state.SetItemsProcessed(state.iterations() * kChunks * kInstruments);
}
BENCHMARK(BM_LoopbackThroughput_PlainReader)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Latency: one quote per write, from just before the server's write to the
// listener's call (to the receive, for the plain reader).
void BM_LoopbackLatency_Library(benchmark::State& state) {
  Loopback& env = LoopbackEnv();
  if (!env.ready) return state.SkipWithError("no feed");
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kPings; ++i) {
      auto bytes = env.feed->Encode(env.Quotes(i, 1));
      const u64 target = env.listener.received.load() + 1;
      const i64 start = NowNs();
      env.feed->WriteRaw(View(bytes));
      while (env.listener.received.load(std::memory_order_acquire) < target) {
      }
      us.push_back((env.listener.arrival.load(std::memory_order_relaxed) - start) / 1000.0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPings);
  Report(state, us);
}
BENCHMARK(BM_LoopbackLatency_Library)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoopbackLatency_PlainReader(benchmark::State& state) {
  Loopback& env = LoopbackEnv();
  if (!env.ready) return state.SkipWithError("no feed");
  std::vector<double> us;
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> pings;
    u64 total = 0;
    for (int i = 0; i < kPings; ++i) {
      pings.push_back(env.EncodePlain(env.Quotes(i, 1)));
      total += pings.back().size();
    }
    PlainReader reader(env.plainFd, total);
    u64 sent = 0;
    for (const auto& bytes : pings) {
      sent += bytes.size();
      const i64 start = NowNs();
      env.plain->Write(View(bytes));
      while (reader.bytes.load(std::memory_order_acquire) < sent) {
      }
      us.push_back((reader.arrival.load(std::memory_order_relaxed) - start) / 1000.0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPings);
  Report(state, us);
}
BENCHMARK(BM_LoopbackLatency_PlainReader)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- memory ----------------------------------------------------------------

void BM_SubscriptionMemory(benchmark::State& state) {
  constexpr int kSubscriptions = 10000;
  Counter counter;
  double perSubscription = 0;
  for (auto _ : state) {
    auto* parser = new JQuotesFeedParser();
    auto feed = std::make_unique<JQuotesFeed>(nullptr, parser, Nowhere(), "c");
    std::vector<std::string> symbols;
    for (int i = 0; i < kSubscriptions; ++i) symbols.push_back(std::string("SYM").append(std::to_string(i)));
    const size_t before = mallinfo2().uordblks;
    for (const auto& s : symbols) feed->Subscribe("EQ", s, &counter, nullptr);
    // Without a connection the ADD lines wait for the response header;
    // closing drops them, leaving the table alone.
    feed->Close();
    const size_t after = mallinfo2().uordblks;
    perSubscription = static_cast<double>(after - before) / kSubscriptions;
  }
  state.counters["bytes_per_subscription"] = perSubscription;
}
BENCHMARK(BM_SubscriptionMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
