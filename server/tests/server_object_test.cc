// KvServer's own state: default settings, the settings string, error
// reporting and the portfolio lookup.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "local_server.h"
#include "logger.h"
#include "test_support.h"

namespace {

using server_test::ComPtr;
using server_test::Local;
using server_test::TakeThreadError;

// TempHome gives each test an empty registry and its own data folder, so the settings read below
// depend only on what a case writes.
class ServerObjectTest : public testing::Test {
 protected:
  server_test::TempHome home_;
};

TEST_F(ServerObjectTest, DefaultSettingsTakeTheLogLevelFromTheRegistry) {
  const std::string key = "SOFTWARE\\Orvalis\\quarnet";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* level;
  };
  // Only a DWORD named exactly logLevel sets the level; otherwise it is 4. A DWORD of 0xFFFFFFFF
  // comes out as "-1", so the value is read as signed.
  const Case cases[] = {
      {"no key", [] {}, "4"},
      {"key without the value", [&] { server_test::RegSetString(HKEY_LOCAL_MACHINE, key, "other", "x"); }, "4"},
      {"DWORD 5", [&] { server_test::RegSetDword(HKEY_LOCAL_MACHINE, key, "logLevel", 5); }, "5"},
      {"after other values",
       [&] {
         // A 300-character value and a 300-character value name come before logLevel, and the
         // lookup must still find logLevel after them.
         server_test::RegSetString(HKEY_LOCAL_MACHINE, key, "first", std::string(300, 'v'));
         server_test::RegSetDword(HKEY_LOCAL_MACHINE, key, std::string(300, 'n').c_str(), 9);
         server_test::RegSetDword(HKEY_LOCAL_MACHINE, key, "logLevel", 2);
       },
       "2"},
      {"name in another case", [&] { server_test::RegSetDword(HKEY_LOCAL_MACHINE, key, "LogLevel", 5); }, "4"},
      {"text instead of a number", [&] { server_test::RegSetString(HKEY_LOCAL_MACHINE, key, "logLevel", "5"); }, "4"},
      {"negative", [&] { server_test::RegSetDword(HKEY_LOCAL_MACHINE, key, "logLevel", 0xFFFFFFFFu); }, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case wrote, so each case starts without the key.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvalis");
    c.prepare();
    Local<> object;
    ASSERT_EQ(object.created(), S_OK);
    // logFilePath defaults to the Orvalis folder under the XDG_DATA_HOME that TempHome sets, which
    // is root/data/Orvalis.
    quarnet4::settings::SettingsMap expected{{"logFilePath", home_.Profile()},
                                   {"logLevel", c.level},
                                   {"CalcPlannedPos", "yes"},
                                   {"maxWorkerThreads", "7"},
                                   {"asyncSocketConnectionMode", "yes"},
                                   {"useOrderStreaming", "no"}};
    EXPECT_EQ(object->Settings(), expected);
  }
}

TEST_F(ServerObjectTest, ConfigureClientMergesIntoTheSettings) {
  Local<> object;
  ASSERT_EQ(object.created(), S_OK);
  quarnet4::settings::SettingsMap expected = object->Settings();
  auto configure = [&](const char* text) {
    return object->ConfigureClient(comrt::Bstr(std::string_view(text)).get());
  };
  // Empty text and text with no usable pair leave the settings unchanged; "a=b=c" has two '='
  // signs and is dropped.
  EXPECT_EQ(configure(""), S_OK);
  EXPECT_EQ(configure("a=b=c;noequals;;"), S_OK);
  EXPECT_EQ(object->Settings(), expected);
  // Keys and values are trimmed and values keep their letter case. An empty value or an empty key
  // is still stored.
  EXPECT_EQ(configure(" logLevel = 5 ; maxWorkerThreads=3 "), S_OK);
  EXPECT_EQ(configure("useOrderStreaming=Yes;k=;=v"), S_OK);
  expected["logLevel"] = "5";
  expected["maxWorkerThreads"] = "3";
  expected["useOrderStreaming"] = "Yes";
  expected["k"] = "";
  expected[""] = "v";
  EXPECT_EQ(object->Settings(), expected);
  // Cyrillic text passes through the 8-bit code page unchanged.
  EXPECT_EQ(object->ConfigureClient(comrt::Bstr(OLESTR("logFilePath=/tmp/Журнал")).get()), S_OK);
  EXPECT_EQ(object->Settings()["logFilePath"], "/tmp/\xC6\xF3\xF0\xED\xE0\xEB");

  // A null BSTR is refused with KvErrorCode_BadParameters and leaves an error object on the
  // calling thread, whereas an empty string is accepted.
  EXPECT_EQ(object->ConfigureClient(nullptr), KvErrorCode_BadParameters);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "paramsSet is null ptr, use emply string like no params");
}

TEST_F(ServerObjectTest, ErrorCodes) {
  // Each code has the severity bit set, so FAILED holds, and the low word counts up from 1.
  const std::pair<HRESULT, uint32_t> codes[] = {
      {KvErrorCode_SecurityNotFound, 0xA0000001u}, {KvErrorCode_PortfolioNotFound, 0xA0000002u},
      {KvErrorCode_NotConnected, 0xA0000003u},     {KvErrorCode_BadParameters, 0xA0000004u},
      {KvErrorCode_InternalError, 0xA0000005u},    {KvErrorCode_ExchangeNotAccessible, 0xA0000006u},
  };
  for (const auto& [code, bits] : codes) {
    EXPECT_EQ(static_cast<uint32_t>(code), bits);
    EXPECT_TRUE(FAILED(code));
  }
}

TEST_F(ServerObjectTest, ReportErrorStoresLogsAndLeavesAnErrorObject) {
  // The logger writes to root/quarnet4-cli.log at level 4, which must include ERROR lines.
  Utils::Logger::Init(4, home_.root().c_str(), "quarnet4-cli.log");
  Local<> object;
  ASSERT_EQ(object.created(), S_OK);
  ComPtr<IErrorInfo> own;
  ASSERT_EQ(object->QueryInterface(IID_IErrorInfo, own.ReceiveVoid()), S_OK);

  // The text is never used as a format again.
  object->ReportError("Symbol not found %s", "50%s%d");
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  // The argument's %s and %d appear literally, so the formatted text is never formatted a second
  // time.
  EXPECT_EQ(error->description, "Symbol not found 50%s%d");
  EXPECT_EQ(error->source, "IKvServer");
  EXPECT_EQ(error->guid, CLSID_KvServer);
  std::string log = server_test::ReadFile(home_.root() + "/quarnet4-cli.log");
  EXPECT_NE(log.find(" - ERROR : Symbol not found 50%s%d \n"), std::string::npos) << log;

  // Cut to 1023 characters, everywhere.
  object->ReportError("Symbol not found %s", std::string(2000, 'x').c_str());
  // 1023 characters in all: the 17-character prefix "Symbol not found " plus 1006 of the 2000 x
  // characters passed in.
  std::string cut = "Symbol not found " + std::string(1023 - 17, 'x');
  error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, cut);
  comrt::Bstr text;
  // The object's own IErrorInfo, queried before the call, gives the same cut text.
  ASSERT_EQ(own->GetDescription(text.Receive()), S_OK);
  EXPECT_EQ(text.Ansi(), cut);
  EXPECT_NE(server_test::ReadFile(home_.root() + "/quarnet4-cli.log").find(" - ERROR : " + cut + " \n"),
            std::string::npos);
}

TEST_F(ServerObjectTest, ReportErrorFromAnotherThreadGoesToThatThread) {
  Local<> object;
  ASSERT_EQ(object.created(), S_OK);
  std::optional<server_test::ThreadError> seen;
  // The error slot is per thread. The worker takes its own error, and the main thread's slot stays
  // empty.
  std::thread worker([&] {
    object->ReportError("on the worker");
    seen = TakeThreadError();
  });
  worker.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->description, "on the worker");
  EXPECT_FALSE(TakeThreadError());
}

TEST_F(ServerObjectTest, MasterPortfolios) {
  Local<> object;
  ASSERT_EQ(object.created(), S_OK);
  // A portfolio counts as a master when its master name equals its own. "P2" with an empty master
  // is not one, while "" with master "" is.
  object->AddPortfolio("M1", "M1");
  object->AddPortfolio("P1", "M1");
  object->AddPortfolio("P2", "");
  object->AddPortfolio("", "");
  EXPECT_TRUE(object->isMasterPortfolio("M1"));
  EXPECT_FALSE(object->isMasterPortfolio("P1"));
  EXPECT_FALSE(object->isMasterPortfolio("P2"));
  EXPECT_TRUE(object->isMasterPortfolio(""));
  EXPECT_FALSE(object->isMasterPortfolio("absent"));
}

}  // namespace
