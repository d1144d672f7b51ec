// Portfolio methods and the selection of a master's trading portfolios, as
// a client sees them (the fixture is in portfolio_fixture.h).
#include "portfolio_fixture.h"

namespace {

using namespace portfolio_test;

// Each case runs through MoneyAccount, which frees any returned BSTR and reports the account as
// text, or as nothing when none was handed out.
TEST_F(PortfolioTest, MoneyAccountOfEveryKindOfPortfolio) {
  // Before ConnectAndWait the call fails with NotConnected, hands out no account and leaves a
  // thread error with the connection text.
  auto [notConnected, none] = MoneyAccount("M1");
  EXPECT_EQ(notConnected, KvErrorCode_NotConnected);
  EXPECT_FALSE(none);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Connection not established");

  ConnectAndWait();
  // The account of a portfolio is its master column. M1F and M1 both give "M1", and M2b gives
  // "M2". The name match is exact, so "m1" is not found. A null BSTR is refused as bad parameters.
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
    // A success case leaves no thread error to take, so the loop goes straight to the next case.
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
  // A null out-pointer is refused with E_POINTER even though the name is also null.
  EXPECT_EQ(server_->GetMoneyAccount(nullptr, nullptr), E_POINTER);
}

// Only rows whose master is their own name are listed. From the fixture's rows that is M1, M2 and
// Z7. M1F, M2a and M2b name another master, and X9 names none.
TEST_F(PortfolioTest, PortfolioListFiresTheMastersOnTheCallersThread) {
  EXPECT_EQ(server_->GetPrortfolioList(), KvErrorCode_NotConnected);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Connection not established");
  EXPECT_TRUE(Events(KvClient_AddPortfolio).empty());

  ConnectAndWait();
  ASSERT_EQ(server_->GetPrortfolioList(), S_OK);
  // Every row is in before the call returns, fired on this thread.
  std::vector<RecordedCall> rows = Events(KvClient_AddPortfolio);
  ASSERT_EQ(rows.size(), 3u);
  // Every row is fired on the calling thread, so all rows are recorded by the time the call
  // returns.
  for (const RecordedCall& row : rows) EXPECT_EQ(row.thread, std::this_thread::get_id());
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
    // The first argument is the row's index and the second the row count, 3 for every row.
    EXPECT_EQ(args[0].i4, static_cast<LONG>(i));
    EXPECT_EQ(args[1].i4, 3);
    EXPECT_EQ(Text(args[2]), expected[i].name);
    EXPECT_EQ(Text(args[3]), expected[i].exchange);
    // The status is passed as VT_I1, not widened to VT_I4.
    EXPECT_EQ(args[4].vt, VT_I1);
    EXPECT_EQ(args[4].i1, expected[i].status);
  }
}

// What the three methods on a master refuse before they ask the library.
TEST_F(PortfolioTest, PortfolioMethodsRefuseBadArguments) {
  // The null-parameter text differs: the two stream methods share one message, while
  // GetMyPortfolioData uses its own.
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
    // Before a connect, every method fails with NotConnected even for a valid master name.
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
      // Names that are not masters, including the empty name, are all refused with
      // PortfolioNotFound and the same "use master portfolio" text.
      EXPECT_EQ(m.call(portfolio.get()), KvErrorCode_PortfolioNotFound);
      auto refused = TakeThreadError();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->description, "Portfolio not allowed, use master portfolio instead");
    }
  }
  // The null portfolio is logged before it is refused.
  std::vector<std::string> lines = InfoLines();
  // KvOrder_All is logged as its value 2, and the null BSTR is logged as "(null)".
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KvServer::GetMyPortfolioData method (Portfolio: (null), only active 2"),
            lines.end());
}

// The selections, on a server object whose portfolio map is filled without
// a logon.
class SelectionServer : public server_test::TestServer {
 public:
  // The entry starts zeroed, and snprintf cuts each text to its field with a terminator kept. The
  // entry goes into the logon data's map under its name, with no logon needed.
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

  // A master maps to itself and its trading portfolios in name order. Any other name gives an
  // empty list.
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
    // A thread error is left exactly when the list is empty.
    EXPECT_EQ(error.has_value(), c.names.empty());
    if (error) {
      EXPECT_EQ(error->description, "Portfolio not allowed, use master portfolio instead");
    }
  }

  // selectPosPortfolio looks for a portfolio of the master on the named exchange. The exchange
  // must match with case, so "forts" finds nothing. A name that is not a master is refused with
  // the master text instead.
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
    // For example, M2 on FORTS has M2a and M2b, and M2a comes first by name. M2 on EQ chooses M2
    // itself.
    EXPECT_EQ(server->selectPosPortfolio(c.master, c.exchange), c.chosen);
    auto error = TakeThreadError();
    EXPECT_EQ(error.has_value(), c.description != nullptr);
    if (error && c.description) {
      EXPECT_EQ(error->description, c.description);
    }
  }
}

}  // namespace
