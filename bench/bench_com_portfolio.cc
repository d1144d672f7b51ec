// GetMyPortfolioData through the automation server, against the loopback
// trading server on 127.0.0.1: the module made by its ProgID, logged on
// over TLS, asks for the orders, trades and closed positions of a master
// whose answer holds 100,000 orders and 100,000 trades; a sink that only
// counts receives the SetMyOrder, SetMyTrade and SetMyClosePos rows
// through IDispatch::Invoke.
//
// Figures: rows per second from the call to the last row heard, and the
// peak heap above the level before the call (small and mapped blocks,
// sampled every millisecond by a thread of its own, so a shorter peak may
// be missed). The heap is the process's: the loopback server's copy of the
// answer (made before the call) is not in the figure, its socket buffers
// are.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/waiter.h"

using namespace testing_support;

namespace {

constexpr int kOrders = 100000;
constexpr int kTrades = 100000;
// Every order and trade, and the one empty row of the closed positions.
constexpr uint64_t kRowsPerRun = uint64_t{kOrders} + kTrades + 1;
size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The largest heap seen while it runs.
class HeapSampler {
 public:
  HeapSampler() : peak_(HeapInUse()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), HeapInUse()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Stops the sampling; the peak seen.
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), HeapInUse());
  }
  ~HeapSampler() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_;
  std::thread thread_;
};

// A client's sink that counts the mass request's rows.
class CountingSink : public IDispatch {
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
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (dispid == KvClient_SetMyOrder || dispid == KvClient_SetMyTrade || dispid == KvClient_SetMyClosePos) {
      rows.fetch_add(1, std::memory_order_relaxed);
    } else if (dispid == KvClient_Connected) {
      connected.fetch_add(1);
    } else if (dispid == KvClient_Disconnected) {
      disconnected.fetch_add(1);
    }
    return S_OK;
  }

  std::atomic<uint64_t> rows{0};
  std::atomic<int> connected{0}, disconnected{0};

 private:
  std::atomic<ULONG> refs_{0};
};

// The whole answer, made once: the master's orders, trades and an empty
// closed-positions section.
std::string MassAnswer() {
  std::vector<OrderRecord> orders;
  orders.reserve(kOrders);
  for (int i = 0; i < kOrders; ++i) orders.push_back(SampleOrder(i));
  std::vector<OwnTradeRecord> trades;
  trades.reserve(kTrades);
  for (int i = 0; i < kTrades; ++i) trades.push_back(SampleOwnTrade(i));
  NibbleWriter w;
  WriteMassOrders(w, "P", orders);
  WriteMassTrades(w, "P", trades);
  WriteMassClosePositions(w, "P", {});
  std::vector<uint8_t> body = ZbinEncoder::Compress(w.bytes());
  return HttpResponse(200, "OK", std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), {}, false);
}

struct ComEnv {
  ComEnv() {
    const char* failure = Setup();
    if (failure) error = failure;
    ready = failure == nullptr;
  }
  const char* Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnet4-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "no temporary folder";
    home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("QUARNET_REGISTRY_DIR", (home + "/registry").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");

    void* module = dlopen(QUARNET4_MODULE_PATH, RTLD_NOW);
    auto registerServer = module ? reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer")) : nullptr;
    if (!registerServer || registerServer() != S_OK) return "module not registered";
    CLSID clsid{};
    if (CLSIDFromProgID(QUARNET4_PROGID, &clsid) != S_OK ||
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, reinterpret_cast<void**>(&server)) !=
            S_OK) {
      return "no server object";
    }
    IConnectionPointContainer* container = nullptr;
    if (server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK)
      return "no connection points";
    HRESULT found = container->FindConnectionPoint(DIID__IKvClient, &point);
    container->Release();
    DWORD cookie = 0;
    if (found != S_OK || point->Advise(&sink, &cookie) != S_OK) return "no advise";

    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market.PlainUrl()}};
    script.exchanges = {"EQ"};
    script.portfolios = {"EQ\tP\t0\tP"};
    market.AddAccount({"u", "p", script});
    answer = MassAnswer();
    market.server().Handle(kPortfolioMassPath,
                           [this](const LoopbackRequest&, LoopbackConnection& conn) { conn.Write(answer); });

    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
    if (server->connect(host.get(), market.tls_port(), login.get(), password.get()) != S_OK ||
        !Eventually([&] { return sink.connected.load() > 0; }))
      return "not connected";
    return nullptr;
  }

  std::string home;
  TradingServer market;
  std::string answer;
  CountingSink sink;
  IKvServer* server = nullptr;
  IConnectionPoint* point = nullptr;
  bool ready = false;
  std::string error;
};

// Made once and kept to the end of the process: the module's threads still
// deliver to the sink until the object goes.
ComEnv& Com() {
  static ComEnv* env = new ComEnv;
  return *env;
}

void BM_PortfolioMass_ComSink(benchmark::State& state) {
  ComEnv& env = Com();
  if (!env.ready) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  size_t peak = 0;
  comrt::Bstr portfolio{std::string_view("P")};
  for (auto _ : state) {
    const uint64_t before = env.sink.rows.load();
    const size_t baseline = HeapInUse();
    HeapSampler sampler;
    if (env.server->GetMyPortfolioData(KvOrder_All, portfolio.get()) != S_OK) {
      state.SkipWithError("GetMyPortfolioData failed");
      break;
    }
    if (!Eventually([&] { return env.sink.rows.load() - before >= kRowsPerRun; }, std::chrono::seconds(120))) {
      state.SkipWithError("rows lost");
      break;
    }
    const size_t top = sampler.Stop();
    peak = std::max(peak, top > baseline ? top - baseline : 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRowsPerRun));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRowsPerRun), benchmark::Counter::kIsRate);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["disconnects"] = env.sink.disconnected.load();
}
BENCHMARK(BM_PortfolioMass_ComSink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
