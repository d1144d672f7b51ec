// event_client: takes the events of QuarNET4.KvServer the way a script host
// or a VBA project does, knowing nothing of the server but its ProgID
// (--progid binds another class the same way).
//
//   event_client host port login password [--symbol S] [--portfolio P]
//                [--seconds N] [--mta] [--progid P]
//
// It creates the object by ProgID, asks it for its class's type
// information (IProvideClassInfo), finds the class's default source
// interface there, reads that interface's event names and DISPIDs, and
// advises an IDispatch sink that tells the events apart by the names it
// read. The methods are called by name through IDispatch as well. Then it
// connects, lists the securities, subscribes to the symbol's quotes,
// listens to the portfolio, places an order and cancels it, asks for bars
// and disconnects. It prints one line per step and one per kind of event
// the first time it arrives, and exits non-zero when a step fails or an
// expected kind of event has not come within --seconds (default 30) of
// its step.
//
// The thread is a single-threaded apartment with a message loop, as in a
// script host, unless --mta is given.
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Narrow(const wchar_t* text, int length = -1) {
  if (!text) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();  // the terminator
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Hex(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

std::string GuidText(const GUID& guid) {
  wchar_t text[40];
  return StringFromGUID2(guid, text, 40) > 0 ? Narrow(text) : "?";
}

std::string ValueText(const VARIANT& v) {
  VARIANT text;
  VariantInit(&text);
  std::string out;
  if (v.vt == VT_BSTR) {
    out = "\"" + Narrow(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal))) + "\"";
  } else if (SUCCEEDED(VariantChangeType(&text, const_cast<VARIANT*>(&v), VARIANT_ALPHABOOL, VT_BSTR))) {
    out = Narrow(text.bstrVal, static_cast<int>(SysStringLen(text.bstrVal)));
  } else {
    out = "(vt " + std::to_string(v.vt) + ")";
  }
  VariantClear(&text);
  return out;
}

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The event interface as the type information describes it.
struct SourceInterface {
  IID iid{};
  std::string name;
  std::map<DISPID, std::string> events;                   // DISPID -> event name
  std::map<DISPID, std::vector<std::string>> parameters;  // DISPID -> parameter names
};

// The coclass's [default, source] interface, read from its type info.
HRESULT ReadSourceInterface(IUnknown* object, SourceInterface* out, std::string* where) {
  IProvideClassInfo* provide = nullptr;
  ITypeInfo* coclass = nullptr;
  ITypeInfo* source = nullptr;
  TYPEATTR* attr = nullptr;
  HRESULT hr = object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide));
  *where = "QueryInterface(IProvideClassInfo)";
  if (SUCCEEDED(hr)) {
    hr = provide->GetClassInfo(&coclass);
    *where = "IProvideClassInfo::GetClassInfo";
    provide->Release();
  }
  if (SUCCEEDED(hr)) {
    hr = coclass->GetTypeAttr(&attr);
    *where = "the coclass's GetTypeAttr";
  }
  if (SUCCEEDED(hr)) {
    hr = E_FAIL;
    *where = "a [default, source] interface among the coclass's";
    for (UINT i = 0; i < attr->cImplTypes && !source; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      if (FAILED(coclass->GetImplTypeFlags(i, &flags))) continue;
      const INT wanted = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
      if ((flags & wanted) != wanted) continue;
      if (SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref))) hr = coclass->GetRefTypeInfo(ref, &source);
    }
    coclass->ReleaseTypeAttr(attr);
    attr = nullptr;
  }
  if (coclass) coclass->Release();
  if (FAILED(hr)) return hr;

  BSTR name = nullptr;
  if (SUCCEEDED(source->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr))) out->name = Narrow(name);
  SysFreeString(name);
  hr = source->GetTypeAttr(&attr);
  *where = "the source interface's GetTypeAttr";
  if (SUCCEEDED(hr)) {
    out->iid = attr->guid;
    for (UINT f = 0; f < attr->cFuncs; ++f) {
      FUNCDESC* func = nullptr;
      if (FAILED(source->GetFuncDesc(f, &func))) continue;
      BSTR names[64] = {};
      UINT count = 0;
      if (SUCCEEDED(source->GetNames(func->memid, names, 64, &count)) && count > 0) {
        out->events[func->memid] = Narrow(names[0]);
        for (UINT n = 1; n < count; ++n) out->parameters[func->memid].push_back(Narrow(names[n]));
      }
      for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
      source->ReleaseFuncDesc(func);
    }
    source->ReleaseTypeAttr(attr);
    if (out->events.empty()) {
      hr = E_FAIL;
      *where = "event names in the source interface";
    }
  }
  source->Release();
  return hr;
}

// The sink: an IDispatch answering for the source interface. It knows the
// events only by the names read from the type information.
class Sink final : public IDispatch {
 public:
  explicit Sink(const SourceInterface& source) : source_(source) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == source_.iid) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    const auto known = source_.events.find(id);
    const std::string name = known != source_.events.end() ? known->second : "DISPID " + std::to_string(id);
    const UINT count = params ? params->cArgs : 0;
    std::string line;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads_.insert(GetCurrentThreadId());
      if (++counts_[name] > 1) return S_OK;
      // The first of its kind: print it with its arguments, which come last
      // first.
      const auto names = source_.parameters.find(id);
      line = "event " + name;
      for (UINT i = 0; i < count; ++i) {
        const VARIANT& arg = params->rgvarg[count - 1 - i];
        line += i == 0 ? " " : ", ";
        if (names != source_.parameters.end() && i < names->second.size()) line += names->second[i] + "=";
        line += ValueText(arg);
      }
      if (name == "OrderSucceeded" && count == 2 && params->rgvarg[0].vt == VT_BSTR) {
        placedOrder_ = Narrow(params->rgvarg[0].bstrVal);
      }
    }
    Say(line);
    return S_OK;
  }

  long Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string PlacedOrder() {
    std::lock_guard<std::mutex> lock(mu_);
    return placedOrder_;
  }
  std::string Summary() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const auto& [name, n] : counts_) text += " " + name + "=" + std::to_string(n);
    return text + " (on " + std::to_string(threads_.size()) + " threads)";
  }

 private:
  const SourceInterface source_;  // a copy: the server may hold the sink longer
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::map<std::string, long> counts_;
  std::set<DWORD> threads_;
  std::string placedOrder_;
};

// Calls a method by name through IDispatch; arguments in their order.
// On failure *error holds the code and the description the method left.
HRESULT Call(IDispatch* object, const wchar_t* method, std::vector<VARIANT> args, std::string* error,
             VARIANT* result = nullptr) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR name = const_cast<LPOLESTR>(method);
  HRESULT hr = object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    *error = "GetIDsOfNames: " + Hex(hr);
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  }
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO info{};
  UINT argError = 0;
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &info, &argError);
  if (hr == DISP_E_EXCEPTION) {
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    hr = info.scode ? info.scode : E_FAIL;
    *error = Hex(hr) + " \"" + Narrow(info.bstrDescription) + "\"";
  } else if (FAILED(hr)) {
    *error = Hex(hr);
  }
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

// Arguments: a text, a long, a double or a date (VARIANT{} is VT_EMPTY).
VARIANT Text(const std::string& s) {
  VARIANT v{};
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(s).c_str());
  return v;
}
VARIANT Long(LONG n) {
  VARIANT v{};
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
VARIANT Double(double d, VARTYPE vt = VT_R8) {
  VARIANT v{};
  v.vt = vt;
  v.dblVal = d;  // a DATE is a double as well
  return v;
}

// Runs the apartment's messages until done() or the time is up.
bool WaitFor(DWORD ms, const std::function<bool()>& done) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now < 50 ? deadline - now : 50), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

struct Options {
  std::string host, login, password, symbol = "ALMZ", portfolio = "D-1001", progid = "QuarNET4.KvServer";
  int port = 0;
  DWORD waitMs = 30000;
  bool mta = false;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--mta") {
      o->mta = true;
    } else if (arg == "--symbol" && hasValue) {
      o->symbol = argv[++i];
    } else if (arg == "--progid" && hasValue) {
      o->progid = argv[++i];
    } else if (arg == "--portfolio" && hasValue) {
      o->portfolio = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      const long seconds = strtol(argv[++i], nullptr, 10);
      if (seconds < 1 || seconds > 3600) return false;
      o->waitMs = static_cast<DWORD>(seconds * 1000);
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 4) return false;
  o->host = positional[0];
  o->port = atoi(positional[1].c_str());
  o->login = positional[2];
  o->password = positional[3];
  return o->port > 0 && o->port < 65536;
}

// The local time as an automation date.
DATE LocalNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  DATE date = 0;
  SystemTimeToVariantTime(&now, &date);
  return date;
}

// The session itself, once the sink is advised. Returns the number of
// failures.
int RunSession(IDispatch* server, Sink* sink, const Options& o) {
  int failures = 0;
  auto step = [&](const std::string& what, HRESULT hr, const std::string& error) {
    Say((SUCCEEDED(hr) ? "ok   " : "FAIL ") + what + (SUCCEEDED(hr) ? "" : ": " + error));
    if (FAILED(hr)) ++failures;
    return SUCCEEDED(hr);
  };
  // Waits for any of the events named; a failure when none comes.
  auto expect = [&](const std::string& what, std::vector<std::string> names) {
    const bool seen = WaitFor(o.waitMs, [&] {
      for (const std::string& n : names)
        if (sink->Count(n) > 0) return true;
      return false;
    });
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : " or ") + n;
    Say((seen ? "ok   " : "FAIL ") + what + ": " + (seen ? "" : "no ") + list);
    if (!seen) ++failures;
    return seen;
  };

  std::string error;
  step("ConfigureClient logLevel=3", Call(server, L"ConfigureClient", {Text("logLevel=3")}, &error), error);
  if (!step("connect " + o.host + ":" + std::to_string(o.port) + " as " + o.login,
            Call(server, L"connect", {Text(o.host), Long(o.port), Text(o.login), Text(o.password)}, &error), error)) {
    return failures;
  }
  if (!expect("logon", {"Connected", "Disconnected"}) || sink->Count("Connected") == 0) return failures + 1;

  step("GetSymbols", Call(server, L"GetSymbols", {}, &error), error);
  expect("securities list", {"AddSymbol"});
  if (step("ListenQuotes " + o.symbol, Call(server, L"ListenQuotes", {Text(o.symbol)}, &error), error)) {
    expect("quotes", {"UpdateQuote"});
  }
  step("GetPrortfolioList", Call(server, L"GetPrortfolioList", {}, &error), error);
  if (step("ListenPortfolio " + o.portfolio, Call(server, L"ListenPortfolio", {Text(o.portfolio)}, &error), error)) {
    expect("portfolio stream", {"SetPortfolio", "UpdatePosition", "UpdateOrder", "AddTrade"});
  }
  // A limit buy well below the market, so it stays open until cancelled.
  constexpr LONG kBuy = 1, kLimit = 2, kDay = 1, kCookie = 77;
  if (step("PlaceOrder " + o.portfolio + " " + o.symbol + " buy 1 at 1",
           Call(server, L"PlaceOrder",
                {Text(o.portfolio), Text(o.symbol), Long(kBuy), Long(kLimit), Long(kDay), Double(1.0), Double(1.0),
                 Double(0.0), Long(kCookie)},
                &error),
           error) &&
      expect("order placed", {"OrderSucceeded", "OrderFailed"}) && !sink->PlacedOrder().empty()) {
    const std::string orderid = sink->PlacedOrder();
    if (step("CancelOrder " + orderid,
             Call(server, L"CancelOrder", {Text(o.portfolio), Text(o.symbol), Text(orderid)}, &error), error)) {
      expect("order cancelled", {"OrderCancelSucceeded", "OrderCancelFailed"});
    }
  }
  constexpr LONG kOneMinute = 1;
  if (step("GetBars " + o.symbol + " 1 min x 5",
           Call(server, L"GetBars", {Text(o.symbol), Long(kOneMinute), Double(LocalNow(), VT_DATE), Long(5)}, &error),
           error)) {
    expect("bars", {"AddBar"});
  }
  step("CancelQuotes " + o.symbol, Call(server, L"CancelQuotes", {Text(o.symbol)}, &error), error);
  step("CancelPortfolio " + o.portfolio, Call(server, L"CancelPortfolio", {Text(o.portfolio)}, &error), error);
  if (step("disconnect", Call(server, L"disconnect", {}, &error), error)) expect("end of session", {"Disconnected"});
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr,
            "usage: event_client host port login password [--symbol S] [--portfolio P] [--seconds N] [--mta]\n"
            "                    [--progid P]\n");
    return 2;
  }
  HRESULT hr = CoInitializeEx(nullptr, options.mta ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    Say("FAIL CoInitializeEx: " + Hex(hr));
    return 1;
  }
  Say(std::string("ok   apartment: ") + (options.mta ? "multi-threaded" : "single-threaded, with a message loop"));

  int failures = 0;
  CLSID clsid{};
  IDispatch* server = nullptr;
  hr = CLSIDFromProgID(Wide(options.progid).c_str(), &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&server));
  }
  if (FAILED(hr)) {
    Say("FAIL create " + options.progid + ": " + Hex(hr));
    CoUninitialize();
    return 1;
  }
  Say("ok   created " + options.progid + " " + GuidText(clsid));

  SourceInterface source;
  std::string where;
  hr = ReadSourceInterface(server, &source, &where);
  if (FAILED(hr)) {
    Say("FAIL type information: " + where + ": " + Hex(hr));
    server->Release();
    CoUninitialize();
    return 1;
  }
  Say("ok   default source interface " + source.name + " " + GuidText(source.iid) + ", " +
      std::to_string(source.events.size()) + " events");

  Sink* sink = new Sink(source);
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  hr = server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(source.iid, &point);
  if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
  if (container) container->Release();
  if (FAILED(hr)) {
    Say("FAIL advise the sink: " + Hex(hr));
    ++failures;
  } else {
    Say("ok   advised the sink, cookie " + std::to_string(cookie));
    failures += RunSession(server, sink, options);
    hr = point->Unadvise(cookie);
    if (FAILED(hr)) {
      Say("FAIL unadvise: " + Hex(hr));
      ++failures;
    }
  }
  if (point) point->Release();
  server->Release();
  Say("events:" + sink->Summary());
  sink->Release();
  CoUninitialize();
  Say(failures == 0 ? "event client: every step and event seen"
                    : "event client: " + std::to_string(failures) + " failures");
  return failures == 0 ? 0 : 1;
}
