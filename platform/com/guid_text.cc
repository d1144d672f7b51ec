// The 8-bit text form of GUIDs, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", for
// registry key names: the same code on every system.
#include <cstdio>
#include <cstring>

#include "platform/com/activation.h"

namespace {

// Upper-case and lower-case hex digits are both accepted. -1 marks any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `s`; false on a non-digit.
bool ReadHex(const char* s, int digits, uint64_t* out) {
  // At most 8 digits are read, so the 64-bit accumulator never overflows.
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexValue(s[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

extern "C" {

int ComGuidToStringA(REFGUID g, char* buf, int size) {
  // Writes nothing and returns 0 unless there is room for the full text plus its terminator. On
  // success the count returned includes the terminator.
  if (buf == nullptr || size < kGuidStringLength + 1) return 0;
  std::snprintf(buf, static_cast<size_t>(size), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return kGuidStringLength + 1;
}

HRESULT ComGuidFromStringA(const char* s, GUID* guid) {
  if (s == nullptr || guid == nullptr) return E_INVALIDARG;
  // The layout is checked first: exact length, braces at 0 and 37, and dashes at 9, 14, 19 and 24.
  // Every hex read below then stays inside the string.
  if (std::strlen(s) != static_cast<size_t>(kGuidStringLength) || s[0] != '{' || s[37] != '}' ||
      s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-') {
    return CO_E_CLASSSTRING;
  }
  uint64_t v;
  GUID g{};
  if (!ReadHex(s + 1, 8, &v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(s + 10, 4, &v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(s + 15, 4, &v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<uint16_t>(v);
  // The dash at 24 splits Data4: two bytes start at 20 and 22, and the other six at 25 through 35.
  static const int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s + kBytePos[i], 2, &v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *guid = g;
  return S_OK;
}

}  // extern "C"
