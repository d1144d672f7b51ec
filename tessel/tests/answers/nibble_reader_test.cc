/*
 * Checks the nibble-level readers of TesselParser, reached through Reader, against a table of
 * hex-encoded inputs. Each row names the reader to run, whether reading starts at the low nibble
 * of the first byte, a string capacity, the expected result and the value as text. A positive
 * result is the count of nibbles consumed, 0 means the input ends too soon, and -1 means the
 * nibbles do not form the value; on 0 or -1 the position and the remaining count must be
 * unchanged. The same table also drives JRecordReader and every truncation of each input. Separate
 * tests read a mixed record and round-trip rows produced by NibbleWriter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessel_parser.h"
#include "tessel_record_reader.h"
#include "testing/market/nibble_writer.h"

using namespace tessel;

namespace {

// Re-exports the protected readers so they can be called directly; each takes a byte pointer and a
// remaining nibble count by reference, and the tests expect both to advance only on success.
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

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped, so "A1F" gives the
// single byte 0xA1.
std::vector<u8> Hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The NaN whose bits are all ones except the sign is the "novalue" marker that readers give for a
// number with no digits, as in "AF"; any other NaN is "othernan"; the rest use shortest to_chars
// text, which keeps -0 apart from 0.
std::string DoubleText(double v) {
  if (std::isnan(v)) {
    u64 bits;
    memcpy(&bits, &v, sizeof bits);
    return bits == 0x7FFFFFFFFFFFFFFFull ? "novalue" : "othernan";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

enum Kind { kInt64, kInt32, kDouble, kDate, kSmall, kString, kEnd, kStringTag, kSkip };

// Runs one reader; the value it produced as text.
i32 ReadOne(const Reader& rd, Kind kind, u64 capacity, const u8*& pos, u64& left, std::string* value) {
  // -99 is not a result any row expects, so it would show up if no case of the switch ran.
  i32 r = -99;
  char text[64];
  switch (kind) {
    case kInt64: {
      i64 v = 0;
      r = rd.ReadInt64(pos, left, v);
      *value = std::to_string(v);
      break;
    }
    case kInt32: {
      i32 v = 0;
      r = rd.ReadInt32(pos, left, v);
      *value = std::to_string(v);
      break;
    }
    case kDouble: {
      double v = 0;
      r = rd.ReadDouble(pos, left, v);
      *value = DoubleText(v);
      break;
    }
    case kDate: {
      JDateTime v = 0;
      r = rd.ReadDateTime(pos, left, v);
      snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
      *value = text;
      break;
    }
    case kSmall: {
      u32 v = 0;
      r = rd.ReadSmallValue(pos, left, v);
      *value = std::to_string(v);
      break;
    }
    case kString: {
      std::vector<char> buf(capacity + 1, 'x');  // one guard byte past the capacity
      r = rd.ReadString(pos, left, buf.data(), capacity);
      // The guard byte must stay 'x' whether the read succeeds or fails.
      EXPECT_EQ(buf[capacity], 'x') << "wrote past the capacity";
      *value = capacity ? std::string(buf.data(), strnlen(buf.data(), capacity)) : "";
      break;
    }
    case kEnd:
      r = rd.ReadEnd(pos, left);
      break;
    case kStringTag:
      r = rd.ReadStringTag(pos, left);
      break;
    case kSkip:
      r = rd.SkipRecord(pos, left);
      break;
  }
  return r;
}

// One table row: "A123F0" read as Int64 consumes tag A and digits 1, 2, 3 for a result of 4,
// leaving the F for the next reader.
struct Case {
  const char* hex;
  bool oddStart;  // the first nibble to read is the low nibble of the first byte
  Kind kind;
  // Room given to ReadString, terminator included: "C0414200F0" needs 3 for "AB" and fails with 2.
  u64 capacity;
  i32 result;
  std::string value;  // checked when result > 0
};

bool IsNumber(Kind k) { return k == kInt64 || k == kInt32 || k == kDouble || k == kDate; }

const std::vector<Case>& Cases() {
  // In these rows, A and B start a positive and a negative number, D is the decimal point, E takes
  // one more nibble as a small value, C starts a string whose bytes begin at the next byte
  // boundary and end at a zero byte, and F ends a record, also taking the padding nibble when it
  // sits high. Twenty nines read as Int64 give 99999999999999999999 minus five times 2^64, which
  // is 7766279631452241919. Date digits fill the top nibbles, so 20170512103000 becomes
  // 0x2017051210300000.
  static const std::vector<Case> cases = {
      {"A123F0", false, kInt64, 0, 4, "123"},
      {"B12D5F", false, kDouble, 0, 5, "-12.5"},
      {"B12D50F0", false, kDouble, 0, 6, "-12.5"},
      {"AF", false, kDouble, 0, 1, "novalue"},
      {"BF", false, kDouble, 0, 1, "novalue"},
      {"AF", false, kInt64, 0, 1, "0"},
      {"ADF0", false, kDouble, 0, 2, "0"},
      {"B0F0", false, kDouble, 0, 2, "-0"},
      {"A0D3F0", false, kDouble, 0, 4, "0.3"},
      {"A99D99F0", false, kDouble, 0, 6, "99.99"},
      {"A1D1F0", false, kDouble, 0, 4, "1.1"},
      {"A123456789D987654321F0", false, kDouble, 0, 20, DoubleText(123456789.987654321)},
      // More digits than the exact quotient allows: still the nearest double.
      {"A1234567890123456789012345D5F0", false, kDouble, 0, 28, DoubleText(1234567890123456789012345.5)},
      {"A0D111111111111111111111111111111F0", false, kDouble, 0, 33, DoubleText(0.111111111111111111111111111111)},
      {"A9007199254740993F0", false, kDouble, 0, 17, DoubleText(9007199254740993.0)},
      {"A99999999999999999999F0", false, kInt64, 0, 21, "7766279631452241919"},
      {"A99999999999999999999F0", false, kInt32, 0, 21, "1661992959"},
      {"B9223372036854775808F0", false, kInt64, 0, 20, "-9223372036854775808"},
      {"B2147483648F0", false, kInt32, 0, 11, "-2147483648"},
      {"A1D5F0", false, kInt64, 0, 2, "1"},  // D ends an integer
      {"A20170512103000F", false, kDate, 0, 15, "2017051210300000"},
      {"A0F0", false, kDate, 0, 2, "0000000000000000"},
      {"B1F0", false, kDate, 0, -1, ""},
      {"E3F0", false, kSmall, 0, 2, "3"},
      {"EFF0", false, kSmall, 0, 2, "15"},
      {"1E7F", true, kSmall, 0, 2, "7"},
      {"A1F0", false, kSmall, 0, -1, ""},
      {"F0", false, kEnd, 0, 2, ""},
      {"AF", true, kEnd, 0, 1, ""},
      {"A1F0", false, kEnd, 0, -1, ""},
      {"C0414200F0", false, kString, 3, 8, "AB"},
      {"C0414200F0", false, kString, 2, -1, ""},
      {"C0414200F0", false, kString, 0, -1, ""},
      {"AC414200F0", true, kString, 3, 7, "AB"},
      {"C000F0", false, kString, 1, 4, ""},
      {"A1F0", false, kString, 8, -1, ""},
      {"C0FF00", false, kStringTag, 0, 2, ""},
      {"ACFF00", true, kStringTag, 0, 1, ""},
      {"EFA1F0", false, kSkip, 0, 6, ""},  // E F is the value 15, not the end
      {"C0FFFF00F0", false, kSkip, 0, 10, ""},
      {"ACFF00F0", false, kSkip, 0, 8, ""},
      {"A12F", false, kSkip, 0, 4, ""},
      {"B1D5E0C04100F0", false, kSkip, 0, 14, ""},
  };
  return cases;
}

// The case's bytes in a buffer of exactly `bytes` bytes, so that a read past
// them is caught by the address sanitizer.
std::unique_ptr<u8[]> Exact(const std::vector<u8>& data, size_t bytes) {
  // A zero-byte cut still allocates one byte, which nothing is copied into; only the first `bytes`
  // bytes of data are copied.
  std::unique_ptr<u8[]> buf(new u8[bytes ? bytes : 1]);
  memcpy(buf.get(), data.data(), bytes);
  return buf;
}

}  // namespace

TEST(NibbleReader, TableOfValuesAndResults) {
  Reader rd;
  for (const Case& c : Cases()) {
    std::string hex = c.hex;
    // Spaces are removed so a row may group its bytes.
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const std::vector<u8> data = Hex(hex);
    auto buf = Exact(data, data.size());
    const u8* pos = buf.get();
    // Two nibbles per byte, one fewer when reading starts at the low nibble; "1E7F" with oddStart
    // gives 3.
    const u64 start = data.size() * 2 - (c.oddStart ? 1 : 0);
    u64 left = start;
    std::string value;
    i32 r = ReadOne(rd, c.kind, c.capacity, pos, left, &value);
    EXPECT_EQ(r, c.result) << hex;
    if (r > 0) {
      EXPECT_EQ(value, c.value) << hex;
      // The left nibbles lie at the end of the buffer, so the next nibble is in byte size -
      // ceil(left/2); for "A123F0", left is 2 and pos is buf+2, the byte holding F.
      EXPECT_EQ(left, start - static_cast<u64>(r)) << hex;
      // The position follows the count: the byte of the next nibble.
      EXPECT_EQ(pos, buf.get() + (data.size() - (left + 1) / 2)) << hex;
    } else {
      // 0 and -1 alike leave pos and left as they were given.
      EXPECT_EQ(pos, buf.get()) << hex;
      EXPECT_EQ(left, start) << hex;
    }
  }
}

// A record parser's reader gives the same values from the same nibbles,
// moves as far, and on a failure moves nothing.
TEST(NibbleReader, RecordReaderReadsAlike) {
  JLZ77Parser parser;
  for (const Case& c : Cases()) {
    if (c.kind == kStringTag) continue;  // no record parser reads a bare tag
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const std::vector<u8> data = Hex(hex);
    auto buf = Exact(data, data.size());
    const u64 start = data.size() * 2 - (c.oddStart ? 1 : 0);
    // The record reader takes the whole buffer and keeps its own cursor; skipping one nibble
    // reproduces oddStart.
    JRecordReader rd(parser, "tessel_test_records", buf.get(), data.size());
    rd.cursor().Skip(c.oddStart ? 1 : 0);
    std::string value;
    i32 r = -99;
    switch (c.kind) {
      case kInt64: {
        i64 v = 0;
        r = rd.ReadInt64(v);
        value = std::to_string(v);
        break;
      }
      case kInt32: {
        i32 v = 0;
        r = rd.ReadInt32(v);
        value = std::to_string(v);
        break;
      }
      case kDouble: {
        double v = 0;
        r = rd.ReadDouble(v);
        value = DoubleText(v);
        break;
      }
      case kDate: {
        JDateTime v = 0;
        r = rd.ReadDateTime(v);
        char text[32];
        snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
        value = text;
        break;
      }
      case kSmall: {
        u32 v = 0;
        r = rd.ReadSmallValue(v);
        value = std::to_string(v);
        break;
      }
      case kString: {
        std::vector<char> text(c.capacity + 1, 'x');
        r = rd.ReadString(text.data(), c.capacity);
        EXPECT_EQ(text[c.capacity], 'x') << "wrote past the capacity";
        value = c.capacity ? std::string(text.data(), strnlen(text.data(), c.capacity)) : "";
        break;
      }
      case kEnd:
        r = rd.ReadEnd();
        break;
      case kSkip:
        r = rd.SkipRecord();
        break;
      case kStringTag:
        break;
    }
    // This reader reports success as 1 rather than a nibble count and passes 0 and -1 through; its
    // cursor must still move by the table's count, for example 4 nibbles for "A123F0".
    EXPECT_EQ(r, c.result > 0 ? 1 : c.result) << hex;
    const u64 taken = c.result > 0 ? static_cast<u64>(c.result) : 0;
    EXPECT_EQ(rd.cursor().Left(), start - taken) << hex;
    if (r > 0) {
      EXPECT_EQ(value, c.value) << hex;
    } else if (c.kind == kString) {
      EXPECT_EQ(value, "") << "a failed string read leaves the field empty";
    }
  }
}

// A value cut anywhere waits (0, nothing moves) and reads the same once the
// bytes it needs are there; a number also needs the nibble after it.
TEST(NibbleReader, EveryTruncationWaitsThenSucceeds) {
  Reader rd;
  for (const Case& c : Cases()) {
    if (c.result <= 0) continue;
    std::string hex = c.hex;
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    const std::vector<u8> data = Hex(hex);
    // For "A123F0" as Int64, needed is 5: cuts to 0, 1 or 2 bytes must give 0, because 4 nibbles
    // are not enough to see the F, and the full 3 bytes give 4.
    const u64 needed = static_cast<u64>(c.result) + (IsNumber(c.kind) ? 1 : 0);
    for (size_t bytes = 0; bytes <= data.size(); ++bytes) {
      auto buf = Exact(data, bytes);
      // A zero-byte cut gives 0 even with oddStart, since 0 * 2 - 1 would wrap the unsigned count.
      const u64 start = bytes == 0 ? 0 : bytes * 2 - (c.oddStart ? 1 : 0);
      const u8* pos = buf.get();
      u64 left = start;
      std::string value;
      i32 r = ReadOne(rd, c.kind, c.capacity, pos, left, &value);
      if (start < needed) {
        EXPECT_EQ(r, 0) << hex << " cut to " << bytes;
        EXPECT_EQ(pos, buf.get());
        EXPECT_EQ(left, start);
        if (c.kind == kString) {
          EXPECT_EQ(value, "") << "a failed string read leaves the field empty";
        }
      } else {
        EXPECT_EQ(r, c.result) << hex << " cut to " << bytes;
        EXPECT_EQ(value, c.value) << hex << " cut to " << bytes;
      }
    }
  }
}

TEST(NibbleReader, MixedRecordAndListEnd) {
  Reader rd;
  // Nibbles: A7 for id, C0 then "SBER" and its zero byte, A12D25 for price, E3, A and fourteen
  // date digits, B5 for change, a lone A read as novalue because F follows at once, then F0 twice.
  const std::vector<u8> data = Hex("A7C053424552" "00A12D25E3A2017051210300" "0B5AF0F0");
  const u8* pos = data.data();
  u64 left = data.size() * 2;
  i64 id = 0;
  char name[8];
  double price = 0, change = 0, none = 0;
  u32 small = 0;
  JDateTime when = 0;
  EXPECT_EQ(rd.ReadInt64(pos, left, id), 2);
  EXPECT_EQ(rd.ReadString(pos, left, name, sizeof name), 12);
  EXPECT_EQ(rd.ReadDouble(pos, left, price), 6);
  EXPECT_EQ(rd.ReadSmallValue(pos, left, small), 2);
  EXPECT_EQ(rd.ReadDateTime(pos, left, when), 15);
  EXPECT_EQ(rd.ReadDouble(pos, left, change), 2);
  EXPECT_EQ(rd.ReadDouble(pos, left, none), 1);
  EXPECT_EQ(rd.ReadEnd(pos, left), 2);
  EXPECT_EQ(data.size() * 2 - left, 42u);  // a record of 21 bytes
  EXPECT_EQ(id, 7);
  EXPECT_STREQ(name, "SBER");
  EXPECT_EQ(price, 12.25);
  EXPECT_EQ(small, 3u);
  EXPECT_EQ(when, 0x2017051210300000ull);
  EXPECT_EQ(change, -5.0);
  EXPECT_EQ(DoubleText(none), "novalue");
  // An F where the next record would start ends the list.
  EXPECT_EQ(rd.ReadEnd(pos, left), 2);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(pos, data.data() + data.size());
}

TEST(NibbleReader, FailedStringReadLeavesFieldEmpty) {
  Reader rd;
  // "ABCD" plus its zero byte needs 5 bytes but only 4 are given; "A1F0" has no string tag; both
  // must clear the first byte instead of leaving 'x'.
  const std::vector<u8> tooLong = Hex("C04142434400");
  const std::vector<u8> wrongTag = Hex("A1F0");
  for (const auto* data : {&tooLong, &wrongTag}) {
    char field[4] = {'x', 'y', 'z', 'w'};
    const u8* pos = data->data();
    u64 left = data->size() * 2;
    EXPECT_EQ(rd.ReadString(pos, left, field, sizeof field), -1);
    EXPECT_EQ(field[0], '\0');
  }
}

// What the writer of the test server produces reads back exactly; every
// double is written as its shortest decimal text, so reading it back equal
// to the bit requires a correctly rounded conversion.
TEST(NibbleReader, WriterRoundTrip) {
  // A fixed seed makes every run write the same 3000 rows.
  std::mt19937_64 rng(12345);
  testing_support::NibbleWriter w;
  struct Row {
    i64 a;
    double b;
    JDateTime c;
    u32 d;
    std::string e;
    i32 f;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    Row row;
    row.a = static_cast<i64>(rng());
    switch (i % 4) {
      case 0: row.b = static_cast<double>(rng() % 1000000) / 100.0; break;  // prices with two decimals
      // Mantissas of up to 53 bits, scaled by as little as 2^-79, give long exact binary fractions
      // whose shortest decimal text reads back equal only with correct rounding.
      case 1: row.b = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)); break;
      case 2: row.b = -static_cast<double>(rng() % 100000) / 1000.0; break;
      default: {
        u64 bits = rng();
        memcpy(&row.b, &bits, sizeof bits);
        // Random bit patterns can be infinite or NaN; those are replaced, so every b is finite.
        if (!std::isfinite(row.b)) row.b = 1e300;
      }
    }
    // Every date shares one prefix and varies only bits 8 to 15, taking the values 0 to 9.
    row.c = 0x2024030514070000ull | (static_cast<u64>(i % 10) << 8);
    row.d = static_cast<u32>(rng() % 16);
    // Lengths run from 0 to 39, so each string plus its zero byte fits the 48-byte buffer e.
    row.e = std::string(rng() % 40, static_cast<char>('a' + i % 26));
    row.f = static_cast<i32>(rng());
    w.Int(row.a);
    w.Double(row.b);
    w.Date(row.c);
    w.Small(row.d);
    w.String(row.e);
    w.Int(row.f);
    w.EndRecord();
    rows.push_back(row);
  }
  w.EndList();

  Reader rd;
  const std::vector<u8>& data = w.bytes();
  const u8* pos = data.data();
  u64 left = data.size() * 2;
  for (const Row& row : rows) {
    i64 a;
    double b;
    JDateTime c;
    u32 d;
    char e[48];
    i32 f;
    ASSERT_GT(rd.ReadInt64(pos, left, a), 0);
    ASSERT_GT(rd.ReadDouble(pos, left, b), 0);
    ASSERT_GT(rd.ReadDateTime(pos, left, c), 0);
    ASSERT_GT(rd.ReadSmallValue(pos, left, d), 0);
    ASSERT_GT(rd.ReadString(pos, left, e, sizeof e), 0);
    ASSERT_GT(rd.ReadInt32(pos, left, f), 0);
    ASSERT_GT(rd.ReadEnd(pos, left), 0);
    EXPECT_EQ(a, row.a);
    // Compared as text, so -0 and 0 count as different.
    EXPECT_EQ(DoubleText(b), DoubleText(row.b));
    EXPECT_EQ(c, row.c);
    EXPECT_EQ(d, row.d);
    EXPECT_EQ(e, row.e);
    EXPECT_EQ(f, row.f);
  }
  // After the last record's end, EndList's F0 is the final two nibbles.
  EXPECT_EQ(rd.ReadEnd(pos, left), 2);
  EXPECT_EQ(left, 0u);
}
