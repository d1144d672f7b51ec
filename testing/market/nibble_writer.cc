/*
 * Packs values into bytes four bits at a time, high nibble first, and tracks whether the last byte
 * still has a free low nibble. Each value is a tag nibble followed by digit nibbles or raw bytes.
 * String and EndRecord realign to a whole byte, so no nibble is left pending after either.
 */
#include "testing/market/nibble_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace testing_support {

void NibbleWriter::Nibble(uint8_t nibble) {
  nibble &= 0x0F;
  // Int(42) then EndRecord gives A4 2F. Int(7) then EndRecord gives A7 F0: the F starts a new
  // byte, and Align pads it with zero.
  if (half_) {
    out_.back() |= nibble;
  } else {
    out_.push_back(static_cast<uint8_t>(nibble << 4));
  }
  half_ = !half_;
}

void NibbleWriter::Align() {
  if (half_) Nibble(0);
}

void NibbleWriter::Digits(uint64_t value) {
  char text[24];
  auto res = std::to_chars(text, text + sizeof text, value);
  for (char* c = text; c < res.ptr; ++c) Nibble(static_cast<uint8_t>(*c - '0'));
}

void NibbleWriter::Int(int64_t value) {
  const bool negative = value < 0;
  Nibble(negative ? 0xB : 0xA);
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing. For example, -5 goes out as
  // B then 5.
  Digits(negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

void NibbleWriter::Decimal(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  Nibble(negative ? 0xB : 0xA);
  // "-12.50" becomes B 1 2 D 5 0. An empty text leaves the A tag alone, the same as NoValue.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      Nibble(0xD);
    } else {
      assert(c >= '0' && c <= '9');
      Nibble(static_cast<uint8_t>(c - '0'));
    }
  }
}

void NibbleWriter::Double(double value) {
  if (std::isnan(value)) {
    NoValue();
    return;
  }
  assert(std::isfinite(value));
  char text[400];
  // Fixed format with no precision gives the shortest text that reads back as the value, so 10.5
  // becomes "10.5". The buffer holds the 309 integer digits of the largest doubles.
  auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  assert(res.ec == std::errc());
  Decimal(std::string_view(text, static_cast<size_t>(res.ptr - text)));
}

void NibbleWriter::NoValue() { Nibble(0xA); }

void NibbleWriter::Date(uint64_t packed) {
  Nibble(0xA);
  for (int shift = 60; shift >= 8; shift -= 4) Nibble(static_cast<uint8_t>((packed >> shift) & 0x0F));
}

void NibbleWriter::Date(int year, int month, int day, int hour, int minute, int second) {
  auto bcd = [](int v, int digits) {
    uint64_t out = 0;
    for (int i = 0, scale = 0; i < digits; ++i, scale += 4, v /= 10) out |= static_cast<uint64_t>(v % 10) << scale;
    return out;
  };
  uint64_t packed = bcd(year, 4) << 48 | bcd(month, 2) << 40 | bcd(day, 2) << 32 | bcd(hour, 2) << 24 |
                    bcd(minute, 2) << 16 | bcd(second, 2) << 8;
  Date(packed);
}

void NibbleWriter::Small(uint32_t value) {
  assert(value < 16);
  Nibble(0xE);
  Nibble(static_cast<uint8_t>(value));
}

void NibbleWriter::String(std::string_view text) {
  Nibble(0xC);
  Align();
  for (char c : text) {
    assert(c != '\0');
    out_.push_back(static_cast<uint8_t>(c));
  }
  out_.push_back(0);
}

void NibbleWriter::EndRecord() {
  Nibble(0xF);
  Align();
}

}  // namespace testing_support
