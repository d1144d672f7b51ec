// Charsets are the system's code pages here: a name is mapped to its code
// page number, the text is decoded to UTF-16 and encoded again.
#include "platform/charset.h"

#include <string.h>
#include <windows.h>

#include <cstdlib>
#include <utility>

namespace platform {
namespace {

struct NamedPage {
  const char* name;
  UINT page;
};

constexpr UINT kUtf8 = CP_UTF8;

constexpr NamedPage kNamedPages[] = {
    {"UTF-8", kUtf8},    {"UTF8", kUtf8},    {"KOI8-R", 20866},
    {"KOI8R", 20866},    {"KOI8-U", 21866},  {"KOI8U", 21866},
    {"US-ASCII", 20127}, {"ASCII", 20127},   {"ANSI_X3.4-1968", 20127},
    {"LATIN1", 28591},   {"LATIN-1", 28591}, {"MACINTOSH", 10000},
    {"SHIFT_JIS", 932},  {"SJIS", 932},      {"GBK", 936},
    {"GB2312", 936},     {"BIG5", 950},      {"EUC-KR", 949},
    {"EUC-JP", 20932},
};

// The number after prefix in name, when the rest is all digits.
UINT NumberAfter(const char* name, const char* prefix) {
  const size_t length = strlen(prefix);
  if (_strnicmp(name, prefix, length) != 0) return 0;
  const char* digits = name + length;
  if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 5) return 0;
  return static_cast<UINT>(std::strtoul(digits, nullptr, 10));
}

// "CP1251", "WINDOWS-1251", "IBM866", "ISO-8859-5" and the names above, in
// any case; a suffix such as "//TRANSLIT" is ignored. 0 for a name the
// system has no code page for.
UINT CodePageOf(const char* fullName) {
  std::string name(fullName);
  name = name.substr(0, name.find("//"));
  UINT page = 0;
  for (const NamedPage& named : kNamedPages)
    if (_stricmp(name.c_str(), named.name) == 0) page = named.page;
  for (const char* prefix : {"CP", "WINDOWS-", "WINDOWS", "IBM", "MS"})
    if (!page) page = NumberAfter(name.c_str(), prefix);
  for (const char* prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-", "ISO8859_"}) {
    const UINT part = page ? 0 : NumberAfter(name.c_str(), prefix);
    if (part >= 1 && part <= 16) page = 28590 + part;
  }
  return page && IsValidCodePage(page) ? page : 0;
}

// Code pages that refuse the strict flags (stateful and special ones).
bool TakesNoFlags(UINT page) { return page == 42 || page == CP_UTF7 || (page >= 50220 && page <= 57011); }

DWORD DecodeFlags(UINT page) { return TakesNoFlags(page) ? 0 : MB_ERR_INVALID_CHARS; }

std::wstring Decode(UINT page, const char* data, int length, bool* valid) {
  *valid = true;
  if (length == 0) return std::wstring();
  const int n = MultiByteToWideChar(page, DecodeFlags(page), data, length, nullptr, 0);
  if (n <= 0) {
    *valid = false;
    return std::wstring();
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(page, DecodeFlags(page), data, length, wide.data(), n);
  return wide;
}

// The target's bytes for wide; *lossy when a character had to become '?'.
std::string Encode(UINT page, const std::wstring& wide, bool* lossy) {
  *lossy = false;
  if (wide.empty()) return std::string();
  const bool strict = page != kUtf8 && !TakesNoFlags(page);
  const DWORD flags = strict ? WC_NO_BEST_FIT_CHARS : 0;
  const char question = '?';
  BOOL usedDefault = FALSE;
  const int length = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(page, flags, wide.data(), length, nullptr, 0, strict ? &question : nullptr,
                                    strict ? &usedDefault : nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(page, flags, wide.data(), length, out.data(), n, strict ? &question : nullptr,
                        strict ? &usedDefault : nullptr);
  *lossy = n <= 0 || usedDefault;
  return n > 0 ? out : std::string(1, '?');
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool ConvertCharset(std::string_view in, const char* fromCharset, const char* toCharset, std::string* out) {
  const UINT from = CodePageOf(fromCharset);
  const UINT to = CodePageOf(toCharset);
  if (!from || !to) return false;
  bool valid, lossy;
  // The whole text at once when it converts cleanly.
  std::string whole = Encode(to, Decode(from, in.data(), static_cast<int>(in.size()), &valid), &lossy);
  if (valid && !lossy) {
    *out = std::move(whole);
    return true;
  }
  // Otherwise character by character: the shortest run of bytes (up to
  // four) that decodes is one character; none that does, or one the target
  // cannot show, becomes '?', and the byte (with the continuation bytes of
  // a UTF-8 source) is skipped.
  std::string result;
  result.reserve(in.size() + 1);
  size_t at = 0;
  while (at < in.size()) {
    std::wstring wide;
    size_t used = 0;
    for (size_t length = 1; length <= 4 && at + length <= in.size() && !used; ++length) {
      wide = Decode(from, in.data() + at, static_cast<int>(length), &valid);
      if (valid) used = length;
    }
    std::string bytes = used ? Encode(to, wide, &lossy) : std::string();
    if (used && !lossy) {
      result += bytes;
      at += used;
      continue;
    }
    result.push_back('?');
    ++at;
    if (from == kUtf8)
      while (at < in.size() && IsContinuation(in[at])) ++at;
  }
  *out = std::move(result);
  return true;
}

}  // namespace platform
