#include "kv_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "logger.h"
#include "module.h"
#include "platform/com/registry.h"
#include "platform/com/shell_folders.h"
#include "type_info.h"

namespace {

constexpr const char* kProfileFolderName = "Orvalis";
constexpr const char* kSettingsKey = "SOFTWARE\\Orvalis\\quarnet";

// The "logLevel" value of the machine's settings key; the default without
// one. Only a REG_DWORD counts.
int RegistryLogLevel() {
  int level = quarnet4::settings::kDefaultLogLevel;
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kSettingsKey, &key) != ERROR_SUCCESS) return level;
  for (DWORD index = 0;; ++index) {
    char name[255] = {};
    DWORD nameLength = sizeof(name);
    DWORD type = REG_NONE;
    BYTE data[8] = {};
    DWORD dataSize = sizeof(data);
    LSTATUS status = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataSize);
    if (status == ERROR_MORE_DATA) continue;  // a long name or value is not the one we look for
    if (status != ERROR_SUCCESS) break;       // the end, or a key that cannot be read
    if (strcmp(name, "logLevel") == 0 && type == REG_DWORD && dataSize == 4) {
      level = static_cast<int>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    }
  }
  RegCloseKey(key);
  return level;
}

}  // namespace

KvServer::KvServer() : m_errorSource(std::string_view("IKvServer")) { quarnet4::module::Lock(); }

KvServer::~KvServer() {
  // Sinks still advised when the object goes; the module stays locked
  // until they are let go.
  ReleaseSinks();
  quarnet4::module::Unlock();
}

HRESULT KvServer::Construct(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) controlling_ = outer;
  // Held across the hook, so nothing it does can end the object early.
  ++refs_;
  HRESULT hr = E_FAIL;
  try {
    hr = FinalConstruct();
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) hr = InternalQueryInterface(riid, ppv);
  // Destroys the object when nothing took a reference.
  InternalRelease();
  return hr;
}

HRESULT KvServer::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  IUnknown* found = nullptr;
  if (riid == IID_IUnknown) {
    found = &inner_;
  } else if (riid == IID_IDispatch || riid == IID_IKvServer) {
    found = static_cast<IKvServer*>(this);
  } else if (riid == IID_IQuarNetVersion) {
    found = static_cast<IQuarNetVersion*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    found = static_cast<ISupportErrorInfo*>(this);
  } else if (riid == IID_IErrorInfo) {
    found = static_cast<IErrorInfo*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    found = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
    found = static_cast<IProvideClassInfo2*>(this);
  }
  *ppv = found;
  if (!found) return E_NOINTERFACE;
  found->AddRef();
  return S_OK;
}

ULONG KvServer::InternalRelease() {
  ULONG left = --refs_;
  if (left == 0) {
    // A reference taken and dropped by the release hook itself must not
    // start a second destruction.
    refs_ = 1;
    if (ListenerScope::Active()) {
      // The last reference went inside an event the library delivered:
      // stopping the instance from here would have the library wait for
      // this very thread. A thread of its own ends the object once this one
      // has left the library. The session ends here and now, so that the
      // rest of what this thread delivers reaches no sink.
      try {
        std::thread([this, session = m_instances.Take()]() mutable {
          m_instances.LetGo(std::move(session));
          Destroy();
        }).detach();
      } catch (...) {
        Utils::Logger::Error("No thread to release the server object: it stays");
      }
      return 0;
    }
    Destroy();
  }
  return left;
}

void KvServer::Destroy() {
  try {
    FinalRelease();
  } catch (...) {
  }
  delete this;
}

HRESULT KvServer::FinalConstruct() {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path))) {
    ReportError("Failed to get profile path");
    return KvErrorCode_InternalError;
  }
  if (!PathAppendA(path, kProfileFolderName)) {
    ReportError("Failed to get profile path");
    return KvErrorCode_InternalError;
  }
  // Another object made at the same moment may create it first: what
  // counts is that it is there.
  if (!PathIsDirectoryA(path) && !CreateDirectoryA(path, nullptr) && !PathIsDirectoryA(path)) {
    ReportError("Failed to create directory for profile");
    return KvErrorCode_InternalError;
  }
  platform::MutexLock guard(m_connectMutex);
  quarnet4::settings::StoreDefaults(m_settings, path, RegistryLogLevel());
  return S_OK;
}

void KvServer::FinalRelease() {
  quarnet4::InstanceHolder::Taken last = m_instances.Take();
  // The client has let go: no order result is told any more.
  if (last.instance) std::static_pointer_cast<Session>(last.instance)->orders->Close();
  m_instances.LetGo(std::move(last));
  // Instances let go of earlier may still be stopping on threads of their
  // own; their library threads call this object's listeners until then.
  m_instances.WaitAllGone();
  DropStaleMassStates();
}

// ---------------------------------------------------------------------------
// Errors

void KvServer::ReportError(const char* fmt, ...) {
  char text[1024] = {};
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  try {
    comrt::Bstr description{std::string_view(text)};
    {
      platform::MutexLock guard(m_errorMutex);
      m_errorDescription = comrt::Bstr(description.get());
    }
    Utils::Logger::Error("%s", text);
    // An error object of its own: the thread's slot never holds this
    // object, so no thread keeps it alive.
    comrt::SetThreadError(CLSID_KvServer, m_errorSource.get(), description.get());
  } catch (...) {
    // Out of memory: the caller still returns its code, and no earlier
    // error object stands for it.
    SetErrorInfo(0, nullptr);
  }
}

HRESULT KvServer::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IKvServer ? S_OK : S_FALSE; }

HRESULT KvServer::GetGUID(GUID* guid) {
  if (!guid) return E_POINTER;
  *guid = CLSID_KvServer;
  return S_OK;
}

HRESULT KvServer::GetSource(BSTR* source) {
  if (!source) return E_POINTER;
  *source = m_errorSource.get() ? SysAllocStringLen(m_errorSource.get(), m_errorSource.Length()) : nullptr;
  return S_OK;
}

HRESULT KvServer::GetDescription(BSTR* description) {
  if (!description) return E_POINTER;
  platform::MutexLock guard(m_errorMutex);
  *description =
      m_errorDescription.get() ? SysAllocStringLen(m_errorDescription.get(), m_errorDescription.Length()) : nullptr;
  return S_OK;
}

HRESULT KvServer::GetHelpFile(BSTR* helpFile) {
  if (!helpFile) return E_POINTER;
  *helpFile = nullptr;
  return S_OK;
}

HRESULT KvServer::GetHelpContext(DWORD* helpContext) {
  if (!helpContext) return E_POINTER;
  *helpContext = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Connection points and class information

HRESULT KvServer::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto point = comrt::ComPtr<IConnectionPoint>::Share(ConnectionPoint());
  try {
    *out = new quarnet4::events::ConnectionPointsEnumerator({point.get()});
    point.Detach();  // the enumerator's reference now
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT KvServer::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != DIID__IKvClient) return CONNECT_E_NOCONNECTION;
  *out = ConnectionPoint();
  (*out)->AddRef();
  return S_OK;
}

HRESULT KvServer::GetClassInfo(ITypeInfo** info) {
  return quarnet4::typeinfo::OfClass(quarnet4::typelib::kKvServerClass, info);
}

HRESULT KvServer::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = DIID__IKvClient;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Settings

HRESULT KvServer::ConfigureClient(BSTR paramsSet) {
  try {
    platform::MutexLock guard(m_connectMutex);
    if (!paramsSet) {
      ReportError("paramsSet is null ptr, use emply string like no params");
      return KvErrorCode_BadParameters;
    }
    quarnet4::settings::Merge(m_settings, comrt::BstrToAnsi(paramsSet));
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::ConfigureServer(BSTR) { return S_OK; }

quarnet4::settings::SettingsMap KvServer::Settings() {
  platform::MutexLock guard(m_connectMutex);
  return m_settings;
}

bool KvServer::isMasterPortfolio(const std::string& name) { return m_logonData.IsMasterPortfolio(name); }

const quarnet4::SecurityEntry& KvServer::findSecurity(const std::string& symbol) {
  return m_logonData.FindSecurity(symbol);
}

const quarnet4::SecurityEntry* KvServer::findSecurityOrNull(const std::string& symbol) {
  return m_logonData.FindSecurityOrNull(symbol);
}

bool KvServer::isExchangeAccessible(const std::string& exchange) { return m_logonData.IsExchangeAccessible(exchange); }
