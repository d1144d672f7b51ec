/*
 * Loads the type library from the module file without registering it, then registers it
 * machine-wide or per user. Unregistering names the library by its LIBID, version 1.0, neutral
 * locale and 64-bit system kind.
 */
#include "windows/type_library_registration.h"

#include "platform/com/com_ptr.h"
#include "quarnet4/kvserver.h"

namespace quarnet4::module {
namespace {

// Converts from the system code page in two passes: the first asks for the length in UTF-16 units,
// and the second fills a buffer of that size. An empty or unconvertible path gives an empty
// result.
std::basic_string<OLECHAR> WidePath(const std::string& path) {
  if (path.empty()) return {};
  int units = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (units <= 0) return {};
  std::basic_string<OLECHAR> wide(static_cast<size_t>(units), OLECHAR{});
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), units);
  return wide;
}

}  // namespace

HRESULT RegisterTypeLibrary(const std::string& modulePath, bool perUser) {
  std::basic_string<OLECHAR> path = WidePath(modulePath);
  // A path that cannot be converted is reported as a type library registration failure, without
  // touching the loader.
  if (path.empty()) return SELFREG_E_TYPELIB;
  comrt::ComPtr<ITypeLib> library;
  // REGKIND_NONE keeps the load itself from writing registry keys, so only the call chosen by
  // perUser registers.
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive());
  if (FAILED(hr)) return hr;
  return perUser ? RegisterTypeLibForUser(library.get(), path.data(), nullptr)
                 : RegisterTypeLib(library.get(), path.data(), nullptr);
}

HRESULT UnregisterTypeLibrary(bool perUser) {
  return perUser ? UnRegisterTypeLibForUser(LIBID_QuarNET4Lib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64)
                 : UnRegisterTypeLib(LIBID_QuarNET4Lib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
}

}  // namespace quarnet4::module
