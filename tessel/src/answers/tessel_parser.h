// The base of every response parser.
//
// A request receives bytes straight into the parser's buffer
// (GetWritePointer / GetFreeSpace) and calls Feed. The parser reads the
// HTTP/1.0 status line and header once, then hands the body, as it arrives,
// to ParseBody; unconsumed bytes move to the front of the buffer for the
// next Feed. Derived parsers choose the statuses they accept (OnStatus),
// look at header fields (OnHeader), parse the body (ParseBody) and turn
// errors into listener calls (OnError).
//
// Parse results: bytes consumed (> 0), 0 to wait for more data, negative
// for an error.
#pragma once

#include <atomic>
#include <string>

#include "tessel/types.h"
#include "tessel_nibble_reader.h"

namespace tessel {

// Progress observer: the numbers are the parser's counters, the number of
// the step just completed or the number the next step will have.
class JParserTracking {
 public:
  virtual void OnPacketParsed(u64 packetNo, i32 bytes) = 0;
  virtual void OnPacketPending(u64 packetNo) = 0;
  virtual void OnPacketFailed(u64 packetNo) = 0;
  virtual void OnChunkParsed(u64 chunkNo, i32 bytes) = 0;
  virtual void OnChunkPending(u64 chunkNo) = 0;
  virtual void OnChunkFailed(u64 chunkNo) = 0;

 protected:
  ~JParserTracking() = default;
};

class TesselParser {
 public:
  static constexpr u64 kBufferSize = 8192;
  static constexpr u64 kBufferFill = kBufferSize - 1;  // at most this many bytes are filled
  static constexpr i32 kNoKeepAliveMax = 0x7FFFFFFF;

  TesselParser();
  virtual ~TesselParser();
  TesselParser(const TesselParser&) = delete;
  TesselParser& operator=(const TesselParser&) = delete;

  // Status line and header fields; bytes of the header (through the empty
  // line), 0 while it is incomplete, -1 on a bad or refused answer.
  virtual i32 ParseHeader(const char* data, u64 size);
  // Every header field, in order. The base returns 0.
  virtual i32 OnHeader(const char* name, const char* value);
  // The body as it arrives. The base consumes everything.
  virtual i32 ParseBody(const char* data, u64 size);
  // Logs "ERROR: %s, code: %d" at level 2 and returns code.
  virtual i32 OnError(i32 code, const char* text);
  // A status other than "200" (always three digits). The reason is the
  // phrase as sent, trailing blanks removed, or "" when there is none or it
  // is not readable text. The base refuses the answer: logs, reports -1001
  // with the reason (or, without one, StatusText) and returns -1.
  virtual i32 OnStatus(const char* data, u64 size, const char* status, const char* reason);
  // The fixed text for a refused status without a reason: "Http status 503".
  static std::string StatusText(const char* status);

  char* GetWritePointer() { return buffer_ + fill_; }
  u64 GetFreeSpace() const { return kBufferFill - fill_; }
  u64 fill() const { return fill_; }

  // Parses what is in the buffer after `received` new bytes landed at the
  // write pointer. A full buffer that the parser cannot consume is an error.
  i32 Feed(i64 received);

  // Counters and keep-alive state back to their start; buffer and the
  // header-parsed flag stay. For a new request on the same connection.
  void Reset();
  // The next bytes start a new answer.
  void ClearHeaderParsed() { headerParsed_.store(0); }
  bool headerParsed() const { return headerParsed_.load() != 0; }

  // A negative result sets the error text "Parse error: <file>, line <n>".
  i32 CheckParseResult(i32 result, const char* sourceFile, u32 line);

  // Converts text between charsets. Characters the target lacks become '?';
  // when no converter exists for the pair the text is copied unchanged.
  static void ConvertCharset(std::string& out, const std::string& in, const std::string& fromCharset,
                             const std::string& toCharset);

  void SetTracking(JParserTracking* tracking) { tracking_ = tracking; }

  // Asked before every parsing step: once it answers true (the owning
  // request was closed, or its session is going away), Feed parses no
  // further and keeps the rest of the bytes unparsed.
  using StopCheck = bool (*)(const void* context);
  void SetStopCheck(StopCheck check, const void* context) {
    stopCheck_ = check;
    stopContext_ = context;
  }
  bool stopRequested() const { return stopCheck_ && stopCheck_(stopContext_); }

  i32 keepAliveMax() const { return keepAliveMax_; }
  bool connectionClose() const { return connectionClose_ != 0; }
  u32 headerCount() const { return headerCount_; }
  u64 chunkCount() const { return chunkCount_; }
  u64 bodyPacketCount() const { return bodyPacketCount_; }
  const std::string& errorText() const { return errorText_; }
  // The double that a number field without digits yields (a NaN).
  double noValueDefault() const { return noValueDefault_; }

 protected:
  void SetErrorText(std::string text) { errorText_ = std::move(text); }

  // Readers of nibble-coded records (tessel_nibble_reader.h, inline for
  // the common cases, and tessel_nibble_reader.cc).
  //
  // The position is a byte pointer and a count of nibbles left: the next
  // nibble is the high nibble of *pos when the count is even, the low one
  // when it is odd. A record parser starts at pos = data with the count at
  // twice the bytes available. Every reader returns the nibbles it consumed
  // (> 0) and moves pos and the count past them; 0 when the data ends before
  // the value does, -1 when the tag is not the expected one. On 0 or -1
  // nothing moves and numeric outputs keep their value. Pass the result
  // through CheckParseResult so that a failure names the record parser's
  // file and line.
  //
  // Numbers: tag A (>= 0) or B (< 0), decimal digits, for doubles optionally
  // D and fraction digits. The nibble that ends a number is not consumed but
  // must be present (0 until it arrives). A double with neither digits nor
  // point is the no-value default; integers without digits are 0 and wrap
  // modulo 2^64 (2^32).
  i32 ReadDouble(const u8*& pos, u64& nibblesLeft, double& out) const;
  static i32 ReadInt64(const u8*& pos, u64& nibblesLeft, i64& out);
  static i32 ReadInt32(const u8*& pos, u64& nibblesLeft, i32& out);
  // Tag A and the digits YYYYMMDDhhmmss, packed as hex nibbles above a zero
  // low byte.
  static i32 ReadDateTime(const u8*& pos, u64& nibblesLeft, JDateTime& out);
  // Tag E and one nibble (0-15).
  static i32 ReadSmallValue(const u8*& pos, u64& nibblesLeft, u32& out);
  // Tag F; an F in a high nibble takes the padding low nibble with it, so
  // the position is back on a byte boundary.
  static i32 ReadEnd(const u8*& pos, u64& nibblesLeft);
  // Tag C, padding when the tag was a high nibble, then bytes through the
  // zero byte, copied with the zero into buffer. A capacity of k holds k-1
  // characters: a longer string is -1. Unless it succeeds, buffer is left
  // as an empty string (when capacity > 0).
  static i32 ReadString(const u8*& pos, u64& nibblesLeft, char* buffer, u64 capacity);
  // Tag C and its padding only; the position is then on the string's first
  // byte.
  static i32 ReadStringTag(const u8*& pos, u64& nibblesLeft);
  // Everything through the next F (and its padding), taking E and its
  // nibble and C and its string as units.
  static i32 SkipRecord(const u8*& pos, u64& nibblesLeft);
  // Received bytes not consumed yet (an answer's unterminated tail).
  const char* pendingData() const { return buffer_; }

 private:
  i32 ParseBuffer(u64 total);
  void HandleHeader(const char* name, const char* value);

  double noValueDefault_;
  u32 headerCount_ = 0;
  i32 keepAliveMax_ = kNoKeepAliveMax;
  u64 chunkCount_ = 0;
  u64 bodyPacketCount_ = 0;
  u8 connectionClose_ = 0;
  JParserTracking* tracking_ = nullptr;
  char buffer_[kBufferSize];
  u64 fill_ = 0;
  std::atomic<u32> headerParsed_{0};
  std::string errorText_;
  StopCheck stopCheck_ = nullptr;
  const void* stopContext_ = nullptr;
};

inline i32 TesselParser::ReadDouble(const u8*& pos, u64& nibblesLeft, double& out) const {
  const double noValue = noValueDefault_;
  return nibble::OnPosition(
      pos, nibblesLeft, [&out, noValue](JNibbleCursor& at) { return nibble::ReadDouble(at, out, noValue); },
      [&out, noValue](const u8*& p, u64& left) { return nibble::ReadDoubleFull(p, left, out, noValue); });
}

inline i32 TesselParser::ReadInt64(const u8*& pos, u64& nibblesLeft, i64& out) {
  u64 v = 0;
  const i32 r = nibble::OnPosition(
      pos, nibblesLeft, [&v](JNibbleCursor& at) { return nibble::ReadInteger(at, v); },
      [&v](const u8*& p, u64& left) { return nibble::ReadIntegerFull(p, left, v); });
  if (r > 0) out = static_cast<i64>(v);
  return r;
}

inline i32 TesselParser::ReadInt32(const u8*& pos, u64& nibblesLeft, i32& out) {
  u64 v = 0;
  const i32 r = nibble::OnPosition(
      pos, nibblesLeft, [&v](JNibbleCursor& at) { return nibble::ReadInteger(at, v); },
      [&v](const u8*& p, u64& left) { return nibble::ReadIntegerFull(p, left, v); });
  if (r > 0) out = static_cast<i32>(static_cast<u32>(v));  // the same digits modulo 2^32
  return r;
}

inline i32 TesselParser::ReadDateTime(const u8*& pos, u64& nibblesLeft, JDateTime& out) {
  return nibble::OnPosition(
      pos, nibblesLeft, [&out](JNibbleCursor& at) { return nibble::ReadDateTime(at, out); },
      [&out](const u8*& p, u64& left) { return nibble::ReadDateTimeFull(p, left, out); });
}

inline i32 TesselParser::ReadSmallValue(const u8*& pos, u64& nibblesLeft, u32& out) {
  return nibble::OnPosition(pos, nibblesLeft, [&out](JNibbleCursor& at) { return nibble::ReadSmallValue(at, out); });
}

inline i32 TesselParser::ReadEnd(const u8*& pos, u64& nibblesLeft) {
  return nibble::OnPosition(pos, nibblesLeft, [](JNibbleCursor& at) { return nibble::ReadEnd(at); });
}

inline i32 TesselParser::SkipRecord(const u8*& pos, u64& nibblesLeft) {
  return nibble::OnPosition(pos, nibblesLeft, [](JNibbleCursor& at) { return nibble::SkipRecord(at); });
}

}  // namespace tessel
