// "/kv2/get-trades-zbin.php" and "/kv2/get-prices-zbin.php": the tick
// history and the history bars of the trading server, compressed. A member
// of TradingServer, reached through its history().
//
// The service keeps the trades of each security in time order. The tick
// history answers from them: a negative count asks for the |count| latest
// trades at or before "from" (from 0: the latest of all), a positive one
// for the first count trades at or after it; the rows go out oldest first.
// Bars are built from the same trades, so they agree with every trade the
// server has handed out: one bar per period that holds trades, stamped
// with its end ("1min", "30min": the first instant after the period;
// "1day": 23:59:59 of the day), open and close the first and last trade's
// price, the volume their sum, the open interest the last trade's value.
// Bars set for a security and server interval replace the built ones.
// A page request ("from" and "to") gets the bars stamped from <= t < to,
// oldest first; a count request the next count bars from "from" on, oldest
// first, or for a negative count the |count| bars stamped at or before it,
// newest first. An unknown server interval gets an empty list.
//
// Misbehaviour on demand, per endpoint, for the next n answers (or all):
// the records then a close before the list's end, an error status, bytes
// that are no compressed answer, or records after the list's end. Bar
// answers can also be held back until the test lets them go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/market/loopback_server.h"

namespace testing_support {

constexpr const char* kTicksPath = "/kv2/get-trades-zbin.php";
constexpr const char* kBarsPath = "/kv2/get-prices-zbin.php";

class HistoryService {
 public:
  enum class Fault {
    kNone,
    kCloseBeforeEnd,  // the records, then a close without the list's end
    kErrorStatus,     // "HTTP/1.0 500 Internal Server Error" and no body
    kGarbage,         // a 200 answer whose body is no compressed stream
    kDataAfterEnd,    // the list, its end, then the records and the end again
  };
  struct Trade {
    uint64_t time = 0;  // packed
    double price = 0;
    double volume = 0;
    int64_t tradeNo = 0;
    double value = 0;
    int action = 0;
  };
  struct Bar {
    uint64_t time = 0;  // packed, the bar's stamp
    double open = 0, high = 0, low = 0, close = 0, volume = 0, openInterest = 0;
  };

  explicit HistoryService(LoopbackServer& server);
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Replaces the trades of a security; AddTrades appends (in time order).
  void SetTrades(const std::string& exchange, const std::string& security, std::vector<Trade> trades);
  void AddTrades(const std::string& exchange, const std::string& security, const std::vector<Trade>& trades);
  // Bars of a server interval ("1min", "30min", "1day") that replace the
  // ones built from trades, in time order.
  void SetBars(const std::string& exchange, const std::string& security, const std::string& interval,
               std::vector<Bar> bars);
  // The bars the service answers with for a server interval.
  std::vector<Bar> Bars(const std::string& exchange, const std::string& security, const std::string& interval);

  // The next `after` answers are good, then `times` answers (negative:
  // all) have the fault.
  void SetTicksFault(Fault fault, int times = -1, int after = 0);
  void SetBarsFault(Fault fault, int times = -1, int after = 0);
  // Chunk size of the compressed answers' blocks (0: one block).
  void SetBlockSize(size_t bytes);
  // While held, bar answers wait (each request is still recorded).
  void HoldBars(bool hold);

  // The queries received (without the session cookie), in order.
  std::vector<std::string> TickQueries();
  std::vector<std::string> BarQueries();
  bool WaitForBarQueries(size_t n);
  bool WaitForTickQueries(size_t n);

  // The uncompressed record streams of the answers to a query, and whether
  // the query was well formed.
  bool TicksPayload(const std::string& query, std::vector<uint8_t>* payload);
  bool BarsPayload(const std::string& query, std::vector<uint8_t>* payload);

  // A server interval's stamp for a trade time; 0 for an unknown interval.
  static uint64_t BarStamp(uint64_t time, const std::string& interval);

 private:
  using Key = std::pair<std::string, std::string>;
  struct FaultPlan {
    Fault fault = Fault::kNone;
    int times = 0;  // answers left; negative: all
    int after = 0;  // good answers before the first faulty one
    Fault Take();
  };

  void HandleTicks(const LoopbackRequest& request, LoopbackConnection& conn);
  void HandleBars(const LoopbackRequest& request, LoopbackConnection& conn);
  void Answer(LoopbackConnection& conn, Fault fault, std::vector<uint8_t> payload, bool wellFormed);
  std::vector<Bar> BarsLocked(const Key& key, const std::string& interval);
  static std::string StripCookie(const std::string& query);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::vector<Trade>> trades_;
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<Bar>> bars_;
  FaultPlan ticksFault_, barsFault_;
  size_t blockSize_ = 0;
  bool hold_ = false;
  std::vector<std::string> tickQueries_, barQueries_;
};

}  // namespace testing_support
