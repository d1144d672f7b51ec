/*
 * Converts text between charsets with iconv. Each pass writes into a reusable chunk, and the part
 * of it that was filled is appended to the result. When a pass meets input it cannot convert, it
 * records '?' rather than failing and goes on. After every source byte is used, one last call
 * flushes shift state and the descriptor is closed.
 */
#include "platform/charset.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace platform {

bool ConvertCharset(std::string_view in, const char* fromCharset, const char* toCharset, std::string* out) {
  iconv_t cd = iconv_open(toCharset, fromCharset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The check compares only a prefix, so any name that begins "utf-8" or "utf8", in any case,
  // counts as a UTF-8 source.
  const bool utf8Source = strncasecmp(fromCharset, "utf-8", 5) == 0 || strncasecmp(fromCharset, "utf8", 4) == 0;
  std::string result;
  result.reserve(in.size() + 1);
  std::vector<char> chunk(in.size() + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = chunk.data();
    size_t dstLeft = chunk.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    result.append(chunk.data(), static_cast<size_t>(dst - chunk.data()));
    if (rc != static_cast<size_t>(-1)) continue;
    // When the chunk fills up, its contents are already appended, so the next pass reuses it from
    // the start.
    if (errno == E2BIG) continue;  // drain what fitted, go on
    // A character the target lacks, or a cut sequence: mark it and skip a
    // byte, then resynchronise.
    result.push_back('?');
    ++src;
    --srcLeft;
    if (utf8Source)
      while (srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80) ++src, --srcLeft;
    // Resets the converter's shift state, so the next pass begins fresh after the bytes it
    // skipped.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* dst = chunk.data();
  size_t dstLeft = chunk.size();
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  result.append(chunk.data(), static_cast<size_t>(dst - chunk.data()));
  iconv_close(cd);
  *out = std::move(result);
  return true;
}

}  // namespace platform
