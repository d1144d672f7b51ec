#include "tessel_https_request.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/socket.h"
#include "tessel/errors.h"
#include "log.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"

namespace tessel {

namespace {

std::atomic<SSL_CTX*> g_context{nullptr};

constexpr const char* kCreateSessionFailed = "Create SSL session failed";
constexpr const char* kUnexpectedClose = "Connection unexpected closed by server";
constexpr int kAbortSliceMs = 20;

// What one TLS call left behind, read right after it under the I/O lock
// (errno and the error queue belong to the calling thread and change with
// the next library call).
struct Outcome {
  int result = 0;
  int error = SSL_ERROR_NONE;
  int socketCode = 0;        // for SSL_ERROR_SYSCALL
  bool peerDropped = false;  // EOF without close_notify
  u32 queued = 0;            // first queued TLS error
  std::string text;          // its description
};

Outcome Examine(SSL* ssl, int result, int savedErrno) {
  Outcome o;
  o.result = result;
  if (result > 0) {
    ERR_clear_error();
    return o;
  }
  o.error = SSL_get_error(ssl, result);
  unsigned long first = ERR_peek_error();
  if (first) {
    char buffer[256];
    ERR_error_string_n(first, buffer, sizeof buffer);
    o.queued = static_cast<u32>(first);
    o.text = buffer;
  }
  if (o.error == SSL_ERROR_SYSCALL) {
    if (first != 0 && ERR_GET_LIB(first) == ERR_LIB_SYS)
      o.socketCode = platform::SocketErrorFromErrno(ERR_GET_REASON(first));
    else if (first == 0 && (result == 0 || savedErrno == 0))
      o.peerDropped = true;
    else
      o.socketCode = platform::SocketErrorFromErrno(savedErrno);
  } else if (o.error == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // Newer TLS libraries report a bare TCP close this way.
    o.peerDropped = true;
  }
  if (o.text.empty()) o.text = "TLS failure " + std::to_string(o.error);
  ERR_clear_error();
  return o;
}

bool WantsNetwork(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

}  // namespace

bool SslStartup() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return LogSslErrors();
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context, 0);
  // Level 0 keeps the legacy signature algorithms a TLS 1.0 server needs.
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX* previous = g_context.exchange(context);
  if (previous) SSL_CTX_free(previous);
  return true;
}

bool SslCleanup() {
  SSL_CTX* context = g_context.exchange(nullptr);
  if (context) SSL_CTX_free(context);
  return true;
}

bool LogSslErrors() {
  while (unsigned long e = ERR_get_error()) {
    char descr[256];
    ERR_error_string_n(e, descr, sizeof descr);
    const char* reason = ERR_reason_error_string(e);
    LogError("SSL error: %lu, descr %s, reason %s", e, descr, reason ? reason : "");
  }
  return false;
}

JHttpsRequest::~JHttpsRequest() { FreeSession(); }

void JHttpsRequest::FreeSession() {
  std::lock_guard<sys::JMutex> io(ioLock_);
  if (ssl_) SSL_free(ssl_);  // frees the socket BIO with it
  ssl_ = nullptr;
  bio_ = nullptr;
}

bool JHttpsRequest::CreateSession(bool& wantMore) {
  wantMore = false;
  bool setupFailed = false;
  Outcome o;
  std::string cipher;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    int fd = socket_.load();
    if (fd < 0) return false;
    if (!ssl_) {
      ERR_clear_error();
      SSL_CTX* context = g_context.load();
      ssl_ = context ? SSL_new(context) : nullptr;
      if (ssl_) {
        bio_ = BIO_new_socket(fd, BIO_NOCLOSE);
        if (bio_) {
          SSL_set_bio(ssl_, bio_, bio_);
          // Writes report partial progress, so that a long text is bounded
          // by a stall, not by its total time.
          SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        } else {
          SSL_free(ssl_);
          ssl_ = nullptr;
        }
      }
      if (!ssl_) {
        LogSslErrors();
        setupFailed = true;
      }
    }
    if (!setupFailed) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_connect(ssl_);
      o = Examine(ssl_, r, errno);
      if (r == 1) {
        const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
        cipher = name ? name : "";
      }
      pollForRead_.store(o.error == SSL_ERROR_WANT_READ);
    }
  }
  if (setupFailed) {
    OnSocketError(TesselError_SslFailure, kCreateSessionFailed);
    LogError("Create SSL session failed for channel 0x%llX, code %d", id(), -1);
    return false;
  }
  if (o.result == 1) {
    LogTrace("SSL handshake for channel 0x%llX OK, encrypted method is %s", id(), cipher.c_str());
    if (countedSecure_.exchange(1) == 0) NetStatistics::AddSecureConnection(1);
    return true;
  }
  if (WantsNetwork(o.error)) {
    wantMore = true;
    return false;
  }
  OnSocketError(TesselError_SslFailure, kCreateSessionFailed);
  LogError("Create SSL session failed for channel 0x%llX, code %d", id(), o.error);
  return false;
}

bool JHttpsRequest::Connect(bool notify, bool async) {
  if (socket_.load() >= 0) return true;
  if (!JHttpRequest::Connect(async, async)) return false;
  if (async) return true;
  // The socket is connected, blocking, and not yet registered. The
  // handshake runs on it non-blocking, in short waits, so that the abort
  // flag (raised by another thread) ends it within one wait.
  int fd = socket_.load();
  if (int e = platform::SetNonBlocking(fd, true)) {
    OnSocketError(e, "");
    return false;
  }
  const double deadline = sys::GetTickMs() + kHandshakeTimeoutMs;
  bool wantMore = false;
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
    platform::WaitSocket(fd, pollForRead() ? POLLIN : POLLOUT, static_cast<int>(std::min<double>(left, kAbortSliceMs)) + 1);
  }
  if (!notify) return platform::SetNonBlocking(fd, false) == 0;
  // Connected before the manager can see the socket, so it never takes it
  // for a connect still in progress.
  MarkConnectedAndFlush();
  if (manager_) manager_->Register(this);
  LogInfo("Https channel 0x%llX OK..", id());
  return true;
}

bool JHttpsRequest::OnConnected() {
  bool wantMore = false;
  if (CreateSession(wantMore)) {
    LogInfo("Https channel 0x%llX OK..", id());
    MarkConnectedAndFlush();
    AfterConnect();
    return true;
  }
  return wantMore;
}

bool JHttpsRequest::Close() {
  LogInfo("Destroying https channel..0x%llX", id());
  closed_.store(true);
  generation_.fetch_add(1);
  connected_.store(0);
  int fd;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    if (ssl_) SSL_free(ssl_);  // no close_notify is sent
    ssl_ = nullptr;
    bio_ = nullptr;
    fd = socket_.exchange(-1);
    platform::CloseSocket(fd);
  }
  if (fd >= 0) LogTrace("Https channel 0x%llX socket closed.. (%d)", id(), fd);
  if (countedSecure_.exchange(0)) NetStatistics::AddSecureConnection(-1);
  pollForRead_.store(false);
  queue_.Clear();
  outputPending_.store(false);
  return true;
}

JHttpRequest::SendStatus JHttpsRequest::WriteSome(const char* data, u64 length, u64* written, i32* code,
                                                  std::string* text) {
  *written = 0;
  Outcome o;
  {
    std::lock_guard<sys::JMutex> io(ioLock_);
    if (!ssl_ || socket_.load() < 0) return SendStatus::kGone;
    ERR_clear_error();
    errno = 0;
    // After a want-read/write the queue passes the same remainder again.
    int r = SSL_write(ssl_, data, static_cast<int>(std::min<u64>(length, INT_MAX)));
    o = Examine(ssl_, r, errno);
  }
  if (o.error == SSL_ERROR_NONE) {
    *written = static_cast<u64>(o.result);
    return SendStatus::kSent;
  }
  if (WantsNetwork(o.error) || (o.error == SSL_ERROR_SYSCALL && o.socketCode == platform::kSockWouldBlock)) {
    outputEvents_.store(o.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    return SendStatus::kBlocked;
  }
  if (o.peerDropped) return SendStatus::kPeerClosed;
  if (o.error == SSL_ERROR_SYSCALL) {
    *code = o.socketCode;
    return SendStatus::kSocketError;
  }
  *code = o.error;
  *text = o.text;
  return SendStatus::kTlsError;
}

bool JHttpsRequest::Receive() {
  if (!connected()) return false;
  LogVerbose("Https channel 0x%llX ready to read data", id());
  if (!parser_) {
    Unregister();
    return false;
  }
  for (u32 round = 0;; ++round) {
    u64 space = parser_->GetFreeSpace();
    if (space == 0) {
      if (!FeedParser(0)) return false;
      continue;
    }
    Outcome o;
    bool pending = false;
    {
      std::lock_guard<sys::JMutex> io(ioLock_);
      if (!ssl_) return false;
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(ssl_, parser_->GetWritePointer(), static_cast<int>(std::min<u64>(space, INT_MAX)));
      o = Examine(ssl_, r, errno);
      if (r > 0) pending = SSL_pending(ssl_) > 0;
    }
    switch (o.error) {
      case SSL_ERROR_NONE:
        break;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return true;
      case SSL_ERROR_ZERO_RETURN:
        LogTrace("Https channel 0x%llX closed by server...", id());
        Unregister();
        OnSocketError(TesselError_ClosedByServer, kClosedByServer);
        return true;
      default:
        if (o.peerDropped) {
          LogTrace("Https channel 0x%llX unexpected closed by server...", id());
          Unregister();
          OnSocketError(TesselError_ClosedByServer, kUnexpectedClose);
          return true;
        }
        if (o.error == SSL_ERROR_SYSCALL) {
          ReportSocketError(o.socketCode);
        } else {
          ReportSslError(static_cast<u32>(o.error), o.text);
        }
        Unregister();
        return false;
    }
    LogVerbose("Https channel 0x%llX decrypt %d bytes OK...", id(), o.result);
    NetStatistics::AddReceivedPackets(1);
    NetStatistics::AddReceivedBytes(static_cast<u64>(o.result));
    if (!FeedParser(static_cast<u64>(o.result))) return false;
    if (ParsingStopped()) return true;
    // Decrypted bytes still inside the session are invisible to the poll:
    // they are read now, whatever the step's read budget says.
    if (!pending && round + 1 >= kReadsPerStep) return true;
  }
}

}  // namespace tessel
