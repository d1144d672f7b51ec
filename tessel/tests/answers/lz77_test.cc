#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel_lz77_parser.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/zbin_encoder.h"
#include "testing/support/recording_logger.h"

using namespace tessel;
using testing_support::NibbleWriter;
using testing_support::ZbinEncoder;
using Bytes = std::vector<u8>;

namespace {

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Keeps every decoded byte it is offered. Consumes all of it, or at most
// `chunk` bytes per call when set.
class Collector : public JLZ77Parser {
 public:
  i32 ParseBlock(const u8* data, u64 size) override {
    u64 take = chunk ? std::min<u64>(size, chunk) : size;
    out.insert(out.end(), data, data + take);
    consumedSum += take;
    return static_cast<i32>(take);
  }
  Bytes out;
  u64 chunk = 0;
  u64 consumedSum = 0;
};

// Hands the body to ParseBody in pieces the way the receive buffer does:
// what a call leaves unconsumed comes again, in front of the next piece.
// Returns the total consumed, or the first negative result.
i64 FeedBody(JLZ77Parser& p, const Bytes& body, const std::function<size_t()>& nextPiece) {
  Bytes pending;
  i64 total = 0;
  for (size_t at = 0; at < body.size();) {
    size_t n = std::min(nextPiece(), body.size() - at);
    pending.insert(pending.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                   body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    i32 r = p.ParseBody(reinterpret_cast<const char*>(pending.data()), pending.size());
    if (r < 0) return r;
    pending.erase(pending.begin(), pending.begin() + r);
    total += r;
  }
  return total;
}

i64 FeedBody(JLZ77Parser& p, const Bytes& body, size_t piece) {
  return FeedBody(p, body, [piece] { return piece; });
}

// Worked examples of the format, each with the tokens that produce it.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Vector {
  const char* compressed;
  std::string plain;
  std::function<void(ZbinEncoder&)> tokens;
};

const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> v = {
      {"872DE600B4125501", "6162616261620000",
       [](ZbinEncoder& e) {
         e.Literal(0x61);
         e.Literal(0x62);
         e.Match(4, 1);
         e.Match(2, 299);  // two bytes of the zero history
         e.Flush();
       }},
      {"AA02", "", [](ZbinEncoder& e) { e.Flush(); }},
      {"07A90A", "41",
       [](ZbinEncoder& e) {
         e.Literal(0x41);
         e.Flush();
       }},
      {"873E32BCAA", "A123F0",
       [](ZbinEncoder& e) {
         for (u8 b : {0xA1, 0x23, 0xF0}) e.Literal(b);
         e.Flush();
       }},
      {"01E0205501", "000041",
       [](ZbinEncoder& e) {
         e.Match(2, 0);
         e.Literal(0x41);
         e.Flush();
       }},
      {"E3A10A005501", Repeat("78", 64),
       [](ZbinEncoder& e) {
         e.Literal(0x78);
         e.Match(63, 0);  // d = 0 repeats the last byte
         e.Flush();
       }},
      {"4232A80A", "00000000000000000000",
       [](ZbinEncoder& e) {
         e.Match(10, 100);
         e.Flush();
       }},
      {"04B9A32A", "000000",
       [](ZbinEncoder& e) {
         e.Match(3, 20000);
         e.Flush();
       }},
      {"F0FFBFAA", "0000000000",
       [](ZbinEncoder& e) {
         e.Match(5, 32767);
         e.Flush();
       }},
      {"07A90A0B15005501", "41424142",
       [](ZbinEncoder& e) {
         e.Literal(0x41);
         e.Flush();
         e.Literal(0x42);
         e.Match(2, 1);  // the history runs on across the block boundary
         e.Flush();
       }},
      {"9F0EFCD442172D35C0A1B75CF2F8A2070C77D4210F0CF0C25AC30FAF2A",
       "A7C05342455200A12D25E3A20170512103000B5AF0F0",
       [](ZbinEncoder& e) {
         for (u8 b : Hex("A7C05342455200A12D25E3A20170512103000B5AF0F0")) e.Literal(b);
         e.Flush();
       }},
  };
  return v;
}

Bytes RandomBytes(std::mt19937& rng, size_t n, int alphabet) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<u8>(rng() % static_cast<unsigned>(alphabet));
  return b;
}

// Quote-like records, as the servers send them.
Bytes Records(size_t count, u32 seed) {
  std::mt19937 rng(seed);
  NibbleWriter w;
  const char* names[] = {"SBER", "GAZP", "LKOH", "VTBR", "ROSN"};
  for (size_t i = 0; i < count; ++i) {
    w.Int(static_cast<i64>(i));
    w.String(names[rng() % 5]);
    w.Decimal(std::to_string(100 + rng() % 900) + "." + std::to_string(rng() % 100));
    w.Int(static_cast<i64>(rng() % 100000));
    w.Date(2024, 3, 5, 10 + static_cast<int>(i % 8), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
    w.Small(rng() % 16);
    w.EndRecord();
  }
  return w.bytes();
}

}  // namespace

TEST(Lz77, WorkedVectorsDecodeWholeAndBytewise) {
  for (size_t i = 0; i < Vectors().size(); ++i) {
    const Vector& v = Vectors()[i];
    const Bytes in = Hex(v.compressed);
    const Bytes want = Hex(v.plain);
    for (size_t piece : {in.size(), size_t{1}}) {
      auto p = std::make_unique<Collector>();
      EXPECT_EQ(FeedBody(*p, in, piece), static_cast<i64>(in.size())) << v.compressed;
      EXPECT_EQ(p->out, want) << v.compressed << " in pieces of " << piece;
    }
  }
}

TEST(ZbinEncoder, TokensGiveWorkedVectors) {
  for (size_t i = 0; i < Vectors().size(); ++i) {
    const Vector& v = Vectors()[i];
    ZbinEncoder e;
    v.tokens(e);
    EXPECT_EQ(e.bytes(), Hex(v.compressed)) << v.compressed;
    EXPECT_EQ(e.plain(), Hex(v.plain)) << v.compressed;
  }
}

TEST(ZbinEncoder, MatcherFindsRepeats) {
  const Bytes zeros(100000, 0);
  EXPECT_LT(ZbinEncoder::Compress(zeros).size(), 5000u);  // runs of the zero history
  const Bytes records = Records(2000, 7);
  const Bytes packed = ZbinEncoder::Compress(records);
  EXPECT_LT(packed.size(), records.size() * 3 / 4);
  // Literal-only costs 10 bits a byte: the matcher must do better.
  EXPECT_LT(packed.size(), (records.size() * 10 + 10) / 8 * 3 / 4);
}

// The encoder's output decodes to its input whatever the payload, the
// block size and the pieces the body arrives in.
TEST(Lz77, RoundTripEveryBlockSizeAndSplit) {
  std::mt19937 rng(99);
  std::vector<Bytes> payloads = {
      RandomBytes(rng, 70000, 256),          // incompressible
      RandomBytes(rng, 90000, 3),            // short and long matches everywhere
      Bytes(150000, 0),                      // the zero history, long runs
      Records(3000, 1),                      // the real thing
  };
  for (const Bytes& plain : payloads) {
    for (size_t block : {size_t{0}, size_t{1}, size_t{777}, size_t{20000}}) {
      if (block == 1 && plain.size() > 20000) continue;  // one-byte blocks: a smaller payload below
      const Bytes body = ZbinEncoder::Compress(plain, block);
      for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{8191}}) {
        auto p = std::make_unique<Collector>();
        ASSERT_EQ(FeedBody(*p, body, piece), static_cast<i64>(body.size())) << block << "/" << piece;
        ASSERT_EQ(p->out, plain) << "block " << block << " piece " << piece;
      }
      auto p = std::make_unique<Collector>();
      std::mt19937 split(static_cast<u32>(block));
      ASSERT_EQ(FeedBody(*p, body, [&] { return 1 + split() % 300; }), static_cast<i64>(body.size()));
      ASSERT_EQ(p->out, plain);
    }
  }
  const Bytes small = RandomBytes(rng, 5000, 4);
  const Bytes body = ZbinEncoder::Compress(small, 1);
  auto p = std::make_unique<Collector>();
  ASSERT_EQ(FeedBody(*p, body, 1), static_cast<i64>(body.size()));
  EXPECT_EQ(p->out, small);
}

// Tokens chosen at random (any distance is legal, overlaps repeat patterns),
// blocks ended at random, more than 200 KB of output so the window slides
// many times, and the farthest distance used after the slides. The record
// side takes the data in small bites so that pending bytes move with the
// window.
TEST(Lz77, RandomTokensAcrossManySlides) {
  std::mt19937 rng(2024);
  ZbinEncoder e;
  size_t farthest = 0;
  while (e.plain().size() < 260000) {
    switch (rng() % 6) {
      case 0:
      case 1:
        e.Literal(static_cast<u8>(rng()));
        break;
      case 2:
        e.Match(2, rng() % 300);
        break;
      case 3:
        e.Match(3 + rng() % 61, rng() % 8);  // mostly overlapping
        break;
      case 4:
        e.Match(2 + rng() % 62, rng() % 32768);
        break;
      default:
        e.Match(3 + rng() % 61, ZbinEncoder::kMaxDistance);
        ++farthest;
    }
    if (rng() % 500 == 0) e.Flush();
  }
  e.Flush();
  ASSERT_GT(farthest, 1000u);
  const Bytes body = e.bytes();
  const Bytes plain = e.plain();
  const std::vector<std::function<size_t()>> splits = {
      [&] { return body.size(); }, [] { return size_t{1}; }, [&] { return 1 + rng() % 5000; }};
  for (const auto& split : splits) {
    for (u64 chunk : {u64{0}, u64{1}, u64{97}, u64{5000}}) {
      auto p = std::make_unique<Collector>();
      p->chunk = chunk;
      ASSERT_EQ(FeedBody(*p, body, split), static_cast<i64>(body.size()));
      ASSERT_EQ(p->out, plain) << "chunk " << chunk;
    }
  }
}

namespace {

// Takes records of a fixed size only when a whole one is pending.
class FixedRecords : public JLZ77Parser {
 public:
  explicit FixedRecords(u64 size) : size_(size) {}
  i32 ParseBlock(const u8* data, u64 size) override {
    if (hold || size < size_) return 0;
    out.insert(out.end(), data, data + size_);
    return static_cast<i32>(size_);
  }
  Bytes out;
  bool hold = false;

 private:
  u64 size_;
};

}  // namespace

// A record parser waiting for the rest of a long record must not keep the
// decoder from sliding the window: a record that ends exactly where the
// window is about to slide is consumed without sliding, and the next one
// must still get the room to arrive.
TEST(Lz77, WaitingRecordNeverStallsTheDecoder) {
  std::mt19937 rng(5);
  const Bytes first = RandomBytes(rng, 16384, 256);
  const Bytes rest = RandomBytes(rng, 40000, 256);
  ZbinEncoder e;
  e.Write(first);
  e.Flush();
  const size_t firstBlock = e.bytes().size();
  e.Write(rest);
  e.Flush();
  const Bytes body = e.bytes();
  auto p = std::make_unique<FixedRecords>(16384);
  const Bytes head(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(firstBlock));
  const Bytes tail(body.begin() + static_cast<std::ptrdiff_t>(firstBlock), body.end());
  ASSERT_EQ(FeedBody(*p, head, head.size()), static_cast<i64>(head.size()));
  ASSERT_EQ(p->out.size(), 16384u);
  // The whole tail in one call, as with a final receive before the close.
  ASSERT_EQ(p->ParseBody(reinterpret_cast<const char*>(tail.data()), tail.size()), static_cast<i32>(tail.size()));
  Bytes plain = first;
  plain.insert(plain.end(), rest.begin(), rest.end());
  ASSERT_EQ(p->out.size(), 3u * 16384);
  EXPECT_TRUE(std::equal(p->out.begin(), p->out.end(), plain.begin()));
  EXPECT_EQ(p->pendingBytes(), plain.size() - 3 * 16384);
}

// A record parser that takes nothing: decoding stops before the window
// overflows, the rest of the input stays unconsumed, and it all comes out
// once the parser takes data again.
TEST(Lz77, DecoderStopsForRoomAndResumes) {
  std::mt19937 rng(6);
  const Bytes plain = RandomBytes(rng, 120000, 2);  // compresses well: the window fills from little input
  const Bytes body = ZbinEncoder::Compress(plain);
  auto p = std::make_unique<FixedRecords>(1000);
  p->hold = true;
  i32 r = p->ParseBody(reinterpret_cast<const char*>(body.data()), body.size());
  ASSERT_GT(r, 0);
  ASSERT_LT(static_cast<size_t>(r), body.size());
  EXPECT_LE(p->pendingBytes(), JLZ77Parser::kWindowSize - JLZ77Parser::kHistory / 2);
  // Nothing moves while the parser still holds back.
  EXPECT_EQ(p->ParseBody(reinterpret_cast<const char*>(body.data()) + r, body.size() - r), 0);
  p->hold = false;
  // The rest in one call, as in a last receive before the server closes:
  // the window is full when it starts, and all of it must still be taken.
  ASSERT_EQ(p->ParseBody(reinterpret_cast<const char*>(body.data()) + r, body.size() - r), static_cast<i32>(body.size() - r));
  ASSERT_EQ(p->out.size(), plain.size() / 1000 * 1000);
  EXPECT_TRUE(std::equal(p->out.begin(), p->out.end(), plain.begin()));
}

namespace {

class Failing : public JLZ77Parser {
 public:
  i32 ParseBlock(const u8* data, u64 size) override {
    if (size >= 3) return TesselError_BadResponse;
    return 0;
  }
};

}  // namespace

TEST(Lz77, FailingRecordParserDumpsThePendingBytes) {
  testing_support::RecordingLogger sink;
  ASSERT_TRUE(LogInit(&sink, LogLevel_Error));
  auto p = std::make_unique<Failing>();
  const Bytes body = ZbinEncoder::Compress(Bytes{'b', 'a', 'd', '!'});
  EXPECT_EQ(p->ParseBody(reinterpret_cast<const char*>(body.data()), body.size()), TesselError_BadResponse);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("=============== Dumping bad block ================="), std::string::npos);
  EXPECT_NE(lines[1].find("Begin dump of 4 bytes"), std::string::npos);
  EXPECT_NE(lines[1].find("bad!"), std::string::npos);
  EXPECT_NE(lines[2].find("==================================================="), std::string::npos);
  LogShutdown();
}

TEST(Lz77, DecompressedCounterIsWhatRecordParsersTook) {
  const Bytes plain = Records(500, 3);
  const Bytes body = ZbinEncoder::Compress(plain);
  const u64 before = NetStatistics::Snapshot().decompressedBytes;
  auto p = std::make_unique<Collector>();
  p->chunk = 333;
  ASSERT_EQ(FeedBody(*p, body, 100), static_cast<i64>(body.size()));
  EXPECT_EQ(p->consumedSum, plain.size());
  EXPECT_EQ(NetStatistics::Snapshot().decompressedBytes - before, plain.size());
}

namespace {

// A record parser of the kind later answers use: a number, a text of up to
// 2047 characters and the end mark, one record per call.
class TextRecords : public JLZ77Parser {
 public:
  explicit TextRecords(bool stateMaximum) {
    if (stateMaximum)
      SetMaxRecordSize(JRecordSize::Bytes(JRecordSize::kNumber + JRecordSize::String(sizeof(Text::text)) + JRecordSize::kEnd));
  }
  struct Text {
    i64 id;
    char text[2048];
  };
  i32 ParseBlock(const u8* data, u64 size) override {
    const u8* pos = data;
    u64 left = size * 2;
    Text t{};
    i32 r = CheckParseResult(ReadInt64(pos, left, t.id), "src\\test_records", 10);
    if (r <= 0) return r == 0 ? Shortage(size) : TesselError_BadResponse;
    r = CheckParseResult(ReadString(pos, left, t.text, sizeof t.text), "src\\test_records", 11);
    if (r <= 0) return r == 0 ? Shortage(size) : TesselError_BadResponse;
    r = CheckParseResult(ReadEnd(pos, left), "src\\test_records", 12);
    if (r <= 0) return r == 0 ? Shortage(size) : TesselError_BadResponse;
    texts.push_back(t.text);
    ids.push_back(t.id);
    return ConsumedBytes(size, left);
  }
  i32 OnError(i32 code, const char* text) override {
    errors.push_back(std::to_string(code) + " " + text);
    return code;
  }

  // A whole answer through the receive buffer, in receives of `step` bytes.
  i32 FeedAnswer(const Bytes& body, size_t step) {
    std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    answer.append(body.begin(), body.end());
    i32 r = 0;
    for (size_t at = 0; at < answer.size();) {
      size_t n = std::min({step, answer.size() - at, static_cast<size_t>(GetFreeSpace())});
      memcpy(GetWritePointer(), answer.data() + at, n);
      r = Feed(static_cast<i64>(n));
      if (r < 0) return r;
      at += n;
    }
    return r;
  }

  std::vector<std::string> texts, errors;
  std::vector<i64> ids;
};

}  // namespace

// Legal records longer than 1024 bytes parse however the answer is cut.
TEST(Lz77, LongRecordsParseAtEverySplit) {
  std::mt19937 rng(8);
  NibbleWriter w;
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i) {
    std::string t(i % 2 ? 2047 : 1500 + i, 'a');
    for (auto& c : t) c = static_cast<char>('a' + rng() % 26);
    w.Int(i);
    w.String(t);
    w.EndRecord();
    texts.push_back(t);
  }
  // Literal-only blocks: the record bytes arrive at the pace of the input.
  ZbinEncoder e;
  for (u8 b : w.bytes()) e.Literal(b);
  e.Flush();
  const Bytes body = e.bytes();
  for (size_t step = 1; step <= 64; ++step) {
    auto p = std::make_unique<TextRecords>(true);
    ASSERT_GE(p->FeedAnswer(body, step), 0) << step;
    ASSERT_EQ(p->texts, texts) << step;
    EXPECT_TRUE(p->errors.empty());
  }
  for (size_t step : {size_t{1000}, size_t{1024}, size_t{4096}, size_t{8191}}) {
    auto p = std::make_unique<TextRecords>(true);
    ASSERT_GE(p->FeedAnswer(body, step), 0) << step;
    ASSERT_EQ(p->texts, texts) << step;
  }
  // Without the stated maximum, the 1024-byte rule refuses them when cut.
  auto p = std::make_unique<TextRecords>(false);
  EXPECT_EQ(p->FeedAnswer(body, 100), TesselError_BadResponse);
}

// A record still incomplete when more than the largest legal one is
// pending cannot be legal: the answer fails instead of filling the window.
TEST(Lz77, IncompleteRecordBeyondItsMaximumFails) {
  NibbleWriter w;
  w.Nibble(0xA);
  for (int i = 0; i < 6000; ++i) w.Nibble(7);  // a number that never ends in time
  w.EndRecord();
  for (bool stated : {false, true}) {
    auto p = std::make_unique<TextRecords>(stated);
    EXPECT_EQ(p->FeedAnswer(ZbinEncoder::Compress(w.bytes()), 50), TesselError_BadResponse);
    ASSERT_EQ(p->errors.size(), 1u);
    EXPECT_EQ(p->errors[0], "-1001 Some parse error, closing channel force!");
  }
}

// Garbage from a server fails the answer with -1001 and the reader's
// parse-error text; it never crashes, overruns or hangs.
TEST(Lz77, GarbageFailsWithParseError) {
  std::mt19937 rng(77);
  for (int seed = 0; seed < 30; ++seed) {
    const Bytes garbage = RandomBytes(rng, 6000, 256);
    auto p = std::make_unique<TextRecords>(seed % 2 == 0);
    EXPECT_EQ(p->FeedAnswer(garbage, 1 + rng() % 3000), TesselError_BadResponse) << seed;
    ASSERT_EQ(p->errors.size(), 1u);
    EXPECT_EQ(p->errors[0].rfind("-1001 Parse error: src\\test_records, line 1", 0), 0u) << p->errors[0];
  }
  // A valid stream of records of another kind: the first wrong tag fails.
  NibbleWriter w;
  w.Small(3);
  w.EndRecord();
  auto p = std::make_unique<TextRecords>(true);
  EXPECT_EQ(p->FeedAnswer(ZbinEncoder::Compress(w.bytes()), 8191), TesselError_BadResponse);
  ASSERT_EQ(p->errors.size(), 1u);
  EXPECT_EQ(p->errors[0], "-1001 Parse error: src\\test_records, line 10");
}

// An exception out of a record parser (memory running out, a listener that
// throws) fails the answer like a bad record; it never leaves Feed.
TEST(Lz77, ExceptionFromTheRecordParserFailsTheAnswer) {
  class Throwing : public JLZ77Parser {
   public:
    explicit Throwing(std::function<void()> fail) : fail_(std::move(fail)) {}
    i32 ParseBlock(const u8*, u64 size) override {
      if (++calls_ == 3) fail_();
      return size > 10 ? 10 : static_cast<i32>(size);
    }
    i32 OnError(i32 code, const char* text) override {
      errors.push_back(std::to_string(code) + " " + text);
      return code;
    }
    std::vector<std::string> errors;

   private:
    std::function<void()> fail_;
    int calls_ = 0;
  };
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "-1001 Not enough memory for the answer"},
      {"a standard exception", [] { throw std::runtime_error("listener gave up"); },
       "-1001 Answer parsing failed: listener gave up"},
      {"anything else", [] { throw 42; }, "-1001 Answer parsing failed"},
  };
  const Bytes body = ZbinEncoder::Compress(Bytes(100, 'x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_unique<Throwing>(c.fail);
    std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    answer.append(body.begin(), body.end());
    memcpy(p->GetWritePointer(), answer.data(), answer.size());
    EXPECT_EQ(p->Feed(static_cast<i64>(answer.size())), TesselError_BadResponse);
    EXPECT_EQ(p->errors, std::vector<std::string>{c.text});
  }
}
