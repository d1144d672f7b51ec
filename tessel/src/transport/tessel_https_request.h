// The HTTP channel with its transfers carried by a TLS client session over
// the same socket.
//
// One client context serves the whole process (SslStartup at library
// start-up, SslCleanup at shutdown): TLS 1.0 up to 1.3, security level 0 so
// that servers speaking only TLS 1.0 still work, no certificate
// verification and no server name, as the trading servers expect.
//
// Each channel's TLS session is used under the channel's I/O lock, taken
// only around each single TLS call (and around freeing the session), so a
// sender and the receiving worker never run inside the session at once.
// The thread's TLS error queue is cleared before every call. Bytes the
// session holds already decrypted are read in the same receive step, since
// the socket's poll cannot see them.
#pragma once

#include "tessel_http_request.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace tessel {

struct Https {
  using Channel = JHttpsRequest;
};

// Library start-up: initialises the TLS library and creates the process's
// client context. False (after logging the TLS errors) when it cannot.
bool SslStartup();
// Library shutdown: frees the context. Returns true.
bool SslCleanup();
// Logs and drains the thread's TLS error queue. Returns false.
bool LogSslErrors();

// Supplies the TLS transport primitives of JHttpRequest; the loops, the
// handshake driver, the reports and the statistics are the base's.
class JHttpsRequest : public JHttpRequest {
 public:
  using JHttpRequest::JHttpRequest;
  ~JHttpsRequest() override;

  // Logs "SSL error: ..." and reports code 100 with the TLS error's text.
  void ReportSslError(u32 code, const std::string& text) { ReportSslFailure(static_cast<i32>(code), text); }

 protected:
  // Creates the session on the first step (BIO on the socket, partial
  // writes), then one SSL_connect; kDone counts the secure connection and
  // logs the cipher.
  IoResult HandshakeStep() override;
  // SSL_write; want-read/want-write and a would-block socket are
  // kWouldBlock (waiting for POLLIN on want-read).
  IoResult SendSome(const char* data, u64 length) override;
  // SSL_read; the server's close_notify is kClosed, a bare TCP close
  // kPeerDropped.
  IoResult ReceiveSome(char* data, u64 length) override;
  // SSL_pending.
  bool BytesPending() override;
  // Frees the session (and its BIO) without sending close_notify; takes
  // the secure connection off the statistics.
  void CloseSession() override;
  bool Secure() const override { return true; }

 private:
  BIO* bio_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<u32> countedSecure_{0};
};

}  // namespace tessel
