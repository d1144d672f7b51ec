/*
 * Runs one HTTP channel over a TCP or SCTP socket: it formats a request into a growing malloc'd
 * buffer, connects either blocking or asynchronously, sends with a stall limit, and reads into a
 * parser. Sends made before the channel counts as connected are copied into a pending queue, which
 * is flushed when the connection completes. ioLock_ guards every use of the descriptor, so Close
 * can swap it to -1 while a sender or receiver is running, and generation_ lets a Transmit already
 * in progress notice that close. Failures go to OnSocketError and then Unregister, which hands the
 * request back to the manager or closes it directly.
 */
#include "tessel_http_request.h"

#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "tessel/log.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"

namespace tessel {

namespace {

// Starting size of the send buffer; Format doubles it from here as needed.
constexpr u64 kFirstBufferSize = 256;
// The standard IP protocol numbers passed to OpenStreamSocket.
constexpr int kTcp = 6;
constexpr int kSctp = 132;
// How long a blocked sender waits for room before it looks again.
constexpr int kSendWaitSliceMs = 10;

// Control bytes, space, DEL and all bytes above it, and the listed punctuation are escaped.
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

// Null or empty input gives an empty string. Reserving length * 3 covers the worst case, where
// every byte becomes three characters.
std::string UrlEncode(const char* text, u64 length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!text || length == 0) return out;
  out.reserve(length * 3);
  for (u64 i = 0; i < length; ++i) {
    u8 c = static_cast<u8>(text[i]);
    if (MustEncode(c)) {
      out.push_back('%');
      // The high nibble, then the low nibble, in uppercase hex; 0xE9 becomes "%E9" and '&' (0x26)
      // becomes "%26".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

JHttpRequest::JHttpRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server)
    : manager_(manager), parser_(parser), server_(server) {}

// The request owns both parser_ and sendData_.
JHttpRequest::~JHttpRequest() {
  delete parser_;
  free(sendData_);
  // Normally Close has run; a request dropped without it must not leak its
  // descriptor.
  platform::CloseSocket(socket_.exchange(-1));
}

std::string JHttpRequest::serverAddress() const { return platform::DottedAddress(server_); }
u16 JHttpRequest::serverPort() const { return platform::HostPort(server_); }

// vsnprintf consumes its va_list, so each retry starts a fresh one. If realloc fails, the old
// buffer and sendLength_ are left as they were.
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
    // n does not count the terminating NUL, so n < capacity means the whole string fit.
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

// The exchange makes the connection count go up only once per open, even if both connect paths
// reach this.
void JHttpRequest::CountOpen() {
  if (countedOpen_.exchange(1) == 0) NetStatistics::AddConnection(1);
}

bool JHttpRequest::Connect(bool notify, bool async) {
  // A request that already has a socket is left as it is.
  if (socket_.load() >= 0) return true;
  int error = 0;
  const bool tcp = alternateTransport_ == 0;
  int fd = platform::OpenStreamSocket(tcp ? kTcp : kSctp, &error);
  if (fd < 0) {
    ReportSocketError(error);
    return false;
  }
  {
    // The descriptor is published under ioLock_, the same lock that Close, Transmit and Receive
    // take.
    std::lock_guard<sys::JMutex> io(ioLock_);
    socket_.store(fd);
  }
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
  // Even after a blocking connect, the socket switches to non-blocking before the manager polls
  // it.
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
  // Only a registered request is polled for readiness.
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

// connected_ is set and the queue flushed under one hold of sendLock_. A concurrent SendOrQueue
// therefore either queues before the flush or transmits after it, so order is kept.
void JHttpRequest::MarkConnectedAndFlush() {
  SendStatus status = SendStatus::kSent;
  i32 code = 0;
  std::string text;
  {
    std::lock_guard<sys::JMutex> guard(sendLock_);
    connected_.store(1);
    queue_.Flush(&status, &code, &text);
  }
  // Failure handling runs outside sendLock_, because it may unregister or close.
  if (status != SendStatus::kSent) FinishSend(status, code, text);
}

bool JHttpRequest::Close() {
  LogInfo("Destroying http channel..0x%llX", id());
  // Bumping the generation makes a Transmit already in progress stop with kGone at its next pass.
  generation_.fetch_add(1);
  connected_.store(0);
  int fd;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    // The swap to -1 and the close happen under ioLock_, so no send or receive can use the
    // descriptor after it is closed.
    fd = socket_.exchange(-1);
    platform::CloseSocket(fd);
  }
  if (fd >= 0) LogTrace("Http channel 0x%llX socket closed.. (%d)", id(), fd);
  // The connection count goes down only if CountOpen raised it.
  if (countedOpen_.exchange(0)) NetStatistics::AddConnection(-1);
  pollForRead_.store(false);
  queue_.Clear();
  return true;
}

void JHttpRequest::ReportSocketError(i32 code) { OnSocketError(code, platform::SocketErrorText(code)); }

void JHttpRequest::ReportSocketError() {
  int fd = socket_.load();
  // With no socket there is no pending error to read, so 0 is reported.
  ReportSocketError(fd >= 0 ? platform::PendingError(fd) : 0);
}

void JHttpRequest::ReportSslFailure(i32 code, const std::string& text) {
  LogError("SSL error: %d, reason %s", code, text.c_str());
  OnSocketError(TesselError_SslFailure, text);
}

void JHttpRequest::Unregister() {
  // Without a manager, nothing else will close the request, so it closes itself.
  if (manager_)
    manager_->Unregister(this);
  else
    Close();
}

// --- sending -----------------------------------------------------------

bool JHttpRequest::SendOrQueue() {
  // The hold spans the BeforeSend and AfterSend hooks as well as the send.
  AcquireHold();
  BeforeSend();
  bool ok = true;
  // An empty buffer sends nothing and counts as success.
  if (sendData_ && sendLength_ > 0) ok = SendOrQueue(sendData_, sendLength_);
  AfterSend();
  ReleaseHold();
  return ok;
}

bool JHttpRequest::SendOrQueue(const char* data, u64 length) {
  if (!data || length == 0) return true;
  AcquireHold();
  sendLock_.Lock();
  if (!connected()) {
    // The bytes are copied into the queue and the call reports success; a later flush sends them.
    queue_.Push(data, length);
    sendLock_.Unlock();
    ReleaseHold();
    return true;
  }
  i32 code = 0;
  std::string text;
  SendStatus status = Transmit(data, length, &code, &text);
  sendLock_.Unlock();
  // FinishSend runs after sendLock_ is released.
  bool ok = FinishSend(status, code, text);
  ReleaseHold();
  return ok;
}

bool JHttpRequest::Send() {
  if (!sendData_ || sendLength_ == 0) return true;
  AcquireHold();
  i32 code = 0;
  std::string text;
  SendStatus status;
  {
    std::lock_guard<sys::JMutex> guard(sendLock_);
    status = Transmit(sendData_, sendLength_, &code, &text);
  }
  bool ok = FinishSend(status, code, text);
  ReleaseHold();
  return ok;
}

// Partial sends continue from where they stopped. The stall limit is measured from the last byte
// that went out, not from the start: with a 5000 ms limit, a full socket that takes nothing for 5
// s gives kStalled. This method returns only kSent, kGone, kSocketError or kStalled.
JHttpRequest::SendStatus JHttpRequest::Transmit(const char* data, u64 length, i32* code, std::string*) {
  const u32 generation = generation_.load();
  u64 done = 0;
  double lastProgress = sys::GetTickMs();
  while (done < length) {
    int fd;
    ssize_t n;
    int error = 0;
    {
      std::lock_guard<sys::JMutex> io(ioLock_);
      fd = socket_.load();
      // A closed socket, or one closed and reopened since this call began, ends the send.
      if (fd < 0 || generation_.load() != generation) return SendStatus::kGone;
      n = platform::SendSome(fd, data + done, length - done, &error);
    }
    if (n > 0) {
      done += static_cast<u64>(n);
      lastProgress = sys::GetTickMs();
      continue;
    }
    if (n < 0 && error != platform::kSockWouldBlock) {
      *code = error;
      return SendStatus::kSocketError;
    }
    if (sys::GetTickMs() - lastProgress >= sendStallLimitMs_) return SendStatus::kStalled;
    // Waiting on a descriptor another thread may close meanwhile only
    // shortens the wait; the next send looks at the socket under the lock.
    platform::WaitSocket(fd, POLLOUT, kSendWaitSliceMs);
  }
  LogVerbose("Http channel 0x%llX bytes %d sent OK..", id(), static_cast<int>(length));
  // Statistics count each whole buffer as one packet.
  NetStatistics::AddSentPackets(1);
  NetStatistics::AddSentBytes(length);
  LogDump(data, length);
  return SendStatus::kSent;
}

bool JHttpRequest::FinishSend(SendStatus status, i32 code, const std::string& text) {
  switch (status) {
    case SendStatus::kSent:
      return true;
    case SendStatus::kGone:
      return false;
    case SendStatus::kSocketError:
      ReportSocketError(code);
      Unregister();
      return false;
    case SendStatus::kStalled:
      LogError("Channel 0x%llX: send made no progress for %u ms", id(), sendStallLimitMs_);
      OnSocketError(TesselError_TransmitError, kTransmitError);
      Unregister();
      return false;
    // Unlike the other failures, this case unregisters before reporting the error.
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
  // manager_ is read now because the request may be freed once busy_ drops.
  JConnectionManager* manager = manager_;
  runLock_.Lock();
  BeforeReceive();
  if (connected()) Receive();
  AfterReceive();
  runLock_.Unlock();
  busy_.fetch_sub(1);  // from here on the request may be gone
  if (manager) manager->StepDone();
}

bool JHttpRequest::FeedParser(u64 n) {
  // A negative result means the parser failed, and the channel is dropped.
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
    // With no free space, Feed(0) gives the parser a chance to consume what it holds.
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
      // If the socket was closed meanwhile, the step ends.
      if (fd < 0) return false;
      n = platform::ReceiveSome(fd, parser_->GetWritePointer(), space, &error);
    }
    if (n < 0) {
      // Would-block means the socket is drained, which is a normal end of the step.
      if (error == platform::kSockWouldBlock) return true;
      ReportSocketError(error);
      Unregister();
      return false;
    }
    // A read of 0 is an orderly shutdown by the server; the step still returns true.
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

u64 JHttpRequest::PendingQueue::Flush(SendStatus* status, i32* code, std::string* text) {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  *status = SendStatus::kSent;
  // When nothing is sent, status stays kSent and the count is 0.
  if (entries_.empty() || !owner_->connected()) return 0;
  // Sent from a detached list: a failure that closes the owner clears the
  // (new, empty) queue, never the entries being sent.
  std::deque<std::string> batch;
  batch.swap(entries_);
  LogVerbose("Http channel 0x%llX has %d packets in pending queue, send it now..", owner_->id(),
             static_cast<int>(batch.size()));
  for (const std::string& entry : batch) {
    *status = owner_->Transmit(entry.data(), entry.size(), code, text);
    // The first failure stops the batch, and the rest of the detached entries are dropped with it.
    if (*status != SendStatus::kSent) break;
  }
  // The count includes any entries left unsent after a failure.
  return batch.size();
}

void JHttpRequest::PendingQueue::Clear() {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  entries_.clear();
}

size_t JHttpRequest::PendingQueue::size() {
  std::lock_guard<sys::JMutex> guard(owner_->sendLock_);
  return entries_.size();
}

}  // namespace tessel
