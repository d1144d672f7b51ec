#include "tessel_lz77_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tessel/log.h"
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

inline u64 Load64(const u8* p) {
  u64 v;
  memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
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

  for (;;) {
    if (kWindowSize - w < kTokenRoom) break;
    if (count < kMaxTokenBits) {
      if (end - in >= 8) {
        // Whole bytes only: the bits of a partly loaded byte above `count`
        // are that byte's own, so loading it again later changes nothing.
        bits |= Load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
      } else {
        while (count <= 56 && in < end) {
          bits |= static_cast<u64>(*in++) << count;
          count += 8;
        }
      }
    }
    // From here a shortage of bits means the input is exhausted: the
    // accumulator holds every byte and at least a whole token would fit.

    u32 used, length;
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
      const u16 code = kLengthCode[(bits >> 1) & 511];
      used = 1 + (code >> 8);
      length = code & 0xFF;
      if (used > count) {
        starved = true;
        break;
      }
      if (length == kEndMarkLength) {
        // The rest of the end mark's byte is padding.
        bits >>= used;
        count -= used;
        bits >>= count & 7;
        count -= count & 7;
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
    u32 distance = low;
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

    // w >= 32768 and distance <= 32767, so the source is inside the window;
    // the room check keeps the copy inside it too.
    const u8* src = win + w - distance - 1;
    u8* dst = win + w;
    if (distance + 1 >= length) {
      memcpy(dst, src, length);
    } else if (distance == 0) {
      memset(dst, *src, length);
    } else {
      for (u32 i = 0; i < length; ++i) dst[i] = src[i];  // repeats the pattern
    }
    w += length;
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
    const u32 pending = writePos_ - readPos_;
    i32 r = ParseBlock(window_ + readPos_, pending);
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
