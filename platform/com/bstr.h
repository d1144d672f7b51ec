// BSTR allocation and conversion between BSTRs and 8-bit text.
//
// A BSTR is allocated as: a 32-bit byte count, the UTF-16 units, one zero
// unit. The pointer handed out points at the first unit, so a BSTR can be
// read as a zero-terminated UTF-16 string, and SysStringLen reads the count
// in front of it. Every module and client of a process must allocate and
// free BSTRs through this one library, so a string made on one side can be
// freed on the other.
//
// 8-bit text ("the system code page") is Windows-1251 here: bytes 0x00-0x7F
// are ASCII, the upper half holds the Cyrillic letters and punctuation of
// that code page. Converting to 8-bit writes '?' for every character the
// code page cannot hold; converting from 8-bit never fails.
//
// On Windows the Sys* functions are the system's (oleauto.h) and the two
// conversions go through the system's code page 1251 tables.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_types.h"

#if !defined(_WIN32)
extern "C" {

// A new BSTR holding a copy of the zero-terminated string `psz`; null when
// `psz` is null or memory is short.
COMRT_API BSTR SysAllocString(const OLECHAR* psz);

// A new BSTR of `len` units copied from `pch`; when `pch` is null the units
// are left zeroed. Null when memory is short.
COMRT_API BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);

// The length in units (the stored byte count / 2); 0 for a null BSTR.
COMRT_API UINT SysStringLen(BSTR bstr);

// The stored byte count; 0 for a null BSTR.
COMRT_API UINT SysStringByteLen(BSTR bstr);

// Frees a BSTR; null is allowed.
COMRT_API void SysFreeString(BSTR bstr);

}  // extern "C"
#endif  // !_WIN32

extern "C" {

// Converts `len` bytes of Windows-1251 text (len < 0: up to the terminating
// zero) into a new BSTR. A null `text` gives a null BSTR (the empty string).
COMRT_API BSTR ComBstrFromAnsi(const char* text, INT len);

// Converts `len` UTF-16 units (len < 0: up to the terminating zero) into
// Windows-1251. Writes at most `outSize` bytes including a terminating zero
// when `out` is not null; returns the number of bytes the whole text needs
// without the terminator. A surrogate pair counts as one character.
COMRT_API INT ComWideToAnsi(const OLECHAR* text, INT len, char* out, INT outSize);

}  // extern "C"

namespace comrt {

// 8-bit copy of a BSTR or any UTF-16 string (null gives "").
inline std::string ToAnsi(const OLECHAR* text, INT len = -1) {
  if (text == nullptr) return std::string();
  INT n = ComWideToAnsi(text, len, nullptr, 0);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  ComWideToAnsi(text, len, out.data(), n + 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string BstrToAnsi(BSTR bstr) {
  return bstr == nullptr ? std::string() : ToAnsi(bstr, static_cast<INT>(SysStringLen(bstr)));
}

// New BSTR from 8-bit text; the caller owns it.
inline BSTR AnsiToBstr(std::string_view text) {
  return ComBstrFromAnsi(text.data() == nullptr ? "" : text.data(), static_cast<INT>(text.size()));
}

// Owns one BSTR and frees it at the end of its scope.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const OLECHAR* text) : p_(SysAllocString(text)) {}
  explicit Bstr(std::string_view ansi) : p_(AnsiToBstr(ansi)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != &other) {
      SysFreeString(p_);
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Bstr() { SysFreeString(p_); }

  // Takes ownership of an existing BSTR.
  static Bstr Attach(BSTR b) {
    Bstr r;
    r.p_ = b;
    return r;
  }
  // Gives ownership away.
  BSTR Detach() {
    BSTR b = p_;
    p_ = nullptr;
    return b;
  }
  BSTR get() const { return p_; }
  // Frees what is held and returns the slot, for out-parameters.
  BSTR* Receive() {
    SysFreeString(p_);
    p_ = nullptr;
    return &p_;
  }
  UINT Length() const { return SysStringLen(p_); }
  std::basic_string<OLECHAR> Str() const {
    return p_ == nullptr ? std::basic_string<OLECHAR>() : std::basic_string<OLECHAR>(p_, Length());
  }
  std::string Ansi() const { return BstrToAnsi(p_); }

 private:
  BSTR p_ = nullptr;
};

}  // namespace comrt
