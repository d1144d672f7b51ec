#include "tessel_http_request.h"

#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"

namespace tessel {

namespace {

constexpr u64 kFirstBufferSize = 256;
constexpr int kTcp = 6;
constexpr int kSctp = 132;

bool MustEncode(u8 c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '&': case '+': case ';': case '<': case '>': case '?':
    case '[': case '\\': case ']': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string UrlEncode(const char* text, u64 length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!text || length == 0) return out;
  out.reserve(length * 3);
  for (u64 i = 0; i < length; ++i) {
    u8 c = static_cast<u8>(text[i]);
    if (MustEncode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

JHttpRequest::JHttpRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server)
    : manager_(manager), parser_(parser), server_(server) {
  if (parser_)
    parser_->SetStopCheck([](const void* self) { return static_cast<const JHttpRequest*>(self)->ParsingStopped(); },
                          this);
}

JHttpRequest::~JHttpRequest() {
  delete parser_;
  free(sendData_);
  // Normally Close has run; a request dropped without it must not leak its
  // descriptor.
  platform::CloseSocket(socket_.exchange(-1));
}

std::string JHttpRequest::serverAddress() const { return platform::DottedAddress(server_); }
u16 JHttpRequest::serverPort() const { return platform::HostPort(server_); }

bool JHttpRequest::Format(const char* fmt, ...) {
  if (!sendData_) {
    sendData_ = static_cast<char*>(malloc(kFirstBufferSize));
    if (!sendData_) return false;
    sendCapacity_ = kFirstBufferSize;
  }
  for (;;) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(sendData_, sendCapacity_, fmt, args);
    va_end(args);
    if (n < 0) {
      sendLength_ = 0;
      return false;
    }
    if (static_cast<u64>(n) < sendCapacity_) {
      sendLength_ = static_cast<u64>(n);
      return true;
    }
    u64 capacity = sendCapacity_;
    while (capacity <= static_cast<u64>(n)) capacity *= 2;
    char* grown = static_cast<char*>(realloc(sendData_, capacity));
    if (!grown) return false;
    sendData_ = grown;
    sendCapacity_ = capacity;
  }
}

bool JHttpRequest::BuildRequest() { return true; }

void JHttpRequest::OnSocketError(i32, const std::string&) {}

void JHttpRequest::CountOpen() {
  if (countedOpen_.exchange(1) == 0) NetStatistics::AddConnection(1);
}

bool JHttpRequest::Connect(bool notify, bool async) {
  if (socket_.load() >= 0) return true;
  int error = 0;
  const bool tcp = alternateTransport_ == 0;
  int fd = platform::OpenStreamSocket(tcp ? kTcp : kSctp, &error);
  if (fd < 0) {
    ReportSocketError(error);
    return false;
  }
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    socket_.store(fd);
  }
  closed_.store(false);
  MarkActivity();
  platform::SetKeepAlive(fd, false);
  if (tcp) {
    platform::SetNoDelay(fd, true);
    platform::SetLingerOff(fd);
  }
  LogInfo("Trying connect to %s:%d", serverAddress().c_str(), serverPort());
  if (!async) {
    if (int e = platform::ConnectBlocking(fd, server_)) {
      ReportSocketError(e);
      return false;
    }
    LogTrace("Http channel 0x%llX socket connected OK.. (%d)", id(), fd);
    // The TLS channel runs its handshake on the blocking socket first.
    if (!notify) return true;
    LogInfo("Http channel 0x%llX OK..", id());
    CountOpen();
    connected_.store(1);
  }
  if (int e = platform::SetNonBlocking(fd, true)) {
    ReportSocketError(e);
    return false;
  }
  if (async) {
    LogInfo("Channel 0x%llX will use async connect mode (%d)", id(), fd);
    int e = platform::ConnectStart(fd, server_);
    // Completion, or a refusal, shows on the manager's poll; a connect that
    // failed on the spot would never show, so it is reported here.
    if (e != 0 && e != platform::kSockInProgress) {
      ReportSocketError(e);
      return false;
    }
  }
  if (manager_) manager_->Register(this);
  return true;
}

bool JHttpRequest::OnConnected() {
  LogTrace("Http channel 0x%llX async socket connected OK.. (%d)", id(), socket_.load());
  LogInfo("Http channel 0x%llX OK..", id());
  CountOpen();
  MarkConnectedAndFlush();
  AfterConnect();
  return true;
}

void JHttpRequest::MarkConnectedAndFlush() {
  SendStatus status;
  i32 code = 0;
  std::string text;
  {
    std::lock_guard<sys::JMutex> guard(sendLock_);
    connected_.store(1);
    const double now = sys::GetTickMs();
    lastOutputMs_.store(now);
    lastActivityMs_.store(now);
    if (size_t n = queue_.size())
      LogVerbose("Http channel 0x%llX has %d packets in pending queue, send it now..", id(), static_cast<int>(n));
    status = queue_.Flush(&code, &text);
    UpdateOutputState();
  }
  FinishSend(status, code, text);
}

bool JHttpRequest::Close() {
  LogInfo("Destroying http channel..0x%llX", id());
  closed_.store(true);
  generation_.fetch_add(1);
  connected_.store(0);
  int fd;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    fd = socket_.exchange(-1);
    platform::CloseSocket(fd);
  }
  if (fd >= 0) LogTrace("Http channel 0x%llX socket closed.. (%d)", id(), fd);
  if (countedOpen_.exchange(0)) NetStatistics::AddConnection(-1);
  pollForRead_.store(false);
  queue_.Clear();
  outputPending_.store(false);
  return true;
}

void JHttpRequest::ReportSocketError(i32 code) { OnSocketError(code, platform::SocketErrorText(code)); }

void JHttpRequest::ReportSocketError() {
  int fd = socket_.load();
  ReportSocketError(fd >= 0 ? platform::PendingError(fd) : 0);
}

void JHttpRequest::ReportSslFailure(i32 code, const std::string& text) {
  LogError("SSL error: %d, reason %s", code, text.c_str());
  OnSocketError(TesselError_SslFailure, text);
}

void JHttpRequest::Unregister() {
  if (manager_)
    manager_->Unregister(this);
  else
    Close();
}

// --- sending -----------------------------------------------------------

void JHttpRequest::MarkActivity() { lastActivityMs_.store(sys::GetTickMs()); }

void JHttpRequest::UpdateOutputState() { outputPending_.store(connected() && !queue_.empty()); }

bool JHttpRequest::SendOrQueue() {
  AcquireHold();
  BeforeSend();
  bool ok = true;
  if (sendData_ && sendLength_ > 0) ok = SendOrQueue(sendData_, sendLength_);
  AfterSend();
  ReleaseHold();
  return ok;
}

JHttpRequest::SendStatus JHttpRequest::EnqueueLocked(const char* data, u64 length, i32* code, std::string* text) {
  const bool idle = queue_.empty();
  queue_.Push(data, length);
  SendStatus status = SendStatus::kBlocked;
  if (connected()) {
    if (idle) {
      // The queue starts moving now: its stall is measured from here.
      lastOutputMs_.store(sys::GetTickMs());
      status = queue_.Flush(code, text);
    }
  }
  UpdateOutputState();
  return status;
}

bool JHttpRequest::SendOrQueue(const char* data, u64 length) {
  if (!data || length == 0) return true;
  AcquireHold();
  i32 code = 0;
  std::string text;
  SendStatus status;
  {
    std::lock_guard<sys::JMutex> guard(sendLock_);
    status = EnqueueLocked(data, length, &code, &text);
  }
  bool ok = FinishSend(status, code, text);
  ReleaseHold();
  return ok;
}

bool JHttpRequest::Send() {
  if (!sendData_ || sendLength_ == 0) return true;
  if (!connected()) return false;
  return SendOrQueue(sendData_, sendLength_);
}

bool JHttpRequest::WritePending() {
  i32 code = 0;
  std::string text;
  SendStatus status;
  {
    std::lock_guard<sys::JMutex> guard(sendLock_);
    if (!connected()) return true;
    status = queue_.Flush(&code, &text);
    UpdateOutputState();
  }
  // Called by the manager's thread, which polls for the rest anyway.
  if (status == SendStatus::kBlocked) return true;
  return FinishSend(status, code, text);
}

bool JHttpRequest::OutputStalled(double nowMs) const {
  return OutputPending() && nowMs - lastOutputMs_.load() >= sendStallLimitMs_.load();
}

void JHttpRequest::ReportStall() { FinishSend(SendStatus::kStalled, 0, std::string()); }

bool JHttpRequest::AnswerOverdue(double nowMs) {
  const u32 limit = answerTimeoutMs_.load();
  if (limit == 0 || !IsWorkerIdle() || socket_.load() < 0) return false;
  if (nowMs - lastActivityMs_.load() < limit) return false;
  return AwaitsAnswer();
}

JHttpRequest::SendStatus JHttpRequest::WriteSome(const char* data, u64 length, u64* written, i32* code,
                                                 std::string*) {
  *written = 0;
  ssize_t n;
  int error = 0;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    int fd = socket_.load();
    if (fd < 0) return SendStatus::kGone;
    n = platform::SendSome(fd, data, length, &error);
  }
  if (n > 0) {
    *written = static_cast<u64>(n);
    return SendStatus::kSent;
  }
  if (n < 0 && error != platform::kSockWouldBlock) {
    *code = error;
    return SendStatus::kSocketError;
  }
  outputEvents_.store(POLLOUT);
  return SendStatus::kBlocked;
}

bool JHttpRequest::FinishSend(SendStatus status, i32 code, const std::string& text) {
  switch (status) {
    case SendStatus::kSent:
      return true;
    case SendStatus::kBlocked:
      // The rest goes out from the manager's thread once the socket takes it.
      if (manager_ && OutputPending()) manager_->WakeForOutput();
      return true;
    case SendStatus::kGone:
      return false;
    case SendStatus::kSocketError:
      ReportSocketError(code);
      Unregister();
      return false;
    case SendStatus::kStalled:
      LogError("Channel 0x%llX: send made no progress for %u ms", id(), sendStallLimitMs_.load());
      OnSocketError(TesselError_TransmitError, kTransmitError);
      Unregister();
      return false;
    case SendStatus::kPeerClosed:
      LogTrace("Https channel 0x%llX unexpected closed by server...", id());
      Unregister();
      OnSocketError(TesselError_ClosedByServer, "Connection unexpected closed by server");
      return false;
    case SendStatus::kTlsError:
      ReportSslFailure(code, text);
      Unregister();
      return false;
  }
  return false;
}

// --- receiving ---------------------------------------------------------

void JHttpRequest::Run() {
  JConnectionManager* manager = manager_;
  runLock_.Lock();
  try {
    BeforeReceive();
    if (connected()) Receive();
    AfterReceive();
  } catch (...) {
    // Nothing thrown while reading or parsing may end the worker: the
    // request fails instead.
    FailAfterException("receive step");
  }
  runLock_.Unlock();
  busy_.fetch_sub(1);  // from here on the request may be gone
  if (manager) manager->StepDone();
}

bool JHttpRequest::ParsingStopped() const {
  return closed_.load() || (manager_ && !manager_->running());
}

void JHttpRequest::FailAfterException(const char* where) noexcept {
  const bool open = socket_.load() >= 0;
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    LogError("Channel 0x%llX: %s failed: %s", id(), where, what.c_str());
    if (open) OnSocketError(TesselError_BadResponse, kInternalError);
  } catch (...) {
  }
  try {
    if (open) Unregister();
  } catch (...) {
  }
}

bool JHttpRequest::FeedParser(u64 n) {
  if (n > 0) MarkActivity();
  i32 r = parser_->Feed(static_cast<i64>(n));
  if (r < 0) {
    // The parser has reported already.
    Unregister();
    return false;
  }
  LogVerbose("Parsed bytes %d OK...", r);
  return true;
}

bool JHttpRequest::Receive() {
  LogVerbose("Http channel 0x%llX ready to read data", id());
  if (!parser_) {
    Unregister();
    return false;
  }
  // Several reads per step (until the socket is empty, or the step's
  // budget is spent): the socket stays out of the manager's poll while the
  // step runs, and every hand-off to a worker costs more than a read.
  for (u32 round = 0; round < kReadsPerStep; ++round) {
    u64 space = parser_->GetFreeSpace();
    if (space == 0) {
      // A full buffer is not a closed connection: the parser consumes some
      // of it now or reports it.
      if (!FeedParser(0)) return false;
      continue;
    }
    ssize_t n;
    int error = 0;
    {
      std::lock_guard<sys::JMutex> io(ioLock_);
      int fd = socket_.load();
      if (fd < 0) return false;
      n = platform::ReceiveSome(fd, parser_->GetWritePointer(), space, &error);
    }
    if (n < 0) {
      if (error == platform::kSockWouldBlock) return true;
      ReportSocketError(error);
      Unregister();
      return false;
    }
    if (n == 0) {
      LogTrace("Http channel 0x%llX closed by server...", id());
      Unregister();
      OnSocketError(TesselError_ClosedByServer, kClosedByServer);
      return true;
    }
    LogVerbose("Http channel 0x%llX received bytes %d OK...", id(), static_cast<int>(n));
    NetStatistics::AddReceivedPackets(1);
    NetStatistics::AddReceivedBytes(static_cast<u64>(n));
    if (!FeedParser(static_cast<u64>(n))) return false;
    // A disconnect (or close) made by a listener during this step ends it:
    // what is still unread is not delivered.
    if (ParsingStopped()) return true;
    // Read on until the socket is empty: what follows (often the close
    // right behind an answer) costs one more read now, instead of another
    // hand-off from the network thread.
  }
  return true;
}

// --- the pending queue -------------------------------------------------

void JHttpRequest::PendingQueue::Push(const char* data, u64 length) {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  entries_.emplace_back(data, length);
}

JHttpRequest::SendStatus JHttpRequest::PendingQueue::Flush(i32* code, std::string* text) {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  while (!entries_.empty()) {
    if (!owner_->connected()) return SendStatus::kBlocked;
    const std::string& front = entries_.front();
    u64 written = 0;
    SendStatus status = owner_->WriteSome(front.data() + offset_, front.size() - offset_, &written, code, text);
    if (status == SendStatus::kBlocked) return status;
    if (status != SendStatus::kSent) {
      entries_.clear();
      offset_ = 0;
      return status;
    }
    const double now = sys::GetTickMs();
    owner_->lastOutputMs_.store(now);
    owner_->lastActivityMs_.store(now);
    offset_ += written;
    if (offset_ < front.size()) continue;
    LogVerbose("Http channel 0x%llX bytes %d sent OK..", owner_->id(), static_cast<int>(front.size()));
    NetStatistics::AddSentPackets(1);
    NetStatistics::AddSentBytes(front.size());
    LogDump(front.data(), front.size());
    entries_.pop_front();
    offset_ = 0;
  }
  return SendStatus::kSent;
}

void JHttpRequest::PendingQueue::MoveTo(PendingQueue& other) {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  for (std::string& entry : entries_) other.entries_.push_back(std::move(entry));
  entries_.clear();
  offset_ = 0;
}

void JHttpRequest::PendingQueue::Clear() {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  entries_.clear();
  offset_ = 0;
}

size_t JHttpRequest::PendingQueue::size() {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  return entries_.size();
}

bool JHttpRequest::PendingQueue::empty() {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  return entries_.empty();
}

}  // namespace tessel
