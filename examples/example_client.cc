// example_client: a client of the QuarNET4 automation server written the
// way any program using it would be: it creates the object by its ProgID,
// hands it an event sink, connects, subscribes to market data and prints
// every event it gets as one line.
//
//   example_client [--seconds N] [--symbols A,B,...] [--portfolios P,...] [host port login password]
//                  [--history N] [--place PORTFOLIO,SYMBOL,buy|sell,PRICE,AMOUNT [--move PRICE] [--cancel]]
//
// Without a server on the command line it starts the bundled loopback
// trading server (testing/market/demo_market.h) inside this process and connects
// to that. At connect it lists the master portfolios and listens to the
// portfolios given (by default the first master of the list), and asks for
// the last --history one-minute bars and trades of each symbol. It stops
// after --seconds (default 10; 0 runs until stopped) or on Ctrl-C, then cancels its subscriptions and disconnects. With --place
// it places a limit order once connected and prints its result; --move
// then moves the placed order and --cancel cancels it, each waiting for the
// result of the step before.
//
// Unless QUARNET_REGISTRY_DIR is set, the client keeps the registry and the
// server's log in a folder of its own next to the executable
// ("example-home"), and registers the module found beside the executable
// (libquarnet4.so) there first.
//
// On Windows the registry is the system's: the client registers the module
// beside it (quarnet4.dll) for the current user only when the class is not
// registered yet, as `regsvr32 /n /i:user quarnet4.dll` does.
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comrt.h"
#include "platform/local_time.h"
#include "platform/module_file.h"
#include "platform/stop_request.h"
#include "quarnet4/kvserver.h"
#include "testing/market/demo_market.h"

namespace {

// ---- the events, by DISPID: names and parameter names ----

struct EventInfo {
  const char* name;
  std::vector<const char*> params;
};

const std::map<DISPID, EventInfo>& Events() {
  static const std::map<DISPID, EventInfo> events = {
      {KvClient_Connected, {"Connected", {}}},
      {KvClient_Disconnected, {"Disconnected", {"reason"}}},
      {KvClient_UpdateQuote,
       {"UpdateQuote", {"symbol", "datetime", "open", "high", "low", "close", "last", "volume", "size", "bid",
                        "ask", "bidsize", "asksize", "open_int", "go_buy", "go_sell", "go_base", "go_base_backed",
                        "high_limit", "low_limit", "trading_status", "volat", "theor_price", "step_price"}}},
      {KvClient_UpdateBidAsk, {"UpdateBidAsk", {"symbol", "row", "nrows", "bid", "bidsize", "ask", "asksize"}}},
      {KvClient_AddTick, {"AddTick", {"symbol", "datetime", "price", "volume", "tradeno", "action"}}},
      {KvClient_AddBar,
       {"AddBar", {"row", "nrows", "symbol", "interval", "datetime", "open", "high", "low", "close", "volume",
                   "open_int"}}},
      {KvClient_SetPortfolio,
       {"SetPortfolio", {"portfolio", "cash", "leverage", "comission", "saldo", "liquidationValue",
                         "initialMargin", "totalAssets"}}},
      {KvClient_AddTrade,
       {"AddTrade", {"portfolio", "symbol", "orderid", "price", "amount", "datetime", "tradeno", "value",
                     "accruedint"}}},
      {KvClient_UpdateOrder,
       {"UpdateOrder", {"portfolio", "symbol", "state", "action", "type", "validity", "price", "amount", "stop",
                        "filled", "datetime", "orderid", "orderno", "status_mask", "cookie", "description"}}},
      {KvClient_UpdatePosition, {"UpdatePosition", {"portfolio", "symbol", "avprice", "amount", "planned"}}},
      {KvClient_AddTickHistory,
       {"AddTickHistory", {"row", "nrows", "symbol", "datetime", "price", "volume", "tradeno", "action"}}},
      {KvClient_AddSymbol,
       {"AddSymbol", {"row", "nrows", "symbol", "short_name", "long_name", "type", "decimals", "lot_size",
                      "punkt", "step", "sec_ext_id", "sec_exch_name", "expiry_date", "days_before_expiry",
                      "strike"}}},
      {KvClient_OrderSucceeded, {"OrderSucceeded", {"cookie", "orderid"}}},
      {KvClient_OrderFailed, {"OrderFailed", {"cookie", "orderid", "reason"}}},
      {KvClient_AddPortfolio,
       {"AddPortfolio", {"row", "nrows", "portfolioName", "portfolioExch", "portfolioStatus"}}},
      {KvClient_SetMyTrade,
       {"SetMyTrade", {"row", "nrows", "portfolio", "symbol", "datetime", "price", "volume", "tradeno", "buysell",
                       "orderno", "value", "accruedint"}}},
      {KvClient_SetMyOrder,
       {"SetMyOrder", {"row", "nrows", "portfolio", "symbol", "state", "action", "type", "validity", "price",
                       "amount", "stop", "filled", "datetime", "id", "no", "cookie"}}},
      {KvClient_SetMyClosePos,
       {"SetMyClosePos", {"row", "nrows", "portfolio", "symbol", "amount", "price_buy", "price_sell", "postime",
                          "order_open", "order_close"}}},
      {KvClient_OrderCancelSucceeded, {"OrderCancelSucceeded", {"orderid"}}},
      {KvClient_OrderCancelFailed, {"OrderCancelFailed", {"orderid"}}},
      {KvClient_OrderMoveSucceeded, {"OrderMoveSucceeded", {"orderid"}}},
      {KvClient_OrderMoveFailed, {"OrderMoveFailed", {"orderid"}}},
      {KvClient_OrderErrorDescription, {"OrderErrorDescription", {"orderid", "description"}}},
  };
  return events;
}

std::string DateText(DATE date) {
  if (date == 0.0) return "0";
  SYSTEMTIME t{};
  if (!VariantTimeToSystemTime(date, &t)) return std::to_string(date);
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return text;
}

std::string NumberText(double v) {
  if (std::isnan(v)) return "none";  // a value the server did not send
  char text[64];
  snprintf(text, sizeof text, "%.10g", v);
  return text;
}

std::string ValueText(const VARIANT& v) {
  switch (v.vt) {
    case VT_BSTR: {
      std::string s = comrt::BstrToAnsi(v.bstrVal);
      if (s.empty() || s.find_first_of(" \"") != std::string::npos) return "\"" + s + "\"";
      return s;
    }
    case VT_I4: return std::to_string(v.lVal);
    case VT_I1: return std::to_string(static_cast<int>(static_cast<int8_t>(v.cVal)));
    case VT_R8: return NumberText(v.dblVal);
    case VT_DATE: return DateText(v.date);
    case VT_BOOL: return v.boolVal ? "true" : "false";
    default: return "(vt " + std::to_string(v.vt) + ")";
  }
}

std::string HrText(HRESULT hr) {
  static const std::map<HRESULT, const char*> serverCodes = {
      {KvErrorCode_SecurityNotFound, "KvErrorCode_SecurityNotFound"},
      {KvErrorCode_PortfolioNotFound, "KvErrorCode_PortfolioNotFound"},
      {KvErrorCode_NotConnected, "KvErrorCode_NotConnected"},
      {KvErrorCode_BadParameters, "KvErrorCode_BadParameters"},
      {KvErrorCode_InternalError, "KvErrorCode_InternalError"},
      {KvErrorCode_ExchangeNotAccessible, "KvErrorCode_ExchangeNotAccessible"},
  };
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  auto known = serverCodes.find(hr);
  std::string text = std::string(code) + " " + (known != serverCodes.end() ? known->second : comrt::HResultText(hr));
  // A failing method of the server leaves its own description.
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    comrt::Bstr description;
    info->GetDescription(description.Receive());
    info->Release();
    if (description.Length() > 0) text += ": " + description.Ansi();
  }
  return text;
}

// ---- output ----

std::mutex g_printMu;
const auto g_start = std::chrono::steady_clock::now();

void PrintLine(const std::string& line) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
  std::lock_guard<std::mutex> lock(g_printMu);
  printf("[%7.3f] %s\n", elapsed, line.c_str());
  fflush(stdout);
}

// ---- the event sink ----

// Answers QueryInterface for IUnknown, IDispatch and the event interface,
// prints every call of Invoke, and tells the main thread about the
// connection's state.
class EventPrinter final : public IDispatch {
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
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    const UINT count = params ? params->cArgs : 0;
    // The arguments come last first.
    auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[count - 1 - i]; };

    auto it = Events().find(dispid);
    std::string line = it != Events().end() ? it->second.name : "Event " + std::to_string(dispid);
    for (UINT i = 0; i < count; ++i) {
      line += ' ';
      if (it != Events().end() && i < it->second.params.size()) line += std::string(it->second.params[i]) + "=";
      line += ValueText(arg(i));
    }
    PrintLine(line);

    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[it != Events().end() ? it->second.name : "other"];
    if (dispid == KvClient_Connected) {
      ++connectedEvents_;
    } else if (dispid == KvClient_Disconnected) {
      disconnected_ = count > 0 && arg(0).vt == VT_BSTR ? comrt::BstrToAnsi(arg(0).bstrVal) : "";
    } else if (dispid == KvClient_AddSymbol && count >= 3 && arg(2).vt == VT_BSTR) {
      symbols_.push_back(comrt::BstrToAnsi(arg(2).bstrVal));
    } else if (dispid == KvClient_AddPortfolio && count >= 3 && arg(2).vt == VT_BSTR) {
      portfolios_.push_back(comrt::BstrToAnsi(arg(2).bstrVal));
    } else if (IsOrderResult(dispid)) {
      // The order id comes second after a cookie, else first.
      const UINT at = dispid == KvClient_OrderSucceeded || dispid == KvClient_OrderFailed ? 1 : 0;
      OrderResult r;
      r.dispid = dispid;
      if (at == 1 && count > 0 && arg(0).vt == VT_I4) r.cookie = arg(0).lVal;
      if (count > at && arg(at).vt == VT_BSTR) r.orderid = comrt::BstrToAnsi(arg(at).bstrVal);
      orderResults_.push_back(r);
    }
    cv_.notify_all();
    return S_OK;
  }

  static bool IsOrderResult(DISPID d) {
    return d == KvClient_OrderSucceeded || d == KvClient_OrderFailed || d == KvClient_OrderCancelSucceeded ||
           d == KvClient_OrderCancelFailed || d == KvClient_OrderMoveSucceeded || d == KvClient_OrderMoveFailed;
  }
  struct OrderResult {
    DISPID dispid = 0;
    LONG cookie = 0;
    std::string orderid;
  };

  // The main thread's view.
  std::mutex mu_;
  std::condition_variable cv_;
  int connectedEvents_ = 0;
  std::optional<std::string> disconnected_;
  std::vector<std::string> symbols_;
  std::vector<std::string> portfolios_;  // the masters GetPrortfolioList reported
  std::map<std::string, long> counts_;
  std::vector<OrderResult> orderResults_;

 private:
  std::atomic<ULONG> refs_{1};
};

// One line: this module's version and the server's, text and numbers.
void PrintVersions(IKvServer* server) {
  IQuarNetVersion* version = nullptr;
  if (FAILED(server->QueryInterface(IID_IQuarNetVersion, reinterpret_cast<void**>(&version)))) return;
  auto numbers = [](int a, int b, int c, int d) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
  };
  std::string line = "versions: client ";
  BSTR text = nullptr;
  INT major = 0, minor = 0, build = 0, rev = 0;
  HRESULT hr = version->GetKvClientVersionString(&text);
  line += SUCCEEDED(hr) ? "\"" + comrt::BstrToAnsi(text) + "\"" : HrText(hr);
  SysFreeString(text);
  text = nullptr;
  hr = version->GetKvClientVersion(&major, &minor, &build, &rev);
  if (SUCCEEDED(hr)) line += " (" + numbers(major, minor, build, rev) + ")";
  line += ", server ";
  hr = version->GetServerVersionString(&text);
  line += SUCCEEDED(hr) ? "\"" + comrt::BstrToAnsi(text) + "\"" : HrText(hr);
  SysFreeString(text);
  hr = version->GetServerVersion(&major, &minor, &build, &rev);
  if (SUCCEEDED(hr)) line += " (" + numbers(major, minor, build, rev) + ")";
  version->Release();
  PrintLine(line);
}

// The local wall-clock time as an automation date (days since 1899-12-30).
DATE LocalNow() {
  std::tm local{};
  if (!platform::ToLocalTime(platform::WallClockNow().seconds, &local)) return 0;
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(local.tm_year + 1900);
  t.wMonth = static_cast<WORD>(local.tm_mon + 1);
  t.wDay = static_cast<WORD>(local.tm_mday);
  t.wHour = static_cast<WORD>(local.tm_hour);
  t.wMinute = static_cast<WORD>(local.tm_min);
  t.wSecond = static_cast<WORD>(local.tm_sec);
  DOUBLE date = 0;
  return SystemTimeToVariantTime(&t, &date) ? date : 0;
}

// ---- options ----

struct Options {
  double seconds = 10;
  std::vector<std::string> symbols;
  int history = 3;  // one-minute bars and past trades asked for per symbol
  std::string host, login, password;
  uint16_t port = 0;
  bool bundled = true;
  std::vector<std::string> portfolios;  // masters to listen to
  // --place, --move, --cancel.
  struct Order {
    std::string portfolio, symbol;
    KvOrder_Action action = KvOrder_Action_Buy;
    double price = 0, amount = 0;
    std::optional<double> moveTo;
    bool cancel = false;
  };
  std::optional<Order> order;
  std::optional<double> moveTo;
  bool cancel = false;
};

// "A,B,,C" as {"A", "B", "C"}.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= value.size();) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    if (comma > at) items.push_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

void Usage(FILE* out) {
  fprintf(out,
          "usage: example_client [--seconds N] [--symbols A,B,...] [--portfolios P,...] [--history N]\n"
          "                      [--place PORTFOLIO,SYMBOL,buy|sell,PRICE,AMOUNT [--move PRICE] [--cancel]]\n"
          "                      [host port login password]\n"
          "Connects to the server given, or to a bundled loopback server on 127.0.0.1 when none is,\n"
          "subscribes to quotes, order books and trades of the symbols (or a few of its own choice)\n"
          "and prints every event. Runs for N seconds (default 10, 0: until Ctrl-C).\n"
          "  --seconds N       0 to 10000000; 0 runs until Ctrl-C or SIGTERM\n"
          "  --symbols A,B     the symbols to subscribe to (default: the bundled server's\n"
          "                    featured ones, or the first three of the server's list)\n"
          "  --portfolios P,Q  the master portfolios to listen to (default: the first master of\n"
          "                    the portfolio list the server gives at connect)\n"
          "  --history N       also ask for the last N one-minute bars and trades of each\n"
          "                    symbol (GetBars, GetTrades); 0 to 100000, default 3, 0: none\n"
          "  host port login password   a server of your own; port 1 to 65535 (the logon port)\n"
          "  --place PORTFOLIO,SYMBOL,buy|sell,PRICE,AMOUNT\n"
          "                    once connected, place a limit order (cookie 1) for the master\n"
          "                    portfolio and print its result\n"
          "  --move PRICE      then move the placed order to PRICE\n"
          "  --cancel          then cancel the placed order\n"
          "Registry and log: with QUARNET_REGISTRY_DIR unset, the client keeps both in\n"
          "\"example-home\" beside its executable (registry/ and data/Orvalis/quarnet4-cli.log)\n"
          "and registers the libquarnet4.so found beside it there. With QUARNET_REGISTRY_DIR\n"
          "set, it uses that registry (registering the module only when the class is missing)\n"
          "and the log goes to $XDG_DATA_HOME/Orvalis (default ~/.local/share/Orvalis).\n"
          "On Windows the registry is the system's: when the class is not registered, the client\n"
          "registers the quarnet4.dll beside it for the current user first.\n");
}

bool ParsePrice(const std::string& text, double* value) {
  char* end = nullptr;
  *value = strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(*value) && *value >= 0;
}

// --place PORTFOLIO,SYMBOL,buy|sell,PRICE,AMOUNT or --move PRICE.
bool ParseOrderOption(const std::string& option, const std::string& value, Options* o, std::string* error) {
  if (option == "--move") {
    double price = 0;
    if (!ParsePrice(value, &price)) {
      *error = "bad option --move " + value + " (a price, 0 or more)";
      return false;
    }
    o->moveTo = price;
    return true;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at <= value.size();) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    parts.push_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  Options::Order order;
  bool ok = parts.size() == 5 && !parts[0].empty() && !parts[1].empty() && (parts[2] == "buy" || parts[2] == "sell") &&
            ParsePrice(parts[3], &order.price) && ParsePrice(parts[4], &order.amount) && order.amount > 0;
  if (!ok) {
    *error = "bad option --place " + value + " (PORTFOLIO,SYMBOL,buy|sell,PRICE,AMOUNT; amount above 0)";
    return false;
  }
  order.portfolio = parts[0];
  order.symbol = parts[1];
  order.action = parts[2] == "buy" ? KvOrder_Action_Buy : KvOrder_Action_Sell;
  o->order = order;
  return true;
}

// Reads the command line into *o. On a mistake, *error names the argument
// and what would have been valid.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      exit(0);
    } else if (arg == "--cancel") {
      o->cancel = true;
    } else if (arg == "--place" || arg == "--move") {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      if (!ParseOrderOption(arg, argv[++i], o, error)) return false;
    } else if (arg == "--seconds" || arg == "--symbols" || arg == "--history") {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      const std::string value = argv[++i];
      if (arg == "--seconds") {
        char* end = nullptr;
        o->seconds = strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(o->seconds >= 0) || o->seconds > 1e7) {
          *error = "bad option --seconds " + value + " (a number of seconds from 0 to 10000000; 0: until stopped)";
          return false;
        }
      } else if (arg == "--history") {
        char* end = nullptr;
        const long n = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0 || n > 100000) {
          *error = "bad option --history " + value + " (a number of bars and trades from 0 to 100000)";
          return false;
        }
        o->history = static_cast<int>(n);
      } else {
        for (size_t at = 0; at <= value.size();) {
          size_t comma = value.find(',', at);
          if (comma == std::string::npos) comma = value.size();
          if (comma > at) o->symbols.push_back(value.substr(at, comma - at));
          at = comma + 1;
        }
      }
    } else if (arg == "--portfolios") {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      o->portfolios = SplitList(argv[++i]);
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option " + arg +
               " (options: --seconds N, --symbols A,B,..., --portfolios P,..., --history N, "
               "--place P,S,buy|sell,PRICE,AMOUNT, --move PRICE, --cancel, --help)";
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if ((o->moveTo || o->cancel) && !o->order) {
    *error = "--move and --cancel act on the order of --place, which is missing";
    return false;
  }
  if (o->order) {
    o->order->moveTo = o->moveTo;
    o->order->cancel = o->cancel;
  }
  if (positional.empty()) return true;
  if (positional.size() != 4) {
    *error = "a server takes four arguments, host port login password; got " + std::to_string(positional.size());
    return false;
  }
  char* end = nullptr;
  errno = 0;
  long port = strtol(positional[1].c_str(), &end, 10);
  if (positional[1].empty() || errno != 0 || *end != '\0' || port < 1 || port > 65535) {
    *error = "bad port " + positional[1] + " (1 to 65535)";
    return false;
  }
  o->bundled = false;
  o->host = positional[0];
  o->port = static_cast<uint16_t>(port);
  o->login = positional[2];
  o->password = positional[3];
  return true;
}

// ---- finding and registering the module ----

std::string ExecutableFolder() {
  const std::string path = platform::ModuleFileOf(reinterpret_cast<const void*>(&ExecutableFolder));
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

#if defined(_WIN32)
const char kModuleFile[] = "\\quarnet4.dll";

// What a setup program does for one user: load the module and call
// DllInstall(TRUE, "user"). The module stays loaded; activation finds it
// again.
HRESULT RegisterModule(const std::string& module) {
  HMODULE handle = LoadLibraryA(module.c_str());
  if (!handle) {
    fprintf(stderr, "example_client: cannot load %s: error %lu\n", module.c_str(), GetLastError());
    return CO_E_DLLNOTFOUND;
  }
  auto install = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR)>(
      reinterpret_cast<void*>(GetProcAddress(handle, "DllInstall")));
  return install ? install(TRUE, L"user") : CO_E_ERRORINDLL;
}
#else
const char kModuleFile[] = "/libquarnet4.so";

bool MakeFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directory(path, error);
  errno = error.value();
  return !error;
}

// What a setup program does: load the module and call its
// DllRegisterServer. The module stays loaded; activation finds it again.
HRESULT RegisterModule(const std::string& module) {
  void* handle = dlopen(module.c_str(), RTLD_NOW);
  if (!handle) {
    fprintf(stderr, "example_client: cannot load %s: %s\n", module.c_str(), dlerror());
    return CO_E_DLLNOTFOUND;
  }
  auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllRegisterServer"));
  return registerServer ? registerServer() : CO_E_ERRORINDLL;
}
#endif

HRESULT CreateServer(IKvServer** server) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(QUARNET4_PROGID, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, reinterpret_cast<void**>(server));
}

// ---- stop requests ----

// Ctrl-C and SIGTERM (on Windows Ctrl-C, Ctrl-Break or the console's
// closing) are waited for by a thread of their own; the main thread waits
// on the sink's condition, which that thread also notifies.
struct StopRequests {
  std::atomic<bool> received{false};
  std::string name;  // the request's, written before received is set
  std::atomic<bool> done{false};
  std::thread thread;

  // Before any other thread exists (see platform/stop_request.h).
  StopRequests() { platform::CatchStopRequests(); }
  void Start(EventPrinter* sink) {
    thread = std::thread([this, sink] {
      while (!done.load()) {
        std::string request = platform::WaitForStopRequest(100);
        if (request.empty()) continue;
        name = std::move(request);
        received = true;
        std::lock_guard<std::mutex> lock(sink->mu_);
        sink->cv_.notify_all();
        return;
      }
    });
  }
  void Stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
  ~StopRequests() { Stop(); }
};

BSTR Text(const std::string& s) { return comrt::AnsiToBstr(s); }

// Places the --place order, then moves and cancels it when asked, each
// step once the step before has its result (at most 10 s each). The calls
// are printed here, their result events by the sink. Gives up when the
// connection ends or a stop signal comes.
void RunOrder(IKvServer* server, EventPrinter* sink, StopRequests& stops, const Options::Order& order) {
  constexpr LONG kCookie = 1;
  size_t seen = 0;  // order results looked at so far
  // The next result of one of `wanted`.
  auto wait = [&](std::vector<DISPID> wanted, EventPrinter::OrderResult* got) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> lock(sink->mu_);
    for (;;) {
      while (seen < sink->orderResults_.size()) {
        const EventPrinter::OrderResult& r = sink->orderResults_[seen++];
        if (std::find(wanted.begin(), wanted.end(), r.dispid) != wanted.end()) {
          *got = r;
          return true;
        }
      }
      if (stops.received.load() || sink->disconnected_) return false;
      if (sink->cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        PrintLine("no order result within 10 s");
        return false;
      }
    }
  };
  auto said = [](const std::string& what, HRESULT hr) { PrintLine(what + (FAILED(hr) ? ": " + HrText(hr) : ": ok")); };

  BSTR portfolio = Text(order.portfolio), symbol = Text(order.symbol);
  BSTR orderid = nullptr;
  EventPrinter::OrderResult result;
  HRESULT hr = server->PlaceOrder(portfolio, symbol, order.action, KvOrder_Type_Limit, KvOrder_Validity_Day,
                                  order.price, order.amount, 0.0, kCookie);
  said(("PlaceOrder " + order.portfolio + " " + order.symbol + " " +
        (order.action == KvOrder_Action_Buy ? "buy " : "sell ") + NumberText(order.amount) + " at " +
        NumberText(order.price) + " cookie " + std::to_string(kCookie)),
       hr);
  bool placed = SUCCEEDED(hr) && wait({KvClient_OrderSucceeded, KvClient_OrderFailed}, &result) &&
                result.dispid == KvClient_OrderSucceeded;
  if (placed) orderid = Text(result.orderid);
  if (placed && order.moveTo) {
    hr = server->MoveOrder(portfolio, symbol, orderid, *order.moveTo);
    said("MoveOrder " + result.orderid + " to " + NumberText(*order.moveTo), hr);
    // A moved order may come back under a new number.
    if (SUCCEEDED(hr) && wait({KvClient_OrderMoveSucceeded, KvClient_OrderMoveFailed}, &result) &&
        result.dispid == KvClient_OrderMoveSucceeded && !result.orderid.empty() && result.orderid != "0") {
      SysFreeString(orderid);
      orderid = Text(result.orderid);
    }
  }
  if (placed && order.cancel) {
    hr = server->CancelOrder(portfolio, symbol, orderid);
    said("CancelOrder " + comrt::BstrToAnsi(orderid), hr);
    if (SUCCEEDED(hr)) wait({KvClient_OrderCancelSucceeded, KvClient_OrderCancelFailed}, &result);
  }
  SysFreeString(orderid);
  SysFreeString(portfolio);
  SysFreeString(symbol);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "example_client: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  StopRequests stops;

  const std::string folder = ExecutableFolder();
  const std::string module = folder + kModuleFile;
#if defined(_WIN32)
  // The server calls the sink on its own threads: this thread needs no
  // message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    fprintf(stderr, "example_client: CoInitializeEx failed\n");
    return 1;
  }
  const bool privateHome = false;
  PrintLine("registry: the system's");
#else
  const bool privateHome = getenv("QUARNET_REGISTRY_DIR") == nullptr;
  if (privateHome) {
    // The registry and the server's log folder stay out of the user's home.
    const std::string home = folder + "/example-home";
    if (!MakeFolder(home) || !MakeFolder(home + "/data")) {
      fprintf(stderr, "example_client: cannot create %s: %s\n", home.c_str(), strerror(errno));
      return 1;
    }
    setenv("QUARNET_REGISTRY_DIR", (home + "/registry").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  }
  PrintLine(std::string("registry: ") + getenv("QUARNET_REGISTRY_DIR"));
#endif

  // The object, by its ProgID. A private registry gets this build's module
  // registered first; another registry only when the class is missing.
  IKvServer* server = nullptr;
  HRESULT hr = privateHome ? RegisterModule(module) : S_OK;
  if (SUCCEEDED(hr)) hr = CreateServer(&server);
  if (!privateHome && (hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND)) {
    PrintLine("registering " + module);
    hr = RegisterModule(module);
    if (SUCCEEDED(hr)) hr = CreateServer(&server);
  }
  if (FAILED(hr) || !server) {
    fprintf(stderr, "example_client: cannot create QuarNET4.KvServer: %s\n", HrText(hr).c_str());
    return 1;
  }
  PrintLine("created QuarNET4.KvServer");

  // The sink.
  EventPrinter* sink = new EventPrinter;
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  hr = server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKvClient, &point);
  if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
  if (container) container->Release();
  if (FAILED(hr)) {
    fprintf(stderr, "example_client: cannot advise the event sink: %s\n", HrText(hr).c_str());
    if (point) point->Release();
    server->Release();
    sink->Release();
    return 1;
  }
  stops.Start(sink);

  // The bundled server, when no other is given.
  std::unique_ptr<testing_support::DemoMarket> market;
  if (options.bundled) {
    testing_support::DemoMarketOptions marketOptions;
    marketOptions.tickMs = 1000;
    market = std::make_unique<testing_support::DemoMarket>(marketOptions);
    options.host = "127.0.0.1";
    options.port = market->tls_port();
    options.login = market->login();
    options.password = market->password();
    if (options.symbols.empty()) options.symbols = market->FeaturedSymbols();
    PrintLine("bundled loopback trading server on 127.0.0.1, logon port " + std::to_string(options.port) +
              ", data port " + std::to_string(market->plain_port()));
  }

  int status = 0;
  PrintLine("connect " + options.host + ":" + std::to_string(options.port) + " as " + options.login);
  BSTR host = Text(options.host), login = Text(options.login), password = Text(options.password);
  hr = server->connect(host, options.port, login, password);
  SysFreeString(host);
  SysFreeString(login);
  SysFreeString(password);
  if (FAILED(hr)) {
    PrintLine("connect failed: " + HrText(hr));
    status = 1;
  }

  // Wait for the events that need an answer from here, the time limit or a
  // stop signal.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000));
  bool subscribed = false;
  std::vector<std::string> subscriptions;
  std::vector<std::string> portfolioSubscriptions;
  while (status == 0) {
    bool connected = false;
    {
      std::unique_lock<std::mutex> lock(sink->mu_);
      auto ready = [&] {
        return stops.received.load() || sink->disconnected_ || (!subscribed && sink->connectedEvents_ > 0);
      };
      if (options.seconds > 0) {
        if (!sink->cv_.wait_until(lock, deadline, ready)) break;  // time is up
      } else {
        sink->cv_.wait(lock, ready);
      }
      if (stops.received.load()) break;
      if (sink->disconnected_) {
        status = 1;  // the connection failed or was lost
        break;
      }
      connected = true;
    }
    if (connected && !subscribed) {
      subscribed = true;
      VARIANT_BOOL isConnected = VARIANT_FALSE;
      server->IsConnected(&isConnected);
      PrintLine(std::string("IsConnected: ") + (isConnected == VARIANT_TRUE ? "true" : "false"));
      PrintVersions(server);
      // The securities list arrives as AddSymbol events, on this thread.
      hr = server->GetSymbols();
      if (FAILED(hr)) PrintLine("GetSymbols failed: " + HrText(hr));
      if (options.symbols.empty()) {
        std::string taken;
        {
          std::lock_guard<std::mutex> lock(sink->mu_);
          for (size_t i = 0; i < sink->symbols_.size() && i < 3; ++i) options.symbols.push_back(sink->symbols_[i]);
        }
        for (const std::string& symbol : options.symbols) taken += (taken.empty() ? "" : ",") + symbol;
        PrintLine("no --symbols given: taking the first of the list: " + (taken.empty() ? "none" : taken));
      }
      for (const std::string& symbol : options.symbols) {
        BSTR s = Text(symbol);
        struct {
          const char* name;
          HRESULT (IKvServer::*method)(BSTR);
        } const listens[] = {{"ListenQuotes", &IKvServer::ListenQuotes},
                             {"ListenBidAsks", &IKvServer::ListenBidAsks},
                             {"ListenTicks", &IKvServer::ListenTicks}};
        bool any = false;
        for (const auto& l : listens) {
          hr = (server->*l.method)(s);
          PrintLine(std::string(l.name) + " " + symbol + (FAILED(hr) ? ": " + HrText(hr) : ": ok"));
          any = any || SUCCEEDED(hr);
        }
        // The recent past: bars newest first, then trades oldest first.
        if (options.history > 0) {
          const DATE now = LocalNow();
          hr = server->GetBars(s, KvBarInterval_1Min, now, options.history);
          PrintLine("GetBars " + symbol + (FAILED(hr) ? ": " + HrText(hr) : ": ok"));
          hr = server->GetTrades(s, now, options.history);
          PrintLine("GetTrades " + symbol + (FAILED(hr) ? ": " + HrText(hr) : ": ok"));
        }
        SysFreeString(s);
        if (any) subscriptions.push_back(symbol);
      }
      // The master portfolios arrive as AddPortfolio events, on this thread;
      // their streams' records then come as SetPortfolio, UpdateOrder,
      // AddTrade and UpdatePosition.
      hr = server->GetPrortfolioList();
      if (FAILED(hr)) PrintLine("GetPrortfolioList failed: " + HrText(hr));
      if (options.portfolios.empty()) {
        std::lock_guard<std::mutex> lock(sink->mu_);
        if (!sink->portfolios_.empty()) options.portfolios.push_back(sink->portfolios_.front());
      }
      for (const std::string& portfolio : options.portfolios) {
        BSTR p = Text(portfolio);
        hr = server->ListenPortfolio(p);
        SysFreeString(p);
        PrintLine("ListenPortfolio " + portfolio + (FAILED(hr) ? ": " + HrText(hr) : ": ok"));
        if (SUCCEEDED(hr)) portfolioSubscriptions.push_back(portfolio);
      }
      if (options.order) RunOrder(server, sink, stops, *options.order);
    }
  }
  if (stops.received.load()) PrintLine("stopping: " + stops.name);

  // Cancel what was subscribed, then disconnect: "Disconnected by user".
  // A connection that failed or was lost has already said so in its own
  // Disconnected event; it needs neither, and releasing the object ends
  // what is left of it.
  if (status == 0) {
    for (const std::string& symbol : subscriptions) {
      BSTR s = Text(symbol);
      for (auto method : {&IKvServer::CancelQuotes, &IKvServer::CancelBidAsks, &IKvServer::CancelTicks}) {
        hr = (server->*method)(s);
        if (FAILED(hr)) PrintLine("cancel " + symbol + " failed: " + HrText(hr));
      }
      SysFreeString(s);
    }
    for (const std::string& portfolio : portfolioSubscriptions) {
      BSTR p = Text(portfolio);
      hr = server->CancelPortfolio(p);
      SysFreeString(p);
      if (FAILED(hr)) PrintLine("cancel " + portfolio + " failed: " + HrText(hr));
    }
    PrintLine("disconnect");
    hr = server->disconnect();
    if (FAILED(hr)) PrintLine("disconnect failed: " + HrText(hr));
  }

  point->Unadvise(cookie);
  point->Release();
  server->Release();
  if (market) market->Stop();

  {
    std::lock_guard<std::mutex> lock(sink->mu_);
    std::string summary = "events:";
    for (const auto& [name, n] : sink->counts_) summary += " " + name + "=" + std::to_string(n);
    PrintLine(summary);
  }
  stops.Stop();  // its thread uses the sink
  sink->Release();
#if defined(_WIN32)
  CoUninitialize();
#endif
  return status;
}
