#include "tessel_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tessel/errors.h"
#include "log.h"
#include "platform/case_compare.h"
#include "platform/charset.h"

namespace tessel {
namespace {

constexpr const char* kSomeParseError = "Some parse error, closing channel force!";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "max=<n>" of a Keep-Alive value; without "=" after "max" the whole value
// is read as the number. Digits are read like atoi, clamped to the i32 range.
i32 ReadKeepAliveMax(const char* value, i32 current) {
  const char* max = strstr(value, "max");
  if (!max) return current;
  const char* eq = strchr(max, '=');
  const char* at = eq ? eq + 1 : value;
  long long v = strtoll(at, nullptr, 10);
  return static_cast<i32>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// "HTTP/" and at least one more byte.
bool IsProtocol(const std::string& field) { return field.size() > 5 && field.compare(0, 5, "HTTP/") == 0; }

bool IsStatusCode(const std::string& field) {
  return field.size() == 3 && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reason phrase as a listener may show it: trailing blanks go; a phrase
// holding control bytes is not text and counts as none.
std::string ReadableReason(std::string_view phrase) {
  while (!phrase.empty() && IsBlank(phrase.back())) phrase.remove_suffix(1);
  for (char c : phrase) {
    const u8 b = static_cast<u8>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7F) return std::string();
  }
  return std::string(phrase);
}

}  // namespace

std::string TesselParser::StatusText(const char* status) { return std::string("Http status ") + status; }

TesselParser::TesselParser() {
  const u64 pattern = 0x7FFFFFFFFFFFFFFFull;
  std::memcpy(&noValueDefault_, &pattern, sizeof pattern);
  std::memset(buffer_, 0, sizeof buffer_);
}

TesselParser::~TesselParser() = default;

i32 TesselParser::OnHeader(const char*, const char*) { return 0; }

i32 TesselParser::ParseBody(const char*, u64 size) { return static_cast<i32>(size); }

i32 TesselParser::OnError(i32 code, const char* text) {
  LogError("ERROR: %s, code: %d", text, code);
  return code;
}

i32 TesselParser::OnStatus(const char*, u64, const char* status, const char* reason) {
  i32 logged = TesselError_BadResponse;
  if (strcmp(status, "401") == 0) logged = -1002;
  if (strcmp(status, "403") == 0) logged = -1003;
  LogError("Error response: %d, http code: %s, %s", logged, status, reason);
  if (*reason)
    OnError(TesselError_BadResponse, reason);
  else
    OnError(TesselError_BadResponse, StatusText(status).c_str());
  return -1;
}

i32 TesselParser::ParseHeader(const char* data, u64 size) {
  // Only the bytes given count: what lies beyond them in the buffer is
  // left over from earlier answers.
  std::string_view all(data, size);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view header = all.substr(0, end + 2);  // every line with its CR LF

  size_t lineEnd = header.find("\r\n");
  std::string_view statusLine = header.substr(0, lineEnd);
  // Protocol and status, each ended by a run of blanks or tabs; the rest is
  // the reason.
  size_t p = 0;
  auto field = [&](std::string* out) {
    size_t start = p;
    while (p < statusLine.size() && !IsBlank(statusLine[p])) ++p;
    if (p == statusLine.size() || p == start) return false;
    out->assign(statusLine.substr(start, p - start));
    while (p < statusLine.size() && IsBlank(statusLine[p])) ++p;
    return true;
  };
  std::string protocol, status;
  // Anything but "HTTP/<version> <three digits>" is not an answer: none of
  // its bytes may pass for a status or a reason.
  if (!field(&protocol) || !field(&status) || !IsProtocol(protocol) || !IsStatusCode(status)) {
    LogError("Bad http response %d", TesselError_BadResponse);
    OnError(TesselError_BadResponse, "Bad http response");
    return -1;
  }
  std::string reason = ReadableReason(statusLine.substr(p));
  if (status != "200" && OnStatus(data, size, status.c_str(), reason.c_str()) < 0) return -1;

  size_t pos = lineEnd + 2;
  while (pos < header.size()) {
    size_t next = header.find("\r\n", pos);
    std::string_view line = header.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    size_t v = colon + 1;
    while (v < line.size() && IsBlank(line[v])) ++v;
    std::string value(line.substr(v));
    HandleHeader(name.c_str(), value.c_str());
  }
  return static_cast<i32>(end + 4);
}

void TesselParser::HandleHeader(const char* name, const char* value) {
  if (keepAliveMax_ == kNoKeepAliveMax && strcmp(name, "Keep-Alive") == 0) keepAliveMax_ = ReadKeepAliveMax(value, keepAliveMax_);
  if (strcmp(name, "Connection") == 0 && platform::CompareIgnoringCase(value, "close") == 0) connectionClose_ = 1;
  OnHeader(name, value);
}

i32 TesselParser::ParseBuffer(u64 total) {
  LogDump(buffer_, total);
  if (total == 0) return 0;
  u64 pos = 0;
  for (;;) {
    // What a listener did with the last step may have ended the exchange.
    if (pos > 0 && stopRequested()) return static_cast<i32>(pos);
    if (!headerParsed()) {
      i32 h = ParseHeader(buffer_ + pos, total - pos);
      if (h < 0) return h;
      if (h == 0) return static_cast<i32>(pos);
      ++headerCount_;
      LogVerbose("Http header parsed %d bytes", h);
      pos += static_cast<u64>(h);
      headerParsed_.store(1);
      if (pos == total) return static_cast<i32>(pos);
    }
    i32 b = ParseBody(buffer_ + pos, total - pos);
    if (b > 0 && static_cast<u64>(b) > total - pos) b = TesselError_BadResponse;  // consumed more than it had
    if (b < 0) {
      OnError(b, errorText_.empty() ? kSomeParseError : errorText_.c_str());
      errorText_.clear();
      if (tracking_) tracking_->OnPacketFailed(bodyPacketCount_ + 1);
      return b;
    }
    if (b == 0) {
      if (tracking_) tracking_->OnPacketPending(bodyPacketCount_ + 1);
      return static_cast<i32>(pos);
    }
    ++bodyPacketCount_;
    if (tracking_) tracking_->OnPacketParsed(bodyPacketCount_, b);
    pos += static_cast<u64>(b);
    if (pos >= total) return static_cast<i32>(pos);
  }
}

i32 TesselParser::Feed(i64 received) {
  if (received < 0) received = 0;
  u64 total = std::min<u64>(fill_ + static_cast<u64>(received), kBufferFill);
  if (stopRequested()) {
    // Kept, unparsed: nobody is to hear of it any more.
    fill_ = total;
    return 0;
  }
  i32 r = ParseBuffer(total);
  if (r == 0 && total == kBufferFill) {
    // A full buffer that nothing can consume would wait for ever.
    const char* what = headerParsed() ? "Receive buffer overflow" : "Http header too large";
    LogError("%s, %d bytes pending", what, static_cast<int>(total));
    OnError(TesselError_BadResponse, what);
    r = TesselError_BadResponse;
  }
  if (r < 0) {
    if (tracking_) tracking_->OnChunkFailed(chunkCount_ + 1);
    return r;
  }
  if (r > 0) {
    ++chunkCount_;
    if (tracking_) tracking_->OnChunkParsed(chunkCount_, r);
  } else if (tracking_) {
    tracking_->OnChunkPending(chunkCount_ + 1);
  }
  u64 rest = total - static_cast<u64>(r);
  if (rest && r > 0) memmove(buffer_, buffer_ + r, rest);
  fill_ = rest;
  return r;
}

void TesselParser::Reset() {
  keepAliveMax_ = kNoKeepAliveMax;
  headerCount_ = 0;
  chunkCount_ = 0;
  bodyPacketCount_ = 0;
  connectionClose_ = 0;
}

i32 TesselParser::CheckParseResult(i32 result, const char* sourceFile, u32 line) {
  if (result >= 0) return result;
  errorText_ = std::string("Parse error: ") + sourceFile + ", line " + std::to_string(line);
  return result;
}

void TesselParser::ConvertCharset(std::string& out, const std::string& in, const std::string& fromCharset,
                                  const std::string& toCharset) {
  std::string result;
  if (!platform::ConvertCharset(in, fromCharset.c_str(), toCharset.c_str(), &result)) {
    out = in;
    return;
  }
  // The text ends at its first zero byte, as a C string would.
  size_t nul = result.find('\0');
  if (nul != std::string::npos) result.resize(nul);
  out = std::move(result);
}

}  // namespace tessel
