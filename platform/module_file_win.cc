#include "platform/module_file.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

// The module's full path as the loader holds it, in UTF-16; empty on failure.
std::wstring WidePathOf(HMODULE module) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) return std::wstring(path.data(), n);
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

// In the system's code page; a path it cannot show exactly is taken in its
// short form, whose names are plain ASCII, when the volume keeps one.
std::string InCodePage(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  auto convert = [](const std::wstring& text, BOOL* lossy) {
    const int n =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, lossy);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, lossy);
    return out;
  };
  BOOL lossy = FALSE;
  std::string result = convert(wide, &lossy);
  if (!lossy) return result;
  std::vector<wchar_t> shortPath(wide.size() + 1);
  const DWORD n = GetShortPathNameW(wide.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
  if (n == 0 || n >= shortPath.size()) return result;
  BOOL shortLossy = FALSE;
  std::string shortened = convert(std::wstring(shortPath.data(), n), &shortLossy);
  return shortLossy ? result : shortened;
}

}  // namespace

std::string ModuleFileOf(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const wchar_t*>(address), &module))
    return std::string();
  return InCodePage(WidePathOf(module));
}

std::string ExecutablePath() { return InCodePage(WidePathOf(nullptr)); }

}  // namespace platform
