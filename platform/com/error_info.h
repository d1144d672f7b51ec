// Per-thread error information and HRESULT texts.
//
// Each thread has one error slot holding at most one IErrorInfo reference.
// A failing method leaves its error object there (SetErrorInfo); the caller
// takes it out (GetErrorInfo). There is one slot per thread for the whole
// process, because the module and its clients share this library. A
// thread's slot is released when the thread ends.
//
// On Windows the slot and the error objects are the system's (oleauto.h);
// ComHResultText gives the system's message text for the code.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/com_interfaces.h"

#if !defined(_WIN32)
extern "C" {

// Replaces the calling thread's error object: `perrinfo` (may be null) gains
// a reference, the previous object loses one. `dwReserved` must be 0.
COMRT_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);

// Hands the calling thread's error object over to the caller, who owns the
// reference, and leaves the slot empty: S_OK with the object, S_FALSE with
// null when there is none. E_INVALIDARG for a null `pperrinfo` or a non-zero
// `dwReserved`.
COMRT_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

// A new, empty error object with one reference; it answers ICreateErrorInfo
// (to fill it) and IErrorInfo (to read it). Its texts start null, its GUID
// GUID_NULL, its help context 0.
COMRT_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);

}  // extern "C"
#endif  // !_WIN32

extern "C" {

// A short English text for an HRESULT (the runtime's own table of common
// codes, else "Unknown error 0x%08X"), written into `buf` (cut to fit,
// always terminated). Returns the length written without the terminator.
COMRT_API INT ComHResultText(HRESULT hr, char* buf, INT size);

}  // extern "C"

namespace comrt {

inline std::string HResultText(HRESULT hr) {
  char buf[256];
  INT n = ComHResultText(hr, buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

// Makes a stand-alone error object with the given GUID, source and
// description and leaves it as the calling thread's error object.
inline HRESULT SetThreadError(REFGUID guid, const OLECHAR* source, const OLECHAR* description) {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  create->SetGUID(guid);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  if (SUCCEEDED(hr)) {
    hr = SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

}  // namespace comrt
