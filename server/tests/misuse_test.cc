// A client that misuses the object, through IDispatch::Invoke as a script
// would: every method of IKvServer, listed from the object's own type
// information (so a method added later is swept too), called before
// connect and after disconnect, with null, empty, huge and hostile strings,
// unknown symbols and portfolios, enumerations out of range and arguments
// of the wrong type; then from inside every kind of event handler, with
// connect, disconnect and the last Release there too. Every call must
// answer: S_OK, or a KvErrorCode whose description the error object holds,
// or the dispatch error of a bad argument; nothing may crash or hang.
// Each table prints one line per cell.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module_session.h"
#include "testing/market/demo_market.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace {

using server_test::ComPtr;
using server_test::RecordedCall;
using server_test::Security;
using server_test::TakeThreadError;
using testing_support::Eventually;
using testing_support::LogonScript;

// ---------------------------------------------------------------------------
// The methods, from the type information

struct Param {
  std::string name;
  VARTYPE vt = VT_EMPTY;  // VT_BYREF | the pointee for an [out] parameter
};

struct Method {
  IDispatch* object = nullptr;  // the interface it is called through
  DISPID id = 0;
  std::string name;
  std::vector<Param> params;
};

std::vector<Method> MethodsOf(IDispatch* object) {
  std::vector<Method> methods;
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(object->GetTypeInfo(0, 0, info.Receive()), S_OK);
  if (!info) return methods;
  TYPEATTR* attr = nullptr;
  EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
  if (!attr) return methods;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (info->GetFuncDesc(i, &f) != S_OK || !f) continue;
    BSTR names[32] = {};
    UINT count = 0;
    info->GetNames(f->memid, names, 32, &count);
    Method m;
    m.object = object;
    m.id = f->memid;
    m.name = count ? comrt::BstrToAnsi(names[0]) : "?";
    for (SHORT p = 0; p < f->cParams; ++p) {
      const TYPEDESC& t = f->lprgelemdescParam[p].tdesc;
      Param param;
      param.name = static_cast<UINT>(p + 1) < count ? comrt::BstrToAnsi(names[p + 1]) : "?";
      param.vt = t.vt == VT_PTR && t.lptdesc ? static_cast<VARTYPE>(VT_BYREF | t.lptdesc->vt) : t.vt;
      m.params.push_back(param);
    }
    for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
    info->ReleaseFuncDesc(f);
    methods.push_back(m);
  }
  info->ReleaseTypeAttr(attr);
  return methods;
}

// The methods of both dual interfaces of the object; *version keeps the
// second one.
std::vector<Method> AllMethods(IKvServer* server, ComPtr<IQuarNetVersion>* version) {
  std::vector<Method> methods = MethodsOf(server);
  EXPECT_EQ(server->QueryInterface(IID_IQuarNetVersion, version->ReceiveVoid()), S_OK);
  if (*version) {
    std::vector<Method> more = MethodsOf(version->get());
    methods.insert(methods.end(), more.begin(), more.end());
  }
  return methods;
}

// ---------------------------------------------------------------------------
// Calls through Invoke

// What a call answered: the HRESULT of Invoke, the method's own code (the
// EXCEPINFO's for DISP_E_EXCEPTION) and its description.
struct Outcome {
  HRESULT invoke = S_OK;
  HRESULT code = S_OK;
  std::string description;
  UINT argErr = UINT_MAX;
};

std::string CodeName(HRESULT hr) {
  static const std::map<HRESULT, const char*> names = {
      {S_OK, "S_OK"},
      {KvErrorCode_SecurityNotFound, "SecurityNotFound"},
      {KvErrorCode_PortfolioNotFound, "PortfolioNotFound"},
      {KvErrorCode_NotConnected, "NotConnected"},
      {KvErrorCode_BadParameters, "BadParameters"},
      {KvErrorCode_InternalError, "InternalError"},
      {KvErrorCode_ExchangeNotAccessible, "ExchangeNotAccessible"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
  };
  auto it = names.find(hr);
  if (it != names.end()) return it->second;
  char text[16];
  snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

bool IsKvErrorCode(HRESULT hr) {
  return hr == KvErrorCode_SecurityNotFound || hr == KvErrorCode_PortfolioNotFound ||
         hr == KvErrorCode_NotConnected || hr == KvErrorCode_BadParameters || hr == KvErrorCode_InternalError ||
         hr == KvErrorCode_ExchangeNotAccessible;
}

// A description as a table line shows it: control characters escaped and
// long texts shortened, with their length.
std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 60)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  if (text.size() > 60) out += "...(" + std::to_string(text.size()) + " chars)";
  return out;
}

void PrintCell(const std::string& table, const std::string& method, const std::string& cell, const Outcome& o) {
  printf("[%s] %-24s %-34s %-22s %s\n", table.c_str(), method.c_str(), Shown(cell).c_str(), CodeName(o.code).c_str(),
         Shown(o.description).c_str());
}

// The argument values of a valid call, by parameter name; a test changes
// one of them to misuse it.
struct Arguments {
  std::string symbol = "SBER";
  std::string portfolio = "M1";
  std::string orderid = "1";
  std::string ip = "127.0.0.1";
  std::string login = "u";
  std::string password = "p";
  USHORT port = 0;
};

// Storage for the VARIANTs of one call, cleared at the end of its scope.
class CallFrame {
 public:
  CallFrame(const Method& m, const Arguments& a) : m_(m), args_(m.params.size()) {
    out_.reserve(m.params.size());  // the arguments point into it
    for (size_t p = 0; p < m.params.size(); ++p) {
      VARIANT& v = Arg(p);
      VariantInit(&v);
      Fill(m.params[p], a, v);
    }
  }
  ~CallFrame() {
    for (VARIANT& v : args_) VariantClear(&v);
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // The VARIANT of parameter p (rgvarg holds the last parameter first).
  VARIANT& Arg(size_t p) { return args_[args_.size() - 1 - p]; }
  // A BSTR of these bytes (ASCII), embedded NULs kept; null for nothing.
  void SetString(size_t p, const std::optional<std::string>& text) {
    VARIANT& v = Arg(p);
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = nullptr;
    if (text) {
      std::u16string wide(text->begin(), text->end());
      v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
  }
  void SetLong(size_t p, LONG value) {
    VARIANT& v = Arg(p);
    VariantClear(&v);
    v.vt = VT_I4;
    v.lVal = value;
  }

  Outcome Invoke() {
    DISPPARAMS params{args_.empty() ? nullptr : args_.data(), nullptr, static_cast<UINT>(args_.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    Outcome o;
    o.invoke = m_.object->Invoke(m_.id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, &o.argErr);
    o.code = o.invoke;
    if (o.invoke == DISP_E_EXCEPTION) {
      o.code = excep.scode;
      if (excep.bstrDescription) o.description = comrt::BstrToAnsi(excep.bstrDescription);
      // The error object holds the same text.
      auto error = TakeThreadError();
      EXPECT_TRUE(error) << m_.name;
      if (error) {
        EXPECT_EQ(error->description, o.description) << m_.name;
      }
    }
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    VariantClear(&result);
    return o;
  }

 private:
  void Fill(const Param& p, const Arguments& a, VARIANT& v) {
    switch (p.vt) {
      case VT_BSTR: {
        std::string text = "x";
        if (p.name == "symbol") text = a.symbol;
        else if (p.name == "portfolio") text = a.portfolio;
        else if (p.name == "orderid") text = a.orderid;
        else if (p.name == "ip") text = a.ip;
        else if (p.name == "login") text = a.login;
        else if (p.name == "password") text = a.password;
        else if (p.name == "paramsSet") text = "";
        v.vt = VT_BSTR;
        v.bstrVal = comrt::AnsiToBstr(text);
        break;
      }
      case VT_UI2:
        v.vt = VT_UI2;
        v.uiVal = a.port;
        break;
      case VT_R8:
        v.vt = VT_R8;
        v.dblVal = p.name == "stop" ? 0.0 : p.name == "amount" ? 1.0 : 10.0;
        break;
      case VT_DATE:
        v.vt = VT_DATE;
        v.date = server_test::AutomationDate(2024, 3, 5, 12, 0);
        break;
      case VT_I4:
      case VT_INT: {
        static const std::map<std::string, LONG> values = {
            {"action", KvOrder_Action_Buy}, {"type", KvOrder_Type_Limit}, {"validity", KvOrder_Validity_Day},
            {"interval", KvBarInterval_Day}, {"mode", KvOrder_All},       {"cookie", 7},
            {"count", 2}};
        auto it = values.find(p.name);
        v.vt = p.vt;
        v.lVal = it == values.end() ? 1 : it->second;
        break;
      }
      default:
        if (p.vt & VT_BYREF) {
          // An [out] parameter: a VARIANT of the caller's to fill.
          out_.emplace_back();
          VariantInit(&out_.back());
          v.vt = VT_BYREF | VT_VARIANT;
          v.pvarVal = &out_.back();
        }
        break;
    }
  }

  const Method& m_;
  std::vector<VARIANT> args_;
  std::vector<VARIANT> out_;
};

// The methods that change the connection; swept on their own.
bool ChangesConnection(const std::string& name) { return name == "connect" || name == "disconnect"; }

const Method* Find(const std::vector<Method>& methods, const std::string& name) {
  for (const Method& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

// An answer that keeps the contract whatever it is: S_OK, or a KvErrorCode
// with a description.
void ExpectSound(const Method& m, const Outcome& o) {
  if (o.code == S_OK) return;
  EXPECT_TRUE(IsKvErrorCode(o.code)) << m.name << ": " << CodeName(o.code);
  EXPECT_FALSE(o.description.empty()) << m.name;
}

struct Expected {
  HRESULT code;
  std::string description;
};

void ExpectAnswer(const Method& m, const Outcome& o, const std::optional<Expected>& e) {
  ExpectSound(m, o);
  if (!e) return;
  EXPECT_EQ(CodeName(o.code), CodeName(e->code)) << m.name;
  if (e->code != S_OK) {
    EXPECT_EQ(o.description, e->description) << m.name;
  }
}

constexpr const char* kNullParameter = "Some one string parameter is null, it is not allowed";

// What each method answers without a connection, valid arguments given.
// The server's version needs a library instance only (`instance`; nothing
// when unknown): a refused logon leaves one, disconnect does not.
std::optional<Expected> WithoutConnection(const std::string& method, std::optional<bool> instance = false) {
  static const std::set<std::string> succeed = {"IsConnected", "ConfigureClient",          "ConfigureServer",
                                                "disconnect",  "GetKvClientVersionString", "GetKvClientVersion"};
  if (succeed.count(method)) return Expected{S_OK, ""};
  if (method == "GetServerVersionString" || method == "GetServerVersion") {
    if (!instance) return std::nullopt;
    return *instance ? Expected{S_OK, ""} : Expected{KvErrorCode_InternalError, "Not connected.."};
  }
  if (method == "PlaceOrder")
    return Expected{KvErrorCode_NotConnected, "Connection not established.. try to connect first!"};
  if (method == "connect") return std::nullopt;
  return Expected{KvErrorCode_NotConnected, "Connection not established"};
}

// What each method answers for a null string, connected or not.
Expected ForNullString(const std::string& method) {
  static const std::map<std::string, std::string> texts = {
      {"GetMyPortfolioData", "Bad portfolio parameters!"},
      {"PlaceOrder", "Bad portfolio/symbol parameters!"},
      {"CancelOrder", "Bad portfolio/symbol parameters!"},
      {"MoveOrder", "Bad portfolio/orderId parameters!"},
      {"GetOrderErrorDescription", "OrderId is null"},
      {"ConfigureClient", "paramsSet is null ptr, use emply string like no params"},
  };
  if (method == "ConfigureServer") return {S_OK, ""};
  auto it = texts.find(method);
  return {KvErrorCode_BadParameters, it == texts.end() ? kNullParameter : it->second};
}

// A reported text as it is stored: up to its first NUL, cut to 1023
// characters.
std::string Stored(const std::string& text) { return std::string(text.c_str()).substr(0, 1023); }

// ---------------------------------------------------------------------------
// Against the loopback trading server

class MisuseTest : public server_test::LoopbackSessionTest {
 protected:
  void SetUp() override {
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}, {"OMS", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    // M1 trades on EQ and, through M1F, on FORTS; X9 is a trading
    // portfolio of M1, not a master.
    script.portfolios = {"EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tX9\t0\tM1"};
    market_.AddAccount({"u", "p", script});
    market_.SetSecurities({Security("SBER"), Security("SiH4", "FORTS"), Security("AAPL", "SPB"),
                           Security("BAD\nSYM"), Security("BAD\r\nX-Injected: 1")});
    ASSERT_NO_FATAL_FAILURE(CreateModule());
    methods_ = AllMethods(server_.get(), &version_);
    ASSERT_GE(methods_.size(), 20u);
    args_.port = market_.tls_port();
  }

  // Connects again when a cell before this one lost the connection (a
  // refused request may end in Disconnected).
  void EnsureConnected() {
    if (Connected()) return;
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(Events(KvClient_Connected).size() + 1));
  }

  Outcome Call(const Method& m, const std::function<void(CallFrame&)>& change = nullptr) {
    CallFrame frame(m, args_);
    if (change) change(frame);
    return frame.Invoke();
  }

  // Every method without a connection, valid arguments given.
  void SweepWithoutConnection(const std::string& table, std::optional<bool> instance) {
    for (const Method& m : methods_) {
      if (m.name == "connect") continue;
      SCOPED_TRACE(table + " " + m.name);
      Outcome o = Call(m);
      PrintCell(table, m.name, "valid arguments", o);
      ExpectAnswer(m, o, WithoutConnection(m.name, instance));
    }
  }

  // Every string parameter of every method null.
  void SweepNullStrings(const std::string& table) {
    for (const Method& m : methods_) {
      for (size_t p = 0; p < m.params.size(); ++p) {
        if (m.params[p].vt != VT_BSTR) continue;
        SCOPED_TRACE(table + " " + m.name + " " + m.params[p].name);
        Outcome o = Call(m, [&](CallFrame& f) { f.SetString(p, std::nullopt); });
        PrintCell(table, m.name, m.params[p].name + " null", o);
        ExpectAnswer(m, o, ForNullString(m.name));
      }
    }
  }

  std::vector<Method> methods_;
  ComPtr<IQuarNetVersion> version_;
  Arguments args_;
};

TEST_F(MisuseTest, EveryMethodBeforeConnectAndAfterDisconnect) {
  SweepWithoutConnection("before connect", false);
  SweepNullStrings("null, before connect");
  ConnectAndWait();
  SweepNullStrings("null, connected");
  ASSERT_EQ(server_->disconnect(), S_OK);
  SweepWithoutConnection("after disconnect", false);
  // A connect that fails, then the same again.
  comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, wrong{std::string_view("wrong")};
  const size_t before = Disconnects().size();
  ASSERT_EQ(server_->connect(host.get(), market_.tls_port(), login.get(), wrong.get()), S_OK);
  ASSERT_TRUE(Eventually([&] { return Disconnects().size() > before; }));
  SweepWithoutConnection("after a refused logon", std::nullopt);
}

TEST_F(MisuseTest, HostileStringsInEveryStringParameter) {
  ConnectAndWait();
  const std::string huge(1 << 20, 'A');
  // Each parameter's valid value spoiled several ways; {text, what it is}.
  auto variants = [&](const std::string& valid) {
    return std::vector<std::pair<std::string, std::string>>{
        {"", "empty"},
        {huge, "1 MB"},
        {valid + "\r\n", "CR LF after a valid value"},
        {valid.substr(0, 1) + "\r\n" + (valid.empty() ? "" : valid.substr(1)), "CR LF inside"},
        {valid + std::string(1, '\0') + "X", "NUL after a valid value"},
        {"%s%n%s%d", "format directives"},
        {"NOPE", "unknown"},
    };
  };
  const std::set<std::string> symbolMethods = {"ListenQuotes", "CancelQuotes", "ListenBidAsks", "CancelBidAsks",
                                               "ListenTicks",  "CancelTicks",  "GetBars",       "GetTrades",
                                               "PlaceOrder",   "CancelOrder",  "MoveOrder"};
  const std::set<std::string> masterMethods = {"ListenPortfolio", "CancelPortfolio", "GetMyPortfolioData",
                                               "PlaceOrder",      "CancelOrder",     "MoveOrder"};
  // Cells whose request goes to the server run last: its answer may end
  // the connection, which the next cell then makes again.
  for (const Method& m : methods_) {
    if (ChangesConnection(m.name)) continue;
    for (size_t p = 0; p < m.params.size(); ++p) {
      const Param& param = m.params[p];
      if (param.vt != VT_BSTR) continue;
      const std::string valid = param.name == "symbol"      ? args_.symbol
                                : param.name == "portfolio" ? args_.portfolio
                                : param.name == "orderid"   ? args_.orderid
                                                            : "";
      for (const auto& variant : variants(valid)) {
        // Named, not bound: lambdas below capture them.
        const std::string& text = variant.first;
        const std::string& what = variant.second;
        SCOPED_TRACE(m.name + " " + param.name + " " + what);
        ASSERT_NO_FATAL_FAILURE(EnsureConnected());
        std::optional<Expected> e;
        const bool number = !text.empty() && text[0] >= '1' && text[0] <= '9';  // what sscanf reads as an order
        if (param.name == "symbol" && symbolMethods.count(m.name)) {
          e = Expected{KvErrorCode_SecurityNotFound, Stored("Symbol not found " + text)};
        } else if (param.name == "portfolio" && masterMethods.count(m.name)) {
          e = Expected{KvErrorCode_PortfolioNotFound, "Portfolio not allowed, use master portfolio instead"};
        } else if (param.name == "orderid" && m.name == "MoveOrder" && !number) {
          e = Expected{KvErrorCode_BadParameters, Stored("Move failed, bad orderId " + text)};
        } else if (param.name == "orderid" && m.name == "CancelOrder" && !number) {
          e = Expected{KvErrorCode_BadParameters, Stored("Cancel failed, bad orderId " + text)};
        } else if (param.name == "orderid" || param.name == "paramsSet") {
          e = Expected{S_OK, ""};  // sent as the number it starts with; settings it cannot read are skipped
        }
        auto answers = [&] { return Events(KvClient_OrderErrorDescription).size() + Disconnects().size(); };
        const size_t answered = answers();
        Outcome o = Call(m, [&](CallFrame& f) { f.SetString(p, text); });
        PrintCell("strings", m.name, param.name + ": " + what, o);
        ExpectAnswer(m, o, e);
        if (m.name == "GetOrderErrorDescription" && o.code == S_OK) {
          // The server's answer for an order it does not know may end the
          // connection; the next cell waits for it.
          ASSERT_TRUE(Eventually([&] { return answers() > answered; }));
        }
      }
    }
  }
}

TEST_F(MisuseTest, KnownSymbolsWithLineBreaks) {
  // Securities the server itself listed with line breaks in their symbol:
  // known, on an accessible exchange, and never to reach a request line or
  // a header as they stand. A request that cannot carry them is refused.
  ConnectAndWait();
  for (const char* symbol : {"BAD\nSYM", "BAD\r\nX-Injected: 1"}) {
    for (const Method& m : methods_) {
      auto it = std::find_if(m.params.begin(), m.params.end(), [](const Param& p) { return p.name == "symbol"; });
      if (it == m.params.end()) continue;
      SCOPED_TRACE(m.name + " " + symbol);
      ASSERT_NO_FATAL_FAILURE(EnsureConnected());
      const size_t p = static_cast<size_t>(it - m.params.begin());
      Outcome o = Call(m, [&](CallFrame& f) { f.SetString(p, std::string(symbol)); });
      PrintCell("line breaks", m.name, symbol, o);
      ExpectSound(m, o);
      const bool cancel = m.name.rfind("Cancel", 0) == 0 && m.name != "CancelOrder";
      if (cancel) {
        EXPECT_EQ(o.code, S_OK);  // a cancel does not look at what the library answers
      } else if (o.code != S_OK) {
        EXPECT_EQ(CodeName(o.code), CodeName(KvErrorCode_InternalError));
        EXPECT_EQ(o.description, "Internal error");
      }
    }
  }
  // Whatever went out, no request to the server carried a header of the
  // symbol's making.
  for (const auto& request : market_.server().Requests()) {
    EXPECT_FALSE(request.HasHeader("X-Injected")) << request.target;
  }
}

TEST_F(MisuseTest, EnumerationsOutOfRange) {
  ConnectAndWait();
  // The enumerations by the parameters that take them: {first, last}.
  const std::map<std::string, std::pair<LONG, LONG>> ranges = {
      {"action", {KvOrder_Action_Buy, KvOrder_Action_Cover}},
      {"type", {KvOrder_Type_Market, KvOrder_Type_StopLimit}},
      {"validity", {KvOrder_Validity_Day, KvOrder_Validity_Gtc}},
      {"interval", {KvBarInterval_Tick, KvBarInterval_Year}},
      {"mode", {KvOrder_Active, KvOrder_All}},
  };
  size_t swept = 0;
  for (const Method& m : methods_) {
    for (size_t p = 0; p < m.params.size(); ++p) {
      auto range = ranges.find(m.params[p].name);
      if (range == ranges.end()) continue;
      ++swept;
      for (LONG value : {range->second.first - 1, range->second.second + 1, LONG{INT32_MIN}, LONG{INT32_MAX}}) {
        SCOPED_TRACE(m.name + " " + m.params[p].name + " " + std::to_string(value));
        ASSERT_NO_FATAL_FAILURE(EnsureConnected());
        Outcome o = Call(m, [&](CallFrame& f) { f.SetLong(p, value); });
        PrintCell("enumerations", m.name, m.params[p].name + " " + std::to_string(value), o);
        ExpectSound(m, o);
        // An order the server has no name for is never sent as a valid one:
        // refused on the spot, or failed by its answer. The others are
        // passed on (an interval) or read as "all" (a mode).
        if (m.name != "PlaceOrder") {
          EXPECT_EQ(o.code, S_OK);
        }
      }
    }
  }
  EXPECT_EQ(swept, ranges.size());
}

TEST_F(MisuseTest, WrongVariantTypesThroughInvoke) {
  ConnectAndWait();
  // For each parameter a value of no type it converts from; the call must
  // fail before the method runs and name the argument.
  VARIANT loop;
  loop.vt = VT_BYREF | VT_VARIANT;
  loop.pvarVal = &loop;  // a variant that points at itself
  for (const Method& m : methods_) {
    for (size_t p = 0; p < m.params.size(); ++p) {
      struct Wrong {
        const char* what;
        std::function<void(VARIANT&)> set;
      };
      const bool out = m.params[p].vt & VT_BYREF;
      const std::vector<Wrong> outWrongs = {
          {"a value where a reference belongs", [](VARIANT& v) { v.vt = VT_I4; v.lVal = 5; }},
          {"a null reference", [](VARIANT& v) { v.vt = VT_BYREF | VT_I4; v.plVal = nullptr; }},
          {"a null variant reference", [](VARIANT& v) { v.vt = VT_BYREF | VT_VARIANT; v.pvarVal = nullptr; }},
      };
      const std::vector<Wrong> inWrongs = {
          {"a variant that points at itself", [&](VARIANT& v) { v = loop; }},
          {"an object with no value", [](VARIANT& v) { v.vt = VT_UNKNOWN; v.punkVal = nullptr; }},
          {"a null string by reference", [](VARIANT& v) { v.vt = VT_BYREF | VT_BSTR; v.pbstrVal = nullptr; }},
          {m.params[p].vt == VT_BSTR ? "an array" : "text that is no number",
           [&](VARIANT& v) {
             if (m.params[p].vt == VT_BSTR) {
               v.vt = VT_ARRAY | VT_I4;
               v.parray = nullptr;
             } else {
               v.vt = VT_BSTR;
               v.bstrVal = comrt::AnsiToBstr("twelve");
             }
           }},
      };
      for (const Wrong& w : out ? outWrongs : inWrongs) {
        SCOPED_TRACE(m.name + " " + m.params[p].name + " " + w.what);
        CallFrame frame(m, args_);
        VARIANT& v = frame.Arg(p);
        VariantClear(&v);
        w.set(v);
        Outcome o = frame.Invoke();
        // Only the frame's own values are freed with it.
        if (v.vt != VT_BSTR) VariantInit(&v);
        PrintCell("types", m.name, m.params[p].name + ": " + w.what, o);
        EXPECT_TRUE(FAILED(o.invoke));
        EXPECT_NE(o.invoke, DISP_E_EXCEPTION) << "the method ran";
        EXPECT_EQ(o.argErr, m.params.size() - 1 - p);
      }
    }
  }
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(Disconnects().empty());
}

TEST_F(MisuseTest, ConnectWithHostileStrings) {
  // Each of host, login and password spoiled in turn, the others valid:
  // connect starts the logon, which must end in one Disconnected and never
  // in a session, whatever the text; nothing of it may reach a header.
  const Method* connect = Find(methods_, "connect");
  ASSERT_TRUE(connect);
  const std::string huge(1 << 20, 'A');
  for (size_t p = 0; p < connect->params.size(); ++p) {
    const Param& param = connect->params[p];
    if (param.vt != VT_BSTR) continue;
    const std::string valid = param.name == "ip" ? args_.ip : param.name == "login" ? args_.login : args_.password;
    const std::vector<std::pair<std::string, std::string>> variants = {
        {"", "empty"},
        {huge, "1 MB"},
        {valid + "\r\nX-Injected: 1", "a header after a valid value"},
        {valid + std::string(1, '\0') + "X", "NUL after a valid value"},
        {"%s%n%s%d", "format directives"},
    };
    for (const auto& variant : variants) {
      const std::string& text = variant.first;
      const std::string& what = variant.second;
      SCOPED_TRACE(param.name + " " + what);
      const size_t connected = Events(KvClient_Connected).size();
      const size_t disconnected = Disconnects().size();
      Outcome o = Call(*connect, [&](CallFrame& f) { f.SetString(p, text); });
      PrintCell("connect", "connect", param.name + ": " + what, o);
      EXPECT_EQ(o.code, S_OK);
      EXPECT_TRUE(Eventually([&] { return Disconnects().size() > disconnected; }, std::chrono::seconds(30)));
      EXPECT_EQ(Events(KvClient_Connected).size(), connected);
      EXPECT_FALSE(Connected());
    }
  }
  for (const auto& request : market_.server().Requests()) {
    EXPECT_FALSE(request.HasHeader("X-Injected")) << request.target;
  }
}

TEST_F(MisuseTest, ConnectTwiceAndDisconnectTwice) {
  ASSERT_EQ(Connect(), S_OK);
  ASSERT_EQ(Connect(), S_OK);  // the first logon is left without an event
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(Disconnects().empty());
  ASSERT_EQ(Connect(), S_OK);  // and once connected
  ASSERT_TRUE(WaitEvents(KvClient_Connected, 2));
  EXPECT_TRUE(Connected());
  ASSERT_EQ(server_->disconnect(), S_OK);
  ASSERT_EQ(server_->disconnect(), S_OK);
  EXPECT_EQ(Disconnects(), (std::vector<std::string>{"Disconnected by user", "Disconnected by user"}));
  EXPECT_FALSE(Connected());
  // Nothing of the sessions left behind arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Events(KvClient_Connected).size(), 2u);
}

// ---------------------------------------------------------------------------
// Inside event handlers, against the demo market

class HandlerMisuseTest : public server_test::ModuleSessionTest<std::unique_ptr<testing_support::DemoMarket>> {
 protected:
  void SetUp() override {
    testing_support::DemoMarketOptions options;
    options.tickMs = 20;
    market_ = std::make_unique<testing_support::DemoMarket>(options);
    ASSERT_NO_FATAL_FAILURE(CreateModule());
    methods_ = AllMethods(server_.get(), &version_);
    args_.symbol = market_->FeaturedSymbols().at(0);
    args_.portfolio = "D-1001";
    args_.login = market_->login();
    args_.password = market_->password();
    args_.port = market_->tls_port();
    ASSERT_EQ(server_->ConfigureClient(comrt::Bstr{std::string_view("useOrderStreaming=yes")}.get()), S_OK);
  }

  HRESULT Connect() { return ConnectTo(market_->tls_port(), market_->login(), market_->password()); }

  // Everything that makes the demo market answer with events of each
  // kind. A handler may have disconnected meanwhile, so what the calls
  // answer is not checked here.
  void Provoke() {
    comrt::Bstr symbol{std::string_view(args_.symbol)}, portfolio{std::string_view(args_.portfolio)},
        order{std::string_view("1")};
    const DATE since = server_test::AutomationDate(2030, 1, 1, 0, 0);
    server_->GetSymbols();
    server_->GetPrortfolioList();
    server_->ListenQuotes(symbol.get());
    server_->ListenBidAsks(symbol.get());
    server_->ListenTicks(symbol.get());
    server_->ListenPortfolio(portfolio.get());
    server_->GetMyPortfolioData(KvOrder_All, portfolio.get());
    server_->PlaceOrder(portfolio.get(), symbol.get(), KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day,
                        1, 1, 0, 5);
    server_->CancelOrder(portfolio.get(), symbol.get(), order.get());
    server_->MoveOrder(portfolio.get(), symbol.get(), order.get(), 2);
    server_->GetBars(symbol.get(), KvBarInterval_Day, since, 3);
    server_->GetTrades(symbol.get(), since, 3);
    server_->GetOrderErrorDescription(order.get());
  }

  // The events of the client's interface, by DISPID, from the class's
  // type information.
  std::map<DISPID, std::string> EventKinds() {
    std::map<DISPID, std::string> kinds;
    ComPtr<IProvideClassInfo> provide;
    EXPECT_EQ(server_->QueryInterface(IID_IProvideClassInfo, provide.ReceiveVoid()), S_OK);
    ComPtr<ITypeInfo> coclass;
    if (!provide || provide->GetClassInfo(coclass.Receive()) != S_OK) return kinds;
    TYPEATTR* attr = nullptr;
    coclass->GetTypeAttr(&attr);
    for (UINT i = 0; attr && i < attr->cImplTypes; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      ComPtr<ITypeInfo> iface;
      if (coclass->GetImplTypeFlags(i, &flags) != S_OK || !(flags & IMPLTYPEFLAG_FSOURCE)) continue;
      if (coclass->GetRefTypeOfImplType(i, &ref) != S_OK || coclass->GetRefTypeInfo(ref, iface.Receive()) != S_OK)
        continue;
      TYPEATTR* eventsAttr = nullptr;
      iface->GetTypeAttr(&eventsAttr);
      for (UINT f = 0; eventsAttr && f < eventsAttr->cFuncs; ++f) {
        FUNCDESC* desc = nullptr;
        if (iface->GetFuncDesc(f, &desc) != S_OK) continue;
        BSTR name = nullptr;
        UINT count = 0;
        iface->GetNames(desc->memid, &name, 1, &count);
        kinds[desc->memid] = count ? comrt::BstrToAnsi(name) : "?";
        SysFreeString(name);
        iface->ReleaseFuncDesc(desc);
      }
      if (eventsAttr) iface->ReleaseTypeAttr(eventsAttr);
    }
    if (attr) coclass->ReleaseTypeAttr(attr);
    return kinds;
  }

  std::vector<Method> methods_;
  ComPtr<IQuarNetVersion> version_;
  Arguments args_;
};

// Guards a handler against itself: events that a call inside the handler
// fires on the same thread reach the sink while the handler runs.
thread_local int t_handlerDepth = 0;

TEST_F(HandlerMisuseTest, EveryMethodInsideEveryKindOfHandler) {
  const std::map<DISPID, std::string> kinds = EventKinds();
  ASSERT_GE(kinds.size(), 20u);
  std::mutex mu;
  std::map<DISPID, std::vector<std::pair<std::string, Outcome>>> swept;  // the handler's calls, by event
  std::set<DISPID> started;
  std::atomic<int> running{0};
  sink_.onInvoke = [&](DISPID dispid) {
    if (t_handlerDepth > 0) return S_OK;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (!started.insert(dispid).second) return S_OK;
    }
    ++running;
    ++t_handlerDepth;
    std::vector<std::pair<std::string, Outcome>> calls;
    // On a symbol of its own, and backwards through the list so that each
    // Cancel comes before its Listen: the subscriptions the test made stay
    // open.
    Arguments own = args_;
    own.symbol = market_->FeaturedSymbols().at(1);
    for (auto it = methods_.rbegin(); it != methods_.rend(); ++it) {
      const Method& m = *it;
      if (ChangesConnection(m.name)) continue;
      CallFrame frame(m, own);
      calls.emplace_back(m.name, frame.Invoke());
    }
    --t_handlerDepth;
    {
      std::lock_guard<std::mutex> guard(mu);
      swept[dispid] = std::move(calls);
    }
    --running;
    return S_OK;
  };
  // The kinds the demo market answers with; a handler that hangs shows
  // here as a kind that never finishes.
  const std::vector<DISPID> expected = {
      KvClient_Connected,    KvClient_AddSymbol,      KvClient_AddPortfolio,          KvClient_UpdateQuote,
      KvClient_UpdateBidAsk, KvClient_AddTick,        KvClient_AddBar,                KvClient_AddTickHistory,
      KvClient_OrderSucceeded, KvClient_OrderCancelFailed, KvClient_OrderMoveFailed};
  auto allSwept = [&] {
    std::lock_guard<std::mutex> guard(mu);
    for (DISPID d : expected)
      if (!swept.count(d)) return false;
    return true;
  };
  // A handler's own calls may end the session (the server fails the
  // description of an order it does not know): then connect and ask again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!allSwept() && std::chrono::steady_clock::now() < deadline) {
    if (!Connected()) {
      const size_t connected = Events(KvClient_Connected).size();
      ASSERT_EQ(Connect(), S_OK);
      ASSERT_TRUE(WaitEvents(KvClient_Connected, connected + 1));
    }
    Provoke();
    Eventually(allSwept, std::chrono::seconds(2));
  }
  EXPECT_TRUE(allSwept());
  ASSERT_EQ(server_->disconnect(), S_OK);  // Disconnected, on this thread
  EXPECT_TRUE(Eventually([&] { return running.load() == 0; }, std::chrono::seconds(60)));
  // The object goes before the handler's state does.
  point_.Reset();
  version_.Reset();
  server_.Reset();
  EXPECT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));

  std::lock_guard<std::mutex> guard(mu);
  for (const auto& [dispid, name] : kinds) {
    auto it = swept.find(dispid);
    if (it == swept.end()) {
      printf("[handlers] %-24s not fired by the demo market\n", name.c_str());
      continue;
    }
    for (const auto& [method, o] : it->second) {
      SCOPED_TRACE(name + " " + method);
      PrintCell("handlers", name, method, o);
      const Method* m = Find(methods_, method);
      ASSERT_TRUE(m);
      ExpectSound(*m, o);
      if (dispid == KvClient_Disconnected) ExpectAnswer(*m, o, WithoutConnection(method, std::nullopt));
    }
  }
  for (DISPID d : expected) EXPECT_TRUE(swept.count(d)) << kinds.at(d);
  EXPECT_TRUE(swept.count(KvClient_Disconnected));
}

TEST_F(HandlerMisuseTest, DisconnectAndConnectInsideHandlers) {
  // For each kind: inside its first event the handler disconnects and
  // connects again, then the test sees the next Connected.
  struct Case {
    const char* name;
    DISPID dispid;
  };
  const Case cases[] = {
      {"Connected", KvClient_Connected},     {"AddSymbol", KvClient_AddSymbol},
      {"UpdateQuote", KvClient_UpdateQuote}, {"AddTick", KvClient_AddTick},
      {"AddBar", KvClient_AddBar},           {"OrderSucceeded", KvClient_OrderSucceeded},
      {"Disconnected", KvClient_Disconnected},
  };
  // One handler for the whole test (the sink's handler is not to be
  // replaced while events may fire); `armed` names the case it waits for.
  std::atomic<const Case*> armed{nullptr};
  std::atomic<bool> done{false};
  sink_.onInvoke = [&](DISPID dispid) {
    const Case* c = armed.load();
    if (!c || dispid != c->dispid || !armed.compare_exchange_strong(c, nullptr)) return S_OK;
    const HRESULT disconnected = server_->disconnect();
    const HRESULT connected = Connect();
    printf("[reconnect] %-24s disconnect %s, connect %s\n", c->name, CodeName(disconnected).c_str(),
           CodeName(connected).c_str());
    EXPECT_EQ(disconnected, S_OK);
    EXPECT_EQ(connected, S_OK);
    done = true;
    return S_OK;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    // Armed once this case's session is current: the session the last
    // case left behind may still fire its kind until Connect replaces it,
    // and its reconnect would then be the one Connect replaces.
    if (c.dispid == KvClient_Connected) armed = &c;
    const size_t before = Events(KvClient_Connected).size();
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(WaitEvents(KvClient_Connected, before + 1));
    if (c.dispid != KvClient_Connected) armed = &c;
    if (c.dispid == KvClient_Disconnected) {
      ASSERT_EQ(server_->disconnect(), S_OK);
    } else if (c.dispid != KvClient_Connected) {
      Provoke();
    }
    ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(WaitEvents(KvClient_Connected, before + 2));
  }
  // The object goes before the handler's state does.
  point_.Reset();
  version_.Reset();
  server_.Reset();
  EXPECT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
}

TEST_F(HandlerMisuseTest, LastReleaseInsideEveryKindOfHandler) {
  // For each kind a fresh object, connected, whose one reference the test
  // hands to the handler with the call that brings the event: the test
  // never touches the object again, and the handler lets go of it inside
  // the first such event, on whichever thread fires it.
  point_.Reset();
  version_.Reset();
  server_.Reset();
  comrt::Bstr symbol{std::string_view(args_.symbol)}, portfolio{std::string_view(args_.portfolio)},
      order{std::string_view("1")};
  const DATE since = server_test::AutomationDate(2030, 1, 1, 0, 0);
  struct Case {
    const char* name;
    DISPID dispid;
    std::function<HRESULT(IKvServer*)> trigger;  // null: the connect itself
  };
  const Case cases[] = {
      {"Connected", KvClient_Connected, nullptr},
      {"AddSymbol", KvClient_AddSymbol, [](IKvServer* s) { return s->GetSymbols(); }},
      {"AddPortfolio", KvClient_AddPortfolio, [](IKvServer* s) { return s->GetPrortfolioList(); }},
      {"UpdateQuote", KvClient_UpdateQuote, [&](IKvServer* s) { return s->ListenQuotes(symbol.get()); }},
      {"UpdateBidAsk", KvClient_UpdateBidAsk, [&](IKvServer* s) { return s->ListenBidAsks(symbol.get()); }},
      {"AddTick", KvClient_AddTick, [&](IKvServer* s) { return s->ListenTicks(symbol.get()); }},
      {"AddBar", KvClient_AddBar,
       [&](IKvServer* s) { return s->GetBars(symbol.get(), KvBarInterval_Day, since, 3); }},
      {"AddTickHistory", KvClient_AddTickHistory, [&](IKvServer* s) { return s->GetTrades(symbol.get(), since, 3); }},
      {"OrderSucceeded", KvClient_OrderSucceeded,
       [&](IKvServer* s) {
         return s->PlaceOrder(portfolio.get(), symbol.get(), KvOrder_Action_Buy, KvOrder_Type_Limit,
                              KvOrder_Validity_Day, 1, 1, 0, 5);
       }},
      {"OrderCancelFailed", KvClient_OrderCancelFailed,
       [&](IKvServer* s) { return s->CancelOrder(portfolio.get(), symbol.get(), order.get()); }},
      {"OrderMoveFailed", KvClient_OrderMoveFailed,
       [&](IKvServer* s) { return s->MoveOrder(portfolio.get(), symbol.get(), order.get(), 2); }},
      {"Disconnected", KvClient_Disconnected, [](IKvServer* s) { return s->disconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.onInvoke = nullptr;
    sink_.Clear();
    ComPtr<IKvServer> object;
    ASSERT_EQ(CoCreateInstance(CLSID_KvServer, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, object.ReceiveVoid()),
              S_OK);
    {
      ComPtr<IConnectionPointContainer> container;
      ComPtr<IConnectionPoint> point;
      ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
      ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point.Receive()), S_OK);
      DWORD cookie = 0;
      ASSERT_EQ(point->Advise(&sink_, &cookie), S_OK);
    }
    ASSERT_EQ(object->ConfigureClient(comrt::Bstr{std::string_view("useOrderStreaming=yes")}.get()), S_OK);
    std::atomic<IKvServer*> held{nullptr};
    sink_.onInvoke = [&](DISPID dispid) {
      if (dispid == c.dispid) {
        if (IKvServer* last = held.exchange(nullptr)) last->Release();
      }
      return S_OK;
    };
    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view(market_->login())},
        password{std::string_view(market_->password())};
    HRESULT hr = S_OK;
    if (!c.trigger) {
      IKvServer* raw = object.Detach();
      held = raw;
      hr = raw->connect(host.get(), market_->tls_port(), login.get(), password.get());
    } else {
      ASSERT_EQ(object->connect(host.get(), market_->tls_port(), login.get(), password.get()), S_OK);
      ASSERT_TRUE(WaitEvents(KvClient_Connected, 1));
      IKvServer* raw = object.Detach();
      held = raw;
      hr = c.trigger(raw);
    }
    printf("[last release] %-24s trigger %s\n", c.name, CodeName(hr).c_str());
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(Eventually([&] { return held.load() == nullptr; }, std::chrono::seconds(30)));
    // The object goes once its library threads are done.
    EXPECT_TRUE(Eventually([] { return server_test::ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
    EXPECT_TRUE(Eventually([&] { return sink_.refs() == 0; }));
  }
  sink_.onInvoke = nullptr;
}

}  // namespace
