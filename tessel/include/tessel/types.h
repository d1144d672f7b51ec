// Fixed-width names used throughout the library's interfaces.
#pragma once

#include <cstdint>

namespace tessel {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f64 = double;

// Packed date-time: decimal digits held as hexadecimal nibbles. Year in
// bits 63-48, month 47-40, day 39-32, hour 31-24, minute 23-16, second
// 15-8, low byte 0. 2024-03-05 14:07:09 is 0x2024030514070900.
using JDateTime = u64;

}  // namespace tessel
