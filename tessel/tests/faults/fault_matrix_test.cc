// The fault matrix: every request family against every way the other side
// can fail it, through the fault proxy in front of the loopback trading
// server. Whatever the fault, a listener hears at most one failure, nothing
// after it and nothing twice; a one-shot request ends in exactly one of the
// complete answer or a failure, within a bounded time; and the process
// neither crashes nor hangs. The table prints one line per cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_journal.h"
#include "tessel/tessel_all.h"
#include "tessel_instance.h"
#include "tessel_order_stream.h"
#include "testing/faults/fault_proxy.h"
#include "testing/market/alert_records.h"
#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/support/parallel_for.h"
#include "testing/support/recording_listeners.h"
#include "testing/support/recording_logger.h"

namespace fault_test {
namespace {

using testing_faults::Fault;
using testing_faults::FaultProxy;
using testing_support::PackedDate;
using testing_support::TradingServer;
using namespace std::chrono_literals;

// The library's own time limit in the cells that test it (a silent server);
// every other cell keeps the defaults.
constexpr u32 kSilentLimitMs = 1000;
// How long a cell waits for its outcome before calling it a hang: far beyond
// every limit the library keeps in these cells.
constexpr auto kOneShotBound = 20s;
// A stream has no end of its own: it is watched until its failure or its
// records come, for at most this long (the trickle takes two seconds, a
// loaded sanitizer build more; only a cell gone wrong waits it out).
constexpr auto kStreamBound = 15s;
// After the outcome, how long a cell still listens for a second one.
constexpr auto kGrace = 300ms;

enum class Kind { kLogon, kOneShot, kStream };

struct Family {
  const char* name;
  Kind kind;
  bool tls = false;  // logon over TLS; orders to the session's TLS order server
  // Fills the trading server with what the request asks for.
  std::function<void(TradingServer&)> stock;
  // Starts the request (logged on already, except for the logons).
  std::function<bool(JInstance&, Listeners&)> start;
};

std::vector<uint8_t> QuoteRecord(int id) {
  testing_support::NibbleWriter w;
  testing_support::WriteQuote(w, testing_support::SampleLongQuote(id, 1));
  return w.bytes();
}

std::vector<uint8_t> BookRecord(int id) {
  testing_support::NibbleWriter w;
  const testing_support::BookRow rows[] = {{1, 11.0, 3.0}, {2, 12.0, 6.0}};
  testing_support::WriteBook(w, id, rows);
  return w.bytes();
}

std::vector<uint8_t> TradesRecord(int id) {
  testing_support::NibbleWriter w;
  const testing_support::TradeRow rows[] = {{PackedDate(2024, 5, 6, 10, 0, 2), 101.0, 2.0, 1002, {}, {}},
                                            {PackedDate(2024, 5, 6, 10, 0, 1), 100.0, 1.0, 1001, {}, {}}};
  testing_support::WriteTrades(w, id, rows);
  return w.bytes();
}

std::vector<uint8_t> MessageRecord(int id) {
  testing_support::NibbleWriter w;
  testing_support::WriteMessage(w, {id, 42, 7, "news"});
  return w.bytes();
}

testing_support::PortfolioBook Book() {
  testing_support::PortfolioBook b;
  b.money = testing_support::SampleMoney(1);
  b.orders = {testing_support::SampleOrder(1), testing_support::SampleOrder(2)};
  b.trades = {testing_support::SampleOwnTrade(1)};
  b.positions = {testing_support::SamplePosition(1)};
  b.closePositions = {testing_support::SampleClosePos(1)};
  b.realPositions = {{"EQ", "SBER", 10}};
  return b;
}

void StockPortfolio(TradingServer& m) { m.portfolio().SetBook("P1", Book()); }

void StockFeeds(TradingServer& m) {
  m.feeds().SetScript(testing_support::kQuotesFeedPath, [](int id, auto&, auto&) { return QuoteRecord(id); });
  m.feeds().SetScript(testing_support::kOrdersFeedPath, [](int id, auto&, auto&) { return BookRecord(id); });
  m.feeds().SetScript(testing_support::kTradesFeedPath, [](int id, auto&, auto&) { return TradesRecord(id); });
  m.feeds().SetScript(testing_support::kMessagesFeedPath, [](int id, auto&, auto&) { return MessageRecord(id); });
}

bool Place(JInstance& s, Listeners& l, TesselOrderActionResultListener* listener) {
  return s.PlaceOrder("P1", "EQ", "SBER", 1, 2, 1, 0, 10.5, NAN, 3, "", "", 0, 1, 0, 7, 70, true, listener);
}

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"logon plain", Kind::kLogon, false, {}, {}},
      {"logon TLS", Kind::kLogon, true, {}, {}},
      {"securities list", Kind::kOneShot, false,
       [](TradingServer& m) {
         m.SetSecurities({{"EQ", "S", "SBER", "Sber", "Sberbank"}, {"EQ", "S", "GAZP", "Gazp", "Gazprom"}});
       },
       [](JInstance& s, Listeners& l) { return s.GetGuide(&l.securities); }},
      {"quotes feed", Kind::kStream, false, StockFeeds,
       [](JInstance& s, Listeners& l) { return s.ListenQuotes("EQ", "SBER", &l.quotes); }},
      {"order book feed", Kind::kStream, false, StockFeeds,
       [](JInstance& s, Listeners& l) { return s.ListenOrders("EQ", "SBER", &l.book); }},
      {"trades feed", Kind::kStream, false, StockFeeds,
       [](JInstance& s, Listeners& l) { return s.ListenAllTrades("EQ", "SBER", &l.trades); }},
      {"messages feed", Kind::kStream, false, StockFeeds,
       [](JInstance& s, Listeners& l) { return s.ListenMessages("NEWS", &l.messages); }},
      {"portfolio stream", Kind::kStream, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.ListenPortfolio("P1", &l.portfolio, 0); }},
      {"my orders", Kind::kOneShot, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.GetMyOrders("P1", &l.myOrders, 1); }},
      {"my trades", Kind::kOneShot, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.GetMyTrades("P1", &l.myTrades, 2); }},
      {"closed positions", Kind::kOneShot, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.GetMyClosePos("P1", &l.closePos, 3); }},
      {"real positions", Kind::kOneShot, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.GetRealPos("P1", 4, &l.realPos); }},
      {"mass request", Kind::kOneShot, false, StockPortfolio,
       [](JInstance& s, Listeners& l) { return s.GetPortfolioMass({"P1"}, 0, &l.mass, 0); }},
      {"one-shot order", Kind::kOneShot, false, [](TradingServer&) {},
       [](JInstance& s, Listeners& l) { return Place(s, l, &l.order); }},
      {"order-entry stream", Kind::kOneShot, false, [](TradingServer&) {},
       [](JInstance& s, Listeners& l) {
         return s.SetOrderStreamingListener(&l.streamedOrder) && Place(s, l, &l.streamedOrder);
       }},
      {"one-shot order TLS", Kind::kOneShot, true, [](TradingServer&) {},
       [](JInstance& s, Listeners& l) { return Place(s, l, &l.order); }},
      {"order-entry stream TLS", Kind::kOneShot, true, [](TradingServer&) {},
       [](JInstance& s, Listeners& l) {
         return s.SetOrderStreamingListener(&l.streamedOrder) && Place(s, l, &l.streamedOrder);
       }},
      {"cancel-order description", Kind::kOneShot, false,
       [](TradingServer& m) {
         m.orders().SetOrderError({123, PackedDate(2017, 5, 12, 10, 30, 0), "no funds"});
       },
       [](JInstance& s, Listeners& l) { return s.GetCancelOrderDescr(123, &l.cancelDescr, 5); }},
      {"tick history", Kind::kOneShot, false,
       [](TradingServer& m) {
         std::vector<testing_support::HistoryService::Trade> trades;
         for (int i = 0; i < 5; ++i)
           trades.push_back({PackedDate(2017, 5, 12, 10, 28 + i, 0), 100.0 + i, 1.0, 500 + i, 9.5, 1});
         m.history().SetTrades("E", "S", trades);
       },
       [](JInstance& s, Listeners& l) {
         return s.GetTicks("S", "E", PackedDate(2017, 5, 12, 10, 30, 0), static_cast<u32>(-3), &l.ticks, 6);
       }},
      {"bars page", Kind::kOneShot, false,
       [](TradingServer& m) {
         std::vector<testing_support::HistoryService::Bar> bars;
         for (int i = 1; i <= 40; ++i) bars.push_back({PackedDate(2017, 5, 12, 10, i, 0), 10, 11, 9, 10.5, 100, 0});
         m.history().SetBars("EX", "SEC", "1min", bars);
       },
       [](JInstance& s, Listeners& l) {
         return s.GetBars("EX", "SEC", kBar1Min, PackedDate(2017, 5, 12, 10, 30, 0), 0, -5, 7, &l.bars);
       }},
      {"alerts", Kind::kOneShot, false,
       [](TradingServer& m) {
         testing_support::AlertRow a;
         a.text1 = "EQ";
         a.text2 = "SBER";
         a.number = 42;
         a.time1 = PackedDate(2017, 5, 12, 10, 30, 0);
         a.real1 = 101.25;
         m.alerts().SetAlerts({a});
       },
       [](JInstance& s, Listeners& l) { return s.GetAlerts(0, &l.alerts, 8); }},
      {"message history", Kind::kOneShot, false,
       [](TradingServer& m) {
         m.periphery().SetMessages("ch", {{100, PackedDate(2017, 5, 12, 10, 30, 0), "first", "a", "b"},
                                          {101, PackedDate(2017, 5, 12, 10, 31, 0), "second", "", ""}});
       },
       [](JInstance& s, Listeners& l) { return s.GetMessages("ch", 1, 0, &l.history, 9); }},
  };
  return families;
}

const Fault kFaults[] = {
    Fault::kRefused,        Fault::kSilent,         Fault::kResetBeforeAnswer, Fault::kCloseBeforeAnswer,
    Fault::kResetMidHeader, Fault::kResetMidRecord, Fault::kCloseMidRecord,    Fault::kCloseBeforeEnd,
    Fault::kStatus500,      Fault::kStatus302,      Fault::kStatus999,         Fault::kLengthShort,
    Fault::kLengthLong,     Fault::kHugeHeader,     Fault::kGarbageBody,       Fault::kTrickle,
    Fault::kStallTrickle,
};

// What a cell may end in.
enum class Expect {
  kAnswer,            // the complete answer, no failure
  kFailure,           // exactly one failure
  kAnswerOrFailure,   // either: the fault leaves the answer whole
  kFailureOrNothing,  // one failure, or silence the rules call for (see why)
};

struct Rule {
  Expect expect;
  const char* why = "";
};

bool IsFeed(const Family& f) { return f.kind == Kind::kStream && std::string(f.name) != "portfolio stream"; }

// The order answers: plain text read by the action parser.
bool IsOrder(const Family& f) {
  const std::string name = f.name;
  return name.rfind("one-shot order", 0) == 0 || name.rfind("order-entry stream", 0) == 0;
}

Rule RuleFor(const Family& f, Fault fault) {
  switch (fault) {
    case Fault::kNone:
    case Fault::kTrickle:
      return {Expect::kAnswer};
    case Fault::kStallTrickle:
      return {Expect::kFailure};
    case Fault::kCloseBeforeEnd:
      if (IsOrder(f))
        return {Expect::kAnswerOrFailure, "an order answer is text: what follows its message is not read"};
      return {Expect::kFailure};
    case Fault::kHugeHeader:
      return {Expect::kAnswerOrFailure, "the body after the padded header is whole"};
    case Fault::kLengthLong:
    case Fault::kLengthShort:
      return {Expect::kAnswerOrFailure, "the body is read to its end mark or the close, not by its length"};
    case Fault::kStatus500:
    case Fault::kStatus302:
    case Fault::kStatus999:
    case Fault::kGarbageBody:
      if (IsFeed(f)) return {Expect::kFailureOrNothing, "a feed's parser only logs a bad status or packet"};
      return {Expect::kFailure};
    default:
      return {Expect::kFailure};
  }
}

struct Outcome {
  Journal::Tally before;  // when the cell stopped waiting
  Journal::Tally after;   // once the instance is gone
  bool started = false;
  double seconds = 0;
};

class Cell {
 public:
  Cell(const Family& family, Fault fault) : family_(family), fault_(fault) {}

  // baseline: the records the complete answer brings (-1: find out).
  Outcome Run(int baseline) {
    const auto t0 = std::chrono::steady_clock::now();
    Outcome out;
    TradingServer market;
    if (family_.stock) family_.stock(market);
    FaultProxy proxy(market.plain_port(), fault_);
    testing_support::LogonScript script = testing_support::LogonScript::Accepted("c");
    script.version = "1.0";
    script.servers = {{"DDP", proxy.PlainUrl()}, {"OMS", proxy.PlainUrl()}};
    if (family_.tls && family_.kind != Kind::kLogon)
      script.servers.push_back({"OMS_SSL", "https://127.0.0.1:" + std::to_string(proxy.tls_port()) + "/"});
    market.AddAccount({"u", "p", script});
    {
      TesselConfig config{};
      config.maxWorkerThreads = 3;
      config.sslOrders = family_.tls ? 1 : 0;
      Listeners l;
      testing_support::LogonRecorder logon;
      std::unique_ptr<JInstance> instance(static_cast<JInstance*>(CreateInstance(&config)));
      // A silent server, or one whose every byte comes after a gap longer
      // than the limit.
      const bool silent = fault_ == Fault::kSilent || fault_ == Fault::kStallTrickle;
      if (silent) {
        instance->SetAnswerTimeoutMs(kSilentLimitMs);
        instance->orderStreaming().SetAnswerLimitMsForTest(kSilentLimitMs);
      }
      if (family_.kind == Kind::kLogon) {
        const u16 port = family_.tls ? proxy.tls_port() : proxy.plain_port();
        out.started =
            instance->Connect("127.0.0.1", port, "u", "p", silent ? kSilentLimitMs : 10000, family_.tls, &l.logon);
      } else {
        if (!instance->Connect("127.0.0.1", market.plain_port(), "u", "p", 10000, false, &logon)) {
          ADD_FAILURE() << family_.name << ": no logon";
          return out;
        }
        out.started = family_.start(*instance, l);
      }
      // A call that returned false has ended the exchange: the grace still
      // catches anything its listener hears later.
      if (out.started) Wait(l.journal, baseline);
      std::this_thread::sleep_for(kGrace);
      out.before = l.journal.tally();
      instance.reset();
      out.after = l.journal.tally();
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  }

 private:
  void Wait(Journal& journal, int baseline) {
    const auto bound = family_.kind == Kind::kStream ? kStreamBound : kOneShotBound;
    if (baseline < 0) {
      // The complete answer: records until they stop coming.
      journal.WaitFor([](const Journal::Tally& t) { return t.data > 0 || t.failures > 0; }, bound);
      for (int seen = -1; seen != journal.tally().data;) {
        seen = journal.tally().data;
        std::this_thread::sleep_for(300ms);
      }
      return;
    }
    journal.WaitFor([&](const Journal::Tally& t) { return t.failures > 0 || (baseline > 0 && t.data >= baseline); },
                    bound);
  }

  const Family& family_;
  const Fault fault_;
};

// How a cell ended, from what the listener had heard when it stopped waiting.
struct Ending {
  bool answer;   // the complete answer and no failure
  bool failure;  // exactly one failure (a call that returned false counts)
};

Ending EndingOf(const Outcome& o, int baseline) {
  const Journal::Tally& b = o.before;
  // A call that returned false has failed in the open, whether or not its
  // listener heard (a feed's start failure it does not).
  return {b.failures == 0 && b.data == baseline, b.failures == 1 || (!o.started && b.failures == 0 && b.data == 0)};
}

// The cell's verdict: "" when sound, else what went wrong.
std::string Judge(const Family& f, Fault fault, const Outcome& o, int baseline) {
  const Journal::Tally& a = o.after;
  if (a.notices > 1) return "connection failure reported " + std::to_string(a.notices) + " times";
  if (a.failures > 1) return "failure reported " + std::to_string(a.failures) + " times";
  if (a.lateData > 0) return std::to_string(a.lateData) + " record(s) after the failure";
  if (a.data > baseline)
    return "records delivered twice (" + std::to_string(a.data) + " > " + std::to_string(baseline) + ")";
  const auto [answer, failure] = EndingOf(o, baseline);
  switch (RuleFor(f, fault).expect) {
    case Expect::kAnswer:
      return answer ? "" : failure ? "failed: " + o.before.text : "no answer (hang)";
    case Expect::kFailure:
      if (failure) return "";
      return answer ? "success reported for a spoilt answer" : "no failure reported (hang)";
    case Expect::kAnswerOrFailure:
      return answer || failure ? "" : "neither answer nor failure (hang)";
    case Expect::kFailureOrNothing:
      return o.before.data == 0 || failure ? "" : "records from a spoilt answer";
  }
  return "";
}

// Why a cell ended otherwise than in the failure a fault calls for, when the
// rules make it so; "" for the usual ending.
std::string Why(const Family& f, Fault fault, const Outcome& o, int baseline) {
  const Rule rule = RuleFor(f, fault);
  const Ending e = EndingOf(o, baseline);
  const bool usual = rule.expect == Expect::kAnswer ? e.answer : e.failure;
  return usual || !*rule.why ? "" : std::string(" (") + rule.why + ")";
}

std::string Describe(const Outcome& o) {
  const Journal::Tally& b = o.before;
  std::string s = std::to_string(b.data) + " rec";
  if (b.failures) s += ", failure " + std::to_string(b.code) + " \"" + b.text.substr(0, 60) + "\"";
  if (b.notices) s += ", connection: " + b.noticeText.substr(0, 60);
  if (!o.started) s += ", the call returned false";
  return s;
}

// Every cell is bounded, so the table is too: past this, the cells still
// running are named and the test ends, where a hang would wait out the
// runner's time limit and say nothing.
constexpr auto kTableBound = 240s;

class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Enter(const std::string& cell) {
    std::lock_guard<std::mutex> guard(mu_);
    running_.insert(cell);
  }
  void Leave(const std::string& cell) {
    std::lock_guard<std::mutex> guard(mu_);
    running_.erase(cell);
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, kTableBound, [this] { return done_; })) return;
    std::fprintf(stderr, "fault matrix: still running after %llds:\n",
                 static_cast<long long>(std::chrono::seconds(kTableBound).count()));
    for (const std::string& cell : running_) std::fprintf(stderr, "  %s\n", cell.c_str());
    std::fflush(stderr);
    std::abort();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::set<std::string> running_;
  std::thread thread_;
};

TEST(FaultMatrix, EveryFamilyUnderEveryFault) {
  testing_support::RecordingLogger log;
  ASSERT_TRUE(Startup(&log, 1, "Test/1"));
  const std::vector<Family>& families = Families();

  // The complete answer of each family first: how many records it brings.
  std::vector<Outcome> base(families.size());
  Watchdog watchdog;
  testing_support::ParallelFor(families.size(), 12, [&](size_t i) {
    const std::string name = std::string(families[i].name) + " / none";
    watchdog.Enter(name);
    base[i] = Cell(families[i], Fault::kNone).Run(-1);
    watchdog.Leave(name);
  });
  std::vector<int> baseline(families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    baseline[i] = base[i].after.data;
    EXPECT_GT(baseline[i], 0) << families[i].name << ": " << Describe(base[i]);
    EXPECT_EQ(base[i].after.failures, 0) << families[i].name << ": " << Describe(base[i]);
  }

  const size_t faults = std::size(kFaults);
  std::vector<Outcome> cells(families.size() * faults);
  auto run = [&](size_t i) {
    const std::string name =
        std::string(families[i / faults].name) + " / " + testing_faults::FaultName(kFaults[i % faults]);
    watchdog.Enter(name);
    cells[i] = Cell(families[i / faults], kFaults[i % faults]).Run(baseline[i / faults]);
    watchdog.Leave(name);
  };
  testing_support::ParallelFor(cells.size(), 12, [&](size_t i) {
    if (kFaults[i % faults] != Fault::kRefused) run(i);
  });
  // A refused cell's port is free for anyone to take again: its cells run
  // one by one, after the others, so that no other cell's server listens
  // there meanwhile.
  for (size_t i = 0; i < cells.size(); ++i)
    if (kFaults[i % faults] == Fault::kRefused) run(i);

  std::string table;
  char line[512];
  for (size_t i = 0; i < families.size(); ++i) {
    std::snprintf(line, sizeof line, "%-26s %-24s %-5s %5.2fs  %s\n", families[i].name, "none", "ok", base[i].seconds,
                  Describe(base[i]).c_str());
    table += line;
    for (size_t k = 0; k < faults; ++k) {
      const Family& f = families[i];
      const Fault fault = kFaults[k];
      const Outcome& o = cells[i * faults + k];
      const std::string verdict = Judge(f, fault, o, baseline[i]);
      std::snprintf(line, sizeof line, "%-26s %-24s %-5s %5.2fs  %s%s\n", f.name, testing_faults::FaultName(fault),
                    verdict.empty() ? "ok" : "FAIL", o.seconds, Describe(o).c_str(),
                    Why(f, fault, o, baseline[i]).c_str());
      table += line;
      EXPECT_EQ(verdict, "") << f.name << " / " << testing_faults::FaultName(fault) << ": " << Describe(o);
    }
  }
  std::fputs(table.c_str(), stdout);
  Shutdown();
}

}  // namespace
}  // namespace fault_test
