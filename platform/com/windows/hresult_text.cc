// HRESULT texts from the system's message tables.
#include <cstdio>

#include "platform/com/error_info.h"

extern "C" {

INT ComHResultText(HRESULT hr, char* buf, INT size) {
  if (buf == nullptr || size <= 0) return 0;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(hr), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           static_cast<DWORD>(size), nullptr);
  if (n == 0) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(hr), 0, buf, static_cast<DWORD>(size), nullptr);
  }
  // The system's texts end with a line break (and often a full stop).
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
  if (n > 0) {
    buf[n] = '\0';
    return static_cast<INT>(n);
  }
  int written = std::snprintf(buf, static_cast<size_t>(size), "Unknown error 0x%08X", static_cast<unsigned>(hr));
  return written < 0 ? 0 : (written < size ? written : size - 1);
}

}  // extern "C"
