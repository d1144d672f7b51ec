// An encoder of the compressed answer format, for the tests and the loopback
// server.
//
// The stream is one bit string, least significant bit of each byte first;
// the decoded output is preceded by 32768 zero bytes that matches may copy
// from. Tokens:
//   literal      1 1, then the byte (8 bits)
//   short match  1 0, then a distance code; copies 2 bytes
//   long match   0, a length code (3-63), a distance code
//   end mark     0, the length code of 64; zero bits to the next byte
// A match copies byte by byte from distance + 1 bytes back, so a distance
// shorter than the length repeats a pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

class ZbinEncoder {
 public:
  ZbinEncoder();

  // Compresses the bytes into the current block: hash-chain search over the
  // last 32768 bytes of output (the zero history counts), longest match
  // first, 2-byte matches as short matches.
  void Write(const void* data, size_t size);
  void Write(const std::vector<uint8_t>& data) { Write(data.data(), data.size()); }
  // Ends the current block with the end mark and zero padding.
  void Flush();

  // Single tokens, for tests that choose them. A match needs length 2..63
  // and distance 0..32767.
  void Literal(uint8_t byte);
  void Match(uint32_t length, uint32_t distance);
  // The end mark alone, without padding: any bits written after it belong
  // to the same byte, which a decoder discards.
  void EndMarkOnly();

  // Compressed bytes completed so far (a block not flushed may still hold
  // a partial byte).
  const std::vector<uint8_t>& bytes() const { return out_; }
  // The output a decoder produces from bytes() plus the unflushed block.
  std::vector<uint8_t> plain() const;

  // The whole payload, in blocks of blockSize input bytes (0: one block).
  static std::vector<uint8_t> Compress(const void* data, size_t size, size_t blockSize = 0);
  static std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, size_t blockSize = 0) {
    return Compress(data.data(), data.size(), blockSize);
  }

  static constexpr uint32_t kHistory = 32768;
  static constexpr uint32_t kMaxMatch = 63;
  static constexpr uint32_t kMaxDistance = 32767;

 private:
  void PutBits(uint32_t value, uint32_t n);
  void PutLiteral(uint8_t byte);
  void PutMatch(uint32_t length, uint32_t distance);
  void PutLength(uint32_t length);
  void PutDistance(uint32_t distance);
  void Index(size_t upTo);
  uint32_t Hash3(size_t p) const;

  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  uint32_t accBits_ = 0;
  std::vector<uint8_t> hist_;     // the zero history, then every output byte
  std::vector<int32_t> head_;     // newest position of each 3-byte hash
  std::vector<int32_t> prev_;     // chain links, by position modulo the window
  std::vector<int32_t> head2_;    // newest position of each byte pair
  size_t indexed_ = 0;            // positions below this are in the chains
};

}  // namespace testing_support
