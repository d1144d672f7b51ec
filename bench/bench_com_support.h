// What the automation-server benchmarks share: a client's event sink that
// counts, and the server module made, advised and logged on as a client
// does it.
//
// The sink's counters are bumped on the module's threads and read on the
// benchmark's. The sink is never freed through its reference count: the
// benchmark owns it and keeps it as long as the server object lives.
// QUARNET4_MODULE_PATH (the built module) comes from the build.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace bench_support {

// A client's sink: answers for IDispatch and the client's event interface,
// counts Connected and Disconnected, and hands every other event to
// OnEvent.
class ClientSink : public IDispatch {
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
    if (dispid == KvClient_Connected) {
      connected.fetch_add(1);
    } else if (dispid == KvClient_Disconnected) {
      disconnected.fetch_add(1);
    } else {
      OnEvent(dispid);
    }
    return S_OK;
  }

  std::atomic<int> connected{0}, disconnected{0};

 protected:
  // Any event but Connected and Disconnected, on the module's thread.
  virtual void OnEvent(DISPID dispid) = 0;

 private:
  std::atomic<ULONG> refs_{0};
};

// The server object and where it lives. A benchmark's environment derives
// from it, adds its market and sink, and calls Open, sets up the market,
// then Connect.
struct ComServer {
  // Makes a private home (the registry, the profile folder and the log live
  // there), registers the module, makes the server by its ProgID and
  // advises the sink. Null when everything is in place, else what is
  // missing.
  const char* Open(IDispatch* sink) {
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
    if (found != S_OK || point->Advise(sink, &cookie) != S_OK) return "no advise";
    return nullptr;
  }

  // Logs on to the market's TLS port as "u" with "p" and waits for the
  // sink's Connected. Null when connected, else what failed.
  const char* Connect(testing_support::TradingServer& market, const ClientSink& sink) {
    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
    if (server->connect(host.get(), market.tls_port(), login.get(), password.get()) != S_OK ||
        !testing_support::Eventually([&] { return sink.connected.load() > 0; }))
      return "not connected";
    return nullptr;
  }

  std::string home;
  IKvServer* server = nullptr;
  IConnectionPoint* point = nullptr;
};

}  // namespace bench_support
