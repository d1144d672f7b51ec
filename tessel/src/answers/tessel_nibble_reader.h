// The nibble readers' common cases, inline. Record parsers read dozens of
// numbers per record; a call per number and a nibble-by-nibble scan cost
// more than the number itself.
//
// The readers here work on a JNibbleCursor (a byte, which of its nibbles
// is next, and where the data ends), which a record parser may keep for a
// whole record; TesselParser's readers (tessel_parser.h) wrap them for a
// position given as a pointer and a count of nibbles left. Digits are
// taken two per byte through a table. What these leave (numbers of more
// than 19 digits, or not exact as a double; data longer than a reader
// looks at) goes to the full readers in tessel_nibble_reader.cc, which
// give the same result for the same nibbles.
//
// Results: 1 when the value was read and the cursor moved past it, 0 when
// the data ends before the value does, -1 when the tag is not the expected
// one; on 0 or -1 the cursor and the output stay as they were.
#pragma once

#include <bit>
#include <cstring>

#include "tessel/types.h"

namespace tessel {
namespace nibble {

enum : u8 {
  kTagPositive = 0xA,
  kTagNegative = 0xB,
  kTagString = 0xC,
  kTagPoint = 0xD,
  kTagSmall = 0xE,
  kTagEnd = 0xF,
};

// A reader never looks further than this many nibbles (its result is a
// count in an i32). A cursor is only made on data shorter than that.
inline constexpr u64 kMaxNibbles = 0x7FFFFFFE;

// 10^0 .. 10^22: every one is exact in a double.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// What a byte holds as two nibbles: the number 0-99 when both are decimal
// digits, else whether the high one, or only the low one, is not a digit.
inline constexpr u8 kLowNotDigit = 0xFE;
inline constexpr u8 kHighNotDigit = 0xFF;
struct DigitPairs {
  u8 value[256];
  constexpr DigitPairs() : value() {
    for (int b = 0; b < 256; ++b) {
      const int high = b >> 4, low = b & 0x0F;
      value[b] = static_cast<u8>(high > 9 ? kHighNotDigit : low > 9 ? kLowNotDigit : high * 10 + low);
    }
  }
};
inline constexpr DigitPairs kDigitPairs;

// The full readers, on a pointer and a count of nibbles left.
i32 ReadIntegerFull(const u8*& pos, u64& nibblesLeft, u64& out);
i32 ReadDoubleFull(const u8*& pos, u64& nibblesLeft, double& out, double noValue);
i32 ReadDateTimeFull(const u8*& pos, u64& nibblesLeft, JDateTime& out);
i32 SkipRecordFull(const u8*& pos, u64& nibblesLeft);
// Tag C, padding when the tag was a high nibble, then bytes through the
// zero byte, copied with the zero into buffer; a string that does not fit
// in `capacity` bytes is -1. Unless it succeeds, buffer is left as an
// empty string (when capacity > 0).
i32 ReadStringFull(const u8*& pos, u64& nibblesLeft, char* buffer, u64 capacity);

}  // namespace nibble

// A reading position in nibble-coded data.
struct JNibbleCursor {
  const u8* p;     // the byte of the next nibble
  const u8* end;   // one past the data's last byte
  bool low;        // the next nibble is the low one of *p (never at the end)

  JNibbleCursor() = default;
  // At pos with nibblesLeft nibbles to come (at most nibble::kMaxNibbles):
  // the next one is the low nibble of *pos when the count is odd.
  JNibbleCursor(const u8* pos, u64 nibblesLeft)
      : p(pos), end(pos + (nibblesLeft + 1) / 2), low((nibblesLeft & 1) != 0) {}

  bool AtEnd() const { return p == end; }
  u64 Left() const { return 2 * static_cast<u64>(end - p) - (low ? 1 : 0); }
  // Nibbles from `from` to here.
  u64 Since(const JNibbleCursor& from) const {
    return 2 * static_cast<u64>(p - from.p) + (low ? 1 : 0) - (from.low ? 1 : 0);
  }
  bool operator==(const JNibbleCursor& o) const { return p == o.p && low == o.low; }
  // The next nibble (not at the end).
  u8 Nibble() const { return static_cast<u8>(low ? (*p & 0x0F) : (*p >> 4)); }
  void Step() {
    p += low ? 1 : 0;
    low = !low;
  }
  // Past `nibbles` nibbles.
  void Skip(u64 nibbles) {
    const u64 to = (low ? 1 : 0) + nibbles;
    p += to >> 1;
    low = (to & 1) != 0;
  }
  // To the start of the next byte: past an F and, when the F was a high
  // nibble, the padding after it.
  void NextByte() {
    ++p;
    low = false;
  }
};

namespace nibble {

// Record parsers call these in long runs; a call each would cost as much as
// the reading, and leave the cursor in memory rather than in registers.
#if defined(__GNUC__)
#define TESSEL_NIBBLE_INLINE inline __attribute__((always_inline))
#else
#define TESSEL_NIBBLE_INLINE inline
#endif

// Calls a full reader from the cursor's position and moves the cursor to
// where it left off.
template <typename Full>
inline i32 CallFull(JNibbleCursor& at, Full&& full) {
  const u8* pos = at.p;
  u64 left = at.Left();
  const i32 r = full(pos, left);
  at = JNibbleCursor(pos, left);
  return r > 0 ? 1 : r;
}

// Takes the decimal digits from the cursor on into value (value * 10 +
// digit, modulo 2^64) and moves the cursor to the first nibble that is not
// one, whose value goes to `stop`. False when the data ends first (the
// cursor is then wherever it got to).
//
// The loop's exits are left to the branch predictor, which soon knows the
// usual length of each field of a record: the reading of the next value
// then goes ahead without waiting for these bytes.
TESSEL_NIBBLE_INLINE bool Digits(JNibbleCursor& at, u64& value, u8& stop) {
  if (at.low) {
    const u8 d = *at.p & 0x0F;
    if (d > 9) {
      stop = d;
      return true;
    }
    value = value * 10 + d;
    at.NextByte();
  }
  for (;; ++at.p) {
    if (at.p == at.end) return false;
    const u8 b = *at.p;
    const u8 pair = kDigitPairs.value[b];
    if (pair >= kLowNotDigit) {
      if (pair == kHighNotDigit) {
        stop = static_cast<u8>(b >> 4);
        return true;
      }
      value = value * 10 + (b >> 4);
      at.low = true;
      stop = static_cast<u8>(b & 0x0F);
      return true;
    }
    value = value * 100 + pair;
  }
}

// Tag A or B and decimal digits: an integer of either sign as its
// two's-complement bits.
TESSEL_NIBBLE_INLINE i32 ReadInteger(JNibbleCursor& at, u64& out) {
  if (at.AtEnd()) return 0;
  const u8 tag = at.Nibble();
  if ((tag | 1) != kTagNegative) return -1;  // neither A nor B
  JNibbleCursor next = at;
  next.Step();
  u64 value = 0;
  u8 stop;
  if (!Digits(next, value, stop)) return 0;  // the nibble that ends it has not arrived
  out = tag == kTagNegative ? 0 - value : value;
  at = next;
  return 1;
}

// Tag A or B, digits, and optionally D and fraction digits, as the nearest
// double; neither digits nor point is the no-value default.
TESSEL_NIBBLE_INLINE i32 ReadDouble(JNibbleCursor& at, double& out, double noValue) {
  if (at.AtEnd()) return 0;
  const u8 tag = at.Nibble();
  if ((tag | 1) != kTagNegative) return -1;
  JNibbleCursor next = at;
  next.Step();
  const JNibbleCursor first = next;
  // All digits, integer and fraction, as one mantissa.
  u64 mantissa = 0;
  u8 stop;
  if (!Digits(next, mantissa, stop)) return 0;
  u64 fraction = 0;
  const bool point = stop == kTagPoint;
  if (point) {
    next.Step();
    const JNibbleCursor point = next;
    if (!Digits(next, mantissa, stop)) return 0;
    fraction = next.Since(point);
  } else if (next == first) {
    out = noValue;
    at = next;
    return 1;
  }
  // Up to 19 digits the mantissa is exact; below 2^53 the double is too.
  // Both operands of the quotient are then exact, so it is the correctly
  // rounded value of the decimal text. (Within 10 bytes, the point
  // included, there are at most 19 digits.)
  const bool fewDigits = next.p - first.p < 10 || next.Since(first) - (point ? 1 : 0) <= 19;
  if (fewDigits && mantissa < (u64{1} << 53)) {
    // A whole number skips the division by 1, which changes nothing but
    // takes the divider's time.
    const double m = static_cast<double>(mantissa);
    const double v = fraction == 0 ? m : m / kPow10[fraction];
    out = tag == kTagNegative ? -v : v;
    at = next;
    return 1;
  }
  return CallFull(at, [&out, noValue](const u8*& p, u64& left) { return ReadDoubleFull(p, left, out, noValue); });
}

// Tag A and the digits YYYYMMDDhhmmss, packed as hex nibbles above a zero
// low byte.
TESSEL_NIBBLE_INLINE i32 ReadDateTime(JNibbleCursor& at, JDateTime& out) {
  if (at.AtEnd()) return 0;
  if (at.Nibble() != kTagPositive) return -1;
  // The 16 nibbles after the tag's, the first in the top bits: when the
  // tag is a high nibble, only 15 of them, and four zero bits.
  const u8* const from = at.p + (at.low ? 1 : 0);
  if (at.end - from >= 8) {
    u64 w;
    memcpy(&w, from, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    if (!at.low) w <<= 4;
    // Bit 3 of each nibble that is not a decimal digit (10-15: bit 3 with
    // bit 2 or bit 1); the last place, never taken as data, always.
    const u64 flags = (w & ((w << 1) | (w << 2)) & 0x8888888888888888ull) | 0x8;
    // The usual 14 digits: the cursor then moves by a constant, and the
    // next read need not wait for these bytes to be looked at.
    if ((flags & 0x8888888888888880ull) == 0x80) {
      out = w & ~u64{0xFF};
      at.Skip(15);
      return 1;
    }
    const u32 digits = static_cast<u32>(std::countl_zero(flags)) >> 2;
    if (digits < 15) {
      out = ((w >> 4) >> (60 - 4 * digits)) << 8;  // the top `digits` nibbles
      at.Skip(1 + digits);
      return 1;
    }
  }
  return CallFull(at, [&out](const u8*& p, u64& left) { return ReadDateTimeFull(p, left, out); });
}

// Tag E and one nibble (0-15).
TESSEL_NIBBLE_INLINE i32 ReadSmallValue(JNibbleCursor& at, u32& out) {
  if (at.AtEnd()) return 0;
  if (at.Nibble() != kTagSmall) return -1;
  JNibbleCursor next = at;
  next.Step();
  if (next.AtEnd()) return 0;
  out = next.Nibble();
  next.Step();
  at = next;
  return 1;
}

// Tag F; a high-nibble F takes the padding after it: the cursor goes to
// the next byte either way.
TESSEL_NIBBLE_INLINE i32 ReadEnd(JNibbleCursor& at) {
  if (at.AtEnd()) return 0;
  if (at.Nibble() != kTagEnd) return -1;
  at.NextByte();
  return 1;
}

// Everything through the next F; a record with nothing left before its F
// is the common case.
TESSEL_NIBBLE_INLINE i32 SkipRecord(JNibbleCursor& at) {
  if (!at.AtEnd() && at.Nibble() == kTagEnd) {
    at.NextByte();
    return 1;
  }
  return CallFull(at, [](const u8*& p, u64& left) { return SkipRecordFull(p, left); });
}

// A string (ReadStringFull) at the cursor.
inline i32 ReadString(JNibbleCursor& at, char* buffer, u64 capacity) {
  return CallFull(at, [buffer, capacity](const u8*& p, u64& left) { return ReadStringFull(p, left, buffer, capacity); });
}

// A cursor reader on a pointer and a count of nibbles left: on success
// both move past the value and the result is the nibbles taken.
template <typename Read>
inline i32 OnPosition(const u8*& pos, u64& nibblesLeft, Read&& read) {
  JNibbleCursor at(pos, nibblesLeft);
  const i32 r = read(at);
  if (r <= 0) return r;
  const u64 left = at.Left();
  const u64 taken = nibblesLeft - left;
  pos = at.p;
  nibblesLeft = left;
  return static_cast<i32>(taken);
}

// The same for a reader that scans: with more data than the cursor readers
// take, the full reader, which looks no further than the limit.
template <typename Read, typename Full>
inline i32 OnPosition(const u8*& pos, u64& nibblesLeft, Read&& read, Full&& full) {
  if (nibblesLeft <= kMaxNibbles) return OnPosition(pos, nibblesLeft, read);
  return OnPosition(pos, nibblesLeft, [&full](JNibbleCursor& at) { return CallFull(at, full); });
}

}  // namespace nibble
}  // namespace tessel
