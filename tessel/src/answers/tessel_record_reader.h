// Reading the records of a compressed answer: the one idiom of every
// record parser (a JLZ77Parser's ParseBlock).
//
// JRecordReader reads the values of one record from the decoded bytes
// ParseBlock was given (one record per reader: it sees no further than the
// parser's largest legal record), with a cursor it keeps for the whole
// record, and knows the two things a failure needs: the parser's largest
// legal record (recordWaitLimit) and the source name that parse errors
// carry.
// TESSEL_READ reads a mandatory value and leaves ParseBlock with the
// reader's verdict when it is not there:
//
//   JRecordReader rd(*this, "tessel_feed_parser", data, size);
//   TESSEL_READ(rd, rd.ReadInt32(id));   // 0: wait; else -1001 and
//   TESSEL_READ(rd, rd.ReadEnd());       // "Parse error: <source>, line <n>"
//   rd.ReadDouble(optional);             // optional values: no TESSEL_READ
//   TESSEL_READ(rd, rd.SkipRecord());
//   return rd.Consumed();
//
// The readers are those of tessel_nibble_reader.h at the reader's cursor:
// 1 when the value was read, 0 when the data ends before it does, -1 when
// another tag is there; on 0 or -1 nothing moves, numbers keep their value
// and a string is left empty. All of them are inline: a reader is a local
// of ParseBlock, and its cursor stays in registers.
//
// JListPacket<Row> is the state machine of a list sent one packet per
// ParseBlock call (order books, trade lists): a header (I32 id, END) opens
// the list, each packet after it is one row, a lone END closes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessel/errors.h"
#include "tessel/types.h"
#include "tessel_lz77_parser.h"
#include "tessel_nibble_reader.h"

namespace tessel {

// The decoder hands over at most its window, so a reader's cursor, made on
// all of it, is within what the cursor readers take.
static_assert(JLZ77Parser::kWindowSize * 2 <= nibble::kMaxNibbles);

class JRecordReader {
 public:
  // On the `size` decoded bytes at `data` given to the parser's ParseBlock;
  // parse errors name `source` (a file name without its folder, kept by
  // the caller: a string literal). A record is read within the parser's
  // largest legal one however many bytes are pending, so that a longer
  // record fails alike whether it arrived whole or in pieces.
  JRecordReader(JLZ77Parser& parser, const char* source, const u8* data, u64 size)
      : parser_(parser),
        source_(source),
        data_(data),
        noValue_(parser.noValueDefault()),
        at_(data, (size < parser.recordWaitLimit() ? size : parser.recordWaitLimit()) * 2) {}

  TESSEL_NIBBLE_INLINE i32 ReadDouble(f64& out) { return nibble::ReadDouble(at_, out, noValue_); }
  // Integers wrap modulo 2^64 (2^32).
  TESSEL_NIBBLE_INLINE i32 ReadInt64(i64& out) {
    u64 v = 0;
    const i32 r = nibble::ReadInteger(at_, v);
    if (r > 0) out = static_cast<i64>(v);
    return r;
  }
  TESSEL_NIBBLE_INLINE i32 ReadInt32(i32& out) {
    u64 v = 0;
    const i32 r = nibble::ReadInteger(at_, v);
    if (r > 0) out = static_cast<i32>(static_cast<u32>(v));  // the same digits modulo 2^32
    return r;
  }
  TESSEL_NIBBLE_INLINE i32 ReadDateTime(JDateTime& out) { return nibble::ReadDateTime(at_, out); }
  TESSEL_NIBBLE_INLINE i32 ReadSmallValue(u32& out) { return nibble::ReadSmallValue(at_, out); }
  TESSEL_NIBBLE_INLINE i32 ReadEnd() { return nibble::ReadEnd(at_); }
  // A string of up to capacity - 1 characters; a longer one is -1.
  i32 ReadString(char* buffer, u64 capacity) { return nibble::ReadString(at_, buffer, capacity); }
  TESSEL_NIBBLE_INLINE i32 SkipRecord() { return nibble::SkipRecord(at_); }

  // What ParseBlock returns when a mandatory read gave `result` (0 or -1)
  // on `line`: for a shortage, Shortage(); for a wrong value -1001, with
  // the parse error "Parse error: <source>, line <line>".
  i32 Fail(i32 result, u32 line) const {
    if (result == 0) return Shortage();
    parser_.CheckParseResult(result, source_, line);
    return TesselError_BadResponse;
  }
  // 0 to wait while fewer bytes were given than the parser's largest legal
  // record, -1001 once that one would have fitted.
  i32 Shortage() const {
    return static_cast<u64>(at_.end - data_) < parser_.recordWaitLimit() ? 0 : TesselError_BadResponse;
  }
  // Fails the record with an error text of the parser's own: -1001.
  i32 Refuse(std::string text) const {
    parser_.SetErrorText(std::move(text));
    return TesselError_BadResponse;
  }
  // The bytes read so far: after a record's end, what ParseBlock returns.
  i32 Consumed() const { return static_cast<i32>(at_.p - data_); }

  // The position, for parsers that remember one and come back to it.
  JNibbleCursor& cursor() { return at_; }
  f64 noValue() const { return noValue_; }

 private:
  JLZ77Parser& parser_;
  const char* const source_;
  const u8* const data_;
  const f64 noValue_;
  JNibbleCursor at_;
};

// A mandatory value: unless `expr` (a read at `reader`) gives 1, return
// from the enclosing function with reader.Fail: 0 to wait, or -1001 with
// the parse error naming this line. (The result is checked only on a
// failure.)
#define TESSEL_READ(reader, expr)                                                \
  do {                                                                           \
    const i32 tesselRead_ = (expr);                                              \
    if (tesselRead_ <= 0) return (reader).Fail(tesselRead_, __LINE__);           \
  } while (0)

// A list sent as a header packet, one packet per row and a closing END,
// one packet per ParseBlock call. The rows are kept between calls; at the
// closing END the list goes to the caller, and the row storage is reused
// for the next list.
template <typename Row>
class JListPacket {
 public:
  // `reserve` rows are reserved at once. A list of more than `maxRows` rows
  // fails with `tooLong` as the error text.
  JListPacket(size_t reserve, size_t maxRows, const char* tooLong) : maxRows_(maxRows), tooLong_(tooLong) {
    rows_.reserve(reserve);
  }

  // One packet: returns the bytes consumed, 0 to wait, negative to fail.
  // - No list open: the header, I32 id and END, opens the list.
  // - A lone END (looked for first, so a row cut short by an END is a bad
  //   row, not the list's end) calls close(id, rows, scratch) with the rows
  //   in wire order, then empties the rows and closes the list.
  // - Anything else is a row: readRow(reader, row) gives 1 when it read a
  //   whole row into the zeroed `row`, else what the packet returns (as
  //   TESSEL_READ returns it).
  // A failure in the header names the line here, with the reader's source.
  template <typename ReadRow, typename Close>
  i32 Parse(JRecordReader& rd, ReadRow&& readRow, Close&& close) {
    if (id_ < 0) {
      i32 id = 0;
      TESSEL_READ(rd, rd.ReadInt32(id));
      TESSEL_READ(rd, rd.ReadEnd());
      id_ = id;
      return rd.Consumed();
    }
    const i32 end = rd.ReadEnd();
    if (end == 0) return rd.Shortage();
    if (end > 0) {
      close(id_, rows_, scratch_);
      rows_.clear();
      id_ = -1;
      return rd.Consumed();
    }
    Row row{};
    const i32 r = readRow(rd, row);
    if (r <= 0) return r;
    if (rows_.size() >= maxRows_) return rd.Refuse(tooLong_);
    rows_.push_back(row);
    return rd.Consumed();
  }

  // The open list's identifier, -1 when none is open.
  i32 id() const { return id_; }

 private:
  std::vector<Row> rows_;
  std::vector<Row> scratch_;  // the listeners' copy, reused
  size_t maxRows_;
  const char* tooLong_;
  i32 id_ = -1;
};

}  // namespace tessel
