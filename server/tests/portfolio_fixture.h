// The fixture of the portfolio tests: the module created by its ProgID (or,
// for tests that look inside, the test's own copy of the server code), an
// advised sink, and the loopback trading server on 127.0.0.1, whose logon
// lists two masters with their trading portfolios, a row without a master
// and a master of a high status byte:
//   M1 (EQ) with M1F (FORTS); M2 (EQ) with M2a and M2b (FORTS); X9; Z7.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local_server.h"
#include "module_session.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace portfolio_test {

using server_test::AutomationDate;
using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::TakeThreadError;
using server_test::Text;
using testing_support::LogonScript;

// exchange, name, status, master.
inline const std::vector<std::string> kPortfolioRows = {
    "EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tM2\t2\tM2", "FORTS\tM2a\t3\tM2", "FORTS\tM2b\t0\tM2", "EQ\tX9\t0",
    "SPB\tZ7\t200\tZ7",  // a status above 127 still travels as one signed byte
};

// A server object of the test's own copy that shows how many mass-request
// states it holds.
class InsideServer : public server_test::TestServer {
 public:
  size_t MassStates() { return MassStateCountForTest(); }
};

class PortfolioTest : public server_test::LoopbackSessionTest {
 protected:
  // inside: the test's own copy of the server code (InsideServer), else
  // the module by its ProgID.
  void Create(bool inside) {
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    script.portfolios = kPortfolioRows;
    market_.AddAccount({"u", "p", script});

    if (inside) {
      ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
      ASSERT_EQ(KvServer::CreateInstance<InsideServer>(nullptr, IID_IKvServer, server_.ReceiveVoid()), S_OK);
      ASSERT_NO_FATAL_FAILURE(AdviseSink());
    } else {
      ASSERT_NO_FATAL_FAILURE(CreateModule());
    }
  }
  void SetUp() override { Create(false); }

  // Only for a fixture made with Create(true).
  InsideServer* Inside() { return static_cast<InsideServer*>(server_.get()); }

  HRESULT MyData(KvOrder_Mode mode, const std::string& portfolio) {
    comrt::Bstr text{std::string_view(portfolio)};
    return server_->GetMyPortfolioData(mode, text.get());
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
};

}  // namespace portfolio_test
