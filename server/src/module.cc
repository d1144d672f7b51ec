#include "module.h"

#include <atomic>

#include "kv_server.h"
#include "platform/com/activation.h"
#include "platform/com/registry.h"
#include "platform/module_file.h"
#include "type_library.h"
#if defined(_WIN32)
#include "windows/keep_loaded.h"
#include "windows/type_library_registration.h"
#endif

namespace quarnet4::module {
namespace {

std::atomic<long> g_locks{0};
// Switched on by DllInstall with "user" and never off again in the process.
std::atomic<bool> g_perUser{false};

constexpr const char* kClassName = "KvServer Class";
constexpr const char* kProgId = "QuarNET4.KvServer";
constexpr const char* kVersionedProgId = "QuarNET4.KvServer.1";

// A client's reference to the factory keeps the module loaded, as an
// object does.
class ClassFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    Lock();
    return 2;
  }
  ULONG Release() override {
    Unlock();
    return 1;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
#if defined(_WIN32)
    KeepLoaded();
#endif
    return KvServer::CreateInstance(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      Lock();
    } else {
      Unlock();
    }
    return S_OK;
  }
};

ClassFactory g_factory;

std::string GuidText(REFGUID guid) {
  char text[kGuidStringLength + 1] = {};
  ComGuidToStringA(guid, text, sizeof(text));
  return text;
}

HKEY ClassesRoot(HKEY* opened) {
  HKEY root = PerUserRegistration() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  LSTATUS status = RegCreateKeyExA(root, "Software\\Classes", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, opened, nullptr);
  return status == ERROR_SUCCESS ? *opened : nullptr;
}

// Writes the keys of one registration; the first failure stops it.
class Writer {
 public:
  explicit Writer(HKEY root) : root_(root) {}

  // Creates the key and sets its default value (none when value is null)
  // and optionally one named value.
  void Key(const std::string& path, const char* value, const char* name = nullptr, const char* named = nullptr) {
    if (status_ != ERROR_SUCCESS) return;
    HKEY key = nullptr;
    status_ = RegCreateKeyExA(root_, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr);
    if (status_ != ERROR_SUCCESS) return;
    if (value) status_ = SetString(key, nullptr, value);
    if (status_ == ERROR_SUCCESS && name) status_ = SetString(key, name, named);
    RegCloseKey(key);
  }
  // Removes the key with everything below it first.
  void Replace(const std::string& path, const char* value) {
    if (status_ != ERROR_SUCCESS) return;
    LSTATUS removed = RegDeleteTreeA(root_, path.c_str());
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
      status_ = removed;
      return;
    }
    Key(path, value);
  }
  HRESULT Result() const { return status_ == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status_); }

 private:
  static LSTATUS SetString(HKEY key, const char* name, const char* value) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>(strlen(value) + 1));
  }

  HKEY root_;
  LSTATUS status_ = ERROR_SUCCESS;
};

// Removes key trees; a key that is not there is no failure.
HRESULT RemoveTrees(HKEY root, std::initializer_list<std::string> paths) {
  HRESULT result = S_OK;
  for (const std::string& path : paths) {
    LSTATUS status = RegDeleteTreeA(root, path.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && result == S_OK) {
      result = HRESULT_FROM_WIN32(status);
    }
  }
  return result;
}

std::string InterfaceKey(const typelib::InterfaceDesc& iface) { return "Interface\\" + GuidText(*iface.iid); }

bool KeyHasChildren(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char name[256];
  DWORD length = sizeof(name);
  bool children = RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
  RegCloseKey(key);
  return children;
}

void AnchorForPath() {}

}  // namespace

void Lock() { ++g_locks; }
void Unlock() { --g_locks; }
long LockCount() { return g_locks.load(); }

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_KvServer) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}

HRESULT CanUnloadNow() { return LockCount() == 0 ? S_OK : S_FALSE; }

bool PerUserRegistration() { return g_perUser.load(); }

std::string ModulePath() { return platform::ModuleFileOf(reinterpret_cast<const void*>(&AnchorForPath)); }

HRESULT Register() {
  try {
    HKEY root = nullptr;
    if (!ClassesRoot(&root)) return SELFREG_E_CLASS;
    std::string clsid = GuidText(CLSID_KvServer);
    std::string libid = GuidText(LIBID_QuarNET4Lib);
    std::string path = ModulePath();
    std::string classKey = "CLSID\\" + clsid;

    Writer w(root);
    w.Key(kProgId, kClassName);
    w.Key(std::string(kProgId) + "\\CLSID", clsid.c_str());
    w.Key(std::string(kProgId) + "\\CurVer", kVersionedProgId);
    w.Key(kVersionedProgId, kClassName);
    w.Key(std::string(kVersionedProgId) + "\\CLSID", clsid.c_str());
    w.Replace(classKey, kClassName);
    w.Key(classKey + "\\ProgID", kVersionedProgId);
    w.Key(classKey + "\\VersionIndependentProgID", kProgId);
    w.Replace(classKey + "\\Programmable", nullptr);
    w.Key(classKey + "\\InprocServer32", path.c_str(), "ThreadingModel", "Free");
    w.Key(classKey + "\\TypeLib", libid.c_str());
    w.Key(classKey + "\\Version", typelib::kLibraryVersion);

#if defined(_WIN32)
    // The type library in the module's resources: the system writes the
    // library's key and the interfaces' keys.
    HRESULT hr = w.Result();
    if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(path, PerUserRegistration());
    RegCloseKey(root);
    return hr;
#else
    // The interfaces by name. Their type information is served by the
    // object itself (IDispatch::GetTypeInfo, IProvideClassInfo); the module
    // holds no type library to load, so no TypeLib entry points at it, and
    // the interfaces name none.
    for (const typelib::InterfaceDesc* iface : {&typelib::kIKvClient, &typelib::kIKvServer, &typelib::kIQuarNetVersion}) {
      w.Key(InterfaceKey(*iface), iface->name);
    }
    RegCloseKey(root);
    return w.Result();
#endif
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Unregister() {
  try {
    HKEY root = nullptr;
    if (!ClassesRoot(&root)) return SELFREG_E_CLASS;
#if defined(_WIN32)
    UnregisterTypeLibrary(PerUserRegistration());
#endif
    // The library's version key goes too: the system's registration of the
    // type library wrote it on Windows, earlier builds elsewhere.
    std::string libid = GuidText(LIBID_QuarNET4Lib);
    std::string libKey = "TypeLib\\" + libid;
    HRESULT hr = RemoveTrees(root, {kProgId, kVersionedProgId, "CLSID\\" + GuidText(CLSID_KvServer),
                                    libKey + "\\" + typelib::kLibraryVersion, InterfaceKey(typelib::kIKvClient),
                                    InterfaceKey(typelib::kIKvServer), InterfaceKey(typelib::kIQuarNetVersion)});
    // The library's key goes with its last version.
    if (SUCCEEDED(hr) && !KeyHasChildren(root, libKey)) hr = RemoveTrees(root, {libKey});
    RegCloseKey(root);
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Install(BOOL install, const OLECHAR* commandLine) {
  if (commandLine) {
    // "user" in any case, terminator included: "users" does not match.
    static constexpr OLECHAR kUser[5] = OLESTR("user");
    bool user = true;
    for (int i = 0; i < 5; ++i) {
      OLECHAR c = commandLine[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<OLECHAR>(c - 'A' + 'a');
      if (c != kUser[i]) {
        user = false;
        break;
      }
      if (c == 0) break;
    }
    if (user) g_perUser = true;
  }
  if (!install) return Unregister();
  HRESULT hr = Register();
  if (FAILED(hr)) {
    Unregister();
    return hr;
  }
  return hr;
}

}  // namespace quarnet4::module
