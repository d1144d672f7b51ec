// The logon: "POST /kv2/login.php" with login and password, and the text
// answer whose tagged sections give the session cookie, the portfolios, the
// exchanges, the news lines, the server lists, the server's version and, on
// refusal, the server's message.
#pragma once

#include <atomic>
#include <string>
#include <type_traits>
#include <vector>

#include "tessel/listeners.h"
#include "tessel/logon_records.h"
#include "tessel_https_request.h"
#include "tessel_parser.h"
#include "tessel_request_framework.h"

namespace tessel {

class JInstance;

// A server of the logon answer.
struct JServerEntry {
  std::string name;  // "OMS", "OMS_SSL", "DDP" or another type
  std::string url;
  std::string third;
};

// Port scrambling: ports divisible by 3 stay; others map into 20000..31999.
u16 ScramblePort(u16 port);

// Reads the logon answer. The answer is complete at the end of its body:
// when Content-Length is reached if the answer carries one, else when the
// server closes (Finish). Exactly one outcome is delivered per logon: the
// instance's OnLogon and one report to the listener. The outcome is claimed
// from the instance (logon number logonId), so that a Connect that timed
// out or was aborted meanwhile and the answer never both report. At most
// JInstance::kMaxServerEntries server entries are kept; a cookie line loses
// its trailing blanks.
class JLogonParser : public TesselParser {
 public:
  JLogonParser(JInstance* owner, TesselLogonListener* listener, u32 logonId = 0);

  i32 ParseBody(const char* data, u64 size) override;
  i32 OnHeader(const char* name, const char* value) override;
  // Reports to the listener and ends the logon unsuccessfully.
  i32 OnError(i32 code, const char* text) override;
  // Accepts 401 (its body is read like any other); refuses everything else
  // with the reason phrase and -1001.
  i32 OnStatus(const char* data, u64 size, const char* status, const char* reason) override;

  // The connection ended: completes an answer that ran to the close, or
  // reports the close when no answer arrived.
  void Finish();
  // A socket failure before the outcome: reported with code and text; the
  // instance hears of it with an empty cookie and no servers.
  void Fail(const std::string& text, i32 code);
  bool outcomeDelivered() const { return delivered_.load(); }

 private:
  void TakeLine(const char* line, size_t length);
  void Complete();
  void ErrorPage(const char* data, size_t size);
  // Claims the single outcome of a refusal; false when it was already
  // delivered.
  bool Claim();
  // With the answer's cookie and servers, or (a socket failure) without.
  void Refuse(const std::string& text, i32 code, bool withAnswer = true);

  JInstance* owner_;
  TesselLogonListener* listener_;
  u32 logonId_;
  std::string cookie_, caps_, updateThird_, updateFirst_, version_, message_;
  u32 section_ = 0;
  JDateTime updateWhen_ = 0;
  std::vector<JPortfolioEntry> portfolios_;
  std::vector<std::string> exchanges_;
  std::vector<std::string> news_;
  std::vector<JServerEntry> servers_;
  JServerEntry current_;
  bool serversCut_ = false;
  // Body framing.
  i64 contentLength_ = -1;
  u64 bodyTaken_ = 0;
  bool sawLineEnd_ = false;
  std::atomic<bool> delivered_{false};
};

// The logon request: "POST /kv2/login.php" over the channel kind. Its
// parser completes the answer when the connection ends.
template <typename Kind>
class JHttpLogon : public Kind::Channel {
 public:
  JHttpLogon(JConnectionManager* manager, JLogonParser* parser, const sockaddr_in& server, std::string login,
             std::string password, TesselLogonListener* listener)
      : Kind::Channel(manager, parser, server),
        logonParser_(parser),
        login_(std::move(login)),
        password_(std::move(password)),
        listener_(listener) {}

  bool BuildRequest() override { return BuildLogonRequest(*this, login_, password_); }
  void OnSocketError(i32 code, const std::string& text) override { ReportLogonSocketError(*this, *logonParser_, code, text); }

 private:
  JLogonParser* logonParser_;  // owned by the channel
  std::string login_;
  std::string password_;
  TesselLogonListener* listener_;
};

// The request text, with login and password percent-encoded.
bool BuildLogonRequest(JHttpRequest& request, const std::string& login, const std::string& password);
// Errors are logged; the first one before the answer's outcome is the
// outcome. A close completes an answer that ran to the end of the
// connection.
void ReportLogonSocketError(JHttpRequest& request, JLogonParser& parser, i32 code, const std::string& text);

template <typename Kind>
class JHttpLogonRequestFactory : public JHttpRequestFactory {
 public:
  JHttpLogonRequestFactory(std::string login, std::string password, TesselLogonListener* listener,
                           const sockaddr_in& server, JInstance* owner, u32 logonId = 0,
                           const std::atomic<bool>* abortFlag = nullptr)
      : login_(std::move(login)), password_(std::move(password)), listener_(listener), server_(server), owner_(owner),
        logonId_(logonId), abortFlag_(abortFlag) {}

  JHttpRequest* Create(JConnectionManager* manager) override {
    auto* parser = new (std::nothrow) JLogonParser(owner_, listener_, logonId_);
    if (!parser) return nullptr;
    auto* request = new (std::nothrow) JHttpLogon<Kind>(manager, parser, server_, login_, password_, listener_);
    if (!request) {
      delete parser;  // the request owns it from here on
      return nullptr;
    }
    // The blocking TLS handshake of the logon gives up when a Disconnect
    // raises the flag.
    if constexpr (std::is_base_of_v<JHttpsRequest, JHttpLogon<Kind>>) request->SetAbortFlag(abortFlag_);
    return request;
  }

 private:
  std::string login_;
  std::string password_;
  TesselLogonListener* listener_;
  sockaddr_in server_;
  JInstance* owner_;
  u32 logonId_;
  const std::atomic<bool>* abortFlag_;
};

}  // namespace tessel
