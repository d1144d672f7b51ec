// The binary interface of the QuarNET4 automation server (libquarnet4.so).
//
// A client registers the module (its DllRegisterServer), creates the object
// by its ProgID and drives it through the IKvServer table or through
// IDispatch; results arrive as _IKvClient events on an advised sink:
//
//   CLSID clsid;
//   CLSIDFromProgID(OLESTR("QuarNET4.KvServer"), &clsid);
//   IKvServer* server = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer,
//                    reinterpret_cast<void**>(&server));
//   BSTR settings = SysAllocString(OLESTR("logLevel=5"));
//   server->ConfigureClient(settings);
//   SysFreeString(settings);
//
// GetMoneyAccount follows the other methods in the IKvServer table and has
// no DISPID: call it through the table only.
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

#define QUARNET4_PROGID OLESTR("QuarNET4.KvServer")
#define QUARNET4_PROGID_VERSIONED OLESTR("QuarNET4.KvServer.1")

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
  // Calls that may wait for running event handlers: connect and disconnect
  // (they wait until the session they end has stopped, so its handlers on
  // the server's threads have returned) and the Release of the last
  // reference (it waits for every session of the object). Called from
  // inside an event handler, none of them waits: the session they end
  // delivers nothing more, and stops once the handler has returned.
  // IsConnected, GetSymbols and the Listen and Cancel methods never wait
  // for handlers running on other threads (the events they fire themselves,
  // such as GetSymbols' AddSymbol, run on the calling thread).
  /* 0x64 */ virtual HRESULT IsConnected(VARIANT_BOOL* result) = 0;  // [out, retval]
  /* 0x6e */ virtual HRESULT connect(BSTR ip, USHORT port, BSTR login, BSTR password) = 0;
  /* 0x6f */ virtual HRESULT disconnect() = 0;
  /* 0x70 */ virtual HRESULT GetPrortfolioList() = 0;
  /* 0x74 */ virtual HRESULT GetMyPortfolioData(KvOrder_Mode mode, BSTR portfolio) = 0;
  /* 0x78 */ virtual HRESULT GetTrades(BSTR symbol, DATE from, INT count) = 0;
  /* 0x79 */ virtual HRESULT ConfigureClient(BSTR paramsSet) = 0;
  /* 0x7a */ virtual HRESULT ConfigureServer(BSTR paramsSet) = 0;
  /* 0x7c */ virtual HRESULT GetOrderErrorDescription(BSTR orderid) = 0;
  // Slot 29, after the 22 methods of the type library and outside it: no
  // DISPID, so it cannot be reached through IDispatch. The master portfolio
  // of a portfolio name, as a new string in *account.
  virtual HRESULT GetMoneyAccount(BSTR portfolio, BSTR* account) = 0;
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
// 0x400, no result or exception slots, and the arguments in reverse order
// (rgvarg[cArgs - 1] is the first parameter). Types: B = VT_BSTR, I = VT_I4
// (long and enumerations), C = VT_I1, R = VT_R8, D = VT_DATE.
enum KvClientDispId : DISPID {
  // ()
  KvClient_Connected = 0x1,
  // (B reason)
  KvClient_Disconnected = 0x2,
  // (B symbol, D datetime, R open, R high, R low, R close, R last, R volume,
  //  R size, R bid, R ask, R bidsize, R asksize, R open_int, R go_buy,
  //  R go_sell, R go_base, R go_base_backed, R high_limit, R low_limit,
  //  I trading_status, R volat, R theor_price, R step_price)
  KvClient_UpdateQuote = 0x3,
  // (B symbol, I row, I nrows, R bid, R bidsize, R ask, R asksize)
  KvClient_UpdateBidAsk = 0x4,
  // (B symbol, D datetime, R price, R volume, B tradeno, I action)
  KvClient_AddTick = 0x5,
  // (I row, I nrows, B symbol, I interval, D datetime, R open, R high,
  //  R low, R close, R volume, R open_int)
  KvClient_AddBar = 0x6,
  // (B portfolio, R cash, R leverage, R comission, R saldo,
  //  R liquidationValue, R initialMargin, R totalAssets)
  KvClient_SetPortfolio = 0x7,
  // (B portfolio, B symbol, B orderid, R price, R amount, D datetime,
  //  B tradeno, R value, R accruedint)
  KvClient_AddTrade = 0x8,
  // (B portfolio, B symbol, I state, I action, I type, I validity, R price,
  //  R amount, R stop, R filled, D datetime, B orderid, B orderno,
  //  I status_mask, I cookie, B description)
  KvClient_UpdateOrder = 0x9,
  // (B portfolio, B symbol, R avprice, R amount, R planned)
  KvClient_UpdatePosition = 0xa,
  // (I row, I nrows, B symbol, D datetime, R price, R volume, B tradeno,
  //  I action)
  KvClient_AddTickHistory = 0xf,
  // (I row, I nrows, B symbol, B short_name, B long_name, B type,
  //  I decimals, I lot_size, R punkt, R step, B sec_ext_id, B sec_exch_name,
  //  D expiry_date, R days_before_expiry, R strike)
  KvClient_AddSymbol = 0x14,
  // (I cookie, B orderid)
  KvClient_OrderSucceeded = 0x1e,
  // (I cookie, B orderid, B reason)
  KvClient_OrderFailed = 0x1f,
  // (I row, I nrows, B portfolioName, B portfolioExch, C portfolioStatus)
  KvClient_AddPortfolio = 0x20,
  // (I row, I nrows, B portfolio, B symbol, D datetime, R price, R volume,
  //  B tradeno, I buysell, B orderno, R value, R accruedint)
  KvClient_SetMyTrade = 0x22,
  // (I row, I nrows, B portfolio, B symbol, I state, I action, I type,
  //  I validity, R price, R amount, R stop, R filled, D datetime, B id, B no,
  //  I cookie)
  KvClient_SetMyOrder = 0x23,
  // (I row, I nrows, B portfolio, B symbol, R amount, R price_buy,
  //  R price_sell, D postime, B order_open, B order_close)
  KvClient_SetMyClosePos = 0x25,
  // (B orderid)
  KvClient_OrderCancelSucceeded = 0x26,
  KvClient_OrderCancelFailed = 0x27,
  KvClient_OrderMoveSucceeded = 0x28,
  KvClient_OrderMoveFailed = 0x29,
  // (B orderid, B description)
  KvClient_OrderErrorDescription = 0x2a,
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
