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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/market/loopback_server.h"
#include "testing/market/trading_server_orders.h"
#include "testing/market/trading_server_order_stream.h"
#include "testing/market/trading_server_history.h"
#include "testing/market/trading_server_periphery.h"
#include "testing/market/trading_server_portfolio.h"
#include "testing/market/trading_server_alerts.h"
#include "testing/market/zbin_encoder.h"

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

// A request query's items in order, values decoded with FormDecode; items
// without '=' (the session cookie is one) are left out.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query);

// The same items by name (the last one wins).
std::map<std::string, std::string> QueryByName(std::string_view query);

// ---- streaming feeds ----

constexpr const char* kQuotesFeedPath = "/kv2/quotes-zbin";
constexpr const char* kOrdersFeedPath = "/kv2/orders-zbin";
constexpr const char* kTradesFeedPath = "/kv2/trades-zbin";
constexpr const char* kMessagesFeedPath = "/kv2/messages-zbin";

// One open feed as the server sees it. The server reads the client's
// command lines as they come ("ADD <id> <key1> <key2>", "REMOVE ...",
// "PING 1"), keeps the ids subscribed, and writes what the test pushes as
// one compressed stream (each push its own block, ended by an end mark).
class FeedConnection {
 public:
  FeedConnection(std::shared_ptr<LoopbackConnection> conn, LoopbackRequest request);

  const LoopbackRequest& request() const { return request_; }
  // Writes the response header (once); feeds answer it at once unless the
  // service holds headers.
  bool SendHeader();
  // Every command line received, in order, each with its "\n".
  std::vector<std::string> Lines();
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A command line arrived before the response header was written.
  bool CommandBeforeHeader();
  // Subscribed ids with their keys.
  std::map<int, std::pair<std::string, std::string>> Subscriptions();
  // The id subscribed for the keys, once it is; -1 on timeout.
  int WaitForId(const std::string& key1, const std::string& key2,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Compresses decoded record bytes as the next block of the stream, and
  // writes it (cut by the server's chunking).
  bool Push(const std::vector<uint8_t>& records);
  // The compressing half alone, and the writing half, for a caller that
  // times its writes.
  std::vector<uint8_t> Encode(const std::vector<uint8_t>& records);
  bool WriteRaw(std::string_view bytes);
  // Orderly close; reset (the client sees ECONNRESET).
  void Close();
  void Break();
  // The client closed the feed, or it was closed here.
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Runs on the connection's thread: reads commands until the end.
  void Serve(const std::function<std::vector<uint8_t>(int, const std::string&, const std::string&)>& onAdd);

 private:
  std::shared_ptr<LoopbackConnection> conn_;
  LoopbackRequest request_;
  std::mutex writeMu_;  // the encoder and the order of writes
  ZbinEncoder encoder_;
  size_t encoded_ = 0;  // encoder bytes handed out so far
  std::mutex mu_;
  std::condition_variable cv_;
  bool headerWritten_ = false;  // under mu_
  bool early_ = false;
  bool ended_ = false;
  std::vector<std::string> lines_;
  std::map<int, std::pair<std::string, std::string>> subs_;
};

// The four feed endpoints. A member of TradingServer; its state outlives
// it as long as connection threads still use it.
class FeedService {
 public:
  // Records pushed right after each ADD: made from its id and keys.
  using Script = std::function<std::vector<uint8_t>(int id, const std::string& key1, const std::string& key2)>;

  explicit FeedService(LoopbackServer& server);

  // The index-th feed opened on the path (0-based), once it is; null on
  // timeout.
  std::shared_ptr<FeedConnection> WaitForFeed(const std::string& path, size_t index = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t FeedCount(const std::string& path);
  // New feeds write their response header only when SendHeader is called.
  void HoldHeaders(bool hold);
  void SetScript(const std::string& path, Script script);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class TradingServer {
 public:
  TradingServer();
  // On these ports of 127.0.0.1 (0: one the OS picks).
  TradingServer(uint16_t plainPort, uint16_t tlsPort);
  // Stops the connections first: their handlers use the members below.
  ~TradingServer() { server_.Stop(); }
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

  // The streaming feeds.
  FeedService& feeds() { return feeds_; }

  // The message history.
  PeripheryService& periphery() { return periphery_; }

  // The account's portfolios: stream, snapshots, all-portfolios answer.
  PortfolioService& portfolio() { return portfolio_; }
  // The order server: one-shot order answers and order descriptions.
  OrderService& orders() { return orders_; }
  // The order server's kept-alive connections (the order-entry stream).
  OrderStreamService& orderStream() { return orderStream_; }
  // "https://127.0.0.1:<tls port>/" for server lists that point back here.
  std::string TlsUrl() const { return "https://127.0.0.1:" + std::to_string(tls_port()) + "/"; }
  // The tick history and the history bars.
  HistoryService& history() { return history_; }

  // The price alerts.
  AlertService& alerts() { return alerts_; }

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
  FeedService feeds_{server_};
  PeripheryService periphery_{server_};
  PortfolioService portfolio_{server_};
  OrderService orders_{server_};
  OrderStreamService orderStream_{orders_};
  HistoryService history_{server_};
  AlertService alerts_{server_};
};

}  // namespace testing_support
