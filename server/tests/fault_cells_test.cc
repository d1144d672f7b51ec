// Faults as a COM client meets them: the module's object, made by its
// ProgID, logs on over TLS and asks for data and orders from servers that
// stand behind the fault proxy, which spoils the answers of one request
// path in one way. Whatever the fault, the client hears the complete
// answer or exactly one failure event (Disconnected, or OrderFailed for an
// order), nothing after that failure and nothing twice; no call hangs and
// the object goes cleanly. The table prints one line per cell.
//
// The library's own table (every family, every fault, its time limits)
// is the fault matrix of the library's tests; these cells follow a few
// families through the module's listeners to the client's sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "module_session.h"
#include "testing/faults/fault_proxy.h"
#include "testing/market/history_records.h"
#include "testing/market/market_records.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"
#include "testing/market/trading_server_history.h"
#include "testing/market/trading_server_portfolio.h"
#include "testing/support/parallel_for.h"
#include "testing/support/waiter.h"

namespace {

using comrt::ComPtr;
using server_test::AutomationDate;
using server_test::ModuleExports;
using server_test::RecordedCall;
using server_test::RecordingSink;
using server_test::Security;
using testing_faults::Fault;
using testing_faults::FaultProxy;
using testing_support::Eventually;
using testing_support::LogonScript;
using testing_support::PackedDate;
using testing_support::TradingServer;
using namespace std::chrono_literals;

struct Family {
  const char* name;
  const char* path;          // the requests that get the fault ("": every one, the logon's too)
  std::vector<DISPID> data;  // the events of the answer
  DISPID failure;            // the event of a failure
  // The call, once connected (null: the connect is the request).
  std::function<HRESULT(IKvServer*)> call;
};

comrt::Bstr Text(const char* text) { return comrt::Bstr{std::string_view(text)}; }

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"connect", "", {KvClient_Connected}, KvClient_Disconnected, nullptr},
      {"ListenQuotes",
       testing_support::kQuotesFeedPath,
       {KvClient_UpdateQuote},
       KvClient_Disconnected,
       [](IKvServer* s) { return s->ListenQuotes(Text("SBER").get()); }},
      {"GetMyPortfolioData",
       "/kv2/get-portfolio-",
       {KvClient_SetMyOrder, KvClient_SetMyTrade, KvClient_SetMyClosePos},
       KvClient_Disconnected,
       [](IKvServer* s) { return s->GetMyPortfolioData(KvOrder_All, Text("M1").get()); }},
      {"GetBars",
       testing_support::kBarsPath,
       {KvClient_AddBar},
       KvClient_Disconnected,
       [](IKvServer* s) {
         return s->GetBars(Text("SBER").get(), KvBarInterval_1Min, AutomationDate(2017, 5, 12, 10, 30), 5);
       }},
      {"PlaceOrder (TLS)",
       "/kv2/place-order.php",
       {KvClient_OrderSucceeded},
       KvClient_OrderFailed,
       [](IKvServer* s) {
         return s->PlaceOrder(Text("M1").get(), Text("SBER").get(), KvOrder_Action_Buy, KvOrder_Type_Limit,
                              KvOrder_Validity_Day, 10, 3, 0, 77);
       }},
      {"GetOrderErrorDescription",
       "/kv2/get-order-error.php",
       {KvClient_OrderErrorDescription},
       KvClient_Disconnected,
       [](IKvServer* s) { return s->GetOrderErrorDescription(Text("123").get()); }},
  };
  return families;
}

bool IsOrder(const Family& f) { return f.failure == KvClient_OrderFailed; }
bool IsFeed(const Family& f) { return std::string(f.name) == "ListenQuotes"; }

// The faults a client meets within the library's default time limits.
const Fault kFaults[] = {
    Fault::kRefused,        Fault::kResetBeforeAnswer, Fault::kCloseBeforeAnswer, Fault::kResetMidHeader,
    Fault::kResetMidRecord, Fault::kCloseMidRecord,    Fault::kCloseBeforeEnd,    Fault::kStatus500,
    Fault::kStatus999,      Fault::kLengthShort,       Fault::kHugeHeader,        Fault::kGarbageBody,
    Fault::kTrickle,
};

enum class Expect { kAnswer, kFailure, kAnswerOrFailure, kFailureOrNothing };

Expect ExpectFor(const Family& f, Fault fault) {
  switch (fault) {
    case Fault::kNone:
    case Fault::kTrickle:
      return Expect::kAnswer;
    case Fault::kLengthShort:
    case Fault::kHugeHeader:
      return Expect::kAnswerOrFailure;  // the body is whole
    case Fault::kCloseBeforeEnd:
      return IsOrder(f) ? Expect::kAnswerOrFailure : Expect::kFailure;  // an order answer is text
    case Fault::kStatus500:
    case Fault::kStatus999:
    case Fault::kGarbageBody:
      return IsFeed(f) ? Expect::kFailureOrNothing : Expect::kFailure;  // a feed only logs these
    default:
      return Expect::kFailure;
  }
}

struct Outcome {
  int data = 0;
  int failures = 0;
  int dataAfterFailure = 0;
  std::string reason;  // the failure's
  HRESULT call = S_OK;
  double seconds = 0;
};

// Runs one cell: a market, the proxy in front of it, an object of the
// module connected through them, the family's call, and the events until
// the answer (baseline data events) or a failure came, or the bound ran
// out; then a grace for anything late, and the object goes.
Outcome RunCell(const Family& family, Fault fault, int baseline) {
  const auto t0 = std::chrono::steady_clock::now();
  TradingServer market;
  market.SetSecurities({Security("SBER")});
  market.feeds().SetScript(testing_support::kQuotesFeedPath, [](int id, auto&, auto&) {
    testing_support::NibbleWriter w;
    testing_support::WriteQuote(w, testing_support::SampleLongQuote(id, 1));
    return w.bytes();
  });
  testing_support::PortfolioBook book;
  book.orders = {testing_support::SampleOrder(1), testing_support::SampleOrder(2)};
  book.trades = {testing_support::SampleOwnTrade(1)};
  book.closePositions = {testing_support::SampleClosePos(1)};
  market.portfolio().SetBook("M1", book);
  std::vector<testing_support::HistoryService::Bar> bars;
  for (int i = 1; i <= 40; ++i) bars.push_back({PackedDate(2017, 5, 12, 10, i, 0), 10, 11, 9, 10.5, 100, 0});
  market.history().SetBars("EQ", "SBER", "1min", bars);
  market.orders().SetOrderError({123, PackedDate(2017, 5, 12, 10, 30, 0), "no funds"});

  FaultProxy proxy(market.plain_port(), fault, family.path);
  LogonScript script = LogonScript::Accepted("c");
  script.exchanges = {"EQ"};
  script.portfolios = {"EQ\tM1\t0\tM1"};
  script.servers = {{"DDP", proxy.PlainUrl()}, {"OMS_SSL", proxy.TlsUrl()}};
  market.AddAccount({"u", "p", script});

  Outcome out;
  RecordingSink sink;
  {
    ComPtr<IKvServer> server;
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server.ReceiveVoid()), S_OK);
    if (!server) return out;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IKvClient, point.Receive()), S_OK);
    EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);

    auto count = [&](const std::vector<DISPID>& kinds) {
      Outcome o;
      for (const RecordedCall& c : sink.Calls()) {
        if (c.dispid == family.failure) {
          if (++o.failures == 1 && !c.args.empty()) o.reason = server_test::Text(c.args.back());
        } else if (std::find(kinds.begin(), kinds.end(), c.dispid) != kinds.end()) {
          ++o.data;
          if (o.failures) ++o.dataAfterFailure;
        }
      }
      return o;
    };
    const bool logon = !family.call;
    comrt::Bstr host = Text("127.0.0.1"), login = Text("u"), password = Text("p");
    const USHORT port = logon ? proxy.tls_port() : market.tls_port();
    out.call = server->connect(host.get(), port, login.get(), password.get());
    if (!logon) {
      if (!Eventually([&] { return count({KvClient_Connected}).data > 0; }, 20s)) {
        ADD_FAILURE() << family.name << ": no logon";
      } else {
        out.call = family.call(server.get());
      }
    }
    auto ended = [&] {
      const Outcome o = count(family.data);
      return o.failures > 0 || (baseline > 0 && o.data >= baseline);
    };
    if (baseline < 0) {
      // The complete answer: events until they stop coming.
      Eventually(
          [&] {
            const Outcome o = count(family.data);
            return o.data > 0 || o.failures > 0;
          },
          20s);
      for (int seen = -1; seen != count(family.data).data;) {
        seen = count(family.data).data;
        std::this_thread::sleep_for(300ms);
      }
    } else if (SUCCEEDED(out.call)) {
      Eventually(ended, 20s);
    }
    std::this_thread::sleep_for(300ms);
    // Before the client's own disconnect, whose Disconnected is no failure.
    const Outcome o = count(family.data);
    out.data = o.data;
    out.failures = o.failures;
    out.dataAfterFailure = o.dataAfterFailure;
    out.reason = o.reason;
    EXPECT_EQ(server->disconnect(), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

std::string Judge(const Family& f, Fault fault, const Outcome& o, int baseline) {
  if (o.failures > 1) return "failure reported " + std::to_string(o.failures) + " times";
  if (o.dataAfterFailure > 0) return std::to_string(o.dataAfterFailure) + " event(s) after the failure";
  if (o.data > baseline) return "events twice (" + std::to_string(o.data) + " > " + std::to_string(baseline) + ")";
  const bool answer = o.failures == 0 && o.data == baseline;
  const bool failure = o.failures == 1;
  switch (ExpectFor(f, fault)) {
    case Expect::kAnswer:
      return answer ? "" : failure ? "failed: " + o.reason : "no answer";
    case Expect::kFailure:
      return failure ? "" : answer ? "success reported for a spoilt answer" : "no failure reported";
    case Expect::kAnswerOrFailure:
      return answer || failure ? "" : "neither answer nor failure";
    case Expect::kFailureOrNothing:
      return failure || o.data == 0 ? "" : "events from a spoilt answer";
  }
  return "";
}

std::string Describe(const Outcome& o) {
  std::string s = std::to_string(o.data) + " events";
  if (o.failures) s += ", failure \"" + o.reason.substr(0, 60) + "\"";
  if (FAILED(o.call)) s += ", the call failed";
  return s;
}

TEST(ComFaultCells, EveryFamilyUnderEveryFault) {
  server_test::TempHome home;
  ASSERT_EQ(ModuleExports::Get().DllRegisterServer(), S_OK);
  const std::vector<Family>& families = Families();

  std::vector<Outcome> base(families.size());
  testing_support::ParallelFor(families.size(), 8, [&](size_t i) { base[i] = RunCell(families[i], Fault::kNone, -1); });
  std::vector<int> baseline(families.size());
  for (size_t i = 0; i < families.size(); ++i) {
    baseline[i] = base[i].data;
    EXPECT_GT(baseline[i], 0) << families[i].name << ": " << Describe(base[i]);
    EXPECT_EQ(base[i].failures, 0) << families[i].name << ": " << Describe(base[i]);
  }

  // A refused port is free for anyone to take again: only the logon's
  // cell, after the others, so that no other cell's server listens there.
  const size_t faults = std::size(kFaults);
  std::vector<Outcome> cells(families.size() * faults);
  std::vector<char> ran(cells.size(), 0);  // not vector<bool>: the threads write apart
  auto run = [&](size_t i) {
    cells[i] = RunCell(families[i / faults], kFaults[i % faults], baseline[i / faults]);
    ran[i] = 1;
  };
  testing_support::ParallelFor(cells.size(), 8, [&](size_t i) {
    if (kFaults[i % faults] != Fault::kRefused) run(i);
  });
  for (size_t i = 0; i < cells.size(); ++i)
    if (kFaults[i % faults] == Fault::kRefused && !families[i / faults].call) run(i);

  std::string table;
  char line[512];
  for (size_t i = 0; i < families.size(); ++i) {
    std::snprintf(line, sizeof line, "%-26s %-24s %-5s %5.2fs  %s\n", families[i].name, "none", "ok", base[i].seconds,
                  Describe(base[i]).c_str());
    table += line;
    for (size_t k = 0; k < faults; ++k) {
      if (!ran[i * faults + k]) continue;
      const Outcome& o = cells[i * faults + k];
      const std::string verdict = Judge(families[i], kFaults[k], o, baseline[i]);
      std::snprintf(line, sizeof line, "%-26s %-24s %-5s %5.2fs  %s\n", families[i].name,
                    testing_faults::FaultName(kFaults[k]), verdict.empty() ? "ok" : "FAIL", o.seconds,
                    Describe(o).c_str());
      table += line;
      EXPECT_EQ(verdict, "") << families[i].name << " / " << testing_faults::FaultName(kFaults[k]) << ": "
                             << Describe(o);
    }
  }
  std::fputs(table.c_str(), stdout);
  EXPECT_TRUE(Eventually([] { return ModuleExports::Get().DllCanUnloadNow() == S_OK; }));
}

}  // namespace
