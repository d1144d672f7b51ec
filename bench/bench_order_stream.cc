// Order round trip on loopback, from the place call to the result at the
// listener: over the order-entry stream, over one-shot requests (one
// connection per order), and a plain keep-alive HTTP client doing the same
// exchange against the same server on one thread, as the floor. Median and
// p99 of 2,000 round trips each (counters median_us and p99_us); and orders
// per second for 10,000 orders placed in a row over the stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tessel/tessel.h"
#include "tessel_instance.h"
#include "tessel_order_stream.h"
#include "testing/market/trading_server.h"

using namespace tessel;
using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kInARow = 10000;

struct NullLogger : TesselLogger {
  void Write(const std::string&) override {}
};

// Counts results (and errors, which a benchmark run should not see).
struct ResultCounter : TesselOrderActionResultListener {
  void OnActionResult(u64, const std::string&, const std::string&, const std::string&, i64, const std::string&,
                      const std::string&, u32, u64) override {
    Count();
  }
  void OnError(u64, u64, const std::string&, i32) override {
    std::lock_guard<std::mutex> lock(mu);
    ++errors;
    ++count;
    cv.notify_all();
  }
  void Count() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
  size_t errors = 0;
};

// A session logged on (plain) to a loopback market whose order server keeps
// connections without a limit.
struct Session {
  Session() {
    static NullLogger log;
    static bool started = Startup(&log, 1, "Bench/1");
    (void)started;
    LogonScript script = LogonScript::Accepted("c");
    script.servers = {{"OMS", market.PlainUrl()}};
    market.AddAccount({"u", "p", script});
    market.orderStream().SetKeepAliveMax(0);
    TesselConfig cfg;
    cfg.maxWorkerThreads = 3;
    instance = static_cast<JInstance*>(CreateInstance(&cfg));
    ok = instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, nullptr);
  }
  ~Session() { DestroyInstance(instance); }

  bool Place(u32 ext, TesselOrderActionResultListener* listener) {
    return instance->PlaceOrder("P1", "EQ", "SBER", 1, 2, 1, 0, 10.5, NAN, 1, "", "", 0, 1, 0, ext, 0, true, listener);
  }

  TradingServer market;
  JInstance* instance = nullptr;
  bool ok = false;
};

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// One kept-alive connection of a plain blocking client.
class PlainClient {
 public:
  explicit PlainClient(uint16_t port) {
    sockaddr_in server{};
    platform::MakeAddress("127.0.0.1", port, &server);
    int error = 0;
    fd_ = platform::OpenStreamSocket(6, &error);
    platform::SetNoDelay(fd_, true);
    ok_ = fd_ >= 0 && platform::ConnectBlocking(fd_, server) == 0;
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  ~PlainClient() { platform::CloseSocket(fd_); }

  // Sends one place order and reads its whole answer.
  bool RoundTrip(u32 ext) {
    const std::string text =
        "GET /kv2/place-order.php?portfolio=P1&exchange=EQ&security=SBER&action=BUY&type=LIMIT"
        "&validity=DAY&price=10.500000&stop_price=0.000000&amount=1&fok=0&mmorder=0&ext_order_id=" +
        std::to_string(ext) + "&c HTTP/1.0\r\nUser-Agent: Bench/1\r\nHost: " + host_ +
        "\r\nConnection: Keep-Alive\r\n\r\n";
    int error = 0;
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = platform::SendSome(fd_, text.data() + sent, text.size() - sent, &error);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = in_.find("Content-Length: ");
        if (at == std::string::npos || at > end) return false;
        const size_t length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= end + 4 + length) {
          in_.erase(0, end + 4 + length);
          return true;
        }
      }
      char buffer[4096];
      ssize_t n = platform::ReceiveSome(fd_, buffer, sizeof buffer, &error);
      if (n <= 0) return false;
      in_.append(buffer, static_cast<size_t>(n));
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string host_;
  std::string in_;
};

// range(0): 0 the order-entry stream, 1 one-shot requests, 2 the plain client.
void BM_OrderRoundTrip(benchmark::State& state) {
  Session session;
  if (!session.ok) {
    state.SkipWithError("logon failed");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  ResultCounter results;
  if (mode == 0) session.instance->SetOrderStreamingListener(&results);
  PlainClient plain(session.market.plain_port());
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (auto _ : state) {
    for (int i = 1; i <= kRoundTrips; ++i) {
      const auto start = Clock::now();
      bool done;
      if (mode == 2) {
        done = plain.RoundTrip(static_cast<u32>(i));
      } else {
        done = session.Place(static_cast<u32>(i), mode == 0 ? nullptr : &results) && results.WaitFor(i);
      }
      if (!done) {
        state.SkipWithError("order round trip failed");
        return;
      }
      us.push_back(Micros(start, Clock::now()));
    }
  }
  if (results.errors) state.SkipWithError("the listener heard errors");
  Report(state, us);
}
BENCHMARK(BM_OrderRoundTrip)
    ->ArgName("stream0_oneshot1_plain2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 10,000 orders placed in a row over the stream, until the last result.
void BM_StreamOrdersInARow(benchmark::State& state) {
  Session session;
  if (!session.ok) {
    state.SkipWithError("logon failed");
    return;
  }
  ResultCounter results;
  session.instance->SetOrderStreamingListener(&results);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 1; i <= kInARow; ++i) session.Place(static_cast<u32>(i), nullptr);
    if (!results.WaitFor(kInARow)) {
      state.SkipWithError("results missing");
      return;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (results.errors) state.SkipWithError("the listener heard errors");
  state.counters["orders_per_s"] = kInARow / seconds;
}
BENCHMARK(BM_StreamOrdersInARow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
