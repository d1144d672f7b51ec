// ProgID and CLSID lookup, module loading and class objects.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/registry.h"
#include "platform/mutex.h"

namespace {

// Reads a key's default string value (as stored, without trailing zeros).
bool ReadDefaultString(HKEY root, const std::string& subKey, std::string* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok = false;
  DWORD type = 0, size = 0;
  // The first query asks only for the type and size. Values that are not strings, or that are
  // larger than 4096 bytes, are refused.
  if (RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size <= 4096) {
    std::string data(size, '\0');
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) ==
        ERROR_SUCCESS) {
      // The second query may report fewer bytes than the first did, so the text is shortened to
      // match. Trailing terminators are then stripped.
      data.resize(std::min<size_t>(size, data.size()));
      while (!data.empty() && data.back() == '\0') data.pop_back();
      *out = data;
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

// Modules loaded so far, by path. Never unloaded (see activation.h).
platform::Mutex g_modulesMu;
// Maps each path, as the registry spells it, to the module's DllGetClassObject.
std::map<std::string, LPFNGETCLASSOBJECT> g_modules GUARDED_BY(g_modulesMu);

HRESULT LoadModule(const std::string& path, LPFNGETCLASSOBJECT* entry) {
  {
    // A path seen before returns its cached entry without touching the file system.
    platform::MutexLock lock(g_modulesMu);
    auto it = g_modules.find(path);
    if (it != g_modules.end()) {
      *entry = it->second;
      return S_OK;
    }
  }
  // Only absolute paths that exist are tried, so dlopen never searches library directories.
  if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0) return CO_E_DLLNOTFOUND;
  // Loaded without our lock held: the module's static constructors may
  // themselves create objects.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return CO_E_ERRORINDLL;
  auto fn = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
  if (fn == nullptr) return CO_E_ERRORINDLL;
  // Two threads can load the same path at the same time. emplace keeps the first entry stored, and
  // both callers get that one.
  platform::MutexLock lock(g_modulesMu);
  *entry = g_modules.emplace(path, fn).first->second;
  return S_OK;
}

}  // namespace

extern "C" {

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  char text[kGuidStringLength + 1];
  if (lpsz == nullptr || cchMax < kGuidStringLength + 1) return 0;
  ComGuidToStringA(rguid, text, sizeof text);
  // The loop runs through index 38, so the terminator is copied too. Each ASCII character widens
  // to one unit.
  for (int i = 0; i <= kGuidStringLength; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
  return kGuidStringLength + 1;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
  try {
    std::string progId = comrt::ToAnsi(lpszProgID);
    // A backslash would make the key path reach deeper registry keys, so such ProgIDs are rejected
    // outright.
    if (progId.empty() || progId.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    std::string text;
    if (!ReadDefaultString(HKEY_CLASSES_ROOT, progId + "\\CLSID", &text)) return CO_E_CLASSSTRING;
    GUID g;
    if (ComGuidFromStringA(text.c_str(), &g) != S_OK) return CO_E_CLASSSTRING;
    *lpclsid = g;
    return S_OK;
  } catch (...) {
    // Any exception thrown while the strings are being built is reported as E_OUTOFMEMORY.
    return E_OUTOFMEMORY;
  }
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
  // Text such as "My.Class" is looked up in the registry, while "{...}" is parsed here.
  if (lpsz[0] != u'{') return CLSIDFromProgID(lpsz, pclsid);
  char text[kGuidStringLength + 2];
  int n = 0;
  // Copies at most 39 units, one more than a GUID has, so trailing text reaches the parser rather
  // than being cut off. Any unit that is not ASCII rejects the string at once.
  for (; n <= kGuidStringLength && lpsz[n] != 0; ++n) {
    if (lpsz[n] > 0x7F) return CO_E_CLASSSTRING;
    text[n] = static_cast<char>(lpsz[n]);
  }
  text[n] = '\0';
  GUID g;
  if (ComGuidFromStringA(text, &g) != S_OK) return CO_E_CLASSSTRING;
  *pclsid = g;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pServerInfo, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  // *ppv is cleared first, so a failure that returns before the entry call leaves it null.
  if (pServerInfo != nullptr) return E_INVALIDARG;
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  try {
    char clsid[kGuidStringLength + 1];
    ComGuidToStringA(rclsid, clsid, sizeof clsid);
    std::string path;
    if (!ReadDefaultString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + clsid + "\\InprocServer32",
                           &path) ||
        path.empty()) {
      return REGDB_E_CLASSNOTREG;
    }
    LPFNGETCLASSOBJECT entry = nullptr;
    HRESULT hr = LoadModule(path, &entry);
    if (FAILED(hr)) return hr;
    // The module's own entry decides which riid it supports and fills *ppv.
    return entry(rclsid, riid, ppv);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  comrt::ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.ReceiveVoid());
  if (FAILED(hr)) return hr;
  // A success that comes with a null factory is reported as E_UNEXPECTED and is never
  // dereferenced.
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(pUnkOuter, riid, ppv);
}

}  // extern "C"
