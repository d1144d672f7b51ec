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

class JHttpsRequest : public JHttpRequest {
 public:
  // The blocking handshake of a synchronous connect gives up after this.
  static constexpr u32 kHandshakeTimeoutMs = 30000;

  using JHttpRequest::JHttpRequest;
  ~JHttpsRequest() override;

  bool Connect(bool notify, bool async) override;
  bool Close() override;
  bool OnConnected() override;
  bool Receive() override;

  // The synchronous handshake gives up, reporting 10053, once *flag is
  // true (checked about every 20 ms). Null: no abort.
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }

  // One handshake step. True once the handshake is done; otherwise
  // wantMore tells whether it waits for the network (true) or failed.
  bool CreateSession(bool& wantMore);
  // Logs "SSL error: ..." and reports code 100 with the TLS error's text.
  void ReportSslError(u32 code, const std::string& text) { ReportSslFailure(static_cast<i32>(code), text); }

 protected:
  SendStatus WriteSome(const char* data, u64 length, u64* written, i32* code, std::string* text) override;

 private:
  void FreeSession();

  BIO* bio_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<u32> countedSecure_{0};
  const std::atomic<bool>* abort_ = nullptr;
};

}  // namespace tessel
