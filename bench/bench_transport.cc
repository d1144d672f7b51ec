// Transport figures against the loopback server, each beside a plain
// blocking-socket client doing the same exchange with the same server:
//  - a one-shot GET round trip (connect, request, answer, close);
//  - a 50 MB answer read to its end;
//  - the latency of one small packet on a kept-open stream, from just
//    before the server's write to the parser's call (to the return of the
//    blocking receive, for the plain reader).
// The library runs with its log off, 7 workers, asynchronous connects.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel.h"
#include "tessel_connection_manager.h"
#include "tessel_http_request.h"
#include "testing/market/loopback_server.h"

using namespace tessel;
using namespace testing_support;

namespace {

constexpr size_t kSmallBody = 200;
constexpr size_t kLargeBody = 50u << 20;

struct Env {
  Env() {
    Startup(nullptr, 0, "Bench");
    server.Handle("/small", Reply(HttpResponse(200, "OK", std::string(kSmallBody, 's'))));
    server.Handle("/large", Reply(HttpResponse(200, "OK", std::string(kLargeBody, 'L'))));
    server.Handle("/stream", KeepOpenIn(streams, HttpResponse(200, "OK", "", {}, false)));
    TesselConfig config;
    config.maxWorkerThreads = 7;
    manager = new JConnectionManager(nullptr, &config);
    manager->Start();
    address.sin_family = AF_INET;
    address.sin_port = htons(server.plain_port());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  }
  LoopbackServer server;
  std::shared_ptr<ConnectionRegistry> streams = std::make_shared<ConnectionRegistry>();
  JConnectionManager* manager;
  sockaddr_in address{};
};

Env& Environment() {
  static Env* env = new Env;
  return *env;
}

// Signalled by the channel once the server has closed after its answer.
struct Completion {
  void Set(u64 received) {
    std::lock_guard<std::mutex> lock(mu);
    bytes = received;
    done = true;
    cv.notify_all();
  }
  u64 Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    done = false;
    return bytes;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  u64 bytes = 0;
};

class CountingParser : public TesselParser {
 public:
  i32 ParseBody(const char*, u64 size) override {
    bytes += size;
    return static_cast<i32>(size);
  }
  u64 bytes = 0;
};

class BenchChannel : public JHttpRequest {
 public:
  BenchChannel(JConnectionManager* m, const sockaddr_in& server, const char* path, Completion* done)
      : JHttpRequest(m, new CountingParser, server), path_(path), done_(done) {}
  bool BuildRequest() override { return Format("GET %s HTTP/1.0\r\n\r\n", path_); }
  void OnSocketError(i32, const std::string&) override {
    done_->Set(static_cast<CountingParser*>(parser())->bytes);
  }

 private:
  const char* path_;
  Completion* done_;
};

u64 LibraryExchange(Env& env, const char* path) {
  Completion done;
  env.manager->StartRequest(new BenchChannel(env.manager, env.address, path, &done), true);
  return done.Wait();
}

// The same exchange with blocking calls on the caller's thread; counts
// the bytes after the header, as the parser does.
u64 PlainExchange(const sockaddr_in& address, const char* path, std::vector<char>& buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  u64 total = 0;
  u64 header = 0;
  std::string head;
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (!header) {
      head.append(buffer.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) header = end + 4;
    }
    total += static_cast<u64>(n);
  }
  close(fd);
  return total - header;
}

void BM_RoundTrip_Library(benchmark::State& state) {
  Env& env = Environment();
  for (auto _ : state) {
    if (LibraryExchange(env, "/small") != kSmallBody) state.SkipWithError("short answer");
  }
}
BENCHMARK(BM_RoundTrip_Library)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTrip_PlainSocket(benchmark::State& state) {
  Env& env = Environment();
  std::vector<char> buffer(TesselParser::kBufferFill);
  for (auto _ : state) {
    if (PlainExchange(env.address, "/small", buffer) != kSmallBody) state.SkipWithError("short answer");
  }
}
BENCHMARK(BM_RoundTrip_PlainSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Read50MB_Library(benchmark::State& state) {
  Env& env = Environment();
  for (auto _ : state) {
    if (LibraryExchange(env, "/large") != kLargeBody) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(BM_Read50MB_Library)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plain recv into a buffer the size of the parser's (8191 bytes), and into
// a 64 KB one.
void BM_Read50MB_PlainRecv(benchmark::State& state) {
  Env& env = Environment();
  std::vector<char> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (PlainExchange(env.address, "/large", buffer) != kLargeBody) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
}
BENCHMARK(BM_Read50MB_PlainRecv)->Arg(TesselParser::kBufferFill)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- latency on a kept-open stream --------------------------------------------

// A packet the size of a long-form quote record in its block.
constexpr size_t kPacket = 100;
// Pings per block, and blocks: the two paths alternate ping by ping (each
// path first in every other pair), so that both see the same machine.
constexpr int kBlockPings = 1000;
constexpr int kBlocks = 20;

i64 NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a path tells the writer that bytes arrived: their count so far and
// the time of the last arrival.
struct Arrivals {
  void Note(u64 n) {
    at.store(NowNs(), std::memory_order_relaxed);
    bytes.fetch_add(n, std::memory_order_release);
  }
  std::atomic<i64> at{0};
  std::atomic<u64> bytes{0};
};

class ArrivalParser : public TesselParser {
 public:
  explicit ArrivalParser(Arrivals* arrivals) : arrivals_(arrivals) {}
  i32 ParseBody(const char*, u64 size) override {
    arrivals_->Note(size);
    return static_cast<i32>(size);
  }

 private:
  Arrivals* arrivals_;
};

// The library's side: a kept-open GET whose body is only counted.
class StreamChannel : public JHttpRequest {
 public:
  StreamChannel(JConnectionManager* m, const sockaddr_in& server, Arrivals* arrivals)
      : JHttpRequest(m, new ArrivalParser(arrivals), server) {}
  bool BuildRequest() override { return Format("GET /stream HTTP/1.0\r\n\r\n"); }
  bool AwaitsAnswer() override { return !parser()->headerParsed(); }
};

// The plain side: a blocking socket past the response header, read by a
// thread of its own.
class PlainStream {
 public:
  explicit PlainStream(const sockaddr_in& address) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET /stream HTTP/1.0\r\n\r\n";
    ok_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string head;
    char c;
    while (ok_ && head.find("\r\n\r\n") == std::string::npos) {
      ok_ = recv(fd_, &c, 1, 0) == 1;
      head.push_back(c);
    }
    if (ok_) reader_ = std::thread([this] {
        std::vector<char> buffer(TesselParser::kBufferFill);
        for (;;) {
          ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
          if (n <= 0) return;
          arrivals.Note(static_cast<u64>(n));
        }
      });
  }
  ~PlainStream() {
    shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  Arrivals arrivals;

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread reader_;
};

// One write of the server's, waited for at the path: microseconds.
double Ping(LoopbackConnection& conn, Arrivals& arrivals, const std::string& packet) {
  const u64 target = arrivals.bytes.load(std::memory_order_acquire) + packet.size();
  const i64 start = NowNs();
  conn.Write(packet);
  while (arrivals.bytes.load(std::memory_order_acquire) < target) {
  }
  return static_cast<double>(arrivals.at.load(std::memory_order_relaxed) - start) / 1000.0;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Counters: p50 and p99 of each path over every ping, the lowest median of a
// block for each (what a quiet stretch of the machine gives), and the
// ratios library / plain of the three.
void BM_LoopbackLatency_Interleaved(benchmark::State& state) {
  Env& env = Environment();
  Arrivals library;
  const size_t before = env.streams->size();
  env.manager->StartRequest(new StreamChannel(env.manager, env.address, &library), true);
  if (!env.streams->WaitFor(before + 1)) return state.SkipWithError("no library stream");
  std::shared_ptr<LoopbackConnection> toLibrary = env.streams->Get(before);
  PlainStream plain(env.address);
  if (!plain.ok() || !env.streams->WaitFor(before + 2)) return state.SkipWithError("no plain stream");
  std::shared_ptr<LoopbackConnection> toPlain = env.streams->Get(before + 1);
  // The library's stream is ready once its header has been parsed.
  const std::string packet(kPacket, 'q');
  Ping(*toLibrary, library, packet);
  std::vector<double> lib, raw, libMedians, rawMedians;
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<double> libBlock, rawBlock;
      for (int i = 0; i < kBlockPings; ++i) {
        if (i % 2 == 0) libBlock.push_back(Ping(*toLibrary, library, packet));
        rawBlock.push_back(Ping(*toPlain, plain.arrivals, packet));
        if (i % 2 == 1) libBlock.push_back(Ping(*toLibrary, library, packet));
      }
      libMedians.push_back(Percentile(libBlock, 0.5));
      rawMedians.push_back(Percentile(rawBlock, 0.5));
      lib.insert(lib.end(), libBlock.begin(), libBlock.end());
      raw.insert(raw.end(), rawBlock.begin(), rawBlock.end());
    }
  }
  toLibrary->Close();
  state.SetItemsProcessed(static_cast<int64_t>(lib.size() + raw.size()));
  const double libP50 = Percentile(lib, 0.5), libP99 = Percentile(lib, 0.99);
  const double rawP50 = Percentile(raw, 0.5), rawP99 = Percentile(raw, 0.99);
  const double libMin = *std::min_element(libMedians.begin(), libMedians.end());
  const double rawMin = *std::min_element(rawMedians.begin(), rawMedians.end());
  state.counters["lib_p50_us"] = libP50;
  state.counters["lib_p99_us"] = libP99;
  state.counters["plain_p50_us"] = rawP50;
  state.counters["plain_p99_us"] = rawP99;
  state.counters["lib_min_median_us"] = libMin;
  state.counters["plain_min_median_us"] = rawMin;
  state.counters["ratio_p50"] = libP50 / rawP50;
  state.counters["ratio_p99"] = libP99 / rawP99;
  state.counters["ratio_min_median"] = libMin / rawMin;
}
BENCHMARK(BM_LoopbackLatency_Interleaved)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
