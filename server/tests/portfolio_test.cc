// Portfolios as a client sees them: the module created by its ProgID, an
// advised sink, and the loopback trading server's logon on 127.0.0.1, whose
// portfolio rows are two masters with their trading portfolios and one row
// without a master.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_server.h"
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

// exchange, name, status, master.
const std::vector<std::string> kPortfolioRows = {
    "EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tM2\t2\tM2", "FORTS\tM2a\t3\tM2", "FORTS\tM2b\t0\tM2", "EQ\tX9\t0",
    "SPB\tZ7\t200\tZ7",  // a status above 127 still travels as one signed byte
};

std::string Text(const RecordedArg& arg) { return comrt::ToAnsi(arg.text.c_str(), static_cast<INT>(arg.text.size())); }

class PortfolioTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    script.portfolios = kPortfolioRows;
    market_.AddAccount({"u", "p", script});

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point_.Receive()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(&sink_, &cookie), S_OK);
  }

  void ConnectAndWait() {
    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
    ASSERT_EQ(server_->connect(host.get(), market_.tls_port(), login.get(), password.get()), S_OK);
    ASSERT_TRUE(Eventually([&] { return !Events(KvClient_Connected).empty(); }));
  }

  std::vector<RecordedCall> Events(DISPID dispid) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : sink_.Calls())
      if (c.dispid == dispid) out.push_back(c);
    return out;
  }

  // GetMoneyAccount through the object's table: the result and the account
  // (nothing when none was handed out).
  std::pair<HRESULT, std::optional<std::string>> MoneyAccount(const char* portfolio) {
    std::optional<comrt::Bstr> name;
    if (portfolio) name.emplace(std::string_view(portfolio));
    BSTR account = nullptr;
    HRESULT hr = server_->GetMoneyAccount(name ? name->get() : nullptr, &account);
    std::optional<std::string> text;
    if (account) text = comrt::BstrToAnsi(account);
    SysFreeString(account);
    return {hr, text};
  }

  // The messages of the log's INFO lines.
  std::vector<std::string> InfoLines() const {
    std::vector<std::string> messages;
    const std::string marker = " - INFO : ";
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
  RecordingSink sink_;  // outlives the object, which lets go of it
  ComPtr<IKvServer> server_;
  ComPtr<IConnectionPoint> point_;
};

TEST_F(PortfolioTest, MoneyAccountOfEveryKindOfPortfolio) {
  auto [notConnected, none] = MoneyAccount("M1");
  EXPECT_EQ(notConnected, KvErrorCode_NotConnected);
  EXPECT_FALSE(none);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Connection not established");

  ConnectAndWait();
  struct Case {
    const char* portfolio;  // null: a null BSTR
    HRESULT result;
    const char* account;      // on success
    const char* description;  // on failure
  } cases[] = {
      {"M1F", S_OK, "M1", nullptr},
      {"M1", S_OK, "M1", nullptr},
      {"M2b", S_OK, "M2", nullptr},
      {"X9", S_OK, "", nullptr},  // a row without a master has an empty account
      {"NOPE", KvErrorCode_PortfolioNotFound, nullptr, "Portfolio NOPE not found"},
      {"m1", KvErrorCode_PortfolioNotFound, nullptr, "Portfolio m1 not found"},
      {nullptr, KvErrorCode_BadParameters, nullptr, "Bad portfolio parameters!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portfolio ? c.portfolio : "null");
    auto [hr, account] = MoneyAccount(c.portfolio);
    EXPECT_EQ(hr, c.result);
    if (c.account) {
      ASSERT_TRUE(account);
      EXPECT_EQ(*account, c.account);
      continue;
    }
    EXPECT_FALSE(account);
    auto failure = TakeThreadError();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description, c.description);
  }
  EXPECT_EQ(server_->GetMoneyAccount(nullptr, nullptr), E_POINTER);
}

TEST_F(PortfolioTest, PortfolioListFiresTheMastersOnTheCallersThread) {
  EXPECT_EQ(server_->GetPrortfolioList(), KvErrorCode_NotConnected);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Connection not established");
  EXPECT_TRUE(Events(KvClient_AddPortfolio).empty());

  ConnectAndWait();
  std::vector<std::thread::id> threads;
  sink_.onInvoke = [&](DISPID dispid) {
    if (dispid == KvClient_AddPortfolio) threads.push_back(std::this_thread::get_id());
    return S_OK;
  };
  ASSERT_EQ(server_->GetPrortfolioList(), S_OK);
  // Every row is in before the call returns, on this thread.
  std::vector<RecordedCall> rows = Events(KvClient_AddPortfolio);
  sink_.onInvoke = nullptr;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  struct Row {
    const char* name;
    const char* exchange;
    int8_t status;
  } expected[] = {{"M1", "EQ", 0}, {"M2", "EQ", 2}, {"Z7", "SPB", -56}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<RecordedArg>& args = rows[i].args;
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0].vt, VT_I4);
    EXPECT_EQ(args[0].i4, static_cast<LONG>(i));
    EXPECT_EQ(args[1].i4, 3);
    EXPECT_EQ(Text(args[2]), expected[i].name);
    EXPECT_EQ(Text(args[3]), expected[i].exchange);
    EXPECT_EQ(args[4].vt, VT_I1);
    EXPECT_EQ(args[4].i1, expected[i].status);
  }
}

// What the three methods on a master refuse before they ask the library.
TEST_F(PortfolioTest, PortfolioMethodsRefuseBadArguments) {
  struct Method {
    const char* name;
    std::function<HRESULT(BSTR)> call;
    const char* nullText;
  } methods[] = {
      {"ListenPortfolio", [&](BSTR p) { return server_->ListenPortfolio(p); },
       "Some one string parameter is null, it is not allowed"},
      {"CancelPortfolio", [&](BSTR p) { return server_->CancelPortfolio(p); },
       "Some one string parameter is null, it is not allowed"},
      {"GetMyPortfolioData", [&](BSTR p) { return server_->GetMyPortfolioData(KvOrder_All, p); },
       "Bad portfolio parameters!"},
  };
  comrt::Bstr m1{std::string_view("M1")};
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.call(m1.get()), KvErrorCode_NotConnected);
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Connection not established");
  }
  ConnectAndWait();
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.call(nullptr), KvErrorCode_BadParameters);
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, m.nullText);
    // A trading portfolio, a row without a master, an unknown name.
    for (const char* name : {"M1F", "X9", "NOPE", ""}) {
      SCOPED_TRACE(name);
      comrt::Bstr portfolio{std::string_view(name)};
      EXPECT_EQ(m.call(portfolio.get()), KvErrorCode_PortfolioNotFound);
      auto refused = TakeThreadError();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->description, "Portfolio not allowed, use master portfolio instead");
    }
  }
  // The null portfolio is logged before it is refused.
  std::vector<std::string> lines = InfoLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KvServer::GetMyPortfolioData method (Portfolio: (null), only active 2"),
            lines.end());
}

// The selections, on a server object whose portfolio map is filled without
// a logon.
class SelectionServer : public server_test::TestServer {
 public:
  void Add(const char* exchange, const char* name, const char* master) {
    tessel::JPortfolioEntry entry{};
    snprintf(entry.name1, sizeof(entry.name1), "%s", name);
    snprintf(entry.name2, sizeof(entry.name2), "%s", name);
    snprintf(entry.name3, sizeof(entry.name3), "%s", name);
    snprintf(entry.exchange, sizeof(entry.exchange), "%s", exchange);
    snprintf(entry.master, sizeof(entry.master), "%s", master);
    m_logonData.AddPortfolioForTest(name, entry);
  }
};

TEST(PortfolioSelection, MastersToTradingPortfolios) {
  server_test::TempHome home;
  server_test::Local<SelectionServer> server;
  ASSERT_EQ(server.created(), S_OK);
  // Inserted out of name order: the selections walk the names in order.
  for (const auto& [exchange, name, master] : std::vector<std::array<const char*, 3>>{
           {"FORTS", "M2b", "M2"}, {"EQ", "M1", "M1"}, {"FORTS", "M1F", "M1"}, {"EQ", "M2", "M2"},
           {"FORTS", "M2a", "M2"}, {"EQ", "X9", ""}})
    server->Add(exchange, name, master);

  struct All {
    const char* master;
    std::vector<std::string> names;  // empty: refused
  } all[] = {
      {"M1", {"M1", "M1F"}}, {"M2", {"M2", "M2a", "M2b"}}, {"M1F", {}}, {"X9", {}}, {"NOPE", {}}, {"", {}},
  };
  for (const All& c : all) {
    SCOPED_TRACE(c.master);
    EXPECT_EQ(server->selectPortfolios(c.master), c.names);
    auto error = TakeThreadError();
    EXPECT_EQ(error.has_value(), c.names.empty());
    if (error) {
      EXPECT_EQ(error->description, "Portfolio not allowed, use master portfolio instead");
    }
  }

  struct One {
    const char* master;
    const char* exchange;
    const char* chosen;       // empty: none
    const char* description;  // when none
  } one[] = {
      {"M2", "FORTS", "M2a", nullptr},  // the first of two in name order
      {"M2", "EQ", "M2", nullptr},
      {"M1", "FORTS", "M1F", nullptr},
      {"M1", "SPB", "", "No appropriate portfolio found for master porfolio M1:SPB"},
      {"M1", "forts", "", "No appropriate portfolio found for master porfolio M1:forts"},
      {"M2a", "FORTS", "", "Portfolio not allowed, use master portfolio instead"},
      {"X9", "EQ", "", "Portfolio not allowed, use master portfolio instead"},
  };
  for (const One& c : one) {
    SCOPED_TRACE(std::string(c.master) + ":" + c.exchange);
    EXPECT_EQ(server->selectPosPortfolio(c.master, c.exchange), c.chosen);
    auto error = TakeThreadError();
    EXPECT_EQ(error.has_value(), c.description != nullptr);
    if (error && c.description) {
      EXPECT_EQ(error->description, c.description);
    }
  }
}

}  // namespace
