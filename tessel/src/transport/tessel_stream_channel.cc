// A long-lived channel: the GET, the held commands, the ping and the end.
#include "tessel_stream_channel.h"

#include <string_view>

#include "log.h"
#include "tessel/errors.h"
#include "tessel_request_framework.h"

namespace tessel {

// The path and the source file name are kept as pointers, not copied, so the texts they point to
// must outlive the channel; the query is moved in and owned.
JStreamChannel::JStreamChannel(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                               const char* path, std::string query, const char* sourceFile, u32 errorLine)
    : JHttpRequest(manager, parser, server),
      path_(path),
      query_(std::move(query)),
      sourceFile_(sourceFile),
      errorLine_(errorLine) {}

bool JStreamChannel::IsCommandKeySafe(const std::string& key) {
  // The string_view is built with length 3 so that the NUL is one of the characters searched for;
  // a plain "\r\n\0" literal would end at the NUL and let NUL bytes through.
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool JStreamChannel::BuildRequest() {
  // The query is checked before the send lock is taken, and a refusal goes through Fail, so each
  // user hears -1001 once and the stream counts as ended.
  if (!IsRequestLineSafe(query_)) {
    LogError("Channel 0x%llX: request url holds bytes that cannot go into a request line", id());
    Fail(TesselError_BadResponse, "Bad request url");
    return false;
  }
  // Only the GET uses the send buffer: commands are written from texts of
  // their own, so a command made meanwhile on another thread cannot touch
  // it.
  sys::JMutexLock send(sendLock_);
  return Format("GET %s?%s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s:%d\r\n\r\n", path_, query_.c_str(),
                UserAgent().c_str(), serverAddress().c_str(), serverPort());
}

JHttpRequest::SendStatus JStreamChannel::WriteCommandLocked(const std::string& line, i32* code, std::string* text) {
  // Until the header flush, the command is only held, so kSent here means "queued in order", not
  // "on the wire".
  if (!flushed_.load()) {
    commands_.Push(line.data(), line.size());
    return SendStatus::kSent;
  }
  if (!connected()) return SendStatus::kGone;
  return EnqueueLocked(line.data(), line.size(), code, text);
}

bool JStreamChannel::Close() {
  commands_.Clear();
  return JHttpRequest::Close();
}

void JStreamChannel::AfterReceive() {
  // This unlocked test only saves taking the lock; it is repeated under the lock because another
  // thread may flush or the socket may close in between.
  if (flushed_.load() || !parser() || !parser()->headerParsed()) return;
  SendStatus status = SendStatus::kSent;
  i32 code = 0;
  std::string text;
  {
    sys::JMutexLock send(sendLock_);
    if (flushed_.load() || !connected()) return;
    // Behind whatever is still queued (the request text), in order.
    const bool idle = queue_.empty();
    if (size_t n = commands_.size())
      LogVerbose("Http channel 0x%llX has %d packets in pending queue, send it now..", id(), static_cast<int>(n));
    commands_.MoveTo(queue_);
    if (idle && !queue_.empty()) {
      lastOutputMs_.store(sys::GetTickMs());
      status = queue_.Flush(&code, &text);
    }
    UpdateOutputState();
    // flushed_ is set under the same lock as WriteCommandLocked, so a command either lands in
    // commands_ before the move or is queued directly after it, never in between.
    flushed_.store(true);
  }
  // The send result is handled after the lock is released.
  FinishSend(status, code, text);
}

bool JStreamChannel::Ping() {
  SendStatus status;
  i32 code = 0;
  std::string text;
  {
    sys::JMutexLock send(sendLock_);
    status = WriteCommandLocked("PING 1\n", &code, &text);
  }
  return FinishSend(status, code, text);
}

void JStreamChannel::Fail(i32 code, const std::string& text) {
  {
    platform::MutexLock users(usersLock_);
    // exchange under usersLock_ lets only the first caller through; the report runs after the lock
    // is dropped, as ReportToListeners requires.
    if (failed_.exchange(true)) return;
  }
  ReportToListeners(text, code);
}

void JStreamChannel::OnSocketError(i32 code, const std::string& text) {
  if (code != 0)
    LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d", id(), text.c_str(), code, sourceFile_,
             static_cast<int>(errorLine_));
  // After the end, a socket error is only logged.
  if (failed()) return;
  Fail(code, text + " (" + serverAddress() + ":" + std::to_string(serverPort()) + ")");
}

// A null text is reported as an empty one.
void JStreamChannel::OnParserError(i32 code, const char* text) { Fail(code, text ? text : ""); }

}  // namespace tessel
