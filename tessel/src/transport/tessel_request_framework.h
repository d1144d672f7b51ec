// How request families are built.
//
// Every exchange is one request (a channel) paired with one response
// parser, both made by a small factory that the instance builds on its
// stack and hands to the connection manager:
//
//   constexpr const char* kSource = "src\\tessel_alerts";
//   constexpr u32 kSocketErrorLine = 120;  // the line a socket error's log names
//
//   class JGetAlertsRequest : public JOneShotRequest<Http> {
//    public:
//     JGetAlertsRequest(JConnectionManager* m, TesselParser* p, const sockaddr_in& s,
//                       TesselAlertsListener* l, u64 cookie, i64 alertNo)
//         : JOneShotRequest<Http>(m, p, s, kSource, kSocketErrorLine), listener_(l), cookie_(cookie) {
//       url_ = "/kv2/get-alerts-zbin.php?alert=" + std::to_string(alertNo);
//     }
//    protected:
//     void ReportError(const std::string& text, i32 code) override {
//       if (listener_) listener_->OnError(cookie_, text, code);
//     }
//     ...
//   };
//
//   struct JGetAlertsFactory : JHttpRequestFactory {
//     JHttpRequest* Create(JConnectionManager* m) override {
//       auto* parser = new (std::nothrow) JAlertsParser(listener, cookie);
//       auto* request = NewRequest<JGetAlertsRequest>(m, parser, server, listener, cookie, alertNo);
//       if (request) parser->SetResultLatch(request->resultLatch());
//       return request;
//     }
//     ...  // copies of the parameters, listener, cookie, server
//   };
//
//   JGetAlertsFactory f{...};
//   return m_connectionManager->Execute(&f, nullptr, true);
//
// The parser sets the request's result latch once the listener has heard
// the answer's final result (its data, or an error), so that a later close
// or reset of the connection is not reported on top of it.
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/socket.h"
#include "tessel_connection_manager.h"
#include "tessel_http_request.h"
#include "tessel_https_request.h"

namespace tessel {

class JHttpRequestFactory {
 public:
  virtual ~JHttpRequestFactory() = default;
  // A new request with its parser attached, or null (nothing made at all)
  // when either could not be made.
  virtual JHttpRequest* Create(JConnectionManager* manager) = 0;
};

// Makes Request(manager, parser, server, args...). Null, with the parser
// deleted, when the parser is null or the request cannot be made.
template <typename Request, typename... Args>
Request* NewRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                    Args&&... args) {
  if (!parser) return nullptr;
  Request* request = new (std::nothrow) Request(manager, parser, server, std::forward<Args>(args)...);
  if (!request) delete parser;
  return request;
}

// True when no byte is a control character, a blank or DEL (0x00-0x20,
// 0x7F): nothing that could split the request line or start a header.
// 8-bit bytes (names in CP1251, sent raw) pass.
bool IsRequestLineSafe(std::string_view text);

// The GET request text of a channel: "GET <url>&<cookie> HTTP/1.0", the
// User-Agent, the Host (the channel's server) and the extra header. A url
// or cookie that is not request-line safe (above) is refused: the parser
// reports -1001 and nothing is written (false).
bool BuildGetRequest(JHttpRequest& request);

template <typename Kind>
class JGetRequest : public Kind::Channel {
 public:
  using Kind::Channel::Channel;
  bool BuildRequest() override { return BuildGetRequest(*this); }
};

// Tells a one-shot request that its listener has heard the final result.
class JResultLatch {
 public:
  void Set() { done_.store(true); }
  // True for the first caller only.
  bool TrySet() { return !done_.exchange(true); }
  bool IsSet() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

// The socket-error rule of one-shot requests, given the family's source
// name and line for the log:
//  - before the final result: a code other than 0 is logged and reported
//    with " (<address>:<port>)" after the text; a close (code 0) is
//    reported as it is, so the client always hears back;
//  - after it: codes other than 0 are only logged, closes are silent.
void ReportOneShotSocketError(JHttpRequest& request, JResultLatch& latch, i32 code, const std::string& text,
                              const char* sourceFile, u32 sourceLine,
                              void (*report)(JHttpRequest&, const std::string&, i32));

template <typename Kind>
class JOneShotRequest : public JGetRequest<Kind> {
 public:
  JOneShotRequest(JConnectionManager* manager, TesselParser* parser, const sockaddr_in& server,
                  const char* sourceFile, u32 sourceLine)
      : JGetRequest<Kind>(manager, parser, server), sourceFile_(sourceFile), sourceLine_(sourceLine) {}

  void OnSocketError(i32 code, const std::string& text) override {
    ReportOneShotSocketError(*this, result_, code, text, sourceFile_, sourceLine_,
                             [](JHttpRequest& r, const std::string& t, i32 c) {
                               static_cast<JOneShotRequest&>(r).ReportError(t, c);
                             });
  }

  JResultLatch* resultLatch() { return &result_; }

 protected:
  // The listener's error operation, in its own shape.
  virtual void ReportError(const std::string& text, i32 code) = 0;

 private:
  JResultLatch result_;
  const char* sourceFile_;
  u32 sourceLine_;
};

}  // namespace tessel
