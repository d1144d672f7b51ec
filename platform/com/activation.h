// Class activation: from a ProgID to a CLSID, from a CLSID to a module's
// class factory, and GUID text forms.
//
// The registry (registry.h) says where a class lives:
//   HKEY_CLASSES_ROOT\<ProgID>\CLSID                 default = "{CLSID}"
//   HKEY_CLASSES_ROOT\CLSID\{CLSID}\InprocServer32   default = module path
// CoGetClassObject loads the module named by InprocServer32 with dlopen and
// calls its exported
//   extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, void**);
// The path must be absolute (no library search path is consulted). Loaded
// modules stay loaded until the process ends: they are kept in a cache and
// never unloaded, so DllCanUnloadNow is not consulted and no pointer a
// client holds can outlive its code. Only in-process servers exist here.
//
// On Windows activation is the system's (objbase.h, ole32); only the
// 8-bit GUID texts below are this runtime's.
#pragma once

#include "platform/com/com_interfaces.h"

#if !defined(_WIN32)

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// The entry points every in-process server module exports (C linkage).
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, void** ppv);
typedef HRESULT (*LPFNCANUNLOADNOW)();
#endif  // !_WIN32

// A GUID's text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" has 38
// characters, 39 with the terminator.
inline constexpr int kGuidStringLength = 38;

#if !defined(_WIN32)
extern "C" {

// Looks the ProgID up under HKEY_CLASSES_ROOT and returns its CLSID.
// CO_E_CLASSSTRING when the ProgID is not registered or its CLSID value is
// not a GUID; E_INVALIDARG for null arguments.
COMRT_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);

// Parses "{...}" (hex digits in any case); anything else is taken as a
// ProgID. CO_E_CLASSSTRING when neither works.
COMRT_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

// Writes the braced upper-case text form and its terminator into `lpsz`
// (`cchMax` units). Returns the units written, terminator included, or 0
// when the buffer is too small.
COMRT_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

}  // extern "C"
#endif  // !_WIN32

extern "C" {

// 8-bit forms of the two above, for registry key names.
COMRT_API int ComGuidToStringA(REFGUID rguid, char* buf, int size);
COMRT_API HRESULT ComGuidFromStringA(const char* text, GUID* guid);

}  // extern "C"

#if !defined(_WIN32)
extern "C" {

// The class object of an in-process server (see above). `pServerInfo` must
// be null. REGDB_E_CLASSNOTREG when the class or its InprocServer32 is not
// registered (or the context excludes in-process servers), CO_E_DLLNOTFOUND
// when the module cannot be found or the path is not absolute,
// CO_E_ERRORINDLL when it cannot be loaded or lacks DllGetClassObject;
// otherwise what DllGetClassObject answers.
COMRT_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pServerInfo,
                                   REFIID riid, LPVOID* ppv);

// Gets the class factory and asks it for a new object: the errors of
// CoGetClassObject, then those of IClassFactory::CreateInstance.
COMRT_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext,
                                   REFIID riid, LPVOID* ppv);

}  // extern "C"
#endif  // !_WIN32
