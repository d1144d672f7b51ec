// The loopback trading server: the brokerage's endpoints, scripted, on top
// of LoopbackServer (plain and TLS on 127.0.0.1).
//
//   testing_support::TradingServer market;
//   market.AddAccount({"user", "secret", testing_support::LogonScript::Accepted("cookie-1")});
//   ... tessel Logon to 127.0.0.1:market.server().tls_port() ...
//
// Each family of endpoints lives in its own source file (logon, securities
// list, feeds, ...) and registers its handlers in the constructor.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"

namespace testing_support {

// What the server answers to one login.
struct LogonScript {
  enum class Kind {
    kAnswer,     // a tagged answer (accepted when it holds a cookie)
    kErrorPage,  // `body` as it stands, status 200
    kStatus,     // `status` / `reason` with `body`
  };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string reason = "OK";
  std::string cookie;
  std::vector<std::string> portfolios;  // rows: exchange \t name [\t status [\t master]]
  std::vector<std::string> exchanges;
  std::vector<std::string> news;
  std::vector<std::pair<std::string, std::string>> servers;  // type ("OMS", "DDP", ...), url
  std::string version;
  std::string message;
  std::string update;                   // an "<update>" row, when not empty
  std::string body;                     // kErrorPage / kStatus body
  bool contentLength = true;            // false: the close ends the answer

  static LogonScript Accepted(std::string cookie);
  static LogonScript Refused(std::string message);  // 401 with the message
  // The body of a tagged answer.
  std::string Body() const;
};

// One security of the reference list the server hands out.
struct SecurityRow {
  std::string exchange = "EQ";
  std::string type = "S";
  std::string symbol;
  std::string shortName;
  std::string longName;
  int decimals = 2;
  int lotSize = 1;
  uint64_t expiry = 0;  // packed date-time
  double strike = 0;
  double punkt = 1;
  bool hasStep = true;  // the optional values up to the step
  double step = 0.01;
};

struct Account {
  std::string login;
  std::string password;
  LogonScript script;
};

// Decodes %XX escapes and '+' (as a space), as a form decoder does.
std::string FormDecode(std::string_view text);

class TradingServer {
 public:
  TradingServer();
  TradingServer(const TradingServer&) = delete;
  TradingServer& operator=(const TradingServer&) = delete;

  LoopbackServer& server() { return server_; }
  uint16_t plain_port() const { return server_.plain_port(); }
  uint16_t tls_port() const { return server_.tls_port(); }
  // "http://127.0.0.1:<plain port>/" for server lists that point back here.
  std::string PlainUrl() const;

  // Logins not in the table are refused with 401 "Bad login or password".
  void AddAccount(Account account);
  // The logins the server saw (decoded), with their decoded passwords.
  std::vector<std::pair<std::string, std::string>> Logins();

  // The securities list "/kv2/get-symbols-zbin.php" answers with.
  void SetSecurities(std::vector<SecurityRow> rows);
  // The uncompressed record stream of that answer.
  std::vector<uint8_t> GuidePayload();
  // Chunk size of the compressed answer's blocks (0: one block).
  void SetGuideBlockSize(size_t bytes);

 private:
  void HandleLogon(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleGuide(const LoopbackRequest& request, LoopbackConnection& conn);

  LoopbackServer server_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::vector<std::pair<std::string, std::string>> logins_;
  std::vector<SecurityRow> securities_;
  size_t guideBlockSize_ = 0;
  std::vector<uint8_t> guideCache_;  // the compressed answer, made once per table
};

}  // namespace testing_support
