// The LZ77 decoder against a plain model of the format, on arbitrary bytes
// cut at arbitrary points.
//
// Input: 4 bytes of parameters (how the body is cut, how the record side
// consumes), then the body. The model decodes bit by bit, taking an input
// byte only when a field needs more bits, with the same window, room check
// and slides; the decoder under test must agree on every call's consumed
// count and on every byte handed to the record side.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tessel_lz77_parser.h"

using namespace tessel;

namespace {

// How the record side takes data: at most `chunk` bytes per call, nothing
// while fewer than `wait` bytes are pending.
struct Consumer {
  u32 chunk;
  u32 wait;
  std::vector<u8>* out;
  i32 Take(const u8* data, u64 size) {
    if (size < wait) return 0;
    u64 n = std::min<u64>(size, chunk);
    out->insert(out->end(), data, data + n);
    return static_cast<i32>(n);
  }
};

class Decoder : public JLZ77Parser {
 public:
  explicit Decoder(Consumer c) : c_(c) {}
  i32 ParseBlock(const u8* data, u64 size) override { return c_.Take(data, size); }

 private:
  Consumer c_;
};

// The format as written: one field at a time, bytes taken only when needed.
class Model {
 public:
  explicit Model(Consumer c) : c_(c), win_(65536, 0) {}

  u32 Decompress(const u8* data, u32 size) {
    in_ = data;
    end_ = data + size;
    for (;;) {
      if (state_ >= 12) {
        if (65536 - w_ < 64) {
          state_ = 12;
          break;
        }
        state_ = 11;
      }
      if (state_ == 11) {
        if (!Need(1)) break;
        if ((acc_ & 1) == 0) {
          Take(1);
          value_ = 0;
          weight_ = 1;
          state_ = 9;
        } else {
          if (!Need(2)) break;
          u32 second = (acc_ >> 1) & 1;
          Take(2);
          if (second) {
            state_ = 10;
          } else {
            len_ = 2;
            state_ = 8;
          }
        }
      }
      if (state_ == 10) {
        if (!Need(8)) break;
        win_[w_++] = static_cast<u8>(Take(8));
        state_ = 12;
        continue;
      }
      if (state_ == 9) {
        bool done = false, starved = false;
        while (!done) {
          // A data bit and, unless it is the fifth, its continuation bit.
          const u32 pair = weight_ == 16 ? 1 : 2;
          if (!Need(pair)) {
            starved = true;
            break;
          }
          u32 bits = Take(pair);
          if (bits & 1) value_ += weight_;
          weight_ *= 2;
          done = weight_ == 32 || (bits >> 1) != 0;
        }
        if (starved) break;
        len_ = weight_ + value_ + 1;
        if (len_ == 64) {
          acc_ = 0;
          nbits_ = 0;
          state_ = 14;
          break;
        }
        state_ = 8;
      }
      if (state_ == 8) {
        if (!Need(8)) break;
        dist_ = Take(8);
        state_ = 7;
      }
      if (state_ == 7) {
        if (!Need(3)) break;
        u32 cls = Take(3);
        if (cls == 0) {
          Copy();
          continue;
        }
        state_ = cls - 1;  // the extra bits still to read
      }
      if (state_ <= 6) {
        const u32 k = state_;
        if (!Need(k)) break;
        dist_ = (1u << (8 + k)) + (Take(k) << 8) + dist_;
        Copy();
        continue;
      }
    }
    return static_cast<u32>(in_ - data);
  }

  i32 DecodeBlock(const u8* data, u32 size) {
    i32 consumed = static_cast<i32>(Decompress(data, size));
    while (read_ != w_) {
      i32 r = c_.Take(win_.data() + read_, w_ - read_);
      if (r <= 0) break;
      read_ += std::min<u32>(static_cast<u32>(r), w_ - read_);
      Slide();
    }
    Slide();
    return consumed;
  }

  i32 ParseBody(const u8* data, u64 size) {
    if (size == 0) return 0;
    u64 total = 0;
    while (total < size) {
      u32 w = w_, r = read_;
      i32 c = DecodeBlock(data + total, static_cast<u32>(size - total));
      total += static_cast<u64>(c);
      if (c == 0 && w == w_ && r == read_) break;
    }
    return static_cast<i32>(total);
  }

 private:
  bool Need(u32 n) {
    while (nbits_ < n) {
      if (in_ == end_) return false;
      acc_ |= static_cast<u32>(*in_++) << nbits_;
      nbits_ += 8;
    }
    return true;
  }
  u32 Take(u32 n) {
    u32 v = acc_ & ((1u << n) - 1);
    acc_ >>= n;
    nbits_ -= n;
    return v;
  }
  void Copy() {
    for (u32 i = 0; i < len_; ++i, ++w_) win_[w_] = win_[w_ - dist_ - 1];
    state_ = 12;
  }
  void Slide() {
    if (w_ > 49152 && read_ > 16384) {
      std::memmove(win_.data(), win_.data() + 16384, w_ - 16384);
      w_ -= 16384;
      read_ -= 16384;
    }
  }

  Consumer c_;
  std::vector<u8> win_;
  u32 state_ = 15, acc_ = 0, nbits_ = 0, dist_ = 0, len_ = 0, value_ = 0, weight_ = 1;
  u32 w_ = 32768, read_ = 32768;
  const u8* in_ = nullptr;
  const u8* end_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const u32 pieceMax = 1 + data[0] % 64 * (data[0] & 0x80 ? 128 : 1);
  const u32 chunk = 1 + static_cast<u32>(data[1]) * 97;
  const u32 wait = data[2] & 1 ? static_cast<u32>(data[2]) * 64 : 0;
  u32 cut = data[3];
  data += 4;
  size -= 4;

  std::vector<u8> got, want;
  auto decoder = std::make_unique<Decoder>(Consumer{chunk, wait, &got});
  auto model = std::make_unique<Model>(Consumer{chunk, wait, &want});

  // The body arrives in pieces; what a call leaves comes again in front of
  // the next piece, as in the receive buffer.
  std::vector<u8> pending;
  size_t at = 0;
  int idle = 0;
  while (at < size || !pending.empty()) {
    cut = cut * 1103515245u + 12345u;
    size_t n = std::min<size_t>(1 + (cut >> 16) % pieceMax, size - at);
    pending.insert(pending.end(), data + at, data + at + n);
    at += n;
    const i32 a = decoder->ParseBody(reinterpret_cast<const char*>(pending.data()), pending.size());
    const i32 b = model->ParseBody(pending.data(), pending.size());
    if (a != b) {
      fprintf(stderr, "consumed %d, the model %d\n", a, b);
      abort();
    }
    if (a < 0 || static_cast<size_t>(a) > pending.size()) abort();
    pending.erase(pending.begin(), pending.begin() + a);
    // A record side that holds back can leave input for ever.
    if (n == 0 && a == 0 && ++idle > 2) break;
  }
  if (got != want) {
    fprintf(stderr, "delivered %zu bytes, the model %zu\n", got.size(), want.size());
    abort();
  }
  return 0;
}
