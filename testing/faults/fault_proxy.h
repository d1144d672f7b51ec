// A misbehaving middleman for the fault tests: it stands between a client
// and the loopback trading server (127.0.0.1 only), hands each request on to
// the real server, and then spoils the answer in one chosen way, at a byte
// offset found from the real answer (the end of its header, the middle of
// its first records, its last bytes).
//
//   testing_support::TradingServer market;
//   testing_faults::FaultProxy proxy(market.plain_port(), testing_faults::Fault::kResetMidRecord);
//   ... point the client at proxy.plain_port() (or tls_port(): the proxy
//       ends TLS itself and talks plain HTTP to the server) ...
//
// Every connection the proxy accepts gets the same fault. Where the fault
// leaves the exchange standing (a rewritten status or length, a slow or
// padded header) the proxy relays the rest both ways as it comes: a stream
// keeps streaming, a kept-alive connection takes its next request. What the
// client sends after its request is relayed line by line (feed commands,
// kept-alive requests), which is all the protocol sends.
//
// Threads: the front server's own (one per connection, which runs the
// fault) plus one per connection that relays the client's lines. The
// destructor ends every connection and joins them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/market/loopback_server.h"

namespace testing_faults {

enum class Fault {
  kNone,               // the answer as the server gave it
  kRefused,            // nothing listens on the port
  kSilent,             // accepts the connection and the request, never answers
  kResetBeforeAnswer,  // reads the request, then resets
  kCloseBeforeAnswer,  // reads the request, then an orderly close
  kResetMidHeader,     // half of the header, then a reset
  kResetMidRecord,     // the header and half of the first body bytes, then a reset
  kCloseMidRecord,     // the same, then an orderly close
  kCloseBeforeEnd,     // the header and the first body bytes but their last four (the end mark), then a close
  kStatus500,          // the status line rewritten, the rest as it was
  kStatus302,
  kStatus999,
  kLengthShort,   // Content-Length half the body
  kLengthLong,    // Content-Length beyond the body, then the close
  kHugeHeader,    // a 10 MB header line before the blank line
  kGarbageBody,   // the body replaced by bytes no decoder accepts
  kTrickle,       // the first kTrickleBytes one every 50 ms, then the rest at once
  kStallTrickle,  // the same bytes one every kStallGapMs: each gap outlasts a client's shortened answer limit
};

constexpr size_t kTrickleBytes = 40;
constexpr int kStallGapMs = 1500;

// "reset mid-record" and the like, for the table.
const char* FaultName(Fault fault);

class FaultProxy {
 public:
  // Only requests whose path starts with `onlyPath` get the fault (all of
  // them by default); the others are relayed as they are.
  FaultProxy(uint16_t upstreamPort, Fault fault, std::string onlyPath = "");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t plain_port() const { return plainPort_; }
  uint16_t tls_port() const { return tlsPort_; }
  std::string PlainUrl() const { return "http://127.0.0.1:" + std::to_string(plainPort_) + "/"; }
  std::string TlsUrl() const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + "/"; }
  // Requests the proxy took so far.
  size_t Exchanges() const { return exchanges_.load(); }

 private:
  void Serve(const testing_support::LoopbackRequest& request, testing_support::LoopbackConnection& conn);

  const uint16_t upstreamPort_;
  const Fault fault_;
  const std::string onlyPath_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> exchanges_{0};
  testing_support::LoopbackServer front_;
  uint16_t plainPort_ = 0;
  uint16_t tlsPort_ = 0;
};

}  // namespace testing_faults
