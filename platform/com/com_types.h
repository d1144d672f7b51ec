// Base types of the component runtime: fixed-width integer names, HRESULT
// values, GUIDs, VARIANT, DISPPARAMS, EXCEPINFO, CONNECTDATA, SYSTEMTIME.
//
// Everything here has the size and layout of the 64-bit Windows types of the
// same name, because modules and clients exchange these structures through
// pointers and must agree byte for byte:
//   - HRESULT, LONG, ULONG, DWORD, DISPID, LCID, BOOL are 32-bit on every
//     platform (C `long` is 64-bit on Linux and is never used for them);
//   - OLECHAR is a UTF-16 unit (char16_t; `wchar_t` is 32-bit on Linux);
//   - VARIANT is 24 bytes: vt, three reserved 16-bit words, then a 16-byte
//     union aligned to 8.
// The header is C++ only (references stand for Windows' REFIID and friends).
//
// On Windows the system's own COM is used: this header includes the system
// headers and adds only the few names of this runtime that Windows lacks
// (COMRT_API, ComHr, an order on GUIDs); the stand-in below is for other
// systems. OLESTR("text") writes an OLECHAR literal on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>

// The helpers of this runtime are linked statically into each module.
#define COMRT_API

constexpr HRESULT ComHr(uint32_t bits) { return static_cast<HRESULT>(bits); }

// A total order, so GUIDs can key ordered containers.
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

static_assert(sizeof(OLECHAR) == 2 && sizeof(VARIANT) == 24);

#else  // the stand-in

// Marks the runtime's exported functions. libcomrt.so is built with hidden
// visibility, so only what carries this mark is exported; on the client side
// the mark keeps the declarations external even in code compiled under a
// hidden-visibility pragma.
#define COMRT_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Integer and character types.

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef float FLOAT;
typedef double DOUBLE;
typedef char CHAR;
typedef int32_t BOOL;
typedef void* PVOID;
typedef void* LPVOID;
typedef void* HANDLE;
typedef void* HWND;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef DWORD LCID;
typedef LONG DISPID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef double DATE;

typedef char16_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// A BSTR points at the first UTF-16 unit of a string that is preceded by its
// length in bytes (32-bit) and followed by a zero unit. A null BSTR is the
// empty string. Allocate and free them only with the Sys* functions (bstr.h).
typedef OLECHAR* BSTR;
// An OLECHAR string literal: OLESTR("text").
#define OLESTR(text) u##text

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

static_assert(sizeof(OLECHAR) == 2);
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(HRESULT) == 4);

// ---------------------------------------------------------------------------
// HRESULT values.

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT ComHr(uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

inline constexpr HRESULT E_NOTIMPL = ComHr(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = ComHr(0x80004002u);
inline constexpr HRESULT E_POINTER = ComHr(0x80004003u);
inline constexpr HRESULT E_ABORT = ComHr(0x80004004u);
inline constexpr HRESULT E_FAIL = ComHr(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = ComHr(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = ComHr(0x80070005u);
inline constexpr HRESULT E_HANDLE = ComHr(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = ComHr(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = ComHr(0x80070057u);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = ComHr(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = ComHr(0x80040111u);

inline constexpr HRESULT REGDB_E_READREGDB = ComHr(0x80040150u);
inline constexpr HRESULT REGDB_E_WRITEREGDB = ComHr(0x80040151u);
inline constexpr HRESULT REGDB_E_KEYMISSING = ComHr(0x80040152u);
inline constexpr HRESULT REGDB_E_INVALIDVALUE = ComHr(0x80040153u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = ComHr(0x80040154u);
inline constexpr HRESULT REGDB_E_IIDNOTREG = ComHr(0x80040155u);

inline constexpr HRESULT CO_E_NOTINITIALIZED = ComHr(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = ComHr(0x800401F3u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = ComHr(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = ComHr(0x800401F9u);

// Connection points and self-registration share the interface facility, so
// their numbers coincide.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = ComHr(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = ComHr(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = ComHr(0x80040202u);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = ComHr(0x80040203u);
inline constexpr HRESULT SELFREG_E_TYPELIB = ComHr(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = ComHr(0x80040201u);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = ComHr(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = ComHr(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = ComHr(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = ComHr(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = ComHr(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = ComHr(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = ComHr(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = ComHr(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = ComHr(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = ComHr(0x8002000Bu);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = ComHr(0x8002000Cu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = ComHr(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = ComHr(0x8002000Fu);

inline constexpr HRESULT TYPE_E_REGISTRYACCESS = ComHr(0x8002801Cu);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = ComHr(0x8002801Du);
inline constexpr HRESULT TYPE_E_WRONGTYPEKIND = ComHr(0x8002802Au);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = ComHr(0x8002802Bu);
inline constexpr HRESULT TYPE_E_BADMODULEKIND = ComHr(0x800288BDu);

// Win32 error codes as HRESULTs (facility 7), as Windows builds them.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
  return static_cast<int32_t>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : ComHr((code & 0xFFFFu) | 0x80070000u);
}

// ---------------------------------------------------------------------------
// Locales and dispatch flags.

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_NEUTRAL = 0x0000;

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

// ---------------------------------------------------------------------------
// GUID: the 16-byte Windows layout (first three fields little-endian in
// memory on x86-64, exactly as on Windows).

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }
// A total order, so GUIDs can key ordered containers.
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// ---------------------------------------------------------------------------
// VARIANT.

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,          // type descriptions only: a pointer to lptdesc's type
  VT_USERDEFINED = 29,  // type descriptions only: the type hreftype names
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct IUnknown;
struct IDispatch;
struct VARIANT;

// Currency: a 64-bit integer scaled by 10000.
union CY {
  LONGLONG int64;
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    void* parray;  // SAFEARRAY*: arrays are not supported by this runtime
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    PVOID byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    struct {
      PVOID pvRecord;
      PVOID pRecInfo;
    } brecVal;  // gives the union its full 16 bytes
  };
};
typedef VARIANT VARIANTARG;

static_assert(sizeof(VARIANT) == 24);
static_assert(alignof(VARIANT) == 8);
static_assert(offsetof(VARIANT, vt) == 0);
static_assert(offsetof(VARIANT, lVal) == 8);
static_assert(offsetof(VARIANT, bstrVal) == 8);

// Arguments of IDispatch::Invoke. rgvarg holds the arguments in reverse
// order: rgvarg[cArgs - 1] is the first parameter.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};
static_assert(sizeof(DISPPARAMS) == 24);

// Exception information that IDispatch::Invoke fills with DISP_E_EXCEPTION.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};
static_assert(sizeof(EXCEPINFO) == 64);

// One connection of a connection point.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// A calendar time, as GetSystemTime fills it (com_time.h).
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

// 100-nanosecond intervals since 1601-01-01 (UTC), split in two halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;

// Security descriptors do not exist here; the pointer is accepted and ignored.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// ---------------------------------------------------------------------------
// Type descriptions, as ITypeInfo hands them out (com_interfaces.h). Only
// what a client needs to list an interface's members with their parameters
// and to walk a coclass's interfaces; the layouts are the 64-bit Windows
// ones.

typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;
inline constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

enum FUNCKIND : int32_t {
  FUNC_VIRTUAL = 0,
  FUNC_PUREVIRTUAL = 1,
  FUNC_NONVIRTUAL = 2,
  FUNC_STATIC = 3,
  FUNC_DISPATCH = 4,
};

enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

enum CALLCONV : int32_t {
  CC_CDECL = 1,
  CC_STDCALL = 4,
};

// TYPEATTR::wTypeFlags.
inline constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
inline constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
inline constexpr WORD TYPEFLAG_FDUAL = 0x40;
inline constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
inline constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

// ITypeInfo::GetImplTypeFlags of a coclass.
inline constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;
inline constexpr INT IMPLTYPEFLAG_FRESTRICTED = 0x4;

// PARAMDESC::wParamFlags.
inline constexpr USHORT PARAMFLAG_NONE = 0x0;
inline constexpr USHORT PARAMFLAG_FIN = 0x1;
inline constexpr USHORT PARAMFLAG_FOUT = 0x2;
inline constexpr USHORT PARAMFLAG_FLCID = 0x4;
inline constexpr USHORT PARAMFLAG_FRETVAL = 0x8;
inline constexpr USHORT PARAMFLAG_FOPT = 0x10;

// The type of a parameter, a result or an alias: vt, and for VT_PTR the
// pointee's description, for VT_USERDEFINED the referenced type.
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    void* lpadesc;  // ARRAYDESC*: arrays are not described by this runtime
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};
static_assert(sizeof(TYPEDESC) == 16);

struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};

struct PARAMDESC {
  void* pparamdescex;  // PARAMDESCEX*: default values, none here
  USHORT wParamFlags;
};

struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};
static_assert(sizeof(ELEMDESC) == 32);

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};
static_assert(sizeof(TYPEATTR) == 96 && offsetof(TYPEATTR, typekind) == 44 && offsetof(TYPEATTR, cFuncs) == 48 &&
              offsetof(TYPEATTR, tdescAlias) == 64);

struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;  // cParams entries
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;  // the result
  WORD wFuncFlags;
};
static_assert(sizeof(FUNCDESC) == 88 && offsetof(FUNCDESC, cParams) == 36 && offsetof(FUNCDESC, elemdescFunc) == 48);

#endif  // _WIN32
