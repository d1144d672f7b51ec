// A writer of nibble-coded records, the content of the compressed answers.
//
// Nibbles fill each byte high nibble first. Values:
//   number  A (>= 0) or B (< 0), decimal digits, optionally D and more digits
//   date    A and the 14 digits YYYYMMDDhhmmss
//   small   E and one nibble
//   string  C, a zero padding nibble when C fell in a high nibble, then the
//           bytes and a zero byte
// A record ends with F and, when F fell in a high nibble, a zero padding
// nibble; an F where a record would start ends a list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace testing_support {

class NibbleWriter {
 public:
  void Int(int64_t value);
  // The shortest decimal text that reads back as the value; a NaN is
  // written as the no-value form (the tag alone).
  void Double(double value);
  // A decimal text as given: optional '-', digits, optional '.' and digits.
  void Decimal(std::string_view text);
  // Tag A alone: a double without a value.
  void NoValue();
  // A packed date-time (digits as hex nibbles in bits 63-8).
  void Date(uint64_t packed);
  void Date(int year, int month, int day, int hour, int minute, int second);
  void Small(uint32_t value);
  // The bytes must not hold a zero byte.
  void String(std::string_view text);
  void EndRecord();
  void EndList() { EndRecord(); }
  void Nibble(uint8_t nibble);

  // Complete bytes; a record or list end leaves none pending.
  const std::vector<uint8_t>& bytes() const { return out_; }
  bool aligned() const { return !half_; }
  void Clear() {
    out_.clear();
    half_ = false;
  }

 private:
  void Digits(uint64_t value);
  void Align();

  std::vector<uint8_t> out_;
  bool half_ = false;  // the last byte holds only its high nibble
};

}  // namespace testing_support
