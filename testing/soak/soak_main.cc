// quarnet4_soak: the automation server module under a long, steady load,
// watched for growth. Two phases against a demo market in another process
// (testing/soak/soak.sh starts one):
//
//   cycles   --cycles N times: a server object made by its class, connected,
//            three securities' quotes, books and trades, the master
//            portfolio's stream and the order-entry stream opened (a
//            cancel of an order that does not exist travels on it), then
//            disconnected and let go.
//   market   --seconds N of the market at its full rate on one connected
//            object, with feed and portfolio subscriptions coming and
//            going every few milliseconds; then disconnected and let go.
//
// One warm-up cycle runs first, so that what a process makes once (the
// log, the library's start, the allocator's arenas) is in place before the
// first reading. At the start and end of each phase the program reads the
// open descriptors, threads and live heap (process_sample.h); a sampler
// keeps each phase's peak. A phase passes when, within --settle-seconds of
// its end, descriptors and threads are back at their starting count and
// the heap within --heap-bound-kb of its start.
//
//   quarnet4_soak --port N [--login L] [--password P] [--master M]
//                 [--cycles N] [--seconds N] [--heap-bound-kb N]
//                 [--settle-seconds N]
//
// The module is found at the path the build gives (QUARNET4_MODULE_PATH);
// the registry, the profile folder and the log live where HOME,
// QUARNET_REGISTRY_DIR and XDG_DATA_HOME point (the script makes a fresh
// folder for them). Exit status 0 when both phases pass, 1 when one grows
// or a step fails, 2 for a bad command line.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/comrt.h"
#include "process_sample.h"
#include "quarnet4/kvserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int port = 0;
  std::string login = "demo";
  std::string password = "demo";
  std::string master = "D-1001";
  long cycles = 200;
  long seconds = 1800;
  long heapBoundKb = 256;
  long settleSeconds = 20;
};

// Every wait on the module or the market ends after this long.
constexpr auto kStepLimit = 15s;

// A client's sink: counts every event by its DISPID and keeps the symbols
// that AddSymbol lists.
class CountingSink final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IKvClient) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Owned by main, which outlives every object it is advised on.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    counts_[static_cast<size_t>(dispid) % counts_.size()].fetch_add(1);
    if (dispid == KvClient_AddSymbol && params && params->cArgs > 2) {
      const VARIANT& symbol = params->rgvarg[params->cArgs - 1 - 2];  // the third parameter
      if (symbol.vt == VT_BSTR && symbol.bstrVal) {
        std::lock_guard<std::mutex> guard(mu_);
        symbols_.push_back(comrt::BstrToAnsi(symbol.bstrVal));
      }
    }
    return S_OK;
  }

  uint64_t Count(DISPID dispid) const { return counts_[static_cast<size_t>(dispid) % counts_.size()].load(); }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& c : counts_) n += c.load();
    return n;
  }
  std::vector<std::string> Symbols() {
    std::lock_guard<std::mutex> guard(mu_);
    return symbols_;
  }

 private:
  std::array<std::atomic<uint64_t>, 256> counts_{};
  std::mutex mu_;
  std::vector<std::string> symbols_;
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kStepLimit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a step that failed says before the program gives up.
void Fail(const std::string& what) {
  fprintf(stderr, "soak: %s\n", what.c_str());
  fflush(stderr);
  std::exit(1);
}

void Check(HRESULT hr, const std::string& what) {
  if (hr == S_OK) return;
  char text[32];
  snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  Fail(what + " answered " + text);
}

// One server object, made by its class and advised, let go at the end.
class Client {
 public:
  explicit Client(CountingSink& sink) : sink_(sink) {
    Check(CoCreateInstance(CLSID_KvServer, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer,
                           reinterpret_cast<void**>(&server_)),
          "creating the server object");
    IConnectionPointContainer* container = nullptr;
    Check(server_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
          "asking for the connection points");
    HRESULT found = container->FindConnectionPoint(DIID__IKvClient, &point_);
    container->Release();
    Check(found, "finding the event interface");
    Check(point_->Advise(&sink_, &cookie_), "advising the sink");
  }
  ~Client() {
    point_->Unadvise(cookie_);
    point_->Release();
    server_->Release();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  IKvServer* operator->() const { return server_; }

  void Connect(const Options& o) {
    comrt::Bstr settings{std::string_view("useOrderStreaming=yes")};
    Check(server_->ConfigureClient(settings.get()), "ConfigureClient");
    const uint64_t before = sink_.Count(KvClient_Connected);
    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view(o.login)},
        password{std::string_view(o.password)};
    Check(server_->connect(host.get(), static_cast<USHORT>(o.port), login.get(), password.get()), "connect");
    if (!WaitFor([&] { return sink_.Count(KvClient_Connected) > before; })) Fail("no Connected");
  }
  bool Connected() {
    VARIANT_BOOL connected = VARIANT_FALSE;
    return server_->IsConnected(&connected) == S_OK && connected == VARIANT_TRUE;
  }
  // A method that takes one string.
  HRESULT Call(HRESULT (IKvServer::*method)(BSTR), const std::string& text) {
    comrt::Bstr bstr{std::string_view(text)};
    return (server_->*method)(bstr.get());
  }

 private:
  CountingSink& sink_;
  IKvServer* server_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
};

// The peaks of the phase running now, kept by a sampler thread.
class PeakKeeper {
 public:
  PeakKeeper() : thread_([this] { Run(); }) {}
  ~PeakKeeper() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Starts a new phase whose peak begins at `start`.
  void Begin(const soak::ProcessSample& start) {
    std::lock_guard<std::mutex> guard(mu_);
    peak_ = start;
  }
  soak::ProcessSample Peak() {
    std::lock_guard<std::mutex> guard(mu_);
    Raise(soak::TakeSample());
    return peak_;
  }

 private:
  void Raise(const soak::ProcessSample& s) {
    peak_.fds = std::max(peak_.fds, s.fds);
    peak_.threads = std::max(peak_.threads, s.threads);
    peak_.heapBytes = std::max(peak_.heapBytes, s.heapBytes);
    peak_.rssKb = std::max(peak_.rssKb, s.rssKb);
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      Raise(soak::TakeSample());
      wake_.wait_for(lock, 100ms);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  soak::ProcessSample peak_;
  std::thread thread_;  // last: starts once the rest is in place
};

// The reading at the end of a phase: taken again until it is back within
// the bounds or the settle time is up.
soak::ProcessSample Settle(const soak::ProcessSample& start, const Options& o, bool* back) {
  const auto deadline = Clock::now() + std::chrono::seconds(o.settleSeconds);
  for (;;) {
    soak::ProcessSample now = soak::TakeSample();
    *back = now.fds <= start.fds && now.threads <= start.threads &&
            now.heapBytes <= start.heapBytes + o.heapBoundKb * 1024;
    if (*back || Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(100ms);
  }
}

bool Report(const char* phase, const soak::ProcessSample& start, const soak::ProcessSample& end,
            const soak::ProcessSample& peak, bool back, const std::string& work) {
  printf("%-7s start: %s\n", phase, soak::Describe(start).c_str());
  printf("%-7s end:   %s\n", phase, soak::Describe(end).c_str());
  printf("%-7s peak:  %s\n", phase, soak::Describe(peak).c_str());
  printf("%-7s %s; %s\n", phase, work.c_str(), back ? "back to its start: ok" : "GREW");
  fflush(stdout);
  return back;
}

// One connect/disconnect cycle with everything open.
void Cycle(CountingSink& sink, const Options& o, long n) {
  Client client(sink);
  client.Connect(o);
  std::vector<std::string> symbols = sink.Symbols();
  if (symbols.empty()) {
    Check(client->GetSymbols(), "GetSymbols");
    symbols = sink.Symbols();
    if (symbols.size() < 3) Fail("the market lists fewer than three securities");
  }
  const uint64_t quotes = sink.Count(KvClient_UpdateQuote);
  const uint64_t cancels = sink.Count(KvClient_OrderCancelSucceeded) + sink.Count(KvClient_OrderCancelFailed);
  for (long k = 0; k < 3; ++k) {
    const std::string& s = symbols[static_cast<size_t>(n + k) % symbols.size()];
    Check(client.Call(&IKvServer::ListenQuotes, s), "ListenQuotes " + s);
    Check(client.Call(&IKvServer::ListenBidAsks, s), "ListenBidAsks " + s);
    Check(client.Call(&IKvServer::ListenTicks, s), "ListenTicks " + s);
  }
  Check(client.Call(&IKvServer::ListenPortfolio, o.master), "ListenPortfolio");
  comrt::Bstr master{std::string_view(o.master)}, symbol{std::string_view(symbols[0])}, order{std::string_view("1")};
  Check(client->CancelOrder(master.get(), symbol.get(), order.get()), "CancelOrder");
  if (!WaitFor([&] { return sink.Count(KvClient_UpdateQuote) > quotes; })) Fail("no quote");
  if (!WaitFor([&] {
        return sink.Count(KvClient_OrderCancelSucceeded) + sink.Count(KvClient_OrderCancelFailed) > cancels;
      }))
    Fail("no answer on the order-entry stream");
  Check(client->disconnect(), "disconnect");
}

// The market at full rate with subscriptions coming and going.
void Market(CountingSink& sink, const Options& o) {
  Client client(sink);
  client.Connect(o);
  const std::vector<std::string> symbols = sink.Symbols();
  using Method = HRESULT (IKvServer::*)(BSTR);
  const Method listen[3] = {&IKvServer::ListenQuotes, &IKvServer::ListenBidAsks, &IKvServer::ListenTicks};
  const Method cancel[3] = {&IKvServer::CancelQuotes, &IKvServer::CancelBidAsks, &IKvServer::CancelTicks};
  std::vector<std::array<bool, 3>> on(symbols.size(), {false, false, false});
  bool portfolio = false;
  std::mt19937 random(7);
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  for (uint64_t step = 0; Clock::now() < end; ++step) {
    const size_t i = random() % symbols.size();
    const size_t kind = random() % 3;
    Check(client.Call(on[i][kind] ? cancel[kind] : listen[kind], symbols[i]), "a feed subscription");
    on[i][kind] = !on[i][kind];
    if (step % 100 == 0) {
      Check(client.Call(portfolio ? &IKvServer::CancelPortfolio : &IKvServer::ListenPortfolio, o.master),
            "a portfolio subscription");
      portfolio = !portfolio;
    }
    if (!client.Connected()) Fail("the connection dropped");
    std::this_thread::sleep_for(5ms);
  }
  for (size_t i = 0; i < symbols.size(); ++i)
    for (size_t kind = 0; kind < 3; ++kind)
      if (on[i][kind]) Check(client.Call(cancel[kind], symbols[i]), "a feed cancel");
  Check(client->disconnect(), "disconnect");
}

// The module's class, registered for this user: only what activation reads.
void RegisterModule() {
  char clsid[kGuidStringLength + 1] = {};
  ComGuidToStringA(CLSID_KvServer, clsid, sizeof clsid);
  const std::string path = std::string("Software\\Classes\\CLSID\\") + clsid + "\\InprocServer32";
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    Fail("the registry cannot be written");
  const std::string module = QUARNET4_MODULE_PATH;
  LSTATUS status = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                                  static_cast<DWORD>(module.size() + 1));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) Fail("the module cannot be registered");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    const long n = strtol(value, &end, 10);
    const bool number = end != value && *end == '\0' && n >= 0;
    if (name == "--login") {
      o->login = value;
    } else if (name == "--password") {
      o->password = value;
    } else if (name == "--master") {
      o->master = value;
    } else if (!number) {
      return false;
    } else if (name == "--port" && n > 0 && n < 65536) {
      o->port = static_cast<int>(n);
    } else if (name == "--cycles" && n <= 100000) {
      o->cycles = n;
    } else if (name == "--seconds" && n <= 24 * 3600) {  // a soak is bounded
      o->seconds = n;
    } else if (name == "--heap-bound-kb") {
      o->heapBoundKb = n;
    } else if (name == "--settle-seconds" && n <= 600) {
      o->settleSeconds = n;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o->port != 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: quarnet4_soak --port N [--login L] [--password P] [--master M] [--cycles N]\n"
            "                     [--seconds N] [--heap-bound-kb N] [--settle-seconds N]\n");
    return 2;
  }
  RegisterModule();
  CountingSink sink;
  PeakKeeper peaks;

  const auto warmStart = Clock::now();
  Cycle(sink, o, 0);
  printf("warm-up cycle: %.1f s, then %s\n", std::chrono::duration<double>(Clock::now() - warmStart).count(),
         soak::Describe(soak::TakeSample()).c_str());

  bool ok = true;
  {
    const soak::ProcessSample start = soak::TakeSample();
    peaks.Begin(start);
    const auto begun = Clock::now();
    for (long n = 1; n <= o.cycles; ++n) Cycle(sink, o, n);
    const double took = std::chrono::duration<double>(Clock::now() - begun).count();
    bool back = false;
    const soak::ProcessSample end = Settle(start, o, &back);
    ok = Report("cycles", start, end, peaks.Peak(), back,
                std::to_string(o.cycles) + " cycles in " + std::to_string(static_cast<int>(took)) + " s") &&
         ok;
  }
  {
    const soak::ProcessSample start = soak::TakeSample();
    peaks.Begin(start);
    const uint64_t before = sink.Total();
    Market(sink, o);
    bool back = false;
    const soak::ProcessSample end = Settle(start, o, &back);
    ok = Report("market", start, end, peaks.Peak(), back,
                std::to_string(o.seconds) + " s, " + std::to_string(sink.Total() - before) + " events") &&
         ok;
  }
  return ok ? 0 : 1;
}
