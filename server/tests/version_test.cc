// IQuarNetVersion through the module: this module's own version, and the
// trading server's version text and numbers from its logon answer, against
// the loopback trading server on 127.0.0.1.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "testing/market/trading_server.h"
#include "testing/support/waiter.h"

namespace {

using server_test::ComPtr;
using server_test::TakeThreadError;
using testing_support::Eventually;
using testing_support::LogonScript;

const char* const kNullParameter = "Some one string parameter is null, it is not allowed";

struct Numbers {
  INT major = -1, minor = -1, build = -1, rev = -1;
  bool operator==(const Numbers& o) const {
    return major == o.major && minor == o.minor && build == o.build && rev == o.rev;
  }
};

std::ostream& operator<<(std::ostream& out, const Numbers& n) {
  return out << n.major << "." << n.minor << "." << n.build << "." << n.rev;
}

class VersionTest : public testing::Test {
 protected:
  // The module is registered before the ProgID lookup, which needs that registration to resolve.
  // IQuarNetVersion is taken from the created IKvServer object, so both pointers share one object
  // and its session.
  void SetUp() override {
    ASSERT_EQ(server_test::ModuleExports::Get().DllRegisterServer(), S_OK);
    market_.SetSecurities({Row("SBER")});
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(QUARNET4_PROGID, &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKvServer, server_.ReceiveVoid()), S_OK);
    ASSERT_EQ(server_->QueryInterface(IID_IQuarNetVersion, version_.ReceiveVoid()), S_OK);
  }

  // Only the symbol is set; every other field keeps the SecurityRow defaults.
  static testing_support::SecurityRow Row(const std::string& symbol) {
    testing_support::SecurityRow row;
    row.symbol = symbol;
    return row;
  }

  // An account whose logon answer carries `version` (none when empty).
  void AddAccount(const std::string& login, const std::string& version) {
    // Each account names one DDP server at the market's plain URL and one exchange. Only the
    // version text differs from account to account in these tests.
    LogonScript script = LogonScript::Accepted("cookie-1");
    script.servers = {{"DDP", market_.PlainUrl()}};
    script.exchanges = {"EQ"};
    script.version = version;
    market_.AddAccount({login, "p", script});
  }

  // Connects as `login` and waits until the logon is accepted.
  bool ConnectAs(const std::string& login) {
    comrt::Bstr h{std::string_view("127.0.0.1")}, l{std::string_view(login)}, p{std::string_view("p")};
    if (server_->connect(h.get(), market_.tls_port(), l.get(), p.get()) != S_OK) return false;
    // connect returns before the logon is answered, so IsConnected is polled. A false result means
    // the session never came up within the waiter's limit.
    return Eventually([&] {
      VARIANT_BOOL connected = VARIANT_FALSE;
      return server_->IsConnected(&connected) == S_OK && connected == VARIANT_TRUE;
    });
  }

  // The text is copied back even when the call fails, so a failed call can be checked to leave an
  // empty string rather than the caller's old value.
  HRESULT ServerText(std::string* text) {
    comrt::Bstr b;
    HRESULT hr = version_->GetServerVersionString(b.Receive());
    *text = b.Ansi();
    return hr;
  }
  HRESULT ServerNumbers(Numbers* n) { return version_->GetServerVersion(&n->major, &n->minor, &n->build, &n->rev); }

  // Members are destroyed in reverse order, so version_ and server_ are released before market_
  // stops and home_ goes last.
  server_test::TempHome home_;
  testing_support::TradingServer market_;
  ComPtr<IKvServer> server_;
  ComPtr<IQuarNetVersion> version_;
};

TEST_F(VersionTest, TheModulesOwnVersionNeedsNoConnection) {
  comrt::Bstr text;
  ASSERT_EQ(version_->GetKvClientVersionString(text.Receive()), S_OK);
  EXPECT_EQ(text.Ansi(), "4,0,14415,0");
  Numbers n;
  ASSERT_EQ(version_->GetKvClientVersion(&n.major, &n.minor, &n.build, &n.rev), S_OK);
  EXPECT_EQ(n, (Numbers{4, 0, 14415, 0}));
  EXPECT_FALSE(TakeThreadError());
}

// Before connect and after disconnect, each method returns KvErrorCode_InternalError and leaves a
// "Not connected.." thread error. The text comes back empty and all four numbers come back 0
// rather than their -1 defaults.
TEST_F(VersionTest, TheServersVersionNeedsASession) {
  AddAccount("u", "kvsrv-2.7.1.5");
  auto expectNotConnected = [&] {
    std::string text = "untouched";
    EXPECT_EQ(ServerText(&text), KvErrorCode_InternalError);
    EXPECT_EQ(text, "");
    auto error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Not connected..");
    Numbers n;
    EXPECT_EQ(ServerNumbers(&n), KvErrorCode_InternalError);
    EXPECT_EQ(n, (Numbers{0, 0, 0, 0}));
    error = TakeThreadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "Not connected..");
  };
  {
    SCOPED_TRACE("before connect");
    expectNotConnected();
  }
  ASSERT_TRUE(ConnectAs("u"));
  std::string text;
  EXPECT_EQ(ServerText(&text), S_OK);
  EXPECT_EQ(text, "kvsrv-2.7.1.5");
  Numbers n;
  EXPECT_EQ(ServerNumbers(&n), S_OK);
  EXPECT_EQ(n, (Numbers{2, 7, 1, 5}));
  ASSERT_EQ(server_->disconnect(), S_OK);
  {
    SCOPED_TRACE("after disconnect");
    expectNotConnected();
  }
}

// The number method reads the dotted part after the first "-", each piece
// as a whole decimal number; anything else in a piece leaves it 0.
TEST_F(VersionTest, ServerVersionTexts) {
  struct Case {
    const char* version;
    const char* text;  // as the string method returns it
    Numbers numbers;
  };
  // Trace of "kvsrv-2.7.x.5": after the first "-" the pieces are 2, 7, x and 5. "x" is not a whole
  // number, so build is 0, giving 2.7.0.5. Pieces beyond the fourth are dropped. 2147483648 and
  // 99999999999 do not fit an INT, so they give 0. In the last case 27 letters plus "-1" make the
  // 29 kept characters, so only major is read.
  const Case cases[] = {
      {"kvsrv-2.7.1.5", "kvsrv-2.7.1.5", {2, 7, 1, 5}},
      {"4.0.1", "4.0.1", {0, 0, 0, 0}},  // no "-"
      {"", "", {0, 0, 0, 0}},  // no version section
      {"kvsrv-2.7.x.5", "kvsrv-2.7.x.5", {2, 7, 0, 5}},
      {"kvsrv-3.1", "kvsrv-3.1", {3, 1, 0, 0}},
      {"kvsrv-1.2.3.4.5", "kvsrv-1.2.3.4.5", {1, 2, 3, 4}},
      {"kvsrv-1.2-beta", "kvsrv-1.2-beta", {1, 2, 0, 0}},
      {"kvsrv-", "kvsrv-", {0, 0, 0, 0}},
      {"kvsrv-..7", "kvsrv-..7", {0, 0, 7, 0}},
      {"kvsrv-2a.7b.+3. 4", "kvsrv-2a.7b.+3. 4", {0, 0, 3, 0}},
      {"v-2147483647.99999999999.7.1", "v-2147483647.99999999999.7.1", {2147483647, 0, 7, 1}},
      {"v-2147483648.2147483647", "v-2147483648.2147483647", {0, 2147483647, 0, 0}},
      // The record keeps 29 characters.
      {"averyveryverylongservername-1.2.3.4", "averyveryverylongservername-1", {1, 0, 0, 0}},
  };
  // Each case adds a fresh login (u1, u2, ...) to the same market and connects and disconnects
  // around it.
  int account = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string login = "u" + std::to_string(++account);
    AddAccount(login, c.version);
    ASSERT_TRUE(ConnectAs(login));
    std::string text;
    EXPECT_EQ(ServerText(&text), S_OK);
    EXPECT_EQ(text, c.text);
    Numbers n;
    EXPECT_EQ(ServerNumbers(&n), S_OK);
    EXPECT_EQ(n, c.numbers);
    ASSERT_EQ(server_->disconnect(), S_OK);
  }
}

// A null out-pointer is refused and no other output is written, connected
// or not.
TEST_F(VersionTest, NullOutPointers) {
  AddAccount("u", "kvsrv-2.7.1.5");
  // The unconnected pass runs first. The single connect in the second pass is matched by the
  // disconnect after the loop.
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    if (connected) {
      ASSERT_TRUE(ConnectAs("u"));
    }
    // A value no version call produces, so any write to it, including 0, shows up.
    const INT kUntouched = -7;
    INT a = kUntouched, b = kUntouched, c = kUntouched, d = kUntouched;
    struct Case {
      const char* name;
      std::function<HRESULT()> call;
    };
    // Each case nulls exactly one out-pointer while the others stay valid. The expected error is
    // the same whichever pointer is null, and whether or not a session is up.
    const Case cases[] = {
        {"GetServerVersionString", [&] { return version_->GetServerVersionString(nullptr); }},
        {"GetKvClientVersionString", [&] { return version_->GetKvClientVersionString(nullptr); }},
        {"GetServerVersion without major", [&] { return version_->GetServerVersion(nullptr, &b, &c, &d); }},
        {"GetServerVersion without rev", [&] { return version_->GetServerVersion(&a, &b, &c, nullptr); }},
        {"GetKvClientVersion without minor", [&] { return version_->GetKvClientVersion(&a, nullptr, &c, &d); }},
        {"GetKvClientVersion without build", [&] { return version_->GetKvClientVersion(&a, &b, nullptr, &d); }},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(k.call(), KvErrorCode_BadParameters);
      auto error = TakeThreadError();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->description, kNullParameter);
      EXPECT_EQ(a, kUntouched);
      EXPECT_EQ(b, kUntouched);
      EXPECT_EQ(c, kUntouched);
      EXPECT_EQ(d, kUntouched);
    }
  }
  ASSERT_EQ(server_->disconnect(), S_OK);
}

// Late binding: the names resolve to the methods, the numbers come back by
// reference and the text as the result.
TEST_F(VersionTest, ThroughIDispatchByName) {
  AddAccount("u", "kvsrv-2.7.1.5");
  ASSERT_TRUE(ConnectAs("u"));
  // The interface's own IDispatch (the object's IDispatch is the IKvServer one).
  IDispatch* d = version_.get();
  auto id = [&](const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
    return dispid;
  };

  LONG n[4] = {-1, -1, -1, -1};
  VARIANT args[4];
  for (int i = 0; i < 4; ++i) {
    VariantInit(&args[i]);
    args[i].vt = VT_BYREF | VT_I4;
    // args[0] therefore points at n[3] (rev) and args[3] at n[0] (major), so n reads back as
    // major, minor, build, rev.
    args[i].plVal = &n[3 - i];  // automation hands the arguments last first
  }
  // There are four positional arguments and no named ones.
  DISPPARAMS params{args, nullptr, 4, 0};
  ASSERT_EQ(d->Invoke(id(OLESTR("GetServerVersion")), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                      nullptr, nullptr),
            S_OK);
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(n[1], 7);
  EXPECT_EQ(n[2], 1);
  EXPECT_EQ(n[3], 5);

  // Both string methods take no arguments and return their text as a VT_BSTR in the result
  // variant.
  DISPPARAMS none{};
  for (const auto& [name, expected] : {std::pair{OLESTR("GetServerVersionString"), "kvsrv-2.7.1.5"},
                                       std::pair{OLESTR("GetKvClientVersionString"), "4,0,14415,0"}}) {
    SCOPED_TRACE(comrt::ToAnsi(name));
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(d->Invoke(id(name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(comrt::BstrToAnsi(result.bstrVal), expected);
    // This frees the BSTR that Invoke allocated into result.
    VariantClear(&result);
  }
  ASSERT_EQ(server_->disconnect(), S_OK);
}

}  // namespace
