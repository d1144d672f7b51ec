/*
 * Implements the socket side of JHttpRequest: connecting (blocking, or asynchronous with the
 * handshake finished on the manager's passes), queuing and flushing outgoing bytes, and reading
 * into the parser during a worker step. Outgoing bytes go through SendOrQueue into a PendingQueue
 * guarded by sendLock_. When the socket blocks, FinishSend wakes the manager, whose thread later
 * calls WritePending and checks the stall and answer deadlines computed here. Every read, write
 * and handshake step takes ioLock_ and rechecks socket_, so Close on another thread cannot pull
 * the descriptor out from under it. Failures reach OnSocketError and Unregister; two free helpers
 * percent-encode text.
 */
#include "tessel_http_request.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"

namespace tessel {

namespace {

// First size of sendBuffer_ in Format; it doubles from here until the formatted text fits.
constexpr u64 kFirstBufferSize = 256;
// IP protocol numbers of TCP and SCTP, handed to OpenStreamSocket; a nonzero alternateTransport_
// picks SCTP.
constexpr int kTcp = 6;
constexpr int kSctp = 132;
// Longest single wait in the blocking handshake loop, so the abort flag is looked at least this
// often (plus 1 ms).
constexpr int kAbortSliceMs = 20;

// Escapes control bytes, space, 0x7F and above, and the listed punctuation; for example 'a' passes
// and ' ' becomes "%20".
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

// Percent-encodes with uppercase hex; null text or zero length gives "". The reserve covers the
// worst case where every byte takes three characters, so "a b&" becomes "a%20b%26".
std::string UrlEncode(const char* text, u64 length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (!text || length == 0) return out;
  out.reserve(length * 3);
  for (u64 i = 0; i < length; ++i) {
    u8 c = static_cast<u8>(text[i]);
    if (MustEncode(c)) {
      out.push_back('%');
      // High nibble, then low nibble: byte 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Escapes less than UrlEncode: only control bytes, space, DEL, '#', '%', '&' and '+'. Bytes of
// 0x80 and above and other punctuation pass through, so "a=b c" becomes "a=b%20c".
std::string UrlEncodeName(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const u8 c = static_cast<u8>(ch);
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '&' || c == '+') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Hands the parser a stop check with this request as its context, so a parse in progress ends once
// ParsingStopped turns true.
JHttpRequest::JHttpRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server)
    : manager_(manager), parser_(parser), server_(server) {
  if (parser_)
    parser_->SetStopCheck([](const void* self) { return static_cast<const JHttpRequest*>(self)->ParsingStopped(); },
                          this);
}

JHttpRequest::~JHttpRequest() {
  // Normally Close has run; a request dropped without it must not leak its
  // descriptor.
  platform::CloseSocket(socket_.exchange(-1));
}

std::string JHttpRequest::serverAddress() const { return platform::DottedAddress(server_); }
u16 JHttpRequest::serverPort() const { return platform::HostPort(server_); }

// vsnprintf returns the length it needs. When that does not fit, the buffer doubles until it
// exceeds n and formatting runs again with a fresh va_list. For example, 256 bytes with n = 600
// grows to 1024 and fits on the second pass. A negative n leaves sendLength_ at 0 and returns
// false.
bool JHttpRequest::Format(const char* fmt, ...) {
  if (sendBuffer_.empty()) sendBuffer_.resize(kFirstBufferSize);
  for (;;) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(sendBuffer_.data(), sendBuffer_.size(), fmt, args);
    va_end(args);
    if (n < 0) {
      sendLength_ = 0;
      return false;
    }
    if (static_cast<u64>(n) < sendBuffer_.size()) {
      sendLength_ = static_cast<u64>(n);
      return true;
    }
    // capacity must end above n, leaving room for the terminating NUL.
    u64 capacity = sendBuffer_.size();
    while (capacity <= static_cast<u64>(n)) capacity *= 2;
    sendLength_ = 0;
    sendBuffer_.resize(capacity);
  }
}

// The default has nothing to build, so StartRequest goes on to Connect and send.
bool JHttpRequest::BuildRequest() { return true; }

// The default listener ignores errors.
void JHttpRequest::OnSocketError(i32, const std::string&) {}

// The exchange counts a connection once, however many handshake steps run; Close takes it back
// only if it was counted.
void JHttpRequest::CountOpen() {
  if (countedOpen_.exchange(1) == 0) NetStatistics::AddConnection(1);
}

// Returns true at once when a socket exists. Otherwise it opens one and resets closed_ and
// handshakeStarted_ for the new connection. Blocking mode connects, then runs the handshake under
// a deadline. Async mode starts the connect, registers, and leaves the handshake to OnConnected.
// Every failure is reported through ReportSocketError and returns false, and the descriptor stays
// in socket_ for Close or the destructor.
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
    // Stored under ioLock_, the lock that every read, write and handshake step takes before it
    // uses socket_.
    sys::JMutexLock io(ioLock_);
    socket_.store(fd);
  }
  closed_.store(false);
  handshakeStarted_.store(false);
  MarkActivity();
  platform::SetKeepAlive(fd, false);
  if (tcp) {
    platform::SetNoDelay(fd, true);
    platform::SetLingerOff(fd);
  }
  LogInfo("Trying connect to %s:%d", serverAddress().c_str(), serverPort());
  // The blocking connect runs while the socket is still blocking; both modes switch to
  // non-blocking afterwards.
  if (!async) {
    if (int e = platform::ConnectBlocking(fd, server_)) {
      ReportSocketError(e);
      return false;
    }
    LogTrace("Http channel 0x%llX socket connected OK.. (%d)", id(), fd);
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
    // The handshake runs in OnConnected, on the manager's passes.
    if (manager_) manager_->Register(this);
    // True here means only that the connect is under way.
    return true;
  }
  // The handshake runs on the connected socket in short waits, so that the
  // abort flag (raised by another thread) ends it within one wait.
  const double deadline = sys::GetTickMs() + kHandshakeTimeoutMs;
  bool wantMore = false;
  // False with wantMore means the handshake needs I/O in the direction pollForRead gives. Each
  // wait is min(left, 20) + 1 ms: 5000 ms left gives 21 ms, 10 ms left gives 11 ms. The wait's
  // result is not checked; the next CreateSession call finds out.
  while (!CreateSession(wantMore)) {
    if (!wantMore) return false;
    if (abort_ && abort_->load()) {
      ReportSocketError(platform::kSockConnAborted);
      return false;
    }
    double left = deadline - sys::GetTickMs();
    if (left <= 0) {
      ReportSocketError(platform::kSockTimedOut);
      return false;
    }
    platform::WaitSocket(fd, pollForRead() ? POLLIN : POLLOUT,
                         static_cast<int>(std::min<double>(left, kAbortSliceMs)) + 1);
  }
  // Connected and not registered: the socket is left blocking.
  if (!notify) return platform::SetNonBlocking(fd, false) == 0;
  // Connected before the manager can see the socket, so it never takes it
  // for a connect still in progress.
  MarkConnectedAndFlush();
  if (manager_) manager_->Register(this);
  LogInfo("%s channel 0x%llX OK..", KindName(), id());
  return true;
}

// Returns true when the handshake is done or still wants I/O, and false when it failed. Only the
// first call logs the connect. On success the queue is flushed before AfterConnect runs.
bool JHttpRequest::OnConnected() {
  if (!handshakeStarted_.exchange(true)) {
    LogTrace("%s channel 0x%llX async socket connected OK.. (%d)", KindName(), id(), socket_.load());
  }
  bool wantMore = false;
  if (!CreateSession(wantMore)) return wantMore;
  LogInfo("%s channel 0x%llX OK..", KindName(), id());
  MarkConnectedAndFlush();
  AfterConnect();
  return true;
}

// One handshake step under ioLock_. pollForRead_ records whether the step waits for readability
// rather than writability. kGone (the socket was closed meanwhile) fails silently; any status
// other than done, would-block or gone is reported as an SSL failure.
bool JHttpRequest::CreateSession(bool& wantMore) {
  wantMore = false;
  IoResult r;
  {
    sys::JMutexLock io(ioLock_);
    if (socket_.load() < 0) return false;
    r = HandshakeStep();
    pollForRead_.store(r.status == IoStatus::kWouldBlock && r.waitFor == POLLIN);
  }
  if (r.status == IoStatus::kDone) return true;
  if (r.status == IoStatus::kWouldBlock) {
    wantMore = true;
    return false;
  }
  if (r.status == IoStatus::kGone) return false;
  OnSocketError(TesselError_SslFailure, kCreateSessionFailed);
  LogError("Create SSL session failed for channel 0x%llX, code %d", id(), r.code);
  return false;
}

// A plain connection has no handshake: it finishes at once and counts as open.
JHttpRequest::IoResult JHttpRequest::HandshakeStep() {
  CountOpen();
  return IoResult{};
}

// connected_ is set and the queue flushed under one sendLock_, so no EnqueueLocked runs between
// them. Bytes queued earlier go out here, and later ones go through EnqueueLocked's own flush.
// FinishSend runs after the lock is released because it may call listeners and Unregister.
void JHttpRequest::MarkConnectedAndFlush() {
  SendStatus status;
  i32 code = 0;
  std::string text;
  {
    sys::JMutexLock guard(sendLock_);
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

// closed_ is set first so that ParsingStopped ends a parse in progress. The session and the
// descriptor are closed under ioLock_, so no read or write is halfway through a call on that
// descriptor. Queued bytes are dropped.
bool JHttpRequest::Close() {
  LogInfo("Destroying %s channel..0x%llX", Secure() ? "https" : "http", id());
  closed_.store(true);
  generation_.fetch_add(1);
  connected_.store(0);
  int fd;
  {
    sys::JMutexLock io(ioLock_);
    CloseSession();
    fd = socket_.exchange(-1);
    platform::CloseSocket(fd);
  }
  if (fd >= 0) LogTrace("%s channel 0x%llX socket closed.. (%d)", KindName(), id(), fd);
  if (countedOpen_.exchange(0)) NetStatistics::AddConnection(-1);
  pollForRead_.store(false);
  queue_.Clear();
  outputPending_.store(false);
  return true;
}

void JHttpRequest::ReportSocketError(i32 code) { OnSocketError(code, platform::SocketErrorText(code)); }

// Uses the socket's pending error, or 0 when there is no socket.
void JHttpRequest::ReportSocketError() {
  int fd = socket_.load();
  ReportSocketError(fd >= 0 ? platform::PendingError(fd) : 0);
}

void JHttpRequest::ReportSslFailure(i32 code, const std::string& text) {
  LogError("SSL error: %d, reason %s", code, text.c_str());
  OnSocketError(TesselError_SslFailure, text);
}

// Without a manager the request is only closed.
void JHttpRequest::Unregister() {
  if (manager_)
    manager_->Unregister(this);
  else
    Close();
}

// --- sending -----------------------------------------------------------

void JHttpRequest::MarkActivity() { lastActivityMs_.store(sys::GetTickMs()); }

// Queued bytes count as pending only once connected, so no stall is measured before the connection
// is up.
void JHttpRequest::UpdateOutputState() { outputPending_.store(connected() && !queue_.empty()); }

// Sends sendBuffer_ between the BeforeSend and AfterSend hooks. The hold keeps the request from
// being deleted while the call runs.
bool JHttpRequest::SendOrQueue() {
  AcquireHold();
  BeforeSend();
  bool ok = true;
  if (sendLength_ > 0) ok = SendOrQueue(sendBuffer_.data(), sendLength_);
  AfterSend();
  ReleaseHold();
  return ok;
}

// Runs with sendLock_ held. It writes only when the queue was empty; otherwise earlier bytes are
// still waiting and the new ones go behind them. While not connected it answers kBlocked, and the
// bytes wait for MarkConnectedAndFlush.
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

// Null or empty data is a successful no-op.
bool JHttpRequest::SendOrQueue(const char* data, u64 length) {
  if (!data || length == 0) return true;
  AcquireHold();
  i32 code = 0;
  std::string text;
  SendStatus status;
  {
    sys::JMutexLock guard(sendLock_);
    status = EnqueueLocked(data, length, &code, &text);
  }
  bool ok = FinishSend(status, code, text);
  ReleaseHold();
  return ok;
}

// Unlike SendOrQueue, this refuses before the connection is up instead of queuing.
bool JHttpRequest::Send() {
  if (sendLength_ == 0) return true;
  if (!connected()) return false;
  return SendOrQueue(sendBuffer_.data(), sendLength_);
}

// Not connected means nothing to write yet, which is still success. A blocked flush does not wake
// the manager again, since the caller is that thread.
bool JHttpRequest::WritePending() {
  i32 code = 0;
  std::string text;
  SendStatus status;
  {
    sys::JMutexLock guard(sendLock_);
    if (!connected()) return true;
    status = queue_.Flush(&code, &text);
    UpdateOutputState();
  }
  // Called by the manager's thread, which polls for the rest anyway.
  if (status == SendStatus::kBlocked) return true;
  return FinishSend(status, code, text);
}

// The last progress plus the limit: last output at 1000 ms with a 5000 ms limit is due at 6000 ms.
double JHttpRequest::OutputStallDueMs() const {
  if (!OutputPending()) return std::numeric_limits<double>::infinity();
  return lastOutputMs_.load() + sendStallLimitMs_.load();
}

void JHttpRequest::ReportStall() { FinishSend(SendStatus::kStalled, 0, std::string()); }

// Infinity when there is no limit, a worker holds the request, or there is no socket. With a limit
// of 10000, last activity at 1000 and now at 5000, it returns 11000 without asking. At now = 12000
// it returns 11000 if an answer is awaited, else 22000.
double JHttpRequest::AnswerDueMs(double nowMs) {
  const u32 limit = answerTimeoutMs_.load();
  if (limit == 0 || !IsWorkerIdle() || socket_.load() < 0) return std::numeric_limits<double>::infinity();
  // Asked only once the silence is long enough, as AwaitsAnswer may take
  // the owner's lock: an earlier due time is only looked at again then.
  const double due = lastActivityMs_.load() + limit;
  if (due > nowMs || AwaitsAnswer()) return due;
  return nowMs + limit;
}

// Maps the transport's IoResult onto a SendStatus. kWouldBlock saves the events the rest needs in
// outputEvents_, and both kClosed and kPeerDropped become kPeerClosed.
JHttpRequest::SendStatus JHttpRequest::WriteSome(const char* data, u64 length, u64* written, i32* code,
                                                 std::string* text) {
  *written = 0;
  IoResult r;
  {
    sys::JMutexLock io(ioLock_);
    if (socket_.load() < 0) return SendStatus::kGone;
    r = SendSome(data, length);
  }
  switch (r.status) {
    case IoStatus::kDone:
      *written = r.bytes;
      return SendStatus::kSent;
    case IoStatus::kWouldBlock:
      outputEvents_.store(r.waitFor);
      return SendStatus::kBlocked;
    case IoStatus::kGone:
      return SendStatus::kGone;
    case IoStatus::kClosed:
    case IoStatus::kPeerDropped:
      return SendStatus::kPeerClosed;
    case IoStatus::kSocketError:
      *code = r.code;
      return SendStatus::kSocketError;
    case IoStatus::kTlsError:
      *code = r.code;
      *text = std::move(r.text);
      return SendStatus::kTlsError;
  }
  return SendStatus::kGone;
}

// n > 0 counts bytes. A negative n other than would-block is an error. n == 0 or would-block waits
// for POLLOUT.
JHttpRequest::IoResult JHttpRequest::SendSome(const char* data, u64 length) {
  IoResult r;
  int error = 0;
  ssize_t n = platform::SendSome(socket_.load(), data, length, &error);
  if (n > 0) {
    r.bytes = static_cast<u64>(n);
  } else if (n < 0 && error != platform::kSockWouldBlock) {
    r.status = IoStatus::kSocketError;
    r.code = error;
  } else {
    r.status = IoStatus::kWouldBlock;
    r.waitFor = POLLOUT;
  }
  return r;
}

// n == 0 is the peer's orderly close.
JHttpRequest::IoResult JHttpRequest::ReceiveSome(char* data, u64 length) {
  IoResult r;
  int error = 0;
  ssize_t n = platform::ReceiveSome(socket_.load(), data, length, &error);
  if (n > 0) {
    r.bytes = static_cast<u64>(n);
  } else if (n == 0) {
    r.status = IoStatus::kClosed;
  } else if (error == platform::kSockWouldBlock) {
    r.status = IoStatus::kWouldBlock;
    r.waitFor = POLLIN;
  } else {
    r.status = IoStatus::kSocketError;
    r.code = error;
  }
  return r;
}

// Turns a send result into listener calls and must run without sendLock_ held. It returns true
// only for kSent and kBlocked; every failure also unregisters the request.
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
      LogTrace("%s channel 0x%llX unexpected closed by server...", KindName(), id());
      Unregister();
      OnSocketError(TesselError_ClosedByServer, kUnexpectedClose);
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
  // Read while the request is surely alive: once busy_ drops below, it may be deleted and manager_
  // can no longer be read.
  JConnectionManager* manager = manager_;
  {
    // runLock_ keeps two steps of one request from running at once.
    sys::JMutexLock run(runLock_);
    try {
      BeforeReceive();
      if (connected()) Receive();
      AfterReceive();
    } catch (...) {
      // Nothing thrown while reading or parsing may end the worker: the
      // request fails instead.
      FailAfterException("receive step");
    }
  }
  busy_.fetch_sub(1);  // from here on the request may be gone
  if (manager) manager->StepDone();
}

// Checked by the parser's stop callback and by Receive after each feed.
bool JHttpRequest::ParsingStopped() const {
  return closed_.load() || (manager_ && !manager_->running());
}

// Must be called inside a catch block, because the bare throw rethrows the active exception to get
// its text. Every call is wrapped so that noexcept holds. open is sampled first, so a request with
// no socket is neither reported nor unregistered.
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

// n == 0 asks the parser to consume what it already buffers and does not count as activity. A
// negative result unregisters the request.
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
  if (!connected()) return false;
  LogVerbose("%s channel 0x%llX ready to read data", KindName(), id());
  if (!parser_) {
    Unregister();
    return false;
  }
  // Several reads per step (until the socket is empty, or the step's
  // budget is spent): the socket stays out of the manager's poll while the
  // step runs, and every hand-off to a worker costs more than a read.
  bool pending = false;
  // After kReadsPerStep rounds the step ends, unless the last read left bytes inside the
  // transport.
  for (u32 round = 0;; ++round) {
    // Bytes the transport holds already (decrypted) are invisible to the
    // poll: they are read now, whatever the budget says.
    if (round >= kReadsPerStep && !pending) return true;
    u64 space = parser_->GetFreeSpace();
    if (space == 0) {
      // A full buffer is not a closed connection: the parser consumes some
      // of it now or reports it.
      if (!FeedParser(0)) return false;
      continue;
    }
    IoResult r;
    {
      sys::JMutexLock io(ioLock_);
      if (socket_.load() < 0) return false;
      r = ReceiveSome(parser_->GetWritePointer(), space);
      // Taken under the same ioLock_ as the read, so it describes the transport state that read
      // left behind.
      pending = r.status == IoStatus::kDone && BytesPending();
    }
    switch (r.status) {
      case IoStatus::kDone:
        break;
      case IoStatus::kWouldBlock:
        return true;
      case IoStatus::kGone:
        return false;
      // A close by the peer returns true: the listener has been told and the step ends normally.
      case IoStatus::kClosed:
        LogTrace("%s channel 0x%llX closed by server...", KindName(), id());
        Unregister();
        OnSocketError(TesselError_ClosedByServer, kClosedByServer);
        return true;
      case IoStatus::kPeerDropped:
        LogTrace("%s channel 0x%llX unexpected closed by server...", KindName(), id());
        Unregister();
        OnSocketError(TesselError_ClosedByServer, kUnexpectedClose);
        return true;
      case IoStatus::kSocketError:
        ReportSocketError(r.code);
        Unregister();
        return false;
      case IoStatus::kTlsError:
        ReportSslFailure(r.code, r.text);
        Unregister();
        return false;
    }
    if (Secure())
      LogVerbose("Https channel 0x%llX decrypt %d bytes OK...", id(), static_cast<int>(r.bytes));
    else
      LogVerbose("Http channel 0x%llX received bytes %d OK...", id(), static_cast<int>(r.bytes));
    NetStatistics::AddReceivedPackets(1);
    NetStatistics::AddReceivedBytes(r.bytes);
    if (!FeedParser(r.bytes)) return false;
    // A disconnect (or close) made by a listener during this step ends it:
    // what is still unread is not delivered.
    if (ParsingStopped()) return true;
    // Read on until the socket is empty: what follows (often the close
    // right behind an answer) costs one more read now, instead of another
    // hand-off from the network thread.
  }
}

// --- the pending queue -------------------------------------------------

void JHttpRequest::PendingQueue::Push(const char* data, u64 length) {
  // EnqueueLocked already holds sendLock_; taking it again relies on it being recursive, as MoveTo
  // notes.
  sys::JMutexLock guard(owner_->sendLock_);
  entries_.emplace_back(data, length);
}

// Writes the front entry from offset_, and a partial write moves offset_ on. For example, 600 of
// 1000 bytes sent leaves offset_ at 600, and the next 400 pop the entry. Each write that makes
// progress restarts both the stall and the answer timers. kBlocked keeps the queue; any other
// failure drops every entry.
JHttpRequest::SendStatus JHttpRequest::PendingQueue::Flush(i32* code, std::string* text) {
  sys::JMutexLock guard(owner_->sendLock_);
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

// Appends every entry to other in order and leaves this queue empty.
void JHttpRequest::PendingQueue::MoveTo(PendingQueue& other) {
  sys::JMutexLock guard(owner_->sendLock_);
  // Recursive: the same lock again when both queues belong to one request.
  sys::JMutexLock otherGuard(other.owner_->sendLock_);
  for (std::string& entry : entries_) other.entries_.push_back(std::move(entry));
  entries_.clear();
  offset_ = 0;
}

void JHttpRequest::PendingQueue::Clear() {
  sys::JMutexLock guard(owner_->sendLock_);
  entries_.clear();
  offset_ = 0;
}

size_t JHttpRequest::PendingQueue::size() {
  sys::JMutexLock guard(owner_->sendLock_);
  return entries_.size();
}

bool JHttpRequest::PendingQueue::empty() {
  sys::JMutexLock guard(owner_->sendLock_);
  return entries_.empty();
}

}  // namespace tessel
