// What the fuzz targets share: the check that ends a run, a base for sinks
// that read every field they get, a record parser driven as the decoder
// drives it, an answer fed as a channel's receives feed it, and the
// split-invariance check: the same input whole and in pieces must give
// the same records and the same end, and nothing after a failure.
//
// Everything runs on the fuzzer's one thread. A failed check prints what
// failed and aborts, which libFuzzer reports with the input that did it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/socket.h"
#include "tessel/types.h"
#include "tessel_lz77_parser.h"
#include "testing/market/zbin_encoder.h"

namespace fuzz_support {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    abort();
  }
}

// A text field holds its terminating zero within the field.
template <size_t N>
void CheckTerminated(const char (&field)[N], const char* what = "text terminated") {
  Check(memchr(field, 0, N) != nullptr, what);
}

// Each of the text fields holds its terminating zero, checked in order.
template <typename... Fields>
void CheckTexts(const Fields&... fields) {
  (CheckTerminated(fields), ...);
}

// A base for sinks: Touch reads every byte of what it is given into sum, so
// that anything uninitialised or out of bounds shows.
struct FieldReader {
  tessel::u64 sum = 0;
  template <typename T>
  void Touch(const T& value) {
    unsigned char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) sum += b;
  }
};

// An address no stream connects to: the streams under test never open a
// socket.
inline sockaddr_in Nowhere() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  return a;
}

// How data arrives: all at once, in pieces of one size, or in pieces whose
// sizes follow from the data itself (mostly 1 to 64 bytes, now and then up
// to 4 KB), so that a failing input replays the same cuts.
class Pieces {
 public:
  static Pieces Whole() { return Pieces(0, 0); }
  // step 0: all at once.
  static Pieces Fixed(size_t step) { return Pieces(step, 0); }
  static Pieces FromData(const uint8_t* data, size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return Pieces(0, h | 1);
  }
  // A fixed step when given, else cuts from the data.
  static Pieces StepOrData(size_t step, const uint8_t* data, size_t size) {
    return step ? Fixed(step) : FromData(data, size);
  }

  // The size of the next piece, `left` bytes being still to come.
  size_t Next(size_t left) {
    if (state_ == 0) return step_ ? std::min(step_, left) : left;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const size_t n = (state_ & 7) == 0 ? 1 + (state_ >> 3) % 4096 : 1 + (state_ >> 3) % 64;
    return std::min(n, left);
  }

 private:
  Pieces(size_t step, uint64_t state) : step_(step), state_(state) {}
  size_t step_;
  uint64_t state_;
};

// What a listener heard, in order, as bytes to compare between runs. Every
// delivery goes through Deliver, which fails once the exchange has failed:
// nothing may reach a listener after its failure.
class Trace : public FieldReader {
 public:
  void Deliver(char what) {
    Check(!failed_, "nothing delivered after the failure");
    log_ += what;
  }
  template <typename T>
  void Add(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    Touch(value);
    log_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void AddText(std::string_view text) {
    Add(text.size());
    log_.append(text);
    for (char c : text) sum += static_cast<uint8_t>(c);
  }
  template <size_t N>
  void AddText(const char (&field)[N]) {
    CheckTerminated(field);
    AddText(std::string_view(field));
  }
  // A record's bytes, each of the named text fields checked terminated and
  // compared only up to its zero.
  template <typename T, size_t... N>
  void AddRecord(const T& record, char (T::*... texts)[N]) {
    static_assert(std::is_trivially_copyable_v<T>);
    Touch(record);
    char bytes[sizeof(T)];
    memcpy(bytes, &record, sizeof(T));
    auto clearTail = [&](const char* field, size_t size) {
      Check(memchr(field, 0, size) != nullptr, "text terminated");
      const size_t at = static_cast<size_t>(field - reinterpret_cast<const char*>(&record));
      const size_t used = strlen(field) + 1;
      memset(bytes + at + used, 0, size - used);
    };
    (clearTail(record.*texts, N), ...);
    log_.append(bytes, sizeof bytes);
  }
  // The exchange's one failure report, with a text unless the parser may
  // pass on an empty one from the server.
  void Fail(tessel::i32 code, std::string_view text, bool textRequired = true) {
    Check(!textRequired || !text.empty(), "error text");
    Deliver('!');
    Add(code);
    AddText(text);
    failed_ = true;
    ++failures_;
  }

  const std::string& log() const { return log_; }
  bool failed() const { return failed_; }
  int failures() const { return failures_; }

 private:
  std::string log_;
  bool failed_ = false;
  int failures_ = 0;
};

// Runs the exchange twice, each time from scratch with its own trace: the
// data whole, then in the given pieces. `run(trace, pieces)` builds the
// parser, feeds it and returns how it ended (what it adds to the trace
// itself counts too). Both runs must end alike and hear the same.
template <typename Run>
void CheckSplitInvariance(Run run, Pieces pieces) {
  Trace whole, split;
  const tessel::i32 a = run(whole, Pieces::Whole());
  const tessel::i32 b = run(split, pieces);
  if (a != b || whole.log() != split.log()) {
    const std::string& x = whole.log();
    const std::string& y = split.log();
    const size_t at = static_cast<size_t>(
        std::mismatch(x.begin(), x.begin() + std::min(x.size(), y.size()), y.begin()).first - x.begin());
    fprintf(stderr, "whole: end %d, %zu bytes heard; in pieces: end %d, %zu bytes heard; they part at byte %zu\n", a,
            x.size(), b, y.size(), at);
  }
  Check(a == b, "the same end whole and in pieces");
  Check(whole.log() == split.log(), "the same records whole and in pieces");
  Check(whole.failures() <= 1, "at most one failure report");
}

// Feeds the data to the parser as the decoder does: each ParseBlock call
// sees exactly the bytes pending, in a buffer of that size (so any read
// past them is caught), and more arrive, in the given pieces, only when the
// parser waits. Checked on every call: it consumes no more than it was
// given, and it waits only below its largest legal record.
// `afterEachCall`, where given, runs after every ParseBlock call.
//
// Returns the failing call's (negative) result, which the caller reports
// through the parser's OnError as the channel does, or 0 once all the data
// was given and the parser waits for more.
template <typename AfterEachCall>
tessel::i32 DriveAsDecoder(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, Pieces pieces,
                           AfterEachCall afterEachCall) {
  std::vector<uint8_t> pending;
  size_t fed = 0;
  size_t consumed = 0;
  for (;;) {
    const size_t available = pending.size() - consumed;
    tessel::i32 r = 0;
    if (available > 0) {
      std::vector<uint8_t> exact(pending.begin() + static_cast<std::ptrdiff_t>(consumed), pending.end());
      r = parser.ParseBlock(exact.data(), exact.size());
      Check(r <= static_cast<tessel::i32>(exact.size()), "consumed more than given");
      Check(r != 0 || exact.size() < parser.recordWaitLimit(), "waits at its largest legal record or more");
      afterEachCall();
    }
    if (r < 0) return r;
    if (r > 0) {
      consumed += static_cast<size_t>(r);
      continue;
    }
    if (fed == size) return 0;
    const size_t n = pieces.Next(size - fed);
    pending.insert(pending.end(), data + fed, data + fed + n);
    fed += n;
  }
}

template <typename AfterEachCall>
tessel::i32 DriveAsDecoder(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, size_t step,
                           AfterEachCall afterEachCall) {
  return DriveAsDecoder(parser, data, size, Pieces::Fixed(step), afterEachCall);
}

inline tessel::i32 DriveAsDecoder(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, size_t step) {
  return DriveAsDecoder(parser, data, size, step, [] {});
}

// DriveAsDecoder, and a failure reported through the parser's OnError as
// the channel reports it. Returns how it ended.
inline tessel::i32 DecodeAndReport(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, Pieces pieces) {
  const tessel::i32 r = DriveAsDecoder(parser, data, size, pieces, [] {});
  if (r < 0) parser.OnError(r, "Parse error");
  return r;
}

// Feeds the bytes through Feed as a channel's receives would, each receive
// at most the next piece and what the buffer has room for; stops at the
// first failure, as the channel does. Checked: Feed never consumes more
// than the buffer holds. Returns the failing result, or 0 once everything
// was given.
inline tessel::i32 FeedAnswer(tessel::TesselParser& parser, const uint8_t* data, size_t size, Pieces pieces) {
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min(pieces.Next(size - at), static_cast<size_t>(parser.GetFreeSpace()));
    const tessel::u64 held = parser.fill() + n;
    memcpy(parser.GetWritePointer(), data + at, n);
    const tessel::i32 r = parser.Feed(static_cast<tessel::i64>(n));
    if (r < 0) return r;
    Check(static_cast<tessel::u64>(r) <= held, "consumed more than held");
    at += n;
  }
  return 0;
}

// The decoded bytes as a compressed answer: a 200 header and the body,
// ended by the end mark. The body is cheap to make for every input: runs of
// a repeated byte as matches of the byte before, the rest as literals (the
// encoder's search over its history, and matches in general, are the lz77
// target's).
inline std::vector<uint8_t> CompressedAnswer(const uint8_t* decoded, size_t size) {
  static const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  // A copy of a fresh encoder: filling its tables anew costs more than the
  // parsers under test.
  static const testing_support::ZbinEncoder fresh;
  testing_support::ZbinEncoder encoder = fresh;
  for (size_t at = 0; at < size;) {
    size_t run = 1;
    while (at > 0 && at + run <= size && run < 63 && decoded[at + run - 1] == decoded[at - 1]) ++run;
    if (--run >= 3) {
      encoder.Match(static_cast<uint32_t>(run), 0);
      at += run;
    } else {
      encoder.Literal(decoded[at++]);
    }
  }
  encoder.Flush();
  std::vector<uint8_t> answer(kHeader, kHeader + sizeof kHeader - 1);
  answer.insert(answer.end(), encoder.bytes().begin(), encoder.bytes().end());
  return answer;
}

// A record parser on the decoded bytes: either driven as the decoder does
// (DecodeAndReport), or, with `compressed`, the bytes compressed behind a
// 200 header and fed through Feed, so that the decoder runs under it.
inline tessel::i32 RunRecords(tessel::JLZ77Parser& parser, const uint8_t* data, size_t size, Pieces pieces,
                              bool compressed) {
  if (!compressed) return DecodeAndReport(parser, data, size, pieces);
  const std::vector<uint8_t> answer = CompressedAnswer(data, size);
  return FeedAnswer(parser, answer.data(), answer.size(), pieces);
}

// The input of a target with one record parser: a first byte telling how
// the data arrives (low bit: compressed, as RunRecords takes it; the rest:
// pieces of 1 to 127 bytes, or 0: cuts derived from the data), then the
// data. Runs `run(trace, data, size, pieces, compressed)`, which builds the
// parser and returns how it ended, whole and in those pieces.
template <typename Run>
int CheckRecordInput(const uint8_t* data, size_t size, Run run) {
  if (size < 1) return 0;
  const bool compressed = data[0] & 1;
  const size_t step = data[0] >> 1;
  ++data;
  --size;
  CheckSplitInvariance([&](Trace& trace, Pieces pieces) { return run(trace, data, size, pieces, compressed); },
                       Pieces::StepOrData(step, data, size));
  return 0;
}

}  // namespace fuzz_support
