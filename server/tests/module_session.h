// What the tests of a client's session share: the module's object made by
// its ProgID with a recording sink advised on its events, the market the
// session connects to on 127.0.0.1, and the readings the tests take of
// both (events by kind, the reasons of Disconnected, the log's messages).
// ModuleSessionTest holds the market of the test's choice;
// LoopbackSessionTest the loopback trading server with the account u/p.
// Helpers that assert return early; callers wrap them in
// ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.h"
#include "test_support.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace server_test {

// A string argument of an event as the client's code page spells it.
inline std::string Text(const RecordedArg& arg) {
  return comrt::ToAnsi(arg.text.c_str(), static_cast<INT>(arg.text.size()));
}

// The automation date of a UTC calendar time.
inline double AutomationDate(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<double>(timegm(&t)) / 86400.0 + 25569.0;
}

// A security of the market's list whose names are all its symbol.
inline testing_support::SecurityRow Security(const std::string& symbol, const std::string& exchange = "EQ",
                                             bool hasStep = true, double step = 0.01) {
  testing_support::SecurityRow row;
  row.symbol = symbol;
  row.shortName = symbol;
  row.longName = symbol;
  row.exchange = exchange;
  row.hasStep = hasStep;
  row.step = step;
  return row;
}

// The members are declared so that the object goes first, then the sink
// it lets go of, then the market its session talked to, then the home.
template <class Market>
class ModuleSessionTest : public testing::Test {
 protected:
  // Registers the module, makes the object by its ProgID as a client does
  // and advises the sink.
  void CreateModule() {
    ASSERT_EQ(ModuleExports::Get().DllRegisterServer(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    AdviseSink();
  }
  // Advises the sink on the events of the object in server_.
  void AdviseSink() {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server_->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point_.Receive()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point_->Advise(&sink_, &cookie), S_OK);
  }

  // Calls connect for 127.0.0.1:port with these credentials.
  HRESULT ConnectTo(uint16_t port, const std::string& login, const std::string& password) {
    comrt::Bstr host{std::string_view("127.0.0.1")}, l{std::string_view(login)}, p{std::string_view(password)};
    return server_->connect(host.get(), port, l.get(), p.get());
  }

  std::vector<RecordedCall> Events(DISPID dispid) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : sink_.Calls())
      if (c.dispid == dispid) out.push_back(c);
    return out;
  }
  bool WaitEvents(DISPID dispid, size_t n) {
    return testing_support::Eventually([&] { return Events(dispid).size() >= n; });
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

  // The messages of the log's lines of one level ("INFO", "ERROR").
  std::vector<std::string> LogLines(const std::string& level) const {
    std::vector<std::string> messages;
    const std::string marker = " - " + level + " : ";
    for (const std::string& line : ReadLines(home_.Profile() + "/quarnet4-cli.log")) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      size_t begin = at + marker.size();
      messages.push_back(line.substr(begin, line.size() - begin - 1));
    }
    return messages;
  }
  std::vector<std::string> InfoLines() const { return LogLines("INFO"); }

  TempHome home_;
  Market market_;
  RecordingSink sink_;  // outlives the object, which lets go of it
  ComPtr<IKvServer> server_;
  ComPtr<IConnectionPoint> point_;
};

// A session with the loopback trading server, which the test gives the
// account u/p.
class LoopbackSessionTest : public ModuleSessionTest<testing_support::TradingServer> {
 protected:
  HRESULT Connect() { return ConnectTo(market_.tls_port(), "u", "p"); }
  // Connects and waits for the connectedEvents-th Connected.
  void ConnectAndWait(size_t connectedEvents = 1) {
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_TRUE(WaitEvents(KvClient_Connected, connectedEvents));
  }
  // A method that takes one string: a symbol or a portfolio.
  HRESULT Call(HRESULT (IKvServer::*method)(BSTR), const std::string& text) {
    comrt::Bstr bstr{std::string_view(text)};
    return (server_.get()->*method)(bstr.get());
  }
};

}  // namespace server_test
