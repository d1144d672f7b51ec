// Transport figures against the loopback server, each beside a plain
// blocking-socket client doing the same exchange with the same server:
//  - a one-shot GET round trip (connect, request, answer, close);
//  - a 50 MB answer read to its end.
// The library runs with its log off, 7 workers, asynchronous connects.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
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
    TesselConfig config;
    config.maxWorkerThreads = 7;
    manager = new JConnectionManager(nullptr, &config);
    manager->Start();
    address.sin_family = AF_INET;
    address.sin_port = htons(server.plain_port());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  }
  LoopbackServer server;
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

}  // namespace

BENCHMARK_MAIN();
