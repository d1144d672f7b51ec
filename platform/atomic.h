// Sequentially consistent operations on plain 32-bit cells, for code that
// keeps its flags and counters in ordinary fields. Each is a full barrier.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Stores desired when *p equals expected; returns the previous value.
inline uint32_t AtomicCompareExchange(uint32_t* p, uint32_t desired, uint32_t expected) {
  std::atomic_ref<uint32_t> a(*p);
  a.compare_exchange_strong(expected, desired);
  return expected;  // on failure it holds the value found
}

// Stores value; returns the previous value.
inline uint32_t AtomicExchange(uint32_t* p, uint32_t value) {
  return std::atomic_ref<uint32_t>(*p).exchange(value);
}

// Return the new value.
inline uint32_t AtomicIncrement(uint32_t* p) { return std::atomic_ref<uint32_t>(*p).fetch_add(1) + 1; }
inline uint32_t AtomicDecrement(uint32_t* p) { return std::atomic_ref<uint32_t>(*p).fetch_sub(1) - 1; }

}  // namespace platform
