#include "testing/market/zbin_encoder.h"

#include <algorithm>
#include <cassert>

namespace testing_support {
namespace {

constexpr uint32_t kHashBits = 15;
constexpr uint32_t kMaxChain = 48;
constexpr uint32_t kEndMark = 64;

uint32_t FloorLog2(uint32_t v) { return 31 - static_cast<uint32_t>(__builtin_clz(v)); }

}  // namespace

ZbinEncoder::ZbinEncoder()
    : hist_(kHistory, 0), head_(size_t{1} << kHashBits, -1), prev_(kHistory, -1), head2_(65536, -1) {}

void ZbinEncoder::PutBits(uint32_t value, uint32_t n) {
  acc_ |= static_cast<uint64_t>(value & ((1u << n) - 1)) << accBits_;
  accBits_ += n;
  while (accBits_ >= 8) {
    out_.push_back(static_cast<uint8_t>(acc_));
    acc_ >>= 8;
    accBits_ -= 8;
  }
}

// n = floor(log2(L - 1)) data bits of v = L - 1 - 2^n, low bit first; each
// but a fifth is followed by a continuation bit, 1 after the last.
void ZbinEncoder::PutLength(uint32_t length) {
  assert(length >= 3 && length <= kEndMark);
  const uint32_t n = FloorLog2(length - 1);
  const uint32_t v = length - 1 - (1u << n);
  for (uint32_t i = 0; i < n; ++i) {
    PutBits((v >> i) & 1, 1);
    if (i != 4) PutBits(i == n - 1 ? 1 : 0, 1);
  }
}

// low (8 bits), class (3 bits), then class - 1 extra bits when class >= 2.
void ZbinEncoder::PutDistance(uint32_t d) {
  assert(d <= kMaxDistance);
  if (d < 256) {
    PutBits(d, 8);
    PutBits(0, 3);
    return;
  }
  const uint32_t k = FloorLog2(d) - 8;
  PutBits(d & 0xFF, 8);
  PutBits(k + 1, 3);
  if (k) PutBits((d >> 8) - (1u << k), k);
}

void ZbinEncoder::PutLiteral(uint8_t byte) {
  PutBits(1, 1);
  PutBits(1, 1);
  PutBits(byte, 8);
}

void ZbinEncoder::PutMatch(uint32_t length, uint32_t distance) {
  assert(length >= 2 && length <= kMaxMatch && distance <= kMaxDistance);
  if (length == 2) {
    PutBits(1, 1);
    PutBits(0, 1);
  } else {
    PutBits(0, 1);
    PutLength(length);
  }
  PutDistance(distance);
}

void ZbinEncoder::Literal(uint8_t byte) {
  PutLiteral(byte);
  hist_.push_back(byte);
}

void ZbinEncoder::Match(uint32_t length, uint32_t distance) {
  PutMatch(length, distance);
  // Byte by byte: an overlapping copy repeats the pattern.
  for (uint32_t i = 0; i < length; ++i) hist_.push_back(hist_[hist_.size() - distance - 1]);
}

void ZbinEncoder::EndMarkOnly() {
  PutBits(0, 1);
  PutLength(kEndMark);
}

void ZbinEncoder::Flush() {
  EndMarkOnly();
  if (accBits_) PutBits(0, 8 - accBits_);
}

std::vector<uint8_t> ZbinEncoder::plain() const { return {hist_.begin() + kHistory, hist_.end()}; }

uint32_t ZbinEncoder::Hash3(size_t p) const {
  uint32_t v = hist_[p] | (hist_[p + 1] << 8) | (hist_[p + 2] << 16);
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Adds the positions below upTo that have three bytes after them.
void ZbinEncoder::Index(size_t upTo) {
  for (; indexed_ < upTo && indexed_ + 3 <= hist_.size(); ++indexed_) {
    const size_t p = indexed_;
    const uint32_t h = Hash3(p);
    prev_[p % kHistory] = head_[h];
    head_[h] = static_cast<int32_t>(p);
    head2_[hist_[p] | (hist_[p + 1] << 8)] = static_cast<int32_t>(p);
  }
}

void ZbinEncoder::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t p = hist_.size();
  // The input joins the history at once: a match is found by comparing the
  // bytes ahead of p with earlier ones, overlapping ones included, exactly
  // as the decoder's byte-by-byte copy will reproduce them.
  hist_.insert(hist_.end(), bytes, bytes + size);
  const size_t end = hist_.size();
  while (p < end) {
    Index(p);
    const size_t limit = std::min<size_t>(kMaxMatch, end - p);
    const size_t lowest = p > kMaxDistance + 1 ? p - kMaxDistance - 1 : 0;
    uint32_t bestLen = 1, bestDist = 0;
    if (limit >= 3) {
      int32_t c = head_[Hash3(p)];
      for (uint32_t chain = 0; c >= 0 && static_cast<size_t>(c) >= lowest && chain < kMaxChain; ++chain) {
        uint32_t len = 0;
        while (len < limit && hist_[static_cast<size_t>(c) + len] == hist_[p + len]) ++len;
        if (len > bestLen) {
          bestLen = len;
          bestDist = static_cast<uint32_t>(p - static_cast<size_t>(c) - 1);
          if (len == limit) break;
        }
        const int32_t next = prev_[static_cast<size_t>(c) % kHistory];
        if (next >= c) break;  // the slot was reused by a newer position
        c = next;
      }
    }
    if (bestLen < 2 && limit >= 2) {
      const int32_t c = head2_[hist_[p] | (hist_[p + 1] << 8)];
      if (c >= 0 && static_cast<size_t>(c) >= lowest) {
        bestLen = 2;
        bestDist = static_cast<uint32_t>(p - static_cast<size_t>(c) - 1);
      }
    }
    if (bestLen == 1)
      PutLiteral(hist_[p]);
    else
      PutMatch(bestLen, bestDist);
    p += bestLen;
  }
}

std::vector<uint8_t> ZbinEncoder::Compress(const void* data, size_t size, size_t blockSize) {
  ZbinEncoder enc;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (blockSize == 0) blockSize = size ? size : 1;
  for (size_t at = 0; at < size; at += blockSize) {
    enc.Write(bytes + at, std::min(blockSize, size - at));
    enc.Flush();
  }
  if (size == 0) enc.Flush();
  return enc.out_;
}

}  // namespace testing_support
