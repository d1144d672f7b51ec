// The decoder of the compressed ("zbin") answers.
//
// The body of such an answer is an LZ77 bit stream; JLZ77Parser unpacks it
// as it arrives, in pieces of any size, into a 64 KB sliding window and
// hands the decoded bytes not yet consumed to ParseBlock, which the record
// and feed parsers replace. The decoder resumes at any input byte: a token
// may be split across any number of receives.
//
// Writing a record parser (the reader and TESSEL_READ are in
// tessel_record_reader.h):
//
//   class JQuoteParser : public JLZ77Parser {
//    public:
//     JQuoteParser() { SetMaxRecordSize(JRecordSize::Bytes(JRecordSize::kDate + 5 * JRecordSize::kNumber + JRecordSize::kEnd)); }
//     i32 ParseBlock(const u8* data, u64 size) override {
//       JRecordReader rd(*this, "tessel_quote_parser", data, size);  // the file, no folder
//       JDateTime when;
//       TESSEL_READ(rd, rd.ReadDateTime(when));    // 0: wait, or -1001 with
//       ...                                        // "Parse error: tessel_quote_parser, line <n>"
//       rd.ReadDouble(value);                      // an optional value: its absence is no error
//       TESSEL_READ(rd, rd.SkipRecord());          // anything appended, and the end
//       Deliver(...);
//       return rd.Consumed();                      // whole records only
//     }
//   };
//
// A reader that runs out of data (0) makes the record wait for more while
// it may still be arriving: Shortage gives 0 while fewer bytes are pending
// than the parser's largest legal record, and -1001 beyond that. Records
// always wait below 1024 bytes; a parser whose records may be longer states
// its largest with SetMaxRecordSize.
#pragma once

#include "tessel/errors.h"
#include "tessel/types.h"
#include "tessel_parser.h"

namespace tessel {

// Largest legal encodings of the values in a record, in nibbles, for a
// record parser to add up into its largest record.
struct JRecordSize {
  // Tag, digits, point, digits: generous for any 64-bit integer or decimal
  // price.
  static constexpr u64 kNumber = 48;
  static constexpr u64 kDate = 15;   // tag and 14 digits
  static constexpr u64 kSmall = 2;   // tag and value
  static constexpr u64 kEnd = 2;     // F and its padding
  // Tag, padding and up to capacity bytes with the terminating zero.
  static constexpr u64 String(u64 capacity) { return 2 + 2 * capacity; }
  static constexpr u64 Bytes(u64 nibbles) { return (nibbles + 1) / 2; }
  // Room, in bytes, for values a newer server may append to a record
  // (they are skipped).
  static constexpr u64 kAppendedBytes = 2048;
};

class JLZ77Parser : public TesselParser {
 public:
  static constexpr u32 kWindowSize = 65536;
  // The decoded output of an answer is preceded by this many zero bytes,
  // and a match reaches at most this far back.
  static constexpr u32 kHistory = 32768;
  // Records shorter than this always wait for the rest of their bytes.
  static constexpr u64 kMinRecordWait = 1024;
  // The longest record a parser may state. The window always holds it
  // beside the history, so a waiting record never stalls the decoder.
  static constexpr u64 kMaxRecordSize = 16384;

  JLZ77Parser();
  ~JLZ77Parser() override;

  // Decodes the body as it arrives and lets ParseBlock consume it. Returns
  // the compressed bytes taken; the rest stays in the receive buffer.
  i32 ParseBody(const char* data, u64 size) override;
  // Decompresses what it can of the data, then offers the decoded bytes to
  // ParseBlock until it waits or everything is consumed. Returns the
  // compressed bytes taken, or ParseBlock's negative result. An exception
  // out of ParseBlock is caught here and gives -1001 with an error text.
  virtual i32 DecodeBlock(const u8* data, u32 size);
  // Whole records from the decoded bytes: bytes consumed, 0 to wait for
  // more, negative to fail the answer. The base consumes everything.
  virtual i32 ParseBlock(const u8* data, u64 size);

  // Decodes into the window from the saved state; returns the input bytes
  // taken. Stops when the input runs out, after an end mark (the rest of
  // that byte is padding), and before a token when fewer than 64 bytes of
  // the window are free.
  u32 Decompress(const u8* data, u32 size);

  // Decoded bytes not yet consumed by ParseBlock.
  u32 pendingBytes() const { return writePos_ - readPos_; }
  // The pending bytes from which a record that is still incomplete fails
  // the answer instead of waiting.
  u64 recordWaitLimit() const { return recordWaitLimit_; }

 protected:
  // The largest record, in decoded bytes, that this parser's fields allow
  // (at least 1024 is assumed, at most kMaxRecordSize is honoured).
  void SetMaxRecordSize(u64 bytes);
  // What ParseBlock returns when a read found too little data with `size`
  // bytes given: 0 to wait while a legal record may still be arriving,
  // -1001 once the largest one would have fitted.
  i32 Shortage(u64 size) const { return size < recordWaitLimit_ ? 0 : TesselError_BadResponse; }
  // Bytes consumed by a record read from `size` bytes with `nibblesLeft`
  // nibbles left after it.
  static i32 ConsumedBytes(u64 size, u64 nibblesLeft) { return static_cast<i32>((size * 2 - nibblesLeft) / 2); }

 private:
  friend class JRecordReader;  // sets a record's error text

  // Moves the window down by 16384 bytes once both positions allow it.
  void SlideIfDue();

  // Input bits taken but not yet decoded, low bit first. Decoding always
  // resumes at a token boundary: a token cut by the end of the input is
  // held here whole until the rest arrives.
  u64 bits_ = 0;
  u32 bitCount_ = 0;
  u32 writePos_ = kHistory;
  u32 readPos_ = kHistory;
  u64 recordWaitLimit_ = kMinRecordWait;
  u8 window_[kWindowSize];
};

}  // namespace tessel
