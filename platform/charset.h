// Converting text from one character set to another, thin over the
// system's converter.
//
// Charsets are named as the system names them ("UTF-8", "CP1251",
// "KOI8-R", ...). On Windows the names map to the system's code pages:
// "UTF-8", "CPnnnn", "WINDOWS-nnnn", "IBMnnn", "KOI8-R", "KOI8-U",
// "ISO-8859-n", "US-ASCII" and a few others, in any case; a name without a
// code page the system has is a conversion it does not know. A conversion never fails half-way: a character the
// target cannot show, or a sequence that is invalid or cut short in the
// source, becomes one '?', after which the conversion skips that byte --
// and, when the source is UTF-8 (a name starting "utf-8" or "utf8", in any
// case), the continuation bytes that follow it -- and goes on from a fresh
// shift state. Zero bytes pass through like any other character. Safe from
// any thread; calls share nothing.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// in, read as fromCharset, written as toCharset into *out. False, with
// *out untouched, when the system knows no such conversion.
bool ConvertCharset(std::string_view in, const char* fromCharset, const char* toCharset, std::string* out);

}  // namespace platform
