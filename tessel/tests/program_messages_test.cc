// What the demo programs say when something is wrong: a taken port, a bad
// command line, a failed logon. Each message names what was wrong. The
// command-line cases run the programs built beside this test and skip when
// they are not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/module_file.h"
#include "platform/run_command.h"
#include "platform/socket.h"
#include "testing/market/demo_market.h"

namespace {

// A program of the build folder this test runs from (with this program's
// extension, ".exe" on Windows); empty when missing.
std::string BuiltProgram(const char* name) {
  const std::filesystem::path self = platform::ExecutablePath();
  if (self.empty()) return "";
  const std::filesystem::path program = self.parent_path() / (name + self.extension().string());
  std::error_code error;
  return std::filesystem::is_regular_file(program, error) ? program.string() : "";
}

using platform::RunCommand;

// What the system says of a port already taken.
std::string AddressInUseText() { return platform::SocketErrorText(platform::kSockAddrInUse); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ProgramMessages, ListenOnATakenPortNamesThePortAndTheReason) {
  testing_support::DemoMarket first;
  testing_support::DemoMarketOptions options;
  options.tlsPort = first.tls_port();
  std::string message;
  try {
    testing_support::DemoMarket second(options);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_TRUE(Contains(message, "127.0.0.1:" + std::to_string(first.tls_port()))) << message;
  EXPECT_TRUE(Contains(message, AddressInUseText())) << message;
}

TEST(ProgramMessages, UsageErrorsNameTheArgumentAndTheValidRange) {
  const std::string client = BuiltProgram("example_client");
  const std::string server = BuiltProgram("loopback_trading_server");
  if (client.empty() || server.empty()) GTEST_SKIP() << "example_client or loopback_trading_server not built";
  struct Case {
    const std::string& program;
    const char* arguments;
    std::vector<const char*> said;
  } const cases[] = {
      {client, "--seconds abc", {"--seconds abc", "0 to 10000000"}},
      {client, "--seconds", {"--seconds needs a value"}},
      {client, "--bogus", {"unknown option --bogus"}},
      {client, "127.0.0.1 notaport demo demo", {"bad port notaport", "1 to 65535"}},
      {client, "127.0.0.1 0 demo demo", {"bad port 0", "1 to 65535"}},
      {client, "127.0.0.1 70000 demo demo", {"bad port 70000", "1 to 65535"}},
      {client, "127.0.0.1 4000 demo", {"host port login password", "got 3"}},
      {server, "--tick-ms 1", {"--tick-ms 1", "10 to 60000"}},
      {server, "--tls-port abc", {"--tls-port abc", "0 to 65535"}},
      {server, "--seconds -1", {"--seconds -1", "0 to 31536000"}},
      {server, "--seed", {"--seed needs a value"}},
      {server, "--bogus 1", {"unknown option --bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.arguments);
    std::string output;
    EXPECT_EQ(RunCommand(c.program + " " + c.arguments, &output), 2);
    for (const char* part : c.said) EXPECT_TRUE(Contains(output, part)) << output;
  }
}

TEST(ProgramMessages, StandaloneServerTellsHowToConnectWithAPathThatWorks) {
  const std::string server = BuiltProgram("loopback_trading_server");
  if (server.empty() || BuiltProgram("example_client").empty()) GTEST_SKIP() << "programs not built";
  std::string output;
  ASSERT_EQ(RunCommand(server + " --seconds 1", &output), 0) << output;
  const size_t at = output.find("try: ");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string command = output.substr(at + 5, output.find(' ', at + 5) - (at + 5));
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_regular_file(command, error)) << command;

  // A port already taken: the program says which, and why.
  testing_support::DemoMarket first;
  EXPECT_EQ(RunCommand(server + " --seconds 1 --tls-port " + std::to_string(first.tls_port()), &output), 1);
  EXPECT_TRUE(Contains(output, "127.0.0.1:" + std::to_string(first.tls_port()))) << output;
  EXPECT_TRUE(Contains(output, AddressInUseText())) << output;
}

// A logon that fails ends with its own Disconnected event: the client does
// not disconnect what never connected.
TEST(ProgramMessages, FailedLogonIsReportedOnceWithoutADisconnect) {
  const std::string client = BuiltProgram("example_client");
  if (client.empty()) GTEST_SKIP() << "example_client not built";
  // The client registers the module in a registry of its own, not in the
  // one a test run may name.
  const char* named = std::getenv("QUARNET_REGISTRY_DIR");
  const std::string registry = named ? named : "";
  if (named) platform::UnsetEnvironment("QUARNET_REGISTRY_DIR");
  testing_support::DemoMarket market;
  std::string output;
  EXPECT_EQ(RunCommand(client + " --seconds 30 127.0.0.1 " +
                    std::to_string(market.tls_port()) + " " + market.login() + " not-the-password",
                &output),
            1);
  // The server saw the attempt. (Reading that under its lock also orders
  // its connection thread's writes before the market goes: the server joins
  // that thread only after its own members are gone.)
  EXPECT_EQ(market.server().Logins().size(), 1u);
  EXPECT_TRUE(Contains(output, "] Disconnected reason=")) << output;
  EXPECT_FALSE(Contains(output, "] disconnect\n")) << output;
  EXPECT_TRUE(Contains(output, "events: Disconnected=1\n")) << output;
  if (!registry.empty()) platform::SetEnvironment("QUARNET_REGISTRY_DIR", registry.c_str());
}

}  // namespace
