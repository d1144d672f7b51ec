#include "tessel_https_request.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "platform/socket.h"
#include "log.h"
#include "tessel/statistics.h"

namespace tessel {

namespace {

std::atomic<SSL_CTX*> g_context{nullptr};

// What one TLS call left behind, read right after it under the I/O lock
// (the last socket error and the error queue belong to the calling thread
// and change with the next library call).
struct Outcome {
  int result = 0;
  int error = SSL_ERROR_NONE;
  int socketCode = 0;        // for SSL_ERROR_SYSCALL
  bool peerDropped = false;  // EOF without close_notify
  u32 queued = 0;            // first queued TLS error
  std::string text;          // its description
};

Outcome Examine(SSL* ssl, int result, int socketCode) {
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
    else if (first == 0 && (result == 0 || socketCode == 0))
      o.peerDropped = true;
    else
      o.socketCode = socketCode;
  } else if (o.error == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // Newer TLS libraries report a bare TCP close this way.
    o.peerDropped = true;
  }
  if (o.text.empty()) o.text = "TLS failure " + std::to_string(o.error);
  ERR_clear_error();
  return o;
}

bool WantsNetwork(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

using IoStatus = JHttpRequest::IoStatus;

// What a send or receive call's outcome means for the channel's loops.
// Only a read ends in order (close_notify); a write that meets one fails
// with the TLS library's reason.
IoStatus Classify(const Outcome& o, bool reading) {
  if (o.error == SSL_ERROR_NONE) return IoStatus::kDone;
  if (WantsNetwork(o.error)) return IoStatus::kWouldBlock;
  if (reading && o.error == SSL_ERROR_ZERO_RETURN) return IoStatus::kClosed;
  if (o.peerDropped) return IoStatus::kPeerDropped;
  if (o.error == SSL_ERROR_SYSCALL) return IoStatus::kSocketError;
  return IoStatus::kTlsError;
}

// The channel's view of one SSL_read or SSL_write. A write on a socket that
// takes nothing now is a wait, not a failure.
JHttpRequest::IoResult ResultOf(Outcome o, bool reading) {
  JHttpRequest::IoResult r;
  r.status = Classify(o, reading);
  if (!reading && r.status == IoStatus::kSocketError && o.socketCode == platform::kSockWouldBlock)
    r.status = IoStatus::kWouldBlock;
  switch (r.status) {
    case IoStatus::kDone:
      r.bytes = static_cast<u64>(o.result);
      break;
    case IoStatus::kWouldBlock:
      r.waitFor = o.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      break;
    case IoStatus::kSocketError:
      r.code = o.socketCode;
      break;
    case IoStatus::kTlsError:
      r.code = o.error;
      r.text = std::move(o.text);
      break;
    default:
      break;
  }
  return r;
}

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

JHttpsRequest::~JHttpsRequest() {
  sys::JMutexLock io(ioLock_);
  CloseSession();
}

void JHttpsRequest::CloseSession() {
  if (ssl_) SSL_free(ssl_);  // frees the socket BIO with it; no close_notify
  ssl_ = nullptr;
  bio_ = nullptr;
  if (countedSecure_.exchange(0)) NetStatistics::AddSecureConnection(-1);
}

JHttpRequest::IoResult JHttpsRequest::HandshakeStep() {
  IoResult r;
  if (!ssl_) {
    ERR_clear_error();
    SSL_CTX* context = g_context.load();
    ssl_ = context ? SSL_new(context) : nullptr;
    if (ssl_) {
      bio_ = BIO_new_socket(socket_.load(), BIO_NOCLOSE);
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
      r.status = IoStatus::kTlsError;
      r.code = -1;
      return r;
    }
  }
  ERR_clear_error();
  platform::ClearLastSocketError();
  int result = SSL_connect(ssl_);
  Outcome o = Examine(ssl_, result, platform::LastSocketError());
  if (result == 1) {
    const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
    LogTrace("SSL handshake for channel 0x%llX OK, encrypted method is %s", id(), name ? name : "");
    if (countedSecure_.exchange(1) == 0) NetStatistics::AddSecureConnection(1);
    return r;
  }
  if (WantsNetwork(o.error)) {
    r.status = IoStatus::kWouldBlock;
    r.waitFor = o.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return r;
  }
  r.status = IoStatus::kTlsError;
  r.code = o.error;
  r.text = std::move(o.text);
  return r;
}

JHttpRequest::IoResult JHttpsRequest::SendSome(const char* data, u64 length) {
  IoResult r;
  if (!ssl_) {
    r.status = IoStatus::kGone;
    return r;
  }
  ERR_clear_error();
  platform::ClearLastSocketError();
  // After a want-read/write the queue passes the same remainder again.
  int result = SSL_write(ssl_, data, static_cast<int>(std::min<u64>(length, INT_MAX)));
  return ResultOf(Examine(ssl_, result, platform::LastSocketError()), false);
}

JHttpRequest::IoResult JHttpsRequest::ReceiveSome(char* data, u64 length) {
  IoResult r;
  if (!ssl_) {
    r.status = IoStatus::kGone;
    return r;
  }
  ERR_clear_error();
  platform::ClearLastSocketError();
  int result = SSL_read(ssl_, data, static_cast<int>(std::min<u64>(length, INT_MAX)));
  return ResultOf(Examine(ssl_, result, platform::LastSocketError()), true);
}

bool JHttpsRequest::BytesPending() { return ssl_ && SSL_pending(ssl_) > 0; }

}  // namespace tessel
