// BSTR allocation and Windows-1251 conversion.
#include "platform/com/bstr.h"

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Byte count prefix in front of the units; the allocation is 8-byte aligned
// (malloc), so the units after the 4-byte prefix are 4-byte aligned.
constexpr size_t kPrefix = sizeof(uint32_t);
// The byte count is 32-bit; stay well clear of its overflow.
constexpr size_t kMaxUnits = 0x3FFFFFF0u;

BSTR Allocate(const OLECHAR* src, size_t units) {
  if (units > kMaxUnits) return nullptr;
  size_t bytes = units * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  uint32_t count = static_cast<uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  auto* text = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (src != nullptr) {
    std::memcpy(text, src, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  text[units] = 0;
  return text;
}

size_t UnitLength(const OLECHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The code page as a table of 256 UTF-16 units, built once from the C
// library's converter. Bytes the converter does not map (0x98 in this code
// page) stand for the C1 control of the same number, so every byte survives
// a round trip.
struct CodePage {
  char16_t toWide[256];
  CodePage() {
    for (int b = 0; b < 256; ++b) toWide[b] = static_cast<char16_t>(b);
    iconv_t cd = iconv_open("UTF-16LE", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // ASCII identity stays
    for (int b = 0x80; b < 256; ++b) {
      char in = static_cast<char>(b);
      unsigned char out[8] = {};
      char* ip = &in;
      size_t il = 1;
      char* op = reinterpret_cast<char*>(out);
      size_t ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && ol == sizeof out - 2) {
        toWide[b] = static_cast<char16_t>(out[0] | (out[1] << 8));
      }
    }
    iconv_close(cd);
  }
  // The byte for a code point, '?' when the code page has none.
  char ToByte(uint32_t cp) const {
    if (cp < 0x80) return static_cast<char>(cp);
    for (int b = 0x80; b < 256; ++b) {
      if (toWide[b] == cp) return static_cast<char>(b);
    }
    return '?';
  }
};

const CodePage& Cp1251() {
  static const CodePage page;
  return page;
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return Allocate(psz, UnitLength(psz));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT len) { return Allocate(pch, len); }

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, reinterpret_cast<const unsigned char*>(bstr) - kPrefix, kPrefix);
  return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
  std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

BSTR ComBstrFromAnsi(const char* text, INT len) {
  if (text == nullptr) return nullptr;
  size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  BSTR out = Allocate(nullptr, n);
  if (out == nullptr) return nullptr;
  const CodePage& page = Cp1251();
  for (size_t i = 0; i < n; ++i) out[i] = page.toWide[static_cast<unsigned char>(text[i])];
  return out;
}

INT ComWideToAnsi(const OLECHAR* text, INT len, char* out, INT outSize) {
  if (text == nullptr) {
    if (out != nullptr && outSize > 0) out[0] = '\0';
    return 0;
  }
  size_t n = len < 0 ? UnitLength(text) : static_cast<size_t>(len);
  const CodePage& page = Cp1251();
  size_t room = (out != nullptr && outSize > 0) ? static_cast<size_t>(outSize) - 1 : 0;
  size_t written = 0;
  size_t needed = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = text[i];
    // A well-formed surrogate pair is one character the code page lacks.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000;
      ++i;
    }
    char b = (cp >= 0xD800 && cp < 0xE000) || cp > 0xFFFF ? '?' : page.ToByte(cp);
    if (written < room) out[written++] = b;
    ++needed;
  }
  if (out != nullptr && outSize > 0) out[written] = '\0';
  return needed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(needed);
}

}  // extern "C"
