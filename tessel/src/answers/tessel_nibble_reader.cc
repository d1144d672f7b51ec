// Readers of the nibble-coded records carried by the compressed answers:
// the full versions of the inline ones (tessel_nibble_reader.h), for any
// length of number and any amount of data, and the string readers.
//
// Every reader works on a private copy of the position and commits it only
// when the whole value is present, so a record cut by the end of the
// decoded data can be read again from its start once more has arrived.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "tessel_nibble_reader.h"
#include "tessel_parser.h"

namespace tessel {
namespace nibble {
namespace {

// The nibbles from the reading position on, addressed by an absolute index:
// index 0 is the high nibble of base[0], 1 its low nibble, and so on. The
// first nibble to read is `start`; `end` is one past the last available
// (no further than kMaxNibbles, an even number, so that the last nibble a
// reader may see is a low one) and always even, because the data ends on a
// byte boundary.
struct Nibbles {
  const u8* base;
  u64 start;
  u64 end;

  Nibbles(const u8* pos, u64 left) : base(pos), start(left & 1) {
    u64 avail = left <= kMaxNibbles ? left : kMaxNibbles - (left & 1);
    end = start + avail;
  }
  u8 operator[](u64 i) const {
    u8 b = base[i >> 1];
    return (i & 1) ? (b & 0x0F) : (b >> 4);
  }
  // Hands each decimal digit from index i on to `digit`; returns the index
  // of the first nibble that is not one (or `end`). Goes a byte at a time.
  template <typename Digit>
  u64 Digits(u64 i, Digit&& digit) const {
    if (i < end && (i & 1)) {
      const u8 d = base[i >> 1] & 0x0F;
      if (d > 9) return i;
      digit(d);
      ++i;
    }
    for (; i < end; i += 2) {  // i is even and `end` too: the byte is whole
      const u8 b = base[i >> 1];
      if (b >= 0xA0) return i;
      digit(static_cast<u8>(b >> 4));
      if ((b & 0x0F) > 9) return i + 1;
      digit(static_cast<u8>(b & 0x0F));
    }
    return i;
  }
  // Moves the caller's position to index `to` and returns the nibbles taken.
  i32 Commit(const u8*& pos, u64& left, u64 to) const {
    u64 n = to - start;
    pos = base + (to >> 1);
    left -= n;
    return static_cast<i32>(n);
  }
};

// Tag A or B (only A when dateOnly) and the digits after it. `end` receives
// the index of the nibble that ends the digits, which must be present.
// Returns 1 on success, 0 when the data ends first, -1 on a wrong tag.
template <typename Digit>
i32 ScanDigits(const Nibbles& n, bool positiveOnly, bool* negative, u64* end, Digit&& digit) {
  u64 i = n.start;
  u8 tag = n[i++];
  if (tag != kTagPositive && (positiveOnly || tag != kTagNegative)) return -1;
  *negative = tag == kTagNegative;
  i = n.Digits(i, digit);
  if (i >= n.end) return 0;
  *end = i;
  return 1;
}

}  // namespace

i32 ReadIntegerFull(const u8*& pos, u64& nibblesLeft, u64& out) {
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  u64 value = 0;  // unsigned: the wrap is defined
  bool negative = false;
  u64 end = 0;
  i32 r = ScanDigits(n, false, &negative, &end, [&](u8 d) { value = value * 10 + d; });
  if (r <= 0) return r;
  out = negative ? 0 - value : value;
  return n.Commit(pos, nibblesLeft, end);
}

namespace {

// The decimal number with the given digits, nearest double. Only for the
// rare numbers whose digits do not fit the exact quotient below.
double DecimalFromText(const Nibbles& n, u64 intFrom, u64 intTo, u64 fracFrom, u64 fracTo) {
  std::string text;
  text.reserve(intTo - intFrom + fracTo - fracFrom + 2);
  text.push_back('0');
  for (u64 i = intFrom; i < intTo; ++i) text.push_back(static_cast<char>('0' + n[i]));
  if (fracTo > fracFrom) {
    text.push_back('.');
    for (u64 i = fracFrom; i < fracTo; ++i) text.push_back(static_cast<char>('0' + n[i]));
  }
  double v = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large for a double, or too small for even a subnormal.
    bool anyIntegerDigit = false;
    for (u64 i = intFrom; i < intTo && !anyIntegerDigit; ++i) anyIntegerDigit = n[i] != 0;
    v = anyIntegerDigit ? HUGE_VAL : 0.0;
  }
  return v;
}

}  // namespace

i32 ReadDoubleFull(const u8*& pos, u64& nibblesLeft, double& out, double noValue) {
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  u64 i = n.start;
  u8 tag = n[i++];
  if (tag != kTagPositive && tag != kTagNegative) return -1;
  // All digits, integer and fraction, as one mantissa; exact while at most
  // 19 digits were taken.
  u64 mantissa = 0;
  const u64 intFrom = i;
  auto accumulate = [&mantissa](u8 d) { mantissa = mantissa * 10 + d; };
  i = n.Digits(i, accumulate);
  const u64 intTo = i;
  u64 fracFrom = i, fracTo = i;
  if (i < n.end && n[i] == kTagPoint) {
    fracFrom = ++i;
    i = n.Digits(i, accumulate);
    fracTo = i;
  }
  const u64 digits = (intTo - intFrom) + (fracTo - fracFrom);
  if (i >= n.end) return 0;  // the nibble that ends the number has not arrived
  if (i == n.start + 1) {
    out = noValue;
    return n.Commit(pos, nibblesLeft, i);
  }
  const u64 fractionDigits = fracTo - fracFrom;
  double v;
  if (digits <= 19 && mantissa < (u64{1} << 53) && fractionDigits <= 22) {
    // Both operands are exact, so the quotient is the correctly rounded
    // value of the decimal text.
    v = static_cast<double>(mantissa) / kPow10[fractionDigits];
  } else {
    v = DecimalFromText(n, intFrom, intTo, fracFrom, fracTo);
  }
  out = tag == kTagNegative ? -v : v;
  return n.Commit(pos, nibblesLeft, i);
}

i32 ReadDateTimeFull(const u8*& pos, u64& nibblesLeft, JDateTime& out) {
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  u64 value = 0;
  bool negative = false;
  u64 end = 0;
  i32 r = ScanDigits(n, true, &negative, &end, [&](u8 d) { value = (value << 4) | d; });
  if (r <= 0) return r;
  out = value << 8;
  return n.Commit(pos, nibblesLeft, end);
}

i32 SkipRecordFull(const u8*& pos, u64& nibblesLeft) {
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  u64 i = n.start;
  for (;;) {
    if (i >= n.end) return 0;
    const u64 at = i++;
    switch (n[at]) {
      case kTagEnd:
        if ((at & 1) == 0) ++i;  // padding after a high-nibble F
        return n.Commit(pos, nibblesLeft, i);
      case kTagSmall:
        if (i >= n.end) return 0;
        ++i;
        break;
      case kTagString: {
        if ((at & 1) == 0) ++i;  // padding
        const u8* text = n.base + i / 2;
        const void* zero = memchr(text, 0, (n.end - i) / 2);
        if (!zero) return 0;
        i = 2 * (static_cast<u64>(static_cast<const u8*>(zero) - n.base) + 1);
        break;
      }
      default:
        break;  // digits, signs and points stand alone
    }
  }
}

i32 ReadStringFull(const u8*& pos, u64& nibblesLeft, char* buffer, u64 capacity) {
  if (capacity > 0) buffer[0] = '\0';
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  if (n[n.start] != kTagString) return -1;
  if (capacity == 0) return -1;  // not even the terminator fits
  // The string starts on the byte after the tag's (after the padding when
  // the tag was a high nibble).
  const u8* text = n.base + 1;
  const u64 bytesLeft = (n.end - 2) / 2;
  const u64 look = bytesLeft < capacity ? bytesLeft : capacity;
  const void* zero = memchr(text, 0, look);
  if (!zero) return bytesLeft <= capacity ? 0 : -1;  // still arriving, or too long for the buffer
  const u64 len = static_cast<u64>(static_cast<const u8*>(zero) - text) + 1;
  memcpy(buffer, text, len);
  return n.Commit(pos, nibblesLeft, 2 + 2 * len);
}

}  // namespace nibble

using nibble::kTagString;
using nibble::Nibbles;

i32 TesselParser::ReadStringTag(const u8*& pos, u64& nibblesLeft) {
  if (nibblesLeft == 0) return 0;
  Nibbles n(pos, nibblesLeft);
  if (n[n.start] != kTagString) return -1;
  return n.Commit(pos, nibblesLeft, 2);  // the string starts on the next byte
}

i32 TesselParser::ReadString(const u8*& pos, u64& nibblesLeft, char* buffer, u64 capacity) {
  return nibble::ReadStringFull(pos, nibblesLeft, buffer, capacity);
}

}  // namespace tessel
