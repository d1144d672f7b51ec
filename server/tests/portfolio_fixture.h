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
#include "recording_sink.h"
#include "test_support.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace portfolio_test {

using server_test::ComPtr;
using server_test::RecordedArg;
using server_test::RecordedCall;
using server_test::RecordingSink;
using server_test::TakeThreadError;
using testing_support::Eventually;
using testing_support::LogonScript;

// exchange, name, status, master.
inline const std::vector<std::string> kPortfolioRows = {
    "EQ\tM1\t0\tM1", "FORTS\tM1F\t0\tM1", "EQ\tM2\t2\tM2", "FORTS\tM2a\t3\tM2", "FORTS\tM2b\t0\tM2", "EQ\tX9\t0",
    "SPB\tZ7\t200\tZ7",  // a status above 127 still travels as one signed byte
};

inline std::string Text(const RecordedArg& arg) {
  return comrt::ToAnsi(arg.text.c_str(), static_cast<INT>(arg.text.size()));
}

// The automation date of a UTC calendar time.
inline double AutomationDate(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<double>(timegm(&t)) / 86400.0 + 25569.0;
}

// A server object of the test's own copy that shows how many mass-request
// states it holds.
class InsideServer : public server_test::TestServer {
 public:
  size_t MassStates() { return MassStateCountForTest(); }
};

class PortfolioTest : public testing::Test {
 protected:
  // inside: the test's own copy of the server code (InsideServer), else
  // the module by its ProgID.
  void Create(bool inside) {
    ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ", "FORTS"};
    script.portfolios = kPortfolioRows;
    market_.AddAccount({"u", "p", script});

    if (inside) {
      ASSERT_EQ(KvServer::CreateInstance<InsideServer>(nullptr, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    } else {
      CLSID clsid{};
      ASSERT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
      ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    }
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point_.Receive()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(&sink_, &cookie), S_OK);
  }
  void SetUp() override { Create(false); }

  // Only for a fixture made with Create(true).
  InsideServer* Inside() { return static_cast<InsideServer*>(server_.get()); }

  void ConnectAndWait(size_t connected = 1) {
    comrt::Bstr host{std::string_view("127.0.0.1")}, login{std::string_view("u")}, password{std::string_view("p")};
    ASSERT_EQ(server_->connect(host.get(), market_.tls_port(), login.get(), password.get()), S_OK);
    ASSERT_TRUE(Eventually([&] { return Events(KvClient_Connected).size() >= connected; }));
  }

  std::vector<RecordedCall> Events(DISPID dispid) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : sink_.Calls())
      if (c.dispid == dispid) out.push_back(c);
    return out;
  }
  bool WaitEvents(DISPID dispid, size_t n) {
    return Eventually([&] { return Events(dispid).size() >= n; });
  }
  std::vector<std::string> Disconnects() {
    std::vector<std::string> reasons;
    for (const RecordedCall& c : Events(KvClient_Disconnected)) reasons.push_back(Text(c.args[0]));
    return reasons;
  }
  bool Connected() {
    VARIANT_BOOL connected = VARIANT_FALSE;
    EXPECT_EQ(server_->IsConnected(&connected), S_OK);
    return connected == VARIANT_TRUE;
  }
  HRESULT Call(HRESULT (IKvServer::*method)(BSTR), const std::string& portfolio) {
    comrt::Bstr text{std::string_view(portfolio)};
    return (server_.get()->*method)(text.get());
  }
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

}  // namespace portfolio_test
