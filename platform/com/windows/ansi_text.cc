// BSTRs to and from Windows-1251 text through the system's code page
// tables: characters the code page lacks become '?'.
#include <string>

#include "platform/com/bstr.h"

namespace {

constexpr UINT kCodePage = 1251;

}  // namespace

extern "C" {

BSTR ComBstrFromAnsi(const char* text, INT len) {
  if (text == nullptr) return nullptr;
  int bytes = len < 0 ? static_cast<int>(std::char_traits<char>::length(text)) : len;
  if (bytes == 0) return SysAllocStringLen(nullptr, 0);
  int units = MultiByteToWideChar(kCodePage, 0, text, bytes, nullptr, 0);
  if (units <= 0) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (out == nullptr) return nullptr;
  MultiByteToWideChar(kCodePage, 0, text, bytes, out, units);
  return out;
}

INT ComWideToAnsi(const OLECHAR* text, INT len, char* out, INT outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  if (text == nullptr) return 0;
  int units = len < 0 ? static_cast<int>(std::char_traits<OLECHAR>::length(text)) : len;
  if (units == 0) return 0;
  int needed = WideCharToMultiByte(kCodePage, 0, text, units, nullptr, 0, "?", nullptr);
  if (needed <= 0 || out == nullptr || outSize <= 0) return needed > 0 ? needed : 0;
  // One byte per character in this code page, so a cut text is the
  // whole text's first bytes.
  std::string whole(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(kCodePage, 0, text, units, whole.data(), needed, "?", nullptr);
  size_t written = whole.size() < static_cast<size_t>(outSize) ? whole.size() : static_cast<size_t>(outSize) - 1;
  whole.copy(out, written);
  out[written] = '\0';
  return needed;
}

}  // extern "C"
