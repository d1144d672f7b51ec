// The module's five exports, the only symbols it makes visible.
#include "module.h"
#include "quarnet4/kvserver.h"

// On Windows the .def file names the exports; elsewhere the visibility does.
#if defined(_WIN32)
#define QUARNET4_EXPORT extern "C"
#else
#define QUARNET4_EXPORT extern "C" __attribute__((visibility("default")))
#endif

QUARNET4_EXPORT HRESULT DllCanUnloadNow() { return quarnet4::module::CanUnloadNow(); }

QUARNET4_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return quarnet4::module::GetClassObject(rclsid, riid, ppv);
}

QUARNET4_EXPORT HRESULT DllInstall(BOOL bInstall, const OLECHAR* pszCmdLine) {
  return quarnet4::module::Install(bInstall, pszCmdLine);
}

QUARNET4_EXPORT HRESULT DllRegisterServer() { return quarnet4::module::Register(); }

QUARNET4_EXPORT HRESULT DllUnregisterServer() { return quarnet4::module::Unregister(); }
