// Type information as clients read it: the coclass leads to its default
// source interface, whose events are listed by name and bound to handlers
// by name; the dual interfaces describe their methods the way IDispatch
// resolves and calls them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "local_server.h"
#include "test_support.h"

namespace {

using server_test::ComPtr;
using server_test::Local;
using server_test::ModuleExports;

// Formats a DISPID as lowercase hex with a 0x prefix; for example, 124 gives "0x7c".
std::string Hex(DISPID id) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(id));
  return buf;
}

// Spells a type for Describe. VT_PTR recurses into the pointee, so an [out] int prints "int*", and
// any unlisted type prints as "vt" plus its number.
std::string TypeText(const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR: return t.lptdesc ? TypeText(*t.lptdesc) + "*" : "?*";
    case VT_BSTR: return "BSTR";
    case VT_I4: return "long";
    case VT_I1: return "char";
    case VT_UI2: return "ushort";
    case VT_INT: return "int";
    case VT_R8: return "double";
    case VT_DATE: return "DATE";
    case VT_BOOL: return "bool";
    default: return "vt" + std::to_string(t.vt);
  }
}

// "0x7 GetBars(symbol BSTR, interval long, ...)", "... -> bool" for a result,
// "int* out" for an [out] parameter; the names come from GetNames.
std::string Describe(ITypeInfo* info, const FUNCDESC& f) {
  // GetNames fills at most 32 names, the member first and then one per parameter. When count falls
  // short of cParams + 1, the missing names print as "?".
  BSTR names[32] = {};
  UINT count = 0;
  EXPECT_EQ(info->GetNames(f.memid, names, 32, &count), S_OK);
  std::string text = Hex(f.memid) + " " + (count ? comrt::BstrToAnsi(names[0]) : "?") + "(";
  for (SHORT p = 0; p < f.cParams; ++p) {
    const ELEMDESC& e = f.lprgelemdescParam[p];
    text += p ? ", " : "";
    // names[p + 1] is parameter p's name, because names[0] is the member's.
    text += static_cast<UINT>(p + 1) < count ? comrt::BstrToAnsi(names[p + 1]) : "?";
    text += " " + TypeText(e.tdesc);
    if (e.paramdesc.wParamFlags & PARAMFLAG_FOUT) text += " out";
  }
  text += ")";
  // VT_VOID means the function returns nothing; any other result type is appended after "->".
  if (f.elemdescFunc.tdesc.vt != VT_VOID) text += " -> " + TypeText(f.elemdescFunc.tdesc);
  // GetNames allocates every BSTR it returns, so each one is freed here.
  for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  return text;
}

// Every function of a type, described; and, for each, the name list that
// GetNames gives (member first, then its parameters).
struct Listing {
  // One element per function, in index order; described, names and ids are parallel.
  std::vector<std::string> described;
  std::vector<std::vector<std::u16string>> names;
  std::vector<DISPID> ids;
};

// Visits functions 0 to cFuncs - 1 through GetFuncDesc, expecting each to be a dispatch method,
// and releases each FUNCDESC and the TYPEATTR after use.
Listing List(ITypeInfo* info) {
  Listing listing;
  TYPEATTR* attr = nullptr;
  EXPECT_EQ(info->GetTypeAttr(&attr), S_OK);
  // If GetTypeAttr fails, attr stays null and an empty listing is returned.
  if (!attr) return listing;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    EXPECT_EQ(info->GetFuncDesc(i, &f), S_OK);
    if (!f) continue;
    EXPECT_EQ(f->funckind, FUNC_DISPATCH);
    EXPECT_EQ(f->invkind, INVOKE_FUNC);
    listing.described.push_back(Describe(info, *f));
    listing.ids.push_back(f->memid);
    BSTR names[32] = {};
    UINT count = 0;
    info->GetNames(f->memid, names, 32, &count);
    std::vector<std::u16string> list;
    for (UINT n = 0; n < count; ++n) {
      // Each name is copied into a u16string before its BSTR is freed.
      list.emplace_back(names[n]);
      SysFreeString(names[n]);
    }
    listing.names.push_back(list);
    info->ReleaseFuncDesc(f);
  }
  // beyond starts non-null, so the check below proves that GetFuncDesc clears it for the index one
  // past the end.
  FUNCDESC* beyond = reinterpret_cast<FUNCDESC*>(1);
  EXPECT_EQ(info->GetFuncDesc(attr->cFuncs, &beyond), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(beyond, nullptr);
  info->ReleaseTypeAttr(attr);
  return listing;
}

class TypeInfoTest : public testing::Test {
 protected:
  server_test::TempHome home_;
};

TEST_F(TypeInfoTest, DualInterfacesDescribeTheirMethods) {
  const ModuleExports& module = ModuleExports::Get();
  // Registration is what lets CoCreateInstance find the class in-process.
  ASSERT_EQ(module.DllRegisterServer(), S_OK);
  ComPtr<IKvServer> server;
  ASSERT_EQ(CoCreateInstance(CLSID_KvServer, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server.ReceiveVoid()),
            S_OK);
  ComPtr<IQuarNetVersion> version;
  ASSERT_EQ(server->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid()), S_OK);

  struct Interface {
    const char* name;
    IDispatch* object;
    const IID* iid;
    const char* help;
    std::vector<std::string> methods;
  };
  // Expected methods in the interface's function order. DISPIDs are not contiguous; for example,
  // 0x8 and 0xd have no method.
  const Interface interfaces[] = {
      {"IKvServer",
       server.get(),
       &IID_IKvServer,
       "Kavrel server connection",
       {
           "0x1 ListenQuotes(symbol BSTR)",
           "0x2 CancelQuotes(symbol BSTR)",
           "0x3 ListenBidAsks(symbol BSTR)",
           "0x4 CancelBidAsks(symbol BSTR)",
           "0x5 ListenTicks(symbol BSTR)",
           "0x6 CancelTicks(symbol BSTR)",
           "0x7 GetBars(symbol BSTR, interval long, since DATE, count long)",
           "0x9 ListenPortfolio(portfolio BSTR)",
           "0xa CancelPortfolio(portfolio BSTR)",
           "0xb PlaceOrder(portfolio BSTR, symbol BSTR, action long, type long, validity long, price double, "
           "amount double, stop double, cookie long)",
           "0xc CancelOrder(portfolio BSTR, symbol BSTR, orderid BSTR)",
           "0xe MoveOrder(portfolio BSTR, symbol BSTR, orderid BSTR, targetPrice double)",
           "0x14 GetSymbols()",
           "0x64 IsConnected() -> bool",
           "0x6e connect(ip BSTR, port ushort, login BSTR, password BSTR)",
           "0x6f disconnect()",
           "0x70 GetPrortfolioList()",
           "0x74 GetMyPortfolioData(mode long, portfolio BSTR)",
           "0x78 GetTrades(symbol BSTR, from DATE, count int)",
           "0x79 ConfigureClient(paramsSet BSTR)",
           "0x7a ConfigureServer(paramsSet BSTR)",
           "0x7c GetOrderErrorDescription(orderid BSTR)",
       }},
      {"IQuarNetVersion",
       version.get(),
       &IID_IQuarNetVersion,
       "QuarNET4 version interface",
       {
           "0x1 GetServerVersionString() -> BSTR",
           "0x2 GetServerVersion(major int* out, minor int* out, build int* out, rev int* out)",
           "0x3 GetKvClientVersionString() -> BSTR",
           "0x4 GetKvClientVersion(major int* out, minor int* out, build int* out, rev int* out)",
       }},
  };
  for (const Interface& i : interfaces) {
    SCOPED_TRACE(i.name);
    UINT count = 0;
    ASSERT_EQ(i.object->GetTypeInfoCount(&count), S_OK);
    // Each interface offers exactly one type information.
    ASSERT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(i.object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive()), S_OK);

    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, *i.iid);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    // A dual dispinterface can be called both through IDispatch and through the vtable.
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_EQ(attr->cFuncs, i.methods.size());
    info->ReleaseTypeAttr(attr);
    comrt::Bstr name, help;
    // MEMBERID_NIL asks for the interface's own name and help text rather than a member's.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Receive(), help.Receive(), nullptr, nullptr), S_OK);
    EXPECT_EQ(name.Ansi(), i.name);
    EXPECT_EQ(help.Ansi(), i.help);

    Listing listing = List(info.get());
    EXPECT_EQ(listing.described, i.methods);

    // Names resolve alike through the type information and IDispatch: the
    // member's DISPID, then the parameters' positions.
    for (size_t f = 0; f < listing.names.size(); ++f) {
      SCOPED_TRACE(listing.described[f]);
      std::vector<LPOLESTR> names;
      for (const std::u16string& n : listing.names[f]) names.push_back(const_cast<LPOLESTR>(n.c_str()));
      // The two sides are prefilled with different values, 99 and 77, so a slot that either side
      // leaves unwritten shows up as a mismatch.
      std::vector<DISPID> fromInfo(names.size(), 99), fromDispatch(names.size(), 77);
      ASSERT_EQ(info->GetIDsOfNames(names.data(), static_cast<UINT>(names.size()), fromInfo.data()), S_OK);
      ASSERT_EQ(i.object->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0,
                                        fromDispatch.data()),
                S_OK);
      EXPECT_EQ(fromInfo, fromDispatch);
      EXPECT_EQ(fromInfo[0], listing.ids[f]);
      // Parameter names resolve to their zero-based position. For PlaceOrder, "price" sits at
      // index 6 of the name list and resolves to 5.
      for (size_t p = 1; p < fromInfo.size(); ++p) EXPECT_EQ(fromInfo[p], static_cast<DISPID>(p - 1));
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(OLESTR("GetMoneyAccount"))};
    DISPID id = 0;
    // An unknown name fails with DISP_E_UNKNOWNNAME, and 0x7777 is a DISPID that no member has.
    EXPECT_EQ(info->GetIDsOfNames(unknown, 1, &id), DISP_E_UNKNOWNNAME);
    BSTR none[2] = {};
    EXPECT_EQ(info->GetNames(0x7777, none, 2, &count), TYPE_E_ELEMENTNOTFOUND);
  }

  // Invoke through the type information calls the instance's method.
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(server->GetTypeInfo(0, 0, info.Receive()), S_OK);
  DISPPARAMS none{};
  comrt::Variant result;
  // 0x64 is IsConnected, and an object that has never connected answers VARIANT_FALSE through the
  // type information's Invoke.
  ASSERT_EQ(info->Invoke(server.get(), 0x64, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr), S_OK);
  EXPECT_EQ(result->vt, VT_BOOL);
  EXPECT_EQ(result->boolVal, VARIANT_FALSE);

  // A type information object a client holds keeps the module loaded.
  version.Reset();
  server.Reset();
  // With both interface pointers released, the ITypeInfo is the only outside reference left, and
  // the module still refuses to unload until it goes too.
  EXPECT_EQ(module.DllCanUnloadNow(), S_FALSE);
  info.Reset();
  EXPECT_EQ(module.DllCanUnloadNow(), S_OK);
}

// An event sink as a client written in C makes one: a struct whose first
// member points at a table of plain functions, with no C++ type information
// before it. Its handlers are bound by name through the server's type
// information; events it has no handler for are ignored.
struct CSink;
// The two null slots come first, and the sink's table pointer is set past them, so the object
// looks like an IDispatch whose vtable starts at QueryInterface.
struct CSinkTable {
  void* notTypeInformation[2];
  HRESULT (*QueryInterface)(CSink*, REFIID, void**);
  ULONG (*AddRef)(CSink*);
  ULONG (*Release)(CSink*);
  HRESULT (*GetTypeInfoCount)(CSink*, UINT*);
  HRESULT (*GetTypeInfo)(CSink*, UINT, LCID, ITypeInfo**);
  HRESULT (*GetIDsOfNames)(CSink*, REFIID, LPOLESTR*, UINT, LCID, DISPID*);
  HRESULT (*Invoke)(CSink*, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*);
};

struct Handlers {
  IID events{};                         // the source interface, from the type information
  std::map<DISPID, std::string> bound;  // DISPID to handler name
  // Each handled event recorded as "name(arg,arg)", in firing order.
  std::vector<std::string> calls;
};

struct CSink {
  const void* table;
  int refs;
  Handlers* handlers;
};

// Also answers the source interface's IID, which the connection point may ask for when the sink is
// advised.
HRESULT SinkQueryInterface(CSink* self, REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == self->handlers->events) {
    *ppv = self;
    ++self->refs;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
// refs only counts. The sink lives on the test's stack and is never freed, and the test checks
// that the count is back to 0 after Unadvise.
ULONG SinkAddRef(CSink* self) { return static_cast<ULONG>(++self->refs); }
ULONG SinkRelease(CSink* self) { return static_cast<ULONG>(--self->refs); }
HRESULT SinkGetTypeInfoCount(CSink*, UINT* count) {
  *count = 0;
  return S_OK;
}
// The sink has no type information of its own, so it returns DISP_E_BADINDEX with a null pointer.
HRESULT SinkGetTypeInfo(CSink*, UINT, LCID, ITypeInfo** info) {
  *info = nullptr;
  return DISP_E_BADINDEX;
}
// Names are never resolved on the sink; binding goes the other way, through the server's type
// information.
HRESULT SinkGetIDsOfNames(CSink*, REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }
HRESULT SinkInvoke(CSink* self, DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
  auto handler = self->handlers->bound.find(id);
  // An event without a bound handler is answered S_OK and is not recorded.
  if (handler == self->handlers->bound.end()) return S_OK;
  std::string call = handler->second + "(";
  for (UINT i = 0; i < params->cArgs; ++i) {
    // Arguments are read back to front as DISPPARAMS stores them, so they print in parameter
    // order.
    const VARIANT& v = params->rgvarg[params->cArgs - 1 - i];
    // Types other than VT_R8, VT_I4 and VT_BSTR print as "?". With %g, 1.5 prints as "1.5" and
    // 10.0 as "10".
    char buf[32] = "?";
    if (v.vt == VT_R8) snprintf(buf, sizeof buf, "%g", v.dblVal);
    if (v.vt == VT_I4) snprintf(buf, sizeof buf, "%d", static_cast<int>(v.lVal));
    call += (i ? "," : "") + (v.vt == VT_BSTR ? comrt::BstrToAnsi(v.bstrVal) : std::string(buf));
  }
  self->handlers->calls.push_back(call + ")");
  return S_OK;
}

// The functions follow IDispatch's vtable order after the two null slots.
const CSinkTable kSinkTable = {{nullptr, nullptr}, SinkQueryInterface,   SinkAddRef, SinkRelease,
                               SinkGetTypeInfoCount, SinkGetTypeInfo, SinkGetIDsOfNames, SinkInvoke};

TEST_F(TypeInfoTest, ClientBindsEventHandlersByName) {
  Local<> server;
  ASSERT_EQ(server.created(), S_OK);
  ComPtr<IProvideClassInfo> provider;
  ASSERT_EQ(server->QueryInterface(IID_IProvideClassInfo, provider.ReceiveVoid()), S_OK);
  ComPtr<ITypeInfo> coclass;
  ASSERT_EQ(provider->GetClassInfo(coclass.Receive()), S_OK);

  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->guid, CLSID_KvServer);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  // cImplTypes is saved before the TYPEATTR is released, because attr must not be read after
  // ReleaseTypeAttr.
  const UINT implemented = attr->cImplTypes;
  coclass->ReleaseTypeAttr(attr);
  comrt::Bstr className;
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, className.Receive(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(className.Ansi(), "KvServer");

  // The coclass's interfaces, and the default source among them.
  std::vector<std::string> interfaces;
  ComPtr<ITypeInfo> events;
  for (UINT i = 0; i < implemented; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
    ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, info.Receive()), S_OK);
    comrt::Bstr name;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Receive(), nullptr, nullptr, nullptr), S_OK);
    interfaces.push_back(name.Ansi() + " " + std::to_string(flags));
    // The default source is the implemented type flagged both FDEFAULT (1) and FSOURCE (2), giving
    // flags 3. IKvServer shows 1 because it is the default incoming interface.
    if (flags == (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) events = std::move(info);
  }
  EXPECT_EQ(interfaces, (std::vector<std::string>{"IKvServer 1", "_IKvClient 3", "IQuarNetVersion 0"}));
  INT flags = 0;
  // Index cImplTypes is one past the last implemented type.
  EXPECT_EQ(coclass->GetImplTypeFlags(implemented, &flags), TYPE_E_ELEMENTNOTFOUND);
  ASSERT_TRUE(events);

  Handlers handlers;
  ASSERT_EQ(events->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  // The event interface is a pure dispinterface, not dual, so events reach a sink only through
  // Invoke.
  EXPECT_FALSE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  handlers.events = attr->guid;
  events->ReleaseTypeAttr(attr);
  EXPECT_EQ(handlers.events, DIID__IKvClient);

  // Every event by name with its DISPID and parameter count, in the
  // interface's order; some in full.
  Listing listing = List(events.get());
  std::vector<std::string> summary;
  for (size_t i = 0; i < listing.names.size(); ++i) {
    // Each line is the event's name, its DISPID in hex, and its parameter count, which is the name
    // list's length minus the member name; for example, "Disconnected 0x2 1".
    summary.push_back(comrt::ToAnsi(listing.names[i][0].c_str()) + " " + Hex(listing.ids[i]) + " " +
                      std::to_string(listing.names[i].size() - 1));
  }
  const std::vector<std::string> expected = {
      "Connected 0x1 0",          "Disconnected 0x2 1",          "UpdateQuote 0x3 24",
      "UpdateBidAsk 0x4 7",       "AddTick 0x5 6",               "AddTickHistory 0xf 8",
      "AddBar 0x6 11",            "SetPortfolio 0x7 8",          "AddTrade 0x8 9",
      "UpdateOrder 0x9 16",       "UpdatePosition 0xa 5",        "AddSymbol 0x14 15",
      "OrderSucceeded 0x1e 2",    "OrderFailed 0x1f 3",          "AddPortfolio 0x20 5",
      "SetMyTrade 0x22 12",       "SetMyOrder 0x23 16",          "SetMyClosePos 0x25 10",
      "OrderCancelSucceeded 0x26 1", "OrderCancelFailed 0x27 1", "OrderMoveSucceeded 0x28 1",
      "OrderMoveFailed 0x29 1",   "OrderErrorDescription 0x2a 2",
  };
  EXPECT_EQ(summary, expected);
  ASSERT_EQ(listing.described.size(), expected.size());
  EXPECT_EQ(listing.described[0], "0x1 Connected()");
  EXPECT_EQ(listing.described[1], "0x2 Disconnected(reason BSTR)");
  EXPECT_EQ(listing.described[3],
            "0x4 UpdateBidAsk(symbol BSTR, row long, nrows long, bid double, bidsize double, ask double, "
            "asksize double)");
  EXPECT_EQ(listing.described[14],
            "0x20 AddPortfolio(row long, nrows long, portfolioName BSTR, portfolioExch BSTR, portfolioStatus char)");

  // Handlers bound by name.
  for (const char16_t* name : {OLESTR("Connected"), OLESTR("Disconnected"), OLESTR("updatebidask")}) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    // Name lookup ignores letter case, so "updatebidask" resolves to UpdateBidAsk's DISPID 0x4,
    // and the handler keeps the spelling it was bound with.
    ASSERT_EQ(events->GetIDsOfNames(names, 1, &id), S_OK) << comrt::ToAnsi(name);
    handlers.bound[id] = comrt::ToAnsi(name);
  }
  LPOLESTR misspelt[] = {const_cast<LPOLESTR>(OLESTR("Disconected"))};
  DISPID id = 0;
  // A misspelt name fails, so no handler can be bound to it.
  EXPECT_EQ(events->GetIDsOfNames(misspelt, 1, &id), DISP_E_UNKNOWNNAME);

  // table points at the QueryInterface slot, skipping the two null slots, and refs starts at 0 so
  // the final check sees only the server's references.
  CSink sink{&kSinkTable.QueryInterface, 0, &handlers};
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(handlers.events, point.Receive()), S_OK);
  DWORD cookie = 0;
  // Advise takes references on the sink, which Unadvise gives back.
  ASSERT_EQ(point->Advise(reinterpret_cast<IUnknown*>(&sink), &cookie), S_OK);

  comrt::Bstr symbol(std::string_view("SBER")), tradeno(std::string_view("T1")), reason(std::string_view("bye"));
  server->Fire_Connected();
  server->Fire_UpdateBidAsk(symbol.get(), 0, 2, 1.5, 10, 1.75, 20);
  // AddTick has no bound handler, so only three calls are recorded.
  server->Fire_AddTick(symbol.get(), 45000.5, 1.5, 3, tradeno.get(), KvOrder_Action_Buy);  // no handler
  server->Fire_Disconnected(reason.get());
  EXPECT_EQ(handlers.calls,
            (std::vector<std::string>{"Connected()", "updatebidask(SBER,0,2,1.5,10,1.75,20)", "Disconnected(bye)"}));

  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  // A count back at 0 shows that every reference the server took, including those made through
  // QueryInterface, was released.
  EXPECT_EQ(sink.refs, 0);
}

}  // namespace
