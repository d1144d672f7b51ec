#include "tessel_action_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "log.h"
#include "tessel/errors.h"

namespace tessel {
namespace {

// Blanks, then an optional sign; the digits start at the result.
const char* SkipToDigits(const char* text, bool& negative) {
  while (*text == ' ' || *text == '\t') ++text;
  negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  return text;
}

size_t Count(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

}  // namespace

bool JActionParser::ReadInt64(const char* text, i64& out) {
  bool negative = false;
  const char* digits = SkipToDigits(text, negative);
  const char* end = digits + strlen(digits);
  u64 magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits, end, magnitude);
  if (ec != std::errc() || ptr == digits) return false;
  if (!negative && magnitude > static_cast<u64>(INT64_MAX)) return false;
  if (negative && magnitude > static_cast<u64>(INT64_MAX) + 1) return false;
  out = negative ? static_cast<i64>(0 - magnitude) : static_cast<i64>(magnitude);
  return true;
}

bool JActionParser::ReadUInt32(const char* text, u32& out) {
  bool negative = false;
  const char* digits = SkipToDigits(text, negative);
  if (negative) return false;
  const char* end = digits + strlen(digits);
  u32 value = 0;
  auto [ptr, ec] = std::from_chars(digits, end, value);
  if (ec != std::errc() || ptr == digits) return false;
  out = value;
  return true;
}

bool JActionParser::ReadCharset(const char* value, std::string& out) {
  const char* at = strstr(value, "charset");
  if (!at) return false;
  const char* eq = strchr(at, '=');
  if (!eq) return false;
  const char* start = eq + 1;
  const char* semicolon = strchr(start, ';');
  out.assign(start, semicolon ? static_cast<size_t>(semicolon - start) : strlen(start));
  return true;
}

JActionParser::JActionParser(TesselOrderActionResultListener* listener, std::string portfolio, std::string exchange,
                             std::string security, i64 orderNo, u32 extOrderId, u64 tag)
    : listener_(listener),
      portfolio_(std::move(portfolio)),
      exchange_(std::move(exchange)),
      security_(std::move(security)),
      orderNo_(orderNo),
      extOrderId_(extOrderId),
      tag_(tag),
      initialOrderNo_(orderNo),
      initialExtOrderId_(extOrderId) {}

JActionParser::JActionParser(TesselOrderActionResultListener* listener)
    : JActionParser(listener, std::string(), std::string(), std::string(), 0, 0, 0) {}

void JActionParser::ResetAnswerFields() {
  // Every answer names its own order: nothing of the previous answer on a
  // kept-alive connection may stick to this one.
  orderNo_ = initialOrderNo_;
  extOrderId_ = initialExtOrderId_;
  charset_.clear();
  contentLength_ = 0;
  refusal_ = false;
  reason_.clear();
}

void JActionParser::EndAnswer() {
  answer_.clear();
  bodySeen_ = 0;
  skip_ = 0;
  ClearHeaderParsed();
}

void JActionParser::RestartAnswer() {
  EndAnswer();
  ResetAnswerFields();
}

i32 JActionParser::ParseHeader(const char* data, u64 size) {
  // Called only at the start of an answer (again while its header is
  // incomplete, which changes nothing): the status line of a new answer.
  ResetAnswerFields();
  answer_.clear();
  bodySeen_ = 0;
  skip_ = 0;
  return TesselParser::ParseHeader(data, size);
}

i32 JActionParser::OnStatus(const char* data, u64 size, const char* status, const char* reason) {
  if (strcmp(status, "500") == 0) {
    // A refusal: its body is read like an acceptance's.
    refusal_ = true;
    reason_ = *reason ? reason : StatusText(status);
    return 0;
  }
  return TesselParser::OnStatus(data, size, status, reason);
}

i32 JActionParser::OnHeader(const char* name, const char* value) {
  if (strcmp(name, "X-Order-NO") == 0) {
    ReadInt64(value, orderNo_);
  } else if (strcmp(name, "X-Order-NO-EXT") == 0) {
    ReadUInt32(value, extOrderId_);
  } else if (strcmp(name, "Content-Type") == 0) {
    ReadCharset(value, charset_);
  } else if (strcmp(name, "Content-Length") == 0) {
    i64 length = 0;
    contentLength_ = ReadInt64(value, length) && length > 0 ? static_cast<u64>(length) : 0;
  }
  return 0;
}

i32 JActionParser::ParseBody(const char* data, u64 size) {
  if (size == 0) return 0;
  if (skip_ > 0) {
    // The rest of a body whose result went already.
    const u64 n = std::min(skip_, size);
    if (skip_ != kToClose) skip_ -= n;
    if (skip_ == 0) EndAnswer();
    return static_cast<i32>(n);
  }
  // Only this answer's bytes: the next answer's header may follow in the
  // same read.
  u64 take = size;
  if (contentLength_ > 0) take = std::min(size, contentLength_ - bodySeen_);
  if (answer_.size() + take > kMaxAnswerBytes) {
    SetErrorText(kAnswerTooLong);
    return TesselError_BadResponse;
  }
  answer_.append(data, take);
  bodySeen_ += take;
  const bool bodyComplete = contentLength_ > 0 && bodySeen_ >= contentLength_;

  const size_t gt = answer_.find('>');
  const size_t lt = gt == std::string::npos ? std::string::npos : answer_.find('<', gt + 1);
  if (lt == std::string::npos) {
    if (bodyComplete) {
      // The whole body came without a message: the answer ends here, with
      // an error in place of its result.
      EndAnswer();
      OnError(TesselError_BadResponse, kBadAnswer);
    }
    return static_cast<i32>(take);
  }
  std::string action = gt > 1 ? answer_.substr(1, gt - 1) : std::string();
  std::string message = answer_.substr(gt + 1, lt - gt - 1);
  const u64 rest = contentLength_ > bodySeen_ ? contentLength_ - bodySeen_ : 0;
  Deliver(action, std::move(message));
  if (contentLength_ == 0) {
    // Without a length the body runs to the close: whatever follows, in
    // this read or a later one, is still this answer's and never starts
    // another (which bytes share a read must not decide that).
    answer_.clear();
    skip_ = kToClose;
  } else if (rest > 0) {
    // The rest of the body is still on its way: swallow it before the next
    // answer's header.
    answer_.clear();
    skip_ = rest;
  } else {
    EndAnswer();
  }
  return static_cast<i32>(take);
}

void JActionParser::Deliver(const std::string& action, std::string message) {
  message.erase(std::remove(message.begin(), message.end(), '\n'), message.end());
  if (!charset_.empty()) {
    std::string converted;
    ConvertCharset(converted, message, charset_, "CP1251");
    // A character the conversion could not map shows as an extra '?': the
    // server's own bytes say more than a mangled text.
    if (Count(converted, '?') > Count(message, '?')) {
      LogError("Order answer: message not convertible from '%s', delivered as received", charset_.c_str());
    } else {
      message = std::move(converted);
    }
  }
  if (refusal_ && message.empty()) message = reason_;
  if (!listener_) return;
  if (!Claim()) return;
  LogTrace("%s: '%s' '%s' '%s' orderid '%lld' message '%s'", action.c_str(), portfolio_.c_str(), exchange_.c_str(),
           security_.c_str(), static_cast<long long>(orderNo_), message.c_str());
  listener_->OnActionResult(0, portfolio_, exchange_, security_, orderNo_, message, action, extOrderId_, tag_);
}

i32 JActionParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  if (listener_ && Claim()) listener_->OnError(static_cast<u64>(extOrderId_), tag_, text, code);
  return 0;
}

}  // namespace tessel
