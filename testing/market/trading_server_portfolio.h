// The portfolio endpoints of the loopback trading server, all served from
// one account state (a book per portfolio name): the portfolio stream
// "/kv2/portfolio-zbin" (and "/kv2/portfolio-tm-zbin"), the snapshots
// "/kv2/get-portfolio-{mo,mt,cp,rp}-zbin.php" and the all-portfolios answer
// "/kv2/get-portfolio-all-zbin.php". A member of TradingServer, reached
// through its portfolio().
//
//   auto& p = market.portfolio();
//   p.SetBook("P1", book);                 // what snapshots and new streams see
//   ... ListenPortfolio("P1") ...
//   auto stream = p.WaitForStream("P1");   // the stream as the server sees it
//   p.UpsertOrder("P1", order);            // stored, and pushed to P1's streams
//   stream->Close();                       // or Break(), or p.PushGarbage("P1")
//
// A stream gets its response header at once and then, unless
// SendStateOnOpen(false), the portfolio's current state: money, orders,
// positions. Every change made through the service afterwards is pushed to
// each open stream of the portfolio as one block, in the order the changes
// were made. The stream's command lines ("PING 1") are kept by its
// FeedConnection.
//
// One-shot answers hold the book as it is when the request arrives; the
// all-portfolios answer gives, for each requested name in order, an orders
// section (active orders only when o_mode=1), a trades section and a
// closed-positions section, each with the name. A fault set with SetFault
// applies to every later one-shot answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/market/loopback_server.h"
#include "testing/market/portfolio_records.h"

namespace testing_support {

class FeedConnection;

constexpr const char* kPortfolioStreamPath = "/kv2/portfolio-zbin";
constexpr const char* kPortfolioStreamTmPath = "/kv2/portfolio-tm-zbin";
constexpr const char* kMyOrdersPath = "/kv2/get-portfolio-mo-zbin.php";
constexpr const char* kMyTradesPath = "/kv2/get-portfolio-mt-zbin.php";
constexpr const char* kMyClosePosPath = "/kv2/get-portfolio-cp-zbin.php";
constexpr const char* kRealPosPath = "/kv2/get-portfolio-rp-zbin.php";
constexpr const char* kPortfolioMassPath = "/kv2/get-portfolio-all-zbin.php";

// One portfolio's state.
struct PortfolioBook {
  std::optional<MoneyRecord> money;
  std::vector<OrderRecord> orders;
  std::vector<OwnTradeRecord> trades;
  std::vector<PositionRecord> positions;
  std::vector<ClosePosRecord> closePositions;
  std::vector<RealPosRecord> realPositions;
};

// An order counts as active in states 0 (submitted), 1 (pending), 2 (open)
// and 6 (partly filled).
bool IsActiveOrderState(int64_t state);

class PortfolioService {
 public:
  // What the one-shot answers do wrong on demand.
  enum class Fault {
    kNone,
    kCloseBeforeEnd,     // the answer without its last byte (the final end mark), then a close
    kErrorStatus,        // "HTTP/1.0 500 Internal Server Error" and no body
    kGarbage,            // records no parser accepts in place of the answer
    kOtherSectionFirst,  // all-portfolios: a section of kind 5 before the others
  };

  explicit PortfolioService(LoopbackServer& server);
  PortfolioService(const PortfolioService&) = delete;
  PortfolioService& operator=(const PortfolioService&) = delete;

  // ---- the account state ----

  void SetBook(const std::string& portfolio, PortfolioBook book);
  PortfolioBook Book(const std::string& portfolio);
  // Changes: each is stored, then pushed to the portfolio's open streams.
  void SetMoney(const std::string& portfolio, const MoneyRecord& money);
  // Replaces the order of the same id, or adds it.
  void UpsertOrder(const std::string& portfolio, const OrderRecord& order);
  void AddTrade(const std::string& portfolio, const OwnTradeRecord& trade);
  // Replaces the position of the same symbol, or adds it.
  void SetPosition(const std::string& portfolio, const PositionRecord& position);
  void AddClosePos(const std::string& portfolio, const ClosePosRecord& closePos);

  // ---- streams ----

  // New streams get the portfolio's state first (default true).
  void SendStateOnOpen(bool send);
  // The index-th stream opened for the portfolio (either path), once it
  // is; null on timeout.
  std::shared_ptr<FeedConnection> WaitForStream(const std::string& portfolio, size_t index = 0,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Streams opened for the portfolio so far, ended ones included.
  size_t StreamCount(const std::string& portfolio);
  // Every stream opened so far, in order.
  std::vector<std::shared_ptr<FeedConnection>> Streams();
  // Decoded record bytes to every open stream of the portfolio, one block
  // each; the number of streams that took them.
  size_t Push(const std::string& portfolio, const std::vector<uint8_t>& records);
  size_t PushGarbage(const std::string& portfolio) { return Push(portfolio, PortfolioGarbage()); }
  // Orderly close, or reset, of every stream of the portfolio.
  void CloseStreams(const std::string& portfolio);
  void ResetStreams(const std::string& portfolio);

  // ---- one-shot answers ----

  void SetFault(Fault fault);
  // Chunk size of the compressed answers' blocks (0: one block).
  void SetBlockSize(size_t bytes);
  // The uncompressed record stream of an answer: a snapshot by its path,
  // or the all-portfolios answer for a query (without the session cookie
  // or with it). False for an unknown path or a query without a name.
  bool SnapshotPayload(const std::string& path, const std::string& portfolio, std::vector<uint8_t>* payload);
  std::vector<uint8_t> MassPayload(const std::string& query);
  // The portfolio names of the last all-portfolios request, decoded.
  std::vector<std::string> LastMassNames();

 private:
  void HandleStream(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleSnapshot(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleMass(const LoopbackRequest& request, LoopbackConnection& conn);
  void WriteAnswer(LoopbackConnection& conn, std::vector<uint8_t> payload, bool mass);
  // Pushes records to the portfolio's streams; called with pushMu_ held.
  size_t PushLocked(const std::string& portfolio, const std::vector<uint8_t>& records);

  // Changes and their pushes, and a new stream's state, go out in one
  // order: held across the store and the writes (before mu_).
  std::mutex pushMu_;
  std::mutex mu_;  // the fields below
  std::map<std::string, PortfolioBook> books_;
  std::vector<std::pair<std::string, std::shared_ptr<FeedConnection>>> streams_;
  std::condition_variable streamsChanged_;
  bool stateOnOpen_ = true;
  Fault fault_ = Fault::kNone;
  size_t blockSize_ = 0;
  std::vector<std::string> lastMassNames_;
};

}  // namespace testing_support
