#include "testing/market/loopback_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/signals.h"
#include "platform/socket.h"

namespace testing_support {

namespace loopback_detail {

// What the server shares with its connections. Connections keep it alive
// through a shared pointer, so a connection outliving its server still has a
// valid stop descriptor to poll (which stays signalled: it is never drained).
struct Shared {
  // Throws when the stop descriptor could not be made, so no server exists without a way to wake
  // its threads.
  Shared() {
    if (!stop.valid()) throw std::runtime_error("loopback server: no wake-up descriptor");
  }

  // The flag is set before the signal, so any thread woken by the descriptor already sees stopped
  // as true.
  void Stop() {
    stopped.store(true);
    stop.Signal();
  }

  platform::Waker stop;
  std::atomic<bool> stopped{false};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  Chunking chunking;
  std::vector<LoopbackRequest> requests;
  size_t accepted = 0;
};

}  // namespace loopback_detail

namespace {

using Clock = std::chrono::steady_clock;
using loopback_detail::Shared;

// A header that reaches 64 KiB without its blank line is refused as bad instead of being buffered
// further.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A Content-Length above 64 MiB makes the request bad before any body is read.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// ReadLine gives up once more than 1 MiB is buffered without a newline.
constexpr size_t kMaxLineBytes = 1024 * 1024;
// How long an orderly close waits for the client to close its side.
constexpr std::chrono::milliseconds kDrainTime{2000};

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // A negative or very long timeout means no deadline, which also keeps now() plus the timeout
  // from overflowing; PollTimeout turns that into -1.
  if (timeout.count() < 0 || timeout > std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return Clock::now() + timeout;
}

int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // One extra millisecond, because the cast truncates: 2.4 ms left gives 2, polled as 3, so the
  // poll does not end just short of the deadline. The cap keeps the value inside an int.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// A key and self-signed certificate made once per process; the context that
// uses them is shared by every server (SSL_new on one context is thread-safe).
SSL_CTX* ServerContext() {
  // The static is made once even with concurrent first callers; if the lambda throws, the next
  // call tries again.
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    if (!key || !cert || !c) throw std::runtime_error("loopback server: TLS setup failed");
    // Version value 2 is X.509 v3, since the field counts from zero.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a day back to ten years ahead, so a client clock slightly behind or a long run
    // does not fall outside the validity window.
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("loopback server: signing failed");

    // Clients may offer anything from TLS 1.0 up, at security level 0.
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    // A maximum of 0 leaves the upper protocol version unbounded.
    SSL_CTX_set_max_proto_version(c, 0);
    // Lets a retried SSL_write after WANT_READ or WANT_WRITE pass a different buffer address than
    // the first attempt.
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate(c, cert) != 1 || SSL_CTX_use_PrivateKey(c, key) != 1)
      throw std::runtime_error("loopback server: loading the certificate failed");
    // The context holds its own references to the certificate and key, so these are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

// Listens on 127.0.0.1 at *port (0: a port the OS picks) and stores the
// port it got.
int Listen(uint16_t* port) {
  // Kept because ListenLoopback overwrites *port; the error message names the port that was asked
  // for.
  const uint16_t asked = *port;
  int error = 0;
  int fd = platform::ListenLoopback(port, &error);
  // The listener must be non-blocking because AcceptLoop accepts after poll and treats a
  // would-block result as nothing to do. On either failure the descriptor is closed before
  // throwing.
  if (fd < 0 || (error = platform::SetNonBlocking(fd, true)) != 0) {
    platform::CloseSocket(fd);
    throw std::runtime_error("loopback server: listen on 127.0.0.1:" + std::to_string(asked) +
                             " failed: " + platform::SocketErrorText(error));
  }
  return fd;
}

// ASCII case-insensitive comparison; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

enum class Parse { kDone, kMore, kBad };

// Parses one request from the front of `in`. On kDone, `*used` is its length.
Parse ParseRequest(const std::string& in, LoopbackRequest* req, size_t* used) {
  // The method must be upper-case letters: anything else (a TLS hello on the
  // plain port, garbage) is refused at once instead of waiting for a header
  // end that never comes.
  size_t i = 0;
  while (i < in.size() && in[i] >= 'A' && in[i] <= 'Z') ++i;
  // "GET /x" stops at i = 3 on a space and goes on; a TLS hello stops at i = 0 and is bad. When
  // every byte so far is an upper-case letter (i equals the size), more input is awaited.
  if (i < in.size() && (i == 0 || in[i] != ' ')) return Parse::kBad;

  size_t pos = 0;
  std::vector<std::string_view> lines;
  std::string_view view(in);
  for (;;) {
    size_t nl = view.find('\n', pos);
    // No complete line yet: more input is wanted until the buffer passes the header limit.
    if (nl == std::string_view::npos) return in.size() > kMaxHeaderBytes ? Parse::kBad : Parse::kMore;
    // A newline found beyond the header limit is refused even when all its bytes arrived at once.
    if (nl >= kMaxHeaderBytes) return Parse::kBad;
    std::string_view line = view.substr(pos, nl - pos);
    // Bare LF line endings are accepted as well as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    // The blank line ends the header; pos then points at the first body byte.
    if (line.empty()) break;
    lines.push_back(line);
  }
  // A blank line before any request line is refused.
  if (lines.empty()) return Parse::kBad;

  std::string_view first = lines[0];
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // The request line needs two spaces: "GET / HTTP/1.1" gives sp1 = 3 and sp2 = 5, so method
  // "GET", target "/", version "HTTP/1.1". A two-part line such as "GET /" is bad.
  if (sp2 == std::string_view::npos) return Parse::kBad;
  req->method = std::string(first.substr(0, sp1));
  req->target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version = std::string(first.substr(sp2 + 1));
  if (req->target.empty() || req->version.rfind("HTTP/", 0) != 0) return Parse::kBad;
  size_t q = req->target.find('?');
  // The path is the target before the first '?', the query what follows it; with no '?' the path
  // is the whole target and the query is empty.
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);

  req->headers.clear();
  size_t body_len = 0;
  for (size_t k = 1; k < lines.size(); ++k) {
    size_t colon = lines[k].find(':');
    // One header line without a colon, or with an empty name, makes the whole request bad.
    if (colon == std::string_view::npos || colon == 0) return Parse::kBad;
    std::string name(lines[k].substr(0, colon));
    std::string value(Trim(lines[k].substr(colon + 1)));
    // Only Content-Length sets the body length, and a later one replaces an earlier one; any other
    // header leaves the body empty.
    if (EqualsNoCase(name, "Content-Length")) {
      // At most ten digits keeps strtoull from overflowing; "9999999999" parses and is then
      // refused by the 64 MiB limit. Signs, spaces and empty values are refused.
      if (value.empty() || value.size() > 10 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return Parse::kBad;
      body_len = std::strtoull(value.c_str(), nullptr, 10);
      if (body_len > kMaxBodyBytes) return Parse::kBad;
    }
    req->headers.emplace_back(std::move(name), std::move(value));
  }
  // The body has not fully arrived yet; pos never exceeds the size, so the subtraction cannot
  // wrap.
  if (in.size() - pos < body_len) return Parse::kMore;
  req->body = in.substr(pos, body_len);
  *used = pos + body_len;
  // Raw holds the request's exact bytes, header and body.
  req->raw = in.substr(0, *used);
  return Parse::kDone;
}

}  // namespace

// ---- LoopbackRequest ----

std::string LoopbackRequest::Header(std::string_view name) const {
  // The first matching header wins; a missing header and an empty one both give "", which
  // HasHeader tells apart.
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return v;
  return "";
}

bool LoopbackRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.first, name)) return true;
  return false;
}

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(std::shared_ptr<Shared> shared, int fd, bool tls, int id)
    : shared_(std::move(shared)), tls_(tls), id_(id), wake_(std::make_unique<platform::Waker>()), fd_(fd) {
  // Each connection has its own wake descriptor, so one connection can be ended without stopping
  // the server.
  if (!wake_->valid()) throw std::runtime_error("loopback server: no wake-up descriptor");
}

LoopbackConnection::~LoopbackConnection() {
  // The serving thread normally released the socket already; this covers a
  // connection that never got one.
  if (ssl_) SSL_free(ssl_);
  platform::CloseSocket(fd_);
}

// The signal is never drained, so it ends the current wait and every later WaitFor on this
// connection.
void LoopbackConnection::Wake() { wake_->Signal(); }

LoopbackConnection::Wait LoopbackConnection::WaitFor(int fd, short events, Clock::time_point deadline) {
  // The wake descriptor is never drained: once the connection is closed every
  // wait ends at once, even one that started on a descriptor number that has
  // been closed meanwhile.
  for (;;) {
    pollfd fds[3] = {{wake_->fd(), POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}, {fd, events, 0}};
    int error = 0;
    // With fd -1 only the two wake descriptors are polled, so the wait is a pure sleep until wake,
    // stop or deadline; Pause and the stalls rely on this.
    int n = platform::PollSockets(fds, fd >= 0 ? 3 : 2, PollTimeout(deadline), &error);
    // A failed poll is treated like a stop.
    if (n < 0) return Wait::kStopped;
    // Wake and stop are checked before readiness, so a closed connection reports kStopped even
    // when its socket is ready.
    if (fds[0].revents || fds[1].revents) return Wait::kStopped;
    if (n > 0) return Wait::kReady;
    // A poll that returned 0 before the deadline really passed loops again; with no deadline the
    // poll timeout is -1 and this is never reached.
    if (Clock::now() >= deadline) return Wait::kTimeout;
  }
}

bool LoopbackConnection::is_open() {
  std::lock_guard<std::mutex> lock(ioMu_);
  // Open means not marked unwritable, socket not closed, and server not stopped.
  return writable_ && fd_ >= 0 && !shared_->stopped.load();
}

bool LoopbackConnection::Handshake() {
  std::unique_lock<std::mutex> lock(ioMu_);
  ssl_ = SSL_new(ServerContext());
  // On failure ssl_ may already be set; Finish or the destructor frees it.
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
  SSL_set_accept_state(ssl_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    int err = SSL_get_error(ssl_, r);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      ERR_clear_error();
      return false;
    }
    int fd = fd_;
    // The lock is released while waiting so Shut or Reset on another thread can proceed.
    lock.unlock();
    // No deadline: a client that stalls mid-handshake holds this thread until the connection is
    // woken or the server stops.
    if (WaitFor(fd, events, Clock::time_point::max()) != Wait::kReady) return false;
    lock.lock();
    // Checked again after relocking, because Reset may have closed the socket and freed ssl_ while
    // unlocked.
    if (fd_ < 0 || !writable_) return false;
  }
}

// Appends the bytes of one successful read to in_ and returns true; returns false on end of
// stream, error, closed connection, stop or deadline.
bool LoopbackConnection::FillInput(Clock::time_point deadline) {
  char buf[16384];
  std::unique_lock<std::mutex> lock(ioMu_);
  for (;;) {
    if (fd_ < 0 || !writable_ || shared_->stopped.load()) return false;
    short events = POLLIN;
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      int err = SSL_get_error(ssl_, n);
      // A TLS read can need the socket writable first, so it waits for POLLOUT.
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return false;  // end of stream (with or without close_notify) or failure
      }
    } else {
      int error = 0;
      ssize_t n = platform::ReceiveSome(fd_, buf, sizeof buf, &error);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      // An orderly close by the client returns false but leaves the connection writable, so an
      // answer can still go out.
      if (n == 0) return false;
      // A hard receive error marks the connection unwritable and wakes any other waiting thread.
      if (error != platform::kSockWouldBlock) {
        writable_ = false;
        lock.unlock();
        Wake();
        return false;
      }
    }
    int fd = fd_;
    lock.unlock();
    if (WaitFor(fd, events, deadline) != Wait::kReady) return false;
    lock.lock();
  }
}

bool LoopbackConnection::SendAll(std::string_view bytes) {
  std::unique_lock<std::mutex> lock(ioMu_);
  while (!bytes.empty()) {
    if (fd_ < 0 || !writable_ || shared_->stopped.load()) return false;
    short events = POLLOUT;
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so a large buffer is written in pieces of at most 2^30
      // bytes.
      int len = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
      int n = SSL_write(ssl_, bytes.data(), len);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      // A TLS write can need input first, so it waits for POLLIN.
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        writable_ = false;
        lock.unlock();
        Wake();
        return false;
      }
    } else {
      int error = 0;
      ssize_t n = platform::SendSome(fd_, bytes.data(), bytes.size(), &error);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // A send of zero bytes or a real error ends writing for good and wakes waiters, like a TLS
      // write failure.
      if (n == 0 || error != platform::kSockWouldBlock) {
        writable_ = false;
        lock.unlock();
        Wake();
        return false;
      }
    }
    int fd = fd_;
    lock.unlock();
    // No deadline here: a client that never reads blocks the writer until the connection is woken
    // or the server stops.
    if (WaitFor(fd, events, Clock::time_point::max()) != Wait::kReady) return false;
    lock.lock();
  }
  return true;
}

bool LoopbackConnection::Pause(std::chrono::milliseconds pause) {
  // True only when the whole pause elapsed; a wake or stop ends it early with false.
  return WaitFor(-1, 0, Clock::now() + pause) == Wait::kTimeout;
}

bool LoopbackConnection::Write(std::string_view bytes) {
  Chunking chunking;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    // The settings are copied under the shared mutex, so a SetChunking during a write takes effect
    // only for later writes.
    chunking = shared_->chunking;
  }
  return Write(bytes, chunking);
}

bool LoopbackConnection::Write(std::string_view bytes, Chunking chunking) {
  // An empty write sends nothing and just reports whether the connection is still open.
  if (bytes.empty()) return is_open();
  if (chunking.piece_size == 0) return SendAll(bytes);
  while (!bytes.empty()) {
    // Ten bytes with piece size 4 go out as 4, 4 and 2, with a pause after the first two pieces
    // and none after the last.
    size_t n = std::min(chunking.piece_size, bytes.size());
    if (!SendAll(bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
    if (!bytes.empty() && chunking.pause.count() > 0 && !Pause(chunking.pause)) return false;
  }
  return true;
}

bool LoopbackConnection::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = DeadlineAfter(timeout);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ioMu_);
      if (!writable_) return false;
      size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        // For "abc\r\n" nl is 4 and end is 3, so the line is "abc"; the newline and CR are removed
        // from the buffer with it.
        size_t end = nl > 0 && in_[nl - 1] == '\r' ? nl - 1 : nl;
        line->assign(in_, 0, end);
        in_.erase(0, nl + 1);
        return true;
      }
      // No newline within 1 MiB: false, and the buffered bytes are left in place.
      if (in_.size() > kMaxLineBytes) return false;
    }
    if (!FillInput(deadline)) return false;
  }
}

bool LoopbackConnection::ReadRequest(LoopbackRequest* request, std::chrono::milliseconds timeout) {
  // kBad and kEnd both come back as false here.
  return NextRequest(request, DeadlineAfter(timeout)) == Next::kRequest;
}

LoopbackConnection::Next LoopbackConnection::NextRequest(LoopbackRequest* request,
                                                         Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(ioMu_);
      if (!writable_) return Next::kEnd;
      // Blank lines between requests are tolerated.
      size_t skip = 0;
      while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
      // Only leading CR and LF bytes are dropped; a request starting with anything else goes to
      // the parser.
      in_.erase(0, skip);
      if (!in_.empty()) {
        LoopbackRequest req;
        size_t used = 0;
        Parse p = ParseRequest(in_, &req, &used);
        // A bad request leaves its bytes in the buffer; Serve answers 400 and ends the connection.
        if (p == Parse::kBad) return Next::kBad;
        if (p == Parse::kDone) {
          in_.erase(0, used);
          req.tls = tls_;
          req.connection_id = id_;
          {
            std::lock_guard<std::mutex> slock(shared_->mu);
            // The request is recorded before the handler runs, so Requests() shows it even if the
            // handler then fails to answer.
            shared_->requests.push_back(req);
            shared_->cv.notify_all();
          }
          *request = std::move(req);
          return Next::kRequest;
        }
      }
    }
    // End of stream, timeout or stop with an incomplete request buffered gives kEnd, and the
    // partial bytes are dropped with the connection.
    if (!FillInput(deadline)) return Next::kEnd;
  }
}

bool LoopbackConnection::WaitPeerClosed(std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    // An already closed socket counts as not seeing the client's close; a wake or stop during the
    // wait also gives false.
    if (fd_ < 0) return false;
    fd = fd_;
  }
  // Reports the client's FIN without consuming what it sent.
  return WaitFor(fd, platform::kPollPeerClosed, DeadlineAfter(timeout)) == Wait::kReady;
}

void LoopbackConnection::KeepAlive() {
  std::lock_guard<std::mutex> lock(ioMu_);
  // Serve resets the choice to kClose before each handler, so KeepAlive and KeepOpen apply to one
  // request only.
  after_ = After::kKeepAlive;
}

void LoopbackConnection::KeepOpen() {
  std::lock_guard<std::mutex> lock(ioMu_);
  after_ = After::kKeepOpen;
}

LoopbackConnection::After LoopbackConnection::after() {
  std::lock_guard<std::mutex> lock(ioMu_);
  return after_;
}

void LoopbackConnection::Shut(bool notify) {
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    // Runs once; a later Close, CloseAbruptly or the Shut inside Finish does nothing.
    if (fd_ < 0 || shut_) return;
    // Marked unwritable first so a concurrent SendAll stops at its next check.
    writable_ = false;
    shut_ = true;
    if (ssl_ && notify && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // sends close_notify; the client's answer is not awaited
      ERR_clear_error();
    }
    // Only the sending side is shut; the descriptor stays open so Finish can still drain and close
    // it.
    platform::ShutdownSend(fd_);
  }
  Wake();
}

// With TLS, sends close_notify before the FIN once the handshake finished.
void LoopbackConnection::Close() { Shut(true); }

// Sends the FIN without close_notify, so a TLS client sees the stream end without a TLS close.
void LoopbackConnection::CloseAbruptly() { Shut(false); }

void LoopbackConnection::Reset() {
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    // Does nothing when the socket is already closed.
    if (fd_ < 0) return;
    writable_ = false;
    // The linger setting is applied before the socket is closed; fd_ becomes -1, so every later
    // read, write or wait on the socket fails.
    platform::SetLingerAbort(fd_);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    platform::CloseSocket(fd_);
    fd_ = -1;
  }
  Wake();
}

// Called by Serve at the end of every connection: shut the sending side, drain, then free the TLS
// state and close the socket.
void LoopbackConnection::Finish() {
  Shut(true);
  int fd;
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    fd = fd_;
  }
  if (fd >= 0) {
    // Closing a socket that still holds unread bytes sends a reset, which may
    // destroy the answer before the client read it. Read and drop what the
    // client still sends until it closes (or for a short while).
    auto deadline = Clock::now() + kDrainTime;
    char buf[16384];
    // Draining stops on server stop, deadline, the client's close, or a receive error; encrypted
    // bytes on a TLS connection are dropped unread too.
    while (!shared_->stopped.load()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}};
      int error = 0;
      int n = platform::PollSockets(fds, 2, PollTimeout(deadline), &error);
      // n <= 0 covers both the drain deadline and a failed poll.
      if (n <= 0 || fds[1].revents) break;
      ssize_t r = platform::ReceiveSome(fd, buf, sizeof buf, &error);
      if (r == 0 || (r < 0 && error != platform::kSockWouldBlock)) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    writable_ = false;
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    platform::CloseSocket(fd_);
    fd_ = -1;
  }
  Wake();
}

// ---- ConnectionRegistry ----

void ConnectionRegistry::Add(std::shared_ptr<LoopbackConnection> conn) {
  // The registry holds shared pointers, so the connections stay alive for the test after their
  // handlers return.
  std::lock_guard<std::mutex> lock(mu_);
  conns_.push_back(std::move(conn));
  cv_.notify_all();
}

bool ConnectionRegistry::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // True once at least n connections were added within the timeout, counting ones added before the
  // call.
  return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

std::shared_ptr<LoopbackConnection> ConnectionRegistry::Get(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  // An index past the end gives nullptr instead of throwing.
  return i < conns_.size() ? conns_[i] : nullptr;
}

size_t ConnectionRegistry::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer() : LoopbackServer(0, 0) {}

LoopbackServer::LoopbackServer(uint16_t plain_port, uint16_t tls_port)
    : shared_(std::make_shared<Shared>()), plainPort_(plain_port), tlsPort_(tls_port) {
  platform::IgnoreSigpipeIfDefault();
  // Making the TLS context here moves its cost, and any failure to throw, into the constructor.
  ServerContext();  // made before the first client arrives
  defaultHandler_ = Reply(HttpResponse(404, "Not Found", ""));
  plainFd_ = Listen(&plainPort_);
  try {
    // A throwing constructor runs no destructor, so the plain listener is closed here before the
    // exception goes on.
    tlsFd_ = Listen(&tlsPort_);
  } catch (...) {
    platform::CloseSocket(plainFd_);
    throw;
  }
  // Started last, so the accept thread sees both listening descriptors already set.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Stop() {
  // Stop is signalled first so the accept loop and every connection wait end; a second call finds
  // nothing to join and closes descriptors already set to -1.
  shared_->Stop();
  // Joined before the listeners close and before workers_ is touched, because the accept thread
  // polls those descriptors and edits workers_.
  if (acceptThread_.joinable()) acceptThread_.join();
  platform::CloseSocket(plainFd_);
  platform::CloseSocket(tlsFd_);
  plainFd_ = tlsFd_ = -1;
  for (auto& w : workers_) w.thread.join();
  workers_.clear();
}

void LoopbackServer::AcceptLoop() {
  int next_id = 0;
  while (!shared_->stopped.load()) {
    // Threads of connections that ended are joined as we go.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Only workers whose done flag is set are joined, so reaping never blocks the loop.
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    pollfd fds[3] = {{plainFd_, POLLIN, 0}, {tlsFd_, POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}};
    int error = 0;
    // The one-second timeout lets finished workers be reaped even when no connection arrives.
    int n = platform::PollSockets(fds, 3, 1000, &error);
    if (n < 0) break;
    // After a stop signal the loop condition ends the loop.
    if (n == 0 || fds[2].revents) continue;
    for (int k = 0; k < 2; ++k) {
      if (!fds[k].revents) continue;
      int fd = platform::AcceptConnection(k == 0 ? plainFd_ : tlsFd_, &error);
      if (fd < 0) {
        // Would-block and aborted connections are skipped; other errors back off 10 ms, still
        // ending early on stop.
        if (error != platform::kSockWouldBlock && error != platform::kSockConnAborted) {
          pollfd stop{shared_->stop.fd(), POLLIN, 0};
          platform::PollSockets(&stop, 1, 10, &error);  // out of descriptors: back off instead of spinning
        }
        continue;
      }
      // Small chunked pieces are sent without Nagle delay.
      platform::SetNoDelay(fd, true);
      auto conn = std::shared_ptr<LoopbackConnection>(
          new LoopbackConnection(shared_, fd, k == 1, ++next_id));
      {
        std::lock_guard<std::mutex> lock(shared_->mu);
        ++shared_->accepted;
        shared_->cv.notify_all();
      }
      // Shared between the worker and the accept loop so the loop can tell which threads have
      // ended.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, conn, done] {
                            Serve(conn);
                            done->store(true);
                          }),
                          done});
    }
  }
}

void LoopbackServer::Serve(std::shared_ptr<LoopbackConnection> conn) {
  // The silent modes apply only to TLS connections: no handshake at all, or a handshake and then
  // nothing; either waits until woken or stopped.
  if (conn->tls() && silentBeforeHandshake_.load()) {
    conn->WaitFor(-1, 0, Clock::time_point::max());
  } else if (conn->tls() && silentAfterHandshake_.load()) {
    if (conn->Handshake()) conn->WaitFor(-1, 0, Clock::time_point::max());
  } else if (!conn->tls() || conn->Handshake()) {
    for (;;) {
      LoopbackRequest req;
      auto next = conn->NextRequest(&req, Clock::time_point::max());
      // A malformed request gets a short refusal; an ended stream nothing.
      if (next == LoopbackConnection::Next::kBad)
        conn->SendAll("HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      if (next != LoopbackConnection::Next::kRequest) break;
      {
        std::lock_guard<std::mutex> lock(conn->ioMu_);
        // Each request starts with kClose, so a handler that chooses nothing gets one answer and
        // then Finish.
        conn->after_ = LoopbackConnection::After::kClose;
      }
      // Route returns a copy of the handler, so it runs without routesMu_ held and Handle may
      // change routes meanwhile.
      Route(req.path)(req, *conn);
      auto after = conn->after();
      // Keep-alive continues only while the connection is still open; otherwise the connection is
      // finished.
      if (after == LoopbackConnection::After::kKeepAlive && conn->is_open()) continue;
      if (after == LoopbackConnection::After::kKeepOpen) {
        // Until the server stops or someone closes the connection.
        conn->WaitFor(-1, 0, Clock::time_point::max());
      }
      break;
    }
  }
  // Every path through Serve ends here, the silent and keep-open waits included.
  conn->Finish();
}

LoopbackHandler LoopbackServer::Route(const std::string& path) {
  std::lock_guard<std::mutex> lock(routesMu_);
  auto it = routes_.find(path);
  // Exact path match only; the query is not part of the key.
  return it != routes_.end() ? it->second : defaultHandler_;
}

void LoopbackServer::Handle(const std::string& path, LoopbackHandler handler) {
  std::lock_guard<std::mutex> lock(routesMu_);
  // Registering a path again replaces its handler.
  routes_[path] = std::move(handler);
}

void LoopbackServer::HandleDefault(LoopbackHandler handler) {
  std::lock_guard<std::mutex> lock(routesMu_);
  defaultHandler_ = std::move(handler);
}

void LoopbackServer::SetChunking(Chunking chunking) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->chunking = chunking;
}

std::vector<LoopbackRequest> LoopbackServer::Requests() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  // Returns a copy, so the caller reads it without holding the mutex.
  return shared_->requests;
}

size_t LoopbackServer::RequestCount() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->requests.size();
}

bool LoopbackServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  // Counts every request since the server started, not only those after the call.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->requests.size() >= n; });
}

size_t LoopbackServer::AcceptedCount() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->accepted;
}

bool LoopbackServer::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->accepted >= n; });
}

// ---- answers ----

std::string HttpResponse(int status, std::string_view reason, std::string_view body,
                         const HeaderList& extra, bool content_length) {
  // Always HTTP/1.0; without Content-Length a client can only find the body's end by the
  // connection closing.
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Extra headers follow in the given order, written as given.
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

std::string BadStatusLine() { return "NONSENSE\r\nContent-Length: 0\r\n\r\n"; }

std::string OversizedHeaderResponse(size_t header_bytes) {
  std::string out = "HTTP/1.0 200 OK\r\n";
  int k = 0;
  // For header_bytes 100: the 17-byte status line, plus "X-Filler-0: " makes 29, then min(1000,
  // 71) + 1 = 72 x's give 101 and the CRLF 103, which ends the loop. The inner min keeps the
  // subtraction from wrapping once out is past header_bytes.
  while (out.size() + 2 < header_bytes) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Filler-%d: ", k++);
    out += name;
    out.append(std::min<size_t>(1000, header_bytes - std::min(header_bytes, out.size())) + 1, 'x');
    out += "\r\n";
  }
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

std::string GarbageBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    // A fixed linear congruential sequence with a fixed start, so the same n always gives the same
    // bytes; each byte is the state's top eight bits.
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  // A leading 0xFF is not an upper-case letter, so ParseRequest refuses these bytes at once.
  if (n > 0) out[0] = static_cast<char>(0xFF);
  return out;
}

// ---- ready-made handlers ----

LoopbackHandler Reply(std::string bytes) {
  // Sends the same bytes for every request; the connection then closes, since no keep choice is
  // made.
  return [bytes = std::move(bytes)](const LoopbackRequest&, LoopbackConnection& conn) { conn.Write(bytes); };
}

LoopbackHandler Stall() {
  // Sends nothing and holds the connection until it is woken or the server stops.
  return [](const LoopbackRequest&, LoopbackConnection& conn) { conn.KeepOpen(); };
}

LoopbackHandler StallAfter(std::string bytes) {
  return [bytes = std::move(bytes)](const LoopbackRequest&, LoopbackConnection& conn) {
    conn.Write(bytes);
    conn.KeepOpen();
  };
}

LoopbackHandler CloseMidAnswer(std::string answer, size_t keep, bool abrupt) {
  // A keep past the end keeps the whole answer.
  answer.resize(std::min(keep, answer.size()));
  return [answer = std::move(answer), abrupt](const LoopbackRequest&, LoopbackConnection& conn) {
    conn.Write(answer);
    if (abrupt)
      conn.CloseAbruptly();
    else
      conn.Close();
  };
}

LoopbackHandler ResetAfter(std::string bytes) {
  return [bytes = std::move(bytes)](const LoopbackRequest&, LoopbackConnection& conn) {
    // With empty bytes nothing is written before the socket is closed.
    if (!bytes.empty()) conn.Write(bytes);
    conn.Reset();
  };
}

LoopbackHandler KeepOpenIn(std::shared_ptr<ConnectionRegistry> registry, std::string bytes) {
  return [registry = std::move(registry), bytes = std::move(bytes)](const LoopbackRequest&,
                                                                     LoopbackConnection& conn) {
    if (!bytes.empty()) conn.Write(bytes);
    conn.KeepOpen();
    // shared_from_this needs the connection owned by a shared pointer, as AcceptLoop makes it; the
    // connection is added after its bytes were written.
    registry->Add(conn.shared_from_this());
  };
}

}  // namespace testing_support
