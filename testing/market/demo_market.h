// A small live market on the loopback trading server, for the example
// client and the standalone server program: three exchanges, thirty
// securities, one account with a portfolio on each exchange, and quotes,
// order books and trades that move on a timer for every security someone
// subscribed to.
//
//   testing_support::DemoMarket market;            // starts at once
//   ... log on to 127.0.0.1:market.tls_port() as market.login() ...
//   market.Stop();                                 // or let it go out of scope
//
// The logon answer's server list points the data server ("DDP") back at
// the same server's plain port, so the securities list and the feeds come
// from here too. Every feed subscription gets a snapshot right after its
// ADD (a quote, a book, the last trades), then fresh records every tick;
// one thread writes them all, so a feed sees them in order.
// Prices are random walks in whole price steps, written as exact decimals.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/market/trading_server.h"

namespace testing_support {

struct DemoMarketOptions {
  std::string login = "demo";
  std::string password = "demo";
  uint16_t plainPort = 0;  // 0: a port the OS picks
  uint16_t tlsPort = 0;
  int tickMs = 500;        // how often the market moves and pushes
  uint32_t seed = 1;       // the same seed moves prices the same way
};

class DemoMarket {
 public:
  // Starts listening and moving. Throws std::runtime_error when a port is
  // taken.
  explicit DemoMarket(DemoMarketOptions options = {});
  ~DemoMarket();
  DemoMarket(const DemoMarket&) = delete;
  DemoMarket& operator=(const DemoMarket&) = delete;

  uint16_t tls_port() const { return server_->tls_port(); }
  uint16_t plain_port() const { return server_->plain_port(); }
  const std::string& login() const { return options_.login; }
  const std::string& password() const { return options_.password; }
  TradingServer& server() { return *server_; }

  // Every symbol of the market, and a few worth watching: two shares and
  // the index future.
  std::vector<std::string> Symbols() const;
  std::vector<std::string> FeaturedSymbols() const;

  // Ticks pushed so far.
  uint64_t ticks() const;

  // Stops the timer, then the server (its connections close). Idempotent.
  void Stop();

 private:
  struct Security;

  void Tick();
  void Run();
  // Writes what the feeds are owed: snapshots for new subscriptions, and
  // on a tick fresh records for the others. Only the timer thread writes.
  void Push(bool tick);
  // Records for one subscription, made under mu_.
  std::vector<uint8_t> QuoteRecord(int id, const Security& s) const;
  std::vector<uint8_t> BookRecord(int id, const Security& s) const;
  std::vector<uint8_t> TradesRecord(int id, const Security& s, size_t count) const;
  const Security* Find(const std::string& exchange, const std::string& symbol) const;

  // The demo account: its portfolios' state lives in the server's
  // portfolio service. Working orders fill a few lots at a time as the
  // market ticks, and own trades, positions, money and closed positions
  // follow, so a portfolio stream of the account sees them.
  struct Account;
  void SeedAccount();
  // On the timer thread after a tick, outside mu_ (the service writes to
  // the streams).
  void MoveAccount();

  DemoMarketOptions options_;
  std::unique_ptr<TradingServer> server_;

  mutable std::mutex mu_;  // the market state below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool pendingAdds_ = false;  // a feed took an ADD since the last push
  // Per feed, the subscriptions that already had their snapshot. Feeds
  // stay in the server's table, so their addresses stay valid.
  std::map<const FeedConnection*, std::set<int>> snapshotted_;
  uint64_t ticks_ = 0;
  std::vector<Security> securities_;
  std::mt19937 random_;
  int64_t nextTradeNo_ = 0;
  std::thread timer_;
  std::unique_ptr<Account> account_;  // made before the timer starts, then the timer thread's alone
};

}  // namespace testing_support
