// The nibble record readers on arbitrary bytes.
//
// Input: one byte choosing whether the first nibble is a low one, then the
// data. Readers are applied in turn, chosen by the data itself; each result
// is checked against what the coding allows: a success moves the position
// by exactly what it reports and is repeatable on just the bytes it needed,
// a failure moves nothing, strings stay inside their buffers, numbers agree
// with a plain decimal reading, and nothing is read past the data (the data
// lives in a buffer of exactly its size).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tessel_parser.h"

using namespace tessel;
using namespace fuzz_support;

namespace {

class Reader : public TesselParser {
 public:
  using TesselParser::ReadDateTime;
  using TesselParser::ReadDouble;
  using TesselParser::ReadEnd;
  using TesselParser::ReadInt32;
  using TesselParser::ReadInt64;
  using TesselParser::ReadSmallValue;
  using TesselParser::ReadString;
  using TesselParser::ReadStringTag;
  using TesselParser::SkipRecord;
};

Reader* TheReader() {
  static Reader* r = new Reader;
  return r;
}

u8 NibbleAt(const u8* base, u64 index) { return index & 1 ? base[index / 2] & 15 : base[index / 2] >> 4; }

// One reader; its value as comparable text.
i32 Apply(int which, const u8*& pos, u64& left, u64 capacity, std::string* value) {
  Reader& rd = *TheReader();
  char text[64];
  switch (which) {
    case 0: {
      i64 v = 0;
      i32 r = rd.ReadInt64(pos, left, v);
      *value = std::to_string(v);
      return r;
    }
    case 1: {
      i32 v = 0;
      i32 r = rd.ReadInt32(pos, left, v);
      *value = std::to_string(v);
      return r;
    }
    case 2: {
      double v = 0;
      i32 r = rd.ReadDouble(pos, left, v);
      u64 bits;
      memcpy(&bits, &v, sizeof bits);
      snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
      *value = text;
      return r;
    }
    case 3: {
      JDateTime v = 0;
      i32 r = rd.ReadDateTime(pos, left, v);
      *value = std::to_string(v);
      return r;
    }
    case 4: {
      u32 v = 0;
      i32 r = rd.ReadSmallValue(pos, left, v);
      *value = std::to_string(v);
      return r;
    }
    case 5: {
      // A heap buffer of exactly the capacity: a write past it is caught.
      std::unique_ptr<char[]> buf(new char[capacity ? capacity : 1]);
      memset(buf.get(), 'x', capacity ? capacity : 1);
      i32 r = rd.ReadString(pos, left, buf.get(), capacity);
      if (capacity) {
        if (r > 0) {
          Check(memchr(buf.get(), 0, capacity) != nullptr, "string terminated");
        } else {
          Check(buf[0] == '\0', "failed string read leaves the field empty");
        }
        *value = std::string(buf.get(), strnlen(buf.get(), capacity));
      }
      return r;
    }
    case 6:
      return rd.ReadEnd(pos, left);
    case 7:
      return rd.ReadStringTag(pos, left);
    default:
      return rd.SkipRecord(pos, left);
  }
}

bool IsNumber(int which) { return which <= 3; }

// The double the digits stand for, by the C library's correctly rounded
// conversion.
void CheckDouble(const u8* base, u64 first, i32 consumed, const std::string& value) {
  u8 tag = NibbleAt(base, first);
  std::string text = tag == 0xB ? "-0" : "0";
  for (i32 i = 1; i < consumed; ++i) {
    u8 n = NibbleAt(base, first + static_cast<u64>(i));
    text.push_back(n == 0xD ? '.' : static_cast<char>('0' + n));
  }
  double want;
  if (consumed == 1) {
    const u64 noValue = 0x7FFFFFFFFFFFFFFFull;
    memcpy(&want, &noValue, sizeof want);
  } else {
    want = strtod(text.c_str(), nullptr);
  }
  u64 bits;
  memcpy(&bits, &want, sizeof bits);
  char hex[32];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  Check(value == hex, "double agrees with strtod");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool oddStart = data[0] & 1;
  const u64 capacity = data[0] >> 1;  // 0-127
  ++data;
  --size;
  std::unique_ptr<u8[]> buf(new u8[size]);
  memcpy(buf.get(), data, size);
  const u8* const base = buf.get();
  const u64 total = size * 2 - (oddStart ? 1 : 0);

  const u8* pos = base;
  u64 left = total;
  for (int step = 0; left > 0 && step < 4096; ++step) {
    const u64 first = total - left + (oddStart ? 1 : 0);  // absolute nibble index
    // The reader: chosen by the nibble after the current one, so the data
    // steers both what is read and how.
    const int which = first + 1 < size * 2 ? NibbleAt(base, first + 1) % 9 : 8;
    const u8* p = pos;
    u64 l = left;
    std::string value;
    const i32 r = Apply(which, p, l, capacity, &value);
    if (r <= 0) {
      Check(r == 0 || r == -1, "result is a count, 0 or -1");
      Check(p == pos && l == left, "a failed read moves nothing");
      if (r == 0) break;
      // Skip the offending nibble by hand and go on.
      if (left & 1) ++pos;
      --left;
      continue;
    }
    Check(static_cast<u64>(r) <= left, "consumed within the data");
    Check(l == left - static_cast<u64>(r), "count follows the result");
    Check(p == base + (first + static_cast<u64>(r)) / 2, "position follows the count");
    if (which == 2) CheckDouble(base, first, r, value);

    // The same read on only the bytes it needed (a number also needs the
    // nibble that ends it) gives the same; one byte fewer gives 0.
    const u64 needEnd = first + static_cast<u64>(r) + (IsNumber(which) ? 1 : 0);
    const u64 bytes = (needEnd + 1) / 2;
    if (bytes <= size) {
      const u64 startByte = first / 2;
      std::unique_ptr<u8[]> cut(new u8[bytes - startByte]);
      memcpy(cut.get(), base + startByte, bytes - startByte);
      const u64 cutLeft = (bytes - startByte) * 2 - (first & 1);
      const u8* cp = cut.get();
      u64 cl = cutLeft;
      std::string again;
      Check(Apply(which, cp, cl, capacity, &again) == r, "same result on just the needed bytes");
      Check(again == value, "same value on just the needed bytes");
      if (bytes - startByte > 1) {
        std::unique_ptr<u8[]> shorter(new u8[bytes - startByte - 1]);
        memcpy(shorter.get(), base + startByte, bytes - startByte - 1);
        const u8* sp = shorter.get();
        u64 sl = cutLeft - 2;
        std::string none;
        Check(Apply(which, sp, sl, capacity, &none) == 0, "one byte fewer waits");
        Check(sp == shorter.get() && sl == cutLeft - 2, "waiting moves nothing");
      }
    }
    pos = p;
    left = l;
  }
  return 0;
}
