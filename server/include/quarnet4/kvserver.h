// The binary interface of the QuarNET4 automation server (libquarnet4.so).
//
// A client registers the module (its DllRegisterServer), creates the object
// by its ProgID and drives it through the IKvServer table or through
// IDispatch; results arrive as _IKvClient events on an advised sink:
//
//   CLSID clsid;
//   CLSIDFromProgID(u"QuarNET4.KvServer", &clsid);
//   IKvServer* server = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer,
//                    reinterpret_cast<void**>(&server));
//   server->ConfigureClient(bstr("logLevel=5"));
//
// A failing method returns one of the KvErrorCode values and leaves an
// error object (source "IKvServer") for the calling thread: GetErrorInfo.
// Events are calls of IDispatch::Invoke on the sink with the DISPIDs and
// argument types of the _IKvClient table below, on the server's threads.
#pragma once

#include "platform/com/com_interfaces.h"

// {676E1082-1B40-4350-9429-59D4C9B73CB9}: the type library QuarNET4Lib 1.0.
inline constexpr GUID LIBID_QuarNET4Lib = {0x676E1082, 0x1B40, 0x4350,
                                           {0x94, 0x29, 0x59, 0xD4, 0xC9, 0xB7, 0x3C, 0xB9}};
// {61B170E1-32E8-4F83-9735-74B6F8CE230A}: the coclass KvServer.
inline constexpr CLSID CLSID_KvServer = {0x61B170E1, 0x32E8, 0x4F83,
                                         {0x97, 0x35, 0x74, 0xB6, 0xF8, 0xCE, 0x23, 0x0A}};
// {35257C8B-1B6B-41D9-9BCD-721062526DEC}
inline constexpr IID IID_IKvServer = {0x35257C8B, 0x1B6B, 0x41D9,
                                      {0x9B, 0xCD, 0x72, 0x10, 0x62, 0x52, 0x6D, 0xEC}};
// {4244FA4B-18FC-4BDC-8C07-623D18885292}
inline constexpr IID IID_IQuarNetVersion = {0x4244FA4B, 0x18FC, 0x4BDC,
                                            {0x8C, 0x07, 0x62, 0x3D, 0x18, 0x88, 0x52, 0x92}};
// {1C980779-65B5-42A5-93D7-927B0A2BF5CB}: the event interface, dispatch only.
inline constexpr IID DIID__IKvClient = {0x1C980779, 0x65B5, 0x42A5,
                                        {0x93, 0xD7, 0x92, 0x7B, 0x0A, 0x2B, 0xF5, 0xCB}};

#define QUARNET4_PROGID u"QuarNET4.KvServer"
#define QUARNET4_PROGID_VERSIONED u"QuarNET4.KvServer.1"

// Enumerations of the type library. Every one is 32-bit.

enum KvOrder_State : int32_t {
  KvOrder_State_ContragentReject = -1,
  KvOrder_State_Submited = 0,
  KvOrder_State_Pending = 1,
  KvOrder_State_Open = 2,
  KvOrder_State_Expired = 3,
  KvOrder_State_Cancel = 4,
  KvOrder_State_Filled = 5,
  KvOrder_State_Partial = 6,
  KvOrder_State_ContragentCancel = 7,
  KvOrder_State_SystemReject = 8,
  KvOrder_State_SystemCancel = 9,
};

enum KvOrder_Action : int32_t {
  KvOrder_Action_Buy = 1,
  KvOrder_Action_Sell = 2,
  KvOrder_Action_Short = 3,
  KvOrder_Action_Cover = 4,
};

enum KvOrder_Mode : int32_t {
  KvOrder_Active = 1,
  KvOrder_All = 2,
};

enum KvOrder_Type : int32_t {
  KvOrder_Type_Market = 1,
  KvOrder_Type_Limit = 2,
  KvOrder_Type_Stop = 3,
  KvOrder_Type_StopLimit = 4,
};

enum KvOrder_Validity : int32_t {
  KvOrder_Validity_Day = 1,
  KvOrder_Validity_Gtc = 2,
};

enum KvBarInterval : int32_t {
  KvBarInterval_Tick = 0,
  KvBarInterval_1Min = 1,
  KvBarInterval_5Min = 2,
  KvBarInterval_10Min = 3,
  KvBarInterval_15Min = 4,
  KvBarInterval_30Min = 5,
  KvBarInterval_60Min = 6,
  KvBarInterval_2Hour = 7,
  KvBarInterval_4Hour = 8,
  KvBarInterval_Day = 9,
  KvBarInterval_Week = 10,
  KvBarInterval_Month = 11,
  KvBarInterval_Quarter = 12,
  KvBarInterval_Year = 13,
};

enum KvPortfolioStatus : int32_t {
  KvPortfolioStatus_Broker = 0,
  KvPortfolioStatus_TrustedManagement = 1,
  KvPortfolioStatus_ReadOnly = 2,
  KvPortfolioStatus_Blocked = 3,
  KvPortfolioStatus_Restricted = 4,
  KvPortfolioStatus_AutoRestricted = 5,
  KvPortfolioStatus_OrderNotSigned = 6,
};

// HRESULTs of failing methods (severity and customer bits, facility 0).
enum KvErrorCode : int32_t {
  KvErrorCode_SecurityNotFound = -1610612735,       // 0xA0000001
  KvErrorCode_PortfolioNotFound = -1610612734,      // 0xA0000002
  KvErrorCode_NotConnected = -1610612733,           // 0xA0000003
  KvErrorCode_BadParameters = -1610612732,          // 0xA0000004
  KvErrorCode_InternalError = -1610612731,          // 0xA0000005
  KvErrorCode_ExchangeNotAccessible = -1610612730,  // 0xA0000006
};

// "Kavrel server connection": dual, after IDispatch's seven entries. The
// comment before each method is its DISPID.
struct IKvServer : IDispatch {
  /* 0x01 */ virtual HRESULT ListenQuotes(BSTR symbol) = 0;
  /* 0x02 */ virtual HRESULT CancelQuotes(BSTR symbol) = 0;
  /* 0x03 */ virtual HRESULT ListenBidAsks(BSTR symbol) = 0;
  /* 0x04 */ virtual HRESULT CancelBidAsks(BSTR symbol) = 0;
  /* 0x05 */ virtual HRESULT ListenTicks(BSTR symbol) = 0;
  /* 0x06 */ virtual HRESULT CancelTicks(BSTR symbol) = 0;
  /* 0x07 */ virtual HRESULT GetBars(BSTR symbol, KvBarInterval interval, DATE since, LONG count) = 0;
  /* 0x09 */ virtual HRESULT ListenPortfolio(BSTR portfolio) = 0;
  /* 0x0a */ virtual HRESULT CancelPortfolio(BSTR portfolio) = 0;
  /* 0x0b */ virtual HRESULT PlaceOrder(BSTR portfolio, BSTR symbol, KvOrder_Action action, KvOrder_Type type,
                                        KvOrder_Validity validity, double price, double amount, double stop,
                                        LONG cookie) = 0;
  /* 0x0c */ virtual HRESULT CancelOrder(BSTR portfolio, BSTR symbol, BSTR orderid) = 0;
  /* 0x0e */ virtual HRESULT MoveOrder(BSTR portfolio, BSTR symbol, BSTR orderid, double targetPrice) = 0;
  /* 0x14 */ virtual HRESULT GetSymbols() = 0;
  /* 0x64 */ virtual HRESULT IsConnected(VARIANT_BOOL* result) = 0;  // [out, retval]
  /* 0x6e */ virtual HRESULT connect(BSTR ip, USHORT port, BSTR login, BSTR password) = 0;
  /* 0x6f */ virtual HRESULT disconnect() = 0;
  /* 0x70 */ virtual HRESULT GetPrortfolioList() = 0;
  /* 0x74 */ virtual HRESULT GetMyPortfolioData(KvOrder_Mode mode, BSTR portfolio) = 0;
  /* 0x78 */ virtual HRESULT GetTrades(BSTR symbol, DATE from, INT count) = 0;
  /* 0x79 */ virtual HRESULT ConfigureClient(BSTR paramsSet) = 0;
  /* 0x7a */ virtual HRESULT ConfigureServer(BSTR paramsSet) = 0;
  /* 0x7c */ virtual HRESULT GetOrderErrorDescription(BSTR orderid) = 0;
};

// "QuarNET4 version interface": dual.
struct IQuarNetVersion : IDispatch {
  /* 0x1 */ virtual HRESULT GetServerVersionString(BSTR* kvversion) = 0;  // [out, retval]
  /* 0x2 */ virtual HRESULT GetServerVersion(INT* major, INT* minor, INT* build, INT* rev) = 0;
  /* 0x3 */ virtual HRESULT GetKvClientVersionString(BSTR* kvversion) = 0;  // [out, retval]
  /* 0x4 */ virtual HRESULT GetKvClientVersion(INT* major, INT* minor, INT* build, INT* rev) = 0;
};

// _IKvClient, "Kavrel client sink", is a pure dispatch interface: the server
// calls the sink's IDispatch::Invoke with DISPATCH_METHOD, IID_NULL, locale
// 0x400 and the arguments in reverse order (rgvarg[cArgs - 1] is the first).
// BSTR travels as VT_BSTR, long and enumerations as VT_I4 (AddPortfolio's
// status as VT_I1), double as VT_R8, DATE as VT_DATE.
enum KvClientDispId : DISPID {
  KvClient_Connected = 0x1,             // ()
  KvClient_Disconnected = 0x2,          // (reason)
  KvClient_UpdateQuote = 0x3,           // 24 arguments, see the server's documentation
  KvClient_UpdateBidAsk = 0x4,          // (symbol, row, nrows, bid, bidsize, ask, asksize)
  KvClient_AddTick = 0x5,               // (symbol, datetime, price, volume, tradeno, action)
  KvClient_AddBar = 0x6,                // (row, nrows, symbol, interval, datetime, open, high, low, close,
                                        //  volume, open_int)
  KvClient_SetPortfolio = 0x7,          // (portfolio, cash, leverage, comission, saldo, liquidationValue,
                                        //  initialMargin, totalAssets)
  KvClient_AddTrade = 0x8,              // (portfolio, symbol, orderid, price, amount, datetime, tradeno, value,
                                        //  accruedint)
  KvClient_UpdateOrder = 0x9,           // 16 arguments
  KvClient_UpdatePosition = 0xa,        // (portfolio, symbol, avprice, amount, planned)
  KvClient_AddTickHistory = 0xf,        // (row, nrows, symbol, datetime, price, volume, tradeno, action)
  KvClient_AddSymbol = 0x14,            // 15 arguments
  KvClient_OrderSucceeded = 0x1e,       // (cookie, orderid)
  KvClient_OrderFailed = 0x1f,          // (cookie, orderid, reason)
  KvClient_AddPortfolio = 0x20,         // (row, nrows, portfolioName, portfolioExch, portfolioStatus)
  KvClient_SetMyTrade = 0x22,           // 12 arguments
  KvClient_SetMyOrder = 0x23,           // 16 arguments
  KvClient_SetMyClosePos = 0x25,        // 10 arguments
  KvClient_OrderCancelSucceeded = 0x26, // (orderid)
  KvClient_OrderCancelFailed = 0x27,    // (orderid)
  KvClient_OrderMoveSucceeded = 0x28,   // (orderid)
  KvClient_OrderMoveFailed = 0x29,      // (orderid)
  KvClient_OrderErrorDescription = 0x2a // (orderid, description)
};

// The module's exports (C linkage). DllInstall's command line "user" (any
// case) switches registration to the current user's classes for the rest
// of the process.
extern "C" {
HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
HRESULT DllInstall(BOOL bInstall, const OLECHAR* pszCmdLine);
}
