// One HTTP/1.0 exchange (or one long-lived streaming exchange) over one
// stream socket: the base of every request and feed of the library.
//
// A request owns its response parser, formats its request text into a send
// buffer, opens and connects its socket, registers it with the connection
// manager, and sends the text (or queues it until an asynchronous connect
// completes). Each time the manager finds the socket readable, a pool worker
// (or the thread that found it, see tessel_connection_manager.h) runs the
// request's receive step, which feeds what arrived to the parser.
// Failures reach one overridable operation, OnSocketError.
//
// Threads and locks. Run (the receive step) runs on the manager's threads
// under the run lock; OnConnected on the one leading its network loop under
// the manager's lock;
// StartRequest, Format and SendOrQueue on the caller's thread. Lock order:
// run lock, then the manager's lock, then the send lock, then the I/O lock.
// The send lock guards the outgoing queue and the switch to connected, so
// texts from several threads never interleave and go out in the order they
// were queued. The I/O lock is held only around each single socket (or TLS)
// call and around closing, so a closed descriptor number is never used again
// by a late call.
//
// Sending never waits on the network. A text is queued; what the socket
// takes at once is written right away, the rest by the manager's thread
// whenever the socket turns writable. A queue that makes no progress for the
// send limit fails the request with -1006.
//
// Silence. While a request waits for its answer (AwaitsAnswer), the manager
// fails it with 10060 once nothing has moved on its socket (connect, bytes
// in or out) for the answer limit.
//
// Transports. The channel holds the one send loop (PendingQueue::Flush),
// the one receive loop (Receive), the one close (Close) and the one
// handshake driver (Connect, OnConnected, CreateSession). What differs
// between a plain socket and a TLS session is a handful of primitives the
// channel kind supplies (see "transport primitives" below): the base
// implements them on the plain socket, JHttpsRequest on its TLS session.
//
// Lifetime. A request is deleted by its connection manager only when it is
// idle: no pool step posted or running (the busy count) and no other thread
// inside StartRequest or a send (the hold count).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "platform/printf_format.h"
#include "platform/socket.h"
#include "sys.h"
#include "tessel/types.h"
#include "tessel_parser.h"
#include "tessel_thread_pool.h"

namespace tessel {

class JConnectionManager;
class JHttpRequest;
class JHttpsRequest;

// Channel kinds of the request templates: the plain channel here, the TLS
// one (Https) in tessel_https_request.h.
struct Http {
  using Channel = JHttpRequest;
};
struct Https;

// Percent-encodes a value for a query string: controls and space, '"', '#',
// '%', '&', '+', ';', '<', '>', '?', '[', '\', ']', '`', '{', '|', '}' and
// every byte from 0x7F up become "%XX" (upper-case hex); everything else,
// '/', ':' and '=' included, is copied.
std::string UrlEncode(const char* text, u64 length);
inline std::string UrlEncode(const std::string& text) { return UrlEncode(text.data(), text.size()); }

// Percent-encodes a name or key that goes into a query string (portfolio,
// exchange, security, channel and the like): only the bytes that would break
// the request become "%XX" (upper-case hex): 0x00-0x20, 0x7F, '#', '%', '&'
// and '+'. Every other byte, 8-bit letters included, is copied, so a server
// that decodes its query sees the same name and one that does not sees the
// ordinary names unchanged.
std::string UrlEncodeName(const std::string& text);

class JHttpRequest : public JWorkerTask {
 public:
  // A send that makes no progress for this long fails with -1006.
  static constexpr u32 kSendStallLimitMs = 30000;
  // A request waiting for its answer with nothing moving for this long
  // fails with 10060.
  static constexpr u32 kAnswerTimeoutMs = 30000;
  // Socket reads one receive step makes at most before it lets others run.
  static constexpr u32 kReadsPerStep = 32;
  // The blocking handshake of a synchronous connect gives up after this.
  static constexpr u32 kHandshakeTimeoutMs = 30000;

  static constexpr const char* kClosedByServer = "Connection closed by server";
  static constexpr const char* kTransmitError = "Request transmit error, network problem";
  static constexpr const char* kInternalError = "Internal error, channel closed";
  static constexpr const char* kUnexpectedClose = "Connection unexpected closed by server";
  static constexpr const char* kCreateSessionFailed = "Create SSL session failed";

  // The request owns parser from here on (it may be null only for
  // requests that never receive).
  JHttpRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server);
  ~JHttpRequest() override;
  JHttpRequest(const JHttpRequest&) = delete;
  JHttpRequest& operator=(const JHttpRequest&) = delete;

  // The receive step the manager's threads run. Its last access to the
  // request is lowering the busy count; the request may be deleted right
  // after.
  void Run() final;

  // What one transport primitive call did (the primitives are below).
  enum class IoStatus {
    kDone,         // bytes moved (bytes > 0), or the handshake completed
    kWouldBlock,   // nothing can move now; waitFor: POLLIN or POLLOUT
    kGone,         // the session is already closed on our side: no report
    kClosed,       // receive: the server ended the stream in order
    kPeerDropped,  // the connection ended without the session's close
    kSocketError,  // code: the socket error number
    kTlsError,     // code: the TLS library's error, text: its reason
  };
  struct IoResult {
    IoStatus status = IoStatus::kDone;
    u64 bytes = 0;
    i32 code = 0;
    short waitFor = 0;
    std::string text;
  };

  // printf-style formatting into the send buffer, which grows (256 bytes,
  // then doubling) and is reused. False on a formatting error (the buffer
  // then holds no text).
  bool Format(const char* fmt, ...) PRINTF_FORMAT(2, 3);

  // Writes the request text. The base writes nothing.
  virtual bool BuildRequest();
  // Opens and connects the socket (see the .cc); false after reporting.
  virtual bool Connect(bool notify, bool async);
  // Closes the socket, drops queued texts; may be called again.
  virtual bool Close();
  // Every failure and every close by the server ends here. Base: nothing.
  virtual void OnSocketError(i32 code, const std::string& text);
  virtual void BeforeReceive() REQUIRES(runLock_) {}
  virtual void AfterReceive() REQUIRES(runLock_) {}
  virtual void BeforeSend() {}
  virtual void AfterSend() {}
  // True: the manager deletes the request once it is unregistered and idle.
  virtual bool IsAutoRelease() { return true; }
  virtual void AfterConnect() {}
  // The manager saw the connecting socket writable. False only after a
  // fatal failure (the manager then reports and unregisters).
  virtual bool OnConnected();
  // Queues the send buffer when connected (false when not); false after
  // reporting and unregistering a failure.
  virtual bool Send();
  // Receives what has arrived into the parser; runs under the run lock.
  virtual bool Receive() REQUIRES(runLock_);

  // One handshake step of the transport (a TLS session is created on the
  // first). True once the session is ready to carry bytes; otherwise
  // wantMore tells whether it waits for the network (true; pollForRead
  // says which way) or failed (false, reported with 100 "Create SSL
  // session failed"). False without a report when the socket is closed.
  bool CreateSession(bool& wantMore);
  // The synchronous handshake gives up, reporting 10053, once *flag is
  // true (checked about every 20 ms). Null: no abort.
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }

  // Queues a copy of the send buffer; when connected, writes at once what
  // the socket takes without waiting. False only after a failure, which has
  // been reported (and the request unregistered).
  bool SendOrQueue();
  // The same for a text of the caller's (the send buffer is not touched).
  bool SendOrQueue(const char* data, u64 length);

  // --- the manager's side of sending and of the answer limit -------------
  // Queued bytes wait for a connected socket.
  bool OutputPending() const { return outputPending_.load(); }
  // What the queue waits for: POLLOUT, or POLLIN while TLS needs to read.
  short outputEvents() const { return outputEvents_.load(); }
  // Writes what the socket takes now. False after reporting a failure.
  bool WritePending();
  // When queued bytes will have made no progress for the send limit (on
  // sys::GetTickMs's clock); +inf while nothing is queued. The queue has
  // stalled once this is at or before now.
  double OutputStallDueMs() const;
  // Reports the stall (-1006) and unregisters.
  void ReportStall();
  // The request still waits for (the start of) its answer. Base: always.
  virtual bool AwaitsAnswer() { return true; }
  // When the answer limit runs out, for the manager's wait: +inf when no
  // limit applies now (none set, the socket closed, or a worker holds the
  // request); nowMs plus the limit while the request awaits nothing (it may
  // start to at any moment, and its silence counts from that send on);
  // else its last activity plus the limit. Overdue once this is at or
  // before now.
  double AnswerDueMs(double nowMs);
  // 0: not set (the manager sets it when it starts the request).
  void SetAnswerTimeoutMs(u32 ms) { answerTimeoutMs_.store(ms); }
  u32 answerTimeoutMs() const { return answerTimeoutMs_.load(); }
  // The request was closed, or its manager is stopping (a disconnect): what
  // was already read is not parsed or delivered any more.
  bool ParsingStopped() const;
  // Called from a catch block: logs the exception being handled, reports
  // kInternalError (-1001) and unregisters. Throws nothing.
  void FailAfterException(const char* where) noexcept;

  // Reports a code captured at a failure, with the system's text.
  void ReportSocketError(i32 code);
  // Reports the socket's pending error (SO_ERROR).
  void ReportSocketError();

  bool IsIdle() const { return busy_.load() == 0 && holds_.load() == 0; }
  // Pool steps: raised by the manager before posting, lowered at the end
  // of Run (or by the manager when the post did not happen).
  void AcquireBusy() { busy_.fetch_add(1); }
  void ReleaseBusy() { busy_.fetch_sub(1); }
  bool IsWorkerIdle() const { return busy_.load() == 0; }
  // Other threads using the request (StartRequest, senders): the manager
  // never deletes a held request. After ReleaseHold the caller must not
  // touch an auto-release request again.
  void AcquireHold() { holds_.fetch_add(1); }
  void ReleaseHold() { holds_.fetch_sub(1); }
  bool IsHeld() const { return holds_.load() != 0; }

  bool connected() const { return connected_.load() != 0; }
  i32 socket() const { return socket_.load(); }
  TesselParser* parser() const { return parser_.get(); }
  JConnectionManager* manager() const { return manager_; }
  const sockaddr_in& server() const { return server_; }
  // "a.b.c.d" and the host-order port of the server.
  std::string serverAddress() const;
  u16 serverPort() const;
  const std::string& url() const { return url_; }
  const std::string& extraHeader() const { return extraHeader_; }
  // The text Format wrote last (sendLength bytes) and the buffer's size.
  const char* sendData() const { return sendBuffer_.data(); }
  u64 sendLength() const { return sendLength_; }
  u64 sendCapacity() const { return sendBuffer_.size(); }
  void SetAlternateTransport(bool on) { alternateTransport_ = on ? 1 : 0; }
  // The manager polls a connecting socket for reading instead of writing
  // (a TLS handshake waiting for the server).
  bool pollForRead() const { return pollForRead_.load(); }
  // Only for tests: the bound of a send that makes no progress.
  void SetSendStallLimitMs(u32 ms) { sendStallLimitMs_.store(ms); }

 protected:
  // --- transport primitives --------------------------------------------
  // Every primitive is called with the I/O lock held and the socket open
  // (socket() >= 0), never waits, and never calls OnSocketError: the
  // caller turns the result into the report, and counts and logs the bytes
  // moved.

  // Called once per pass while the connection is not yet usable: by the
  // blocking loop of a synchronous Connect (socket non-blocking, waiting
  // in short slices between calls) and by OnConnected on the manager's
  // thread. Must advance the session's handshake by what the network
  // allows now. Returns kDone when the session is ready (having counted
  // it in the statistics and logged it), kWouldBlock with waitFor while it
  // waits for the server (POLLIN) or for room to write (POLLOUT), and
  // kTlsError with a code (-1 when the session could not be created) on a
  // failure, which the caller reports as 100 "Create SSL session failed".
  // Plain socket: counts the open connection, kDone.
  virtual IoResult HandshakeStep();
  // Called by the send loop with 0 < length. Must write at most length
  // bytes of data. kDone with bytes written (> 0); kWouldBlock with
  // waitFor; kPeerDropped, kSocketError, kTlsError or kGone on a failure.
  // After kWouldBlock the loop passes the same remainder again.
  virtual IoResult SendSome(const char* data, u64 length);
  // Called by the receive loop with 0 < length. Must read at most length
  // bytes into data. kDone with bytes read (> 0); kWouldBlock when nothing
  // is there; kClosed for the server's orderly end; kPeerDropped,
  // kSocketError, kTlsError or kGone on a failure.
  virtual IoResult ReceiveSome(char* data, u64 length);
  // Called right after a receive that returned kDone. True when the
  // transport holds bytes already read from the socket that the socket's
  // poll cannot see (decrypted data): the receive loop reads them in the
  // same step, whatever its read budget says. Plain socket: false.
  virtual bool BytesPending() { return false; }
  // Called by Close before the socket closes (and by the kind's own
  // destructor), also when there is no session. Must free the session and
  // everything it holds, send nothing, and leave the transport ready for a
  // new socket. Plain socket: nothing.
  virtual void CloseSession() {}
  // True for an encrypted transport; names the channel in log lines.
  virtual bool Secure() const { return false; }
  const char* KindName() const { return Secure() ? "Https" : "Http"; }

  enum class SendStatus {
    kSent,        // every byte went out (WriteSome: *written bytes)
    kBlocked,     // the socket takes nothing now: wait for outputEvents
    kGone,        // the socket was closed on our side meanwhile: no report
    kSocketError, // *code holds the socket error
    kStalled,     // no progress within the bound: -1006
    kPeerClosed,  // TLS: the server dropped the connection
    kTlsError,    // TLS: *code is the TLS error, *text its description
  };

  // One write of at most length bytes on the current socket, without
  // waiting: kSent with *written > 0, kBlocked (outputEvents_ set), or a
  // failure. Called with the send lock held.
  SendStatus WriteSome(const char* data, u64 length, u64* written, i32* code, std::string* text);
  // Reports a failed send and unregisters; true for kSent and kBlocked.
  // Called without the send lock.
  bool FinishSend(SendStatus status, i32 code, const std::string& text);
  // Under the send lock: queues a text (writing what goes at once when the
  // queue was empty and the socket connected). kBlocked when bytes wait.
  SendStatus EnqueueLocked(const char* data, u64 length, i32* code, std::string* text);
  // Under the send lock: refreshes what the manager reads of the queue.
  void UpdateOutputState();
  // Something moved on the socket.
  void MarkActivity();
  // Logs a TLS failure and reports it with code 100.
  void ReportSslFailure(i32 code, const std::string& text);

  // Sets connected under the send lock and sends what was queued, in
  // order, before any later text.
  void MarkConnectedAndFlush();
  // Hands n new bytes at the parser's write pointer to the parser. False
  // (and unregistered) when the parser failed.
  bool FeedParser(u64 n);
  // Removes the request from its manager (or just closes it without one).
  void Unregister();
  // The request's address, as log lines show it.
  unsigned long long id() const { return reinterpret_cast<uintptr_t>(this); }
  // +1 on the open-connections counter, remembered for Close.
  void CountOpen();

  // Texts waiting to be written, in order (also while the socket is
  // connecting).
  class PendingQueue {
   public:
    explicit PendingQueue(JHttpRequest* owner) : owner_(owner) {}
    // Appends a copy (under the send lock).
    void Push(const char* data, u64 length);
    // Writes entries from the front, in order, as far as the owner's socket
    // takes them without waiting. kSent when the queue is empty afterwards,
    // kBlocked when bytes remain; on a failure the queue is dropped and the
    // failure returned. Under the send lock.
    SendStatus Flush(i32* code, std::string* text);
    // Appends every entry of this queue to other, in order; this one ends
    // empty (under the send lock).
    void MoveTo(PendingQueue& other);
    // Drops every entry (under the send lock).
    void Clear();
    size_t size();
    bool empty();

   private:
    JHttpRequest* const owner_;
    std::deque<std::string> entries_ GUARDED_BY(owner_->sendLock_);
    u64 offset_ GUARDED_BY(owner_->sendLock_) = 0;  // bytes of the front entry already written
  };

  std::atomic<u32> connected_{0};
  std::atomic<i32> socket_{-1};
  // Bumped by every Close: a send that started on an earlier socket stops.
  std::atomic<u32> generation_{0};
  // Sized to its capacity; the text is its first sendLength_ bytes.
  std::string sendBuffer_;
  u64 sendLength_ = 0;
  JConnectionManager* manager_;
  std::unique_ptr<TesselParser> parser_;
  sys::JMutex sendLock_;
  sockaddr_in server_;
  sys::JMutex runLock_;
  std::atomic<u32> busy_{0};
  std::atomic<u32> holds_{0};
  u8 alternateTransport_ = 0;
  PendingQueue queue_{this};
  std::string url_;
  std::string extraHeader_;
  sys::JMutex ioLock_;
  std::atomic<bool> pollForRead_{false};
  std::atomic<u32> countedOpen_{0};
  std::atomic<u32> sendStallLimitMs_{kSendStallLimitMs};
  std::atomic<bool> outputPending_{false};
  std::atomic<short> outputEvents_{0};
  std::atomic<double> lastOutputMs_{0};
  std::atomic<double> lastActivityMs_{0};
  std::atomic<u32> answerTimeoutMs_{0};
  std::atomic<bool> closed_{false};  // Close ran (until the next Connect)
  const std::atomic<bool>* abort_ = nullptr;
  // OnConnected ran since the last Connect.
  std::atomic<bool> handshakeStarted_{false};
};

}  // namespace tessel
