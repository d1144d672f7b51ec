// The plain-text answer to an action (place, move or cancel an order; add
// or remove an alert): one HTTP answer, one result.
//
// The body is one character (normally "<"), the action name up to ">", the
// message up to the next "<", then anything (normally the closing tag):
//
//   HTTP/1.1 200 OK
//   X-Order-NO: 1001          the order number (i64)
//   X-Order-NO-EXT: 7         the caller's external id, echoed (u32)
//   Content-Type: text/html; charset=windows-1251
//   Content-Length: 27
//
//   <place-order></place-order>
//
// Status 200 and 500 (a refusal, whose message is the reason) give one
// OnActionResult; any other status gives OnError(-1001, reason phrase). The
// message loses its line feeds (carriage returns stay) and is converted from
// the answer's charset to CP1251; when the conversion fails the raw bytes
// are delivered. A 500 without a message carries the reason phrase instead,
// so a refusal never reads as success.
//
// One parser reads one answer (a one-shot request) or many answers in a row
// on one kept-alive connection (the order-entry stream):
//  - the per-answer fields (order number, external id, charset, content
//    length) go back to the constructor's values at every status line, so an
//    answer lacking a header never inherits the previous answer's value;
//  - with a Content-Length, the markup is looked for only inside that body,
//    the rest of the body is swallowed after the result (even when it
//    arrives later), and a body that ends without a complete message fails
//    with OnError(-1001, "Bad order answer"); ParseBody never reports more
//    bytes than it was given;
//  - without one, the body runs to the close: the answer's result comes at
//    its message and every later byte of the connection is swallowed;
//  - an answer text past kMaxAnswerBytes fails the answer (-1001, which
//    closes the channel).
//
// With a result latch (one-shot requests), only the first report (result
// or error) reaches the listener, and the latch tells the request that its
// listener has heard the outcome.
//
// Runs on the worker that runs its request's receive step (the request's
// run lock keeps the steps sequential); the listener is called there, with
// no lock of the parser's held.
#pragma once

#include <string>

#include "tessel/listeners.h"
#include "tessel/types.h"
#include "tessel_parser.h"

namespace tessel {

// The one-shot request's flag "the listener has heard the final result";
// defined with the request framework (JResultLatch), used here through
// this small interface so that the answers layer does not depend on it.
class JActionResultGate {
 public:
  // True for the first caller only.
  virtual bool TryClaim() = 0;

 protected:
  ~JActionResultGate() = default;
};

class JActionParser : public TesselParser {
 public:
  static constexpr u64 kMaxAnswerBytes = u64{64} * 1024;
  static constexpr const char* kBadAnswer = "Bad order answer";
  static constexpr const char* kAnswerTooLong = "Order answer too long";

  // For one request: the values its results carry unless the answer's
  // headers name others.
  JActionParser(TesselOrderActionResultListener* listener, std::string portfolio, std::string exchange,
                std::string security, i64 orderNo, u32 extOrderId, u64 tag);
  // For the order-entry stream: empty names, 0 numbers.
  explicit JActionParser(TesselOrderActionResultListener* listener);

  i32 ParseHeader(const char* data, u64 size) override;
  i32 OnHeader(const char* name, const char* value) override;
  i32 ParseBody(const char* data, u64 size) override;
  i32 OnError(i32 code, const char* text) override;
  i32 OnStatus(const char* data, u64 size, const char* status, const char* reason) override;

  void SetResultGate(JActionResultGate* gate) { gate_ = gate; }
  // Drops the answer in progress (text, swallowing, per-answer fields) and
  // clears the header-parsed flag: the next bytes start a new answer. For a
  // connection that ended mid-answer.
  void RestartAnswer();

  TesselOrderActionResultListener* listener() const { return listener_; }
  i64 orderNo() const { return orderNo_; }
  u32 extOrderId() const { return extOrderId_; }
  const std::string& charset() const { return charset_; }

  // Header values as the parser reads them; false leaves out unchanged.
  // Optional blanks, an optional sign, decimal digits; the rest is ignored.
  // A value out of range is unreadable.
  static bool ReadInt64(const char* text, i64& out);
  static bool ReadUInt32(const char* text, u32& out);
  // The charset named in a Content-Type value: the text after the first "="
  // at or after "charset", up to the next ";" or the end; nothing trimmed.
  // False when the value holds no "charset" or no "=" after it.
  static bool ReadCharset(const char* value, std::string& out);

 private:
  // The result and the end of the answer.
  void Deliver(const std::string& action, std::string message);
  // Per-answer state back to the start; the header-parsed flag too.
  void EndAnswer();
  void ResetAnswerFields();
  bool Claim() { return !gate_ || gate_->TryClaim(); }

  TesselOrderActionResultListener* listener_;
  std::string portfolio_;
  std::string exchange_;
  std::string security_;
  std::string answer_;
  std::string charset_;
  i64 orderNo_;
  u32 extOrderId_;
  u64 tag_;
  // 0: none seen in this answer.
  u64 contentLength_ = 0;

  // What the constructor set, for the reset at each status line.
  const i64 initialOrderNo_;
  const u32 initialExtOrderId_;
  // Body bytes of the current answer taken so far, and bytes still to
  // swallow after its result (kToClose: all, to the connection's end).
  static constexpr u64 kToClose = ~u64{0};
  u64 bodySeen_ = 0;
  u64 skip_ = 0;
  // The current answer's status was 500; its reason phrase.
  bool refusal_ = false;
  std::string reason_;
  JActionResultGate* gate_ = nullptr;
};

}  // namespace tessel
