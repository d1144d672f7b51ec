// Orders as a client sees them: the module created by its ProgID, an
// advised sink, and the loopback trading server on 127.0.0.1 as the logon,
// data and order server.
#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.h"
#include "test_support.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace {

using server_test::ComPtr;
using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::RecordingSink;
using server_test::TakeThreadError;
using testing_support::Eventually;
using testing_support::LogonScript;
using testing_support::SecurityRow;

std::string Text(const RecordedArg& arg) { return comrt::ToAnsi(arg.text.c_str(), static_cast<INT>(arg.text.size())); }

SecurityRow Security(const std::string& symbol, const std::string& exchange) {
  SecurityRow row;
  row.symbol = symbol;
  row.shortName = symbol;
  row.longName = symbol;
  row.exchange = exchange;
  return row;
}

// A string argument; null stands for a null BSTR.
class Arg {
 public:
  Arg(const char* text) : bstr_(text ? comrt::AnsiToBstr(text) : nullptr) {}  // NOLINT: tables of texts
  ~Arg() { SysFreeString(bstr_); }
  Arg(const Arg& other) : bstr_(other.bstr_ ? SysAllocStringLen(other.bstr_, SysStringLen(other.bstr_)) : nullptr) {}
  Arg& operator=(const Arg&) = delete;
  BSTR get() const { return bstr_; }

 private:
  BSTR bstr_;
};

// One event as the tests compare them: its name and its arguments as text.
struct Event {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const Event& o) const { return name == o.name && args == o.args; }
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.name << "(";
  for (size_t i = 0; i < e.args.size(); ++i) out << (i ? ", " : "") << e.args[i];
  return out << ")";
}

const std::map<DISPID, const char*>& OrderEventNames() {
  static const std::map<DISPID, const char*> names = {
      {KvClient_OrderSucceeded, "OrderSucceeded"},
      {KvClient_OrderFailed, "OrderFailed"},
      {KvClient_OrderCancelSucceeded, "OrderCancelSucceeded"},
      {KvClient_OrderCancelFailed, "OrderCancelFailed"},
      {KvClient_OrderMoveSucceeded, "OrderMoveSucceeded"},
      {KvClient_OrderMoveFailed, "OrderMoveFailed"},
      {KvClient_OrderErrorDescription, "OrderErrorDescription"},
      {KvClient_Disconnected, "Disconnected"},
  };
  return names;
}

class OrderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
    script_ = LogonScript::Accepted("cookie-1");
    script_.servers = {{"DDP", market_.PlainUrl()}, {"OMS", market_.PlainUrl()}};
    script_.exchanges = {"EQ", "FORTS"};
    // M1 trades on EQ and, through M1F, on FORTS; M2 on EQ only; X9 is a
    // trading portfolio of M1, not a master.
    script_.portfolios = {"EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tM2\t0\tM2", "EQ\tX9\t0\tM1"};
    market_.SetSecurities({Security("SBER", "EQ"), Security("SiH4", "FORTS"), Security("AAPL", "SPB")});

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point_.Receive()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(&sink_, &cookie), S_OK);
  }

  void ConnectAndWait(const std::string& settings = "") {
    market_.AddAccount({"u", "p", script_});
    if (!settings.empty()) {
      ASSERT_EQ(server_->ConfigureClient(Arg(settings.c_str()).get()), S_OK);
    }
    ASSERT_EQ(server_->connect(Arg("127.0.0.1").get(), market_.tls_port(), Arg("u").get(), Arg("p").get()), S_OK);
    ASSERT_TRUE(Eventually([&] { return Count(KvClient_Connected) >= 1; }));
  }

  HRESULT Place(const char* portfolio, const char* symbol, int action = KvOrder_Action_Buy,
                int type = KvOrder_Type_Limit, int validity = KvOrder_Validity_Day, double price = 10,
                double amount = 3, double stop = 9, LONG cookie = 77) {
    return server_->PlaceOrder(Arg(portfolio).get(), Arg(symbol).get(), static_cast<KvOrder_Action>(action),
                               static_cast<KvOrder_Type>(type), static_cast<KvOrder_Validity>(validity), price, amount,
                               stop, cookie);
  }
  HRESULT Cancel(const char* portfolio, const char* symbol, const char* orderid) {
    return server_->CancelOrder(Arg(portfolio).get(), Arg(symbol).get(), Arg(orderid).get());
  }
  HRESULT Move(const char* portfolio, const char* symbol, const char* orderid, double price = 11.5) {
    return server_->MoveOrder(Arg(portfolio).get(), Arg(symbol).get(), Arg(orderid).get(), price);
  }
  HRESULT Describe(const char* orderid) { return server_->GetOrderErrorDescription(Arg(orderid).get()); }

  size_t Count(DISPID dispid) {
    auto calls = sink_.Calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const RecordedCall& c) { return c.dispid == dispid; }));
  }
  // The order events and Disconnected, in arrival order.
  std::vector<Event> OrderEvents() {
    std::vector<Event> out;
    for (const RecordedCall& c : sink_.Calls()) {
      auto name = OrderEventNames().find(c.dispid);
      if (name == OrderEventNames().end()) continue;
      Event e{name->second, {}};
      for (const RecordedArg& a : c.args) e.args.push_back(a.vt == VT_I4 ? std::to_string(a.i4) : Text(a));
      out.push_back(e);
    }
    return out;
  }
  bool WaitOrderEvents(size_t n) {
    return Eventually([&] { return OrderEvents().size() >= n; });
  }
  // The messages of the log's lines of one level ("INFO", "ERROR").
  std::vector<std::string> LogLines(const std::string& level) const {
    std::vector<std::string> messages;
    const std::string marker = " - " + level + " : ";
    for (const std::string& line : server_test::ReadLines(home_.Profile() + "/quarnet4-cli.log")) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      size_t begin = at + marker.size();
      messages.push_back(line.substr(begin, line.size() - begin - 1));
    }
    return messages;
  }

  server_test::TempHome home_;
  testing_support::TradingServer market_;
  LogonScript script_;
  RecordingSink sink_;  // outlives the object, which lets go of it
  ComPtr<IKvServer> server_;
  ComPtr<IConnectionPoint> point_;
};

// Each refusal a method makes before anything is sent: its code and its
// error text, in the order the checks are made.
TEST_F(OrderTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT code;
    std::string description;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.call(), c.code);
      auto error = TakeThreadError();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, c.description);
      EXPECT_EQ(error->source, "IKvServer");
    }
  };
  ConnectAndWait();
  check({
      {"place, null portfolio", [&] { return Place(nullptr, "SBER"); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"cancel, null order", [&] { return Cancel("M1", "SBER", nullptr); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"move, null symbol", [&] { return Move("M1", nullptr, "5"); }, KvErrorCode_BadParameters,
       "Bad portfolio/orderId parameters!"},
      {"place, unknown symbol", [&] { return Place("M1", "NOPE"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"cancel, unknown symbol", [&] { return Cancel("M1", "NOPE", "5"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"move, unknown symbol", [&] { return Move("M1", "NOPE", "5"); }, KvErrorCode_SecurityNotFound,
       "Symbol not found NOPE"},
      {"place, not a master", [&] { return Place("X9", "SBER"); }, KvErrorCode_PortfolioNotFound,
       "Portfolio not allowed, use master portfolio instead"},
      {"place, no portfolio on the exchange", [&] { return Place("M2", "AAPL"); }, KvErrorCode_PortfolioNotFound,
       "No appropriate portfolio found for master porfolio M2:SPB"},
      // Cancel asks for the portfolio first, move for the order number.
      {"cancel, not a master, bad order", [&] { return Cancel("X9", "SBER", "abc"); }, KvErrorCode_PortfolioNotFound,
       "Portfolio not allowed, use master portfolio instead"},
      {"move, not a master, bad order", [&] { return Move("X9", "SBER", "abc"); }, KvErrorCode_BadParameters,
       "Move failed, bad orderId abc"},
  });
  for (const char* bad : {"0", "abc", "", "  ", "-0", "+x1"}) {
    check({
        {"cancel", [&] { return Cancel("M1", "SBER", bad); }, KvErrorCode_BadParameters,
         std::string("Cancel failed, bad orderId ") + bad},
    });
  }
  // Disconnected (the log stays open): a null string is refused before
  // the connection is asked for.
  ASSERT_EQ(server_->disconnect(), S_OK);
  check({
      {"place, null symbol", [&] { return Place("M1", nullptr); }, KvErrorCode_BadParameters,
       "Bad portfolio/symbol parameters!"},
      {"place", [&] { return Place("M1", "SBER"); }, KvErrorCode_NotConnected,
       "Connection not established.. try to connect first!"},
      {"cancel", [&] { return Cancel("M1", "SBER", "5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"move", [&] { return Move("M1", "SBER", "5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"describe", [&] { return Describe("5"); }, KvErrorCode_NotConnected, "Connection not established"},
      {"describe, null", [&] { return Describe(nullptr); }, KvErrorCode_BadParameters, "OrderId is null"},
  });
  EXPECT_EQ(OrderEvents(), (std::vector<Event>{{"Disconnected", {"Disconnected by user"}}}));

  // Every order method logged its INFO line before its checks.
  auto info = LogLines("INFO");
  for (const char* line : {
           "KvServer::PlaceOrder method (Portfolio: M1, Symbol (null), Action 1, Type 2, Validity 1, Price 10.000000, "
           "Amount 3.000000, Stop 9.000000, cookie 77)",
           "KvServer::CancelOrder method (Portfolio: M1, Symbol SBER, OrderId (null)",
           "KvServer::MoveOrder method (Portfolio: M1, OrderId 5, TargetPrice 11.500000",
       }) {
    EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
  }
  // A null order id for a description is refused before the log line.
  EXPECT_EQ(std::count_if(info.begin(), info.end(),
                          [](const std::string& l) { return l.rfind("KvServer::GetOrderErrorDescription", 0) == 0; }),
            1);
}

}  // namespace
