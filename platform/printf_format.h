// The format check of printf-style functions: PRINTF_FORMAT(f, a) on a
// declaration whose parameter f is the format and whose arguments start at
// parameter a (counting from 1; an object's own pointer counts as the first
// of a member function).
//
// mingw-w64 checks plain printf formats against the old system C library's
// printf, which knows no %zu or %lld; the C++ library there formats the
// standard way (its own printf family), which gnu_printf describes.
#pragma once

#if defined(__MINGW32__)
#define PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
