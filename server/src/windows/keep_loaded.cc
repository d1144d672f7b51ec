/*
 * Pins the module in memory once per process: the first call asks the loader to pin the module
 * containing KeepLoaded, and later calls return at once.
 */
#include "windows/keep_loaded.h"

#include <atomic>

#include "platform/com/com_types.h"

namespace quarnet4::module {

void KeepLoaded() {
  static std::atomic<bool> kept{false};
  if (kept.exchange(true)) return;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&KeepLoaded), &self);
}

}  // namespace quarnet4::module
