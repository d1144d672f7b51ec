// Text helpers the server's areas share: the fixed-size, zero-padded text
// fields of the library's records as strings, a method's string argument
// for its log line, and the message of a method that refuses a null string.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/com/bstr.h"

namespace quarnet4 {

inline constexpr const char* kNullParameter = "Some one string parameter is null, it is not allowed";

// The text of a field of `size` bytes: up to its first zero byte, or all of
// it when it holds none.
inline std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

// A string argument for the log: a null one shows as "(null)".
inline std::string LogText(BSTR text) { return text ? comrt::BstrToAnsi(text) : std::string("(null)"); }

}  // namespace quarnet4
