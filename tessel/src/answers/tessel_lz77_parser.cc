#include "tessel_lz77_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "log.h"
#include "tessel/statistics.h"

namespace tessel {
namespace {

// A token before which fewer window bytes than this are free is not
// started: no token writes more than 63 bytes.
constexpr u32 kTokenRoom = 64;
// Bits of the longest token: 0, a 9-bit length code, 8 + 3 distance bits
// and 6 extra bits.
constexpr u32 kMaxTokenBits = 27;
constexpr u32 kSlideStep = 16384;
constexpr u32 kSlideWriteMin = 49152;
constexpr u32 kEndMarkLength = 64;

// The length code after a 0 token bit, decoded from the next 9 stream bits:
// low byte the length (3-64), high byte the bits the code used. The code is
// a prefix code, so bits after it never change the entry.
constexpr std::array<u16, 512> MakeLengthTable() {
  std::array<u16, 512> t{};
  for (u32 idx = 0; idx < 512; ++idx) {
    u32 value = 0, weight = 1, used = 0;
    for (;;) {
      if ((idx >> used++) & 1) value += weight;
      weight *= 2;
      if (weight == 32) break;
      if ((idx >> used++) & 1) break;
    }
    t[idx] = static_cast<u16>((weight + value + 1) | (used << 8));
  }
  return t;
}
constexpr std::array<u16, 512> kLengthCode = MakeLengthTable();

// Everything before a token's distance code, from its first 10 bits.
struct TokenHead {
  u8 length;     // bytes written: 1 for a literal
  u8 bits;       // bits before the distance code
  u8 classAt;    // where the distance class starts (bits + 8)
  u8 classMask;  // 7, or 0 for a literal, which reads no distance code
  u8 taken;      // bits of the token without the extra distance bits
  u8 end;        // 1: the end mark
  u8 match;      // 1 when a distance code follows
  u8 unused;
};
static_assert(sizeof(TokenHead) == 8, "one load, a scaled index");
constexpr TokenHead Head(u32 length, u32 bits, bool literal, bool end) {
  return TokenHead{static_cast<u8>(length),
                   static_cast<u8>(bits),
                   static_cast<u8>(bits + 8),
                   static_cast<u8>(literal ? 0 : 7),
                   static_cast<u8>(literal ? 10 : bits + 11),
                   static_cast<u8>(end),
                   static_cast<u8>(!literal),
                   0};
}
constexpr std::array<TokenHead, 1024> MakeHeadTable() {
  std::array<TokenHead, 1024> t{};
  for (u32 idx = 0; idx < 1024; ++idx) {
    if (idx & 1) {
      t[idx] = (idx & 2) ? Head(1, 2, true, false) : Head(2, 2, false, false);
    } else {
      const u16 code = kLengthCode[(idx >> 1) & 511];
      const u32 length = code & 0xFF;
      t[idx] = Head(length, 1 + (code >> 8), false, length == 64);
    }
  }
  return t;
}
constexpr std::array<TokenHead, 1024> kTokenHead = MakeHeadTable();

// Where a literal's dummy copy reads: half a page back, so that the load
// does not seem to alias the stores just made (a whole number of pages back
// would stall it until they complete).
constexpr u32 kLiteralSource = 2047;

// By distance class (extra bits: the class less one), the smallest distance.
constexpr u32 kClassBase[8] = {0, 256, 512, 1024, 2048, 4096, 8192, 16384};

inline u64 Load64(const u8* p) {
  u64 v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The shift that puts a byte first in memory when a u64 is stored.
constexpr u32 kFirstByteShift = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 56 : 0;

// Decodes one token from an accumulator holding at least kMaxTokenBits bits,
// with at least kTokenRoom bytes free at win + w. Returns 0, or for the end
// mark the bits of its code, left in the accumulator.
//
// Arithmetic rather than branches on the kind of token, which the data
// makes unpredictable: a literal is an 8-byte copy from earlier output with
// its byte put in place, and reads a distance code of no bits.
inline __attribute__((always_inline)) u32 FastToken(u64& bits, u32& count, u32& w, u8* win) {
  const TokenHead head = kTokenHead[bits & 1023];
  if (head.end) return head.bits;
  // The bits to drop come first: they decide where the next token starts.
  const u32 cls = static_cast<u32>(bits >> head.classAt) & head.classMask;
  const u32 k = cls - (cls != 0);
  const u32 taken = head.taken + k;
  const u64 code = bits >> head.bits;
  const u32 extra = static_cast<u32>(code >> 11) & ((1u << k) - 1);
  const u32 matchMask = 0u - head.match;
  u32 distance = (kClassBase[cls] + (extra << 8) + (static_cast<u32>(code) & 0xFF)) & matchMask;
  distance |= kLiteralSource & ~matchMask;
  const u64 notMatch = ~static_cast<u64>(matchMask) & 0xFF;
  const u64 literal = ((bits >> 2) & notMatch) << kFirstByteShift;
  const u64 keep = ~(notMatch << kFirstByteShift);
  const u32 length = head.length;
  bits >>= taken;
  count -= taken;
  const u8* src = win + w - distance - 1;
  u8* dst = win + w;
  // w >= 32768 and distance <= 32767, so the source is inside the window.
  // Copies go in blocks of 8 bytes and may write up to 15 bytes past the
  // token's output: the room left is at least 64 bytes, and nothing reads
  // beyond the write position before later tokens overwrite them. A block
  // reads only bytes at least 8 back, final by then, so it equals the
  // byte-by-byte copy even where a match overlaps; nearer distances repeat
  // their pattern byte by byte.
  if (distance >= 7) {
    u64 b0, b1;
    memcpy(&b0, src, 8);
    b0 = (b0 & keep) | literal;
    memcpy(dst, &b0, 8);
    memcpy(&b1, src + 8, 8);
    memcpy(dst + 8, &b1, 8);
    for (u32 i = 16; i < length; i += 8) {
      memcpy(&b0, src + i, 8);
      memcpy(dst + i, &b0, 8);
    }
  } else {
    for (u32 i = 0; i < length; ++i) dst[i] = src[i];
  }
  w += length;
  return 0;
}

}  // namespace

JLZ77Parser::JLZ77Parser() { memset(window_, 0, sizeof window_); }

JLZ77Parser::~JLZ77Parser() = default;

void JLZ77Parser::SetMaxRecordSize(u64 bytes) {
  recordWaitLimit_ = std::clamp<u64>(bytes, kMinRecordWait, kMaxRecordSize);
}

u32 JLZ77Parser::Decompress(const u8* data, u32 size) {
  const u8* in = data;
  const u8* const end = data + size;
  u64 bits = bits_;
  u32 count = bitCount_;
  u32 w = writePos_;
  u8* const win = window_;
  // Why decoding stopped: the input ran out inside a token, or it stopped at
  // a token boundary (for room, or after an end mark).
  bool starved = false;
  bool endMark = false;
  u32 used = 0;

  for (;;) {
    const u32 room = kWindowSize - w;
    if (room < kTokenRoom) break;
    if (end - in >= 8) {
      // Whole bytes only: the bits of a partly loaded byte above `count`
      // are that byte's own, so loading it again changes nothing. At least
      // 56 bits are then held, enough for two tokens of 27 at most.
      bits |= Load64(in) << count;
      in += (63 - count) >> 3;
      count |= 56;
      used = FastToken(bits, count, w, win);
      if (used) {
        endMark = true;
        break;
      }
      if (room >= 2 * kTokenRoom) {
        used = FastToken(bits, count, w, win);
        if (used) {
          endMark = true;
          break;
        }
      }
      continue;
    }
    if (count < kMaxTokenBits) {
      while (count <= 56 && in < end) {
        bits |= static_cast<u64>(*in++) << count;
        count += 8;
      }
    }
    if (count >= kMaxTokenBits) {
      used = FastToken(bits, count, w, win);
      if (used) {
        endMark = true;
        break;
      }
      continue;
    }

    // The last bits of the input: the same decoding, field by field, and a
    // token cut short stays in the accumulator, which then holds every
    // input byte, until the next call brings the rest.
    u32 length, distance;
    if (bits & 1) {
      if (bits & 2) {  // literal
        if (count < 10) {
          starved = true;
          break;
        }
        win[w++] = static_cast<u8>(bits >> 2);
        bits >>= 10;
        count -= 10;
        continue;
      }
      used = 2;  // short match
      length = 2;
    } else {
      const u16 lengthCode = kLengthCode[(bits >> 1) & 511];
      used = 1 + (lengthCode >> 8);
      length = lengthCode & 0xFF;
      if (used > count) {
        starved = true;
        break;
      }
      if (length == kEndMarkLength) {
        endMark = true;
        break;
      }
    }
    if (used + 11 > count) {
      starved = true;
      break;
    }
    const u32 low = static_cast<u32>(bits >> used) & 0xFF;
    const u32 cls = static_cast<u32>(bits >> (used + 8)) & 7;
    used += 11;
    distance = low;
    if (cls != 0) {
      const u32 k = cls - 1;
      if (used + k > count) {
        starved = true;
        break;
      }
      const u32 extra = static_cast<u32>(bits >> used) & ((1u << k) - 1);
      used += k;
      distance = (1u << (8 + k)) + (extra << 8) + low;
    }
    bits >>= used;
    count -= used;
    const u8* src = win + w - distance - 1;
    u8* dst = win + w;
    for (u32 i = 0; i < length; ++i) dst[i] = src[i];
    w += length;
  }

  if (endMark) {
    // The rest of the end mark's byte is padding.
    bits >>= used;
    count -= used;
    bits >>= count & 7;
    count -= count & 7;
  }
  if (!starved) {
    // Stopped at a token boundary: whole bytes not reached yet go back to
    // the caller, so that only the bytes the decoded tokens used count as
    // taken.
    const u32 back = std::min<u32>(count / 8, static_cast<u32>(in - data));
    in -= back;
    count -= 8 * back;
  }
  bits_ = count < 64 ? bits & ((u64{1} << count) - 1) : bits;
  bitCount_ = count;
  writePos_ = w;
  return static_cast<u32>(in - data);
}

void JLZ77Parser::SlideIfDue() {
  if (writePos_ <= kSlideWriteMin || readPos_ <= kSlideStep) return;
  // Only what can still be read moves: the pending bytes and the history a
  // match may reach.
  const u32 from = std::min(readPos_, writePos_ - kHistory);
  memmove(window_ + from - kSlideStep, window_ + from, writePos_ - from);
  writePos_ -= kSlideStep;
  readPos_ -= kSlideStep;
}

i32 JLZ77Parser::DecodeBlock(const u8* data, u32 size) {
  i32 result = static_cast<i32>(Decompress(data, size));
  u64 delivered = 0;
  while (readPos_ != writePos_) {
    // A listener may have closed the exchange (a disconnect from inside a
    // callback): what is left of the block is nobody's any more.
    if (delivered && stopRequested()) break;
    const u32 pending = writePos_ - readPos_;
    // An exception from the record parser (memory running out) or from a
    // listener it calls fails the answer like a bad record: it never
    // reaches the worker.
    i32 r;
    try {
      r = ParseBlock(window_ + readPos_, pending);
    } catch (const std::bad_alloc&) {
      SetErrorText("Not enough memory for the answer");
      r = TesselError_BadResponse;
    } catch (const std::exception& e) {
      SetErrorText(std::string("Answer parsing failed: ") + e.what());
      r = TesselError_BadResponse;
    } catch (...) {
      SetErrorText("Answer parsing failed");
      r = TesselError_BadResponse;
    }
    if (r < 0) {
      LogError("=============== Dumping bad block =================");
      FormatHexDump(window_ + readPos_, pending);
      LogError("===================================================");
      result = r;
      break;
    }
    if (r == 0) break;
    const u32 step = std::min<u32>(static_cast<u32>(r), pending);
    delivered += step;
    readPos_ += step;
    SlideIfDue();
  }
  // Also when the parser waits: a record still arriving must not keep the
  // decoder from making room for it.
  if (result >= 0) SlideIfDue();
  if (delivered) NetStatistics::AddDecompressedBytes(delivered);
  return result;
}

i32 JLZ77Parser::ParseBlock(const u8*, u64 size) { return static_cast<i32>(size); }

i32 JLZ77Parser::ParseBody(const char* data, u64 size) {
  if (size == 0) return 0;
  const u8* in = reinterpret_cast<const u8*>(data);
  u64 total = 0;
  while (total < size) {
    const u32 write = writePos_, read = readPos_;
    const u32 piece = static_cast<u32>(std::min<u64>(size - total, 0x7FFFFFFF));
    i32 r = DecodeBlock(in + total, piece);
    if (r < 0) return r;
    total += static_cast<u64>(r);
    // Nothing taken and nothing moved: the decoder waits for room that
    // only later data can make.
    if (r == 0 && write == writePos_ && read == readPos_) break;
  }
  return static_cast<i32>(total);
}

}  // namespace tessel
