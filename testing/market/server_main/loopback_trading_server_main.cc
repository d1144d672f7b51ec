// loopback_trading_server: the demo market (testing/demo_market.h) as a
// program of its own, for clients in other processes.
//
//   loopback_trading_server [--tls-port N] [--plain-port N] [--login L]
//                           [--password P] [--tick-ms N] [--seed N]
//                           [--seconds N]
//
// It listens on 127.0.0.1 only (ports the OS picks unless given), prints
// where to log on and with what, and runs until SIGINT or SIGTERM (Ctrl-C
// or Ctrl-Break on Windows), or for --seconds when given.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/module_file.h"
#include "platform/stop_request.h"
#include "testing/market/demo_market.h"

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: loopback_trading_server [--tls-port N] [--plain-port N] [--login L] [--password P]\n"
          "                               [--tick-ms N] [--seed N] [--seconds N]\n"
          "A small market on 127.0.0.1: log on over TLS at the printed port. Stops on Ctrl-C,\n"
          "SIGTERM or after --seconds.\n");
}

// long long: a long has 32 bits on Windows, too few for a seed.
bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The example client's command for the try: line: its path when it sits
// beside this program (as in a build folder), else its bare name.
// Programs share this one's extension (".exe" on Windows).
std::string ExampleClientCommand() {
  const std::filesystem::path self = platform::ExecutablePath();
  if (!self.empty()) {
    const std::string client = (self.parent_path() / ("example_client" + self.extension().string())).string();
    std::error_code error;
    if (std::filesystem::is_regular_file(client, error)) {
      return client.find_first_of(" '\"") == std::string::npos ? client : "'" + client + "'";
    }
  }
  return "example_client";
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::DemoMarketOptions options;
  long long seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    static const char* const kOptions[] = {"--tls-port", "--plain-port", "--login", "--password",
                                            "--tick-ms",  "--seed",       "--seconds"};
    bool known = false;
    for (const char* option : kOptions) known = known || arg == option;
    if (!known) {
      fprintf(stderr, "loopback_trading_server: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "loopback_trading_server: option %s needs a value\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    long long n = 0;
    bool ok = true;
    const char* range = "";  // what a numeric option takes
    if (arg == "--tls-port") {
      range = " (0 to 65535; 0: a port the system picks)";
      if ((ok = ParseNumber(value, 0, 65535, &n))) options.tlsPort = static_cast<uint16_t>(n);
    } else if (arg == "--plain-port") {
      range = " (0 to 65535; 0: a port the system picks)";
      if ((ok = ParseNumber(value, 0, 65535, &n))) options.plainPort = static_cast<uint16_t>(n);
    } else if (arg == "--tick-ms") {
      range = " (10 to 60000 milliseconds)";
      if ((ok = ParseNumber(value, 10, 60000, &n))) options.tickMs = static_cast<int>(n);
    } else if (arg == "--seed") {
      range = " (0 to 4294967295)";
      if ((ok = ParseNumber(value, 0, 0xFFFFFFFFLL, &n))) options.seed = static_cast<uint32_t>(n);
    } else if (arg == "--seconds") {
      range = " (0 to 31536000; 0: until stopped)";
      if ((ok = ParseNumber(value, 0, 365LL * 86400, &n))) seconds = n;
    } else if (arg == "--login") {
      options.login = value;
    } else {
      options.password = value;
    }
    if (!ok) {
      fprintf(stderr, "loopback_trading_server: bad option %s %s%s\n", arg.c_str(), value, range);
      Usage(stderr);
      return 2;
    }
  }

  // The stop requests are taken by the wait below: caught before any
  // thread starts, so that every thread leaves them to it.
  platform::CatchStopRequests();

  try {
    testing_support::DemoMarket market(options);
    printf("loopback trading server on 127.0.0.1\n");
    printf("tls port: %u (log on here)\n", market.tls_port());
    printf("plain port: %u (securities list and feeds)\n", market.plain_port());
    printf("login: %s\n", market.login().c_str());
    printf("password: %s\n", market.password().c_str());
    printf("try: %s 127.0.0.1 %u %s %s\n", ExampleClientCommand().c_str(), market.tls_port(),
           market.login().c_str(), market.password().c_str());
    fflush(stdout);

    const std::string stop = platform::WaitForStopRequest(seconds > 0 ? seconds * 1000LL : -1);
    const unsigned long long ticks = market.ticks();
    market.Stop();
    printf("stopped (%s) after %llu ticks\n", stop.empty() ? "time limit" : stop.c_str(), ticks);
  } catch (const std::exception& e) {
    fprintf(stderr, "loopback_trading_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
