/*
 * Holds the type library's content as constant tables: one parameter array per member signature,
 * one member table per interface, and the coclass listing its three interfaces. Each method entry
 * of the two dual interfaces carries a dispatch::InvokeMethod instance bound to its C++ method,
 * and the event interface's entries carry none. FindMember resolves a name, compared without ASCII
 * case, or a DISPID to an entry by a linear scan that returns the first match. ArgumentCount tells
 * how many arguments a caller passes, leaving out the retval parameter.
 */
#include "type_library.h"

#include "dispatch.h"
#include "quarnet4/kvserver.h"

namespace quarnet4::typelib {
namespace {

// Shorthands that keep each table line to a name and an automation type; the direction decides how
// a parameter is passed, and Direction::RetVal drops it from the caller's arguments.
constexpr ParamDesc In(const char* name, VARTYPE vt) { return {name, vt, Direction::In}; }
constexpr ParamDesc Out(const char* name, VARTYPE vt) { return {name, vt, Direction::Out}; }
constexpr ParamDesc RetVal(const char* name, VARTYPE vt) { return {name, vt, Direction::RetVal}; }

// Takes the length from the array type, so paramCount cannot drift from the table. The
// static_assert rejects at compile time any table longer than kMaxParams (24); kUpdateQuote has
// exactly 24 entries, so adding one more parameter there stops the build.
template <size_t N>
constexpr uint32_t Count(const ParamDesc (&)[N]) {
  static_assert(N <= kMaxParams);
  return N;
}

// #name stringizes the C++ method identifier, so the automation name that FindMember compares is
// the method's own spelling. The invoke pointer is an InvokeMethod instance made for that one
// method pointer.
#define MEMBER(iface, name, dispid, params) \
  { #name, dispid, params, Count(params), &dispatch::InvokeMethod<&iface::name> }
// For parameterless methods: Count cannot take a zero-length array, so params is null and the
// count is written as 0.
#define MEMBER0(iface, name, dispid) \
  { #name, dispid, nullptr, 0, &dispatch::InvokeMethod<&iface::name> }
// Events get a null invoke because they are fired to sinks rather than invoked on the object;
// their tables list the arguments each event sends, in order.
#define EVENT(name, dispid, params) \
  { #name, dispid, params, Count(params), nullptr }

// IKvServer

constexpr ParamDesc kSymbol[] = {In("symbol", VT_BSTR)};
// Shared by ListenPortfolio and CancelPortfolio.
constexpr ParamDesc kPortfolio[] = {In("portfolio", VT_BSTR)};
constexpr ParamDesc kGetBars[] = {In("symbol", VT_BSTR), In("interval", VT_I4), In("since", VT_DATE),
                                  In("count", VT_I4)};
constexpr ParamDesc kPlaceOrder[] = {In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("action", VT_I4),
                                     In("type", VT_I4),        In("validity", VT_I4), In("price", VT_R8),
                                     In("amount", VT_R8),      In("stop", VT_R8),     In("cookie", VT_I4)};
constexpr ParamDesc kCancelOrder[] = {In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("orderid", VT_BSTR)};
constexpr ParamDesc kMoveOrder[] = {In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("orderid", VT_BSTR),
                                    In("targetPrice", VT_R8)};
// The only parameter is a retval, so ArgumentCount gives 0 for IsConnected even though paramCount
// is 1.
constexpr ParamDesc kIsConnected[] = {RetVal("result", VT_BOOL)};
// The port is VT_UI2, unlike the VT_I4 integers elsewhere in this interface.
constexpr ParamDesc kConnect[] = {In("ip", VT_BSTR), In("port", VT_UI2), In("login", VT_BSTR),
                                  In("password", VT_BSTR)};
constexpr ParamDesc kGetMyPortfolioData[] = {In("mode", VT_I4), In("portfolio", VT_BSTR)};
// count is VT_INT here, while GetBars declares its count as VT_I4.
constexpr ParamDesc kGetTrades[] = {In("symbol", VT_BSTR), In("from", VT_DATE), In("count", VT_INT)};
constexpr ParamDesc kParamsSet[] = {In("paramsSet", VT_BSTR)};
constexpr ParamDesc kOrderId[] = {In("orderid", VT_BSTR)};

// DISPIDs are not contiguous, and FindMember by DISPID scans linearly, so gaps and order do not
// matter. A duplicate DISPID or name would leave the later entry unreachable, because the first
// match wins.
const MemberDesc kKvServerMembers[] = {
    MEMBER(IKvServer, ListenQuotes, 0x1, kSymbol),
    MEMBER(IKvServer, CancelQuotes, 0x2, kSymbol),
    MEMBER(IKvServer, ListenBidAsks, 0x3, kSymbol),
    MEMBER(IKvServer, CancelBidAsks, 0x4, kSymbol),
    MEMBER(IKvServer, ListenTicks, 0x5, kSymbol),
    MEMBER(IKvServer, CancelTicks, 0x6, kSymbol),
    MEMBER(IKvServer, GetBars, 0x7, kGetBars),
    MEMBER(IKvServer, ListenPortfolio, 0x9, kPortfolio),
    MEMBER(IKvServer, CancelPortfolio, 0xa, kPortfolio),
    MEMBER(IKvServer, PlaceOrder, 0xb, kPlaceOrder),
    MEMBER(IKvServer, CancelOrder, 0xc, kCancelOrder),
    MEMBER(IKvServer, MoveOrder, 0xe, kMoveOrder),
    MEMBER0(IKvServer, GetSymbols, 0x14),
    MEMBER(IKvServer, IsConnected, 0x64, kIsConnected),
    MEMBER(IKvServer, connect, 0x6e, kConnect),
    MEMBER0(IKvServer, disconnect, 0x6f),
    MEMBER0(IKvServer, GetPrortfolioList, 0x70),
    MEMBER(IKvServer, GetMyPortfolioData, 0x74, kGetMyPortfolioData),
    MEMBER(IKvServer, GetTrades, 0x78, kGetTrades),
    MEMBER(IKvServer, ConfigureClient, 0x79, kParamsSet),
    MEMBER(IKvServer, ConfigureServer, 0x7a, kParamsSet),
    MEMBER(IKvServer, GetOrderErrorDescription, 0x7c, kOrderId),
};

// IQuarNetVersion

constexpr ParamDesc kVersionString[] = {RetVal("kvversion", VT_BSTR)};
// All four are [out]: a caller passes four VT_BYREF arguments, and the same array serves both the
// server and the client version method.
constexpr ParamDesc kVersionNumbers[] = {Out("major", VT_INT), Out("minor", VT_INT), Out("build", VT_INT),
                                         Out("rev", VT_INT)};

// Each string method takes only a retval, so it takes no arguments from a caller.
const MemberDesc kVersionMembers[] = {
    MEMBER(IQuarNetVersion, GetServerVersionString, 0x1, kVersionString),
    MEMBER(IQuarNetVersion, GetServerVersion, 0x2, kVersionNumbers),
    MEMBER(IQuarNetVersion, GetKvClientVersionString, 0x3, kVersionString),
    MEMBER(IQuarNetVersion, GetKvClientVersion, 0x4, kVersionNumbers),
};

// _IKvClient

constexpr ParamDesc kDisconnected[] = {In("reason", VT_BSTR)};
// 24 entries, the kMaxParams limit.
constexpr ParamDesc kUpdateQuote[] = {
    In("symbol", VT_BSTR),     In("datetime", VT_DATE),      In("open", VT_R8),
    In("high", VT_R8),         In("low", VT_R8),             In("close", VT_R8),
    In("last", VT_R8),         In("volume", VT_R8),          In("size", VT_R8),
    In("bid", VT_R8),          In("ask", VT_R8),             In("bidsize", VT_R8),
    In("asksize", VT_R8),      In("open_int", VT_R8),        In("go_buy", VT_R8),
    In("go_sell", VT_R8),      In("go_base", VT_R8),         In("go_base_backed", VT_R8),
    In("high_limit", VT_R8),   In("low_limit", VT_R8),       In("trading_status", VT_I4),
    In("volat", VT_R8),        In("theor_price", VT_R8),     In("step_price", VT_R8)};
constexpr ParamDesc kUpdateBidAsk[] = {In("symbol", VT_BSTR), In("row", VT_I4),     In("nrows", VT_I4),
                                       In("bid", VT_R8),      In("bidsize", VT_R8), In("ask", VT_R8),
                                       In("asksize", VT_R8)};
constexpr ParamDesc kAddTick[] = {In("symbol", VT_BSTR), In("datetime", VT_DATE), In("price", VT_R8),
                                  In("volume", VT_R8),   In("tradeno", VT_BSTR),  In("action", VT_I4)};
// Unlike kAddTick, row and nrows come first, before symbol.
constexpr ParamDesc kAddTickHistory[] = {In("row", VT_I4),       In("nrows", VT_I4),   In("symbol", VT_BSTR),
                                         In("datetime", VT_DATE), In("price", VT_R8),   In("volume", VT_R8),
                                         In("tradeno", VT_BSTR),  In("action", VT_I4)};
// Also row and nrows first; the rest follow the order the event sends.
constexpr ParamDesc kAddBar[] = {In("row", VT_I4),     In("nrows", VT_I4),  In("symbol", VT_BSTR),
                                 In("interval", VT_I4), In("datetime", VT_DATE), In("open", VT_R8),
                                 In("high", VT_R8),    In("low", VT_R8),    In("close", VT_R8),
                                 In("volume", VT_R8),  In("open_int", VT_R8)};
constexpr ParamDesc kSetPortfolio[] = {In("portfolio", VT_BSTR),       In("cash", VT_R8),
                                       In("leverage", VT_R8),          In("comission", VT_R8),
                                       In("saldo", VT_R8),             In("liquidationValue", VT_R8),
                                       In("initialMargin", VT_R8),     In("totalAssets", VT_R8)};
constexpr ParamDesc kAddTrade[] = {In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("orderid", VT_BSTR),
                                   In("price", VT_R8),       In("amount", VT_R8),   In("datetime", VT_DATE),
                                   In("tradeno", VT_BSTR),   In("value", VT_R8),    In("accruedint", VT_R8)};
constexpr ParamDesc kUpdateOrder[] = {
    In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("state", VT_I4),       In("action", VT_I4),
    In("type", VT_I4),        In("validity", VT_I4), In("price", VT_R8),       In("amount", VT_R8),
    In("stop", VT_R8),        In("filled", VT_R8),   In("datetime", VT_DATE),  In("orderid", VT_BSTR),
    In("orderno", VT_BSTR),   In("status_mask", VT_I4), In("cookie", VT_I4),   In("description", VT_BSTR)};
constexpr ParamDesc kUpdatePosition[] = {In("portfolio", VT_BSTR), In("symbol", VT_BSTR), In("avprice", VT_R8),
                                         In("amount", VT_R8), In("planned", VT_R8)};
// 15 entries; a sink receives AddSymbol with 15 arguments, row and nrows at indexes 0 and 1 and
// symbol at 2.
constexpr ParamDesc kAddSymbol[] = {
    In("row", VT_I4),            In("nrows", VT_I4),          In("symbol", VT_BSTR),
    In("short_name", VT_BSTR),   In("long_name", VT_BSTR),    In("type", VT_BSTR),
    In("decimals", VT_I4),       In("lot_size", VT_I4),       In("punkt", VT_R8),
    In("step", VT_R8),           In("sec_ext_id", VT_BSTR),   In("sec_exch_name", VT_BSTR),
    In("expiry_date", VT_DATE),  In("days_before_expiry", VT_R8), In("strike", VT_R8)};
constexpr ParamDesc kOrderSucceeded[] = {In("cookie", VT_I4), In("orderid", VT_BSTR)};
constexpr ParamDesc kOrderFailed[] = {In("cookie", VT_I4), In("orderid", VT_BSTR), In("reason", VT_BSTR)};
// portfolioStatus is the one VT_I1 parameter in the library.
constexpr ParamDesc kAddPortfolio[] = {In("row", VT_I4), In("nrows", VT_I4), In("portfolioName", VT_BSTR),
                                       In("portfolioExch", VT_BSTR), In("portfolioStatus", VT_I1)};
constexpr ParamDesc kSetMyTrade[] = {In("row", VT_I4),         In("nrows", VT_I4),     In("portfolio", VT_BSTR),
                                     In("symbol", VT_BSTR),    In("datetime", VT_DATE), In("price", VT_R8),
                                     In("volume", VT_R8),      In("tradeno", VT_BSTR), In("buysell", VT_I4),
                                     In("orderno", VT_BSTR),   In("value", VT_R8),     In("accruedint", VT_R8)};
constexpr ParamDesc kSetMyOrder[] = {
    In("row", VT_I4),         In("nrows", VT_I4),    In("portfolio", VT_BSTR), In("symbol", VT_BSTR),
    In("state", VT_I4),       In("action", VT_I4),   In("type", VT_I4),        In("validity", VT_I4),
    In("price", VT_R8),       In("amount", VT_R8),   In("stop", VT_R8),        In("filled", VT_R8),
    In("datetime", VT_DATE),  In("id", VT_BSTR),     In("no", VT_BSTR),        In("cookie", VT_I4)};
constexpr ParamDesc kSetMyClosePos[] = {In("row", VT_I4),          In("nrows", VT_I4),
                                        In("portfolio", VT_BSTR),  In("symbol", VT_BSTR),
                                        In("amount", VT_R8),       In("price_buy", VT_R8),
                                        In("price_sell", VT_R8),   In("postime", VT_DATE),
                                        In("order_open", VT_BSTR), In("order_close", VT_BSTR)};
constexpr ParamDesc kOrderErrorDescription[] = {In("orderid", VT_BSTR), In("description", VT_BSTR)};

// Connected has no parameters, so its entry is written out in full: the EVENT macro needs an array
// for Count. The order differs from DISPID order, for example 0xf before 0x6, which lookup by
// DISPID does not depend on.
const MemberDesc kKvClientMembers[] = {
    {"Connected", 0x1, nullptr, 0, nullptr},
    EVENT(Disconnected, 0x2, kDisconnected),
    EVENT(UpdateQuote, 0x3, kUpdateQuote),
    EVENT(UpdateBidAsk, 0x4, kUpdateBidAsk),
    EVENT(AddTick, 0x5, kAddTick),
    EVENT(AddTickHistory, 0xf, kAddTickHistory),
    EVENT(AddBar, 0x6, kAddBar),
    EVENT(SetPortfolio, 0x7, kSetPortfolio),
    EVENT(AddTrade, 0x8, kAddTrade),
    EVENT(UpdateOrder, 0x9, kUpdateOrder),
    EVENT(UpdatePosition, 0xa, kUpdatePosition),
    EVENT(AddSymbol, 0x14, kAddSymbol),
    EVENT(OrderSucceeded, 0x1e, kOrderSucceeded),
    EVENT(OrderFailed, 0x1f, kOrderFailed),
    EVENT(AddPortfolio, 0x20, kAddPortfolio),
    EVENT(SetMyTrade, 0x22, kSetMyTrade),
    EVENT(SetMyOrder, 0x23, kSetMyOrder),
    EVENT(SetMyClosePos, 0x25, kSetMyClosePos),
    EVENT(OrderCancelSucceeded, 0x26, kOrderId),
    EVENT(OrderCancelFailed, 0x27, kOrderId),
    EVENT(OrderMoveSucceeded, 0x28, kOrderId),
    EVENT(OrderMoveFailed, 0x29, kOrderId),
    EVENT(OrderErrorDescription, 0x2a, kOrderErrorDescription),
};

#undef MEMBER
#undef MEMBER0
#undef EVENT

// Deduces memberCount from the array, in the same way as Count does for parameters.
template <size_t N>
constexpr uint32_t Size(const MemberDesc (&)[N]) {
  return N;
}

// Folds only ASCII A to Z; any other code unit, including non-ASCII letters, is compared
// unchanged.
OLECHAR Lower(OLECHAR c) { return c >= 'A' && c <= 'Z' ? static_cast<OLECHAR>(c - 'A' + 'a') : c; }

}  // namespace

// Walks both strings in step and stops at the first difference, or when both reach their
// terminator together. For example, "getsymbols" matches "GetSymbols", while "GetSymbol" fails at
// its terminator against 's'.
bool SameName(const OLECHAR* name, const char* ascii) {
  for (;; ++name, ++ascii) {
    OLECHAR a = Lower(*name);
    // Going through unsigned char keeps a byte of 0x80 or above from sign-extending into a large
    // OLECHAR.
    OLECHAR b = Lower(static_cast<OLECHAR>(static_cast<unsigned char>(*ascii)));
    if (a != b) return false;
    if (a == 0) return true;
  }
}

// Dual, so its members' InvokeMethod entries are used.
const InterfaceDesc kIKvServer = {"IKvServer", &IID_IKvServer, "Kavrel server connection", kKvServerMembers,
                                  Size(kKvServerMembers), true};
const InterfaceDesc kIQuarNetVersion = {"IQuarNetVersion", &IID_IQuarNetVersion, "QuarNET4 version interface",
                                        kVersionMembers, Size(kVersionMembers), true};
// A pure dispatch interface, identified by its DIID, for the outgoing events.
const InterfaceDesc kIKvClient = {"_IKvClient", &DIID__IKvClient, "Kavrel client sink", kKvClientMembers,
                                  Size(kKvClientMembers), false};

namespace {
// The order of these entries is the implemented-type index a caller uses. IKvServer is the default
// interface and _IKvClient the default source; IQuarNetVersion carries no flags.
const ImplementedInterface kKvServerInterfaces[] = {
    {&kIKvServer, IMPLTYPEFLAG_FDEFAULT},
    {&kIKvClient, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
    {&kIQuarNetVersion, 0},
};
}  // namespace

// The interface count 3 is written out and must match the entries of kKvServerInterfaces.
const CoClassDesc kKvServerClass = {"KvServer", &CLSID_KvServer, "KvServer Class", kKvServerInterfaces, 3};

// A null name gives null before SameName dereferences it. Otherwise the first entry equal without
// ASCII case wins.
const MemberDesc* FindMember(const InterfaceDesc& iface, const OLECHAR* name) {
  if (!name) return nullptr;
  for (uint32_t i = 0; i < iface.memberCount; ++i) {
    if (SameName(name, iface.members[i].name)) return &iface.members[i];
  }
  return nullptr;
}

// Exact DISPID match, first entry wins; null when no member has it.
const MemberDesc* FindMember(const InterfaceDesc& iface, DISPID dispid) {
  for (uint32_t i = 0; i < iface.memberCount; ++i) {
    if (iface.members[i].dispid == dispid) return &iface.members[i];
  }
  return nullptr;
}

// Counts every parameter except a retval. For example, IsConnected gives 0, GetServerVersion gives
// 4 and PlaceOrder gives 9.
uint32_t ArgumentCount(const MemberDesc& member) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < member.paramCount; ++i) {
    if (member.params[i].direction != Direction::RetVal) ++count;
  }
  return count;
}

}  // namespace quarnet4::typelib
