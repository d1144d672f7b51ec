// The automation server's memory with a long securities list: the module
// made by its ProgID and logged on, as a client does, to a loopback trading
// server listing 20,000 securities. Reported once Connected has fired (the
// list is stored by then) and the answer's request has gone:
//  - heap in use (malloc's arenas and mapped blocks) and RSS, before the
//    logon and after it;
//  - the peak while the list loaded: RSS (VmHWM, reset just before the
//    logon) and heap in use (sampled every 100 us).
// The market runs in a child process, so the figures are the client's
// alone. One run; not a Google Benchmark (the figures are sizes, not
// times).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_com_support.h"
#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

using namespace bench_support;
using namespace testing_support;

namespace {

constexpr int kSecurities = 20000;

double Mb(double bytes) { return bytes / (1024.0 * 1024.0); }

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
size_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// The market: lists the securities, accepts "u"/"p", and lives until the
// parent closes `stop`. Its TLS port goes to `port`.
[[noreturn]] void RunMarket(int port, int stop) {
  TradingServer market;
  LogonScript script = LogonScript::Accepted("cookie-1");
  script.servers = {{"DDP", market.PlainUrl()}};
  script.exchanges = {"EQ", "FORTS"};
  market.AddAccount({"u", "p", script});
  std::vector<SecurityRow> rows;
  rows.reserve(kSecurities);
  for (int i = 0; i < kSecurities; ++i) {
    SecurityRow row;
    row.exchange = i % 2 ? "EQ" : "FORTS";
    row.symbol = "SEC" + std::to_string(i);
    row.shortName = "Short " + std::to_string(i);
    row.longName = "Security number " + std::to_string(i) + " of the long list";
    row.step = i % 2 ? 2 : 0.01;
    rows.push_back(row);
  }
  market.SetSecurities(rows);
  const uint16_t tls = market.tls_port();
  if (write(port, &tls, sizeof tls) != sizeof tls) _exit(1);
  char c;
  while (read(stop, &c, 1) > 0) {
  }
  _exit(0);
}

class QuietSink : public ClientSink {
  void OnEvent(DISPID) override {}
};

}  // namespace

int main() {
  int port[2], stop[2];
  if (pipe(port) != 0 || pipe(stop) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(port[0]);
    close(stop[1]);
    RunMarket(port[1], stop[0]);
  }
  close(port[1]);
  close(stop[0]);
  uint16_t tls = 0;
  if (read(port[0], &tls, sizeof tls) != sizeof tls) return 1;

  QuietSink sink;
  ComServer com;
  if (const char* failure = com.Open(&sink)) {
    fprintf(stderr, "%s\n", failure);
    return 1;
  }
  const size_t heapBefore = HeapInUse(), rssBefore = StatusBytes("VmRSS");

  // The peak from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::atomic<bool> loading{true};
  std::atomic<size_t> heapPeak{HeapInUse()};
  std::thread sampler([&] {
    while (loading.load()) {
      heapPeak.store(std::max(heapPeak.load(), HeapInUse()));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
  const bool connected =
      com.server->connect(host.get(), tls, login.get(), password.get()) == S_OK &&
      Eventually([&] { return sink.connected.load() > 0; }, std::chrono::seconds(60));
  // The answer's request and its parser go once the answer has ended.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  loading = false;
  sampler.join();
  if (!connected) {
    fprintf(stderr, "not connected\n");
    return 1;
  }
  const size_t heapAfter = HeapInUse(), rssAfter = StatusBytes("VmRSS"), rssPeak = StatusBytes("VmHWM");

  printf("securities                %d\n", kSecurities);
  printf("heap in use   before  %8.1f MB   after  %8.1f MB   (the list: %.1f MB, %.0f B a security)\n",
         Mb(heapBefore), Mb(heapAfter), Mb(heapAfter - heapBefore),
         static_cast<double>(heapAfter - heapBefore) / kSecurities);
  printf("RSS           before  %8.1f MB   after  %8.1f MB\n", Mb(rssBefore), Mb(rssAfter));
  printf("peak while loading: RSS %.1f MB, heap in use %.1f MB (%.1f MB above before)\n", Mb(rssPeak),
         Mb(heapPeak.load()), Mb(heapPeak.load() - heapBefore));

  com.server->disconnect();
  close(stop[1]);
  waitpid(child, nullptr, 0);
  // The module's threads may still run: leave without tearing it down.
  fflush(stdout);
  _exit(0);
}
