// Late binding: IDispatch::GetIDsOfNames and Invoke of both dual interfaces.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>

#include "local_server.h"
#include "test_support.h"

namespace {

using server_test::ComPtr;
using server_test::Local;

// A null BSTR prints as "null", so a recorded call can tell a null string argument apart from an
// empty one; the ConfigureServer(null) case depends on this.
std::string Text(BSTR b) { return b ? comrt::BstrToAnsi(b) : "null"; }
std::string Num(double d) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.12g", d);
  return buf;
}

// Records every call as "Name(arg,arg,...)".
class RecordingServer : public server_test::TestServer {
 public:
  // One entry per server method reached, appended by Rec. Tests clear it before each Invoke and
  // then expect exactly one entry, or none when dispatch should have refused the call.
  std::vector<std::string> calls;

  // Each override formats its arguments in declaration order and returns Rec's S_OK. Any failing
  // HRESULT a test sees therefore comes from the dispatch layer, not from this object.
  HRESULT ListenQuotes(BSTR s) override { return Rec("ListenQuotes", {Text(s)}); }
  HRESULT CancelQuotes(BSTR s) override { return Rec("CancelQuotes", {Text(s)}); }
  HRESULT ListenBidAsks(BSTR s) override { return Rec("ListenBidAsks", {Text(s)}); }
  HRESULT CancelBidAsks(BSTR s) override { return Rec("CancelBidAsks", {Text(s)}); }
  HRESULT ListenTicks(BSTR s) override { return Rec("ListenTicks", {Text(s)}); }
  HRESULT CancelTicks(BSTR s) override { return Rec("CancelTicks", {Text(s)}); }
  // The enum interval and the LONG count pass through Num as doubles, so interval 9 and count 100
  // print as "9" and "100".
  HRESULT GetBars(BSTR s, KvBarInterval i, DATE since, LONG count) override {
    return Rec("GetBars", {Text(s), Num(i), Num(since), Num(count)});
  }
  HRESULT ListenPortfolio(BSTR p) override { return Rec("ListenPortfolio", {Text(p)}); }
  HRESULT CancelPortfolio(BSTR p) override { return Rec("CancelPortfolio", {Text(p)}); }
  // The nine arguments are recorded in declaration order. The PlaceOrder strings in the Invoke
  // cases and the slot cases both rely on this order.
  HRESULT PlaceOrder(BSTR p, BSTR s, KvOrder_Action a, KvOrder_Type t, KvOrder_Validity v, double price,
                     double amount, double stop, LONG cookie) override {
    return Rec("PlaceOrder", {Text(p), Text(s), Num(a), Num(t), Num(v), Num(price), Num(amount), Num(stop), Num(cookie)});
  }
  HRESULT CancelOrder(BSTR p, BSTR s, BSTR o) override { return Rec("CancelOrder", {Text(p), Text(s), Text(o)}); }
  HRESULT MoveOrder(BSTR p, BSTR s, BSTR o, double price) override {
    return Rec("MoveOrder", {Text(p), Text(s), Text(o), Num(price)});
  }
  HRESULT GetSymbols() override { return Rec("GetSymbols", {}); }
  // Writes VARIANT_TRUE so that OutputsComeBack can see the out parameter become the Invoke
  // result, and the slot test can see connected flip from VARIANT_FALSE.
  HRESULT IsConnected(VARIANT_BOOL* result) override {
    *result = VARIANT_TRUE;
    return Rec("IsConnected", {});
  }
  HRESULT connect(BSTR ip, USHORT port, BSTR login, BSTR password) override {
    return Rec("connect", {Text(ip), Num(port), Text(login), Text(password)});
  }
  HRESULT disconnect() override { return Rec("disconnect", {}); }
  HRESULT GetPrortfolioList() override { return Rec("GetPrortfolioList", {}); }
  HRESULT GetMyPortfolioData(KvOrder_Mode mode, BSTR p) override {
    return Rec("GetMyPortfolioData", {Num(mode), Text(p)});
  }
  HRESULT GetTrades(BSTR s, DATE from, INT count) override {
    return Rec("GetTrades", {Text(s), Num(from), Num(count)});
  }
  HRESULT ConfigureClient(BSTR p) override { return Rec("ConfigureClient", {Text(p)}); }
  HRESULT ConfigureServer(BSTR p) override { return Rec("ConfigureServer", {Text(p)}); }
  HRESULT GetOrderErrorDescription(BSTR o) override { return Rec("GetOrderErrorDescription", {Text(o)}); }
  // Allocates a fresh "M1" BSTR on every call for the caller to own. The slot test receives it
  // into a comrt::Bstr.
  HRESULT GetMoneyAccount(BSTR p, BSTR* account) override {
    *account = comrt::AnsiToBstr("M1");
    return Rec("GetMoneyAccount", {Text(p)});
  }

  HRESULT GetServerVersionString(BSTR* v) override {
    *v = comrt::AnsiToBstr("srv-1.2");
    return Rec("GetServerVersionString", {});
  }
  HRESULT GetServerVersion(INT* a, INT* b, INT* c, INT* d) override {
    *a = 1, *b = 2, *c = 3, *d = 4;
    return Rec("GetServerVersion", {});
  }
  // The client version string and the numbers 4, 0, 14415, 0 are checked through both the Invoke
  // and the slot paths.
  HRESULT GetKvClientVersionString(BSTR* v) override {
    *v = comrt::AnsiToBstr("4,0,14415,0");
    return Rec("GetKvClientVersionString", {});
  }
  HRESULT GetKvClientVersion(INT* a, INT* b, INT* c, INT* d) override {
    *a = 4, *b = 0, *c = 14415, *d = 0;
    return Rec("GetKvClientVersion", {});
  }

 private:
  // Joins the arguments with commas and leaves the parentheses empty when there are none, giving
  // for example "GetBars(S,9,45296.5,100)" or "GetSymbols()".
  HRESULT Rec(const char* name, std::vector<std::string> args) {
    std::string call = std::string(name) + "(";
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    calls.push_back(call + ")");
    return S_OK;
  }
};

// Arguments of one Invoke, given first parameter first and handed over in
// the reverse order automation uses.
class Args {
 public:
  Args() = default;
  // Copying would make two destructors clear the same BSTRs.
  Args(const Args&) = delete;
  // Clears every stored VARIANT, freeing the BSTRs that Str allocated. Storage handed to Ref stays
  // with the caller, which is why the by-reference test frees its own BSTR afterwards.
  ~Args() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  // A null pointer yields VT_BSTR with a null bstrVal, the way automation passes a null string.
  Args& Str(const char* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = s ? comrt::AnsiToBstr(s) : nullptr;
    return Add(v);
  }
  // The lambdas capture by reference, which is fine because Scalar runs them at once, before the
  // argument goes out of scope.
  Args& I4(LONG n) { return Scalar(VT_I4, [&](VARIANT& v) { v.lVal = n; }); }
  Args& I2(SHORT n) { return Scalar(VT_I2, [&](VARIANT& v) { v.iVal = n; }); }
  Args& R8(double d) { return Scalar(VT_R8, [&](VARIANT& v) { v.dblVal = d; }); }
  Args& Date(double d) { return Scalar(VT_DATE, [&](VARIANT& v) { v.date = d; }); }
  // Sets VT_BYREF on top of the given type. The pointed-to storage must outlive the Invoke,
  // because outputs are written there.
  Args& Ref(VARTYPE vt, void* p) { return Scalar(static_cast<VARTYPE>(VT_BYREF | vt), [&](VARIANT& v) { v.byref = p; }); }

  // Automation wants rgvarg with the last parameter first, so the arguments are copied in reverse
  // order. For example, Str("S").I4(9).Date(d).I4(100) yields rgvarg[0]=100 and rgvarg[3]="S". The
  // copy is rebuilt on each call, so one Args can be passed to several Invokes.
  DISPPARAMS* Params() {
    reversed_.assign(values_.rbegin(), values_.rend());
    // With no arguments, rgvarg is null and the count is zero. No named arguments are ever set
    // here; NamedArguments patches them in by hand.
    params_ = {reversed_.empty() ? nullptr : reversed_.data(), nullptr, static_cast<UINT>(reversed_.size()), 0};
    return &params_;
  }

 private:
  // Starts from VariantInit so that every field other than vt and the one being filled is zeroed.
  template <class F>
  Args& Scalar(VARTYPE vt, F fill) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    fill(v);
    return Add(v);
  }
  Args& Add(const VARIANT& v) {
    values_.push_back(v);
    return *this;
  }
  // Only values_ is cleared by the destructor; reversed_ holds shallow copies of the same
  // VARIANTs.
  std::vector<VARIANT> values_;  // owned; the reversed copy only borrows
  std::vector<VARIANT> reversed_;
  DISPPARAMS params_{};
};

// Always a DISPATCH_METHOD call with IID_NULL. The optional outputs default to null, which also
// checks that Invoke accepts a missing result, EXCEPINFO or argErr.
HRESULT Call(IDispatch* d, DISPID id, Args& args, VARIANT* result = nullptr, EXCEPINFO* ex = nullptr,
             UINT* argErr = nullptr) {
  return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args.Params(), result, ex, argErr);
}

class DispatchTest : public testing::Test {
 protected:
  // Constructed before and destroyed after each test body in this fixture.
  server_test::TempHome home_;
};

TEST_F(DispatchTest, NamesOfBothInterfaces) {
  // Registration comes ahead of CoCreateInstance here, as it does in FailuresBecomeExceptions.
  ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
  ComPtr<IKvServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_KvServer, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server.ReceiveVoid()),
            S_OK);
  ComPtr<IQuarNetVersion> version;
  ASSERT_EQ(server->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid()), S_OK);

  struct Name {
    const char16_t* name;
    DISPID id;
  };
  // The DISPIDs the type library must give. Values such as 0x8 and 0xd are skipped, and
  // ArgumentErrors relies on 0x8 being unassigned. The last row checks that lookup ignores case.
  const Name kServer[] = {
      {OLESTR("ListenQuotes"), 0x1},        {OLESTR("CancelQuotes"), 0x2},      {OLESTR("ListenBidAsks"), 0x3},
      {OLESTR("CancelBidAsks"), 0x4},       {OLESTR("ListenTicks"), 0x5},       {OLESTR("CancelTicks"), 0x6},
      {OLESTR("GetBars"), 0x7},             {OLESTR("ListenPortfolio"), 0x9},   {OLESTR("CancelPortfolio"), 0xa},
      {OLESTR("PlaceOrder"), 0xb},          {OLESTR("CancelOrder"), 0xc},       {OLESTR("MoveOrder"), 0xe},
      {OLESTR("GetSymbols"), 0x14},         {OLESTR("IsConnected"), 0x64},      {OLESTR("connect"), 0x6e},
      {OLESTR("disconnect"), 0x6f},         {OLESTR("GetPrortfolioList"), 0x70}, {OLESTR("GetMyPortfolioData"), 0x74},
      {OLESTR("GetTrades"), 0x78},          {OLESTR("ConfigureClient"), 0x79},  {OLESTR("ConfigureServer"), 0x7a},
      {OLESTR("GetOrderErrorDescription"), 0x7c},
      {OLESTR("LISTENQUOTES"), 0x1},        {OLESTR("Connect"), 0x6e},          // automation ignores case
  };
  const Name kVersion[] = {{OLESTR("GetServerVersionString"), 0x1},
                           {OLESTR("GetServerVersion"), 0x2},
                           {OLESTR("GetKvClientVersionString"), 0x3},
                           {OLESTR("GetKvClientVersion"), 0x4}};
  // Looks up one name at a time. The const_cast is needed only because GetIDsOfNames takes a
  // non-const LPOLESTR array.
  auto lookUp = [](IDispatch* d, const char16_t* name, DISPID* id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
  };
  for (const Name& n : kServer) {
    DISPID id = 0;
    EXPECT_EQ(lookUp(server.get(), n.name, &id), S_OK) << comrt::ToAnsi(n.name);
    EXPECT_EQ(id, n.id) << comrt::ToAnsi(n.name);
  }
  for (const Name& n : kVersion) {
    DISPID id = 0;
    EXPECT_EQ(lookUp(version.get(), n.name, &id), S_OK) << comrt::ToAnsi(n.name);
    EXPECT_EQ(id, n.id) << comrt::ToAnsi(n.name);
    // Each dual interface knows only its own names.
    EXPECT_EQ(lookUp(server.get(), n.name, &id), DISP_E_UNKNOWNNAME);
    // A failed lookup must overwrite id with DISPID_UNKNOWN. Here id still held the value from the
    // successful lookup on the version interface, so a lookup that left id untouched would fail
    // this check.
    EXPECT_EQ(id, DISPID_UNKNOWN);
  }
  DISPID id = 0;
  EXPECT_EQ(lookUp(version.get(), OLESTR("ListenQuotes"), &id), DISP_E_UNKNOWNNAME);
  // GetMoneyAccount still exists in the vtable at slot 29, as the last test shows; it just has no
  // name for late binding.
  EXPECT_EQ(lookUp(server.get(), OLESTR("GetMoneyAccount"), &id), DISP_E_UNKNOWNNAME);  // not in the type library

  // Parameter names give their positions.
  LPOLESTR withParams[] = {const_cast<LPOLESTR>(OLESTR("PlaceOrder")), const_cast<LPOLESTR>(OLESTR("cookie")),
                           const_cast<LPOLESTR>(OLESTR("PRICE"))};
  // The first name is the method; each following one gets its zero-based parameter position. In
  // PlaceOrder, price is the sixth parameter (5) and cookie the ninth (8), and "PRICE" also shows
  // that parameter names ignore case.
  DISPID ids[3] = {};
  EXPECT_EQ(server->GetIDsOfNames(IID_NULL, withParams, 3, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 0xb);
  EXPECT_EQ(ids[1], 8);
  EXPECT_EQ(ids[2], 5);
  LPOLESTR badParam[] = {const_cast<LPOLESTR>(OLESTR("GetBars")), const_cast<LPOLESTR>(OLESTR("bogus"))};
  // One unknown parameter fails the whole lookup, but the method's DISPID is still filled in and
  // only the unknown slot gets DISPID_UNKNOWN.
  EXPECT_EQ(server->GetIDsOfNames(IID_NULL, badParam, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 0x7);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  // A non-null riid is refused before any name is resolved.
  EXPECT_EQ(server->GetIDsOfNames(IID_IKvServer, withParams, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

  // count and info are preset to values the call must overwrite, so the checks prove that count is
  // written as 1 and info as null on a bad index.
  UINT count = 9;
  EXPECT_EQ(server->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(server->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
  EXPECT_EQ(info, nullptr);
}

// Each case builds its arguments, invokes the DISPID and expects exactly one recorded call with
// those arguments.
TEST_F(DispatchTest, EveryMethodIsReachedWithItsArguments) {
  Local<RecordingServer> object;
  ASSERT_EQ(object.created(), S_OK);
  IDispatch* d = object.server();

  struct Case {
    DISPID id;
    std::function<void(Args&)> args;
    const char* call;
  };
  // The last three rows are converted by the dispatcher. "9" becomes interval 9, the R8 45296.5
  // becomes the DATE, the R8 99.5 becomes the LONG 100, the I2 80 becomes the USHORT port, and "1"
  // becomes mode 1.
  const Case cases[] = {
      {0x1, [](Args& a) { a.Str("SBER"); }, "ListenQuotes(SBER)"},
      {0x2, [](Args& a) { a.Str("SBER"); }, "CancelQuotes(SBER)"},
      {0x3, [](Args& a) { a.Str("GAZP"); }, "ListenBidAsks(GAZP)"},
      {0x4, [](Args& a) { a.Str("GAZP"); }, "CancelBidAsks(GAZP)"},
      {0x5, [](Args& a) { a.Str("LKOH"); }, "ListenTicks(LKOH)"},
      {0x6, [](Args& a) { a.Str("LKOH"); }, "CancelTicks(LKOH)"},
      {0x7, [](Args& a) { a.Str("S").I4(9).Date(45296.5).I4(100); }, "GetBars(S,9,45296.5,100)"},
      {0x9, [](Args& a) { a.Str("P1"); }, "ListenPortfolio(P1)"},
      {0xa, [](Args& a) { a.Str("P1"); }, "CancelPortfolio(P1)"},
      {0xb, [](Args& a) { a.Str("P").Str("S").I4(1).I4(2).I4(1).R8(10.5).R8(3).R8(0).I4(77); },
       "PlaceOrder(P,S,1,2,1,10.5,3,0,77)"},
      {0xc, [](Args& a) { a.Str("P").Str("S").Str("O1"); }, "CancelOrder(P,S,O1)"},
      {0xe, [](Args& a) { a.Str("P").Str("S").Str("O1").R8(11.25); }, "MoveOrder(P,S,O1,11.25)"},
      {0x14, [](Args&) {}, "GetSymbols()"},
      {0x64, [](Args&) {}, "IsConnected()"},
      {0x6e, [](Args& a) { a.Str("host").I4(443).Str("login").Str("pw"); }, "connect(host,443,login,pw)"},
      {0x6f, [](Args&) {}, "disconnect()"},
      {0x70, [](Args&) {}, "GetPrortfolioList()"},
      {0x74, [](Args& a) { a.I4(2).Str("P"); }, "GetMyPortfolioData(2,P)"},
      {0x78, [](Args& a) { a.Str("S").Date(45000.25).I4(10); }, "GetTrades(S,45000.25,10)"},
      {0x79, [](Args& a) { a.Str("a=b"); }, "ConfigureClient(a=b)"},
      {0x7a, [](Args& a) { a.Str(nullptr); }, "ConfigureServer(null)"},
      {0x7c, [](Args& a) { a.Str("O1"); }, "GetOrderErrorDescription(O1)"},
      // Automation's conversions: text and smaller or floating types to the
      // parameter's type, arguments passed by reference.
      {0x7, [](Args& a) { a.Str("S").Str("9").R8(45296.5).R8(99.5); }, "GetBars(S,9,45296.5,100)"},
      {0x6e, [](Args& a) { a.Str("h").I2(80).Str("l").Str("p"); }, "connect(h,80,l,p)"},
      {0x74, [](Args& a) { a.Str("1").Str("P"); }, "GetMyPortfolioData(1,P)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A fresh Args per case, so its BSTRs are freed right after that case's Invoke.
    Args args;
    c.args(args);
    object->calls.clear();
    comrt::Variant result;
    // A result VARIANT is offered even to methods that return nothing.
    EXPECT_EQ(Call(d, c.id, args, result.get()), S_OK);
    ASSERT_EQ(object->calls.size(), 1u);
    EXPECT_EQ(object->calls[0], c.call);
  }

  // By reference, and through a VARIANT by reference.
  BSTR text = comrt::AnsiToBstr("byref");
  // A VARIANT reached through VT_VARIANT|VT_BYREF holding VT_I4 5 must be unwrapped and converted
  // to the interval, and the BSTR reached by reference must be read through its pointer.
  VARIANT inner;
  inner.vt = VT_I4;
  inner.lVal = 5;
  Args refs;
  refs.Ref(VT_BSTR, &text).Ref(VT_VARIANT, &inner).Date(1.0).I4(1);
  object->calls.clear();
  EXPECT_EQ(Call(d, 0x7, refs), S_OK);
  // Date(1.0) and I4(1) print as "1" through Num.
  EXPECT_EQ(object->calls.at(0), "GetBars(byref,5,1,1)");
  // Args does not own what Ref points at, so the test frees its own BSTR here.
  SysFreeString(text);
}

TEST_F(DispatchTest, OutputsComeBack) {
  Local<RecordingServer> object;
  ASSERT_EQ(object.created(), S_OK);
  ComPtr<IDispatch> version;
  ASSERT_EQ(object->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid()), S_OK);

  Args none;
  comrt::Variant result;
  // IsConnected's out parameter comes back as the Invoke result, typed VT_BOOL.
  ASSERT_EQ(Call(object.server(), 0x64, none, result.get()), S_OK);
  EXPECT_EQ(result->vt, VT_BOOL);
  EXPECT_EQ(result->boolVal, VARIANT_TRUE);

  ASSERT_EQ(Call(version.get(), 0x1, none, result.get()), S_OK);
  ASSERT_EQ(result->vt, VT_BSTR);
  EXPECT_EQ(comrt::BstrToAnsi(result->bstrVal), "srv-1.2");
  ASSERT_EQ(Call(version.get(), 0x3, none, result.get()), S_OK);
  EXPECT_EQ(comrt::BstrToAnsi(result->bstrVal), "4,0,14415,0");
  EXPECT_EQ(Call(version.get(), 0x3, none), S_OK);  // no result wanted: nothing leaks

  // Out parameters passed by reference. Both VT_I4 and VT_INT are accepted for an INT*, and a
  // by-reference VARIANT receives the value as VT_I4.
  INT major = 0, minor = 0, build = 0;
  VARIANT rev;
  VariantInit(&rev);
  Args outs;
  outs.Ref(VT_I4, &major).Ref(VT_INT, &minor).Ref(VT_I4, &build).Ref(VT_VARIANT, &rev);
  ASSERT_EQ(Call(version.get(), 0x2, outs), S_OK);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(build, 3);
  EXPECT_EQ(rev.vt, VT_I4);
  EXPECT_EQ(rev.lVal, 4);
  Args clientOuts;
  clientOuts.Ref(VT_I4, &major).Ref(VT_I4, &minor).Ref(VT_I4, &build).Ref(VT_VARIANT, &rev);
  ASSERT_EQ(Call(version.get(), 0x4, clientOuts), S_OK);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(build, 14415);
  EXPECT_EQ(rev.lVal, 0);

  Args byValue;
  // Four by-value I4s where by-reference outputs are required.
  byValue.I4(0).I4(0).I4(0).I4(0);
  UINT argErr = 99;
  EXPECT_EQ(Call(version.get(), 0x4, byValue, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  // The arguments were added first to last, so rgvarg index 3 holds the first parameter, and that
  // is where the mismatch is reported.
  EXPECT_EQ(argErr, 3u);  // the first parameter, last in rgvarg
}

TEST_F(DispatchTest, ArgumentErrors) {
  Local<RecordingServer> object;
  ASSERT_EQ(object.created(), S_OK);
  IDispatch* d = object.server();
  UINT argErr = 99;

  Args none;
  // ListenQuotes takes exactly one argument; both zero and two are refused before reaching the
  // server.
  EXPECT_EQ(Call(d, 0x1, none), DISP_E_BADPARAMCOUNT);
  Args two;
  two.Str("a").Str("b");
  EXPECT_EQ(Call(d, 0x1, two), DISP_E_BADPARAMCOUNT);

  Args notANumber;
  // Reversed, rgvarg is [count, date, "abc", "S"], so the unconvertible interval sits at index 2.
  notANumber.Str("S").Str("abc").Date(1).I4(1);
  EXPECT_EQ(Call(d, 0x7, notANumber, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 2u);
  Args bigPort;
  // 70000 does not fit the USHORT port; reversed, rgvarg is [p, l, 70000, h], giving index 2.
  bigPort.Str("h").I4(70000).Str("l").Str("p");
  EXPECT_EQ(Call(d, 0x6e, bigPort, nullptr, nullptr, &argErr), DISP_E_OVERFLOW);
  EXPECT_EQ(argErr, 2u);
  EXPECT_TRUE(object->calls.empty());

  Args sym;
  sym.Str("S");
  // 0x8 falls in the gap of the DISPID table.
  EXPECT_EQ(Call(d, 0x8, sym), DISP_E_MEMBERNOTFOUND);
  // A property put on a method is refused as not found, a non-null riid as an unknown interface,
  // and null DISPPARAMS with E_POINTER; none of these reach the server.
  EXPECT_EQ(d->Invoke(0x1, IID_NULL, 0, DISPATCH_PROPERTYPUT, sym.Params(), nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(0x1, IID_IKvServer, 0, DISPATCH_METHOD, sym.Params(), nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(d->Invoke(0x1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_TRUE(object->calls.empty());
}

// One call as automation lays it out: the named arguments first, each with
// its parameter's DISPID, then the positional ones, last parameter first.
class NamedCall {
 public:
  struct Arg {
    // Each value is filled into a VariantInit'ed VARIANT, so a lambda need only set vt and one
    // field.
    const char16_t* name;  // null: positional
    std::function<void(VARIANT&)> value;
  };
  // Named arguments go into rgvarg first, in the given order, each paired at the same index with
  // the DISPID of its parameter; positional ones follow, last first. For MoveOrder with P and S
  // positional and then targetPrice and orderid named, values_ is [2, "O", "S", "P"] and ids_ is
  // [3, 2].
  NamedCall(IDispatch* d, const char16_t* method, std::vector<Arg> args) {
    std::vector<VARIANT> positional;
    for (const Arg& a : args) {
      VARIANT v;
      VariantInit(&v);
      a.value(v);
      if (!a.name) {
        positional.push_back(v);
        continue;
      }
      values_.push_back(v);
      LPOLESTR names[] = {const_cast<LPOLESTR>(method), const_cast<LPOLESTR>(a.name)};
      DISPID ids[2] = {};
      // The HRESULT is ignored on purpose, so that an unknown name reaches Invoke as
      // DISPID_UNKNOWN and Invoke's rejection is what gets tested.
      d->GetIDsOfNames(IID_NULL, names, 2, 0, ids);  // an unknown name gives DISPID_UNKNOWN
      ids_.push_back(ids[1]);
    }
    values_.insert(values_.end(), positional.rbegin(), positional.rend());
    // Both vectors are complete and never change afterwards, so the pointers stored in params_
    // stay valid for the object's life; this is also why copying is deleted.
    params_ = {values_.data(), ids_.data(), static_cast<UINT>(values_.size()), static_cast<UINT>(ids_.size())};
  }
  NamedCall(const NamedCall&) = delete;
  ~NamedCall() {
    // Clears named and positional values alike, freeing the BSTRs made by StrValue.
    for (VARIANT& v : values_) VariantClear(&v);
  }
  DISPPARAMS* Params() { return &params_; }

 private:
  std::vector<VARIANT> values_;
  std::vector<DISPID> ids_;
  DISPPARAMS params_{};
};

// Captures only the pointer, which works with the string literals used here. Each fill allocates a
// new BSTR, owned from then on by the NamedCall.
std::function<void(VARIANT&)> StrValue(const char* s) {
  return [s](VARIANT& v) {
    v.vt = VT_BSTR;
    v.bstrVal = comrt::AnsiToBstr(s);
  };
}
std::function<void(VARIANT&)> R8Value(double d) {
  return [d](VARIANT& v) {
    v.vt = VT_R8;
    v.dblVal = d;
  };
}

TEST_F(DispatchTest, NamedArguments) {
  Local<RecordingServer> object;
  ASSERT_EQ(object.created(), S_OK);
  IDispatch* d = object.server();
  using A = NamedCall::Arg;

  struct Case {
    const char* name;
    DISPID id;
    const char16_t* method;
    std::vector<A> args;
    HRESULT hr;
    // For a failing case, the expected argErr as a decimal string, or null when argErr is not
    // checked.
    const char* call;  // the call made, or the rgvarg index argErr names
  };
  // argErr indexes rgvarg, where named arguments come first. In "named one given positionally
  // too", rgvarg is ["X", "O", "S", "P"] and the named symbol clashes at 0. In "same name twice",
  // it is the second orderid, at 1. In "wrong type", "abc" sits at 1, after since.
  const Case cases[] = {
      {"all named, any order", 0xe, OLESTR("MoveOrder"),
       {{OLESTR("targetPrice"), R8Value(11.25)}, {OLESTR("ORDERID"), StrValue("O1")}, {OLESTR("portfolio"), StrValue("P")},
        {OLESTR("symbol"), StrValue("S")}},
       S_OK, "MoveOrder(P,S,O1,11.25)"},
      {"positional then named", 0xe, OLESTR("MoveOrder"),
       {{nullptr, StrValue("P")}, {nullptr, StrValue("S")}, {OLESTR("targetPrice"), R8Value(2)}, {OLESTR("orderid"), StrValue("O")}},
       S_OK, "MoveOrder(P,S,O,2)"},
      {"named converted to the parameter's type", 0x7, OLESTR("GetBars"),
       {{nullptr, StrValue("S")}, {OLESTR("count"), R8Value(99.5)}, {OLESTR("since"), R8Value(45296.5)}, {OLESTR("interval"), StrValue("9")}},
       S_OK, "GetBars(S,9,45296.5,100)"},
      {"named one given positionally too", 0xe, OLESTR("MoveOrder"),
       {{nullptr, StrValue("P")}, {nullptr, StrValue("S")}, {nullptr, StrValue("O")}, {OLESTR("symbol"), StrValue("X")}},
       DISP_E_PARAMNOTFOUND, "0"},
      {"same name twice", 0xe, OLESTR("MoveOrder"),
       {{nullptr, StrValue("P")}, {nullptr, StrValue("S")}, {OLESTR("orderid"), StrValue("O")}, {OLESTR("orderid"), StrValue("X")}},
       DISP_E_PARAMNOTFOUND, "1"},
      {"unknown name", 0xe, OLESTR("MoveOrder"),
       {{nullptr, StrValue("P")}, {nullptr, StrValue("S")}, {nullptr, StrValue("O")}, {OLESTR("price"), R8Value(1)}},
       DISP_E_PARAMNOTFOUND, "0"},
      {"a parameter missing", 0xe, OLESTR("MoveOrder"),
       {{nullptr, StrValue("P")}, {OLESTR("targetPrice"), R8Value(1)}, {OLESTR("orderid"), StrValue("O")}},
       DISP_E_BADPARAMCOUNT, nullptr},
      {"a named argument of the wrong type", 0x7, OLESTR("GetBars"),
       {{nullptr, StrValue("S")}, {OLESTR("since"), R8Value(1)}, {OLESTR("interval"), StrValue("abc")}, {OLESTR("count"), R8Value(1)}},
       DISP_E_TYPEMISMATCH, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamedCall call(d, c.method, c.args);
    object->calls.clear();
    UINT argErr = 99;
    // Every case offers argErr preset to 99, but only the cases with an index compare it.
    EXPECT_EQ(d->Invoke(c.id, IID_NULL, 0, DISPATCH_METHOD, call.Params(), nullptr, nullptr, &argErr), c.hr);
    if (c.hr == S_OK) {
      ASSERT_EQ(object->calls.size(), 1u);
      EXPECT_EQ(object->calls[0], c.call);
      continue;
    }
    EXPECT_TRUE(object->calls.empty());
    if (c.call) {
      EXPECT_EQ(std::to_string(argErr), c.call);
    }
  }

  // A DISPID beyond the parameters, and more names than arguments.
  Args one;
  one.Str("S");
  DISPPARAMS* p = one.Params();
  // ListenQuotes has only parameter 0, so naming position 1 cannot be matched.
  DISPID beyond = 1;
  p->rgdispidNamedArgs = &beyond;
  p->cNamedArgs = 1;
  EXPECT_EQ(d->Invoke(0x1, IID_NULL, 0, DISPATCH_METHOD, p, nullptr, nullptr, nullptr), DISP_E_PARAMNOTFOUND);
  // Claims two named arguments while rgvarg holds one, which is refused as E_INVALIDARG rather
  // than as a missing parameter.
  p->cNamedArgs = 2;
  EXPECT_EQ(d->Invoke(0x1, IID_NULL, 0, DISPATCH_METHOD, p, nullptr, nullptr, nullptr), E_INVALIDARG);
  // Naming the sole parameter by its position 0 is the same as passing it positionally.
  DISPID first = 0;
  p->rgdispidNamedArgs = &first;
  p->cNamedArgs = 1;
  object->calls.clear();
  EXPECT_EQ(d->Invoke(0x1, IID_NULL, 0, DISPATCH_METHOD, p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(object->calls.at(0), "ListenQuotes(S)");
}

TEST_F(DispatchTest, FailuresBecomeExceptions) {
  ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
  ComPtr<IDispatch> d;
  ASSERT_EQ(CoCreateInstance(CLSID_KvServer, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.ReceiveVoid()), S_OK);

  Args nullSettings;
  nullSettings.Str(nullptr);
  EXCEPINFO ex{};
  // The server's failure on a null settings string becomes DISP_E_EXCEPTION, with the details
  // filled into EXCEPINFO.
  EXPECT_EQ(Call(d.get(), 0x79, nullSettings, nullptr, &ex), DISP_E_EXCEPTION);
  // scode carries the server method's own HRESULT, not the DISP_E_EXCEPTION that Invoke returned.
  EXPECT_EQ(static_cast<uint32_t>(ex.scode), 0xA0000004u);
  EXPECT_EQ(Text(ex.bstrSource), "IKvServer");
  // The description is compared character for character, exactly as the server produces it.
  EXPECT_EQ(Text(ex.bstrDescription), "paramsSet is null ptr, use emply string like no params");
  // The caller owns the BSTRs in a filled EXCEPINFO and must free both.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  // The error object is still there for clients that read it the usual way.
  auto error = server_test::TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "paramsSet is null ptr, use emply string like no params");

  Args fine;
  fine.Str("logLevel=5");
  // A non-null string succeeds and returns S_OK through the same path.
  EXPECT_EQ(Call(d.get(), 0x79, fine, nullptr, &ex), S_OK);
}

// Calls slot `index` of an interface's function table as a client written
// in another language does: a plain function taking the interface pointer
// first, with the argument types the slot is known to take.
template <class... A>
HRESULT CallSlot(void* self, int index, A... args) {
  // The first pointer-sized word of a COM object points to its function table. Slots 0 to 2 are
  // IUnknown and 3 to 6 are IDispatch, so each interface's own methods begin at slot 7.
  void* const* table = *static_cast<void* const* const*>(self);
  // No conversion happens on this path, so the argument types must match the slot exactly: int32_t
  // for LONG and enum parameters, uint16_t for the port, and double for DATE.
  return reinterpret_cast<HRESULT (*)(void*, A...)>(table[index])(self, args...);
}

// The binary contract slot by slot, independently of the declarations the
// server and this test share: a reordered or missing method cannot pass.
TEST_F(DispatchTest, EverySlotOfBothTablesByIndex) {
  Local<RecordingServer> object;
  ASSERT_EQ(object.created(), S_OK);
  ComPtr<IQuarNetVersion> version;
  ASSERT_EQ(object->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid()), S_OK);
  // The BSTRs are owned by these comrt::Bstr objects; S, P and O only borrow them for the calls.
  comrt::Bstr s(std::string_view("S")), p(std::string_view("P")), o(std::string_view("O"));
  BSTR S = s.get(), P = p.get(), O = o.get();
  // Starts as VARIANT_FALSE so that the check after the loop proves slot 20 wrote it.
  VARIANT_BOOL connected = VARIANT_FALSE;
  comrt::Bstr text;
  // Written by slots 8 and 10 of the version table. The client version from slot 10 comes last, so
  // a ends as 4.
  INT a = 0, b = 0, c = 0, d = 0;

  struct Slot {
    int index;
    std::function<HRESULT(void*)> call;
    const char* recorded;
  };
  // Slots 7 to 29 of the server table in order. Each entry gives the exact argument types a client
  // in another language would pass.
  const Slot server[] = {
      {7, [&](void* i) { return CallSlot(i, 7, S); }, "ListenQuotes(S)"},
      {8, [&](void* i) { return CallSlot(i, 8, S); }, "CancelQuotes(S)"},
      {9, [&](void* i) { return CallSlot(i, 9, S); }, "ListenBidAsks(S)"},
      {10, [&](void* i) { return CallSlot(i, 10, S); }, "CancelBidAsks(S)"},
      {11, [&](void* i) { return CallSlot(i, 11, S); }, "ListenTicks(S)"},
      {12, [&](void* i) { return CallSlot(i, 12, S); }, "CancelTicks(S)"},
      {13, [&](void* i) { return CallSlot(i, 13, S, int32_t{9}, 45296.5, int32_t{100}); }, "GetBars(S,9,45296.5,100)"},
      {14, [&](void* i) { return CallSlot(i, 14, P); }, "ListenPortfolio(P)"},
      {15, [&](void* i) { return CallSlot(i, 15, P); }, "CancelPortfolio(P)"},
      {16,
       [&](void* i) {
         return CallSlot(i, 16, P, S, int32_t{1}, int32_t{2}, int32_t{1}, 10.5, 3.0, 0.0, int32_t{77});
       },
       "PlaceOrder(P,S,1,2,1,10.5,3,0,77)"},
      {17, [&](void* i) { return CallSlot(i, 17, P, S, O); }, "CancelOrder(P,S,O)"},
      {18, [&](void* i) { return CallSlot(i, 18, P, S, O, 11.25); }, "MoveOrder(P,S,O,11.25)"},
      {19, [&](void* i) { return CallSlot(i, 19); }, "GetSymbols()"},
      {20, [&](void* i) { return CallSlot(i, 20, &connected); }, "IsConnected()"},
      {21, [&](void* i) { return CallSlot(i, 21, S, uint16_t{443}, P, O); }, "connect(S,443,P,O)"},
      {22, [&](void* i) { return CallSlot(i, 22); }, "disconnect()"},
      {23, [&](void* i) { return CallSlot(i, 23); }, "GetPrortfolioList()"},
      {24, [&](void* i) { return CallSlot(i, 24, int32_t{2}, P); }, "GetMyPortfolioData(2,P)"},
      {25, [&](void* i) { return CallSlot(i, 25, S, 45000.25, int32_t{10}); }, "GetTrades(S,45000.25,10)"},
      {26, [&](void* i) { return CallSlot(i, 26, P); }, "ConfigureClient(P)"},
      {27, [&](void* i) { return CallSlot(i, 27, P); }, "ConfigureServer(P)"},
      {28, [&](void* i) { return CallSlot(i, 28, O); }, "GetOrderErrorDescription(O)"},
      {29, [&](void* i) { return CallSlot(i, 29, P, text.Receive()); }, "GetMoneyAccount(P)"},
  };
  const Slot versions[] = {
      {7, [&](void* i) { return CallSlot(i, 7, text.Receive()); }, "GetServerVersionString()"},
      {8, [&](void* i) { return CallSlot(i, 8, &a, &b, &c, &d); }, "GetServerVersion()"},
      {9, [&](void* i) { return CallSlot(i, 9, text.Receive()); }, "GetKvClientVersionString()"},
      {10, [&](void* i) { return CallSlot(i, 10, &a, &b, &c, &d); }, "GetKvClientVersion()"},
  };
  // Clears the record, calls through the slot, and expects exactly the one recorded call, so a
  // slot pointing at the wrong method fails here.
  auto check = [&](void* iface, const Slot& slot) {
    SCOPED_TRACE(slot.recorded);
    object->calls.clear();
    EXPECT_EQ(slot.call(iface), S_OK);
    ASSERT_EQ(object->calls.size(), 1u);
    EXPECT_EQ(object->calls[0], slot.recorded);
  };
  for (const Slot& slot : server) check(object.server(), slot);
  EXPECT_EQ(connected, VARIANT_TRUE);
  // Slot 9 runs after slot 7, so text ends holding the client version string.
  for (const Slot& slot : versions) check(version.get(), slot);
  EXPECT_EQ(text.Ansi(), "4,0,14415,0");
  EXPECT_EQ(a, 4);

  // The public header declares slot 29, so a client calls it by name.
  IKvServer* client = object.server();
  object->calls.clear();
  // The same slot 29, this time through the C++ declaration; text now holds "M1".
  EXPECT_EQ(client->GetMoneyAccount(P, text.Receive()), S_OK);
  EXPECT_EQ(text.Ansi(), "M1");
  EXPECT_EQ(object->calls.at(0), "GetMoneyAccount(P)");
}

}  // namespace
